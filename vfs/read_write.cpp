#include "vfs/read_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fs/errors.h"
#include "fs/log.h"
#include "fs/log/logsetup/trace.h"
#include "fs/operations/copy.h"
#include "fs/operations/decision.h"
#include "lib/gofmt/gofmt.h"
#include "vfs/dir.h"
#include "vfs/file.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {

Result<fs::ObjectPtr> copyObj(const Context& ctx, const fs::FsPtr& f, const fs::ObjectPtr& dst,
                              const std::string& remote, const fs::ObjectPtr& src) {
  if (dst != nullptr && !operations::NeedTransfer(ctx, dst, src)) return dst;
  return operations::Copy(ctx, f, dst, remote, src);
}

namespace {

Error sysErr(int e) { return errors::Errno(e); }

// The flags the copy is opened with: of the caller's, only those a plain local file honours as
// the caller meant them. O_DIRECT would hand the copy the kernel's unaligned buffers (every write
// failing), O_NOATIME, O_PATH, O_TMPFILE, O_DIRECTORY, O_NONBLOCK and the like are about the
// caller's file, not the cache's. O_EXCL is the node's business, checked when the handle was made.
int copyOpenFlags(int flags) { return (flags & (O_ACCMODE | O_CREAT | O_TRUNC | O_APPEND | O_SYNC | O_DSYNC)) | O_CLOEXEC; }

}  // namespace

RWFileHandle::RWFileHandle(Tag, DirPtr d, FilePtr file, std::string remote, int flags, CachePtr c)
    : remote_(std::move(remote)), file_(std::move(file)), d_(std::move(d)), cache_(std::move(c)), flags_(flags) {}

RWFileHandle::~RWFileHandle() {
  std::lock_guard l(mu_);
  if (!closed_) close(d_->VFS()->RootContext()).Ignore();
}

Result<std::shared_ptr<RWFileHandle>> RWFileHandle::newRWFileHandle(DirPtr d, FilePtr file, std::string remote,
                                                                    int flags) {
  if ((flags & O_CREATE) != 0 && (flags & O_EXCL) != 0 && file->exists()) return EEXIST_();
  CachePtr c = d->VFS()->diskCache();
  if (c == nullptr) return ENOSYS_();
  auto h = std::make_shared<RWFileHandle>(Tag{}, std::move(d), std::move(file), std::move(remote), flags, c);
  // The handle is not fully made until the end: until then a failure unwinds by hand, so the
  // destructor must find nothing to close.
  h->closed_ = true;
  if ((flags & O_WHOLE) != 0 && h->accessMode() != O_RDONLY &&
      ((flags & O_TRUNC) != 0 || ((flags & O_CREATE) != 0 && !h->file_->exists()))) {
    // A whole file replaced: written to a copy of its own, never to the one the node's handles
    // share, and only put in the file's place at the close.
    auto copy = c->newUploadCopy(h->d_->VFS()->RootContext());
    if (!copy.ok()) return copy.error();
    h->whole_ = true;
    h->fd_ = copy->first;
    h->copyPath_ = std::move(copy->second);
    h->opened_ = true;
    h->changed_ = true;
    h->file_->addWriter(h.get());
    h->d_->addObject(h->file_);
    h->closed_ = false;
    return h;
  }
  c->open(h->remote_);
  Result<std::string> os_path = c->mkdir(clean(h->remote_));
  if (!os_path.ok()) {
    c->close(h->remote_);
    return errors::Wrap(os_path.error(), "open RW handle failed to make cache directory");
  }
  h->osPath_ = *os_path;
  const bool writer = h->accessMode() != O_RDONLY;
  if (writer) h->file_->addWriter(h.get());
  if ((flags & O_TRUNC) != 0 || ((flags & O_CREATE) != 0 && !h->file_->exists())) {
    std::lock_guard l(h->mu_);
    if (Error err = h->openPending(h->d_->VFS()->RootContext(), false)) {
      if (writer) {
        h->file_->delWriter(h.get(), false);
        h->file_->finishWriterClose();
      }
      c->close(h->remote_);
      return err;
    }
  }
  h->closed_ = false;
  return h;
}

std::string RWFileHandle::logPrefix() const {
  return gofmt::Sprintf("%s(%p)", remote_, static_cast<const void*>(this));
}

std::string RWFileHandle::String() const { return file_->Path() + " (rw)"; }

std::string RWFileHandle::String(const RWFileHandle* h) {
  if (h == nullptr) return "<nil *RWFileHandle>";
  if (h->file_ == nullptr) return "<nil *RWFileHandle.file>";
  return h->String();
}

Error RWFileHandle::openPending(const Context& ctx, bool truncate) {
  if (opened_) return Error();
  std::lock_guard rw(file_->muRW);
  return _openPending(ctx, truncate);
}

Error RWFileHandle::_openPending(const Context& caller, bool truncate) {
  // A file renamed onto this one's name while its copy was being fetched may have changed under
  // the fetch: it is fetched again, from the object now at the path.
  for (int tries = 0;; ++tries) {
    const uint64_t seen = file_->replacements();
    Error err = _openPendingOnce(caller, truncate);
    if (!err || opened_ || tries >= 4 || seen == file_->replacements()) return err;
    fs::Debugf(logPrefix(), "Replaced while its copy was fetched, fetching again: %v", err);
  }
}

Error RWFileHandle::_openPendingOnce(const Context& caller, bool truncate) {
  if (opened_) return Error();
  const fs::ObjectPtr o = file_->currentObject(caller);
  const int open_flags = copyOpenFlags(flags_) & ~O_CREATE;
  // The copy is to be opened with the handle's own flags (which may create it). A stale copy must
  // not fail the open.
  bool fresh = false;
  int fresh_flags = copyOpenFlags(flags_);
  // A file created now (O_EXCL, or O_CREATE on a node with no object) starts empty whatever the
  // cache holds under its name: bytes left there by an earlier file of that name are not its own.
  // Only a copy holding an edit the remote lacks, or one another handle of this node works on,
  // is kept.
  const bool created = (flags_ & O_CREATE) != 0 && ((flags_ & O_EXCL) != 0 || o == nullptr) &&
                       file_->rwOpens() == 0 && !cache_->pending(remote_);
  if ((flags_ & O_TRUNC) != 0 || truncate || created) {
    file_->setSize(0);
    changed_ = true;
    file_->noteWritten();
    if ((flags_ & O_CREATE) == 0 && o != nullptr) {
      const int fd = ::open(osPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return errors::Wrap(sysErr(errno), "cache open failed to create zero length file");
      ::close(fd);
    }
    // The old content is discarded: an empty copy is as good as none.
    fresh_flags |= O_CREATE | O_TRUNC;
    fresh = true;
  } else {
    // A copy holding an edit the remote lacks is the newest data: it is never replaced from the
    // remote.
    const bool keep_local = cache_->pending(remote_);
    const VFS::CallContext ctx(*d_->VFS(), caller);
    if (o != nullptr && file_->rwOpens() == 0 && !keep_local) {
      Result<fs::ObjectPtr> cached = cache_->f->NewObject(ctx, remote_);
      if (cached.ok()) {
        Result<fs::ObjectPtr> r = copyObj(ctx, cache_->f, *cached, remote_, o);
        if (!r.ok()) return errors::Wrap(r.error(), "open RW handle failed to update cached file");
      }
    }
    int fd = ::open(osPath_.c_str(), open_flags, 0600);
    if (fd < 0 && errno == ENOENT) {
      Error kept = sysErr(ENOENT);
      if (o != nullptr) {
        Result<fs::ObjectPtr> r = copyObj(ctx, cache_->f, nullptr, remote_, o);
        if (!r.ok()) {
          if (!errors::Is(r.error(), fs::ErrorObjectNotFound()) && !errors::Is(r.error(), fs::ErrorDirNotFound()))
            return errors::Wrap(r.error(), "open RW handle failed to cache file");
          kept = r.error();
        } else {
          kept = Error();
          ::chmod(osPath_.c_str(), 0600);  // the copy is private to the user, like the tree
        }
      }
      if (kept) {
        if ((flags_ & O_CREATE) == 0) return errors::Wrap(kept, "open RW handle failed to cache file");
        file_->setSize(0);
        changed_ = true;
      }
      fresh = true;
    } else if (fd < 0) {
      return errors::Wrap(sysErr(errno), "cache open file failed");
    } else {
      fs::Debugf(logPrefix(), "Opened existing cached copy with flags=%s", decodeOpenFlags(flags_));
      fd_ = fd;
    }
  }
  if (fresh) {
    fs::Debugf(logPrefix(), "Opening cached copy with flags=%s", decodeOpenFlags(flags_));
    const int fd = ::open(osPath_.c_str(), fresh_flags, 0600);
    if (fd < 0) return errors::Wrap(sysErr(errno), "cache open file failed");
    fd_ = fd;
  }
  // The size the handles keep starts from the copy as it is (the writes rely on it).
  if (struct ::stat st; ::fstat(fd_, &st) == 0) file_->setSize(st.st_size);
  opened_ = true;
  file_->addRWOpen();
  // A node another file was renamed onto is out of the listing for good: the name is the other's.
  if (!file_->replaced()) d_->addObject(file_);
  return Error();
}

template <class F>
io::IoResult RWFileHandle::readFn(const Context& ctx, F&& fn) {
  std::lock_guard l(mu_);
  if (closed_) return {0, ECLOSED_()};
  if (accessMode() == O_WRONLY) return {0, EBADF_()};
  if (Error err = openPending(ctx, false)) return {0, err};
  return fn();
}

template <class F>
io::IoResult RWFileHandle::writeFn(const Context& ctx, F&& fn, int64_t end) {
  std::lock_guard l(mu_);
  if (closed_) return {0, ECLOSED_()};
  if (accessMode() == O_RDONLY) return {0, EBADF_()};
  if (Error err = openPending(ctx, false)) return {0, err};
  writeCalled_ = true;
  io::IoResult r = fn();
  file_->noteWritten();
  // The copy now holds a part of what the writer meant: it must never be uploaded.
  if (r.err && !writeErr_) writeErr_ = r.err;
  // A copy of its own: the node's size is the file's until the close puts it in place.
  if (whole_) return r;
  // A write that ends within the size the handles of this node keep cannot have changed it: the
  // stat is spared (every handle stores the size after each write and truncation).
  if (!r.err && end >= 0 && (flags_ & O_APPEND) == 0 && end <= file_->writtenSize()) return r;
  struct ::stat st;
  if (::fstat(fd_, &st) != 0) return {r.n, errors::Wrap(sysErr(errno), "failed to stat cache file")};
  file_->setSize(st.st_size);
  return r;
}

io::IoResult RWFileHandle::Read(const Context& ctx, std::span<std::byte> p) {
  return readFn(ctx, [&]() -> io::IoResult {
    for (;;) {
      const ssize_t n = ::read(fd_, p.data(), p.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {0, sysErr(errno)};
      if (n == 0 && !p.empty()) return {0, io::ErrEOF()};
      return {static_cast<size_t>(n), Error()};
    }
  });
}

io::IoResult RWFileHandle::ReadAt(const Context& ctx, std::span<std::byte> p, int64_t off) {
  return readFn(ctx, [&]() -> io::IoResult {
    size_t done = 0;
    while (done < p.size()) {
      const ssize_t n = ::pread(fd_, p.data() + done, p.size() - done, off + static_cast<int64_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return {done, sysErr(errno)};
      if (n == 0) return {done, io::ErrEOF()};
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  });
}

namespace {

// Writes all of p at the descriptor's position (or at off when off >= 0).
io::IoResult writeAll(int fd, std::span<const std::byte> p, int64_t off) {
  size_t done = 0;
  while (done < p.size()) {
    const ssize_t n = off < 0 ? ::write(fd, p.data() + done, p.size() - done)
                              : ::pwrite(fd, p.data() + done, p.size() - done, off + static_cast<int64_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {done, sysErr(errno)};
    done += static_cast<size_t>(n);
  }
  return {done, Error()};
}

}  // namespace

io::IoResult RWFileHandle::Write(const Context& ctx, std::span<const std::byte> p) {
  return writeFn(ctx, [&] { return writeAll(fd_, p, -1); }, -1);
}

io::IoResult RWFileHandle::WriteAt(const Context& ctx, std::span<const std::byte> p, int64_t off) {
  return writeFn(ctx, [&] { return writeAll(fd_, p, off); }, off + static_cast<int64_t>(p.size()));
}

io::IoResult RWFileHandle::WriteString(const Context& ctx, std::string_view s) {
  return Write(ctx, std::as_bytes(std::span<const char>(s.data(), s.size())));
}

Error RWFileHandle::open(const Context& ctx) {
  std::lock_guard l(mu_);
  if (closed_) return ECLOSED_();
  return openPending(ctx, false);
}

Result<int64_t> RWFileHandle::Seek(const Context& ctx, int64_t offset, int whence) {
  std::lock_guard l(mu_);
  if (closed_) return ECLOSED_();
  if (!opened_ && offset == 0 && whence != SEEK_END) return int64_t{0};
  ZX_RETURN_IF_ERROR(openPending(ctx, false));
  const off_t r = ::lseek(fd_, offset, whence);
  if (r < 0) return sysErr(errno);
  return static_cast<int64_t>(r);
}

Error RWFileHandle::Truncate(const Context& ctx, int64_t size) {
  std::lock_guard l(mu_);
  if (closed_) return ECLOSED_();
  ZX_RETURN_IF_ERROR(openPending(ctx, size == 0));
  changed_ = true;
  if (!whole_) file_->setSize(size);
  file_->noteWritten();
  if (::ftruncate(fd_, size) != 0) return sysErr(errno);
  return Error();
}

Error RWFileHandle::Sync() {
  std::lock_guard l(mu_);
  if (closed_) return ECLOSED_();
  if (!opened_ || accessMode() == O_RDONLY) return Error();
  if (::fsync(fd_) != 0) return sysErr(errno);
  return Error();
}

int64_t RWFileHandle::Size() {
  std::lock_guard l(mu_);
  if (!opened_) return file_->Size();
  struct ::stat st;
  if (::fstat(fd_, &st) != 0) return 0;
  return st.st_size;
}

Result<NodePtr> RWFileHandle::Stat() {
  std::lock_guard l(mu_);
  return NodePtr(file_);
}

NodePtr RWFileHandle::Node() {
  std::lock_guard l(mu_);
  return file_;
}

void RWFileHandle::stampCopy() {
  carried_ = Time();
  if (fd_ < 0) return;
  Time t = file_->writeTime();
  if (const Time set = file_->pendingModTime(); !set.IsZero() && !d_->VFS()->Opt.NoModTime) t = carried_ = set;
  if (t.IsZero()) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(t.UnixSec()), t.Nanosecond()}};
  if (::futimens(fd_, times) != 0) {
    carried_ = Time();
    fs::Debugf(logPrefix(), "Failed to set the cache file's time: %v", sysErr(errno));
  }
}

bool RWFileHandle::modified() {
  if (writeCalled_ || changed_) return true;
  fs::Debugf(logPrefix(), "not modified so not transferring");
  return false;
}

Error RWFileHandle::upload(const Context& caller) {
  const VFS::CallContext ctx(*d_->VFS(), caller);
  // Marked first: should the process die during the upload, the next run finds the copy marked
  // and uploads it instead of replacing it from the remote.
  cache_->setPending(remote_, true);
  Error err = [&]() -> Error {
    Result<fs::ObjectPtr> src = cache_->f->NewObject(ctx, remote_);
    if (!src.ok()) {
      Error e = errors::Wrap(src.error(), "failed to find cache file");
      fs::Errorf(logPrefix(), "%v", e);
      return e;
    }
    // Always sent: the copy may carry the time the remote's file has, at its size, with other
    // bytes (cp -a of another version). No writer but this handle, whose caller waits for it: the
    // copy holds still for the upload.
    Result<fs::ObjectPtr> o =
        operations::Copy(ctx, d_->VFS()->Fs(), file_->getObject(), remote_, *src, {.held_still = true});
    if (!o.ok()) {
      Error e = errors::Wrap(o.error(), "failed to transfer file from cache to remote");
      fs::Errorf(logPrefix(), "%v", e);
      return e;
    }
    file_->setObject(*o, carried_);
    fs::Debugf(*o, "transferred to remote");
    return Error();
  }();
  carried_ = Time();
  if (err) {
    // The copy holds the only instance of this edit: keep it until an upload succeeds.
    fs::Errorf(file_->Path(), "Upload failed: the edit is kept in the cache and the upload will be retried: %v", err);
    return err;
  }
  cache_->setPending(remote_, false);
  return Error();
}

Error RWFileHandle::abort(const Context& ctx) {
  std::lock_guard rw(file_->muRW);
  if (closed_) return ECLOSED_();
  if (whole_) return endWhole(ctx, false);
  closed_ = true;
  const bool writer = accessMode() != O_RDONLY;
  const bool wrote = writeCalled_ || changed_;
  const bool was_opened = opened_;
  // Another writer's finished edit that waited for this handle to close.
  const bool others_edit = writer && file_->delWriter(this, false);
  if (opened_) {
    ::close(fd_);
    fd_ = -1;
  }
  if (wrote && was_opened) {
    // What this handle wrote is a part of what its writer meant: the copy goes, so that nothing
    // uploads it and the next open fetches the remote's file again. A copy other handles still
    // work on stays theirs.
    if (file_->rwOpens() <= 1) {
      if (cache_->pending(remote_) || others_edit) {
        fs::Errorf(file_->Path(), "Dropping the cached copy mixed with an aborted write, with an edit not uploaded");
      }
      cache_->setPending(remote_, false);
      cache_->remove(clean(remote_));
    }
  } else if (others_edit && !file_->removed()) {
    upload(ctx).Ignore();
  }
  // A file this handle was to create is not created.
  if (writer && !file_->exists() && file_->activeWriters() == 0) file_->Dir()->delObject(file_->Name());
  if (writer) file_->finishWriterClose();
  if (was_opened) file_->delRWOpen();
  cache_->close(remote_);
  fs::Debugf(logPrefix(), "aborted: nothing written through this handle was uploaded");
  return Error();
}

Error RWFileHandle::endWhole(const Context& caller, bool store) {
  closed_ = true;
  // Another writer's finished edit of the shared copy that waited for this handle to close goes
  // up first, so that this upload, ending after it, is the one that stays.
  if (file_->delWriter(this, false) && !file_->removed()) upload(caller).Ignore();
  Error err;
  struct ::stat st {};
  if (::fstat(fd_, &st) != 0) err = errors::Wrap(sysErr(errno), "failed to stat cache file");
  if (::close(fd_) != 0 && !err) err = errors::Wrap(sysErr(errno), "failed to close cache file");
  fd_ = -1;
  bool placed = false;
  if (store && !err && !file_->removed()) {
    const VFS::CallContext ctx(*d_->VFS(), caller);
    err = [&]() -> Error {
      const std::string name = copyPath_.substr(copyPath_.rfind('/') + 1);
      const fs::FsPtr from = cache_->uploadFs();
      if (from == nullptr) return errors::New("failed to find cache file");
      Result<fs::ObjectPtr> src = from->NewObject(ctx, name);
      if (!src.ok()) return errors::Wrap(src.error(), "failed to find cache file");
      // Always sent: two uploads of one size and time are not the same file.
      // The private copy is this handle's alone, and it is closed.
      Result<fs::ObjectPtr> o =
          operations::Copy(ctx, d_->VFS()->Fs(), file_->getObject(), remote_, *src, {.held_still = true});
      if (!o.ok()) return errors::Wrap(o.error(), "failed to transfer file from cache to remote");
      file_->setSize(st.st_size);
      file_->setObject(*o);
      fs::Debugf(*o, "transferred to remote");
      return Error();
    }();
    if (err) {
      fs::Errorf(logPrefix(), "%v", err);
    } else if (cache_->opens(remote_) == 0) {
      // The shared copy is now older than the file: this copy takes its place (an edit of it
      // not uploaded is older than this upload, which replaced the whole file).
      cache_->setPending(remote_, false);
      Result<std::string> dst = cache_->mkdir(clean(remote_));
      placed = dst.ok() && ::rename(copyPath_.c_str(), dst->c_str()) == 0;
      if (!placed) cache_->remove(clean(remote_));
    }
  }
  if (!placed) ::unlink(copyPath_.c_str());
  // A file this handle was to create is not created.
  if ((!store || err) && !file_->exists() && file_->activeWriters() == 0) file_->Dir()->delObject(file_->Name());
  file_->finishWriterClose();
  if (!store) fs::Debugf(logPrefix(), "aborted: nothing written through this handle was uploaded");
  return err;
}

Error RWFileHandle::close(const Context& ctx) {
  if (!closed_ && writeErr_) {
    fs::Errorf(logPrefix(), "Not uploading after a failed write: %v", writeErr_);
    abort(ctx).Ignore();
    return writeErr_;
  }
  Error err;
  auto exit = logsetup::Trace(logPrefix(), "");
  std::lock_guard rw(file_->muRW);
  if (closed_) {
    err = ECLOSED_();
    exit("err=%v", &err);
    return err;
  }
  if (whole_) {
    err = endWhole(ctx, true);
    exit("err=%v", &err);
    return err;
  }
  closed_ = true;
  const bool writer = accessMode() != O_RDONLY;
  bool was_opened = opened_;
  err = [&]() -> Error {
    if (!opened_ && !writer) return Error();
    bool do_upload = false;
    if (writer) {
      do_upload = file_->delWriter(this, modified());
      // A copy whose earlier upload failed goes up at the close of its last writer, changed or not.
      if (!do_upload && file_->activeWriters() == 0 && cache_->pending(remote_)) do_upload = true;
      // A file removed while open is gone: nothing of it goes up.
      if (file_->removed()) do_upload = false;
    }
    if ((flags_ & (O_TRUNC | O_CREATE)) != 0 && !opened_ && !file_->removed()) {
      Error open_err = _openPending(ctx, false);
      was_opened = opened_;
      if (open_err) return open_err;
    }
    if (writer && opened_) {
      struct ::stat st;
      if (::fstat(fd_, &st) != 0) {
        fs::Errorf(logPrefix(), "Failed to stat cache file: %v", sysErr(errno));
      } else {
        file_->setSize(st.st_size);
        if (writeCalled_ || changed_) stampCopy();
      }
    }
    if (opened_) {
      const int fd = fd_;
      fd_ = -1;
      if (::close(fd) != 0) return errors::Wrap(sysErr(errno), "failed to close cache file");
    }
    if (do_upload) return upload(ctx);
    // Nothing to upload: a time set while the handle was open goes to the remote file now.
    if (writer && !cache_->pending(remote_)) file_->applyModTimeAtClose();
    return Error();
  }();
  if (writer) file_->finishWriterClose();
  if (was_opened) file_->delRWOpen();
  cache_->close(remote_);
  exit("err=%v", &err);
  return err;
}

Error RWFileHandle::Close(const Context& ctx) {
  std::lock_guard l(mu_);
  return close(ctx);
}

Error RWFileHandle::Abort(const Context& ctx) {
  std::lock_guard l(mu_);
  return abort(ctx);
}

Error RWFileHandle::Flush(const Context& ctx) {
  std::lock_guard l(mu_);
  if (!opened_ || whole_) return Error();
  if (closed_) {
    fs::Debugf(logPrefix(), "RWFileHandle.Flush nothing to do");
    return Error();
  }
  if (writeErr_) return writeErr_;
  if (!writeCalled_) {
    fs::Debugf(logPrefix(), "RWFileHandle.Flush ignoring flush on unwritten handle");
    return Error();
  }
  // The handle stays open (a program that forks flushes at every close of a copy of its
  // descriptor): the copy goes up now, and the last close uploads what changed after this.
  std::lock_guard rw(file_->muRW);
  if (file_->removed()) return Error();
  // With other writers open the last of them uploads: this handle counts as having changed it.
  if (file_->activeWriters() > 1) return Error();
  if (struct ::stat st; ::fstat(fd_, &st) == 0) file_->setSize(st.st_size);
  stampCopy();
  if (Error err = upload(ctx)) {
    fs::Errorf(logPrefix(), "RWFileHandle.Flush error: %v", err);
    return err;
  }
  writeCalled_ = false;
  changed_ = false;
  return Error();
}

Error RWFileHandle::Release(const Context& ctx) {
  std::lock_guard l(mu_);
  if (closed_) {
    fs::Debugf(logPrefix(), "RWFileHandle.Release nothing to do");
    return Error();
  }
  fs::Debugf(logPrefix(), "RWFileHandle.Release closing");
  Error err = close(ctx);
  if (err) fs::Errorf(logPrefix(), "RWFileHandle.Release error: %v", err);
  return err;
}

Error RWFileHandle::Chdir() {
  std::lock_guard l(mu_);
  if (fd_ < 0) return EBADF_();
  return sysErr(ENOTDIR);  // the copy is a regular file
}

Error RWFileHandle::Chmod(uint32_t mode) {
  std::lock_guard l(mu_);
  if (fd_ < 0) return EBADF_();
  if (::fchmod(fd_, mode & 07777) != 0) return sysErr(errno);
  return Error();
}

Error RWFileHandle::Chown(int uid, int gid) {
  std::lock_guard l(mu_);
  if (fd_ < 0) return EBADF_();
  if (::fchown(fd_, uid, gid) != 0) return sysErr(errno);
  return Error();
}

uintptr_t RWFileHandle::Fd() {
  std::lock_guard l(mu_);
  return fd_ < 0 ? 0 : static_cast<uintptr_t>(fd_);
}

std::string RWFileHandle::Name() {
  std::lock_guard l(mu_);
  return fd_ < 0 ? std::string() : osPath_;
}

Result<std::vector<NodePtr>> RWFileHandle::Readdir(const Context&, int) {
  std::lock_guard l(mu_);
  if (fd_ < 0) return EBADF_();
  return sysErr(ENOTDIR);
}

Result<std::vector<std::string>> RWFileHandle::Readdirnames(const Context&, int) {
  std::lock_guard l(mu_);
  if (fd_ < 0) return EBADF_();
  return sysErr(ENOTDIR);
}

}  // namespace zorvex::vfs

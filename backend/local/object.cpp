// Reading, hashing and writing local files.
//
// Writes never go into the destination file itself. The new content is written to a temporary
// file beside it (a dot name with a random suffix, created exclusively with the old file's
// permission bits), given its modification time and, when it replaces a file, synced, and only
// then renamed over the destination. A write that fails or is cancelled midway therefore leaves
// the old file exactly as it was, and a crash leaves either the old file or the complete new one:
// truncating the old file first would lose it whenever the new content cannot be completed. A new
// file has no old content to keep and is not synced one by one (a sync to the disk for each of
// thousands of small files would cost far more than writing them); a move syncs it (Fsync) before
// it deletes the source. A destination that is a
// symbolic link is never written through: the new file replaces the link, and whatever the link
// pointed at stays as it was. Every change is made by name inside a directory reached beneath the
// remote's root, so no link leads a write or a removal out of the root. Writes at offsets
// (multi-thread downloads) go the same way and are renamed into place when closed after every byte
// was written.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "backend/local/local.h"
#include "fs/errors.h"
#include "fs/hash/digesting.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"
#include "fs/atexit/atexit.h"
#include "lib/random/random.h"
#include "lib/readers/async_writer.h"
#include "lib/readers/readers.h"

namespace zorvex::backend::local {

namespace {

// Writes everything it is given to an open file, which it does not own.
class FdWriter final : public io::Writer {
 public:
  FdWriter(int fd, const std::string& path) : fd_(fd), path_(path) {}
  io::IoResult Write(std::span<const std::byte> p) override {
    size_t done = 0;
    while (done < p.size()) {
      const ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, PathErrno("write", path_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }

 private:
  const int fd_;
  const std::string& path_;
};

// Copies everything from in to out through a buffer sized to the content: a small file needs no
// more than the usual 32 KiB, while a big one moves in 1 MiB reads and writes, which takes far
// fewer calls (and change checks of the source) per byte. A stream that writes itself out (the
// read-ahead reader's) is let do so.
Result<int64_t> CopyContent(io::Writer& out, io::Reader& in, int64_t size) {
  // A read-ahead stream hands its own buffers over, which spares copying them into ours.
  if (io::AsWriterTo(in) != nullptr) return io::Copy(out, in);
  constexpr int64_t kMin = 32 * 1024;
  constexpr int64_t kMax = 1024 * 1024;
  // Not cleared first: every byte written out has been read into it.
  const auto len = static_cast<size_t>(std::clamp(size, kMin, kMax));
  const std::unique_ptr<std::byte[]> storage = std::make_unique_for_overwrite<std::byte[]>(len);
  const std::span<std::byte> buf(storage.get(), len);
  int64_t total = 0;
  for (;;) {
    io::IoResult r = in.Read(buf);
    if (r.n > 0) {
      io::IoResult w = out.Write(std::span<const std::byte>(buf.data(), r.n));
      total += static_cast<int64_t>(w.n);
      if (w.err) return w.err;
      if (w.n != r.n) return io::ErrShortWrite();
    }
    if (r.err == io::ErrEOF()) return total;
    if (r.err) return r.err;
  }
}

// The most one copy_file_range(2) call moves: small enough that progress shows, cancellation is
// seen and the source's change check runs several times a second, large enough that the calls
// cost nothing next to the bytes.
constexpr int64_t kKernelPiece = 8 * 1024 * 1024;

std::atomic<int64_t> kernel_copies{0};
std::atomic<CopyRangeFn> copy_range{&DefaultCopyRange};

// Whether a failure of copy_file_range before any byte moved says that the kernel cannot copy
// between these two files (different file systems, an old kernel, special files, a destination
// opened for appending): the bytes then go through user space instead.
bool KernelCopyUnsupported(int code) {
  return code == EXDEV || code == ENOSYS || code == EOPNOTSUPP || code == EINVAL || code == EBADF ||
         code == ETXTBSY;
}

// Copies what is left of the file behind in (an io::FileSource) into out inside the kernel, piece
// by piece, each piece announced to and counted by the source's wrappers (transfer limit,
// statistics, bandwidth limiter, change check), with the context tested before each. Like a read
// it goes on to the end of the file; a source that did not give exactly size bytes (size ≥ 0)
// fails with the change check's message, so no short or overlong copy is ever committed.
// Returns false, with nothing moved, when the kernel path cannot be taken: in offers no file (its
// bytes must be seen on the way), the source is empty or not a regular file, or the kernel cannot
// copy between the two files. The caller copies through user space then.
Result<bool> KernelCopy(const Context& ctx, const Object* o, io::Reader& in, int out, const std::string& target,
                        int64_t size) {
  auto* src = dynamic_cast<io::FileSource*>(&in);
  if (src == nullptr) return false;
  const int fd = src->SourceFd();
  if (fd < 0) return false;
  struct stat st{};
  // Files of special file systems that state no size give their content only to reads.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  const CopyRangeFn copy = copy_range.load(std::memory_order_relaxed);
  int64_t end = st.st_size;  // the end of the file when last looked at
  int64_t total = 0;
  for (;;) {
    if (total >= end) {
      if (::fstat(fd, &st) != 0) return PathErrno("fstat", o->path(), errno);
      if (st.st_size <= total) break;
      end = st.st_size;
    }
    ZX_RETURN_IF_ERROR(ctx.Err());
    ZX_ASSIGN_OR_RETURN(const int64_t want, src->BeginMove(std::min(kKernelPiece, end - total)));
    const ssize_t n = copy(fd, out, static_cast<size_t>(want));
    if (n < 0) {
      const int code = errno;
      if (code == EINTR) continue;
      if (total == 0 && KernelCopyUnsupported(code)) {
        fs::Debugf(o, "Can't copy inside the kernel, copying through memory: %v", errors::Errno(code));
        return false;
      }
      return PathErrno("copy_file_range", target, code);
    }
    src->Moved(n);
    if (n == 0) {
      if (total == 0) return false;
      break;  // the file ended early
    }
    total += n;
  }
  if (size >= 0 && total != size) {
    return Errorf("can't copy - source file is being updated (size changed from %d to %d)", size, total);
  }
  kernel_copies.fetch_add(1, std::memory_order_relaxed);
  fs::Debugf(o, "Copied %d bytes inside the kernel", total);
  return true;
}

// Ends a copy when the context is cancelled: before each read, or before each piece when the
// stream writes itself out.
class ContextReader final : public io::Reader, public io::WriterTo {
 public:
  ContextReader(const Context& ctx, io::Reader& in) : ctx_(ctx), in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (Error err = ctx_.Err()) return {0, err};
    return in_.Read(p);
  }
  bool CanWriteTo() override { return io::AsWriterTo(in_) != nullptr; }
  io::WriteToResult WriteTo(io::Writer& w) override {
    io::WriterTo* inner = io::AsWriterTo(in_);
    if (inner == nullptr) return {0, errors::New("the stream cannot write itself out")};
    Guarded guarded(ctx_, w);
    return inner->WriteTo(guarded);
  }

 private:
  class Guarded final : public io::Writer {
   public:
    Guarded(const Context& ctx, io::Writer& w) : ctx_(ctx), w_(w) {}
    io::IoResult Write(std::span<const std::byte> p) override {
      if (Error err = ctx_.Err()) return {0, err};
      return w_.Write(p);
    }

   private:
    const Context& ctx_;
    io::Writer& w_;
  };

  const Context& ctx_;
  io::Reader& in_;
};

// A link's target text from an offset, at most limit bytes when limit ≥ 0.
class TextReader final : public io::ReadCloser {
 public:
  TextReader(std::string text, int64_t offset, int64_t limit) : text_(std::move(text)) {
    // Never outside the text, whatever the offset asks for.
    const auto size = static_cast<int64_t>(text_.size());
    pos_ = static_cast<size_t>(std::clamp<int64_t>(offset, 0, size));
    end_ = limit < 0 ? text_.size() : static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(pos_) + limit));
  }
  io::IoResult Read(std::span<std::byte> p) override {
    if (p.empty()) return {0, Error()};
    if (pos_ >= end_) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), end_ - pos_);
    std::memcpy(p.data(), text_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return PathErrno("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<int> OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErrno("open", path, errno);
  return fd;
}

// A random name for a temporary file beside one named base, for when the first choice is taken.
std::string TempName(std::string_view base) {
  return TempNameWith(base, static_cast<uint64_t>(random::Intn(INT64_MAX)));
}

// The temporary files this process is writing. When a signal ends the process, an exit handler
// removes them, so that an interrupted run leaves nothing behind but finished files. A transfer
// still running after the handler made its file too late to be listed: that file goes at once.
class TempFiles {
 public:
  // Registers the exit handler; called before a temporary file is made. Registering also starts
  // the catching of signals: until then an interrupt ends the process at once, and a file made
  // before it would be left behind.
  static void Arm() {
    State& s = state();
    // Outside the lock: registering waits while the exit handlers run.
    std::call_once(s.registered, [] {
      atexit::Register([] {
        State& st = state();
        std::lock_guard<std::mutex> held(st.mu);
        for (const std::string& p : st.paths) ::unlink(p.c_str());
        st.paths.clear();
        st.exiting = true;
      });
    });
  }
  static void Add(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    if (s.exiting) {
      ::unlink(path.c_str());
      return;
    }
    s.paths.insert(path);
  }
  static void Remove(const std::string& path) {
    State& s = state();
    std::lock_guard<std::mutex> l(s.mu);
    s.paths.erase(path);
  }

 private:
  struct State {
    std::mutex mu;
    std::set<std::string> paths;
    bool exiting = false;  // the exit handler has run
    std::once_flag registered;
  };
  static State& state() {
    static State* s = new State();
    return *s;
  }
};

// The new content of one destination file while it is being written: a temporary file in the
// destination's directory, renamed over the destination by Commit. Destroyed uncommitted, it
// removes what it wrote. Only a pipe or a device in the destination's place is written directly
// (it is a channel, not content to keep), and so is a file the user may write in a directory where
// no temporary file can be made: such a file cannot keep its old content on failure, and a NOTICE
// says so. A symbolic link in the destination's place is never written through: the new file
// replaces the link itself. The directory is reached beneath the remote's root (OpenDirBeneath),
// and every change is made by name inside it, so no link leads a write out of the root.
class Replacement {
 public:
  // Starts replacing the entry that path names, making its directory when missing. The temporary
  // file has the permission bits (and, where the process may set them, the owner and group) of the
  // file it replaces; a new file, or one that replaces a link, gets 0666 less the umask. A
  // directory in the way is "is a directory".
  static Result<std::unique_ptr<Replacement>> Start(const Object& o, const std::string& root,
                                                    const std::string& path) {
    ZX_ASSIGN_OR_RETURN(EntryAt entry, EntryBeneath(root, path, true));
    const int dfd = entry.dir.get();
    const std::string& base = entry.name;
    const std::string dir = ParentDir(path);
    struct stat old{};
    const bool present = ::fstatat(dfd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && S_ISDIR(old.st_mode)) return PathErrno("open", path, EISDIR);
    // Content to keep or replace; a link is an entry to replace, never a way to its target.
    const bool exists = present && !S_ISLNK(old.st_mode);
    if (exists && !S_ISREG(old.st_mode)) return InPlace(std::move(entry), path, false);
    // Renaming over a file needs no permission on the file itself: a file the user may not write
    // stays protected, as it would against writing in place.
    if (exists && ::faccessat(dfd, base.c_str(), W_OK, AT_EACCESS) != 0) return PathErrno("open", path, errno);

    const mode_t mode = exists ? (old.st_mode & 07777) : 0666;
    TempFiles::Arm();
    std::string temp;
    int fd = -1;
    bool first_cleared = false;
    for (int attempt = 0; fd < 0; ++attempt) {
      temp = attempt == 0 || (attempt == 1 && first_cleared) ? FirstTempName(base) : TempName(base);
      fd = ::openat(dfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
      if (fd >= 0) {
        // Locked until the file is renamed into place or removed: a later write of the same name
        // that finds the file unlocked knows that its writer is gone, and removes it (see
        // RemoveAbandonedTemp). One may have done so between the open and the lock; then another
        // name is tried.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat by_fd{}, by_name{};
        if (::fstat(fd, &by_fd) == 0 && ::fstatat(dfd, temp.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
            by_fd.st_ino == by_name.st_ino && by_fd.st_dev == by_name.st_dev) {
          TempFiles::Add(dir + "/" + temp);
          break;
        }
        ::close(fd);
        fd = -1;
        if (attempt < 100) continue;
        return PathErrno("open", dir + "/" + temp, ENOENT);
      }
      const int code = errno;
      if (code == EEXIST && attempt == 0 && RemoveAbandonedTemp(dfd, temp)) {
        // What a killed run of this write left behind.
        fs::Infof(&o, "Removed %q left behind by an interrupted transfer", temp);
        first_cleared = true;
        continue;
      }
      if (code == EEXIST && attempt < 100) continue;
      if (exists && (code == EACCES || code == EPERM)) {
        fs::Logf(&o, "Can't make a temporary file beside it, writing in place: %v",
                 PathErrno("open", dir + "/" + temp, code));
        return InPlace(std::move(entry), path, true);
      }
      return PathErrno("open", path, code);
    }
    auto r = std::unique_ptr<Replacement>(new Replacement(std::move(entry), path, temp, fd, true, present));
    if (exists) {
      struct stat now{};
      if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid)) {
        // Only privileged processes (or a group change among the user's own groups) succeed; the
        // file is then owned as before, else by the user who wrote it.
        (void)::fchown(fd, old.st_uid, old.st_gid);
      }
      // After any change of owner, which clears the set-id bits; the umask may have taken others.
      if (::fchmod(fd, mode) != 0) {
        fs::Debugf(&o, "Failed to keep the permissions: %v", PathErrno("chmod", dir + "/" + temp, errno));
      }
    }
    return r;
  }

  ~Replacement() {
    if (!finished_) Discard().Ignore();
  }
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  int fd() const { return fd_; }
  // The destination file, for messages.
  const std::string& target() const { return target_; }

  // Gives the file the modification time, when one is given, makes its data durable when it
  // replaces a file (or was written in place) and puts it in the destination's place. On failure
  // the destination is as it was (a file written in place stays as written) and nothing temporary
  // is left.
  Error Commit(const std::optional<Time>& mod_time) {
    if (finished_) return PathErrno("close", target_, EBADF);
    Error err;
    if (mod_time) {
      struct timespec ts[2];
      ts[0].tv_sec = static_cast<time_t>(mod_time->UnixSec());
      ts[0].tv_nsec = mod_time->Nanosecond();
      ts[1] = ts[0];
      if (::futimens(fd_, ts) != 0) err = PathErrno("chtimes", target_, errno);
    }
    // New files are not synced one by one (a crash leaves them short, and the next run copies them
    // again); what replaces existing content, or is written in place, is.
    if (!err && regular_ && (replacing_ || temp_.empty()) && ::fsync(fd_) != 0) {
      err = PathErrno("fsync", target_, errno);
    }
    // Renamed while still open (and so still locked), so that the temporary name never holds an
    // unlocked file that a later write would clear away.
    if (!err && !temp_.empty() &&
        ::renameat(entry_.dir.get(), temp_.c_str(), entry_.dir.get(), entry_.name.c_str()) != 0) {
      err = PathErrno("rename", target_, errno);
    }
    if (err && temp_.empty()) {
      // Written in place: it stays as written.
      finished_ = true;
      ::close(fd_);
      fd_ = -1;
      return err;
    }
    if (err) {
      Discard().Ignore();
      return err;
    }
    finished_ = true;
    if (!temp_.empty()) TempFiles::Remove(TempPath());
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return PathErrno("close", target_, errno);
    return Error();
  }

  // Gives up: closes the file and removes what was written (the temporary file, or a regular file
  // written in place). A pipe or device is never removed.
  Error Discard() {
    finished_ = true;
    const std::string& written = temp_.empty() ? entry_.name : temp_;
    Error err;
    // Removed before it is closed, while it is still locked.
    if (regular_ && ::unlinkat(entry_.dir.get(), written.c_str(), 0) != 0 && errno != ENOENT) {
      err = PathErrno("remove", temp_.empty() ? target_ : TempPath(), errno);
    }
    if (!temp_.empty()) TempFiles::Remove(TempPath());
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    return err;
  }

 private:
  Replacement(EntryAt entry, std::string target, std::string temp, int fd, bool regular, bool replacing)
      : entry_(std::move(entry)),
        target_(std::move(target)),
        temp_(std::move(temp)),
        fd_(fd),
        regular_(regular),
        replacing_(replacing) {}

  std::string TempPath() const { return ParentDir(target_) + "/" + temp_; }

  static Result<std::unique_ptr<Replacement>> InPlace(EntryAt entry, const std::string& target, bool regular) {
    const int fd = ::openat(entry.dir.get(), entry.name.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return PathErrno("open", target, errno);
    return std::unique_ptr<Replacement>(new Replacement(std::move(entry), target, "", fd, regular, true));
  }

  const EntryAt entry_;     // the destination's directory and name
  const std::string target_;  // the destination's path
  const std::string temp_;  // the temporary file's name in the directory; empty when writing in place
  int fd_;
  const bool regular_;    // a regular file, to be synced and removed on failure
  const bool replacing_;  // an entry in the destination's place is replaced
  bool finished_ = false;
};

// The byte ranges written so far, merged.
class Coverage {
 public:
  void Add(int64_t start, int64_t end) {
    if (start >= end) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = ranges_.upper_bound(start);
    if (it != ranges_.begin()) {
      auto prev = std::prev(it);
      if (prev->second >= start) {
        start = prev->first;
        end = std::max(end, prev->second);
        ranges_.erase(prev);
      }
    }
    while (it != ranges_.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = ranges_.erase(it);
    }
    ranges_[start] = end;
  }
  // How many bytes of [0, size) were written.
  int64_t Within(int64_t size) const {
    std::lock_guard<std::mutex> l(mu_);
    int64_t n = 0;
    for (const auto& [start, end] : ranges_) {
      if (start >= size) break;
      n += std::min(end, size) - std::max<int64_t>(start, 0);
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::map<int64_t, int64_t> ranges_;
};

// Writes at offsets into a replacement of the destination, which Close puts in place once every
// byte of the announced size was written. WriteAt may be called from several tasks at once
// (pwrite needs no shared position); Close and Abort come after the last WriteAt.
class ReplacingWriterAt final : public io::WriterAtCloser, public fs::WriterAtAborter {
 public:
  ReplacingWriterAt(std::unique_ptr<Replacement> r, int64_t size) : r_(std::move(r)), size_(size) {}

  io::IoResult WriteAt(std::span<const std::byte> p, int64_t off) override {
    if (finished_) return {0, PathErrno("write", r_->target(), EBADF)};
    size_t done = 0;
    while (done < p.size()) {
      const ssize_t n =
          ::pwrite(r_->fd(), p.data() + done, p.size() - done, static_cast<off_t>(off + static_cast<int64_t>(done)));
      if (n < 0) {
        if (errno == EINTR) continue;
        written_.Add(off, off + static_cast<int64_t>(done));
        return {done, PathErrno("write", r_->target(), errno)};
      }
      done += static_cast<size_t>(n);
    }
    written_.Add(off, off + static_cast<int64_t>(done));
    return {done, Error()};
  }

  // Fails, leaving the destination as it was, when part of the announced size was never written:
  // "incomplete write: %d of %d bytes written".
  Error Close() override {
    if (finished_) return PathErrno("close", r_->target(), EBADF);
    finished_ = true;
    if (size_ > 0) {
      if (const int64_t n = written_.Within(size_); n < size_) {
        r_->Discard().Ignore();
        return Errorf("incomplete write: %d of %d bytes written", n, size_);
      }
    }
    return r_->Commit(std::nullopt);
  }

  Error Abort() override {
    if (finished_) return Error();
    finished_ = true;
    return r_->Discard();
  }

 private:
  std::unique_ptr<Replacement> r_;
  const int64_t size_;
  Coverage written_;
  bool finished_ = false;
};

}  // namespace

std::atomic<int64_t>& KernelCopiesForTest() { return kernel_copies; }

ssize_t DefaultCopyRange(int fd_in, int fd_out, size_t len) {
  return ::copy_file_range(fd_in, nullptr, fd_out, nullptr, len, 0);
}

std::atomic<CopyRangeFn>& CopyRangeForTest() { return copy_range; }

// The reader Open returns for a read of the whole file from its beginning. With hashes asked for,
// it checks before every read that the file has not changed, and caches the digests of a complete
// read. It offers the file to writers that copy inside the kernel (io::FileSource) when nothing is
// to be hashed, and checks before every piece moved that way that the file has not changed.
class LocalOpenFile final : public io::ReadCloser, public io::FileSource {
 public:
  LocalOpenFile(ObjectPtr o, std::unique_ptr<io::ReadCloser> in, std::unique_ptr<hash::MultiHasher> hash, int fd)
      : o_(std::move(o)),
        in_(std::move(in)),
        hash_(std::move(hash)),
        // What is hashed must be read; only a stream read for nothing else offers its file.
        file_(hash_ == nullptr ? dynamic_cast<io::FileSource*>(in_.get()) : nullptr),
        fd_(fd) {
    if (hash_ != nullptr) hashing_.emplace(*hash_);
  }

  io::IoResult Read(std::span<std::byte> p) override {
    if (hash_ == nullptr) return in_->Read(p);
    if (Error err = CheckUnchanged()) return {0, std::move(err)};
    io::IoResult r = in_->Read(p);
    if (r.n > 0) hashing_->Write(p.first(r.n)).err.Ignore();
    return r;
  }

  int SourceFd() override { return file_ == nullptr ? -1 : file_->SourceFd(); }

  Result<int64_t> BeginMove(int64_t want) override {
    if (file_ == nullptr) return errors::New("no file to move bytes from");
    ZX_RETURN_IF_ERROR(CheckUnchanged());
    return file_->BeginMove(want);
  }

  void Moved(int64_t n) override {
    if (file_ != nullptr) file_->Moved(n);
  }

  Error Close() override {
    ZX_RETURN_IF_ERROR(in_->Close());
    if (hash_ == nullptr) return Error();
    hashing_->Close().Ignore();
    int64_t size = 0;
    Time mod_time;
    {
      std::lock_guard<std::mutex> l(o_->meta_mu_);
      size = o_->size_;
      mod_time = o_->mod_time_;
    }
    // Only a read of every byte describes the content.
    if (hash_->Size() == size) o_->SetHashes(size, mod_time, hash_->Sums());
    return Error();
  }

 private:
  // "can't copy - source file is being updated (…)" when the file no longer has the size and
  // time it had when opened (unless NoCheckUpdated).
  Error CheckUnchanged() {
    if (o_->fs_->options().NoCheckUpdated) return Error();
    struct stat st{};
    if (::fstat(fd_, &st) != 0) {
      return errors::Wrap(PathErrno("fstat", o_->path_, errno), "can't read status of source file while transferring");
    }
    int64_t size = 0;
    Time was;
    {
      std::lock_guard<std::mutex> l(o_->meta_mu_);
      size = o_->size_;
      was = o_->mod_time_;
    }
    if (st.st_size != size) {
      return Errorf("can't copy - source file is being updated (size changed from %d to %d)", size,
                    static_cast<int64_t>(st.st_size));
    }
    const Time now = StatModTime(st);
    if (!now.Equal(was)) {
      return Errorf("can't copy - source file is being updated (mod time changed from %v to %v)", TimeString(was),
                    TimeString(now));
    }
    return Error();
  }

  ObjectPtr o_;
  std::unique_ptr<io::ReadCloser> in_;
  std::unique_ptr<hash::MultiHasher> hash_;  // null: nothing to hash
  io::FileSource* const file_;               // in_'s file, offered when nothing is hashed; or null
  // Hashes on a thread of its own, beside the reads.
  std::optional<readers::AsyncWriter> hashing_;
  int fd_;
};

// ---- Object ----

Object::Object(FsPtr f, std::string remote, std::string path, bool translated_link)
    : fs_(std::move(f)), remote_(std::move(remote)), path_(std::move(path)), translated_link_(translated_link) {}

fs::InfoPtr Object::Fs() const { return fs_; }

int64_t Object::Size() const {
  std::lock_guard<std::mutex> l(meta_mu_);
  return size_;
}

Time Object::ModTime(const Context&) {
  std::lock_guard<std::mutex> l(meta_mu_);
  return mod_time_;
}

mode_t Object::mode() const {
  std::lock_guard<std::mutex> l(meta_mu_);
  return mode_;
}

void Object::SetMetadata(const struct stat& st) {
  std::lock_guard<std::mutex> l(meta_mu_);
  size_ = static_cast<int64_t>(st.st_size);
  mod_time_ = StatModTime(st);
  mode_ = st.st_mode;
}

Error Object::ReadMetadata() {
  ZX_ASSIGN_OR_RETURN(struct stat st, fs_->Lstat(path_));
  SetMetadata(st);
  return Error();
}

void Object::SetHashes(int64_t size, Time mod_time, std::map<hash::Type, std::string> sums) {
  auto cache = std::make_unique<HashCache>(HashCache{size, mod_time, std::move(sums)});
  std::lock_guard<std::mutex> l(fs_->object_hashes_mu_);
  hashes_ = std::move(cache);
}

void Object::ClearHashes() {
  std::unique_ptr<HashCache> old;
  std::lock_guard<std::mutex> l(fs_->object_hashes_mu_);
  old = std::move(hashes_);
}

bool Object::Storable() const {
  if (HasControlChars(remote_)) {
    fs::Logf(this, "Can't store file with control characters: %q", remote_);
    return false;
  }
  const mode_t m = mode();
  if (S_ISLNK(m) && !fs_->opt_.TranslateSymlinks) {
    if (!fs_->opt_.SkipSymlinks) fs::Logf(this, "Can't follow symlink without -L/--copy-links");
    return false;
  }
  if (S_ISFIFO(m) || S_ISSOCK(m) || S_ISCHR(m) || S_ISBLK(m)) {
    fs::Logf(this, "Can't transfer non file/directory");
    return false;
  }
  if (S_ISDIR(m)) return false;
  return true;
}

Error Object::SetModTime(const Context& ctx, Time t) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(t.UnixSec());
  ts[0].tv_nsec = t.Nanosecond();
  ts[1] = ts[0];
  // The time given with the upload is usually the one asked for here (a file written through the
  // mount whose time was set while it was open): while the file at the path is still the one this
  // object wrote, untouched since (its inode and change time), and has that time, there is nothing
  // to change and the path is not walked again.
  Written written;
  {
    std::lock_guard<std::mutex> l(meta_mu_);
    written = written_;
  }
  if (written.valid) {
    const auto same = [](const struct timespec& a, const struct timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == written.dev &&
        st.st_ino == written.ino && same(st.st_ctim, written.ctim) && same(st.st_mtim, ts[1]) &&
        same(st.st_atim, ts[0])) {
      SetMetadata(st);
      return Error();
    }
  }
  ZX_ASSIGN_OR_RETURN(EntryAt entry, EntryBeneath(fs_->Root(), path_, false));
  if (!translated_link_) {
    // A file reached through a link (-L) is not this remote's to change: the engine writes the
    // file anew instead, which replaces the link.
    struct stat st{};
    if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return fs::ErrorCantSetModTime();
    }
  }
  // A link object's time is the link's own, never its target's.
  if (::utimensat(entry.dir.get(), entry.name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    return PathErrno(translated_link_ ? "lchtimes" : "chtimes", path_, errno);
  }
  // The metadata again from the entry already reached, not by its path from the root.
  struct stat st{};
  if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ReadMetadata();
  SetMetadata(st);
  return Error();
}

Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  if (!hash::Supported.Contains(type)) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    return hash::ErrUnsupported();
  }
  ZX_ASSIGN_OR_RETURN(auto sums, Hashes(ctx, hash::Set(type)));
  return sums[type];
}

Result<std::map<hash::Type, std::string>> Object::Hashes(const Context& ctx, hash::Set types) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  types = types.Overlap(hash::Supported);
  if (Error err = ReadMetadata()) return errors::Wrap(err, "hash: failed to stat");
  int64_t size = 0;
  Time mod_time;
  {
    std::lock_guard<std::mutex> l(meta_mu_);
    size = size_;
    mod_time = mod_time_;
  }
  // What the cache holds already; the rest is computed in one read.
  std::map<hash::Type, std::string> out;
  hash::Set missing = types;
  {
    std::lock_guard<std::mutex> l(fs_->object_hashes_mu_);
    if (hashes_ != nullptr && hashes_->size == size && hashes_->mod_time.Equal(mod_time)) {
      for (hash::Type ht : types.Array()) {
        if (auto it = hashes_->sums.find(ht); it != hashes_->sums.end()) {
          out[ht] = it->second;
          missing = hash::Set(missing.value() & ~ht.value());
        }
      }
    }
  }
  if (missing.Count() == 0) return out;

  std::unique_ptr<io::ReadCloser> in;
  if (translated_link_) {
    Result<fs::ReadCloserPtr> r = OpenTranslatedLink(0, -1);
    if (!r.ok()) return errors::Wrap(r.error(), "hash: failed to open");
    in = std::move(*r);
  } else {
    Result<int> fd = OpenRead(path_);
    if (!fd.ok()) return errors::Wrap(fd.error(), "hash: failed to open");
    in = NewLocalFileReader(String(), *fd, size, 0, -1, keep_cache_.load(std::memory_order_relaxed));
  }
  Result<std::map<hash::Type, std::string>> sums = hash::StreamTypes(*in, missing);
  if (!sums.ok()) {
    in->Close().Ignore();
    return errors::Wrap(sums.error(), "hash: failed to read");
  }
  if (Error err = in->Close()) return errors::Wrap(err, "hash: failed to close");
  {
    std::lock_guard<std::mutex> l(fs_->object_hashes_mu_);
    if (hashes_ != nullptr && hashes_->size == size && hashes_->mod_time.Equal(mod_time)) {
      for (const auto& [ht, sum] : *sums) hashes_->sums[ht] = sum;
    } else {
      hashes_ = std::make_unique<HashCache>(HashCache{size, mod_time, *sums});
    }
  }
  for (auto& [ht, sum] : *sums) out[ht] = std::move(sum);
  return out;
}

Result<fs::ReadCloserPtr> Object::OpenTranslatedLink(int64_t offset, int64_t limit) {
  ZX_ASSIGN_OR_RETURN(std::string target, ReadLink(path_));
  return fs::ReadCloserPtr(std::make_unique<TextReader>(std::move(target), offset, limit));
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  std::unique_ptr<hash::MultiHasher> hasher;
  Error hasher_err;
  bool keep_cache = false;
  const fs::OpenRange range = fs::DecodeOpenOptions(options, Size(), this, [&](const fs::OpenOption& option) {
    if (dynamic_cast<const fs::KeepCacheOption*>(&option) != nullptr) {
      keep_cache = true;
      return true;
    }
    const auto* h = dynamic_cast<const fs::HashesOption*>(&option);
    if (h == nullptr) return false;
    if (h->Hashes.Count() > 0) {
      Result<std::unique_ptr<hash::MultiHasher>> made = hash::NewMultiHasherTypes(h->Hashes);
      if (made.ok()) {
        hasher = std::move(*made);
      } else {
        hasher_err = made.error();
      }
    }
    return true;
  });
  ZX_RETURN_IF_ERROR(hasher_err);
  const int64_t offset = range.offset, limit = range.limit;

  if (translated_link_) return OpenTranslatedLink(offset, limit);
  if (read_refused_) return read_refused_;
  if (keep_cache) keep_cache_.store(true, std::memory_order_relaxed);

  ZX_ASSIGN_OR_RETURN(int fd, OpenRead(path_));
  std::unique_ptr<io::ReadCloser> in = NewLocalFileReader(String(), fd, Size(), offset, limit, keep_cache);
  if (limit >= 0) in = readers::NewLimitedReadCloser(std::move(in), limit);
  if (offset != 0) {
    if (offset < 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      Error err = PathErrno("seek", path_, offset < 0 ? EINVAL : errno);
      in->Close().Ignore();
      return err;
    }
    // Part of a file: nothing to hash and nothing to compare with the whole.
    return fs::ReadCloserPtr(std::move(in));
  }
  if (hasher == nullptr && limit >= 0) return fs::ReadCloserPtr(std::move(in));
  return fs::ReadCloserPtr(std::make_unique<LocalOpenFile>(shared_from_this(), std::move(in), std::move(hasher), fd));
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                     const fs::OpenOptions& options) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  hash::Set wanted;
  for (const auto& option : options) {
    auto* h = dynamic_cast<const fs::HashesOption*>(option.get());
    if (h != nullptr && h->Hashes.Count() > 0) wanted = h->Hashes;
  }
  // A stream that digests those kinds on its way here spares hashing every byte a second time.
  auto* digesting = dynamic_cast<hash::DigestingReader*>(&in);
  if (digesting != nullptr && (wanted.Count() == 0 || !wanted.SubsetOf(digesting->DigestTypes()))) digesting = nullptr;
  std::unique_ptr<hash::MultiHasher> hasher;
  if (wanted.Count() > 0 && digesting == nullptr) {
    ZX_ASSIGN_OR_RETURN(hasher, hash::NewMultiHasherTypes(wanted));
  }
  ContextReader guarded(ctx, in);
  // The hasher runs on a thread of its own, beside the writes.
  std::optional<readers::AsyncWriter> hashing;
  std::optional<io::TeeReader> teed;
  if (hasher != nullptr) teed.emplace(guarded, hashing.emplace(*hasher));
  io::Reader& source = teed ? static_cast<io::Reader&>(*teed) : static_cast<io::Reader&>(guarded);

  if (translated_link_) {
    Error err = UpdateLink(ctx, source, src);
    if (hashing) hashing->Close().Ignore();
    ZX_RETURN_IF_ERROR(err);
  } else {
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<Replacement> out, Replacement::Start(*this, fs_->Root(), path_));
    // Small files gain nothing from a reservation (the file system places them whole at write-back)
    // and would pay a call each.
    if (src->Size() >= kPreAllocateFrom) {
      if (Error err = PreAllocate(src->Size(), out->fd())) fs::Debugf(this, "Failed to pre-allocate: %v", err);
    }
    Error write_err;
    bool copied = false;
    // Bytes nobody needs to see are copied inside the kernel when the source is a local file.
    if (wanted.Count() == 0) {
      Result<bool> k = KernelCopy(ctx, this, in, out->fd(), out->target(), src->Size());
      if (k.ok()) {
        copied = *k;
      } else {
        write_err = k.error();
      }
    }
    if (!copied && !write_err) {
      FdWriter writer(out->fd(), out->target());
      write_err = CopyContent(writer, source, src->Size()).error();
    }
    if (hashing) hashing->Close().Ignore();
    if (write_err) {
      fs::Logf(this, "Removing partially written file on error: %v", write_err);
      if (Error err = out->Discard()) fs::Errorf(this, "Failed to remove partially written file: %v", err);
      return write_err;
    }
    Error err = out->Commit(src->ModTime(ctx));
    // Digests of the old content must not survive a rewrite, whether or not new ones were computed.
    ClearHashes();
    ZX_RETURN_IF_ERROR(err);
  }
  {
    ZX_ASSIGN_OR_RETURN(struct stat st, fs_->Lstat(path_));
    SetMetadata(st);
    std::lock_guard<std::mutex> l(meta_mu_);
    written_ = Written{};
    if (!translated_link_ && S_ISREG(st.st_mode)) written_ = Written{true, st.st_dev, st.st_ino, st.st_ctim};
  }
  if (hasher != nullptr) SetHashes(Size(), ModTime(ctx), hasher->Sums());
  if (digesting != nullptr) {
    // Taken only when they cover exactly what was stored.
    hash::DigestingReader::Digests d = digesting->StreamDigests();
    if (!d.err && d.size == Size()) {
      std::map<hash::Type, std::string> sums;
      for (hash::Type ht : wanted.Array()) {
        if (auto it = d.sums.find(ht); it != d.sums.end()) sums[ht] = it->second;
      }
      SetHashes(Size(), ModTime(ctx), std::move(sums));
    }
  }
  return Error();
}

Error Object::UpdateLink(const Context& ctx, io::Reader& source, const fs::ObjectInfoPtr& src) {
  io::StringWriter text;
  ZX_RETURN_IF_ERROR(io::Copy(text, source).error());
  ZX_ASSIGN_OR_RETURN(EntryAt entry, EntryBeneath(fs_->Root(), path_, true));
  const int dfd = entry.dir.get();
  // The new link is made under a temporary name and renamed into place, so the old entry stays
  // until the new link is complete with its time.
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    temp = TempName(entry.name);
    if (::symlinkat(text.str().c_str(), dfd, temp.c_str()) == 0) break;
    if (errno == EEXIST && attempt < 100) continue;
    return PathErrno("symlink", path_, errno);
  }
  Error err;
  {
    const Time t = src->ModTime(ctx);
    struct timespec ts[2];
    ts[0].tv_sec = static_cast<time_t>(t.UnixSec());
    ts[0].tv_nsec = t.Nanosecond();
    ts[1] = ts[0];
    if (::utimensat(dfd, temp.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
      err = PathErrno("lchtimes", ParentDir(path_) + "/" + temp, errno);
    }
  }
  if (!err && ::renameat(dfd, temp.c_str(), dfd, entry.name.c_str()) != 0) {
    if (errno == EISDIR) {
      // Only an (empty) directory in the way needs removing first.
      if (::unlinkat(dfd, entry.name.c_str(), AT_REMOVEDIR) != 0) {
        err = PathErrno("remove", path_, errno);
        fs::Errorf(this, "Failed to remove previous file: %v", err);
      } else if (::renameat(dfd, temp.c_str(), dfd, entry.name.c_str()) != 0) {
        err = PathErrno("symlink", path_, errno);
      }
    } else {
      err = PathErrno("symlink", path_, errno);
    }
  }
  if (err) {
    ::unlinkat(dfd, temp.c_str(), 0);
    return err;
  }
  ClearHashes();
  return Error();
}

Error Object::Fsync(const Context& ctx) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  // A link object is a link: its target text is in the directory entry, which the rename made.
  if (translated_link_) return Error();
  ZX_ASSIGN_OR_RETURN(int fd, OpenRead(path_));
  Error err;
  if (::fsync(fd) != 0) err = PathErrno("fsync", path_, errno);
  ::close(fd);
  return err;
}

Error Object::Remove(const Context& ctx) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  // By name in its directory, reached beneath the root: a link on the way out of the root is not
  // followed, and a link in the file's place is removed itself.
  Result<EntryAt> entry = EntryBeneath(fs_->Root(), path_, false);
  if (!entry.ok()) {
    if (IsNotExist(entry.error())) return PathErrno("remove", path_, errors::ErrnoOf(entry.error()));
    return entry.error();
  }
  const int dfd = entry->dir.get();
  const char* name = entry->name.c_str();
  if (IsTempName(entry->name)) {
    // The temporary file of a write, listed like any file (a sync deletes it as a file the source
    // lacks). One still held by its writer is left to it, which renames it into place or removes
    // it; one that a write of its name cleared away meanwhile is as good as removed.
    UniqueFd fd(::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) return Error();
    if (fd.get() >= 0) {
      if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        fs::Debugf(this, "Not removing a temporary file that its writer still holds");
        return Error();
      }
      // Removed while locked, so no writer can take it up in between.
      if (::unlinkat(dfd, name, 0) != 0 && errno != ENOENT) return PathErrno("remove", path_, errno);
      return Error();
    }
  }
  if (::unlinkat(dfd, name, 0) != 0) return PathErrno("remove", path_, errno);
  return Error();
}

// ---- Remote operations that write ----

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  ObjectPtr o = NewLocalObject(src->Remote(), "");
  ZX_RETURN_IF_ERROR(o->Update(ctx, in, src, options));
  return fs::ObjectPtr(std::move(o));
}

Result<fs::ObjectPtr> Fs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const fs::OpenOptions& options) {
  return Put(ctx, in, src, options);
}

Result<fs::WriterAtCloserPtr> Fs::OpenWriterAt(const Context& ctx, const std::string& remote, int64_t size) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ObjectPtr o = NewLocalObject(remote, "");
  if (o->translated_link()) return errors::New("can't open a symlink for random writing");
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<Replacement> out, Replacement::Start(*o, root_, o->path()));
  if (Error err = PreAllocate(size, out->fd())) fs::Debugf(o, "Failed to pre-allocate: %v", err);
  return fs::WriterAtCloserPtr(std::make_unique<ReplacingWriterAt>(std::move(out), size));
}

}  // namespace zorvex::backend::local

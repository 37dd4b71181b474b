#include "vfs/file.h"

#include <algorithm>
#include <chrono>

#include "fs/errors.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/log/logsetup/trace.h"
#include "fs/operations/move.h"
#include "lib/gofmt/gofmt.h"
#include "vfs/dir.h"
#include "vfs/cache.h"
#include "vfs/internal.h"
#include "vfs/read.h"
#include "vfs/read_write.h"
#include "vfs/vfs.h"
#include "vfs/write.h"

namespace zorvex::vfs {

File::File(Tag, DirPtr d, fs::ObjectPtr o, std::string leaf)
    : inode_(newInode()), vfs_(d->VFS()), d_(std::move(d)), leaf_(std::move(leaf)), o_(std::move(o)) {}

FilePtr File::newFile(DirPtr d, fs::ObjectPtr o, std::string leaf) {
  const bool made = o == nullptr;
  auto f = std::make_shared<File>(Tag{}, std::move(d), std::move(o), std::move(leaf));
  // A file made now is as old as it is, not as old as its directory, from the first stat on.
  if (made) f->writeTime_ = Time::Now();
  return f;
}

// ---- Node ----

fs::DirEntryPtr File::DirEntry() const {
  std::lock_guard l(mu_);
  return o_;
}

DirPtr File::Dir() const {
  std::lock_guard l(meta_mu_);
  return d_;
}

vfs::VFS* File::VFS() const { return vfs_; }

std::string File::Name() const {
  std::lock_guard l(meta_mu_);
  return leaf_;
}

std::string File::Path() const {
  DirPtr d;
  std::string leaf;
  {
    std::lock_guard l(meta_mu_);
    d = d_;
    leaf = leaf_;
  }
  return internal::Join(d->Path(), leaf);
}

std::string File::String(const File* f) { return f == nullptr ? "<nil *File>" : f->Path(); }

void File::setPlace(DirPtr d, std::string leaf) {
  std::lock_guard l(meta_mu_);
  d_ = std::move(d);
  leaf_ = std::move(leaf);
}

uint32_t File::Mode() const { return VFS()->Opt.FilePerms; }

int64_t File::Size() const {
  {
    std::lock_guard l(mu_);
    if (_writingInProgress()) return size_.load(std::memory_order_acquire);
  }
  // A copy in the disk cache that is still to be uploaded holds the newest data: its size is the
  // file's until the upload succeeds.
  if (vfs_->Opt.CacheMode > CacheModeOff) {
    if (CachePtr c = vfs_->diskCache()) {
      if (std::optional<int64_t> n = c->pendingSize(Path())) return *n;
    }
  }
  std::lock_guard l(mu_);
  if (o_ == nullptr) return size_.load(std::memory_order_acquire);
  return std::max<int64_t>(o_->Size(), 0);
}

Time File::ModTime() const {
  DirPtr d;
  {
    std::lock_guard l(mu_);
    if (!vfs_->Opt.NoModTime) {
      if (!_writingInProgress()) return o_->ModTime(vfs_->RootContext());
      if (!pendingModTime_.IsZero()) return pendingModTime_;
      if (!writeTime_.IsZero()) return writeTime_;
      if (o_ != nullptr) return o_->ModTime(vfs_->RootContext());
    }
    d = Dir();
  }
  return d->ModTime();
}

Error File::SetModTime(const Context& ctx, Time t) {
  if (VFS()->Opt.ReadOnly) return EROFS_();
  std::lock_guard l(mu_);
  pendingModTime_ = t;
  _refreshMovedObject(ctx);
  if (!_writingInProgress()) return _applyPendingModTime(ctx);
  return Error();
}

Error File::_applyPendingModTime(const Context& ctx) {
  if (pendingModTime_.IsZero()) return Error();
  const Time t = pendingModTime_;
  pendingModTime_ = Time();
  if (o_ == nullptr) return Errorf("Cannot apply ModTime, file object is not available");
  Error err = o_->SetModTime(ctx, t);
  if (!err) {
    fs::Debugf(o_, "File.applyPendingModTime OK");
    return Error();
  }
  if (err == fs::ErrorCantSetModTime() || err == fs::ErrorCantSetModTimeWithoutDelete()) return Error();
  fs::Errorf(this, "File.applyPendingModTime error: %v", err);
  return err;
}

Result<HandlePtr> File::Open(const Context& ctx, int flags) {
  Result<HandlePtr> r = ENOSYS_();
  std::string fd_text = "<nil>";
  Error err;
  auto exit = logsetup::Trace(this, "flags=%s", decodeOpenFlags(flags));
  const int acc = flags & O_ACCMODE;
  if (acc == O_RDONLY && (flags & O_TRUNC) != 0) {
    r = EINVAL_();
  } else if (acc == O_ACCMODE) {
    fs::Errorf(this, "Can't figure out how to open with flags: 0x%X", flags);
    r = EPERM_();
  } else {
    const bool read = acc == O_RDONLY || acc == O_RDWR || (flags & O_APPEND) != 0;
    const bool write = acc == O_WRONLY || acc == O_RDWR || (flags & O_TRUNC) != 0;
    const vfs::CacheMode mode = VFS()->Opt.CacheMode;
    CachePtr c = mode > CacheModeOff ? VFS()->diskCache() : nullptr;
    const std::string path = c != nullptr ? dataPath() : std::string();
    if (c != nullptr && (c->opens(path) > 0 || c->exists(path))) {
      // The disk cache has the newest data of this path: every open goes there.
      r = openRW(ctx, flags);
    } else if (read && write) {
      r = mode == CacheModeOff ? openWrite(ctx, flags) : openRW(ctx, flags);
    } else if (write) {
      r = mode <= CacheModeMinimal ? openWrite(ctx, flags) : openRW(ctx, flags);
    } else {
      r = mode == CacheModeFull ? openRW(ctx, flags) : openRead(ctx);
    }
  }
  if (r.ok()) fd_text = (*r)->String();
  err = r.error();
  exit("fd=%v, err=%v", fd_text, &err);
  return r;
}

Result<HandlePtr> File::openRead(const Context& ctx) {
  Result<fs::ObjectPtr> o = waitForValidObject(ctx);
  if (!o.ok()) {
    fs::Errorf(this, "File.openRead failed: %v", o.error());
    return o.error();
  }
  return HandlePtr(ReadFileHandle::newReadFileHandle(shared_from_this(), currentObject(ctx)));
}

Result<HandlePtr> File::OpenAtOnce(const Context& ctx, int flags) {
  for (int tries = 0;; ++tries) {
    const uint64_t seen = replacements();
    const uint64_t seen_moves = moves_.load(std::memory_order_acquire);
    ZX_ASSIGN_OR_RETURN(HandlePtr h, Open(ctx, flags));
    if ((flags & O_ACCMODE) != O_RDONLY) return h;
    Error err;
    if (auto* r = dynamic_cast<ReadFileHandle*>(h.get())) {
      err = r->open(ctx);
    } else if (auto* rw = dynamic_cast<RWFileHandle*>(h.get())) {
      err = rw->open(ctx);
    }
    // A replacement while the data was being opened may have given it either version, or none:
    // the open is made again on what is at the path now.
    // A rename of this file moving its object meanwhile may have taken the data from under an
    // open of the old place. A rename onto this name that was under way (the counts are odd
    // while one runs; some remotes delete the file there before they move the other in) may
    // have given the open either file's size or data, or neither.
    const uint64_t moves = moves_.load(std::memory_order_acquire);
    const uint64_t now = replacements();
    const bool moving = err && (moves != seen_moves || (moves & 1) != 0);
    const bool replacing = now != seen || (seen & 1) != 0;
    // A node replaced earlier opens what is at its path now, which a rename still moving (one
    // that waited for its writers) may have taken away meanwhile.
    const bool gone = err && now != 0;
    if ((!replacing && !moving && !gone) || tries >= 50) {
      if (!err) return h;
      h->Close(ctx).Ignore();
      fs::Errorf(this, "File.OpenAtOnce failed: %v", err);
      return err;
    }
    h->Close(ctx).Ignore();
    if ((moves & 1) != 0 || (now & 1) != 0 || gone) {
      if (Error e = ctx.SleepFor(std::chrono::milliseconds(10))) return e;
    }
    fs::Debugf(this, "File.OpenAtOnce: replaced while opening, opening again");
  }
}

Result<fs::ObjectPtr> File::waitForValidObject(const Context& ctx) {
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard l(mu_);
      _refreshMovedObject(ctx);
      if (o_ != nullptr) return o_;
      if (writers_.empty() && !readWriterClosing_) return Errorf("can't open file - writer failed");
    }
    if (Error err = ctx.SleepFor(std::chrono::milliseconds(100))) return err;
  }
  return ENOENT_();
}

Result<HandlePtr> File::openWrite(const Context&, int flags) {
  if (vfs_->Opt.ReadOnly) return EROFS_();
  auto h = WriteFileHandle::newWriteFileHandle(Dir(), shared_from_this(), Path(), flags);
  if (!h.ok()) {
    fs::Errorf(this, "File.openWrite failed: %v", h.error());
    return h.error();
  }
  return HandlePtr(*h);
}

Result<HandlePtr> File::openRW(const Context&, int flags) {
  if ((flags & O_ACCMODE) != O_RDONLY && vfs_->Opt.ReadOnly) return EROFS_();
  auto h = RWFileHandle::newRWFileHandle(Dir(), shared_from_this(), dataPath(), flags);
  if (!h.ok()) {
    fs::Errorf(this, "File.openRW failed: %v", h.error());
    return h.error();
  }
  return HandlePtr(*h);
}

Error File::Remove(const Context& ctx) {
  if (VFS()->Opt.ReadOnly) return EROFS_();
  {
    std::lock_guard rw(muRW);
    std::lock_guard l(mu_);
    _refreshMovedObject(ctx);
    if (o_ != nullptr) {
      if (Error err = o_->Remove(ctx)) {
        fs::Errorf(this, "File.Remove file error: %v", err);
        return err;
      }
    }
  }
  // Writers still open on it upload nothing: the file is gone.
  removed_.store(true, std::memory_order_release);
  const std::string path = Path();
  Dir()->delObject(Name());
  if (VFS()->Opt.CacheMode > CacheModeOff) {
    if (CachePtr c = VFS()->diskCache()) {
      c->remove(clean(path));
      // The file is gone on purpose: a copy not uploaded has nothing left to be kept for.
      if (c->pending(path)) c->setPending(path, false);
    }
  }
  return Error();
}

Error File::Truncate(const Context& ctx, int64_t size) {
  std::vector<Handle*> writers;
  int64_t current = 0;
  {
    std::lock_guard l(mu_);
    writers = writers_;
    // A node with neither object nor writer (a new file whose upload failed) counts as empty.
    if (o_ != nullptr) current = std::max<int64_t>(o_->Size(), 0);
  }
  if (!writers.empty()) {
    fs::Debugf(getObject(), "Truncating %d file handles", static_cast<int>(writers.size()));
    Error last;
    for (Handle* h : writers) {
      if (Error err = h->Truncate(ctx, size)) last = err;
    }
    return last;
  }
  if (size == current && exists()) return Error();
  fs::Debugf(getObject(), "Truncating file");
  ZX_ASSIGN_OR_RETURN(HandlePtr h, Open(ctx, size == 0 ? O_WRONLY | O_TRUNC : O_WRONLY));
  if (size != 0) {
    // A refused size changes nothing: the handle is dropped unclosed, since closing an unwritten
    // handle of a file with nothing stored would upload an empty file.
    if (Error err = h->Truncate(ctx, size)) return err;
  }
  return h->Close(ctx);
}

// ---- Writers, objects and renames ----

void File::addWriter(Handle* h) {
  std::lock_guard l(mu_);
  writers_.push_back(h);
  nwriters_.fetch_add(1, std::memory_order_acq_rel);
}

bool File::delWriter(Handle* h, bool modified) {
  std::lock_guard l(mu_);
  auto it = std::find(writers_.begin(), writers_.end(), h);
  if (it == writers_.end()) {
    fs::Debugf(o_, "File.delWriter couldn't find handle");
  } else {
    writers_.erase(it);
    nwriters_.fetch_sub(1, std::memory_order_acq_rel);
  }
  readWriterClosing_ = true;
  if (modified) modified_ = true;
  if (writers_.empty() && modified_) {
    modified_ = false;
    return true;
  }
  return false;
}

void File::finishWriterClose() {
  {
    std::lock_guard l(mu_);
    readWriterClosing_ = false;
    // A time set while the close ran (after it had looked for one) is applied now, not dropped.
    if (writers_.empty() && o_ != nullptr && !pendingModTime_.IsZero() && !removed()) {
      _applyPendingModTime(vfs_->RootContext()).Ignore();
    }
  }
  applyPendingRename();
}

void File::applyModTimeAtClose() {
  std::lock_guard l(mu_);
  if (!writers_.empty() || o_ == nullptr || pendingModTime_.IsZero() || removed()) return;
  _applyPendingModTime(vfs_->RootContext()).Ignore();
}

void File::addRWOpen() {
  std::lock_guard l(mu_);
  ++rwOpenCount_;
}

void File::delRWOpen() {
  std::lock_guard l(mu_);
  --rwOpenCount_;
}

int File::rwOpens() const {
  std::lock_guard l(mu_);
  return rwOpenCount_;
}

void File::setWriteTime(Time t) {
  std::lock_guard l(mu_);
  writeTime_ = t;
}

Time File::writeTime() const {
  std::lock_guard l(mu_);
  return writeTime_;
}

Time File::pendingModTime() const {
  std::lock_guard l(mu_);
  return pendingModTime_;
}

void File::setObject(fs::ObjectPtr o, Time carried) {
  {
    std::lock_guard l(mu_);
    o_ = std::move(o);
    // The upload stored the data with its time: the object answers it from now on.
    if (writers_.empty()) writeTime_ = Time();
    // A time set after the upload had taken its own differs, and is still applied.
    if (!carried.IsZero() && pendingModTime_.Equal(carried)) pendingModTime_ = Time();
    _applyPendingModTime(vfs_->RootContext()).Ignore();
  }
  Dir()->addObject(shared_from_this());
}

void File::setObjectNoUpdate(fs::ObjectPtr o) {
  std::lock_guard l(mu_);
  o_ = std::move(o);
  objectMoved_ = false;
}

fs::ObjectPtr File::getObject() const {
  std::lock_guard l(mu_);
  if (objectMoved_) const_cast<File*>(this)->_refreshMovedObject(vfs_->RootContext());
  return o_;
}

void File::_refreshMovedObject(const Context& ctx) {
  if (!objectMoved_ || o_ == nullptr) return;
  Result<fs::ObjectPtr> r = VFS()->Fs()->NewObject(ctx, Path());
  if (!r.ok()) {
    fs::Debugf(this, "Moved object not found at its new path: %v", r.error());
    return;
  }
  o_ = *r;
  objectMoved_ = false;
}

void File::parentMoved() {
  std::lock_guard l(mu_);
  if (o_ == nullptr && writers_.empty() && !readWriterClosing_) return;
  if (_writingInProgress()) {
    // The writers upload to where the file was; the upload follows the node afterwards.
    if (!pendingRenameFun_) {
      pendingRenameFun_ = [this](const Context& c) -> Error {
        const fs::ObjectPtr o = getObject();
        if (o != nullptr) {
          Result<fs::ObjectPtr> there = VFS()->Fs()->NewObject(c, o->Remote());
          if (!there.ok() && errors::Is(there.error(), fs::ErrorObjectNotFound())) {
            // Nothing was uploaded meanwhile: the object went along with its directory.
            std::lock_guard l(mu_);
            objectMoved_ = true;
            pendingRenameFun_ = nullptr;
            return Error();
          }
        }
        return renameNow(c, Dir(), Name(), true);
      };
    }
    return;
  }
  objectMoved_ = true;
}

void File::markReplaced() { replacements_.fetch_add(1, std::memory_order_acq_rel); }

void File::endReplaced() { replacements_.fetch_add(1, std::memory_order_acq_rel); }

fs::ObjectPtr File::currentObject(const Context& ctx) {
  if (replaced()) {
    if (Result<fs::ObjectPtr> r = VFS()->Fs()->NewObject(ctx, Path()); r.ok()) return *r;
  }
  return getObject();
}

std::string File::dataPath() const {
  {
    std::lock_guard l(mu_);
    if (!pendingFrom_.empty()) return pendingFrom_;
  }
  return Path();
}

bool File::exists() const {
  std::lock_guard l(mu_);
  return o_ != nullptr;
}

bool File::beingWritten() const {
  std::lock_guard l(mu_);
  return !writers_.empty() || readWriterClosing_;
}

bool File::writingInProgress() const {
  std::lock_guard l(mu_);
  return _writingInProgress();
}

Error File::rename(const Context& ctx, const DirPtr& dest, const std::string& new_name) {
  const fs::FsPtr& f = VFS()->Fs();
  const fs::Features* feat = f->Features();
  if (!feat->Move && !feat->Copy) {
    Error err = Errorf("Fs %q can't rename files (no server side Move or Copy)", f->String());
    fs::Errorf(Path(), "Dir.Rename error: %v", err);
    return err;
  }
  {
    std::lock_guard l(mu_);
    if (_writingInProgress()) {
      fs::Debugf(o_, "File is currently open, delaying rename %p", static_cast<const void*>(this));
      // The open handles keep their copy where the file was until the rename runs.
      if (pendingFrom_.empty()) pendingFrom_ = Path();
      setPlace(dest, new_name);
      // The function runs on this node (applyPendingRename), so it needs no reference to it.
      // The destination is held weakly: the node sits in its listing meanwhile, and a strong
      // reference would keep both alive for good should the rename never run.
      pendingRenameFun_ = [this, weak_dest = std::weak_ptr<vfs::Dir>(dest), new_name](const Context& c) {
        DirPtr d = weak_dest.lock();
        return renameNow(c, d != nullptr ? d : Dir(), new_name, true);
      };
      return Error();
    }
  }
  return renameNow(ctx, dest, new_name);
}

Error File::renameNow(const Context& ctx, const DirPtr& dest, const std::string& new_name, bool delayed) {
  const fs::FsPtr& f = VFS()->Fs();
  const std::string new_path = internal::Join(dest->Path(), new_name);
  fs::ObjectPtr existing;
  if (Result<fs::ObjectPtr> r = f->NewObject(ctx, new_path); r.ok()) existing = *r;
  const fs::ObjectPtr o = getObject();
  // Odd while the object moves: an open that failed on the old place meanwhile is made again.
  moves_.fetch_add(1, std::memory_order_acq_rel);
  struct MoveEnd {
    std::atomic<uint64_t>& n;
    ~MoveEnd() { n.fetch_add(1, std::memory_order_acq_rel); }
  } move_end{moves_};
  Result<fs::ObjectPtr> moved = operations::Move(ctx, f, existing, new_path, o);
  if (!moved.ok()) {
    fs::Errorf(Path(), "File.Rename error: %v", moved.error());
    return moved.error();
  }
  if (*moved == nullptr) {
    Error err = Errorf("rename failed: nil object returned");
    fs::Errorf(Path(), "File.Rename %v", err);
    return err;
  }
  fs::Debugf(o, "Updating file with %v %p", *moved, static_cast<const void*>(this));
  {
    std::lock_guard l(mu_);
    o_ = *moved;
    objectMoved_ = false;
    setPlace(dest, internal::Leaf(o_->Remote()));
    pendingRenameFun_ = nullptr;
    pendingFrom_.clear();
  }
  // The cached copy goes with the node: left under the old name, it would become the content of
  // the next file made with that name (a lock file made again after its rename into place).
  if (VFS()->Opt.CacheMode > CacheModeOff) {
    if (CachePtr c = VFS()->diskCache(); c != nullptr && o != nullptr) {
      const std::string from = o->Remote();
      // A delayed rename runs once the writers are done, and by then a file made again under the
      // old name may have opened a copy there: that copy is the new file's and stays.
      const bool moved = c->exists(from) && c->rename(from, new_path, delayed);
      if (!moved && c->exists(new_path) && c->opens(new_path) == 0 && !c->pending(new_path)) {
        // The file replaced here had a copy, which is not this file's content.
        c->remove(clean(new_path));
      }
    }
  }
  return Error();
}

void File::applyPendingRename() {
  std::function<Error(const Context&)> fn;
  fs::ObjectPtr o;
  {
    std::lock_guard l(mu_);
    if (!pendingRenameFun_ || _writingInProgress()) return;
    fn = pendingRenameFun_;
    o = o_;
  }
  fs::Debugf(o, "Running delayed rename now");
  if (Error err = fn(vfs_->RootContext())) fs::Errorf(Path(), "delayed File.Rename error: %v", err);
}

}  // namespace zorvex::vfs

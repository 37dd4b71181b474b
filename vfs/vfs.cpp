#include "vfs/vfs.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <thread>

#include "fs/dir.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/log/logsetup/trace.h"
#include "fs/operations/copy.h"
#include "fs/rc/options.h"
#include "lib/gofmt/gofmt.h"
#include "vfs/cache.h"
#include "vfs/internal.h"
#include "vfs/rc.h"
#include "vfs/read_write.h"

namespace zorvex::vfs {

// What the change-notification callback reaches the VFS through. The VFS's destructor clears it
// under the lock, so a callback never runs during or after the destruction, and a callback never
// holds the last reference to the VFS.
struct VFS::NotifyTarget {
  std::mutex mu;
  VFS* vfs = nullptr;
};

VFS::VFS(Tag, fs::FsPtr f, const Options& opt) : Opt(opt), f_(std::move(f)) {
  // The stop source of everything the VFS runs: a true root.
  std::tie(ctx_, cancel_) = WithCancel(Context::Background());
  const uint32_t umask = static_cast<uint32_t>(Opt.Umask);
  Opt.DirPerms &= ~umask;
  Opt.FilePerms &= ~umask;
  Opt.DirPerms |= ModeDir;
  root_ = Dir::newDir(this, f_, nullptr, fs::NewDir("", Time::Now()));
}

VFSPtr New(fs::FsPtr f, const Options* opt) {
  // A snapshot of the options: "options/set" may change the record behind opt meanwhile.
  VFSPtr v = std::make_shared<VFS>(VFS::Tag{}, std::move(f), opt != nullptr ? rc::OptionSnapshot(*opt) : DefaultOpt);
  v->SetPollInterval(v->Opt.PollInterval);
  const fs::FsPtr& remote = v->f_;
  if (const auto& change_notify = remote->Features()->ChangeNotify) {
    v->pollChan_ = std::make_shared<Channel<std::chrono::nanoseconds>>(0);
    v->notify_ = std::make_shared<VFS::NotifyTarget>();
    v->notify_->vfs = v.get();
    auto [ctx, cancel] = WithCancel(v->ctx_);
    v->cancelNotify_ = cancel;
    change_notify(
        ctx,
        [target = v->notify_](const std::string& path, fs::EntryType type) {
          std::lock_guard l(target->mu);
          if (target->vfs != nullptr) target->vfs->root_->ForgetPath(path, type);
        },
        v->pollChan_);
    (void)v->pollChan_->Send(v->Opt.PollInterval);
  } else {
    fs::Infof(remote, "poll-interval is not supported by this remote");
  }
  v->SetCacheMode(v->Opt.CacheMode);
  addRC(v);
  return v;
}

VFS::~VFS() {
  cancel_();
  if (CachePtr c = diskCache()) {
    // Handles may keep the cache beyond this VFS: it must not call back into it.
    c->setUploader(nullptr);
    c->stop();
  }
  if (notify_ != nullptr) {
    std::lock_guard l(notify_->mu);
    notify_->vfs = nullptr;
  }
  if (cancelNotify_) cancelNotify_();
  if (pollChan_ != nullptr) pollChan_->Close();
  // Children hold their parents: empty every cached listing so the tree is freed.
  root_->walk([](Dir& d) { d.clearLocked(); });
}

VFS::CallContext::CallContext(const VFS& v, const Context& ctx) {
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  link_.emplace(v.RootContext().Done(), std::function<void()>(cancel_));
}

VFS::CallContext::~CallContext() {
  link_.reset();
  cancel_();
}

Time VFS::Now() const {
  if (clock_) return clock_();
  return Time::FromSys(std::chrono::system_clock::now());
}

void VFS::SetClock(std::function<Time()> clock) { clock_ = std::move(clock); }

void VFS::SetCacheMode(vfs::CacheMode mode) {
  CachePtr old;
  {
    std::lock_guard l(cacheMu_);
    old = std::move(cache_);
  }
  if (old != nullptr) {
    old->setUploader(nullptr);
    old->stop();
  }
  Opt.CacheMode = mode;
  if (mode <= CacheModeOff) return;
  Result<CachePtr> c = cache::newCache(ctx_, f_, &Opt);
  if (!c.ok()) {
    fs::Errorf(nullptr, "Failed to create vfs cache - disabling: %v", c.error());
    Opt.CacheMode = CacheModeOff;
    return;
  }
  (*c)->setUploader([this](const Context& ctx, const std::string& name) { return uploadCached(ctx, name); });
  std::lock_guard l(cacheMu_);
  cache_ = *c;
}

CachePtr VFS::diskCache() const {
  std::lock_guard l(cacheMu_);
  return cache_;
}

void VFS::Shutdown() {
  cancel_();
  if (CachePtr c = diskCache()) c->stop();
}

Error VFS::CleanUp() {
  if (Opt.CacheMode == CacheModeOff) return Error();
  CachePtr c = diskCache();
  return c == nullptr ? Error() : c->cleanUp();
}

Error VFS::uploadCached(const Context& ctx, const std::string& path) {
  CachePtr c = diskCache();
  if (c == nullptr) return Errorf("no disk cache");
  NodePtr n = root_->cachedNode(path);
  std::shared_ptr<File> file = n != nullptr && n->IsFile() ? std::static_pointer_cast<File>(n) : nullptr;
  // Holding the node's muRW keeps read-write handles from opening or closing the copy meanwhile.
  std::unique_lock<std::mutex> rw;
  if (file != nullptr) rw = std::unique_lock(file->muRW);
  // A handle that has the copy open deals with it at its own close.
  if (c->opens(path) != 0) return Error();
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr src, c->f->NewObject(ctx, path));
  fs::ObjectPtr dst;
  if (Result<fs::ObjectPtr> r = f_->NewObject(ctx, path); r.ok()) dst = *r;
  // Always sent, as at a close: a copy of the remote file's size and time may hold other bytes.
  // Under the node's muRW with no handle open on it, the copy holds still for the upload; with no
  // node to lock, an open may start meanwhile, so the hashes are compared.
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o,
                      operations::Copy(ctx, f_, dst, path, src, {.held_still = file != nullptr}));
  c->setPending(path, false);
  fs::Infof(o, "Uploaded cached copy to remote");
  if (file != nullptr && !file->beingWritten()) {
    file->setObject(o);
  } else if (file == nullptr) {
    root_->ForgetPath(path, fs::EntryObject);
  }
  return Error();
}

void VFS::FlushDirCache() { root_->ForgetPath("", fs::EntryDirectory); }

Result<NodePtr> VFS::Stat(const Context& ctx, const std::string& path) {
  NodePtr cur = root_;
  std::string_view rest = internal::TrimSlashes(path);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (name.empty()) continue;
    if (!cur->IsDir()) return ENOENT_();
    ZX_ASSIGN_OR_RETURN(cur, static_cast<Dir&>(*cur).Stat(ctx, std::string(name)));
  }
  return cur;
}

Result<VFS::ParentLeaf> VFS::StatParent(const Context& ctx, const std::string& path) {
  const std::string_view p = internal::TrimSlashes(path);
  const size_t slash = p.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  const std::string_view leaf = slash == std::string_view::npos ? p : p.substr(slash + 1);
  ZX_ASSIGN_OR_RETURN(NodePtr n, Stat(ctx, std::string(parent)));
  if (!n->IsDir()) return EEXIST_();
  return ParentLeaf{std::static_pointer_cast<Dir>(n), std::string(leaf)};
}

Result<HandlePtr> VFS::OpenFile(const Context& ctx, const std::string& path, int flags, uint32_t perm) {
  std::string fd_text = "<nil>";
  Error err;
  auto exit = logsetup::Trace(path, "flags=%s, perm=%v", decodeOpenFlags(flags), gofmt::Sprintf("0%o", perm));
  auto finish = [&](Result<HandlePtr> r) {
    if (r.ok()) fd_text = (*r)->String();
    err = r.error();
    exit("fd=%v, err=%v", fd_text, &err);
    return r;
  };
  if ((flags & O_ACCMODE) == O_RDONLY && (flags & O_TRUNC) != 0) return finish(EINVAL_());
  Result<NodePtr> found = Stat(ctx, path);
  NodePtr node;
  if (found.ok()) {
    // O_EXCL means the caller wants a new file: an existing one must not be opened instead.
    if ((flags & O_CREATE) != 0 && (flags & O_EXCL) != 0) return finish(EEXIST_());
    node = *found;
  } else if (found.error() == ENOENT_() && (flags & O_CREATE) != 0) {
    Result<ParentLeaf> parent = StatParent(ctx, path);
    if (!parent.ok()) return finish(parent.error());
    if (Opt.ReadOnly) return finish(EROFS_());
    Result<FilePtr> file = parent->dir->Create(parent->leaf, flags);
    if (!file.ok()) return finish(file.error());
    node = *file;
  } else {
    return finish(found.error());
  }
  return finish(node->Open(ctx, flags));
}

Error VFS::Rename(const Context& ctx, const std::string& old_path, const std::string& new_path) {
  ZX_ASSIGN_OR_RETURN(ParentLeaf from, StatParent(ctx, old_path));
  ZX_ASSIGN_OR_RETURN(ParentLeaf to, StatParent(ctx, new_path));
  return from.dir->Rename(ctx, from.leaf, to.leaf, to.dir);
}

VFS::StatfsResult VFS::Statfs(const Context& ctx) {
  std::lock_guard l(usageMu_);
  StatfsResult out;
  const auto& about = f_->Features()->About;
  if (!about) return out;
  const Time now = Now();
  if (usageTime_.IsZero() || now.Sub(usageTime_) >= Opt.DirCacheTime) {
    Result<fs::Usage> r = about(ctx);
    usageTime_ = now;
    if (!r.ok()) {
      usage_.reset();
      fs::Errorf(f_, "Statfs failed: %v", r.error());
      return out;
    }
    usage_ = *r;
  }
  if (usage_) {
    if (usage_->Total) out.total = *usage_->Total;
    if (usage_->Used) out.used = *usage_->Used;
    if (usage_->Free) out.free = *usage_->Free;
  }
  return out;
}

int32_t VFS::countWriters() {
  int32_t n = 0;
  root_->walk([&n](Dir& d) {
    fs::Debugf(d.Path(), "Looking for writers");
    for (const auto& [leaf, node] : d.itemsLocked()) {
      fs::Debugf(leaf, "reading active writers");
      if (!node->IsFile()) continue;
      const File& file = static_cast<const File&>(*node);
      const int32_t w = file.activeWriters();
      n += w;
      if (w != 0) fs::Debugf(&file, "active writers %d", w);
    }
  });
  return n;
}

void VFS::WaitForWriters(const Context& ctx, std::chrono::nanoseconds timeout) {
  auto exit = logsetup::Trace(nullptr, "timeout=%v", timeout);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    const int32_t count = countWriters();
    if (count == 0) break;
    fs::Debugf(nullptr, "Still %d writers active, waiting %v", count, std::chrono::seconds(1));
    const Clock::time_point tick = Clock::now() + std::chrono::seconds(1);
    if (deadline <= tick) {
      if (ctx.SleepFor(std::max(deadline - Clock::now(), Clock::duration::zero()))) break;
      fs::Errorf(nullptr, "Exiting even though %d writers are active after %v", count, timeout);
      break;
    }
    if (ctx.SleepFor(std::max(tick - Clock::now(), Clock::duration::zero()))) break;
  }
  exit("");
}

}  // namespace zorvex::vfs

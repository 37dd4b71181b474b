#pragma once
// VFS: the file-system view of one remote.
//
//   auto v = vfs::New(f, &vfsflags::VFSFlagsOpt());  // a copy of the options is taken
//   ZX_ASSIGN_OR_RETURN(vfs::NodePtr n, v->Stat(ctx, "photos/2020"));
//   ZX_ASSIGN_OR_RETURN(vfs::HandlePtr h, v->OpenFile(ctx, "notes.txt", vfs::O_RDONLY, 0));
//
// A VFS is a tree of directory nodes (Dir, vfs/dir.h) and file nodes (File, vfs/file.h) filled
// lazily from the remote's listings, and the handles opened on them. Paths are relative to the VFS
// root with "/" as separator; leading, trailing and doubled slashes are ignored. When the remote
// offers change notification, New starts its polling task at Opt.PollInterval and every changed
// path invalidates the cached listings through the root's ForgetPath; the task ends when the VFS is
// destroyed.
//
// Errors are the values of vfs/errors.h, or the remote's errors as they come.
//
// Ownership: New returns the VFS shared; every node and handle of it must be gone (or unused)
// before the VFS is destroyed. Destroying it stops the change notification and drops the tree.
//
// Thread-safety: every operation may be called from any number of threads at once. usageMu_
// serialises Statfs and is held while the remote's About runs; it is a leaf lock (no other lock is
// taken under it). Opt is written only by New; read it, don't write it (the remote-control call
// that changes the polling interval sets PollInterval, an atomic of its own). Directory and file locks: vfs/dir.h, vfs/file.h.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"
#include "vfs/dir.h"
#include "vfs/errors.h"
#include "vfs/file.h"
#include "vfs/node.h"
#include "vfs/options.h"

namespace zorvex::vfs {

class VFS;
using VFSPtr = std::shared_ptr<VFS>;
class cache;
using CachePtr = std::shared_ptr<cache>;

// Makes a VFS over f with a copy of *opt (DefaultOpt when null): the umask is taken out of DirPerms
// and FilePerms and DirPerms gains ModeDir; the root Dir takes the next inode number; the disk
// cache is made for Opt.CacheMode (SetCacheMode) and the remote-control calls "vfs/forget",
// "vfs/refresh" and "vfs/poll-interval" are registered for this VFS (vfs/rc.h), replacing those of
// an earlier one. Never fails.
VFSPtr New(fs::FsPtr f, const Options* opt = nullptr);

class VFS : public std::enable_shared_from_this<VFS> {
  struct Tag {};

 public:
  VFS(Tag, fs::FsPtr f, const Options& opt);
  ~VFS();
  VFS(const VFS&) = delete;
  VFS& operator=(const VFS&) = delete;

  // The remote.
  const fs::FsPtr& Fs() const { return f_; }
  // The root directory (path "").
  const DirPtr& Root() const { return root_; }

  // Sets Opt.CacheMode to mode and (re)creates the disk cache for it (vfs/cache.h): the old cache's
  // cleaner is stopped first; above off a new cache is made, and when that fails ERROR "Failed to
  // create vfs cache - disabling: %v" and the VFS runs with cache mode off. Call it before the VFS
  // is used from other threads (New does).
  void SetCacheMode(vfs::CacheMode mode);
  // Cancels the root context (every read, upload and background task of the VFS ends with
  // "context canceled"; an upload cut so stores nothing and a disk-cache copy stays marked not
  // uploaded) and stops the disk cache's cleaner; the cache stays usable.
  void Shutdown();
  // The VFS's root context: what its background tasks (uploads, the cache cleaner, the change
  // notification, read-ahead) run under, the parent of a mount's request contexts, and the
  // context of a handle's operations called without one. Cancelled by Shutdown and destruction.
  const Context& RootContext() const { return ctx_; }
  // The context of remote work done for a caller (a read-write handle's fetch and upload): ctx
  // with its values and deadline, cancelled with ctx and also by Shutdown, while it lives.
  class CallContext {
   public:
    CallContext(const VFS& v, const Context& ctx);
    ~CallContext();
    CallContext(const CallContext&) = delete;
    CallContext& operator=(const CallContext&) = delete;
    operator const Context&() const { return ctx_; }

   private:
    Context ctx_;
    CancelFunc cancel_;
    std::optional<std::stop_callback<std::function<void()>>> link_;
  };
  // Removes the disk cache's files (success with cache mode off).
  Error CleanUp();
  // Forgets every cached listing (the root's ForgetPath of "" as a directory).
  void FlushDirCache();
  // Returns once no file of the cached tree has an open writer (counted every second), or when
  // timeout has passed (ERROR "Exiting even though %d writers are active after %v"), or when ctx
  // is cancelled.
  void WaitForWriters(const Context& ctx, std::chrono::nanoseconds timeout);

  // The node at path (the root for ""): ENOENT_() for a missing element or a path through a file;
  // listing errors as they come.
  Result<NodePtr> Stat(const Context& ctx, const std::string& path);
  struct ParentLeaf {
    DirPtr dir;        // the parent directory
    std::string leaf;  // the last element ("" for the root)
  };
  // The parent directory of path and its leaf name. Stat's errors; EEXIST_() when the parent is a
  // file.
  Result<ParentLeaf> StatParent(const Context& ctx, const std::string& path);
  // Opens path with the system's open flags (perm is only traced). O_RDONLY with O_TRUNC:
  // EINVAL_() before any lookup. A missing path with O_CREATE becomes a new File node in its
  // parent (EROFS_() when read-only, EINVAL_() for a bad leaf, the parent's lookup errors). An
  // existing path with O_CREATE and O_EXCL: EEXIST_(). Then the node's Open.
  Result<HandlePtr> OpenFile(const Context& ctx, const std::string& path, int flags, uint32_t perm);
  // Renames old_path to new_path: both parents through StatParent, then Dir::Rename.
  Error Rename(const Context& ctx, const std::string& old_path, const std::string& new_path);
  struct StatfsResult {
    int64_t total = -1;
    int64_t used = -1;
    int64_t free = -1;
  };
  // The remote's space figures, -1 where the remote gives none. The remote's About is asked at
  // most once per Opt.DirCacheTime; a failure ("Statfs failed: %v" at ERROR) is remembered as long.
  StatfsResult Statfs(const Context& ctx);

  // This VFS's options, adjusted by New and never changed after it (the polling interval in force
  // is PollInterval).
  Options Opt;
  // The polling interval in force: Opt.PollInterval at first, then what "vfs/poll-interval" set.
  std::chrono::nanoseconds PollInterval() const { return std::chrono::nanoseconds(pollInterval_.load()); }
  void SetPollInterval(std::chrono::nanoseconds d) { pollInterval_.store(d.count()); }

  // ---- Package internals ----
  // How long a write at an offset beyond what was written waits for the bytes before it (write
  // handles); tests shorten it. Set it before the VFS is used.
  std::chrono::nanoseconds writeWait{std::chrono::seconds(10)};
  // The channel the remote's polling task takes intervals from; null when the remote offers no
  // change notification.
  const fs::PollIntervalChan& pollChan() const { return pollChan_; }
  // The current time as the listing cache sees it (the clock set by SetClock, else the system's).
  Time Now() const;
  // Replaces the clock of the listing cache and the usage figures (tests); empty: the system's.
  // Set it before the VFS is used from other threads.
  void SetClock(std::function<Time()> clock);
  // The disk cache; null with cache mode off.
  CachePtr diskCache() const;
  // The cleaner's retry of a copy not uploaded: unless a handle has it open, uploads the disk
  // cache's copy of path (relative to the root) over the remote's object (unless they are already
  // the same), clears its mark and gives a cached node of it the new object. Holds the cached
  // node's muRW meanwhile.
  Error uploadCached(const Context& ctx, const std::string& path);

 private:
  friend VFSPtr New(fs::FsPtr f, const Options* opt);
  int32_t countWriters();

  const fs::FsPtr f_;
  Context ctx_;
  CancelFunc cancel_;
  DirPtr root_;
  std::function<Time()> clock_;

  mutable std::mutex cacheMu_;  // leaf lock guarding cache_
  CachePtr cache_;

  std::mutex usageMu_;
  Time usageTime_;
  std::optional<fs::Usage> usage_;

  struct NotifyTarget;
  fs::PollIntervalChan pollChan_;
  std::atomic<int64_t> pollInterval_{0};
  std::shared_ptr<NotifyTarget> notify_;
  CancelFunc cancelNotify_;
};

}  // namespace zorvex::vfs

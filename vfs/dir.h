#pragma once
// Dir: the node of one directory of a VFS, with its lazily filled listing cache, and DirHandle, the
// handle of an open directory.
//
// A Dir keeps its children as nodes by leaf name. The listing is read from the remote on first use
// and trusted for the VFS's Opt.DirCacheTime (an age equal to it is still fresh); after that, or
// once invalidated (ForgetPath, ForgetAll, readDir), the next lookup lists the directory again and
// merges the result into the nodes it has: a node whose entry is still listed is kept, with its
// inode number and its open handles, and a file node that is being written is kept even when the
// remote does not list it (yet).
//
// Errors: a remote answering fs::ErrorDirNotFound() for a listed directory reads as an empty
// directory; other listing errors are returned and the listing keeps its contents and freshness.
// A read-only VFS refuses Create, Mkdir, Remove, RemoveAll, RemoveName, Rename and SetModTime with
// EROFS_() before touching anything. A leaf name that is empty, "." or ".." or holds a "/" is
// refused by Create, Mkdir and Rename (new name) with EINVAL_(), so no path leaves the served tree.
//
// Ownership: a Dir holds its parent and its children (shared); the VFS breaks these cycles when it
// is destroyed. Nodes taken out of the tree stay usable by whoever holds them.
//
// Thread-safety and lock order: every operation may be called from any thread. Each Dir has two
// locks:
//   mu_       guards the listing (read_, items_ and its sorted copy). It is held for the whole remote listing of
//             _readDir, so lookups in one directory wait while it is listed; other directories stay
//             usable. Order: a parent's mu_ before a child's (walk, tree merges); a directory's mu_
//             before a file node's lock (File::setObjectNoUpdate during a merge). Mkdir, Remove and
//             Rename take the locks of the directories involved one after the other, never two at
//             once; cachedNode holds one at a time.
//   meta_mu_  a leaf lock guarding parent_, path_, entry_ and modTime_, so Path, Name, String and
//             ModTime stay consistent while a rename changes them. No other lock is taken while it
//             is held.
// The VFS-wide order is: a handle's own lock, then a file node's muRW, then directory locks
// (parent before child), then a file node's mu_.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/dirtree/dirtree.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"
#include "vfs/node.h"

namespace zorvex::vfs {

class Dir final : public Node, public std::enable_shared_from_this<Dir> {
  struct Tag {};

 public:
  using Items = std::unordered_map<std::string, NodePtr>;

  Dir(Tag, vfs::VFS* vfs, fs::FsPtr f, DirPtr parent, fs::DirectoryPtr entry);

  // A Dir for entry (path: the entry's remote path, modTime: its time), under parent (null for the
  // root), with the next inode number and an unread listing.
  static DirPtr newDir(vfs::VFS* vfs, fs::FsPtr f, DirPtr parent, fs::DirectoryPtr entry);

  // ---- Node ----
  fs::DirEntryPtr DirEntry() const override;
  uint64_t Inode() const override { return inode_; }
  bool IsDir() const override { return true; }
  bool IsFile() const override { return false; }
  Time ModTime() const override;
  uint32_t Mode() const override;
  // The last element of the path; "/" for the root.
  std::string Name() const override;
  // A DirHandle for O_RDONLY; any other access mode logs "Can only open directories read only"
  // at ERROR and fails with EPERM_(). Other flag bits are ignored.
  Result<HandlePtr> Open(const Context& ctx, int flags) override;
  std::string Path() const override;
  // Removes the directory when its (re-read) listing is empty: EROFS_(), ENOTEMPTY_(), the
  // listing's or the remote Rmdir's error (logged); then leaves the parent's items.
  Error Remove(const Context& ctx) override;
  // RemoveAll of every child in path order (stopping at the first error, which is logged and
  // returned), then Remove.
  Error RemoveAll(const Context& ctx) override;
  // Sets the time shown for the directory (the remote is not told); EROFS_() when read-only.
  Error SetModTime(const Context& ctx, Time t) override;
  int64_t Size() const override { return 0; }
  Error Sync() override { return Error(); }
  Error Truncate(const Context&, int64_t) override { return ENOSYS_(); }
  vfs::VFS* VFS() const override { return vfs_; }

  // ---- Directory operations ----
  // This directory as a node.
  NodePtr Node() { return shared_from_this(); }
  // The path followed by "/" ("/" for the root); "<nil *Dir>" for a null directory.
  std::string String() const;
  static std::string String(const Dir* d);
  // The parent directory; null for the root.
  DirPtr parent() const;
  const fs::FsPtr& f() const { return f_; }

  // The child named name (the listing re-read first when stale): ENOENT_() when absent (silently);
  // other errors are logged at ERROR ("Dir.Stat error: %v") and returned.
  Result<NodePtr> Stat(const Context& ctx, const std::string& name);
  // Every child, sorted by path. A listing error is logged at DEBUG and returned.
  Result<Nodes> ReadDirAll(const Context& ctx);
  // A new File node for name in this directory, with no remote object and the next inode number.
  // It is not entered into the listing: the handle that writes it does that. The flags are
  // ignored. EROFS_() when read-only, EINVAL_() for a bad name.
  Result<FilePtr> Create(const std::string& name, int flags);
  // Makes directory name on the remote and enters its node; an existing directory of that name is
  // returned as it is. EROFS_(), EINVAL_(), EEXIST_() when a file has the name; remote and listing
  // errors are logged and returned.
  Result<DirPtr> Mkdir(const Context& ctx, const std::string& name);
  // Remove of the child named name. EROFS_(); lookup errors logged ("Dir.Remove error: %v").
  Error RemoveName(const Context& ctx, const std::string& name);
  // Renames child old_name to new_name in dest (this directory or another of the same VFS): a file
  // through its own rename (server-side move or copy, delayed while it is being written), a
  // directory through sync::DirMove. EROFS_(), EINVAL_() for a bad new name, the lookup's error,
  // "Fs %q can't rename directories (no DirMove, Move or Copy)", EPERM_() for an open file that is
  // not a File node; remote errors. Every failure is logged at ERROR ("Dir.Rename error: %v").
  Error Rename(const Context& ctx, const std::string& old_name, const std::string& new_name, const DirPtr& dest);

  // Invalidates the parent's listing and drops this directory's cached subtree.
  void ForgetAll();
  // Invalidation after a change of rel (relative to this directory): the listing of rel's parent
  // is marked stale, and for EntryDirectory every cached listing and node below rel is dropped.
  // Answered from memory; never lists. The root's ForgetPath is the change-notification callback.
  void ForgetPath(const std::string& rel, fs::EntryType entry_type);

  // ---- Package internals ----
  // (age of the listing, whether it is stale) at now: (0, stale) when never read or invalidated;
  // stale when the age is more than Opt.DirCacheTime.
  std::pair<std::chrono::nanoseconds, bool> age(Time now) const;
  // A forced re-read of this one directory.
  Error readDir(const Context& ctx);
  // A recursive refresh: the whole tree below lists without the lock (walk::NewDirTree), then
  // merges under it.
  Error readDirTree(const Context& ctx);
  // The child named leaf after re-reading a stale listing; ENOENT_() when absent.
  Result<NodePtr> stat(const Context& ctx, const std::string& leaf);
  // Whether the (re-read) listing is empty.
  Result<bool> isEmpty(const Context& ctx);
  // The node at rel (relative to this directory) among what is cached, never listing; null when
  // some element is not cached or a file is in the way. "" gives this directory.
  NodePtr cachedNode(const std::string& rel);
  // Calls fn on every directory below and then on this one (children first), each call with the
  // mu_ of that directory and all its ancestors (up to this one) held; fn may use itemsLocked.
  void walk(const std::function<void(Dir& d)>& fn);
  // The children; only while mu_ is held (inside walk's function).
  const Items& itemsLocked() const { return items_; }
  // Marks the listing unread and drops every child; only while mu_ is held (inside walk's
  // function).
  void clearLocked() {
    read_ = Time();
    Items().swap(items_);
    touched();
  }
  // Drops the cached listings of this directory and everything below it (a directory that left
  // the tree), so no child keeps it alive through its parent reference.
  void detach();
  // Enters node into items under its Name / takes leaf out of items, under mu_.
  void addObject(const NodePtr& node);
  void delObject(const std::string& leaf);
  // Whether the listing is fresh now (for tests and the rc calls).
  bool fresh() const;

 private:
  Error _readDir(const Context& ctx);
  Error _readDirFromEntries(const Context& ctx, const fs::DirEntries& entries, const dirtree::DirTree* tree,
                            Time when);
  Error _readDirFromDirTree(const Context& ctx, const dirtree::DirTree& tree, Time when);
  // Moves this node under dest with the new remote entry, keeping its cached subtree: every
  // directory below takes its new path, every file below learns its object moved
  // (File::parentMoved), and the disk cache's copies below move along.
  void rename(const DirPtr& dest, fs::DirectoryPtr entry);
  Time now() const;
  // With mu_ held: a detached directory drops what a lookup just listed.
  void dropIfDetachedLocked();
  // After a change of items_ (mu_ held): the sorted copy is stale.
  void touched() {
    sorted_ok_ = false;
    Nodes().swap(sorted_);
  }

  vfs::VFS* const vfs_;
  const uint64_t inode_;
  const fs::FsPtr f_;

  mutable std::mutex meta_mu_;
  DirPtr parent_;
  std::string path_;
  fs::DirectoryPtr entry_;
  Time modTime_;

  mutable std::mutex mu_;
  Time read_;
  Items items_;
  Nodes sorted_;            // items_ in path order, while sorted_ok_
  bool sorted_ok_ = false;
  // Out of the tree (dropped from its parent's listing, or removed): lookups still list the
  // remote, but nothing is kept, since kept children would keep this node alive through their
  // parent reference after its last user let go.
  bool detached_ = false;
};

// The handle of an open directory. Readdir hands out the listing in path order, count at a time.
// Thread-safety: its own lock (taken before any node lock) guards the undelivered part.
class DirHandle final : public baseHandle {
 public:
  explicit DirHandle(DirPtr d) : d_(std::move(d)) {}

  // With count >= 1: the next count records (fewer when fewer remain), io::ErrEOF() when none
  // remain; with count <= 0: all that remain (possibly none) and success. The listing is read
  // (ReadDirAll, its error returned as it is) at the first call after opening or Close.
  ZX_VFS_HANDLE_STREAM_FORMS;
  Result<std::vector<NodePtr>> Readdir(const Context& ctx, int count) override;
  // Readdir, then each record's Name.
  Result<std::vector<std::string>> Readdirnames(const Context& ctx, int count) override;
  // The directory, success.
  Result<NodePtr> Stat() override { return NodePtr(d_); }
  NodePtr Node() override { return d_; }
  // Drops the undelivered part, so the next Readdir reads the directory again; success.
  Error Close(const Context& ctx) override;
  // path + "/" + " (r)"; "<nil *DirHandle.d>" without a directory.
  std::string String() const override;

 private:
  const DirPtr d_;
  std::mutex mu_;
  bool have_ = false;
  std::vector<NodePtr> fis_;
  size_t next_ = 0;
};

}  // namespace zorvex::vfs

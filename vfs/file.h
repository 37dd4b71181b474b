#pragma once
// File: the node of one regular file of a VFS.
//
// A File holds its leaf name, its parent Dir, the remote object once one exists, and the
// bookkeeping that lets uploads, renames and modification-time changes go on while handles are
// open: the writer list, the closing state, a waiting modification time and a waiting rename.
// Nodes come from a listing (one per object, refreshed in place on re-reads), from Dir::Create and
// from VFS::OpenFile with O_CREATE; a node made for a new name has no object and is not in its
// parent's listing until a handle that writes it enters it there or its first upload finishes.
//
// Writing is in progress (writingInProgress) while the node has no object, or has writers, or a
// writer is closing; the node then answers size and time from its own fields and holds back
// renames and time changes. It is being written (beingWritten) while it has writers or a writer is
// closing: a listing merge keeps such a node even when the remote does not list it.
//
// Thread-safety and lock order: every operation may be called from any thread. Locks, in the
// VFS-wide order (a handle's own lock, then muRW_, then directory locks, then mu_):
//   muRW_     serialises read-write handles opening and closing the local copy with Remove;
//   mu_       guards o_, rwOpenCount_, writers_, readWriterClosing_, modified_, pendingModTime_ and
//             pendingRenameFun_. It is never held while a directory or handle lock is taken
//             (setObject and Remove release it before they touch the parent's listing), and a
//             rename function never runs under it. Remote calls on the object (its ModTime, Size,
//             SetModTime, Remove) are made with it held.
//   meta_mu_  a leaf lock guarding d_ and leaf_, written only with mu_ held too, so Name, Path and
//             String may be called anywhere, mu_ held or not.
// size_ and nwriters_ are atomic; inode_ never changes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"
#include "vfs/node.h"

namespace zorvex::vfs {

class File final : public Node, public std::enable_shared_from_this<File> {
  struct Tag {};

 public:
  File(Tag, DirPtr d, fs::ObjectPtr o, std::string leaf);

  // A node under d for object o (null for a new name) named leaf, with the next inode number.
  static FilePtr newFile(DirPtr d, fs::ObjectPtr o, std::string leaf);

  // ---- Node ----
  // The object, or null before the first upload.
  fs::DirEntryPtr DirEntry() const override;
  uint64_t Inode() const override { return inode_; }
  bool IsDir() const override { return false; }
  bool IsFile() const override { return true; }
  // Under NoModTime the parent directory's time. Else the object's time unless writing is in
  // progress; while it is, a waiting time when one is set, else the time the data was last
  // written (for a new file, from its making on: a new node answers the time it was made), else
  // the object's.
  Time ModTime() const override;
  // The VFS's FilePerms (the umask applied).
  uint32_t Mode() const override;
  std::string Name() const override;
  // Checks the flags (EINVAL_() for O_RDONLY with O_TRUNC, EPERM_() with an ERROR line for access
  // mode 3) and chooses the handle kind by access mode and cache mode (read, write or read-write
  // handle over the disk cache); under any cache mode but off, a path the disk cache has open or
  // holds a copy of always gets a read-write handle. EROFS_() for an open that writes a read-only
  // VFS.
  Result<HandlePtr> Open(const Context& ctx, int flags) override;
  // Open, and for a read-only open the data opened at once (the stream, or the copy in the disk
  // cache), for a caller that has told its reader the size already (the mount): the handle then
  // serves the version that was there at the open, whole, even when another file is renamed
  // onto the name before the first read. When a replacement came while the data was being
  // opened, or was under way, the open is made again (waiting for a rename under way, up to half
  // a second). The error of opening the data otherwise.
  Result<HandlePtr> OpenAtOnce(const Context& ctx, int flags);
  // The parent's path joined with the leaf.
  std::string Path() const override;
  // Removes the object on the remote (when there is one; its failure is logged and returned, the
  // node stays), then takes the node out of its parent's listing and, with the disk cache on, its
  // local copy out of the cache. EROFS_() when read-only.
  Error Remove(const Context& ctx) override;
  Error RemoveAll(const Context& ctx) override { return Remove(ctx); }
  // Sets the time at once, or, while writing is in progress, keeps it for setObject. EROFS_() when
  // read-only. Remotes that cannot set times: no error, the time is dropped.
  Error SetModTime(const Context& ctx, Time t) override;
  // While writing is in progress the size kept by the handles; else the object's size (a negative
  // size reported as 0).
  int64_t Size() const override;
  Error Sync() override { return Error(); }
  // Every open writer's Truncate (the last error); without writers nothing for the current size,
  // else an open for writing (O_TRUNC for 0), the handle's Truncate and its close. A size the
  // handle refuses (EPERM_()) changes nothing. A node with neither object nor writer counts as
  // size 0.
  Error Truncate(const Context& ctx, int64_t size) override;
  vfs::VFS* VFS() const override;

  // ---- File operations ----
  // The parent directory.
  DirPtr Dir() const;
  NodePtr Node() { return shared_from_this(); }
  // Path(); "<nil *File>" for a null node.
  std::string String() const { return Path(); }
  static std::string String(const File* f);

  // ---- Package internals ----
  // Renames the file to new_name in dest on the remote (server-side move or copy), or, while
  // writing is in progress, takes the new place at once and moves the object once the last writer
  // has closed. "Fs %q can't rename files (no server side Move or Copy)" when the remote can do
  // neither; "rename failed: nil object returned"; the move's error.
  Error rename(const Context& ctx, const DirPtr& dest, const std::string& new_name);
  // Runs a waiting rename once writing has finished (a failure is logged and kept for the next).
  void applyPendingRename();
  // A directory above was renamed (its objects moved on the remote with it): the object is
  // looked up again at the node's path before its next use; while writing is in progress, the
  // upload (which goes to the path the handle was opened with) is moved to the node's path once
  // the last writer has closed, as a delayed rename. Called with the parent's lock held.
  void parentMoved();
  // Writer registration of the write and read-write handles (identity of the handle).
  void addWriter(Handle* h);
  // Takes h out of the writers and starts the closing state; true when this left no writer and
  // some writer had modified the data since the last upload (the caller must upload).
  bool delWriter(Handle* h, bool modified);
  // Ends the closing state, applies a time set meanwhile once no writer is left, and runs a
  // waiting rename.
  void finishWriterClose();
  // For a writer whose close uploads nothing: applies a time set while it was open to the object
  // when no other writer is left (a `touch` of an existing file through a writing handle).
  void applyModTimeAtClose();
  // Whether the file was removed (Remove) since the node was made: its writers upload nothing.
  bool removed() const { return removed_.load(std::memory_order_acquire); }
  // Another file is being renamed onto this node's name: the object the node holds is about to
  // stop being what its path names. Called before the remote move, so that an open which raced
  // it can tell. The node keeps answering the size and time of its own object (handles opened
  // before serve that version), while a later open of it serves the file now at its path.
  void markReplaced();
  // The rename markReplaced announced has ended (done or failed).
  void endReplaced();
  // Whether another file was ever renamed onto this node's name. The kernel may still hold the
  // node and its old size: opens of it are then read straight, not through the page cache.
  bool replaced() const { return replacements_.load(std::memory_order_acquire) != 0; }
  // The object an open serves: for a replaced node the one now at its path (looked up on the
  // remote; its own when there is none), else its own.
  fs::ObjectPtr currentObject(const Context& ctx);
  // Twice the number of renames onto this name so far, plus one while one runs: an open that saw
  // it change, or odd, while opening is made again.
  uint64_t replacements() const { return replacements_.load(std::memory_order_acquire); }
  // The path the node's open handles keep their local copy under: where the node was when a
  // rename delayed by open writers was asked for, until that rename has run; else Path().
  std::string dataPath() const;
  void addRWOpen();
  void delRWOpen();
  int rwOpens() const;
  // The number of writers, read atomically.
  int32_t activeWriters() const { return nwriters_.load(std::memory_order_acquire); }
  void setSize(int64_t size) { size_.store(size, std::memory_order_release); }
  // The size kept by the handles (what Size answers while writing is in progress), read atomically.
  int64_t writtenSize() const { return size_.load(std::memory_order_acquire); }
  // The data was written (or truncated) at t: what ModTime answers until an upload stores the
  // data with its time. noteWritten: now.
  void setWriteTime(Time t);
  void noteWritten() { setWriteTime(Time::Now()); }
  Time writeTime() const;
  // The time set while writing is in progress, waiting for setObject; zero when none.
  Time pendingModTime() const;
  // After an upload: stores o, applies a waiting time, then enters the node into its parent. A
  // waiting time equal to carried (the time the upload stored with the data) is taken as applied.
  void setObject(fs::ObjectPtr o, Time carried = Time());
  // Replaces the object and nothing else (a listing refresh, with the directory's lock held).
  void setObjectNoUpdate(fs::ObjectPtr o);
  fs::ObjectPtr getObject() const;
  bool exists() const;
  // Whether writers are open or one is closing.
  bool beingWritten() const;
  bool writingInProgress() const;
  // The object, waiting (50 looks 100 ms apart) while a writer is still uploading it: "can't open
  // file - writer failed" when no writer is left and there is no object, ENOENT_() after the last
  // look.
  Result<fs::ObjectPtr> waitForValidObject(const Context& ctx);

 private:
  bool _writingInProgress() const { return o_ == nullptr || !writers_.empty() || readWriterClosing_; }
  Error _applyPendingModTime(const Context& ctx);
  // With mu_ held: after parentMoved, the object at the node's path (looked up once; the old one
  // stays when the lookup fails).
  void _refreshMovedObject(const Context& ctx);
  Result<HandlePtr> openRead(const Context& ctx);
  Result<HandlePtr> openWrite(const Context& ctx, int flags);
  Result<HandlePtr> openRW(const Context& ctx, int flags);
  // The move of the object to dest/new_name; see rename.
  // delayed: run once the writers were done (rename's pendingRenameFun_), not at the rename itself.
  Error renameNow(const Context& ctx, const DirPtr& dest, const std::string& new_name, bool delayed = false);
  void setPlace(DirPtr d, std::string leaf);

  const uint64_t inode_;
  vfs::VFS* const vfs_;  // the parent's VFS: a rename stays within it
  std::atomic<int64_t> size_{0};
  std::atomic<bool> removed_{false};

  mutable std::mutex meta_mu_;
  DirPtr d_;
  std::string leaf_;

  mutable std::mutex mu_;
  fs::ObjectPtr o_;
  int rwOpenCount_ = 0;
  std::vector<Handle*> writers_;
  std::atomic<int32_t> nwriters_{0};
  bool readWriterClosing_ = false;
  bool modified_ = false;
  Time pendingModTime_;
  Time writeTime_;  // when the data not yet uploaded was last written; zero when none
  std::function<Error(const Context&)> pendingRenameFun_;
  bool objectMoved_ = false;  // o_ names the place before a directory above was renamed
  std::string pendingFrom_;   // the path before a delayed rename, until it runs ("" when none)
  std::atomic<uint64_t> replacements_{0};
  std::atomic<uint64_t> moves_{0};  // counts the starts and ends of moves of the object: odd while one runs

 public:
  // Serialises read-write handles opening and closing the local copy with Remove.
  std::mutex muRW;
};

}  // namespace zorvex::vfs

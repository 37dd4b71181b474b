#pragma once
// RWFileHandle: a file worked on through a whole local copy in the VFS disk cache (vfs/cache.h).
//
// Reads, writes, seeks and truncation at any offset go to the copy. The copy is fetched from the
// remote the first time the handle needs the data (a copy already in the cache is refreshed only
// when the transfer decision finds it different), and not at all when the open discards the old
// content (O_TRUNC, Truncate(0) first, or a new file). When the last writer closes after some
// writer changed the data, the copy is uploaded before the close returns; otherwise "not modified
// so not transferring".
//
// The copy is marked not uploaded in the disk cache (see cache.h) before each upload and unmarked
// after it succeeded, so a failed upload or a crash keeps the edit: a marked copy is never
// refreshed from the remote nor purged, its size is the file's, and its upload is retried at the
// next close of a last writer and on every cleaning pass; the close that failed returns the error.
// A handle whose write failed, or that is aborted, uploads nothing; nor does one whose file was
// removed while it was open.
//
// Whole-file uploads (O_WHOLE with O_TRUNC, or with O_CREATE of a file that has no object yet: the
// servers' uploads) work on a copy of their own instead (cache::newUploadCopy), never fetched and
// never seen by another handle. Its clean close uploads it in the file's place, always, and the
// copy then replaces the shared one in the cache unless a handle has that open (a stale shared
// copy is dropped); an abort, a failed write or a failed upload removes it and leaves the file as
// it was, with nothing kept for a retry (the client was told it failed). Closes of one node run
// one at a time, so of several uploads at once the last to close is the one stored, whole. Such a
// handle never changes the node's size before its close, and Flush does nothing.
//
// Errors: EEXIST_() for O_CREATE with O_EXCL on a file that has an object; EBADF_() for reads on a
// write-only handle and writes on a read-only one; ECLOSED_() after Close (Flush and Release then
// only log and succeed); the wrapped errors "open RW handle failed to make cache directory",
// "cache open failed to create zero length file", "open RW handle failed to update cached file",
// "open RW handle failed to cache file", "cache open file failed", "failed to stat cache file",
// "failed to close cache file", "failed to find cache file", "failed to transfer file from cache
// to remote".
//
// Thread-safety and lock order: every operation holds the handle's mu_; opening the copy and
// closing also take the node's muRW (after mu_), so fetching, refreshing and uploading never
// overlap another handle of the node opening or closing its copy, nor the node's Remove. Reads and
// writes of the copy take only mu_. Several handles of one node share the copy, each with its own
// descriptor and position.
#include <memory>
#include <mutex>
#include <string>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/io/io.h"
#include "vfs/cache.h"
#include "vfs/node.h"

namespace zorvex::vfs {

// Copies src to remote on f over dst (null: none there) unless the transfer decision finds dst
// already the same, in which case dst is returned unchanged.
Result<fs::ObjectPtr> copyObj(const Context& ctx, const fs::FsPtr& f, const fs::ObjectPtr& dst,
                              const std::string& remote, const fs::ObjectPtr& src);

class RWFileHandle final : public baseHandle {
  struct Tag {};

 public:
  RWFileHandle(Tag, DirPtr d, FilePtr file, std::string remote, int flags, CachePtr c);
  // Closes a handle that was never closed (its upload included).
  ~RWFileHandle() override;

  // A handle on file (in d) for path remote with the open flags, registered in the disk cache of
  // d's VFS (which must have one). The copy is opened at once for O_TRUNC, and for O_CREATE when
  // the node has no object.
  static Result<std::shared_ptr<RWFileHandle>> newRWFileHandle(DirPtr d, FilePtr file, std::string remote,
                                                               int flags);

  ZX_VFS_HANDLE_STREAM_FORMS;
  // The first of them that needs the copy fetches it under its ctx.
  io::IoResult Read(const Context& ctx, std::span<std::byte> p) override;
  io::IoResult ReadAt(const Context& ctx, std::span<std::byte> p, int64_t off) override;
  io::IoResult Write(const Context& ctx, std::span<const std::byte> p) override;
  io::IoResult WriteAt(const Context& ctx, std::span<const std::byte> p, int64_t off) override;
  io::IoResult WriteString(const Context& ctx, std::string_view s) override;
  // Opens the copy now (fetching it when needed) rather than at the first need.
  Error open(const Context& ctx);
  // Seeking to 0 (whence 0 or 1) before the copy is open gives 0 without fetching.
  Result<int64_t> Seek(const Context& ctx, int64_t offset, int whence) override;
  // Opens the copy (without fetching for size 0), marks it changed and truncates it.
  Error Truncate(const Context& ctx, int64_t size) override;
  Error Sync() override;
  // The copy's size when it is open, else the node's.
  int64_t Size();
  Result<NodePtr> Stat() override;
  NodePtr Node() override;
  // The upload runs under ctx: a cancelled one keeps the copy marked not uploaded (retried later)
  // and leaves the remote's file as it was.
  Error Close(const Context& ctx) override;
  // Closes without uploading anything written through this handle (a client gone before the end
  // of its upload): the copy this handle changed is dropped from the cache, the node keeps its
  // object (a new file is not created). A close after a failed write does the same and returns
  // that write's error.
  Error Abort(const Context& ctx) override;
  // After writes: uploads the copy (when no other writer is open) and stays open, so later writes
  // go on and the last close uploads what changed since; before any write: nothing.
  Error Flush(const Context& ctx) override;
  // Closes unless already closed.
  Error Release(const Context& ctx) override;
  // Those of the open copy; before it is open EBADF_() (Fd 0, Name "").
  Error Chdir() override;
  Error Chmod(uint32_t mode) override;
  Error Chown(int uid, int gid) override;
  uintptr_t Fd() override;
  std::string Name() override;
  Result<std::vector<NodePtr>> Readdir(const Context& ctx, int count) override;
  Result<std::vector<std::string>> Readdirnames(const Context& ctx, int count) override;
  // The node's path followed by " (rw)".
  std::string String() const override;
  static std::string String(const RWFileHandle* h);

 private:
  std::string logPrefix() const;
  // Opens the copy (fetching or refreshing it unless truncate or O_TRUNC discard the content);
  // takes the node's muRW. _openPending: the caller holds it.
  Error openPending(const Context& ctx, bool truncate);
  Error _openPending(const Context& ctx, bool truncate);
  Error _openPendingOnce(const Context& ctx, bool truncate);
  bool modified();
  // Gives the copy the time the node answers while it is written, so that the upload stores that
  // time: the file's time does not move when its upload ends. That is a time set while the file
  // was open (kept in carried_, so the upload's success applies it without another call to the
  // remote), else its last write.
  void stampCopy();
  Error close(const Context& ctx);
  Error abort(const Context& ctx);
  // Marks the copy not uploaded (so a crash keeps it), uploads it (always: see there) and clears
  // the mark on success.
  Error upload(const Context& ctx);
  // The close (store) or abort of a whole-file upload; the caller holds the node's muRW.
  Error endWhole(const Context& ctx, bool store);
  int accessMode() const { return flags_ & O_ACCMODE; }
  template <class F>
  io::IoResult readFn(const Context& ctx, F&& fn);
  // end: where a positional write ends (-1 for one at the descriptor's position).
  template <class F>
  io::IoResult writeFn(const Context& ctx, F&& fn, int64_t end);

  mutable std::mutex mu_;
  bool closed_ = false;
  const std::string remote_;
  const FilePtr file_;
  const DirPtr d_;
  const CachePtr cache_;
  bool opened_ = false;
  const int flags_;
  std::string osPath_;
  bool writeCalled_ = false;
  bool changed_ = false;
  Error writeErr_;  // the first failed write: the handle can only be aborted
  int fd_ = -1;
  bool whole_ = false;    // a whole-file upload, on a copy of its own
  std::string copyPath_;  // that copy's path
  Time carried_;          // the set time stampCopy gave the copy; zero when none
};

}  // namespace zorvex::vfs

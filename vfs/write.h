#pragma once
// WriteFileHandle: a file written straight to the remote as one streamed upload, without the disk
// cache (cache mode off, and write-only opens under minimal).
//
// The first bytes are kept in memory: a file that ends below --streaming-upload-cutoff is stored
// at its close, on the closing task, as one upload of those bytes with the time set on it while it
// was open (or the time of its first write), verified as any copy. A file that grows beyond goes
// on through an in-memory pipe that holds no data, its reading end feeding one upload task
// (operations::Rcat, the kept bytes first), so memory stays small whatever the file size and the
// upload runs while the file is written. Only sequential writes are taken: a write at another offset waits (up to
// the VFS's writeWait, 10 s by default) for the bytes before it and then fails with ESPIPE_().
// Reading is refused (EPERM_()). An existing file is replaced only when opened with O_TRUNC or
// truncated to 0 first; otherwise the first write gives EPERM_() at once, and a close without
// writes leaves it alone. A handle closed without writes uploads an empty file when the file is
// new or was truncated.
//
// Thread-safety and lock order: every operation but Read and ReadAt holds the handle's lock, taken
// before any node lock; a write waiting for its offset gives the lock up while it waits, so the
// writes that fill the gap go through. A write into the pipe blocks, holding the lock, until the
// upload has taken the bytes. The upload task fills the object before it reports its outcome.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/types.h"
#include "lib/concurrency/channel.h"
#include "lib/context/context.h"
#include "lib/io/io.h"
#include "vfs/node.h"

namespace zorvex::vfs {

class WriteFileHandle final : public baseHandle {
  struct Tag {};

 public:
  WriteFileHandle(Tag, DirPtr d, FilePtr file, std::string remote, int flags);
  // Stops an upload the handle never finished (its data is not stored) and waits for its task.
  ~WriteFileHandle() override;

  // A handle for file (in directory d) to be uploaded to remote, registered as a writer of the
  // node. Nothing is uploaded yet.
  static Result<std::shared_ptr<WriteFileHandle>> newWriteFileHandle(DirPtr d, FilePtr file, std::string remote,
                                                                     int flags);

  ZX_VFS_HANDLE_STREAM_FORMS;
  // A write cancelled while it waits (for its offset, or for the upload to take its bytes) fails
  // with ctx's error, and the handle stores nothing.
  io::IoResult Write(const Context& ctx, std::span<const std::byte> p) override;
  io::IoResult WriteAt(const Context& ctx, std::span<const std::byte> p, int64_t off) override;
  io::IoResult WriteString(const Context& ctx, std::string_view s) override;
  // Bytes written so far.
  int64_t Offset();
  // Ends the stream and waits for the upload; the node then takes the new object. ECLOSED_() when
  // already closed; the upload's error. After a failed write nothing is stored: the close aborts
  // and returns that write's error. Cancelled while it waits, the upload is stopped (nothing is
  // stored) and ctx's error returned.
  Error Close(const Context& ctx) override;
  // Ends the stream with an error so that the upload stores nothing, waits for it and unregisters
  // the writer; the node keeps its old object (or stays without one). ECLOSED_() when closed.
  Error Abort(const Context& ctx) override;
  // The first Flush after a write closes; one before any write starts the upload with an empty
  // write; after Close nothing.
  Error Flush(const Context& ctx) override;
  // Close, unless already closed.
  Error Release(const Context& ctx) override;
  // Only to the current size (nothing changes; 0 lets the first write replace an existing file);
  // any other size EPERM_(). ECLOSED_() when closed.
  Error Truncate(const Context& ctx, int64_t size) override;
  io::IoResult Read(const Context& ctx, std::span<std::byte> p) override;
  io::IoResult ReadAt(const Context& ctx, std::span<std::byte> p, int64_t off) override;
  Error Sync() override { return Error(); }
  Result<NodePtr> Stat() override;
  NodePtr Node() override;
  // The node's path followed by " (w)".
  std::string String() const override;

 private:
  io::IoResult writeAt(const Context& ctx, std::unique_lock<std::mutex>& l, std::span<const std::byte> p, int64_t off);
  Error openPending();
  // Starts the streamed upload and hands it the bytes kept so far.
  Error startStream();
  // Stores the kept bytes as the file (a file that never grew beyond them).
  Error uploadKept(const Context& ctx);
  Error close(const Context& ctx);
  Error abort();
  bool safeToTruncate() const;

  const DirPtr d_;
  const FilePtr file_;
  const std::string remote_;
  const int flags_;

  mutable std::mutex mu_;
  std::condition_variable_any cond_;
  bool closed_ = false;
  std::unique_ptr<io::PipeWriter> pipeWriter_;
  std::shared_ptr<io::PipeReader> pipeReader_;  // the upload's end of the pipe
  CancelFunc cancelUpload_;                     // cancels the upload's context
  bool writeCalled_ = false;
  Error writeErr_;  // a write that failed after the upload started: the close aborts
  int64_t offset_ = 0;
  bool opened_ = false;
  bool truncated_ = false;
  // Until the stream starts: the bytes written, and the time of the first write.
  std::vector<std::byte> kept_;
  Time startTime_;
  bool streaming_ = false;

  // Filled by the upload task before it sends its outcome.
  fs::ObjectPtr o_;
  Channel<Error> result_{1};
  bool uploading_ = false;  // the upload task was started and has not been waited for
};

}  // namespace zorvex::vfs

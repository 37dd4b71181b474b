#pragma once
// ReadFileHandle: a file read straight from the remote, without the disk cache.
//
// The object is streamed through a chunked reader (ranged requests starting at Opt.ChunkSize and
// doubling up to Opt.ChunkSizeLimit) behind the accounting reader with read-ahead, opened at the
// first read (or by open, which File::OpenAtOnce calls). The object is the one chosen when the
// handle was made, for the handle's whole life. A read at another offset skips within the read-ahead when it can and otherwise
// re-positions the stream; a failed read is retried LowLevelRetries times on a fresh stream at the
// same offset. After a complete sequential read the digest of the bytes delivered is compared with
// the remote's ("corrupted on transfer: %v hash differ %q vs %q"), reported by the read that
// reaches the size (instead of its bytes), by every later read, and by Flush, Close and Release.
// One kind is checked: the first the VFS's remote and the object's remote both have (as a verified
// copy picks it), none when they have none in common, and none when the object's remote makes its
// hashes by reading the file (Features::HashReadsContent: the local disk, said once per handle at
// DEBUG), since that compares the bytes with themselves. The delivered bytes are digested beside
// the reads on an executor task (readers::AsyncWriter), and the remote's digest is asked for
// beside the stream (RunBeside) once the read is well under way (kRemoteHashFrom), so that a
// remote which computes it by reading the object (an sftp server running md5sum) does so while the
// stream runs; a seek drops both, the remote's request cancelled. Under Opt.NoSeek any seek or
// out-of-order read gives ESPIPE_(). Reads at or beyond the size give end of file without a remote
// call; a closed handle answers ECLOSED_().
//
// Bytes moved inside the kernel (io::FileSource): when nothing is to be checked and the object's
// own reader of the whole file offers a file (the local disk; never a remote that transforms the
// bytes, such as crypt or compress, whose readers offer none), a server may send the bytes from
// the handle's position straight from that file (sendfile) instead of reading them. The file is
// taken only when it is a regular file of the handle's size that its source finds unchanged
// (else -1, and the bytes are read as usual); before each piece the source checks again ("can't
// copy - source file is being updated (…)"), the transfer counts each piece, and Moved advances
// the handle's position, so reads and moves may follow each other.
//
// Thread-safety: every operation holds the handle's lock (taken before any node lock) for its
// whole run; several handles on one file are independent.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "fs/accounting/accounting.h"
#include "fs/accounting/transfer.h"
#include "fs/chunkedreader/chunkedreader.h"
#include "fs/hash/hash.h"
#include "lib/concurrency/beside.h"
#include "lib/context/context.h"
#include "lib/readers/async_writer.h"
#include "vfs/node.h"

namespace zorvex::vfs {

class ReadFileHandle final : public baseHandle, public io::FileSource {
  struct Tag {};

 public:
  explicit ReadFileHandle(Tag, FilePtr file);
  ~ReadFileHandle() override;
  // A handle over file's current object, which it keeps for its whole life (the stream, the
  // size and the digest are all that object's); nothing is opened yet. Cannot fail.
  // o: the object to read instead of the node's own (a replaced node's, see File::currentObject).
  static std::shared_ptr<ReadFileHandle> newReadFileHandle(FilePtr file, fs::ObjectPtr o = nullptr);
  // Opens the stream now rather than at the first read; ctx's cancellation ends what the remote
  // is doing for it, as for a read.
  Error open(const Context& ctx);

  ZX_VFS_HANDLE_STREAM_FORMS;
  // A read cancelled through ctx cancels the remote stream under it and returns ctx's error at
  // once (no retry); the next read opens a new stream at its offset.
  io::IoResult Read(const Context& ctx, std::span<std::byte> p) override;
  io::IoResult ReadAt(const Context& ctx, std::span<std::byte> p, int64_t off) override;
  // ESPIPE_() under NoSeek; else moves the read position (0: from the start, 2: from the size,
  // else from the current position). No range check, no remote call.
  Result<int64_t> Seek(const Context& ctx, int64_t offset, int whence) override;
  Error Close(const Context& ctx) override;
  // The hash check, once the stream was opened.
  Error Flush(const Context& ctx) override;
  Error Release(const Context& ctx) override;
  int64_t Size();
  // io::FileSource (see above): the file, its offset at the handle's position, or -1.
  int SourceFd() override;
  Result<int64_t> BeginMove(int64_t want) override;
  void Moved(int64_t n) override;
  Result<NodePtr> Stat() override;
  NodePtr Node() override;
  // The node's path followed by " (r)".
  std::string String() const override;

 private:
  Error openPending();
  io::IoResult readAt(const Context& ctx, std::span<std::byte> p, int64_t off);
  io::IoResult readAtLocked(const Context& ctx, std::span<std::byte> p, int64_t off);
  Error seek(int64_t offset, bool reopen);
  Error checkHash(const Context& ctx);
  // Starts asking the remote for its digest of the object, beside the stream.
  void startRemoteHash();
  // Forgets the check: the digesting stops and the remote's digest is no longer waited for.
  void dropHash();
  Error close(const Context& ctx);
  // Opens the object's reader of the whole file once, keeping it when it offers a usable file.
  void openDirect();
  // A chunked reader under a new stream context (see cancelStream).
  std::unique_ptr<chunkedreader::ChunkedReader> newChunkedReader(int64_t offset);
  // Cancels the context of the current stream, and of any made until the next read (from any
  // thread).
  void cancelStream();

  const FilePtr file_;
  fs::ObjectPtr o_;  // the object read, chosen when the handle was made
  std::mutex mu_;
  accounting::TransferPtr tr_;
  bool closed_ = false;
  accounting::AccountPtr r_;
  std::shared_ptr<chunkedreader::ChunkedReader> cr_;
  bool readCalled_ = false;
  int64_t size_ = 0;
  int64_t offset_ = 0;
  int64_t roffset_ = 0;
  bool noSeek_ = false;
  // The digest of the delivered bytes: the hasher of one kind and the task feeding it (declared
  // after it, so that it is closed first).
  struct streamHash {
    hash::Type type;
    std::unique_ptr<hash::MultiHasher> hasher;
    std::unique_ptr<readers::AsyncWriter> writer;
  };
  // The remote's digest, filled by a task beside the stream.
  struct remoteHash {
    Context ctx;
    CancelFunc cancel;
    std::atomic<bool> dropped{false};
    Result<std::string> sum{std::string()};
  };
  std::unique_ptr<streamHash> hash_;
  std::shared_ptr<remoteHash> remoteHash_;
  RunBeside::TaskPtr remoteTask_;
  bool checked_ = false;
  Error checkErr_;
  bool opened_ = false;
  // The file bytes are moved from inside the kernel, when the object's reader offers one.
  struct directFile {
    fs::ReadCloserPtr reader;
    io::FileSource* source = nullptr;  // reader, as a file source
    int fd = -1;
  };
  std::unique_ptr<directFile> direct_;
  bool directTried_ = false;
  Error moveErr_;  // the transfer limit met while counting a move, for the next BeginMove
  std::string remote_;
  std::mutex cancelMu_;  // a leaf lock guarding cancelStream_ and readCancelled_
  CancelFunc cancelStream_;
  bool readCancelled_ = false;
  bool streamCancelled_ = false;  // the current stream's context was cancelled: reopen
};

}  // namespace zorvex::vfs

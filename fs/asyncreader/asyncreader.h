#pragma once
// AsyncReader reads a source stream ahead of its consumer on executor tasks, into a bounded number
// of pooled 1 MiB buffers, so that reading from one remote and writing to another overlap.
//
// The read-ahead fills one buffer at a time with as much as the source gives (a full buffer unless
// the stream ends or fails) and queues it. At most `buffers` buffers are filled and not yet
// consumed, so one reader holds at most buffers x 1 MiB. Small streams do not take whole buffers:
// the first buffers hold 4 KiB, 8 KiB, 16 KiB ... 512 KiB, every later one 1 MiB. Each buffer goes
// back to the process-wide pool as soon as it has been consumed.
//
// The read-ahead goes only as far as the consumer shows it needs: the bytes ahead of the consumer
// (the buffer it is in and those queued) stay within a window of 1 MiB, widened by 1 MiB each time
// the consumer has to wait for the read-ahead after the soft start, up to the buffers and to 1 MiB
// more than a quarter of what the consumer has taken so far. A consumer that stops taking bytes (a
// server's client that does not read) therefore holds little more than the buffer it is in, and
// no thread: a fill task runs only while there is room to fill, and ends when the
// window is full, a new one starting when the consumer makes room again.
//
// The stream's end, or a read error of the source, reaches the consumer together with the last
// bytes read before it, and every later read gives it again. After Abandon, reads give that
// condition when it had been reached, else ErrorStreamAbandoned(). A fill task the executor could
// not start ends the stream with that error.
//
// Ownership: the source is not owned. It must outlive the reader (or its Abandon); Close closes
// it. Abandon leaves it open, positioned wherever the read-ahead stopped, for the caller to go on
// with. Destroying the reader abandons it but does not close the source.
//
// Thread-safety: one consumer calls Read, WriteTo and SkipBytes (they are serialised by a lock).
// Abandon and Close may come from any thread, also while a Read is in progress: they stop the
// read-ahead, wait for a fill in progress to end (which waits for a source read in progress to
// return), and then give back the buffers. No call waits forever after Abandon.
//
// Lock order: the abandon lock, then the consumer's lock, then the queue lock. WriteTo holds the
// consumer's lock while it calls the writer's Write, so the writer's locks come after it: a writer
// must not take a lock that is held by a caller of Abandon or Close while it waits here (the
// accounting reader closes this reader under its own mutex, so its counting writer does not take
// that mutex). Read and SkipBytes call out to nothing while they hold it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <atomic>
#include <span>
#include <vector>

#include "lib/executor/executor.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/pool/pool.h"

namespace zorvex::asyncreader {

// The size of one read-ahead buffer: 1 MiB.
inline constexpr size_t kBufferSize = 1024 * 1024;
// The size of the first buffer of a stream; each next one is twice as large, up to kBufferSize.
inline constexpr size_t kSoftStartInitial = 4 * 1024;
// The most idle buffers the shared pool keeps, and how long an idle buffer stays.
inline constexpr int kBufferCacheSize = 64;
inline constexpr std::chrono::seconds kBufferCacheFlushTime{5};

// "stream abandoned". Compared by identity.
Error ErrorStreamAbandoned();

// The process-wide pool of read-ahead buffers, made on first use: kBufferSize buffers, at most
// kBufferCacheSize idle ones kept for kBufferCacheFlushTime, memory-mapped when
// GetConfig()->UseMmap is set at that moment. Never destroyed.
pool::Pool& BufferPool();

using WriteToResult = io::WriteToResult;

class AsyncReader;

// Starts reading ahead from in into at most buffers buffers. Errors: "number of buffers too
// small" (fewer than 1; checked first), "nil reader supplied" (no source).
Result<std::unique_ptr<AsyncReader>> New(io::ReadCloser* in, int buffers);

class AsyncReader : public io::ReadCloser, public io::WriterTo {
 public:
  AsyncReader(const AsyncReader&) = delete;
  AsyncReader& operator=(const AsyncReader&) = delete;
  ~AsyncReader() override;

  // The stream's next bytes, from one buffer: a read never spans two buffers. The last bytes of
  // the stream come with ErrEOF (or the source's error) in the same call.
  io::IoResult Read(std::span<std::byte> p) override;

  // Writes the rest of the stream to w, each buffer in one Write without an extra copy, and
  // returns the count written. It returns with the condition that ended the stream, exactly as
  // Read reports it: ErrEOF at the normal end, or the source's error; or with the writer's error
  // (ErrShortWrite for a short write without one).
  WriteToResult WriteTo(io::Writer& w) override;

  // Skips n bytes forward, or −n bytes back within the current buffer, using only data already
  // read ahead; it never waits. Forward skips of (buffers waiting + 1) MiB or more, skips into
  // data not read yet, and skips after the stream's end was reached all fail. On failure (false)
  // the read-ahead has been abandoned and the caller reopens the stream where it wants.
  bool SkipBytes(int64_t n);

  // Stops the read-ahead and gives every buffer back to the pool; the source stays open. Takes
  // effect once; later and concurrent calls return once it is done.
  void Abandon();

  // Abandon, then closes the source once; later calls return no error.
  Error Close() override;

  // The number of filled buffers waiting to be consumed.
  int BuffersReadyForTest();

 private:
  // One read-ahead buffer: a whole pool buffer, of which len bytes are filled and offset consumed.
  struct Buffer {
    std::span<std::byte> storage;  // empty while the slot holds no pool buffer
    size_t len = 0;
    size_t offset = 0;
    Error err;  // the condition of the read that filled it: none when it was filled completely
    std::span<std::byte> Unconsumed() const { return storage.subspan(offset, len - offset); }
    bool IsEmpty() const { return offset >= len; }
  };

  // A fixed-capacity queue of slot numbers.
  class SlotQueue {
   public:
    explicit SlotQueue(int capacity) : slots_(static_cast<size_t>(capacity)) {}
    bool Empty() const { return count_ == 0; }
    int Size() const { return count_; }
    void Push(int slot);
    int Pop();

   private:
    std::vector<int> slots_;
    int head_ = 0;
    int count_ = 0;
  };

  friend Result<std::unique_ptr<AsyncReader>> New(io::ReadCloser* in, int buffers);
  AsyncReader(io::ReadCloser* in, int buffers);
  // The fill task: fills buffers while MayFillLocked.
  void ReadAhead();
  // Starts a fill task when none runs and there is room to fill; the error of a failed start.
  Error KickLocked(std::unique_lock<std::mutex>& l);
  bool MayFillLocked() const;
  size_t NextLenLocked() const;
  // Takes the next ready buffer as the current one.
  void PopLocked(std::unique_lock<std::mutex>& l);
  Error FillLocked();
  bool SkipLocked(int64_t n);
  void ReleaseStorage(int slot);
  void ReturnToken(int slot);

  io::ReadCloser* const in_;
  const int buffers_;
  std::vector<Buffer> slots_;

  // The consumer's side, under mu_.
  std::mutex mu_;
  int cur_ = -1;         // the slot being consumed, or -1
  Error err_;            // the condition that ended the stream, once seen
  std::vector<int> held_;  // slots whose permissions a SkipBytes in progress holds back
  std::chrono::nanoseconds spin_ = std::chrono::microseconds(50);  // see FillLocked

  // The queues between the read-ahead thread and the consumer, under q_mu_.
  std::mutex q_mu_;
  std::condition_variable ready_cv_;  // a buffer was queued, or the read-ahead ended
  std::condition_variable token_cv_;  // a fill task ended
  SlotQueue ready_;   // filled buffers in stream order
  // Whether ready_ holds a buffer or the read-ahead has ended, readable without q_mu_: the consumer
  // looks at it for a moment before it sleeps on ready_cv_.
  std::atomic<bool> ready_hint_{false};
  SlotQueue tokens_;  // free slots: permissions to fill one more buffer
  bool ready_closed_ = false;  // the stream has ended or failed: nothing more is filled
  bool exit_ = false;          // the read-ahead is asked to end

  std::mutex abandon_mu_;
  bool abandoned_ = false;
  std::atomic<bool> closed_{false};

  // The fill tasks' state, under q_mu_.
  bool filling_ = false;                 // a fill task is running (or handed to the executor)
  size_t next_size_ = kSoftStartInitial; // the size of the next buffer, kBufferSize after the soft start
  size_t ready_bytes_ = 0;               // bytes of the buffers in ready_
  size_t out_bytes_ = 0;                 // bytes of the buffers the consumer has taken and not given back
  std::vector<size_t> out_len_;          // per slot: its bytes counted in out_bytes_
  int64_t taken_ = 0;                    // bytes of every buffer the consumer has taken
  size_t window_ = kBufferSize;          // how many bytes may be ahead of the consumer
  Error start_err_;                      // why a fill task could not start
};

}  // namespace zorvex::asyncreader

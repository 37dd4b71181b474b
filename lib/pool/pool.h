#pragma once
// A pool of equally sized byte buffers for reuse.
//
// `Get` hands out a kept buffer (the most recently returned one) or allocates a new one; `Put`
// keeps a returned buffer while fewer than the pool size are kept and frees it otherwise. A timer
// frees the buffers that stayed in the pool, unused, for a whole flush period: at the end of each
// period as many buffers are freed as the smallest number kept at any moment of that period. So a
// pool in steady use keeps only what its busiest moment needed, and an idle pool shrinks to
// nothing within about two periods. The flush is a call on the executor's timer, armed only while
// there is something to flush: an idle pool costs no thread and no wake-up.
//
// Buffers come from the heap (zeroed when allocated) or, when memory mapping is asked for, from
// anonymous memory mappings (lib/mmap), which go back to the operating system as soon as they are
// freed. Allocation failures are never returned: `Get` logs them through the standard line logger
// ("Failed to get memory for buffer, waiting for 1ms: …") and tries again after 1 ms, 2 ms, 4 ms …
// without limit, taking a buffer returned by another thread meanwhile as soon as one arrives.
// A failure to free is logged ("Failed to free memory: …") and the buffer counts as freed.
//
// Ownership: a buffer handed out by `Get` belongs to the caller until it is given back with `Put`;
// the pool never touches it meanwhile. Every buffer must be returned before the pool is destroyed;
// the destructor frees the kept ones.
//
// Thread-safety: every operation may be called from any thread; each holds one lock for its whole
// duration, except the waits of `Get` between allocation attempts.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lib/executor/executor.h"
#include "lib/errors/errors.h"

namespace zorvex::pool {

// Allocates one buffer of the given size.
using AllocFunc = std::function<Result<std::span<std::byte>>(size_t size)>;
// Releases one buffer made by the matching AllocFunc.
using FreeFunc = std::function<Error(std::span<std::byte> buf)>;

class Pool {
 public:
  // A pool of buffers of buffer_size bytes keeping at most pool_size of them, flushed every
  // flush_time; buffers are memory mappings when use_mmap is set, heap memory otherwise. The
  // timer starts armed for one flush period.
  Pool(std::chrono::nanoseconds flush_time, size_t buffer_size, int pool_size, bool use_mmap);
  // The same with the given allocation and release functions (tests inject failures with it).
  Pool(std::chrono::nanoseconds flush_time, size_t buffer_size, int pool_size, AllocFunc alloc,
       FreeFunc free);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool();

  // A buffer of exactly buffer_size bytes. Never fails (see above); may wait for memory.
  std::span<std::byte> Get();

  // Gives back a buffer from Get, whole. A buffer of any other size is a programming error: the
  // program stops with "Returning buffer sized %d but expecting %d".
  void Put(std::span<std::byte> buf);

  // Frees every kept buffer now.
  void Flush();

  // Buffers handed out and not yet returned.
  int InUse() const;
  // Buffers kept for reuse.
  int InPool() const;
  // Buffers allocated now: handed out or kept.
  int Alloced() const;

  size_t BufferSize() const { return buffer_size_; }

  // Runs the aged flush now, exactly as the timer does when it fires.
  void FlushAgedForTest();
  // Whether the timer is set to fire.
  bool TimerArmedForTest() const;

 private:
  void ArmAtLocked(std::chrono::steady_clock::time_point at);
  void ArmTimerLocked();
  void FlushAgedLocked();
  void FlushLocked(int n);
  void FreeBufferLocked(std::span<std::byte> buf);
  void NoteFillLocked();

  const std::chrono::nanoseconds flush_time_;
  const size_t buffer_size_;
  const int pool_size_;
  const AllocFunc alloc_;
  const FreeFunc free_;

  mutable std::mutex mu_;
  std::vector<std::span<std::byte>> cache_;  // a stack: the last returned buffer on top
  int min_fill_ = 0;       // the fewest buffers kept since the last flush
  int in_use_ = 0;
  int alloced_ = 0;
  bool flush_pending_ = false;
  int get_waiters_ = 0;    // Get calls waiting between allocation attempts
  std::condition_variable returned_;  // a buffer was put back while Get calls wait

  // The aged flush: one call on the executor's timer at the deadline, none while there is none.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool stopping_ = false;
  Executor::Timer timer_;
};

// A new pool, as the constructor above.
std::unique_ptr<Pool> New(std::chrono::nanoseconds flush_time, size_t buffer_size, int pool_size,
                          bool use_mmap);

}  // namespace zorvex::pool

/*
 * Buffers move between callers and a stack of kept ones, all under one mutex. Get pops the stack
 * or allocates, Put pushes or frees, and both keep the low-water mark of the stack up to date.
 * When the timer fires, that mark says how many buffers went unused for the period; they are freed
 * and the mark restarts at what is left. Methods ending in Locked expect the caller to hold the
 * mutex.
 */
#include "lib/pool/pool.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "lib/mmap/mmap.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::pool {
namespace {

Result<std::span<std::byte>> HeapAlloc(size_t size) {
  void* p = std::calloc(1, size);
  if (p == nullptr) return errors::Errno(ENOMEM);
  return std::span<std::byte>(static_cast<std::byte*>(p), size);
}

Error HeapFree(std::span<std::byte> buf) {
  std::free(buf.data());
  return Error();
}

}  // namespace

Pool::Pool(std::chrono::nanoseconds flush_time, size_t buffer_size, int pool_size, bool use_mmap)
    : Pool(flush_time, buffer_size, pool_size, use_mmap ? AllocFunc(mmap::Alloc) : AllocFunc(HeapAlloc),
           use_mmap ? FreeFunc(mmap::Free) : FreeFunc(HeapFree)) {}

Pool::Pool(std::chrono::nanoseconds flush_time, size_t buffer_size, int pool_size, AllocFunc alloc,
           FreeFunc free)
    : flush_time_(flush_time),
      buffer_size_(buffer_size),
      pool_size_(pool_size < 0 ? 0 : pool_size),
      alloc_(std::move(alloc)),
      free_(std::move(free)) {
  // Put never lets the stack exceed pool_size_, so after this its push_back never reallocates.
  cache_.reserve(static_cast<size_t>(pool_size_));
  std::lock_guard<std::mutex> l(mu_);
  ArmAtLocked(std::chrono::steady_clock::now() + flush_time_);
}

Pool::~Pool() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  // Stop must run without mu_, because the timer's callback takes mu_ and waiting for it here
  // would deadlock. Setting stopping_ first keeps a flush already under way from arming a new
  // timer.
  timer_.Stop();  // a flush running now ends first; none starts after
  std::lock_guard<std::mutex> l(mu_);
  FlushLocked(static_cast<int>(cache_.size()));
}

std::span<std::byte> Pool::Get() {
  std::chrono::nanoseconds wait = std::chrono::milliseconds(1);
  std::span<std::byte> buf;
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (!cache_.empty()) {
      // A reused buffer still holds what its last user wrote; nothing clears it here.
      buf = cache_.back();
      cache_.pop_back();
      break;
    }
    // Allocate without the lock so that other threads can keep taking and returning buffers.
    l.unlock();
    Result<std::span<std::byte>> got = alloc_(buffer_size_);
    if (!got.ok()) stdlog::Printf("Failed to get memory for buffer, waiting for %v: %v", wait, got.error());
    l.lock();
    if (got.ok()) {
      buf = *got;
      ++alloced_;
      break;
    }
    ++get_waiters_;
    // A wake-up is no claim on the buffer: another Get may take it first, so the loop looks at the
    // stack again and otherwise allocates.
    returned_.wait_for(l, wait, [&] { return !cache_.empty(); });
    --get_waiters_;
    wait *= 2;
  }
  ++in_use_;
  NoteFillLocked();
  return buf;
}

void Pool::Put(std::span<std::byte> buf) {
  if (buf.size() != buffer_size_) {
    // A caller's bug, not a condition of the data: stop before memory is misused.
    std::fprintf(stderr, "Returning buffer sized %zu but expecting %zu\n", buf.size(), buffer_size_);
    std::abort();
  }
  std::lock_guard<std::mutex> l(mu_);
  if (static_cast<int>(cache_.size()) < pool_size_) {
    cache_.push_back(buf);
  } else {
    FreeBufferLocked(buf);
  }
  --in_use_;
  NoteFillLocked();
  // An armed flush keeps its deadline; if each Put moved it on, steady traffic would postpone the
  // flush forever.
  if (!flush_pending_) ArmTimerLocked();
  if (get_waiters_ > 0 && !cache_.empty()) returned_.notify_one();
}

void Pool::Flush() {
  std::lock_guard<std::mutex> l(mu_);
  FlushLocked(static_cast<int>(cache_.size()));
}

int Pool::InUse() const {
  std::lock_guard<std::mutex> l(mu_);
  return in_use_;
}

int Pool::InPool() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(cache_.size());
}

int Pool::Alloced() const {
  std::lock_guard<std::mutex> l(mu_);
  return alloced_;
}

void Pool::FlushAgedForTest() {
  std::lock_guard<std::mutex> l(mu_);
  FlushAgedLocked();
}

bool Pool::TimerArmedForTest() const {
  std::lock_guard<std::mutex> l(mu_);
  return deadline_.has_value();
}

void Pool::ArmAtLocked(std::chrono::steady_clock::time_point at) {
  deadline_ = at;
  if (stopping_) return;
  // Replaces (cancels) the pending flush; a flush running now re-arms from here, under the lock.
  timer_ = Executor::Default().After(at, [this] {
    std::lock_guard<std::mutex> l(mu_);
    // A callback that was waiting for the lock while the timer was re-armed finds a later deadline
    // here and leaves the work to the new timer.
    if (stopping_ || !deadline_ || std::chrono::steady_clock::now() < *deadline_) return;
    FlushAgedLocked();
  });
}

void Pool::ArmTimerLocked() {
  flush_pending_ = true;
  ArmAtLocked(std::chrono::steady_clock::now() + flush_time_);
}

void Pool::FlushAgedLocked() {
  deadline_.reset();  // the timer has fired
  flush_pending_ = false;
  // With 10 buffers kept, four Gets lower the mark to 6; after four Puts 10 are kept again, and
  // this frees 6 and leaves 4. If nothing happens in the next period, those 4 go too.
  FlushLocked(min_fill_);
  if (!cache_.empty() && !flush_pending_) ArmTimerLocked();
}

void Pool::FlushLocked(int n) {
  for (int i = 0; i < n && !cache_.empty(); ++i) {
    std::span<std::byte> buf = cache_.back();
    cache_.pop_back();
    FreeBufferLocked(buf);
  }
  min_fill_ = static_cast<int>(cache_.size());
}

// free_ runs with mu_ held, so it must not call back into the pool.
void Pool::FreeBufferLocked(std::span<std::byte> buf) {
  if (Error err = free_(buf); err) stdlog::Printf("Failed to free memory: %v", err);
  --alloced_;
}

void Pool::NoteFillLocked() {
  if (static_cast<int>(cache_.size()) < min_fill_) min_fill_ = static_cast<int>(cache_.size());
}

std::unique_ptr<Pool> New(std::chrono::nanoseconds flush_time, size_t buffer_size, int pool_size,
                          bool use_mmap) {
  return std::make_unique<Pool>(flush_time, buffer_size, pool_size, use_mmap);
}

}  // namespace zorvex::pool

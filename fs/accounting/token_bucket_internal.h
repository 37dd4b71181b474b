#pragma once
// Pieces of the bandwidth limiter that the start-up functions and the tasks are built from,
// exposed for tests.
#include <memory>

#include "fs/bwtimetable.h"
#include "lib/rate/rate.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::accounting {

// The capacity of the bucket: 4 MiB of tokens.
inline constexpr int kMaxBurstSize = 4 * 1024 * 1024;

// A bucket with rate bandwidth and capacity kMaxBurstSize, emptied once so that the first bytes
// after a start or a change already wait ("Failed to empty token bucket: ..." at ERROR when that
// fails).
std::unique_ptr<rate::Limiter> newTokenBucket(fs::SizeSuffix bandwidth);

// Subscribes to SIGUSR2 (once per process) and starts the toggle task.
void startSignalHandler();

// What one SIGUSR2 does: flips the toggle, swaps the bucket in force with the one put aside and
// logs NOTICE "Bandwidth limit enabled by user" or "... disabled by user".
void toggleBwLimit();

// What one tick of the timetable task does at time now: when the bandwidth of the slot in force
// differs from the current slot's, the bucket in force (or, while toggled off, the one put aside)
// is replaced or removed, with a NOTICE line, and the slot becomes the current one.
void tokenTickerStep(const Time& now);

// The state as tests see it.
struct TokenBucketStateForTest {
  double rate = -1;       // of the bucket in force; -1 when none
  double prev_rate = -1;  // of the bucket put aside; -1 when none
  bool toggled_off = false;
  fs::BwTimeSlot current_limit;
  bool signal_handler_started = false;
  bool ticker_started = false;
};
TokenBucketStateForTest TokenBucketStateGetForTest();
// Back to the state at start-up (no buckets, toggle off, current slot zero); the tasks already
// started keep running.
void TokenBucketResetForTest();

}  // namespace zorvex::accounting

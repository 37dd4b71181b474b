/*
 * Keeps the clock in one atomic function pointer that threads may read at any time; null means the
 * system clock.
 */
#include "backend/cache/clock.h"

#include <atomic>

namespace zorvex::backend::cache {

namespace {
std::atomic<NowFunc> g_now{nullptr};
}  // namespace

Time Now() {
  NowFunc f = g_now.load(std::memory_order_acquire);
  return f != nullptr ? f() : Time::Now();
}

void SetNowForTest(NowFunc now) { g_now.store(now, std::memory_order_release); }

}  // namespace zorvex::backend::cache

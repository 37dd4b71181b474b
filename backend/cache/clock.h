#pragma once
// The clock of the cache store and its entries, which tests set.
//
// Thread-safety: Now may be called from any thread; SetNowForTest only before the code under test
// runs, or with a function that is itself thread-safe.
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::cache {

using NowFunc = Time (*)();

// The current time (Time::Now unless a test set another clock).
Time Now();
// Sets the clock; nullptr restores the system clock.
void SetNowForTest(NowFunc now);

}  // namespace zorvex::backend::cache

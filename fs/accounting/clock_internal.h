#pragma once
// The wall clock of the statistics: the start and completion times of transfers, the elapsed
// time and the one-line date. Tests replace it to get fixed times.
#include "lib/timeutil/timeutil.h"

namespace zorvex::accounting {

// The current time (local zone) by the clock in force.
Time statsNow();

using NowFunc = Time (*)();
// Replaces the clock and returns the previous one; null restores the system clock.
NowFunc SetNowForTest(NowFunc now);

}  // namespace zorvex::accounting

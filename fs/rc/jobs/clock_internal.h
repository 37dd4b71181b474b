#pragma once
// The wall clock of the jobs: their start and end times and the expiry check. Tests replace it to
// get fixed times.
#include "lib/timeutil/timeutil.h"

namespace zorvex::jobs {

// The current time (local zone) by the clock in force.
Time jobsNow();

using NowFunc = Time (*)();
// Replaces the clock and returns the previous one; null restores the system clock.
NowFunc SetNowForTest(NowFunc now);

}  // namespace zorvex::jobs

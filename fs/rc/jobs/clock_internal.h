#pragma once
// The wall clock of the jobs: their start and end times and the expiry check. Tests replace it to
// get fixed times.
#include "lib/timeutil/timeutil.h"

namespace zorvex::jobs {

// The current time (local zone) by the clock in force.
Time jobsNow();

// The clock of the expiry check, in nanoseconds: a clock that never goes back (steady), or the
// replacement clock's time when one is in force, so that tests move both together.
int64_t jobsExpiryStamp();

using NowFunc = Time (*)();
// Replaces the clock and returns the previous one; null restores the system clock.
NowFunc SetNowForTest(NowFunc now);

}  // namespace zorvex::jobs

#pragma once
// The wall clock of the statistics: the start and completion times of transfers, the elapsed
// time and the one-line date. Tests replace it to get fixed times.
#include "lib/timeutil/timeutil.h"

namespace zorvex::accounting {

// The current time (local zone) by the clock in force.
Time statsNow();

// A time stamp of the clock in force, cheap enough to take for every file: with the system clock
// the instant in UTC, shown in the local zone (what statsNow gives) only when asked for; with a
// clock of a test its time as it is.
struct statsStamp {
  Time time;           // the instant; its zone is that of the test clock, or UTC
  bool local = false;  // whether it is shown in the local zone

  static statsStamp Now();
  // The time as statsNow would have given it.
  Time Shown() const { return local ? time.Local() : time; }
};

using NowFunc = Time (*)();
// Replaces the clock and returns the previous one; null restores the system clock.
NowFunc SetNowForTest(NowFunc now);

}  // namespace zorvex::accounting

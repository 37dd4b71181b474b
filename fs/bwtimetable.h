#pragma once
// BwTimetable: the --bwlimit schedule, either one rate or "HH:MM,rate" / "Day-HH:MM,rate" entries.
// Thread-safety: a plain value.
#include <string>
#include <string_view>
#include <vector>

#include "fs/sizesuffix.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::fs {

struct BwTimeSlot {
  int DayOfTheWeek = 0;  // 0 = Sunday … 6 = Saturday
  int HHMM = 0;          // hour * 100 + minute
  SizeSuffix Bandwidth;  // bytes per second; negative = no limit
  friend bool operator==(const BwTimeSlot&, const BwTimeSlot&) = default;
};

class BwTimetable {
 public:
  std::vector<BwTimeSlot> slots;

  std::string String() const;
  std::string Type() const { return "BwTimetable"; }
  Error Set(std::string_view text);
  // The slot in force at t (in t's own zone); {0, 0, -1} for an empty table.
  BwTimeSlot LimitAt(const Time& t) const;
  friend bool operator==(const BwTimetable&, const BwTimetable&) = default;
};

}  // namespace zorvex::fs

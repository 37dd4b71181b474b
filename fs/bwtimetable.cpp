/*
 * Parses a bandwidth schedule into slots, prints it and finds the slot in force at a given time.
 * Set either replaces the table with one rate or appends timed entries to it, and it changes the
 * table only after the whole text has parsed. LimitAt reads the table as a repeating week: it
 * picks the nearest slot at or before the time, and falls back to the last slot in the table when
 * none has started yet.
 */
#include "fs/bwtimetable.h"

#include <array>
#include <cctype>

#include <fmt/format.h>

#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

namespace zorvex::fs {
namespace {

constexpr std::array<const char*, 7> kDayNames = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};

// Keeps empty pieces, so two separators in a row give an empty one, which callers reject. The
// pieces are views into the text of s and must not outlive it.
std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Checks an "HH:MM" text and gives hour * 100 + minute.
Result<int> ParseHHMM(std::string_view hhmm) {
  // The length check comes first so that both substr calls below stay in range.
  if (hhmm.size() != 5) return Errorf("invalid time specification (hh:mm): %q", hhmm);
  Result<int64_t> hh = strconv::Atoi(hhmm.substr(0, 2));
  if (!hh.ok()) return Errorf("invalid hour in time specification %q: %v", hhmm, hh.error());
  if (*hh < 0 || *hh > 23) {
    return Errorf("invalid hour (must be between 00 and 23): %q", std::to_string(*hh));
  }
  Result<int64_t> mm = strconv::Atoi(hhmm.substr(3));
  if (!mm.ok()) return Errorf("invalid minute in time specification: %q: %v", hhmm, mm.error());
  if (*mm < 0 || *mm > 59) {
    return Errorf("invalid minute (must be between 00 and 59): %q", std::to_string(*mm));
  }
  return static_cast<int>(*hh * 100 + *mm);
}

Result<int> ParseWeekday(std::string_view day) {
  static constexpr std::array<std::pair<const char*, const char*>, 7> kDays = {{
      {"sun", "sunday"}, {"mon", "monday"}, {"tue", "tuesday"}, {"wed", "wednesday"},
      {"thu", "thursday"}, {"fri", "friday"}, {"sat", "saturday"},
  }};
  std::string lower = strings::ToLowerASCII(day);
  for (size_t i = 0; i < kDays.size(); i++) {
    if (lower == kDays[i].first || lower == kDays[i].second) return static_cast<int>(i);
  }
  return Errorf("invalid weekday: %q", lower);
}

// Minutes since Sunday 00:00: Monday 08:30 is 1440 + 480 + 30 = 1950. Unlike packed HHMM values,
// these can be subtracted to get a true distance.
int MinuteOfWeek(int day, int hhmm) { return day * 1440 + hhmm / 100 * 60 + hhmm % 100; }

}  // namespace

Error BwTimetable::Set(std::string_view text) {
  if (text.empty()) return errors::New("empty string");
  if (text.find(' ') == std::string_view::npos && text.find(',') == std::string_view::npos) {
    SizeSuffix rate;
    ZX_RETURN_IF_ERROR(rate.Set(text));
    // Sunday 00:00 is at or before every time of the week, so LimitAt always finds this slot.
    slots = {BwTimeSlot{0, 0, rate}};
    return Error();
  }
  // Built aside so that a bad entry leaves the table as it was.
  std::vector<BwTimeSlot> out = slots;
  for (std::string_view entry : SplitAll(text, ' ')) {
    std::vector<std::string_view> tv = SplitAll(entry, ',');
    if (tv.size() != 2) return Errorf("invalid time/bandwidth specification: %q", entry);
    std::string_view time = tv[0];
    SizeSuffix rate;
    if (time.find('-') == std::string_view::npos) {
      ZX_ASSIGN_OR_RETURN(int hhmm, ParseHHMM(time));
      ZX_RETURN_IF_ERROR(rate.Set(tv[1]));
      // An entry without a day applies daily, so it becomes seven slots, one for each weekday.
      for (int day = 0; day < 7; day++) out.push_back(BwTimeSlot{day, hhmm, rate});
      continue;
    }
    std::vector<std::string_view> wt = SplitAll(time, '-');
    if (wt.size() != 2) return Errorf("invalid time specification: %q", time);
    ZX_ASSIGN_OR_RETURN(int day, ParseWeekday(wt[0]));
    ZX_ASSIGN_OR_RETURN(int hhmm, ParseHHMM(wt[1]));
    ZX_RETURN_IF_ERROR(rate.Set(tv[1]));
    out.push_back(BwTimeSlot{day, hhmm, rate});
  }
  slots = std::move(out);
  return Error();
}

std::string BwTimetable::String() const {
  std::string out;
  for (const BwTimeSlot& ts : slots) {
    if (!out.empty()) out += ' ';
    if (ts.DayOfTheWeek >= 0 && ts.DayOfTheWeek < 7) {
      out += kDayNames[static_cast<size_t>(ts.DayOfTheWeek)];
    } else {
      out += fmt::format("%!Weekday({})", ts.DayOfTheWeek);
    }
    out += gofmt::Sprintf("-%04.4d,%s", ts.HHMM, ts.Bandwidth.String());
  }
  return out;
}

BwTimeSlot BwTimetable::LimitAt(const Time& t) const {
  if (slots.empty()) return BwTimeSlot{0, 0, SizeSuffix(-1)};
  Time::Civil c = t.Fields();
  // Packed in decimal so that comparing keys compares times: Tuesday 18:59 is 21859.
  int now_key = c.weekday * 10000 + c.hour * 100 + c.minute;
  int now_minute = MinuteOfWeek(c.weekday, c.hour * 100 + c.minute);
  // The answer when no slot has started yet this week. It is the last slot in table order, which
  // need not be the latest in the week.
  BwTimeSlot best = slots.back();
  int best_delta = -1;
  for (const BwTimeSlot& ts : slots) {
    // Dropping slots still to come keeps delta at zero or more, which leaves -1 free to mean that
    // none has been found.
    if (ts.DayOfTheWeek * 10000 + ts.HHMM > now_key) continue;
    int delta = now_minute - MinuteOfWeek(ts.DayOfTheWeek, ts.HHMM);
    if (best_delta < 0 || delta <= best_delta) {  // on a tie the later slot wins
      best = ts;
      best_delta = delta;
    }
  }
  return best;
}

}  // namespace zorvex::fs

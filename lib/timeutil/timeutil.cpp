/*
 * Implements civil-date arithmetic, the span parser and the Time value. A Time built by Unix holds
 * UTC seconds, nanoseconds from 0 to 999999999, and an offset that affects only how it is shown.
 * Fields applies that offset and splits the sum through CivilFromDays, and the text methods print
 * what it returns; ParseRFC3339 goes the other way through DaysFromCivil and Unix. Instants before
 * 1970 are negative, so these steps divide with FloorDiv.
 */
#include "lib/timeutil/timeutil.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/calendar.h"

namespace zorvex {
namespace {

// Rounds toward minus infinity where C++ division rounds toward zero: second -1 belongs to day -1,
// not day 0. The quotient is lowered only when there is a remainder and the signs differ.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) q--;
  return q;
}

}  // namespace

// Counts from 0000-03-01, which puts the leap day at the end of a counted year, in eras of 400
// years or 146097 days. Day 0 becomes 719468: era 4, day 135080 of the era, its year 369, day 306
// of that year, which is 1 January. January and February belong to the next civil year, hence
// 1970.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) y++;
}

// The inverse of CivilFromDays, with January and February as months 10 and 11 of the previous
// year. For 2000-02-29 the year is 1999, the day of the year 337 + 28 = 365 and the day of the era
// 146096, so the result is 584388 + 146096 - 719468 = 11016.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  int64_t era = FloorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table directly.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kLen[m - 1];
}

std::string DurationString(Nanoseconds d) { return gofmt::DurationText(d); }

// Adds up number-and-unit pairs in unsigned arithmetic and applies the sign at the end. "-1.5h"
// gives v 1, frac 5 and scale 10, so 3600000000000 + 1800000000000 nanoseconds, negated.
std::optional<Nanoseconds> ParseStdDuration(std::string_view orig, std::string* error) {
  auto fail = [&]() -> std::optional<Nanoseconds> {
    if (error) *error = "time: invalid duration " + gofmt::Quote(orig);
    return std::nullopt;
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Nanoseconds(0);
  if (s.empty()) return fail();
  uint64_t total = 0;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return fail();
    uint64_t v = 0;
    size_t i = 0;
    bool pre = false, post = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Tested before multiplying, so v stays within the int64 maximum.
      if (v > (kMax - (s[i] - '0')) / 10) return fail();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      i++;
      pre = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        if (scale <= kMax / 10) {  // drop digits beyond what fits, as Go does
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
        i++;
        post = true;
      }
    }
    if (!pre && !post) return fail();
    s.remove_prefix(i);
    // The unit runs up to the next digit or point, which is how "2h45m" splits into two pairs.
    size_t j = 0;
    while (j < s.size() && s[j] != '.' && !(s[j] >= '0' && s[j] <= '9')) j++;
    std::string_view unit = s.substr(0, j);
    s.remove_prefix(j);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else {
      if (error) {
        *error = unit.empty() ? "time: missing unit in duration " + gofmt::Quote(orig)
                              : "time: unknown unit " + gofmt::Quote(unit) + " in duration " + gofmt::Quote(orig);
      }
      return std::nullopt;
    }
    if (v > kMax / mult) return fail();
    v *= mult;
    if (frac > 0) {
      long double f = static_cast<long double>(frac) * static_cast<long double>(mult) / static_cast<long double>(scale);
      v += static_cast<uint64_t>(f);
      if (v > kMax) return fail();
    }
    total += v;
    // Both addends are at most the int64 maximum, so the unsigned sum cannot wrap before this
    // test.
    if (total > kMax) return fail();
  }
  int64_t r = static_cast<int64_t>(total);
  return Nanoseconds(neg ? -r : r);
}

// Looked up per instant, because daylight saving can change the offset during a year; 0 when the
// conversion fails.
int32_t LocalOffset(int64_t unix_sec) {
  std::time_t t = static_cast<std::time_t>(unix_sec);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

Time Time::Unix(int64_t sec, int64_t nsec) {
  Time t;
  // Carries whole seconds out of nsec: Unix(0, -1) becomes second -1 with 999999999 nanoseconds.
  // sec has to be adjusted first, while nsec still holds the full count.
  sec += FloorDiv(nsec, 1000000000);
  nsec -= FloorDiv(nsec, 1000000000) * 1000000000;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = 0;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(0, ns);
}

Time Time::Now() { return FromSys(std::chrono::system_clock::now()).Local(); }

std::chrono::system_clock::time_point Time::Sys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec_) + std::chrono::nanoseconds(nsec_)));
}

Time Time::Local() const {
  Time t = *this;
  // The zero time keeps offset 0, so the "no time" marker reads the same in every zone.
  t.offset_ = IsZero() ? 0 : LocalOffset(sec_);
  return t;
}

Time Time::Add(Nanoseconds d) const {
  int64_t ns = d.count();
  Time t = *this;
  t.sec_ += ns / 1000000000;
  // The remainder takes the sign of ns, so one carry in either direction is enough: 500000000 plus
  // -700000000 gives -200000000, which becomes 800000000 of the previous second.
  int64_t n = nsec_ + ns % 1000000000;
  if (n >= 1000000000) { t.sec_++; n -= 1000000000; }
  else if (n < 0) { t.sec_--; n += 1000000000; }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Nanoseconds Time::Sub(const Time& o) const {
  __int128 d = static_cast<__int128>(sec_ - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (d > kMax) return Nanoseconds(kMax);
  if (d < kMin) return Nanoseconds(kMin);
  return Nanoseconds(static_cast<int64_t>(d));
}

Time Time::Truncate(Nanoseconds d) const {
  if (d.count() <= 0) return *this;
  // Multiples are counted from the zero time, not from 1970: with d of seven days the result falls
  // on a Monday in UTC, as 0001-01-01 was one.
  __int128 total = static_cast<__int128>(sec_ - kZeroSec) * 1000000000 + nsec_;
  total -= total % d.count();
  Time t = *this;
  t.sec_ = static_cast<int64_t>(total / 1000000000) + kZeroSec;
  t.nsec_ = static_cast<int32_t>(total % 1000000000);
  return t;
}

Time Time::Round(Nanoseconds d) const {
  if (d.count() <= 0) return *this;
  __int128 total = static_cast<__int128>(sec_ - kZeroSec) * 1000000000 + nsec_;
  __int128 r = total % d.count();
  total -= r;
  // A remainder of exactly half rounds up: 1.5 s with d of 1 s gives 2 s.
  if (r + r >= d.count()) total += d.count();
  Time t = *this;
  t.sec_ = static_cast<int64_t>(total / 1000000000) + kZeroSec;
  t.nsec_ = static_cast<int32_t>(total % 1000000000);
  return t;
}

Time::Civil Time::Fields() const {
  int64_t local = sec_ + offset_;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  // The remainder can be negative for days before 1969-12-28: day -5 gives -1, which becomes 6, a
  // Saturday.
  if (wd < 0) wd += 7;
  c.weekday = static_cast<int>(wd);
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1)) + 1;
  return c;
}

static std::string ZoneText(int32_t off) {
  if (off == 0) return "Z";
  char sign = off < 0 ? '-' : '+';
  int a = off < 0 ? -off : off;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a % 3600 / 60);
}

std::string Time::RFC3339Nano() const {
  Civil c = Fields();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (nsec_ != 0) {
    // Padded to nine digits before trimming, as leading zeros carry place value: 5000000 becomes
    // "005".
    std::string frac = fmt::format("{:09d}", nsec_);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + ZoneText(offset_);
}

std::string Time::RFC3339() const {
  Civil c = Fields();
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second) +
         ZoneText(offset_);
}

std::string Time::Format(std::string_view layout) const {
  Civil c = Fields();
  std::tm tm{};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_wday = c.weekday;
  tm.tm_yday = c.yday - 1;
  tm.tm_gmtoff = offset_;
  std::string out;
  for (size_t i = 0; i < layout.size(); i++) {
    if (layout[i] == '%' && i + 1 < layout.size()) {
      char v = layout[i + 1];
      if (v == 'N') { out += fmt::format("{:09d}", nsec_); i++; continue; }
      if (v == 'L') { out += fmt::format("{:03d}", nsec_ / 1000000); i++; continue; }
      char fmtbuf[4] = {'%', v, 0};
      char buf[128];
      size_t n = std::strftime(buf, sizeof buf, fmtbuf, &tm);
      out.append(buf, n);
      i++;
      continue;
    }
    out += layout[i];
  }
  return out;
}

std::optional<Time> Time::ParseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // Twenty characters is the shortest valid text, 19 for date and time and one for the zone.
  // Testing the length early keeps the fixed index reads that follow inside s.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' || !num(14, 2, mi) ||
      s[16] != ':' || !num(17, 2, se))
    return std::nullopt;
  // Second 60 is let through, as in a leap second, and carries into the next minute when the sum
  // is formed.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return std::nullopt;
  size_t i = 19;
  int64_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    i++;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) { nsec = nsec * 10 + (s[i] - '0'); digits++; }
      i++;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; digits++) nsec *= 10;
  }
  int32_t off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om)) return std::nullopt;
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  int64_t days = DaysFromCivil(y, mo, d);
  // The text shows zone time, so the offset is subtracted: 08:04:05-07:00 is 15:04:05 UTC. Unix
  // sets the offset to 0, so it is stored afterwards.
  Time t = Unix(days * 86400 + h * 3600 + mi * 60 + se - off, nsec);
  t.offset_ = off;
  return t;
}

}  // namespace zorvex

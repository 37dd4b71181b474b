/*
 * Parses and prints time spans held as a signed 64-bit count of nanoseconds, with one value
 * reserved for "off". Parsing tries the standard form first, then a number with one long-unit
 * suffix, then bare seconds. String prints a single decimal in the largest fitting unit, while
 * ReadableString splits the span into whole units and drops what is below a millisecond.
 */
#include "fs/duration.h"

#include <cmath>
#include <string_view>

#include "fs/value_internal.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strconv/strconv.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::fs {
namespace {

constexpr int64_t kSecond = 1000000000;
constexpr int64_t kDay = 24 * 3600 * kSecond;

struct Suffix {
  std::string_view suffix;
  int64_t span;
};

// Matched in this order; printed from the largest span down.
constexpr Suffix kSuffixes[] = {
    {"d", kDay}, {"w", 7 * kDay}, {"M", 30 * kDay}, {"y", 365 * kDay}, {"", kSecond},
};

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  if (text == "off") return DurationOff;
  if (auto d = ParseStdDuration(text)) return Duration(*d);
  for (const Suffix& s : kSuffixes) {
    if (!text.ends_with(s.suffix)) continue;
    std::string_view number = text.substr(0, text.size() - s.suffix.size());
    // A bad number ends the search at once. "xd" complains about "x", while "1d2h" ends in no
    // listed suffix, reaches the empty one and is quoted whole.
    ZX_ASSIGN_OR_RETURN(double v, strconv::ParseFloat(number));
    // Without this test NaN would fail the range check below and be reported as out of range.
    if (std::isnan(v)) return strconv::SyntaxError("ParseFloat", number);
    v *= static_cast<double>(s.span);
    // Outside the signed 64-bit range the conversion would give a meaningless value.
    if (!(v >= -0x1p63 && v < 0x1p63)) {
      return Errorf("duration out of range %q: must be between -292y and 292y", text);
    }
    return Duration::FromNanos(static_cast<int64_t>(v));
  }
  return strconv::SyntaxError("ParseFloat", text);  // not reached: the empty suffix matches any text
}

std::string Duration::String() const {
  if (*this == DurationOff) return "off";
  double abs = std::fabs(static_cast<double>(ns_));
  // Starts at the year row, skipping the empty suffix at the end of the table. 36h reaches down to
  // "d" and prints "1.5d"; anything under a day falls through to DurationString.
  for (int i = static_cast<int>(std::size(kSuffixes)) - 2; i >= 0; i--) {
    const Suffix& s = kSuffixes[i];
    if (abs >= static_cast<double>(s.span)) {
      return gofmt::FormatFloatShortest(static_cast<double>(ns_) / static_cast<double>(s.span), 'f') +
             std::string(s.suffix);
    }
  }
  return DurationString(ns());
}

std::string Duration::ReadableString() const {
  if (ns_ == 0) return "0s";
  if (*this == DurationOff) return "off";
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude does not
  // fit the signed type.
  uint64_t abs = ns_ < 0 ? 0 - static_cast<uint64_t>(ns_) : static_cast<uint64_t>(ns_);
  uint64_t secs = abs / kSecond;
  uint64_t days = secs / 86400;
  // Months are left out. For 400 days, 400 / 365 gives 1y, the remaining 35 days give 5w, and no
  // days are left: "1y5w".
  struct Part {
    uint64_t n;
    const char* unit;
  } parts[] = {
      {days / 365, "y"},
      {days % 365 / 7, "w"},
      {days % 365 % 7, "d"},
      {secs / 3600 % 24, "h"},
      {secs / 60 % 60, "m"},
      {secs % 60, "s"},
      {abs % kSecond / 1000000, "ms"},
  };
  std::string out;
  for (const Part& p : parts) {
    if (p.n != 0) out += std::to_string(p.n) + p.unit;
  }
  // Spans below a millisecond have no part to show.
  if (out.empty()) return "0s";
  return (ns_ < 0 ? "-" : "") + out;
}

Error Duration::Set(std::string_view text) {
  // Parsing into a separate value first leaves the current one untouched on error.
  ZX_ASSIGN_OR_RETURN(Duration d, ParseDuration(text));
  *this = d;
  return Error();
}

Error Duration::Scan(std::istream& in) { return Set(internal::ReadToken(in)); }

}  // namespace zorvex::fs

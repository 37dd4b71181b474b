#pragma once
// The float-seconds time text of object-store metadata ("Mtime"): Unix seconds in decimal with up
// to nine fraction digits, "1500000000.123456789", "1500000000", "-1.5".
//
// Thread-safety: plain functions of their arguments.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex {

// The text of t (nanoseconds since the epoch, see nsToFloatString). Times outside the signed
// 64-bit nanosecond range (about 1678 to 2262) are clamped to its ends.
std::string TimeToFloatString(const Time& t);

// The time written by s, in the local zone; the zero time and the parse error of floatStringToNs
// on bad text.
Result<Time> FloatStringToTime(std::string_view s);

// n in decimal, padded to at least 10 digits, with a point before the last 9 digits; trailing
// zeros of the fraction (and the point, when none is left) dropped; "-" before negative values.
std::string nsToFloatString(int64_t n);

// The nanoseconds written by s: the fraction cut to 9 digits (truncated) or padded with zeros,
// the whole read as a signed 64-bit decimal. Errors: empty text, characters other than digits,
// a sign and one ".", values out of range (the integer parser's messages).
Result<int64_t> floatStringToNs(std::string_view s);

}  // namespace zorvex

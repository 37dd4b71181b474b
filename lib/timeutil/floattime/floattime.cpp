/*
 * Converts between nanosecond counts and decimal seconds by moving digits as text, without
 * floating point, so all nine fraction digits survive. Formatting pads the digits and splits them
 * nine from the end; parsing joins whole and fraction and reads the result as one integer. The
 * Time functions wrap this pair.
 */
#include "lib/timeutil/floattime/floattime.h"

#include <limits>

#include "lib/strconv/strconv.h"

namespace zorvex {

std::string nsToFloatString(int64_t n) {
  if (n < 0) {
    // The magnitude of the most negative count does not fit a signed value.
    uint64_t mag = static_cast<uint64_t>(-(n + 1)) + 1;
    std::string digits = std::to_string(mag);
    if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
    std::string whole = digits.substr(0, digits.size() - 9);
    std::string frac = digits.substr(digits.size() - 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return "-" + (frac.empty() ? whole : whole + "." + frac);
  }
  std::string digits = std::to_string(n);
  // Ten digits leave at least one before the point: 1 becomes 0000000001, so the whole part is
  // "0".
  if (digits.size() < 10) digits.insert(0, 10 - digits.size(), '0');
  std::string whole = digits.substr(0, digits.size() - 9);
  std::string frac = digits.substr(digits.size() - 9);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  return frac.empty() ? whole : whole + "." + frac;
}

Result<int64_t> floatStringToNs(std::string_view s) {
  std::string number;
  if (size_t dot = s.find('.'); dot != std::string_view::npos) {
    std::string frac(s.substr(dot + 1));
    if (frac.size() > 9) {
      frac.resize(9);
    } else {
      frac.append(9 - frac.size(), '0');
    }
    // The sign stays in front of the joined digits: "-0.5" becomes "-0500000000" and remains
    // negative although its whole part is zero.
    number = std::string(s.substr(0, dot)) + frac;
  } else if (!s.empty()) {
    number = std::string(s) + "000000000";
  }
  // Empty text arrives here as an empty number, which the integer parser refuses.
  return strconv::ParseInt(number);
}

std::string TimeToFloatString(const Time& t) {
  // Clamp outside the nanosecond range instead of overflowing.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000;
  int64_t ns;
  if (t.UnixSec() > kMaxSec) {
    ns = std::numeric_limits<int64_t>::max();
  } else if (t.UnixSec() < -kMaxSec) {
    ns = std::numeric_limits<int64_t>::min();
  } else {
    ns = t.UnixNanos();
  }
  return nsToFloatString(ns);
}

Result<Time> FloatStringToTime(std::string_view s) {
  ZX_ASSIGN_OR_RETURN(int64_t ns, floatStringToNs(s));
  return Time::UnixNano(ns).Local();
}

}  // namespace zorvex

#pragma once
// Duration: a span of time that also accepts days (d), weeks (w), months (M, 30 days), years (y,
// 365 days), plain numbers (seconds) and the word "off".
// Thread-safety: a plain value.
#include <chrono>
#include <cstdint>
#include <istream>
#include <limits>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace zorvex::fs {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr Duration(std::chrono::nanoseconds d) : ns_(d.count()) {}  // NOLINT
  static constexpr Duration FromNanos(int64_t ns) { return Duration(std::chrono::nanoseconds(ns)); }
  constexpr std::chrono::nanoseconds ns() const { return std::chrono::nanoseconds(ns_); }
  constexpr operator std::chrono::nanoseconds() const { return ns(); }  // NOLINT
  constexpr int64_t count() const { return ns_; }

  // True unless the value is DurationOff.
  constexpr bool IsSet() const;
  std::string String() const;
  // "1y5w", "1h30m", "1s500ms"; "0s" and "off".
  std::string ReadableString() const;
  std::string Type() const { return "Duration"; }
  Error Set(std::string_view text);
  Error Scan(std::istream& in);

  friend constexpr bool operator==(Duration a, Duration b) { return a.ns_ == b.ns_; }

 private:
  int64_t ns_ = 0;
};

// "off": the largest signed 64-bit count of nanoseconds.
inline constexpr Duration DurationOff = Duration::FromNanos(std::numeric_limits<int64_t>::max());
constexpr bool Duration::IsSet() const { return ns_ != DurationOff.ns_; }

Result<Duration> ParseDuration(std::string_view text);

}  // namespace zorvex::fs

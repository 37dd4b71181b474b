#pragma once
// Points in time with nanoseconds and a zone offset, and the standard span text.
//
// `Time` is a plain value: seconds and nanoseconds since the Unix epoch (UTC) plus the offset of the
// zone it is shown in. The zero `Time` is 0001-01-01T00:00:00Z, as a "no time" marker.
// Thread-safety: values; `Now` and `Local` read the system clock and zone, safe from any thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorvex {

using Nanoseconds = std::chrono::nanoseconds;

// The standard span text: 1h0m0s, 5m0s, 1.5s, 300ms, 0s, -2µs.
std::string DurationString(Nanoseconds d);

// Parses the standard span grammar ("300ms", "-1.5h", "2h45m", "0"). Returns nothing on bad input.
// `error` receives the message in the form `time: invalid duration "x"`.
std::optional<Nanoseconds> ParseStdDuration(std::string_view s, std::string* error = nullptr);

class Time {
 public:
  // The zero time.
  Time() = default;
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixNano(int64_t ns) { return Unix(0, ns); }
  static Time FromSys(std::chrono::system_clock::time_point tp);
  static Time Now();  // in the local zone

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSec() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int64_t UnixNanos() const { return sec_ * 1000000000 + nsec_; }  // only for years 1678-2262
  int32_t Offset() const { return offset_; }  // seconds east of UTC
  std::chrono::system_clock::time_point Sys() const;

  Time UTC() const { Time t = *this; t.offset_ = 0; return t; }
  Time Local() const;  // same instant in the local zone
  Time In(int32_t offset_seconds) const { Time t = *this; t.offset_ = offset_seconds; return t; }

  Time Add(Nanoseconds d) const;
  Nanoseconds Sub(const Time& other) const;  // saturates at the int64 limits
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  Time Truncate(Nanoseconds d) const;  // rounds down to a multiple of d since the zero time (d > 0)
  Time Round(Nanoseconds d) const;

  // Calendar fields in the time's own zone.
  struct Civil { int64_t year; int month, day, hour, minute, second, weekday /*0=Sunday*/, yday; };
  Civil Fields() const;

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped ("Z" for UTC).
  std::string RFC3339Nano() const;
  // RFC 3339 with whole seconds.
  std::string RFC3339() const;
  // "2006-01-02 15:04:05" style: formats with a strftime layout plus %N (nanoseconds, 9 digits)
  // and %L (milliseconds, 3 digits).
  std::string Format(std::string_view strftime_layout) const;
  std::string String() const { return RFC3339Nano(); }

  // Parses RFC 3339 (with optional fraction); nothing on bad input.
  static std::optional<Time> ParseRFC3339(std::string_view s);

  friend bool operator==(const Time& a, const Time& b) { return a.Equal(b); }

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// Offset of the local zone from UTC at the given instant, in seconds.
int32_t LocalOffset(int64_t unix_sec);

}  // namespace zorvex

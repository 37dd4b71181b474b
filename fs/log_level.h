#pragma once
// LogLevel: the importance of a log line, EMERGENCY (0, most severe) … DEBUG (7).
// It parses, prints and names its type, so it serves as the value of a command-line flag.
// Thread-safety: a plain value.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace zorvex::fs {

class LogLevel {
 public:
  constexpr LogLevel() = default;
  constexpr LogLevel(uint8_t v) : v_(v) {}  // NOLINT: a LogLevel is an unsigned 8-bit number
  constexpr operator uint8_t() const { return v_; }  // NOLINT

  // The level's name ("DEBUG"); "LogLevel(200)" for a value of 8 or more.
  std::string String() const;
  // Accepts exactly one of the eight names (case-sensitive). Otherwise the value is unchanged and
  // the error is "Unknown log level %q" with the given text.
  Error Set(std::string_view text);
  std::string Type() const { return "string"; }

 private:
  uint8_t v_ = 0;
};

inline constexpr LogLevel LogLevelEmergency = 0;
inline constexpr LogLevel LogLevelAlert = 1;
inline constexpr LogLevel LogLevelCritical = 2;
inline constexpr LogLevel LogLevelError = 3;
inline constexpr LogLevel LogLevelWarning = 4;
inline constexpr LogLevel LogLevelNotice = 5;
inline constexpr LogLevel LogLevelInfo = 6;
inline constexpr LogLevel LogLevelDebug = 7;

}  // namespace zorvex::fs

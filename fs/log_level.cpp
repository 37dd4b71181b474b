/*
 * Converts a log level to its name and back through one table indexed by the level's number, so
 * the table's order must follow the constants from 0 to 7.
 */
#include "fs/log_level.h"

#include <array>

namespace zorvex::fs {
namespace {

constexpr std::array<std::string_view, 8> kLevelNames = {
    "EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG",
};

}  // namespace

std::string LogLevel::String() const {
  // A level can hold any uint8_t, so the index is checked before the table is read.
  if (v_ >= kLevelNames.size()) return gofmt::Sprintf("LogLevel(%d)", v_);
  return std::string(kLevelNames[v_]);
}

Error LogLevel::Set(std::string_view text) {
  for (size_t i = 0; i < kLevelNames.size(); i++) {
    if (kLevelNames[i] == text) {
      v_ = static_cast<uint8_t>(i);
      return Error();
    }
  }
  return errors::Errorf("Unknown log level %q", text);
}

}  // namespace zorvex::fs

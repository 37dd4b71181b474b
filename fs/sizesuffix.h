#pragma once
// SizeSuffix: a byte count that parses and prints with power-of-two unit letters (1k = 1024).
// A negative value means "off" (no limit); "off" parses to -1.
// Thread-safety: a plain value.
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace zorvex::fs {

class SizeSuffix {
 public:
  constexpr SizeSuffix() = default;
  constexpr SizeSuffix(int64_t v) : value_(v) {}  // NOLINT: a SizeSuffix is a count of bytes
  constexpr operator int64_t() const { return value_; }  // NOLINT
  constexpr int64_t value() const { return value_; }

  std::string String() const;
  // "off" stays "off"; otherwise number, blank, unit letter and the word: "1.500 kBytes".
  std::string Unit(std::string_view unit) const;
  std::string Type() const { return "SizeSuffix"; }
  // Replaces the value on success; unchanged on error.
  Error Set(std::string_view text);
  // Reads one blank-separated token and applies Set.
  Error Scan(std::istream& in);

 private:
  int64_t value_ = 0;
};

inline constexpr SizeSuffix kibi = 1024;
inline constexpr SizeSuffix mebi = 1024 * 1024;
inline constexpr SizeSuffix gibi = 1024LL * 1024 * 1024;

}  // namespace zorvex::fs

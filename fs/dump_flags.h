#pragma once
// DumpFlags: the set of things --dump writes to the log.
// Thread-safety: a plain value; the name table is fixed.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace zorvex::fs {

class DumpFlags {
 public:
  static constexpr int64_t DumpHeaders = 1;
  static constexpr int64_t DumpBodies = 2;
  static constexpr int64_t DumpRequests = 4;
  static constexpr int64_t DumpResponses = 8;
  static constexpr int64_t DumpAuth = 16;
  static constexpr int64_t DumpFilters = 32;
  static constexpr int64_t DumpGoRoutines = 64;
  static constexpr int64_t DumpOpenFiles = 128;

  constexpr DumpFlags() = default;
  constexpr DumpFlags(int64_t v) : value_(v) {}  // NOLINT
  constexpr operator int64_t() const { return value_; }  // NOLINT
  constexpr bool Has(int64_t bits) const { return (value_ & bits) != 0; }

  std::string String() const;
  std::string Type() const { return "DumpFlags"; }
  Error Set(std::string_view text);

 private:
  int64_t value_ = 0;
};

// The eight names joined by ",", for help texts.
const std::string& DumpFlagsList();

}  // namespace zorvex::fs

/*
 * Converts byte counts to and from text with unit letters in steps of 1024. Printing goes through
 * Split, which String and Unit share; parsing goes through Set, which Scan feeds with one token.
 * Set works in double and stores a number only after its range checks, so a failed parse leaves
 * the old value.
 */
#include "fs/sizesuffix.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "fs/value_internal.h"
#include "lib/strconv/strconv.h"

namespace zorvex::fs {
namespace {

// The number and the unit letter of a size: ("1.500", "k"); ("off", "") when negative.
std::pair<std::string, std::string> Split(int64_t x) {
  if (x < 0) return {"off", ""};
  if (x == 0) return {"0", ""};
  static constexpr const char* kLetters[] = {"", "k", "M", "G", "T", "P"};
  // Stops at "P", so the largest shift is 50 and fits int64_t; bigger counts just get a larger
  // number, as 3 * 2^55 gives "96P".
  int unit = 0;
  while (unit < 5 && x >= (int64_t{1} << (10 * (unit + 1)))) unit++;
  double scaled = static_cast<double>(x) / static_cast<double>(int64_t{1} << (10 * unit));
  // Whole quotients print without decimals, others with three: 1536 / 1024 gives "1.500", 1025 /
  // 1024 gives "1.001".
  std::string number = std::floor(scaled) == scaled ? fmt::format("{:.0f}", scaled) : fmt::format("{:.3f}", scaled);
  return {number, kLetters[unit]};
}

}  // namespace

std::string SizeSuffix::String() const {
  auto [number, letter] = Split(value_);
  return number + letter;
}

std::string SizeSuffix::Unit(std::string_view unit) const {
  auto [number, letter] = Split(value_);
  if (number == "off") return number;
  return number + " " + letter + std::string(unit);
}

Error SizeSuffix::Set(std::string_view text) {
  if (text.empty()) return errors::New("empty string");
  // Setting bit 0x20 folds the case of ASCII letters. This must come before the switch, which
  // would refuse "f" as a suffix.
  if (text.size() == 3 && (text[0] | 0x20) == 'o' && (text[1] | 0x20) == 'f' && (text[2] | 0x20) == 'f') {
    value_ = -1;
    return Error();
  }
  std::string_view number = text;
  double multiplier = 1;
  bool letter = true;
  char suffix = text.back();
  switch (suffix) {
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': case '.':
      multiplier = 1024;  // a bare number counts KiB
      letter = false;
      break;
    case 'b': case 'B': multiplier = 1; break;
    case 'k': case 'K': multiplier = 0x1p10; break;
    case 'm': case 'M': multiplier = 0x1p20; break;
    case 'g': case 'G': multiplier = 0x1p30; break;
    case 't': case 'T': multiplier = 0x1p40; break;
    case 'p': case 'P': multiplier = 0x1p50; break;
    default:
      return Errorf("bad suffix %q", static_cast<char32_t>(static_cast<unsigned char>(suffix)));
  }
  if (letter) number.remove_suffix(1);
  ZX_ASSIGN_OR_RETURN(double v, strconv::ParseFloat(number));
  // NaN compares false with everything, so it would pass both range checks below and reach the
  // integer cast.
  if (std::isnan(v)) return strconv::SyntaxError("ParseFloat", number);
  if (v < 0) return Errorf("size can't be negative %q", number);
  v *= multiplier;
  // Anything from 2^63 bytes up cannot be held; converting it would wrap into a negative ("off").
  if (v >= 0x1p63) return Errorf("size too large %q: must be less than 8192P", text);
  // The cast truncates toward zero, so "0.3b" stores 0. Infinity never gets here, as it fails the
  // check against 2^63.
  value_ = static_cast<int64_t>(v);
  return Error();
}

Error SizeSuffix::Scan(std::istream& in) { return Set(internal::ReadToken(in)); }

}  // namespace zorvex::fs

/*
 * Swaps reserved ASCII characters and edge spaces for look-alikes, and back. The constructor turns
 * the rules into a table of 128 flags and, unless the literal form is chosen, up to two patterns
 * for edge spaces. Replace runs the patterns first and then maps characters, while Restore needs
 * only the mapping. Each form has one mapping method for both directions, with a bool choosing
 * between them.
 */
#include "lib/lookalike/lookalike.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include "lib/strings/strings.h"

namespace zorvex::lookalike {
namespace {

constexpr char32_t kFullWidthOffset = 0xFEE0;
constexpr char32_t kReplacementChar = 0xFFFD;

// The UTF-8 form of U+2420.
std::string symbolForSpace() {
  std::string s;
  strings::AppendUTF8(s, kSymbolForSpace);
  return s;
}

}  // namespace

Substitution::Substitution(const Rules& rules) : rules_(rules) {
  // The flags copy what the mapping needs, so rules.reserved is read only here. Bytes from 128 up
  // have no slot in the array and are passed over.
  for (char c : rules.reserved) {
    if (static_cast<unsigned char>(c) < 128) reserved_[static_cast<unsigned char>(c)] = true;
  }
  if (!rules.literal) {
    if (rules.leading_space) leading_ = std::make_unique<re2::RE2>("(/|^) ");
    if (rules.trailing_space) trailing_ = std::make_unique<re2::RE2>(" (/|$)");
  }
}

// Defined here because the header only declares RE2, and the unique_ptr members need the complete
// type to delete it.
Substitution::~Substitution() = default;

std::string Substitution::mapCodePoints(std::string_view in, bool replace) const {
  std::string out;
  out.reserve(in.size() + 8);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(in.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(in.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {
      // A byte outside a valid sequence.
      cp = kReplacementChar;
      // Stepping one byte resumes decoding right after the bad one; adding a zero or negative n
      // would keep the loop from advancing.
      n = 1;
    }
    char32_t r = static_cast<char32_t>(cp);
    if (replace) {
      if (r < 128 && r != ' ' && reserved_[r]) r += kFullWidthOffset;
    } else if (r == kSymbolForSpace && (rules_.leading_space || rules_.trailing_space)) {
      r = ' ';
    } else if (r >= kFullWidthOffset && r < kFullWidthOffset + 128 && reserved_[r - kFullWidthOffset]) {
      // The range test above keeps the index within the 128 flags. U+FF1A, for instance, gives
      // 0x3A, a colon.
      r -= kFullWidthOffset;
    }
    if (r < 128) {
      out.push_back(static_cast<char>(r));
    } else {
      strings::AppendUTF8(out, r);
    }
    p += n;
    left -= n;
  }
  return out;
}

std::string Substitution::mapLiteral(std::string_view in, bool replace) const {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (replace) {
      if (c < 128 && reserved_[c]) {
        strings::AppendUTF8(out, c + kFullWidthOffset);
        continue;
      }
    } else if (c == 0xEF && i + 2 < in.size()) {
      // U+FF01..U+FF5F are EF BC 81..EF BD 9F.
      const unsigned char b1 = static_cast<unsigned char>(in[i + 1]);
      const unsigned char b2 = static_cast<unsigned char>(in[i + 2]);
      if ((b1 == 0xBC || b1 == 0xBD) && b2 >= 0x80 && b2 <= 0xBF) {
        // The lead byte EF contributes 0xF000 and the other two bytes six bits each: EF BC BC
        // gives 0xF000 | 0xF00 | 0x3C = U+FF3C, and less the offset that is 0x5C, a backslash.
        const char32_t r = 0xF000 | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
        const char32_t ascii = r - kFullWidthOffset;
        if (r >= kFullWidthOffset && ascii < 128 && reserved_[ascii]) {
          out.push_back(static_cast<char>(ascii));
          // The loop's own increment takes the third byte.
          i += 2;
          continue;
        }
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string Substitution::Replace(std::string_view name) const {
  if (rules_.literal) return mapLiteral(name, true);
  std::string s(name);
  if ((leading_ || trailing_) && s.find(' ') != std::string::npos) {
    static const std::string sym = symbolForSpace();
    // The group puts back the slash, or nothing at the start of the text. Leading runs first, so a
    // name of one space becomes a single symbol and the trailing pattern finds none left.
    if (leading_) re2::RE2::GlobalReplace(&s, *leading_, "\\1" + sym);
    if (trailing_) re2::RE2::GlobalReplace(&s, *trailing_, sym + "\\1");
  }
  return mapCodePoints(s, true);
}

std::string Substitution::Restore(std::string_view name) const {
  if (rules_.literal) return mapLiteral(name, false);
  return mapCodePoints(name, false);
}

// This set and those below are made on first call and never deleted, so the references stay valid
// until the process ends.
const Substitution& Fichier() {
  static const Substitution* s = new Substitution({.reserved = "\\\"<>'$`", .leading_space = true});
  return *s;
}

const Substitution& Jottacloud() {
  static const Substitution* s =
      new Substitution({.reserved = "\\\"<>*?:;|", .leading_space = true, .trailing_space = true});
  return *s;
}

const Substitution& OpenDrive() {
  static const Substitution* s =
      new Substitution({.reserved = "\\\"<>*?:|", .leading_space = true, .trailing_space = true});
  return *s;
}

const Substitution& PCloud() {
  static const Substitution* s = new Substitution({.reserved = "\\", .literal = true});
  return *s;
}

const Substitution& Premiumizeme() {
  static const Substitution* s = new Substitution({.reserved = "\\\"", .literal = true});
  return *s;
}

}  // namespace zorvex::lookalike

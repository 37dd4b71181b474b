#include "lib/jsonw/sax.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

namespace zorvex::jsonw::sax_internal {
namespace {

inline unsigned char Byte(const char* p) { return static_cast<unsigned char>(*p); }

inline bool Cont(const char* p, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
  const unsigned char c = Byte(p);
  return c >= lo && c <= hi;
}

// The length of the UTF-8 sequence at p (whose first byte is at least 0x80), 0 when it is not one
// (overlong forms, surrogates and code points beyond U+10FFFF are refused, as the parser does).
std::size_t Utf8Length(const char* p, const char* end) {
  const unsigned char c = Byte(p);
  const std::ptrdiff_t left = end - p;
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && Cont(p + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return 0;
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    return Cont(p + 1, lo, hi) && Cont(p + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return 0;
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    return Cont(p + 1, lo, hi) && Cont(p + 2) && Cont(p + 3) ? 4 : 0;
  }
  return 0;
}

// Four hex digits at p as a number, or -1.
int Hex4(const char* p, const char* end) {
  if (end - p < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; k++) {
    const char c = p[k];
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The escape after a backslash at p (p at the character after it), appended to out.
bool Escape(const char*& p, const char* end, std::string& out) {
  if (p == end) return false;
  switch (*p++) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return false;
  }
  const int hi = Hex4(p, end);
  if (hi < 0) return false;
  p += 4;
  std::uint32_t cp = static_cast<std::uint32_t>(hi);
  if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
    const int lo = Hex4(p + 2, end);
    if (lo < 0xDC00 || lo > 0xDFFF) return false;
    p += 6;
    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(lo) - 0xDC00);
  }
  AppendUtf8(out, cp);
  return true;
}

// The bytes that end a run of plain characters in a string: the quote, the backslash, control
// characters and the first bytes of UTF-8 sequences.
constexpr auto kSpecial = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; c++) t[c] = true;
  for (int c = 0x80; c < 0x100; c++) t[c] = true;
  t['"'] = t['\\'] = true;
  return t;
}();

}  // namespace

bool ScanString(const char*& p, const char* end, std::string& out) {
  out.clear();
  const char* run = p;  // the start of the characters not yet copied
  while (p != end) {
    if (!kSpecial[Byte(p)]) {
      ++p;
      continue;
    }
    const unsigned char c = Byte(p);
    if (c == '"') {
      out.append(run, p);
      ++p;
      return true;
    }
    if (c == '\\') {
      out.append(run, p);
      ++p;
      if (!Escape(p, end, out)) return false;
      run = p;
    } else if (c < 0x20) {
      return false;
    } else {
      const std::size_t n = Utf8Length(p, end);
      if (n == 0) return false;
      p += n;
    }
  }
  return false;
}

bool ScanNumber(const char*& p, const char* end, Number& n) {
  const char* start = p;
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end || *p < '0' || *p > '9') return false;
  bool whole = true;
  if (*p == '0') {
    ++p;
  } else {
    while (p != end && *p >= '0' && *p <= '9') ++p;
  }
  const char* digits_end = p;
  if (p != end && *p == '.') {
    whole = false;
    ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    while (p != end && *p >= '0' && *p <= '9') ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    whole = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end || *p < '0' || *p > '9') return false;
    while (p != end && *p >= '0' && *p <= '9') ++p;
  }
  if (whole) {
    if (negative) {
      std::int64_t v = 0;
      const auto r = std::from_chars(start, digits_end, v);
      if (r.ec == std::errc() && r.ptr == digits_end) {
        n.kind = Number::kInteger;
        n.i = v;
        return true;
      }
    } else {
      std::uint64_t v = 0;
      const auto r = std::from_chars(start, digits_end, v);
      if (r.ec == std::errc() && r.ptr == digits_end) {
        n.kind = Number::kUnsigned;
        n.u = v;
        return true;
      }
    }
    // Beyond 64 bits: the parser makes it a float; left to it.
    return false;
  }
  double d = 0;
  const auto r = std::from_chars(start, p, d);
  if (r.ec != std::errc() || r.ptr != p || !std::isfinite(d)) return false;
  n.kind = Number::kFloat;
  n.d = d;
  return true;
}

}  // namespace zorvex::jsonw::sax_internal

/*
 * Trims, escapes, encodes and decodes text and tidies paths, byte by byte except where Unicode
 * spaces are looked for. The trimming functions return a view and copy nothing, so the text must
 * outlive the result. The percent functions share one set of unreserved characters when encoding
 * and one reader of escapes when decoding; the strict decoder stops at a bad escape, the lenient
 * one copies it. The path functions rewrite text alone and do not look at the file system.
 */
#include "lib/strings/strings.h"

#include <utf8proc.h>

namespace zorvex::strings {
namespace {

bool IsUnicodeSpace(utf8proc_int32_t cp) {
  // U+0085 has to be named here: its category is control, so the separator test below would miss
  // it.
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  // Below 0x80 the switch is complete; this also turns away the -1 that cp holds when decoding
  // failed.
  if (cp < 0x80) return false;
  const utf8proc_category_t cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

const utf8proc_uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const utf8proc_uint8_t*>(s.data()); }

}  // namespace

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLowerASCII(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t n =
        utf8proc_iterate(Bytes(s) + start, static_cast<utf8proc_ssize_t>(s.size() - start), &cp);
    // Bytes that are not valid UTF-8 end the trimming and stay in the result.
    if (n <= 0 || !IsUnicodeSpace(cp)) break;
    start += static_cast<size_t>(n);
  }
  // From the back: find where the last character starts (at most 4 bytes back) and test it.
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) begin--;
    utf8proc_int32_t cp = -1;
    const utf8proc_ssize_t n = utf8proc_iterate(Bytes(s) + begin, static_cast<utf8proc_ssize_t>(end - begin), &cp);
    // The decoded character must fill all the bytes stepped over. For "a\xC2\xA0" begin goes from
    // 2 to 1, two bytes decode to U+00A0 and end becomes 1; for " \x80" one byte of two decodes,
    // so trimming stops.
    if (n != static_cast<utf8proc_ssize_t>(end - begin) || !IsUnicodeSpace(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string EscapeMarkup(std::string_view s, std::span<const MarkupRule> rules, bool replace_controls) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const MarkupRule* rule = nullptr;
    // The first rule for a byte wins, and rules come before the control test, so a rule can also
    // cover a control byte.
    for (const MarkupRule& r : rules) {
      if (r.c == c) {
        rule = &r;
        break;
      }
    }
    if (rule != nullptr) {
      // The replacement is not scanned again, so the '&' of "&lt;" is not escaped a second time.
      out += rule->with;
    } else if (replace_controls && static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  static constexpr MarkupRule kRules[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"}, {'\'', "&#39;"}, {'\0', "\xEF\xBF\xBD"},
  };
  return EscapeMarkup(s, kRules);
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void AppendEscape(std::string& out, unsigned char c) {
  out += '%';
  // c must be unsigned: a negative char would index before the table. '/' is 0x2F and gives "%2F".
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

// The byte of the escape at s[i] ("%XX"), or -1 when s[i] starts none.
int EscapeAt(std::string_view s, size_t i) {
  // Both digits must be inside s: "%4" at the end has i + 2 == s.size() and starts no escape.
  if (i + 2 >= s.size()) return -1;
  const int hi = HexDigitValue(s[i + 1]), lo = HexDigitValue(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else if (c == ' ') {
      // A real '+' goes to AppendEscape, so the two stay apart: "a b+c" gives "a+b%2Bc".
      out += '+';
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

std::string PercentEncode(std::string_view s, std::string_view also_keep) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A zero byte is escaped even when also_keep contains it.
    if (Unreserved(c) || (c != 0 && also_keep.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      AppendEscape(out, c);
    }
  }
  return out;
}

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space, std::string_view* bad) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      const int v = EscapeAt(s, i);
      if (v < 0) {
        // A view into s of at most three bytes, fewer at its end: "ab%4" reports "%4".
        if (bad) *bad = s.substr(i, 3);
        return std::nullopt;
      }
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += c == '+' && plus_is_space ? ' ' : c;
    }
  }
  return out;
}

std::string PercentDecodeLenient(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // After a bad '%' only that byte is consumed, so an escape right behind it still counts:
    // "%%41" gives "%A".
    const int v = c == '%' ? EscapeAt(s, i) : -1;
    if (v >= 0) {
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += c == '+' && plus_is_space ? ' ' : c;
    }
  }
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string EncodeHex(std::string_view bytes, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string EncodeHex(std::span<const std::byte> bytes, bool upper) {
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), upper);
}

std::optional<std::string> DecodeHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigitValue(hex[i]), lo = HexDigitValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

void AppendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // Lead bits first, then six bits per byte: U+00E9 gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 =
    // 0xA9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r <= 0x10FFFF) {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += "\xEF\xBF\xBD";  // not a code point
  }
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  if (rooted) out = "/";
  // Where ".." may no longer remove anything: after the leading "/" or after leading ".." elements.
  size_t dotdot = out.size();
  size_t i = rooted ? 1 : 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    // With nothing left to remove, ".." is skipped under a root ("/../a" gives "/a") and otherwise
    // kept, with dotdot moved behind it so that a later ".." does not remove it.
    if (elem == "..") {
      if (out.size() > dotdot) {
        // Drop the last element and the "/" before it.
        size_t cut = out.rfind('/');
        // For "/a/.." the slash found is the leading one, and the bound keeps it; for "a/.." there
        // is none, cut is 0 and the result becomes ".".
        if (cut == std::string::npos || cut < dotdot) cut = dotdot;
        out.resize(cut);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out += '/';
    out += elem;
  }
  if (out.empty()) return ".";
  return out;
}

std::string ConfinePath(std::string_view p) {
  // The added "/" makes the path rooted, so leading ".." elements vanish: "../../a/b" gives "a/b",
  // and ".." gives an empty string.
  std::string out = CleanPath("/" + std::string(p));
  out.erase(0, 1);
  return out;
}

}  // namespace zorvex::strings

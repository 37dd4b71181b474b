#include "lib/strings/strings.h"

#include <utf8proc.h>

namespace zorvex::strings {
namespace {

bool IsUnicodeSpace(utf8proc_int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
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
    if (n != static_cast<utf8proc_ssize_t>(end - begin) || !IsUnicodeSpace(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace zorvex::strings

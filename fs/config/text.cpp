#include <utf8proc.h>

#include "fs/config/config_internal.h"

namespace zorvex::config {
namespace {

// White space as the rest of the program's text handling sees it: ASCII blanks and controls
// \t \n \v \f \r, NEL, NO-BREAK SPACE and the Unicode separators.
bool IsSpace(utf8proc_int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
      return true;
    default:
      break;
  }
  if (cp < 0x80) return false;
  utf8proc_category_t cat = utf8proc_category(cp);
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

const utf8proc_uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const utf8proc_uint8_t*>(s.data()); }

}  // namespace

std::string_view trimSpace(std::string_view s) {
  // From the front, character by character.
  size_t start = 0;
  while (start < s.size()) {
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(Bytes(s) + start, static_cast<utf8proc_ssize_t>(s.size() - start), &cp);
    if (n <= 0 || !IsSpace(cp)) break;
    start += static_cast<size_t>(n);
  }
  // From the back: find where the last character starts (at most 4 bytes back) and test it.
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && end - begin < 4 && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) begin--;
    utf8proc_int32_t cp = -1;
    utf8proc_ssize_t n = utf8proc_iterate(Bytes(s) + begin, static_cast<utf8proc_ssize_t>(end - begin), &cp);
    if (n != static_cast<utf8proc_ssize_t>(end - begin) || !IsSpace(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(Bytes(s) + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

bool validUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(Bytes(s) + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zorvex::config

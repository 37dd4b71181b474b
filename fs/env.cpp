#include "fs/env.h"

#include <utf8proc.h>

#include <cstdlib>

namespace zorvex::fs {
namespace {

bool IsNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}


// Upper case of each character, "-" as "_". Bytes that are not UTF-8 are kept as they are.
std::string UpperUnderscore(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  size_t i = 0;
  while (i < s.size()) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p + i, static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
    if (n <= 0) {
      out += s[i++];
      continue;
    }
    // utf8proc maps ß to ẞ, which is not the simple Unicode upper case (ß has none).
    if (cp == '-') {
      cp = '_';
    } else if (cp != 0xDF) {
      cp = utf8proc_toupper(cp);
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(cp, buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    i += static_cast<size_t>(n);
  }
  return out;
}

}  // namespace

std::string OptionToEnv(std::string_view name) { return "ZORVEX_" + UpperUnderscore(name); }

std::string ConfigToEnv(std::string_view section, std::string_view name) {
  std::string s(section);
  s += '_';
  s += name;
  return "ZORVEX_CONFIG_" + UpperUnderscore(s);
}

std::string ExpandEnv(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        out += Getenv(std::string(s.substr(i + 2, close - i - 2)));
        i = close + 1;
        continue;
      }
    } else if (IsNameStart(s[i + 1])) {
      size_t j = i + 1;
      while (j < s.size() && IsNameChar(s[j])) j++;
      out += Getenv(std::string(s.substr(i + 1, j - i - 1)));
      i = j;
      continue;
    }
    out += s[i++];  // not a variable: keep the dollar sign
  }
  return out;
}

}  // namespace zorvex::fs

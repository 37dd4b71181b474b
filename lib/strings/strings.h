#pragma once
// Small text helpers, one definition each for the whole program.
//
// Thread-safety: pure functions.
#include <string>
#include <string_view>

namespace zorvex::strings {

// c in lower case when it is an ASCII capital letter; any other byte unchanged.
inline char ToLowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// s with its ASCII capital letters in lower case; every other byte (UTF-8 included) unchanged.
std::string ToLowerASCII(std::string_view s);

// s without ASCII white space (" \t\n\v\f\r") at either end.
std::string_view TrimSpace(std::string_view s);
// s without Unicode white space at either end: the ASCII white space, U+0085 (NEL), U+00A0
// (NO-BREAK SPACE) and the separators (categories Zs, Zl, Zp). Bytes that are not valid UTF-8 are
// not white space.
std::string_view TrimUnicodeSpace(std::string_view s);

// s safe as HTML text or a quoted attribute value: "&" "<" ">" "\"" "'" become "&amp;" "&lt;"
// "&gt;" "&#34;" "&#39;", and NUL becomes U+FFFD (a NUL is not allowed in an HTML document).
std::string HTMLEscape(std::string_view s);

}  // namespace zorvex::strings

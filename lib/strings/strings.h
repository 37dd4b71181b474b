#pragma once
// Small text helpers, one definition each for the whole program.
//
// Thread-safety: pure functions.
#include <cstddef>
#include <optional>
#include <span>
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

// One byte of markup and the text that stands for it.
struct MarkupRule {
  char c;
  std::string_view with;
};

// Markup escaping, the one loop for every markup writer: s with each byte named in rules replaced
// by its text (the first rule for a byte counts); with replace_controls, every other ASCII control
// byte but tab, line feed and carriage return becomes U+FFFD (XML 1.0 cannot carry them).
std::string EscapeMarkup(std::string_view s, std::span<const MarkupRule> rules, bool replace_controls = false);

// s safe as HTML text or a quoted attribute value: "&" "<" ">" "\"" "'" become "&amp;" "&lt;"
// "&gt;" "&#34;" "&#39;", and NUL becomes U+FFFD (a NUL is not allowed in an HTML document).
std::string HTMLEscape(std::string_view s);

// s as a URL query component (a form value): ASCII letters, digits and "-_.~" stay, the blank
// becomes "+", every other byte "%XX" (upper-case hex).
std::string QueryEscape(std::string_view s);

// s percent-encoded: ASCII letters, digits, "-._~" and the bytes of also_keep stay, every other
// byte becomes "%XX" (upper-case hex).
std::string PercentEncode(std::string_view s, std::string_view also_keep = {});

// The decoded form of s: each "%XX" (hex of either case) becomes its byte and, with plus_is_space,
// "+" a blank. A "%" without two hex digits after it makes the text undecodable: nullopt, and *bad
// (when given) the offending escape, at most three bytes of s.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space, std::string_view* bad = nullptr);
// As PercentDecode, but a "%" without two hex digits after it stays as it stands.
std::string PercentDecodeLenient(std::string_view s, bool plus_is_space);

// The value of a hex digit of either case, or -1.
int HexDigitValue(char c);
// The bytes as hex digits, two per byte (lower case unless upper).
std::string EncodeHex(std::string_view bytes, bool upper = false);
std::string EncodeHex(std::span<const std::byte> bytes, bool upper = false);
// The bytes the hex digits stand for (either case); nullopt for an odd length or a non-hex byte.
std::optional<std::string> DecodeHex(std::string_view hex);

// Appends the UTF-8 form of the code point r (1 to 4 bytes); a value above U+10FFFF appends
// U+FFFD instead.
void AppendUTF8(std::string& out, char32_t r);

// The shortest path that names the same place as p, by lexical processing of "/" paths: repeated
// "/" become one, "." elements go, an element followed by ".." goes with it, ".." directly under a
// leading "/" goes, a trailing "/" goes (except for "/" itself); an empty result is ".". ".." at
// the start of a relative path stays. (fspath::Clean is this for remote paths.)
std::string CleanPath(std::string_view p);

// p taken as a path below a root, for anything that must not reach outside it (a server's tree, a
// cache directory, a bucket store's account): cleaned with CleanPath as if it began with "/", so
// ".." never climbs above the root, and returned without that "/"; "" names the root itself.
//   "a/./b/" → "a/b"   "/../x" → "x"   "a/../../.." → ""   "//a//b" → "a/b"
std::string ConfinePath(std::string_view p);

}  // namespace zorvex::strings

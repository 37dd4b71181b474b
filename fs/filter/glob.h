#pragma once
// Glob translation for the filter: a glob to the regular expression that matches the same paths,
// and a file glob to the globs of the directories that can hold a match. Internal to the filter;
// declared here so the translation can be tested on its own.
//
// Thread-safety: pure functions; the compiled expressions are immutable and may be shared.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace re2 {
class RE2;
}

namespace zorvex::filter {

// Translates glob into an anchored expression and compiles it (RE2 syntax, "." also matching a
// line feed so that "**" spans any run). With ignore_case the expression begins with "(?i)". A
// leading "/" anchors the glob at the root ("^"); otherwise it matches at the root or after any
// "/" ("(^|/)"); error messages quote the glob without that "/".
// Errors: "too many stars in %q", "mismatched ']' in glob %q", "mismatched '[' and ']' in glob %q",
// "can't nest '{' '}' in glob %q", "mismatched '{' and '}' in glob %q", "trailing '\\' in glob %q"
// and "bad glob pattern %q (regexp %q): <compiler message>".
Result<std::shared_ptr<const re2::RE2>> globToRegexp(std::string_view glob, bool ignore_case);

// The globs of the directories that can hold a file matching glob, deepest first ("/a/b/*.txt" →
// "/a/b/", "/a/", "/"); the single glob "/**" when any directory may hold a match.
std::vector<std::string> globToDirGlobs(std::string_view glob);

// Matches path against re as a search anywhere in the path. A path that is not valid UTF-8 is
// matched with each invalid byte read as U+FFFD, so that "?", "*" and "**" still span it.
bool regexpMatch(const re2::RE2& re, std::string_view path);

// path with each byte that is not part of a valid UTF-8 sequence replaced by U+FFFD; path itself
// when it is valid.
std::string toValidUTF8(std::string_view path);
bool isValidUTF8(std::string_view s);

}  // namespace zorvex::filter

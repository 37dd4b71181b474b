/*
 * Turns a glob into a compiled regular expression, derives the directory globs that could hold a
 * match, and matches paths that may not be valid UTF-8. The translation is a single pass over the
 * bytes with a little state for pending stars, braces, brackets and escapes, and RE2 has the last
 * word on whether the result is valid. Matching takes the compiled expression and first repairs
 * the path if its bytes need it; the validity check and the repair share one sequence decoder.
 * Nothing is kept between calls except one constant expression.
 */
#include "fs/filter/glob.h"

#include <re2/re2.h>

#include "lib/gofmt/gofmt.h"

namespace zorvex::filter {

Result<std::shared_ptr<const re2::RE2>> globToRegexp(std::string_view glob, bool ignore_case) {
  std::string re;
  re.reserve(glob.size() * 2 + 8);
  if (ignore_case) re += "(?i)";
  if (!glob.empty() && glob.front() == '/') {
    glob.remove_prefix(1);
    re += '^';
  } else {
    re += "(^|/)";
  }

  int stars = 0;
  bool in_braces = false;
  int in_brackets = 0;
  bool escape = false;
  // Stars are counted rather than written at once, because the meaning depends on the length of
  // the run. In "a**b" the count reaches 2, and the "b" then makes this write ".*" before itself.
  auto flush_stars = [&]() -> Error {
    switch (stars) {
      case 0:
        break;
      case 1:
        re += "[^/]*";
        break;
      case 2:
        re += ".*";
        break;
      default:
        return errors::Errorf("too many stars in %q", glob);
    }
    stars = 0;
    return Error();
  };

  // Every character the glob gives special meaning is ASCII, so walking bytes treats each
  // multi-byte character exactly as walking whole characters would: it is copied unchanged.
  for (char c : glob) {
    // The backslash is already in the output, so copying the next byte completes the escape: "\*"
    // stays "\*" and is not counted as a star. No stars can be pending here, since the backslash
    // flushed them.
    if (escape) {
      re += c;
      escape = false;
      continue;
    }
    if (c != '*') ZX_RETURN_IF_ERROR(flush_stars());
    // Nesting is counted so that "[[:alpha:]]" ends at its second "]": the depth goes 1, 2, 1, 0.
    // A star in a class is copied here and never reaches the counter.
    if (in_brackets > 0) {
      re += c;
      if (c == '[') in_brackets++;
      if (c == ']') in_brackets--;
      continue;
    }
    switch (c) {
      case '*':
        stars++;
        break;
      case '?':
        re += "[^/]";
        break;
      case '[':
        re += c;
        in_brackets++;
        break;
      case ']':
        return errors::Errorf("mismatched ']' in glob %q", glob);
      case '\\':
        re += c;
        escape = true;
        break;
      case '{':
        if (in_braces) return errors::Errorf("can't nest '{' '}' in glob %q", glob);
        in_braces = true;
        re += '(';
        break;
      case '}':
        if (!in_braces) return errors::Errorf("mismatched '{' and '}' in glob %q", glob);
        in_braces = false;
        re += ')';
        break;
      case ',':
        re += in_braces ? '|' : ',';
        break;
      case '.':
      case '+':
      case '(':
      case ')':
      case '|':
      case '^':
      case '$':
        re += '\\';
        re += c;
        break;
      default:
        re += c;
        break;
    }
  }
  ZX_RETURN_IF_ERROR(flush_stars());
  // A backslash at the end would escape the closing "$" and leave the expression unanchored.
  if (escape) return errors::Errorf("trailing '\\' in glob %q", glob);
  if (in_brackets > 0) return errors::Errorf("mismatched '[' and ']' in glob %q", glob);
  if (in_braces) return errors::Errorf("mismatched '{' and '}' in glob %q", glob);
  re += '$';

  RE2::Options options;
  // A bad pattern is reported through the returned error below, so RE2 need not log it as well.
  options.set_log_errors(false);
  options.set_dot_nl(true);
  auto compiled = std::make_shared<const re2::RE2>(re, options);
  if (!compiled->ok()) {
    return errors::Errorf("bad glob pattern %q (regexp %q): %s", glob, re, compiled->error());
  }
  return std::shared_ptr<const re2::RE2>(std::move(compiled));
}

std::vector<std::string> globToDirGlobs(std::string_view glob) {
  // A brace group holding "**" or "/" can match at any depth.
  static const re2::RE2* const kDirBrace = new re2::RE2(R"({[^{}]*(\*\*|/)[^{}]*})");
  // The loop below cuts at slashes and would split such a group in the middle, as in "a{b/c,d}e",
  // so the answer is any directory.
  if (re2::RE2::PartialMatch(glob, *kDirBrace)) return {"/**"};

  std::string g;
  g.reserve(glob.size());
  // Runs of slashes become one, so "a//b///c" gives the parents of "a/b/c" and no empty path
  // parts.
  for (char c : glob) {
    if (c == '/' && !g.empty() && g.back() == '/') continue;
    g += c;
  }

  std::vector<std::string> out;
  for (;;) {
    size_t slash = g.rfind('/');
    size_t double_star = g.rfind("**");
    std::string formed;
    if (double_star != std::string::npos && (slash == std::string::npos || double_star > slash)) {
      g.resize(double_star);
      formed = g + "**/";
    } else if (slash != std::string::npos) {
      g.resize(slash);
      formed = g + "/";
    } else {
      break;
    }
    if (out.empty() || out.back() != formed) out.push_back(std::move(formed));
  }
  if (out.empty()) return {"/**"};
  return out;
}

namespace {

// The length of the valid UTF-8 sequence at s[i], or 0 when the byte there does not begin one.
// Overlong forms, surrogates and values above U+10FFFF are not valid.
size_t ValidSequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // These bounds apply to the second byte only. The lead bytes E0, ED, F0 and F4 narrow them to
  // shut out overlong forms, surrogates and values that are too large; later bytes use the full 80
  // to BF range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Has to come before the reads below, which would otherwise run past the end of a sequence that
  // is cut short.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; k++) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (size_t i = 0; i < s.size();) {
    size_t n = ValidSequenceLength(s, i);
    if (n == 0) {
      // These three bytes are U+FFFD in UTF-8. Only one input byte is skipped, so a cut-short
      // "\xE2\x82" yields two replacements, and a valid character right after a bad byte is kept.
      out += "\xEF\xBF\xBD";
      i++;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool regexpMatch(const re2::RE2& re, std::string_view path) {
  if (isValidUTF8(path)) return re2::RE2::PartialMatch(path, re);
  return re2::RE2::PartialMatch(toValidUTF8(path), re);
}

}  // namespace zorvex::filter

/*
 * Pins down the glob translation from three sides: the exact expression text, the exact error
 * messages, and which paths the compiled expression accepts. Directory globs and UTF-8 repair have
 * tables or checks of their own. The tests are independent of each other and mostly loop over a
 * table, naming the failing glob in the message.
 */
#include "fs/filter/glob.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace zorvex::filter {
namespace {

// Compares the pattern text, not just its behaviour, so a change in the translation shows up even
// if it matches the same paths. The backslash rows show that an escape passes through unchanged,
// while a bare "+" or "(" gains one.
TEST(GlobToRegexp, Translations) {
  struct Case {
    std::string glob;
    bool ignore_case;
    std::string want;
  };
  const Case cases[] = {
      {"*.jpg", false, R"((^|/)[^/]*\.jpg$)"},
      {"/dir/**", false, R"(^dir/.*$)"},
      {"file?.txt", false, R"((^|/)file[^/]\.txt$)"},
      {"x.{jpg,png}", false, R"((^|/)x\.(jpg|png)$)"},
      {"[a-z]*", false, R"((^|/)[a-z][^/]*$)"},
      {R"(a\*b)", false, R"((^|/)a\*b$)"},
      {"sub/**/*.txt", false, R"((^|/)sub/.*/[^/]*\.txt$)"},
      {"dir/", false, R"((^|/)dir/$)"},
      {"*.JPG", true, R"((?i)(^|/)[^/]*\.JPG$)"},
      {"/**", false, R"(^.*$)"},
      {"", false, R"((^|/)$)"},
      // Commas are literal outside a group; regexp metacharacters are escaped.
      {"a,b", false, R"((^|/)a,b$)"},
      {"(x)+|^$", false, R"((^|/)\(x\)\+\|\^\$$)"},
      // Inside a class everything is copied, stars included.
      {"[*?.]", false, R"((^|/)[*?.]$)"},
      {"a//b", false, R"((^|/)a//b$)"},
      {R"(\{x\})", false, R"((^|/)\{x\}$)"},
      {"caf\xC3\xA9?", false, "(^|/)caf\xC3\xA9[^/]$"},
  };
  for (const Case& c : cases) {
    auto re = globToRegexp(c.glob, c.ignore_case);
    // Ends the test on an error, because the next line dereferences the result.
    ASSERT_TRUE(re.ok()) << c.glob << ": " << re.error().Message();
    EXPECT_EQ((*re)->pattern(), c.want) << c.glob;
  }
}

// Most rows fail in the translator's own checks. "[]" and "[z-a]" have balanced brackets, so they
// get through to RE2, and the message then carries the expression and RE2's own text.
TEST(GlobToRegexp, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"***", R"(too many stars in "***")"},
      // The leading "/" is dropped before the glob is quoted.
      {"/***", R"(too many stars in "***")"},
      {"a***b", R"(too many stars in "a***b")"},
      {"a]", R"(mismatched ']' in glob "a]")"},
      {"[a", R"(mismatched '[' and ']' in glob "[a")"},
      {"{a,{b}}", R"(can't nest '{' '}' in glob "{a,{b}}")"},
      {"a}", R"(mismatched '{' and '}' in glob "a}")"},
      {"{a,b", R"(mismatched '{' and '}' in glob "{a,b")"},
      {R"(a\)", R"(trailing '\' in glob "a\\")"},
      {"[]", R"(bad glob pattern "[]" (regexp "(^|/)[]$"): missing ]: []$)"},
      {"[z-a]", R"(bad glob pattern "[z-a]" (regexp "(^|/)[z-a]$"): invalid character class range: z-a)"},
  };
  for (const auto& [glob, want] : cases) {
    auto re = globToRegexp(glob, false);
    ASSERT_FALSE(re.ok()) << glob;
    EXPECT_EQ(re.error().Message(), want) << glob;
  }
}

TEST(GlobToRegexp, Matching) {
  struct Case {
    std::string glob;
    std::string path;
    bool want;
  };
  const Case cases[] = {
      {"*.jpg", "a.jpg", true},
      {"*.jpg", "dir/sub/a.jpg", true},
      {"*.jpg", "a.jpg.txt", false},
      {"*.jpg", "ajpg", false},
      {"/*.jpg", "a.jpg", true},
      {"/*.jpg", "dir/a.jpg", false},
      {"file?.txt", "file1.txt", true},
      {"file?.txt", "file/.txt", false},
      {"file?.txt", "file\xC3\xA9.txt", true},  // one character of two bytes
      {"dir/**", "dir/a/b", true},
      {"dir/**", "x/dir/a", true},
      {"dir/**", "xdir/a", false},
      {"x.{jpg,png}", "x.png", true},
      {"x.{jpg,png}", "x.gif", false},
      {"a+b", "a+b", true},
      {"a+b", "aab", false},
      // Names that are not valid UTF-8, or hold a line feed, are still spanned by the wildcards.
      {"*", "\xFF.bin", true},
      {"?.bin", "\xFF.bin", true},
      {"/**", "a\nb", true},
      {"*", "a\nb", true},
  };
  for (const Case& c : cases) {
    auto re = globToRegexp(c.glob, false);
    ASSERT_TRUE(re.ok()) << c.glob;
    EXPECT_EQ(regexpMatch(**re, c.path), c.want) << c.glob << " vs " << c.path;
  }
  // The flag folds case for the whole glob, so an upper-case "*.JPG" accepts a lower-case name.
  auto re = globToRegexp("*.JPG", true);
  ASSERT_TRUE(re.ok());
  EXPECT_TRUE(regexpMatch(**re, "photo.jpg"));
}

TEST(GlobToDirGlobs, Derivations) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"/a/b/*.txt", {"/a/b/", "/a/", "/"}},
      {"a/b/*.txt", {"a/b/", "a/"}},
      {"sub/**/*.txt", {"sub/**/", "sub/"}},
      {"/dir/**", {"/dir/**/", "/dir/", "/"}},
      {"*.txt", {"/**"}},
      {"a{b/c,d}e", {"/**"}},
      {"a{b**,d}e", {"/**"}},
      {"a{b,d}/e", {"a{b,d}/"}},
      {"a//b///c", {"a/b/", "a/"}},
      {"**.txt", {"**/"}},
  };
  for (const auto& [glob, want] : cases) {
    EXPECT_EQ(globToDirGlobs(glob), want) << glob;
  }
}

TEST(ValidUTF8, ReplacesOnlyInvalidBytes) {
  EXPECT_TRUE(isValidUTF8("plain/caf\xC3\xA9/\xF0\x9F\x98\x80"));
  EXPECT_FALSE(isValidUTF8("\xC0\xAF"));          // overlong "/"
  EXPECT_FALSE(isValidUTF8("\xED\xA0\x80"));      // surrogate
  EXPECT_FALSE(isValidUTF8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(isValidUTF8("\xE2\x82"));          // cut short
  // The lone FF becomes one replacement, the valid C3 A9 is kept, and the unfinished E2 82 becomes
  // two, one for each byte.
  EXPECT_EQ(toValidUTF8("a\xFF/\xC3\xA9\xE2\x82"), "a\xEF\xBF\xBD/\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zorvex::filter

/*
 * Checks the text helpers against literal expected results, mostly through tables of input and
 * wanted output that one loop walks. The expectations are exact bytes, so they also fix the
 * choices callers may depend on: the case of hex digits, numeric rather than named quote entities,
 * and which bytes pass through untouched. Failures in the table loops print the input, which
 * identifies the row. The tests share no state and can run in any order.
 */
#include "lib/strings/strings.h"

#include <gtest/gtest.h>

namespace zorvex::strings {
namespace {

using namespace std::string_literals;

TEST(Strings, ToLowerASCII) {
  // "@" and "[" are the ASCII neighbours of "A" and "Z", and "`" comes just before "a", so a range
  // check that is off by one changes one of them.
  EXPECT_EQ(ToLowerASCII("MiXeD 09_Z@[`"), "mixed 09_z@[`");
  EXPECT_EQ(ToLowerASCII("\xC3\x84pfel"), "\xC3\x84pfel");  // only ASCII letters change
  EXPECT_EQ(ToLowerASCII('X'), 'x');
  EXPECT_EQ(ToLowerASCII('_'), '_');
}

TEST(Strings, TrimSpaceKinds) {
  // One input with the result of both trimmers, so that each row shows where they agree and where
  // only the Unicode one cuts.
  struct Case {
    std::string in, ascii, unicode;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", ""},
      {"  a b  ", "a b", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},  // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\xA8x\xC2\x85", "\xE2\x80\xA8x\xC2\x85", "x"},  // LINE SEPARATOR, NEL
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // a zero-width space is not white space
      {"\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9"},
      {" \xFF ", "\xFF", "\xFF"},                                // invalid UTF-8 is kept
      {"x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},                   // a cut sequence at the end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.ascii) << c.in;
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << c.in;
  }
}

TEST(Strings, HTMLEscape) {
  EXPECT_EQ(HTMLEscape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // A NUL would end the text for some readers and is an HTML parse error.
  EXPECT_EQ(HTMLEscape("a\0b"s), "a\xEF\xBF\xBD" "b");
}

TEST(Strings, EscapeMarkup) {
  // The second rule for "&" must lose to the first, so "never" may not turn up in any result. The
  // NUL rule shows that a rule can name a byte which ends a C string.
  static constexpr MarkupRule kRules[] = {{'&', "&amp;"}, {'"', "&quot;"}, {'&', "never"}, {'\0', "&#0;"}};
  struct Case {
    std::string in;
    bool controls;
    std::string want;
  } cases[] = {
      {"", false, ""},
      {"a&b\"c<", false, "a&amp;b&quot;c<"},
      {"x\0y"s, false, "x&#0;y"},
      // A rule goes before the control rule; tab, line feed and carriage return stay.
      {"\x01\0\t\n\r\x1F\x7F"s, true, "\xEF\xBF\xBD&#0;\t\n\r\xEF\xBF\xBD\x7F"},
      {"\x01", false, "\x01"},
      {"\xC3\xA9", true, "\xC3\xA9"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeMarkup(c.in, kRules, c.controls), c.want) << c.in;
}

TEST(Strings, QueryEscape) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"aZ09-_.~", "aZ09-_.~"},
      {"a b", "a+b"},
      {"a+b&c=d/e?f#g%", "a%2Bb%26c%3Dd%2Fe%3Ff%23g%25"},
      {"\xC3\xA9\x01\xFF", "%C3%A9%01%FF"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(QueryEscape(in), want) << in;
}

TEST(Strings, AppendUTF8) {
  // Mostly the first and last code points of each encoded length: 0x7F is the last of one byte,
  // 0x80 the first of two, 0x7FF and 0x800 the step to three, 0x10000 the first of four.
  const std::pair<char32_t, std::string> cases[] = {
      {U'a', "a"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFD, "\xEF\xBF\xBD"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
      {0x110000, "\xEF\xBF\xBD"},
  };
  for (const auto& [r, want] : cases) {
    // Starting from a non-empty string proves that the bytes are appended and do not replace what
    // is there.
    std::string out = "x";
    AppendUTF8(out, r);
    // The cast is needed because C++20 deletes the stream operator that would print a char32_t to
    // a narrow stream.
    EXPECT_EQ(out, "x" + want) << static_cast<uint32_t>(r);
  }
  std::string nul;
  AppendUTF8(nul, 0);
  // Built by count, since a string made from the literal "\0" alone would be empty.
  EXPECT_EQ(nul, std::string(1, '\0'));
}

TEST(Strings, PercentEncodeAndDecode) {
  EXPECT_EQ(PercentEncode("a b/c~d\xC3\xA9"), "a%20b%2Fc~d%C3%A9");
  EXPECT_EQ(PercentEncode("a b/c:d", "/:"), "a%20b/c:d");
  EXPECT_EQ(PercentEncode(std::string("a\0b", 3), std::string("\0", 1)), "a%00b");  // NUL is never kept

  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::optional<std::string> strict;
    std::string lenient;
    // The escape reported on failure, compared only in rows where strict is nullopt.
    std::string_view bad;
  };
  // For "%zz%41" strict decoding stops at "%zz" and reports it, while the lenient form keeps "%zz"
  // and still decodes "%41" to "A". The reported escape is shorter than three bytes where the
  // input ends early, as in "100%" and "%4".
  const Case cases[] = {
      {"a%20b%2fc%2F", false, "a b/c/", "a b/c/", ""},
      {"a+b", true, "a b", "a b", ""},
      {"a+b", false, "a+b", "a+b", ""},
      {"%C3%a9", false, "\xC3\xA9", "\xC3\xA9", ""},
      {"100%", false, std::nullopt, "100%", "%"},
      {"%4", false, std::nullopt, "%4", "%4"},
      {"%zz%41", false, std::nullopt, "%zzA", "%zz"},
      {"x%4g", true, std::nullopt, "x%4g", "%4g"},
  };
  for (const auto& c : cases) {
    std::string_view bad = "untouched";
    EXPECT_EQ(PercentDecode(c.in, c.plus_is_space, &bad), c.strict) << c.in;
    if (!c.strict) {
      EXPECT_EQ(bad, c.bad) << c.in;
    }
    EXPECT_EQ(PercentDecodeLenient(c.in, c.plus_is_space), c.lenient) << c.in;
  }
}

TEST(Strings, Hex) {
  // The length is given because the first byte is NUL; without it the view would be empty.
  EXPECT_EQ(EncodeHex(std::string_view("\x00\x7f\xff\xAB", 4)), "007fffab");
  EXPECT_EQ(EncodeHex(std::string_view("\x00\x7f\xff\xAB", 4), /*upper=*/true), "007FFFAB");
  const std::byte raw[] = {std::byte{0x12}, std::byte{0xef}};
  EXPECT_EQ(EncodeHex(std::span<const std::byte>(raw)), "12ef");
  EXPECT_EQ(DecodeHex("007fFFab"), std::string("\x00\x7f\xff\xab", 4));
  EXPECT_EQ(DecodeHex(""), std::string());
  // Valid digits but an odd count; the next input has an even count but no hex digits, so each
  // failure has a single cause.
  EXPECT_EQ(DecodeHex("abc"), std::nullopt);
  EXPECT_EQ(DecodeHex("zz"), std::nullopt);
  EXPECT_EQ(HexDigitValue('g'), -1);
  EXPECT_EQ(HexDigitValue('F'), 15);
}

TEST(Paths, ConfineNeverClimbsAboveTheRoot) {
  // In "a/../../b/./c" the first ".." removes "a", the second has nothing left to remove and is
  // dropped at the root, and "." goes, leaving "b/c". "..b" is an ordinary name, not a step up.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"/", ""},          {".", ""},           {"..", ""},
      {"a/./b/", "a/b"}, {"/../x", "x"},     {"a/../../..", ""},  {"//a//b", "a/b"},
      {"a/b/../c", "a/c"}, {"../../etc/passwd", "etc/passwd"}, {"a/..b", "a/..b"},
      {"a/../../b/./c", "b/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ConfinePath(in), want) << in;
}

TEST(Paths, CleanIsLexical) {
  struct Case {
    std::string in, want;
  };
  // In "a/b/../../.." two of the ".." use up "b" and "a", and the third stays because a relative
  // path may climb; under a leading "/" it is dropped instead, as in "/../a".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/..", "."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"../a", "../a"},
      {"../../a/..", "../.."},
      {"a/b/../../..", ".."},
      {"/a/b/", "/a/b"},
      {"abc/def/../ghi", "abc/ghi"},
      {"..a/b", "..a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zorvex::strings

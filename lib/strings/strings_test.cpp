#include "lib/strings/strings.h"

#include <gtest/gtest.h>

namespace zorvex::strings {
namespace {

using namespace std::string_literals;

TEST(Strings, ToLowerASCII) {
  EXPECT_EQ(ToLowerASCII("MiXeD 09_Z@[`"), "mixed 09_z@[`");
  EXPECT_EQ(ToLowerASCII("\xC3\x84pfel"), "\xC3\x84pfel");  // only ASCII letters change
  EXPECT_EQ(ToLowerASCII('X'), 'x');
  EXPECT_EQ(ToLowerASCII('_'), '_');
}

TEST(Strings, TrimSpaceKinds) {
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

}  // namespace
}  // namespace zorvex::strings

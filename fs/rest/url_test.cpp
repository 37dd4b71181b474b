/*
 * Checks form encoding, reference resolution, its error texts and path escaping through the public
 * functions. Most cases sit in tables of input and expected text, and a loop runs each row and
 * names the input when it fails. Error rows compare the complete message, so the wording and the
 * quoting are part of what is pinned down.
 */
#include "fs/rest/url.h"

#include <gtest/gtest.h>

namespace zorvex::rest {
namespace {

TEST(EncodeValues, SortedKeysAndQueryEscaping) {
  EXPECT_EQ(EncodeValues({}), "");
  EXPECT_EQ(EncodeValues({{"b", {"2"}}, {"a", {"1"}}}), "a=1&b=2");
  // "k ey" sorts before "q" and its one empty value still writes "k+ey=". The three values of "q"
  // keep their given order, and "ä" is escaped as its two UTF-8 bytes.
  EXPECT_EQ(EncodeValues({{"q", {"x y", "a&b=c", "ä/~"}}, {"k ey", {""}}}),
            "k+ey=&q=x+y&q=a%26b%3Dc&q=%C3%A4%2F~");
  EXPECT_EQ(QueryEscape("-_.~AZaz09 +%"), "-_.~AZaz09+%2B%25");
}

TEST(URLJoin, ResolvesByRFC3986) {
  // Normal examples of RFC 3986 section 5.4.1, and some of 5.4.2.
  const std::string base = "http://a/b/c/d;p?q";
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"./g/.", "http://a/b/c/g/"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"https://other.example/x/../y?z", "https://other.example/y?z"},
      // Characters a URL may not hold are escaped; escapes that are there stay.
      {"a b/ä", "http://a/b/c/a%20b/%C3%A4"},
      {"x%2Fy", "http://a/b/c/x%2Fy"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = URLJoin(base, c.ref);
    // Stops here on an error, because the next line dereferences the result.
    ASSERT_TRUE(got.ok()) << c.ref << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.ref;
  }
  EXPECT_EQ(*URLJoin("https://host", "file"), "https://host/file");
  // The trailing slash of the base keeps "api" in the result; without it "v1/items" would replace
  // that segment.
  EXPECT_EQ(*URLJoin("https://host:8080/api/", "v1/items"), "https://host:8080/api/v1/items");
}

// The message quotes the text that failed: the reference in most rows, the base in the last two.
// "relative/only" parses well and is refused only for want of a scheme.
TEST(URLJoin, Errors) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"http://a/", "%zz", "Error parsing \"%zz\" as URL: parse \"%zz\": invalid URL escape \"%zz\""},
      {"http://a/", "x%4", "Error parsing \"x%4\" as URL: parse \"x%4\": invalid URL escape \"%4\""},
      {"http://a/", "a\nb", "Error parsing \"a\\nb\" as URL: parse \"a\\nb\": net/url: invalid control character in URL"},
      {"http://a/", ":x", "Error parsing \":x\" as URL: parse \":x\": missing protocol scheme"},
      {"http://a/", "1:2", "Error parsing \"1:2\" as URL: parse \"1:2\": first path segment in URL cannot contain colon"},
      {"http://a/", "http://h:port/", "Error parsing \"http://h:port/\" as URL: parse \"http://h:port/\": invalid port \":port\" after host"},
      {"%zz", "x", "Error parsing \"%zz\" as URL: parse \"%zz\": invalid URL escape \"%zz\""},
      {"relative/only", "x", "Error parsing \"relative/only\" as URL: not an absolute URL"},
  };
  for (const auto& c : cases) {
    Result<std::string> got = URLJoin(c.base, c.ref);
    ASSERT_FALSE(got.ok()) << c.ref << " gave " << got.value_or("");
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// The last four rows settle when "./" is added: "a:b" and "a:b/c" have the colon before any slash,
// "a/b:c" and "/a:b" do not.
TEST(URLPathEscape, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"dir/file.txt", "dir/file.txt"},
      {"a b/c?d#e%f", "a%20b/c%3Fd%23e%25f"},
      {"-_.~$&+,/:;=@", "-_.~$&+,/:;=@"},
      {"!'()*\"<>\\^`{|}", "%21%27%28%29%2A%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"Ünïcode", "%C3%9Cn%C3%AFcode"},
      {"a:b", "./a:b"},
      {"a:b/c", "./a:b/c"},
      {"a/b:c", "a/b:c"},
      {"/a:b", "/a:b"},
  };
  for (const auto& c : cases) EXPECT_EQ(URLPathEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zorvex::rest

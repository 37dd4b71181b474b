/*
 * Checks how request targets and queries are taken apart and that a request built without a
 * connection has a usable body. The target and query tests compare decoded values with the raw
 * text and pin the error messages.
 */
#include "lib/httpserver/request.h"

#include <gtest/gtest.h>

namespace zorvex::httpserver {
namespace {

// The escaped slash in "c%2Fd" becomes a real one in path(), so only raw_path() still tells the
// two apart. A "+" stays as it is in a path.
TEST(Request, TargetForms) {
  struct Row {
    std::string target, path, raw_path, raw_query, host;
  } rows[] = {
      {"/", "/", "/", "", ""},
      {"/a%20b/c%2Fd?x=1&y", "/a b/c/d", "/a%20b/c%2Fd", "x=1&y", ""},
      {"/plus+stays?q=a+b", "/plus+stays", "/plus+stays", "q=a+b", ""},
      {"http://example.com:8080/p?k=v", "/p", "/p", "k=v", "example.com:8080"},
      {"http://example.com", "/", "/", "", "example.com"},
      {"*", "*", "*", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto r = Request::New("GET", row.target);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->path(), row.path);
    EXPECT_EQ(r->raw_path(), row.raw_path);
    EXPECT_EQ(r->raw_query(), row.raw_query);
    EXPECT_EQ(r->host(), row.host);
  }
  auto r = Request::New("GET", "/x?q=a+b&q=%41&empty=&flag");
  ASSERT_TRUE(r.ok());
  // In a query "+" is a blank, and a repeated key keeps its values in order.
  EXPECT_EQ(r->query().at("q"), (std::vector<std::string>{"a b", "A"}));
  EXPECT_EQ(r->QueryValue("empty"), "");
  EXPECT_TRUE(r->query().contains("flag"));
  EXPECT_EQ(r->QueryValue("missing"), "");

  struct Bad {
    std::string target, message;
  } bad[] = {
      {"/a%zzb", "invalid URL escape \"%zz\""},
      {"/a%4", "invalid URL escape \"%4\""},
      {"relative", "invalid request target \"relative\""},
      {"http:///nohost", "invalid request target \"http:///nohost\""},
  };
  for (const Bad& b : bad) {
    auto res = Request::New("GET", b.target);
    ASSERT_FALSE(res.ok()) << b.target;
    EXPECT_EQ(res.error().Message(), b.message);
  }
}

// Without "&" between them, "d=1;e=2" is a single pair and is lost whole. It is the second bad
// one, so the error names "%zz".
TEST(Request, ParseQueryKeepsGoodPairsAndReportsTheFirstBadOne) {
  auto q = ParseQuery("a=1&b=%zz&c=x%20y&d=1;e=2&a=2");
  EXPECT_EQ(q.values.at("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.values.at("c"), (std::vector<std::string>{"x y"}));
  EXPECT_FALSE(q.values.contains("b"));
  EXPECT_FALSE(q.values.contains("d"));
  EXPECT_EQ(q.err.Message(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(ParseQuery("").err);
}

TEST(Request, MadeInMemoryReadsItsBody) {
  auto r = Request::New("PUT", "/f");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(io::ReadAll(r->body()).value(), "");  // none given: empty
  // The request now owns this reader, which replaces the shared empty one.
  r->set_owned_body(std::make_unique<io::StringReader>("data"));
  EXPECT_EQ(io::ReadAll(r->body()).value(), "data");
  EXPECT_EQ(r->proto(), "HTTP/1.1");
}

}  // namespace
}  // namespace zorvex::httpserver

/*
 * Tests the directory listing and the embedded assets. The Directory tests first check the
 * computed leaves, links and query strings without a template, then run Serve through a response
 * recorder with the real template and with one that fails. Render is the shared path for the
 * latter: it builds a request, optionally puts it in a statistics group, and returns what was
 * recorded. The last test compares the embedded index page with its source file and exercises
 * seeking and opening.
 */
#include "cmd/serve/httplib/serve/dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "lib/httpserver/recorder.h"

namespace zorvex::httplib::serve {
namespace {

TEST(Directory, AddEntryLeavesAndURLs) {
  struct Case {
    const char* remote;
    bool dir;
    const char* leaf;
    const char* url;
  } cases[] = {
      {"a/b/c d", true, "c d/", "c%20d/"},
      {"a/b/c d", false, "c d", "c%20d"},
      {"x:y", false, "x:y", "./x:y"},
      {"sub/x:y", true, "x:y/", "./x:y/"},
      {"d/", true, "d/", "d/"},
      {"", true, "/", "/"},
      {".", false, "", ""},
      {"q?#%.txt", false, "q?#%.txt", "q%3F%23%25.txt"},
      {"$&+,;=@~-_", false, "$&+,;=@~-_", "$&+,;=@~-_"},
      {"caf\xC3\xA9", false, "caf\xC3\xA9", "caf%C3%A9"},
  };
  // No template is needed, since only Serve uses it.
  Directory d = NewDirectory("a/b", nullptr);
  // All cases go into one Directory, so entry i belongs to case i and the order of adding is
  // checked too.
  for (const auto& c : cases) d.AddEntry(c.remote, c.dir);
  ASSERT_EQ(d.Entries.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(d.Entries[i].remote, cases[i].remote);
    EXPECT_EQ(d.Entries[i].Leaf, cases[i].leaf) << cases[i].remote;
    EXPECT_EQ(d.Entries[i].URL, cases[i].url) << cases[i].remote;
  }
}

TEST(Directory, QueryIsFormEncodedAndAppended) {
  Directory d = NewDirectory("", nullptr);
  EXPECT_EQ(d.Title, "Directory listing of /");
  // The keys are given as b, a and come out as a, b. The "&" inside the value "2&3" becomes %26,
  // so it cannot be taken for a separator.
  d.SetQuery({{"b", {"x y"}}, {"a", {"1", "2&3"}}});
  EXPECT_EQ(d.Query, "?a=1&a=2%263&b=x+y");
  d.AddEntry("f", false);
  EXPECT_EQ(d.Entries.back().URL, "f?a=1&a=2%263&b=x+y");
  // An empty parameter list also drops the "?" and clears what the earlier call left.
  d.SetQuery({});
  EXPECT_EQ(d.Query, "");
}

struct Page {
  int status;
  http::Header header;
  std::string body;
};

// Serves d to a recorder. With a group, the transfer is counted under that name, so a test can
// read counts that other tests do not touch.
Page Render(const Directory& d, const char* group = nullptr) {
  auto req = httpserver::Request::New("GET", "/").value();
  if (group) req.set_context(accounting::WithStatsGroup(req.context(), group));
  httpserver::ResponseRecorder rec(req);
  d.Serve(rec.writer(), req);
  rec.Finish();
  return {rec.status(), rec.header(), rec.body()};
}

TEST(Directory, ServeRendersTheEscapedPage) {
  auto tmpl = GetTemplate();
  ASSERT_TRUE(tmpl.ok()) << tmpl.error().Message();
  // The angle brackets in the name show that the template escapes text, while the entry below
  // needs both URL and HTML escaping.
  Directory d = NewDirectory("<dir>", *tmpl);
  d.AddEntry("<dir>/a&b \"c\".txt", false);
  d.AddEntry("<dir>/sub", true);
  auto stats = accounting::NewStatsGroup("serve-dir-test");
  auto page = Render(d, "serve-dir-test");
  EXPECT_EQ(page.status, 200);
  // Stops the test here when the list is empty, because the next line reads element 0.
  ASSERT_EQ(stats->Transferred().size(), 1u) << "the page counts as a transfer";
  EXPECT_EQ(stats->Transferred()[0].Name, "<dir>");
  EXPECT_EQ(stats->GetTransfers(), 1);
  EXPECT_EQ(page.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.body,
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<title>Directory listing of /&lt;dir&gt;</title>\n</head>\n<body>\n"
            "<h1>Directory listing of /&lt;dir&gt;</h1>\n"
            "<a href=\"a&amp;b%20%22c%22.txt\">a&amp;b &#34;c&#34;.txt</a><br />\n"
            "<a href=\"sub/\">sub/</a><br />\n"
            "</body>\n</html>\n");
}

TEST(Directory, RenderFailureReplies500AndCountsTheError) {
  // Parsing accepts the unknown field; it fails only during execution, after the title has been
  // produced. The body check below therefore also shows that no partial page is sent.
  auto bad = Template::Parse("index", "{{.Title}}{{.NoSuchField}}");
  ASSERT_TRUE(bad.ok());
  int counted = 0;
  auto old = fs::CountError;
  fs::CountError = [&](const zorvex::Error&) { ++counted; };
  auto page = Render(NewDirectory("d", *bad));
  // The hook captures a local by reference, so it has to be put back before the test returns.
  fs::CountError = old;
  EXPECT_EQ(page.status, 500);
  EXPECT_EQ(page.body, "Failed to render template.\n");
  EXPECT_EQ(counted, 1);
}

TEST(Assets, IndexMatchesItsSourceAndSeeks) {
  std::ifstream in(ZORVEX_INDEX_HTML);
  std::stringstream want;
  want << in.rdbuf();
  // A source file that could not be opened would also read as empty, so this keeps the comparison
  // below from being meaningless.
  ASSERT_FALSE(want.str().empty());

  auto f = Assets().Open("/./index.html");
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE((*f)->IsDir());
  EXPECT_EQ((*f)->Size(), static_cast<int64_t>(want.str().size()));
  auto all = io::ReadAll(**f);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, want.str()) << "index.html changed: regenerate the bytes in data.cpp";

  // Backwards (restarts) and forwards (skips).
  ASSERT_EQ((*f)->Seek(10, io::kSeekStart).value(), 10);
  std::string part(5, '\0');
  ASSERT_FALSE(io::ReadFull(**f, io::AsWritableBytes(part)).err);
  EXPECT_EQ(part, want.str().substr(10, 5));
  // The last six bytes are "html>" and the newline, which the next read must return exactly.
  ASSERT_EQ((*f)->Seek(-6, io::kSeekEnd).value(), static_cast<int64_t>(want.str().size()) - 6);
  auto rest = io::ReadAll(**f);
  EXPECT_EQ(*rest, "html>\n");
  EXPECT_FALSE((*f)->Close());

  auto root = Assets().Open("");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE((*root)->IsDir());
  EXPECT_EQ((*root)->Readdir(), std::vector<std::string>{"index.html"});

  // The error names the cleaned path: "a/.." cancels out and leaves "/nope.html".
  auto missing = Assets().Open("a/../nope.html");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "open /nope.html: file does not exist");
  EXPECT_TRUE(errors::Is(missing.error(), ErrNotExist()));
}

}  // namespace
}  // namespace zorvex::httplib::serve

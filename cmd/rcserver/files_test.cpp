/*
 * Checks the file server by running its handler on requests built in memory and recording the
 * replies, with no socket involved. The Files fixture writes a small tree into a temporary
 * directory for each test and its Serve helper returns status, headers and body. The tests cover
 * redirects and listings, paths that try to climb out of the root, ranges and conditional
 * requests; the last one calls fileContentType directly.
 */
#include "cmd/rcserver/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "lib/httpserver/recorder.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::rcserver {
namespace {

using ::testing::HasSubstr;

// Every test gets its own tree and handler. "site" has an index file and "plain" has none, so the
// two directories exercise both ways of answering for a directory.
class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("hello.txt", "hello, world");
    Write("app.wasm", "\0asm");
    Write("site/index.html", "<p>index</p>");
    Write("site/style.css", "p {}");
    Write("plain/b.bin", std::string("\x01\x02\xff", 3));
    Write("plain/a", "just text");
    std::filesystem::create_directory(root_ + "/plain/sub");
    handler_ = FileServer(root_);
  }

  void Write(const std::string& name, const std::string& content) {
    // Parent directories are created on demand, which also makes root_ itself on the first call.
    std::filesystem::create_directories(std::filesystem::path(root_ + "/" + name).parent_path());
    std::ofstream(root_ + "/" + name, std::ios::binary) << content;
  }

  struct Got {
    int status;
    http::Header header;
    std::string body;
  };
  Got Serve(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {},
            const std::string& method = "GET") {
    auto req = httpserver::Request::New(method, path);
    // A path that does not parse fails the test here, naming the path, before the request is used.
    EXPECT_TRUE(req.ok()) << path;
    for (auto& [k, v] : headers) req->header().Set(k, v);
    httpserver::ResponseRecorder rec(*req);
    handler_(*req, rec.writer());
    rec.Finish();
    return {rec.status(), rec.header(), rec.body()};
  }

  // The served root lies one level down, so that the files beside it stay in the directory too.
  testutil::TempDir tmp_{"rcfiles"};
  // Must stay declared after tmp_, since members are initialised in declaration order and this one
  // reads it.
  std::string root_ = tmp_ / "root";
  httpserver::Handler handler_;
};

TEST_F(Files, FilesDirectoriesAndRedirects) {
  Got file = Serve("/hello.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello, world");
  EXPECT_EQ(file.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(file.header.Get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(file.header.Get("Last-Modified").empty());

  struct Redirect {
    std::string path, location;
  };
  // The expected locations are relative, so they hold under any base URL, and the last case shows
  // that the query survives.
  for (const Redirect& r : std::vector<Redirect>{{"/site", "site/"},
                                                 {"/site/index.html", "./"},
                                                 {"/hello.txt/", "../hello.txt"},
                                                 {"/site?x=1", "site/?x=1"}}) {
    Got got = Serve(r.path);
    EXPECT_EQ(got.status, 301) << r.path;
    EXPECT_EQ(got.header.Get("Location"), r.location) << r.path;
  }

  Got index = Serve("/site/");
  EXPECT_EQ(index.body, "<p>index</p>");
  EXPECT_EQ(index.header.Get("Content-Type"), "text/html; charset=utf-8");

  Got listing = Serve("/plain/");
  EXPECT_EQ(listing.status, 200);
  // Compares the whole page, which pins the sorted order and the final "/" on the directory in
  // both link and text.
  EXPECT_EQ(listing.body, "<pre>\n<a href=\"a\">a</a>\n<a href=\"b.bin\">b.bin</a>\n<a href=\"sub/\">sub/</a>\n</pre>\n");
}

TEST_F(Files, PathsNeverLeaveTheDirectory) {
  // A sibling of the root with the root's name as prefix, and a file above it.
  Write("../" + std::filesystem::path(root_).filename().string() + "-secret", "secret");
  // All four clean to "/hello.txt". "/a/../../hello.txt" works although there is no "a", because
  // ".." is resolved in the text before the file system is asked.
  for (const std::string path : {"/../hello.txt", "/a/../../hello.txt", "/./hello.txt", "//hello.txt"}) {
    Got got = Serve(path);
    EXPECT_EQ(got.status, 200) << path;
    EXPECT_EQ(got.body, "hello, world") << path;
  }
  const std::string sibling = "/../" + std::filesystem::path(root_).filename().string() + "-secret";
  // The path cleans to a name looked up inside the root, where no such file exists, although the
  // sibling beside the root does.
  EXPECT_EQ(Serve(sibling).status, 404);
  EXPECT_EQ(Serve("/nothere").body, "404 page not found\n");
  // The open fails with ENOTDIR here, not ENOENT, and must still read as a missing page.
  EXPECT_EQ(Serve("/hello.txt/x").status, 404);
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(Serve("/fifo").status, 403) << "special files are not read (a pipe would block)";
}

TEST_F(Files, RangesAndConditionalRequests) {
  struct Case {
    std::string range;
    int status;
    std::string body, content_range;
  };
  // The file holds 12 bytes, so valid positions are 0 to 11. For "bytes=7-9223372036854775807" the
  // sum of offset and limit would overflow int64, so the server compares the limit with the 5
  // bytes left instead. An end too large for int64 must still give the whole file.
  const std::vector<Case> cases = {
      {"bytes=0-4", 206, "hello", "bytes 0-4/12"},
      {"bytes=7-", 206, "world", "bytes 7-11/12"},
      {"bytes=-5", 206, "world", "bytes 7-11/12"},
      {"bytes=7-100", 206, "world", "bytes 7-11/12"},
      {"bytes=12-", 416, "", "bytes */12"},
      {"bytes=5-3", 416, "", "bytes */12"},
      {"bytes=7-9223372036854775807", 206, "world", "bytes 7-11/12"},
      {"bytes=0-99999999999999999999", 206, "hello, world", "bytes 0-11/12"},
      {"bytes=9223372036854775807-", 416, "", "bytes */12"},
      {"chars=1-2", 400, "", ""},
  };
  for (const Case& c : cases) {
    Got got = Serve("/hello.txt", {{"Range", c.range}});
    EXPECT_EQ(got.status, c.status) << c.range;
    // Bodies are compared for 206 only, as the other replies carry an error text that the table
    // leaves out.
    if (c.status == 206) { EXPECT_EQ(got.body, c.body) << c.range; }
    EXPECT_EQ(got.header.Get("Content-Range"), c.content_range) << c.range;
  }

  Got head = Serve("/hello.txt", {}, "HEAD");
  EXPECT_EQ(head.header.Get("Content-Length"), "12");
  EXPECT_EQ(head.body, "");

  const std::string modified = Serve("/hello.txt").header.Get("Last-Modified");
  // Sending the server's own date back must give 304: both sides count whole seconds, and an equal
  // time counts as not modified.
  EXPECT_EQ(Serve("/hello.txt", {{"If-Modified-Since", modified}}).status, 304);
  EXPECT_EQ(Serve("/hello.txt", {{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}).status, 200);
  // A date that cannot be parsed is ignored, so the file is sent in full.
  EXPECT_EQ(Serve("/hello.txt", {{"If-Modified-Since", "yesterday"}}).status, 200);
}

TEST(FileContentType, ByNameThenContent) {
  struct Case {
    const char* name;
    std::string head;
    const char* want;
  };
  // The last two rows differ in where the sequence breaks: 0xC3 is cut off by the end of the
  // sample and passes as text, while 0xE9 is followed by "!", which is no continuation byte, so
  // the content counts as binary.
  const std::vector<Case> cases = {
      {"app.wasm", std::string("\0asm", 4), "application/wasm"},
      {"main.js", "", "application/javascript"},
      {"index.html", "", "text/html; charset=utf-8"},
      {"README", "plain words\n", "text/plain; charset=utf-8"},
      {"blob", std::string("\x00\x01", 2), "application/octet-stream"},
      {"cut", "caf\xc3", "text/plain; charset=utf-8"},
      {"latin1", "caf\xe9!", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(fileContentType(c.name, c.head), c.want) << c.name;
}

}  // namespace
}  // namespace zorvex::rcserver

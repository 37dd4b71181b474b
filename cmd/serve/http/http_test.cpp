#include "cmd/serve/http/http.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fs/fstest/memfs/memfs.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/test_util.h"

namespace zorvex::cmd::serve::http_ {
namespace {

struct Reply {
  int status;
  http::Header header;
  std::string body;
};

class HTTPServe : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("hello.txt", "hello world, this is a file");
    Put("dir/sub/deep.txt", "deep");
    Put("dir/a.bin", "x");
    Put("noext", "<html><body>sniffed</body></html>");
    Put("odd.zzqq", "plain");
    srv = newServer(f, nullptr);
  }
  void Put(const std::string& remote, std::string_view content) {
    ASSERT_TRUE(f->WriteObject(Context(), remote, content, Time::Unix(1600000000)).ok());
  }
  Reply Do(const char* method, const std::string& path, std::vector<std::pair<std::string, std::string>> h = {}) {
    auto req = httpserver::Request::New(method, path).value();
    for (auto& [k, v] : h) req.header().Set(k, v);
    httpserver::ResponseRecorder rec(req);
    srv->handler(req, rec.writer());
    rec.Finish();
    return {rec.status(), rec.header(), rec.body()};
  }

  memfs::MemFsPtr f = memfs::New();
  std::unique_ptr<server> srv;
};

TEST_F(HTTPServe, ListsDirectories) {
  auto root = Do("GET", "/");
  ASSERT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("Directory listing of /<"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("href=\"dir/\""), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("href=\"hello.txt\""), std::string::npos);
  EXPECT_EQ(root.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(root.header.Get("Server"), "zorvex/v1.49.4");

  auto dir = Do("GET", "/dir/");
  ASSERT_EQ(dir.status, 200);
  EXPECT_NE(dir.body.find("Directory listing of /dir<"), std::string::npos) << dir.body;
  EXPECT_NE(dir.body.find("href=\"sub/\""), std::string::npos);
  EXPECT_NE(dir.body.find("href=\"a.bin\""), std::string::npos);

  EXPECT_EQ(Do("HEAD", "/dir/").status, 200);
}

TEST_F(HTTPServe, ErrorReplies) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
    bool headers;  // Accept-Ranges and Server are set
  } cases[] = {
      {"GET", "/missing/", 404, "Directory not found\n", true},
      {"GET", "/hello.txt/", 404, "Not a directory\n", true},
      {"GET", "/missing.txt", 404, "File not found\n", true},
      {"GET", "/dir", 404, "Not a file\n", true},
      {"POST", "/hello.txt", 405, "Method not allowed\n", false},
      {"PUT", "/hello.txt", 405, "Method not allowed\n", false},
      {"DELETE", "/", 405, "Method not allowed\n", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    auto r = Do(tc.method, tc.path);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.header.Has("Accept-Ranges"), tc.headers);
    EXPECT_EQ(r.header.Has("Server"), tc.headers);
  }
}

TEST_F(HTTPServe, FilesHeadRangesAndTypes) {
  f->ResetCalls();
  auto head = Do("HEAD", "/hello.txt");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Content-Length"), "27");
  EXPECT_EQ(head.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(f->Calls(memfs::Op::kOpen), 0) << "HEAD opens nothing";

  auto get = Do("GET", "/hello.txt");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "hello world, this is a file");
  EXPECT_EQ(get.header.Get("Last-Modified"), "Sun, 13 Sep 2020 12:26:40 GMT");

  auto part = Do("GET", "/hello.txt", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "hello worl");
  EXPECT_EQ(part.header.Get("Content-Range"), "bytes 0-9/27");
  EXPECT_EQ(part.header.Get("Content-Length"), "10");

  EXPECT_EQ(Do("GET", "/hello.txt", {{"Range", "bytes=30-"}}).status, 416);
  EXPECT_EQ(Do("GET", "/hello.txt", {{"If-Modified-Since", "Sun, 13 Sep 2020 12:26:40 GMT"}}).status, 304);

  EXPECT_EQ(Do("GET", "/noext").header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Do("GET", "/odd.zzqq").header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(Do("GET", "/dir/sub/deep.txt").body, "deep");
}

TEST_F(HTTPServe, ListingFailureIsA500) {
  f->InjectError(memfs::Op::kList, errors::New("boom"), -1);
  srv = newServer(f, nullptr);  // a fresh VFS: nothing cached
  auto r = Do("GET", "/dir/");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Failed to list directory.\n");
  EXPECT_EQ(r.header.Get("Server"), "zorvex/v1.49.4");
}

// The server listening on 127.0.0.1 with the header limit given (0: the default); its port.
int Listen(std::unique_ptr<server>& srv, const fs::FsPtr& f, int max_header_bytes = 0) {
  srv.reset();
  httplib::Options o = httplib::DefaultHTTPOptions();
  o.ListenAddr = "127.0.0.1:0";
  if (max_header_bytes > 0) o.MaxHeaderBytes = max_header_bytes;
  srv = newServer(f, &o);
  EXPECT_FALSE(srv->Serve());
  std::string url = srv->URL();
  return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

TEST_F(HTTPServe, ANulInANameIsRefused) {
  const int port = Listen(srv, f);
  for (const char* target : {"/hello.txt%00.jpg", "/dir%00/a.bin", "/dir/%00"}) {
    for (const char* method : {"GET", "HEAD"}) {
      SCOPED_TRACE(std::string(method) + " " + target);
      httpserver::testing::RawConn c(port);
      c.Send(std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
      c.WaitClosed();
      EXPECT_EQ(httpserver::testing::StatusOf(c.got()), 400) << c.got();
    }
  }
}

TEST_F(HTTPServe, HostileRequestsLeaveTheServerServing) {
  for (int limit : {0, 2 << 20}) {
    SCOPED_TRACE(limit);
    const int port = Listen(srv, f, limit);
    httpserver::testing::ExpectSurvivesHostileRequests(port, "/hello.txt", limit > 0, "/hello.txt", 200);
  }
}

// A file whose type is guessed from its first bytes is still checked against the remote's hash:
// whole and typed when it matches; cut short, so that the client sees a failed transfer, when
// the bytes read are not those the remote's hash describes.
TEST_F(HTTPServe, AFileTypedFromItsBytesIsStillChecked) {
  const std::string page = "<html><body>" + std::string(3000, 'x') + "</body></html>";
  Put("page", page);
  f->ResetCalls();
  auto good = Do("GET", "/page");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(good.body, page);
  EXPECT_EQ(f->Calls(memfs::Op::kHash), 1) << "the check was made";

  // The stored file changes before the remote gives its digest: the read no longer matches it.
  std::atomic<bool> changed{false};
  f->SetHook([&](memfs::Op op, const std::string&) {
    if (op == memfs::Op::kHash && !changed.exchange(true)) Put("page", std::string(page.size(), 'y'));
    return Error();
  });
  const int port = Listen(srv, f);
  httpserver::testing::Client client;
  auto r = client.Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/page"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], std::to_string(page.size()));
  EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(r.code);
  EXPECT_LT(r.body.size(), page.size());
  EXPECT_TRUE(changed.load());
  f->SetHook(nullptr);
}

}  // namespace
}  // namespace zorvex::cmd::serve::http_

/*
 * Tests the HTTP server behind the command at two levels. One fixture fills an in-memory remote
 * and mostly calls handler directly with a recorded reply, which skips the router and the network;
 * the other serves a temporary local directory. Where behaviour shows only on a connection, such
 * as a reply cut short, Listen puts the fixture's server on a free local port and a client or raw
 * connection talks to it. The local tests also watch the log to tell whether bytes went out inside
 * the kernel or were read by the process.
 */
#include "cmd/serve/http/http.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "backend/crypt/crypt.h"
#include "backend/local/local.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fstest/logcapture.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"
#include "fs/config/configmap/configmap.h"
#include "lib/testutil/files.h"
#include "lib/testutil/tempdir.h"
#include "lib/httpserver/recorder.h"
#include "lib/httpserver/test_util.h"

namespace zorvex::cmd::serve::http_ {
namespace {

struct Reply {
  int status;
  http::Header header;
  std::string body;
};

// Holds the remote and the server for the handler tests. srv is declared after f and so is
// destroyed first, stopping its handlers before the fixture's reference to the remote goes.
class HTTPServe : public ::testing::Test {
 protected:
  void SetUp() override {
    Put("hello.txt", "hello world, this is a file");
    Put("dir/sub/deep.txt", "deep");
    Put("dir/a.bin", "x");
    // No extension, so the type has to be guessed from the bytes; odd.zzqq is the opposite case,
    // an extension with no known type.
    Put("noext", "<html><body>sniffed</body></html>");
    Put("odd.zzqq", "plain");
    srv = newServer(f, nullptr);
  }
  void Put(const std::string& remote, std::string_view content) {
    // 1600000000 is 2020-09-13 12:26:40 UTC, which the Last-Modified and 304 checks rely on.
    ASSERT_TRUE(f->WriteObject(Context(), remote, content, Time::Unix(1600000000)).ok());
  }
  // Runs one request through handler in the calling thread and returns the recorded result. Set
  // replaces an earlier value, so a header name given twice keeps the last one. The recorder is
  // finished before its fields are read.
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

  // Range ends are inclusive: 0-9 is 10 of the file's 27 bytes. Further down, a start of 30 lies
  // past the end and gives 416.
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
  // serveDir gives this same text whether the lookup or the listing fails, so the test holds
  // whichever of them meets the injected error first.
  EXPECT_EQ(r.body, "Failed to list directory.\n");
  EXPECT_EQ(r.header.Get("Server"), "zorvex/v1.49.4");
}

// The server listening on 127.0.0.1 with the header limit given (0: the default); its port.
int Listen(std::unique_ptr<server>& srv, const fs::FsPtr& f, int max_header_bytes = 0) {
  // Stops the old server, if there is one, and waits for its handlers before a new one takes its
  // place.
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
  // %00 decodes to a NUL byte, at which a C string ends: the first target could otherwise be taken
  // for hello.txt though it ends in .jpg. A raw connection sends the target just as written here.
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
  // 0 keeps the default header limit and 2 << 20 sets 2 MiB; the flag passed on tells the helper
  // which of the two is in force.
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
  // The hook runs on the server's threads, hence the atomic. exchange lets only the first hash
  // request rewrite the file, and the new content has the same length, so the size cannot reveal
  // the change and only the digest can. The empty Error reports no failure of its own.
  f->SetHook([&](memfs::Op op, const std::string&) {
    if (op == memfs::Op::kHash && !changed.exchange(true)) Put("page", std::string(page.size(), 'y'));
    return Error();
  });
  const int port = Listen(srv, f);
  httpserver::testing::Client client;
  auto r = client.Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/page"});
  // The status and full length have gone out before the mismatch is found, so ending the body
  // early is the sign left to give, which curl reports as a partial file.
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-length"], std::to_string(page.size()));
  EXPECT_EQ(r.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(r.code);
  EXPECT_LT(r.body.size(), page.size());
  EXPECT_TRUE(changed.load());
  // The hook refers to the locals changed and page, so it must be gone before they are.
  f->SetHook(nullptr);
}

// Files of the local disk go out from the file itself (sendfile): bytes and ranges are the file's,
// a file changed or cut while it goes out ends the reply short, and a remote that transforms the
// bytes (crypt) or is not the local disk is read as before.
class LocalFileServe : public ::testing::Test {
 protected:
  // Log text that tells the two ways of sending apart: expected for plain local files, and
  // required to be absent for crypt and the in-memory remote.
  static constexpr std::string_view kMoved = "bytes may be moved from the file inside the kernel";

  void SetUp() override {
    auto r = backend::local::NewFsFromOptions("local", dir.path(), backend::local::Options{});
    ASSERT_FALSE(r.err) << r.err.Message();
    local = r.fs;
  }
  // n bytes that differ from one offset to the next (a piece sent twice or out of place shows).
  static std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < n; ++i) {
      x = x * 1103515245 + 12345;
      // Bits 16 to 23 are kept because the low byte of such a generator repeats every 256 steps,
      // which would hide a piece moved by a multiple of 256. These bits repeat only after 2^24 =
      // 16777216 bytes, more than the largest file compared in full.
      s[i] = static_cast<char>(x >> 16);
    }
    return s;
  }
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir.path() + "/" + name;
    testutil::WriteFile(path, content);
    return path;
  }
  std::string URL(int port, const std::string& name) { return "http://127.0.0.1:" + std::to_string(port) + "/" + name; }

  testutil::TempDir dir{"serve-http-local"};
  fs::FsPtr local;
  std::unique_ptr<server> srv;
};

TEST_F(LocalFileServe, BytesAndRangesAreTheFiles) {
  // Past one piece of the kernel's sends, within the end held back, and typed from its bytes.
  const std::string big = Pattern(9 * 1024 * 1024 + 12345), small = Pattern(5000, 2);
  const std::string sniffed = "<html><body>" + Pattern(70000, 3) + "</body></html>";
  Write("big.bin", big);
  Write("small.bin", small);
  Write("page", sniffed);
  fstest::LogCapture log;
  const int port = Listen(srv, local);
  httpserver::testing::Client client;
  for (const auto* content : {&big, &small, &sniffed}) {
    const std::string name = content == &big ? "big.bin" : content == &small ? "small.bin" : "page";
    SCOPED_TRACE(name);
    auto whole = client.Do({.url = URL(port, name)});
    EXPECT_EQ(whole.code, CURLE_OK);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == *content) << "whole file differs";
  }
  struct Case {
    std::string range;
    int64_t first, length;
  };
  const int64_t size = static_cast<int64_t>(big.size());
  // big is 9449529 bytes long. The second range holds 8500000 - 100 + 1 = 8499901 bytes, the
  // open-ended one 449529, and the suffix form starts at offset 9379529.
  for (const Case& c : {Case{"bytes=0-0", 0, 1}, Case{"bytes=100-8500000", 100, 8499901},
                        Case{"bytes=9000000-", 9000000, size - 9000000}, Case{"bytes=-70000", size - 70000, 70000}}) {
    SCOPED_TRACE(c.range);
    auto part = client.Do({.url = URL(port, "big.bin"), .headers = {"Range: " + c.range}});
    EXPECT_EQ(part.status, 206);
    EXPECT_TRUE(part.body == big.substr(static_cast<size_t>(c.first), static_cast<size_t>(c.length)))
        << "range differs, " << part.body.size() << " bytes";
  }
  // Two ranges come back as one multipart body with a boundary between the parts, so the test
  // searches for each piece and for a part header instead of comparing the whole.
  auto multi = client.Do({.url = URL(port, "big.bin"), .headers = {"Range: bytes=10-19,9000000-9000009"}});
  EXPECT_EQ(multi.status, 206);
  EXPECT_NE(multi.body.find(big.substr(10, 10)), std::string::npos);
  EXPECT_NE(multi.body.find("Content-Range: bytes 9000000-9000009/" + std::to_string(size) + "\r\n"), std::string::npos);
  EXPECT_NE(multi.body.find(big.substr(9000000, 10)), std::string::npos);
  EXPECT_TRUE(log.Has(kMoved)) << log.All();
}

TEST_F(LocalFileServe, AFileChangedOrCutWhileSentEndsTheReplyShort) {
  // Larger than what the sockets hold, so the change comes while the file is still going out.
  constexpr size_t kSize = 48 * 1024 * 1024;
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
  };
  const Case cases[] = {
      {"rewritten in place",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string other = Pattern(kSize, 9);
         // Writes the same number of bytes into the same file, so its size gives no hint of the
         // change; the modification time set below does.
         ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 0), static_cast<ssize_t>(other.size()));
         // A time of its own, whatever the file system's clock granularity.
         const struct timespec times[2] = {{1'400'000'000, 0}, {1'400'000'000, 0}};
         ASSERT_EQ(::futimens(fd, times), 0);
         ::close(fd);
       }},
      {"truncated", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), kSize / 3), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write("moving.bin", Pattern(kSize));
    const int port = Listen(srv, local);
    httpserver::testing::RawConn conn(port);
    ASSERT_TRUE(conn.Send("GET /moving.bin HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    // Once the head is in, the full length has been promised, so the change below can no longer be
    // answered with a different Content-Length.
    const std::string head = conn.ReadUntil("\r\n\r\n");
    ASSERT_EQ(httpserver::testing::StatusOf(head), 200) << head.substr(0, 200);
    ASSERT_NE(head.find("Content-Length: " + std::to_string(kSize)), std::string::npos);
    c.change(path);
    EXPECT_TRUE(conn.WaitClosed(std::chrono::seconds(60)));
    // got() includes the reply head; adding 4 skips the "\r\n\r\n" that ends it, so only body
    // bytes are counted.
    const size_t body = conn.got().size() - (conn.got().find("\r\n\r\n") + 4);
    EXPECT_LT(body, kSize) << "the reply claimed the whole file";
    srv.reset();
  }
}

TEST_F(LocalFileServe, TransformedOrNonLocalBytesAreRead) {
  backend::local::Register();
  backend::crypt::Register();
  const std::string plain = Pattern(3 * 1024 * 1024 + 7, 4);
  // Written through crypt, so the disk holds the encrypted form.
  auto settings = std::make_shared<configmap::Simple>(configmap::Simple{
      {"remote", dir.path()}, {"filename_encryption", "off"}, {"password", obscure::MustObscure("pw")}});
  fs::NewFsResult c = backend::crypt::NewFs(Context(), "secret", "", settings);
  ASSERT_FALSE(c.err) << c.err.Message();
  auto src = object::NewStaticObjectInfo("secret.bin", Time::Unix(1600000000), static_cast<int64_t>(plain.size()), true,
                                         std::nullopt, nullptr);
  io::StringReader in(plain);
  ASSERT_TRUE(c.fs->Put(Context(), in, src, {}).ok());
  // With name encryption off crypt still adds ".bin", hence the doubled suffix on disk. The check
  // proves that the stored bytes differ from the plain ones, so sending the file as it lies there
  // would fail the comparison below.
  ASSERT_NE(testutil::ReadFile(dir.path() + "/secret.bin.bin"), plain);

  fstest::LogCapture log;
  httpserver::testing::Client client;
  const int port = Listen(srv, c.fs);
  auto got = client.Do({.url = URL(port, "secret.bin")});
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == plain) << "crypt gave other bytes, " << got.body.size();

  memfs::MemFsPtr mem = memfs::New();
  ASSERT_TRUE(mem->WriteObject(Context(), "m.bin", plain, Time::Unix(1600000000)).ok());
  // Listen replaces the crypt server, but the same log capture goes on, so the last check covers
  // both replies.
  const int mport = Listen(srv, mem);
  auto fromMem = client.Do({.url = URL(mport, "m.bin")});
  EXPECT_TRUE(fromMem.body == plain);
  EXPECT_FALSE(log.Has(kMoved)) << log.All();
}

}  // namespace
}  // namespace zorvex::cmd::serve::http_

/*
 * Runs the server on a loopback port over a temporary directory and drives it from outside with
 * curl, a raw socket and, where installed, cadaver, davfs2 and litmus. The fixture fills the
 * served root, starts the server with the options a test picks and turns each curl run into a
 * status and a body. Tests then compare the replies with what they expect and, where files should
 * change or stay, look at the disk itself. Start has to come before the first request, since it
 * sets the URL. Two plain tests call the If header parser and the hash choice directly.
 */
#include "cmd/serve/webdav/webdav.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "backend/local/local.h"
#include "fs/resolve.h"
#include "lib/httpserver/test_util.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::cmd::serve::webdav {
namespace {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as empty, so where absence matters the tests ask exists()
// instead.
std::string ReadFile(const stdfs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Makes one shell argument of s. Nothing can be escaped inside single quotes, so each quote in s
// closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string o = "'";
  for (char c : s) {
    if (c == '\'') {
      o += "'\\''";
    } else {
      o += c;
    }
  }
  return o + "'";
}

// A well-formed body nested n levels deep.
std::string Nested(int n) {
  std::string s = "<D:propfind xmlns:D=\"DAV:\">";
  for (int i = 0; i < n; ++i) s += "<a>";
  for (int i = 0; i < n; ++i) s += "</a>";
  return s + "</D:propfind>";
}

// A status of 0 means curl reported none, so it matches no status a test expects.
struct Reply {
  int status = 0;
  std::string body;
};

// Runs a shell command and gives its standard output.
std::string Shell(const std::string& cmd) {
  // Stays empty if the shell cannot be started. The exit status is not handed back, so callers
  // judge by the output.
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Serves only "root" below the temporary directory. Scripts, downloads and client directories go
// beside it, so they do not turn up in the served tree.
class WebDAVServe : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs before each test, so registering has to stand repetition. Start needs it to open a
    // plain path as a remote.
    backend::local::Register();
    stdfs::create_directories(dir_ / "root" / "dir" / "sub");
    Write("hello.txt", "hello world");
    Write("dir/a.txt", "aaa");
  }
  void TearDown() override {
    // Null when a test skipped before Start or has already closed the server itself.
    if (srv_) srv_->Close();
    srv_.reset();
  }
  void Write(const std::string& rel, const std::string& data) { std::ofstream(dir_ / "root" / rel) << data; }
  std::string Root() const { return (dir_ / "root").string(); }

  // With with_fs false the server gets a null remote, as the proxy mode expects.
  void Start(ETagChoice etag = {}, bool disable_dir_list = false, const proxy::Options* popt = nullptr,
             bool with_fs = true) {
    fs::FsPtr f;
    if (with_fs) {
      auto r = fs::NewFs(Context(), Root());
      ASSERT_FALSE(r.err) << r.err.Message();
      f = r.fs;
    }
    httplib::Options o = httplib::DefaultHTTPOptions();
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The URL is
    // therefore read only after serve().
    o.ListenAddr = "127.0.0.1:0";
    if (max_header_bytes_ > 0) o.MaxHeaderBytes = max_header_bytes_;
    auto s = WebDAV::New(f, &o, etag, disable_dir_list, popt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    ASSERT_FALSE(srv_->serve());
    url_ = srv_->URL();
    // Tests append paths that begin with "/", so a final slash here would double it.
    if (url_.ends_with("/")) url_.pop_back();
  }

  // curl with the arguments (already quoted), the status and the body.
  Reply Curl(const std::string& args) {
    // -w prints a line break and the status after the body, and -g keeps curl from expanding
    // brackets and braces in URLs.
    std::string out = Shell("curl -s -g -w '\\n%{http_code}' " + args);
    Reply r;
    // The last line break is the one from -w, whatever the body holds: "Not a directory\n\n404"
    // splits into the body "Not a directory\n" and 404.
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return r;
    r.status = std::atoi(out.c_str() + nl + 1);
    r.body = out.substr(0, nl);
    return r;
  }
  // The URL is quoted here, but extra goes into the shell line as it is, so callers have to quote
  // it themselves.
  Reply Do(const std::string& method, const std::string& path, const std::string& extra = "") {
    return Curl("-X " + method + " " + extra + " " + Quote(url_ + path));
  }

  int Port() const { return std::atoi(url_.substr(url_.rfind(':') + 1).c_str()); }
  // Every file and directory under the served root with the files' contents.
  std::map<std::string, std::string> Tree() const {
    // An ordered map, so two snapshots compare equal whatever order the directory iterator used.
    // Directories appear as "<dir>", so empty ones count too.
    std::map<std::string, std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(dir_ / "root")) {
      std::string rel = stdfs::relative(e.path(), dir_ / "root").string();
      out[rel] = e.is_directory() ? "<dir>" : ReadFile(e.path());
    }
    return out;
  }

  int max_header_bytes_ = 0;  // the server's header limit; 0: the default
  // Declared before dir_, which is initialised from it, and before srv_, so the server is
  // destroyed before the directory.
  testutil::TempDir tmp_{"davtest"};
  stdfs::path dir_ = tmp_.path();
  std::unique_ptr<WebDAV> srv_;
  std::string url_;
};

TEST_F(WebDAVServe, DirectoryListingAndWhatGoesToTheHandler) {
  Start();
  auto root = Do("GET", "/");
  EXPECT_EQ(root.status, 200);
  // The "<" pins the end of the title, so a listing of a longer path would not match.
  EXPECT_NE(root.body.find("Directory listing of /<"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("href=\"hello.txt\""), std::string::npos);
  auto d = Do("GET", "/dir/");
  EXPECT_EQ(d.status, 200);
  EXPECT_NE(d.body.find("Directory listing of /dir<"), std::string::npos);
  // Both names end in "/", so they reach serveDir: one is found but is a file, the other is not
  // found.
  EXPECT_EQ(Do("GET", "/hello.txt/").body, "Not a directory\n");
  EXPECT_EQ(Do("GET", "/nope/").body, "Directory not found\n");
  // Without the slash the WebDAV handler answers, which does not list directories.
  EXPECT_EQ(Do("GET", "/dir").status, 405);
  // -i puts the response headers in front of the body, so both can be searched in one string.
  auto f = Curl("-i " + Quote(url_ + "/hello.txt"));
  EXPECT_EQ(f.status, 200);
  EXPECT_NE(f.body.find("hello world"), std::string::npos);
  EXPECT_NE(f.body.find("Content-Type: text/plain"), std::string::npos) << f.body;
  // Byte ranges include both ends: 0-4 is five bytes.
  EXPECT_EQ(Curl("-r 0-4 " + Quote(url_ + "/hello.txt")).body, "hello");
}

TEST_F(WebDAVServe, DisabledDirectoryListGoesToTheHandler) {
  Start({}, true);
  // With listings off the slash has no special meaning, and the answer is the same 405 that "/dir"
  // gets.
  EXPECT_EQ(Do("GET", "/dir/").status, 405);
}

TEST_F(WebDAVServe, PropfindDepthsTypesAndTags) {
  Start(ETagChoice{.type = hash::Type(1)});  // MD5
  auto d0 = Do("PROPFIND", "/dir/", "-H 'Depth: 0'");
  EXPECT_EQ(d0.status, 207);
  EXPECT_NE(d0.body.find("<D:href>/dir/</D:href>"), std::string::npos) << d0.body;
  // Depth 0 describes the directory alone, so its member must not appear.
  EXPECT_EQ(d0.body.find("a.txt"), std::string::npos);
  EXPECT_NE(d0.body.find("<D:collection/>"), std::string::npos);

  auto d1 = Do("PROPFIND", "/", "-H 'Depth: 1'");
  EXPECT_EQ(d1.status, 207);
  EXPECT_NE(d1.body.find("<D:href>/hello.txt</D:href>"), std::string::npos) << d1.body;
  EXPECT_NE(d1.body.find("<D:href>/dir/</D:href>"), std::string::npos);
  // "hello world" is 11 bytes long.
  EXPECT_NE(d1.body.find("<D:getcontentlength>11</D:getcontentlength>"), std::string::npos);
  EXPECT_NE(d1.body.find("<D:getcontenttype>text/plain; charset=utf-8</D:getcontenttype>"), std::string::npos);
  // MD5 of "hello world".
  EXPECT_NE(d1.body.find("<D:getetag>&quot;5eb63bbbe01eeed093cb22bb8f5acdc3&quot;</D:getetag>"), std::string::npos)
      << d1.body;
  auto get = Curl("-i " + Quote(url_ + "/hello.txt"));
  // The same tag as in the PROPFIND above, where the double quotes had to be escaped for XML.
  EXPECT_NE(get.body.find("Etag: \"5eb63bbbe01eeed093cb22bb8f5acdc3\""), std::string::npos) << get.body;

  // Named properties: the known ones found, the others 404.
  auto named = Do("PROPFIND", "/hello.txt",
                  "-H 'Depth: 0' --data '<?xml version=\"1.0\"?><x:propfind xmlns:x=\"DAV:\"><x:prop>"
                  "<x:getcontentlength/><z:color xmlns:z=\"urn:z\"/></x:prop></x:propfind>'");
  EXPECT_EQ(named.status, 207);
  EXPECT_NE(named.body.find("<D:getcontentlength>11</D:getcontentlength>"), std::string::npos) << named.body;
  // The unknown property comes back by its namespace and not by the client's prefix: z:color is
  // answered as R:color with the same "urn:z".
  EXPECT_NE(named.body.find("<R:color xmlns:R=\"urn:z\"/></D:prop><D:status>HTTP/1.1 404"), std::string::npos);
  // A request that names properties gets only those, not the full set.
  EXPECT_EQ(named.body.find("getlastmodified"), std::string::npos);

  struct Bad {
    std::string extra;
    int status;
  };
  // 403 refuses an infinite walk, and 400 a bad Depth or body: an unclosed element, a wrong root,
  // an undeclared prefix, a prefix bound to an empty namespace, and 200 nested elements. The last
  // body is well formed, so only its depth can be the reason.
  for (const Bad& b : std::vector<Bad>{
           {"-H 'Depth: infinity'", 403},
           {"", 403},  // no Depth means infinity
           {"-H 'Depth: 2'", 400},
           {"-H 'Depth: 1' --data '<propfind xmlns=\"DAV:\"><prop>'", 400},
           {"-H 'Depth: 1' --data '<notpropfind xmlns=\"DAV:\"/>'", 400},
           {"-H 'Depth: 1' --data '<D:propfind xmlns:D=\"DAV:\"><D:prop><x:a/></D:prop></D:propfind>'", 400},
           {"-H 'Depth: 1' --data '<D:propfind xmlns:D=\"DAV:\"><D:prop><x:a xmlns:x=\"\"/></D:prop></D:propfind>'",
            400},
           {"-H 'Depth: 1' --data '" + Nested(200) + "'", 400},
       }) {
    auto r = Do("PROPFIND", "/", b.extra);
    EXPECT_EQ(r.status, b.status) << b.extra << "\n" << r.body;
  }
  // The refusal names the condition that failed, so a client can retry with a finite depth.
  EXPECT_NE(Do("PROPFIND", "/").body.find("propfind-finite-depth"), std::string::npos);
  EXPECT_EQ(Do("PROPFIND", "/missing", "-H 'Depth: 0'").status, 404);
}

TEST_F(WebDAVServe, NoETagHashGivesTimeAndSizeTags) {
  Start();
  auto r = Do("PROPFIND", "/hello.txt", "-H 'Depth: 0'");
  auto st = stdfs::last_write_time(dir_ / "root" / "hello.txt");
  // The file clock may count from another epoch, so the time is turned into system time before it
  // is compared.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::file_clock::to_sys(st).time_since_epoch())
                .count();
  std::ostringstream want;
  // The tag is the time in hexadecimal nanoseconds followed directly by the size in hexadecimal:
  // 11 bytes give the final "b".
  want << "&quot;" << std::hex << ns << "b&quot;";
  EXPECT_NE(r.body.find(want.str()), std::string::npos) << r.body << "\nwant " << want.str();
}

// A GET of a local file goes out from the file itself: whole and in ranges, the bytes are the file's.
TEST_F(WebDAVServe, GetSendsTheFilesBytesWholeAndInRanges) {
  std::string data(9 * 1024 * 1024 + 777, '\0');
  // i * 13 alone repeats every 256 bytes. The slow i / 1021 term shifts the pattern, so a block
  // sent from a wrong offset that is a multiple of 256 would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 13 + i / 1021) & 0xFF);
  Write("big.bin", data);
  Start();
  const std::string out = (dir_ / "got").string();
  struct Case {
    std::string range;
    int status;
    size_t first, length;
  };
  // Both ends of a range count: 100-8500000 is 8500000 - 100 + 1 = 8499901 bytes. The file has
  // 9437961 bytes, so the open range from 9000000 gives the last 437961.
  for (const Case& c : {Case{"", 200, 0, data.size()}, Case{"100-8500000", 206, 100, 8499901},
                        Case{"9000000-", 206, 9000000, data.size() - 9000000}}) {
    SCOPED_TRACE(c.range);
    Reply r = Curl((c.range.empty() ? "" : "-r " + c.range + " ") + "-o " + out + " " + Quote(url_ + "/big.bin"));
    EXPECT_EQ(r.status, c.status);
    // Compared as a bool, because EXPECT_EQ would print megabytes of binary data on a failure.
    EXPECT_TRUE(ReadFile(out) == data.substr(c.first, c.length)) << "the bytes differ";
  }
  // Two ranges come back as one multipart body with headers between the parts, so the parts are
  // searched for and the body is not compared whole.
  Reply multi = Curl("-r 10-19,9000000-9000009 -o " + out + " " + Quote(url_ + "/big.bin"));
  EXPECT_EQ(multi.status, 206);
  const std::string body = ReadFile(out);
  EXPECT_NE(body.find(data.substr(10, 10)), std::string::npos);
  EXPECT_NE(body.find(data.substr(9000000, 10)), std::string::npos);
}

TEST_F(WebDAVServe, MkcolPutDeleteCopyMove) {
  Start();
  struct Case {
    std::string method, path, extra;
    int status;
  };
  // The rows run in order on one tree, and later ones rely on earlier ones. copy.txt is made by
  // the first COPY, must survive the refused requests after it, becomes moved.txt and at last
  // replaces hello.txt. Making something new answers 201, replacing something 204.
  for (const Case& c : std::vector<Case>{
           {"MKCOL", "/new", "", 201},
           {"MKCOL", "/new", "", 405},          // exists (RFC 4918: 405)
           {"MKCOL", "/hello.txt", "", 405},    // a file of that name
           {"MKCOL", "/no/such", "", 409},      // no parent
           {"MKCOL", "/withbody", "--data x", 415},
           {"PUT", "/new/f.txt", "--data-binary 'new file'", 201},
           {"PUT", "/new/f.txt", "--data-binary 'new content'", 204},
           {"PUT", "/no/such/f.txt", "--data-binary x", 409},
           {"PUT", "/dir", "--data-binary x", 405},
           {"COPY", "/new/f.txt", "-H 'Destination: /copy.txt'", 201},
           {"COPY", "/new/f.txt", "-H 'Destination: /copy.txt' -H 'Overwrite: F'", 412},
           {"COPY", "/new/f.txt", "-H 'Destination: /copy.txt' -H 'Overwrite: maybe'", 400},
           {"COPY", "/dir", "-H 'Destination: /dir2' -H 'Depth: 1'", 400},
           {"COPY", "/dir", "-H 'Destination: /dir2'", 201},
           {"COPY", "/dir", "-H 'Destination: /dir/sub/x'", 403},
           {"MOVE", "/copy.txt", "-H 'Destination: /moved.txt' -H 'Depth: 0'", 400},
           {"MOVE", "/copy.txt", "", 400},  // no Destination
           {"MOVE", "/copy.txt", "-H 'Destination: http://other.example/x'", 502},
           {"MOVE", "/copy.txt", "-H 'Destination: /nodir/x.txt'", 409},
           {"MOVE", "/copy.txt", "-H 'Destination: /moved.txt'", 201},
           {"MOVE", "/moved.txt", "-H 'Destination: /hello.txt'", 204},
           {"DELETE", "/dir2", "", 204},
           {"DELETE", "/dir2", "", 404},
       }) {
    auto r = Do(c.method, c.path, c.extra);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.extra << "\n" << r.body;
  }
  EXPECT_EQ(ReadFile(dir_ / "root" / "new" / "f.txt"), "new content");
  // hello.txt now holds the text of new/f.txt, which reached it through copy.txt and moved.txt.
  EXPECT_EQ(ReadFile(dir_ / "root" / "hello.txt"), "new content");
  EXPECT_FALSE(stdfs::exists(dir_ / "root" / "copy.txt"));
  EXPECT_FALSE(stdfs::exists(dir_ / "root" / "dir2"));
  // The MKCOL refused for its body must not have made the directory.
  EXPECT_FALSE(stdfs::exists(dir_ / "root" / "withbody"));
}

TEST_F(WebDAVServe, ANulInANameIsRefusedWithNothingChanged) {
  Start();
  Write("in.txt", "original");
  // Taken after in.txt is written, so the comparison at the end covers that file too.
  const auto before = Tree();
  struct Case {
    std::string method, path, extra;
  };
  // Cut off at the NUL, "/in.txt%00.jpg" would name the existing in.txt, so a request that got
  // through would overwrite, move or delete a real file. The NUL stands in the path in some rows
  // and in the Destination header in others.
  for (const Case& c : std::vector<Case>{
           {"PUT", "/new.key%00.jpg", "--data-binary new"},
           {"PUT", "/in.txt%00.jpg", "--data-binary overwritten"},
           {"MKCOL", "/d%00x", ""},
           {"MOVE", "/hello.txt", "-H 'Destination: /in.txt%00.bak'"},
           {"COPY", "/hello.txt", "-H " + Quote("Destination: " + url_ + "/in.txt%00.bak")},
           {"MOVE", "/in.txt%00.jpg", "-H 'Destination: /moved.txt'"},
           {"DELETE", "/in.txt%00.jpg", ""},
           {"PROPPATCH", "/in.txt%00.jpg", "--data-binary '<x/>'"},
           {"LOCK", "/in.txt%00.jpg", ""},
           {"GET", "/in.txt%00", ""},
       }) {
    auto r = Do(c.method, c.path, c.extra);
    EXPECT_EQ(r.status, 400) << c.method << " " << c.path << " " << c.extra << "\n" << r.body;
  }
  // The status alone would not show a write that happened before the refusal.
  EXPECT_EQ(Tree(), before);
}

TEST_F(WebDAVServe, HostileRequestsLeaveTheServerServing) {
  // One pass with the default header limit and one with 2 << 20 = 2097152 bytes.
  for (int limit : {0, 2 << 20}) {
    SCOPED_TRACE(limit);
    max_header_bytes_ = limit;
    Start();
    httpserver::testing::ExpectSurvivesHostileRequests(Port(), "/hello.txt", limit > 0, "/hello.txt", 200);
    // Closed here because the next pass starts a new server. After the last pass srv_ is null,
    // which TearDown allows for.
    srv_->Close();
    srv_.reset();
  }
  EXPECT_EQ(ReadFile(dir_ / "root" / "hello.txt"), "hello world");
  EXPECT_FALSE(stdfs::exists(dir_ / "root" / "hostile-chunks"));
  EXPECT_FALSE(stdfs::exists(dir_ / "root" / "hostile-length"));
}

TEST_F(WebDAVServe, CopiedTreeHasTheFiles) {
  Start();
  Write("dir/sub/deep.txt", "deep");
  // The destination is a full URL here, where the earlier cases use a bare path. Without a Depth
  // header the whole tree is copied.
  EXPECT_EQ(Do("COPY", "/dir", "-H " + Quote("Destination: " + url_ + "/dir3")).status, 201);
  EXPECT_EQ(ReadFile(dir_ / "root" / "dir3" / "sub" / "deep.txt"), "deep");
  EXPECT_EQ(ReadFile(dir_ / "root" / "dir3" / "a.txt"), "aaa");
}

// A request written by hand whose body stops before its Content-Length.
void ShortPut(int port, const std::string& path, const std::string& part, int declared) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Declares more bytes than part holds: with "partial" and 1000 the body ends 993 bytes early.
  std::string req = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(declared) +
                    "\r\n\r\n" + part;
  ASSERT_EQ(::write(s, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ::shutdown(s, SHUT_WR);
  // With the write side shut, the server sees the body end. Reading until the stream closes waits
  // for the server to finish with this connection.
  char buf[512];
  while (::read(s, buf, sizeof buf) > 0) {
  }
  ::close(s);
}

TEST_F(WebDAVServe, ABrokenOffPutKeepsTheOldFile) {
  Start();
  const int port = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
  // One upload breaks off over an existing file and one over a new name: the first must leave the
  // old content, the second must leave nothing.
  ShortPut(port, "/hello.txt", "partial", 1000);
  ShortPut(port, "/fresh.txt", "partial", 1000);
  // The handler has finished once a later request sees the tree.
  EXPECT_EQ(Do("PROPFIND", "/fresh.txt", "-H 'Depth: 0'").status, 404);
  EXPECT_EQ(ReadFile(dir_ / "root" / "hello.txt"), "hello world");
  EXPECT_FALSE(stdfs::exists(dir_ / "root" / "fresh.txt"));
  auto r = Do("PROPFIND", "/hello.txt", "-H 'Depth: 0'");
  // The disk was checked above; this asks the server, whose own view of the size must not have
  // moved to the 7 bytes received.
  EXPECT_NE(r.body.find("<D:getcontentlength>11</D:getcontentlength>"), std::string::npos) << r.body;
  // The name is usable again.
  EXPECT_EQ(Do("PUT", "/fresh.txt", "--data-binary whole").status, 201);
  EXPECT_EQ(ReadFile(dir_ / "root" / "fresh.txt"), "whole");
}

// Takes the token out of a reply fetched with -i, and gives an empty string when the header is
// absent.
std::string Token(const std::string& headers_and_body) {
  size_t i = headers_and_body.find("Lock-Token: <");
  if (i == std::string::npos) return "";
  size_t e = headers_and_body.find('>', i);
  // "Lock-Token: <" has 13 characters, so the token starts at i + 13. For "Lock-Token: <ab>" i is
  // 0 and e is 15, which leaves a length of 2.
  return headers_and_body.substr(i + 13, e - i - 13);
}

TEST_F(WebDAVServe, LocksGuardWritesUntilUnlocked) {
  Start();
  const std::string lockinfo =
      "--data '<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope>"
      "<D:locktype><D:write/></D:locktype><D:owner><D:href>me</D:href></D:owner></D:lockinfo>'";
  // -i is needed because the token is read from the Lock-Token response header.
  auto l = Do("LOCK", "/hello.txt", "-i -H 'Timeout: Second-60' " + lockinfo);
  ASSERT_EQ(l.status, 200) << l.body;
  const std::string tok = Token(l.body);
  ASSERT_TRUE(tok.starts_with("opaquelocktoken:")) << l.body;
  EXPECT_NE(l.body.find("<D:timeout>Second-60</D:timeout>"), std::string::npos);
  EXPECT_NE(l.body.find("<D:owner><D:href>me</D:href></D:owner>"), std::string::npos) << l.body;

  // The lock is exclusive, so a second one is refused, and so is each write that does not present
  // the token.
  EXPECT_EQ(Do("LOCK", "/hello.txt", lockinfo).status, 423);
  EXPECT_EQ(Do("PUT", "/hello.txt", "--data-binary x").status, 423);
  EXPECT_EQ(Do("DELETE", "/hello.txt").status, 423);
  EXPECT_EQ(Do("MOVE", "/hello.txt", "-H 'Destination: /m.txt'").status, 423);
  // An If header that does not hold fails as a precondition with 412, where sending no token at
  // all gives 423.
  EXPECT_EQ(Do("PUT", "/hello.txt", "--data-binary x -H 'If: (<opaquelocktoken:bogus>)'").status, 412);
  EXPECT_EQ(Do("PUT", "/hello.txt", "--data-binary locked -H " + Quote("If: (<" + tok + ">)")).status, 204);
  // A refresh with the token.
  auto rf = Do("LOCK", "/hello.txt", "-H 'Timeout: Second-120' -H " + Quote("If: (<" + tok + ">)"));
  // A LOCK without a body is a refresh: it names the lock in the If header and carries only a new
  // timeout.
  EXPECT_EQ(rf.status, 200);
  EXPECT_NE(rf.body.find("Second-120"), std::string::npos);
  // PROPFIND reports the active lock, including its token.
  EXPECT_NE(Do("PROPFIND", "/hello.txt", "-H 'Depth: 0'").body.find(tok), std::string::npos);

  // A wrong token must not release the lock; the right one then does.
  EXPECT_EQ(Do("UNLOCK", "/hello.txt", "-H 'Lock-Token: <opaquelocktoken:bogus>'").status, 409);
  EXPECT_EQ(Do("UNLOCK", "/hello.txt", "-H " + Quote("Lock-Token: <" + tok + ">")).status, 204);
  // The same kind of PUT that got 423 above, again without a token, now passes.
  EXPECT_EQ(Do("PUT", "/hello.txt", "--data-binary free").status, 204);
  EXPECT_EQ(ReadFile(dir_ / "root" / "hello.txt"), "free");

  // A lock on an unmapped name makes an empty file; a depth-infinity lock on a collection guards
  // new members.
  EXPECT_EQ(Do("LOCK", "/locknull.txt", lockinfo).status, 201);
  EXPECT_TRUE(stdfs::exists(dir_ / "root" / "locknull.txt"));
  // Sent without a Depth header, which for LOCK means infinity, so it also covers names that do
  // not exist yet.
  EXPECT_EQ(Do("LOCK", "/dir", lockinfo).status, 200);
  EXPECT_EQ(Do("PUT", "/dir/new.txt", "--data-binary x").status, 423);
  // hello.txt is unlocked by now, so the 400 comes from the bad timeout and, in the next line,
  // from the unclosed element.
  EXPECT_EQ(Do("LOCK", "/hello.txt", "-H 'Timeout: Soon' " + lockinfo).status, 400);
  EXPECT_EQ(Do("LOCK", "/hello.txt", "--data '<lockinfo xmlns=\"DAV:\">'").status, 400);
}

TEST(ParseIf, Forms) {
  std::vector<davhandler::IfList> l;
  ASSERT_TRUE(davhandler::ParseIfHeader("<http://h/a> (<t1> [\"e\"]) (Not <t2>)", l));
  // One header yields two lists. The first has a resource tag and two conditions, a token and an
  // entity tag that keeps its quotes; the second holds one negated token.
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].resource, "http://h/a");
  EXPECT_EQ(l[0].conditions[0].token, "t1");
  EXPECT_EQ(l[0].conditions[1].etag, "\"e\"");
  EXPECT_TRUE(l[1].conditions[0].negated);
  // An empty header, an empty list, a list that is not closed, a token outside a list and an empty
  // entity tag are each refused as a whole.
  for (std::string bad : {"", "()", "(<t1>", "t1", "([])"}) {
    std::vector<davhandler::IfList> b;
    EXPECT_FALSE(davhandler::ParseIfHeader(bad, b)) << bad;
  }
}

TEST(ETagChoice, Names) {
  // The remote is null throughout, so "auto" can only be put off to each user's remote.
  EXPECT_EQ(chooseETagHash("", nullptr)->type, hash::None);
  EXPECT_EQ(chooseETagHash("MD5", nullptr)->type.String(), "MD5");
  // "None" is a valid name and turns the hash off, just as an empty flag does.
  EXPECT_EQ(chooseETagHash("None", nullptr)->type, hash::None);
  EXPECT_TRUE(chooseETagHash("auto", nullptr)->auto_per_remote);
  // Names are matched with their case, so "md5" is not "MD5".
  auto bad = chooseETagHash("md5", nullptr);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "Unknown hash type \"md5\"");
}

TEST_F(WebDAVServe, ProxyLoginsGetTheirOwnRemote) {
  stdfs::create_directories(dir_ / "users" / "alice");
  stdfs::create_directories(dir_ / "users" / "bob");
  std::ofstream(dir_ / "users" / "alice" / "a.txt") << "alice's";
  const stdfs::path script = dir_ / "proxy.sh";
  // The proxy program reads the login from standard input, picks out the user, adds a line to
  // "runs" and prints a local remote rooted at users/<name>. The sed pattern is greedy and works
  // line by line, so it relies on the user's value being the last quoted string on its line.
  std::ofstream(script) << "#!/bin/sh\nin=$(cat)\n"
                           "user=$(printf '%s' \"$in\" | sed -n 's/.*\"user\": \"\\(.*\\)\".*/\\1/p')\n"
                           "echo run >> " << (dir_ / "runs").string() << "\n"
                           "printf '{\"type\": \"local\", \"_root\": \"%s\"}' " << (dir_ / "users").string()
                        << "/$user\n";
  stdfs::permissions(script, stdfs::perms::owner_all);
  proxy::Options popt{.AuthProxy = script.string()};
  // The proxy options and the missing remote go together: each login brings its own root.
  Start({}, false, &popt, false);
  EXPECT_EQ(Do("PROPFIND", "/", "-H 'Depth: 1'").status, 401);
  auto a = Do("PROPFIND", "/", "-u alice:pw -H 'Depth: 1'");
  EXPECT_EQ(a.status, 207);
  EXPECT_NE(a.body.find("a.txt"), std::string::npos);
  // The upload must land in bob's directory, which shows that the two logins do not share a VFS.
  EXPECT_EQ(Do("PUT", "/b.txt", "-u bob:pw2 --data-binary bobs").status, 201);
  EXPECT_EQ(ReadFile(dir_ / "users" / "bob" / "b.txt"), "bobs");
  EXPECT_EQ(Do("GET", "/a.txt", "-u alice:pw").body, "alice's");
  EXPECT_EQ(Do("GET", "/", "-u alice:pw").status, 200);
  // The wrong password is refused even though alice has already logged in with the right one.
  EXPECT_EQ(Do("GET", "/a.txt", "-u alice:wrong").status, 401);
  auto runs = ReadFile(dir_ / "runs");
  // The script ran once for alice and once for bob. Alice's later requests used her first login,
  // and neither the request without a login nor the wrong password started it.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 2);
}

// A command-line client driven by a script.
TEST_F(WebDAVServe, Cadaver) {
  if (Shell("command -v cadaver").empty()) GTEST_SKIP() << "cadaver is not installed";
  Start();
  const stdfs::path work = dir_ / "client";
  stdfs::create_directories(work);
  std::ofstream(work / "up.txt") << "uploaded by cadaver";
  // The script uploads up.txt, moves it into d, fetches it back as got.txt, locks and unlocks it,
  // uploads second.txt and deletes d/up.txt, so only d/second.txt is left of its uploads. The
  // timeout ends a client that hangs waiting for input.
  std::string out = Shell("cd " + Quote(work.string()) +
                          " && printf 'put up.txt\\nmkcol d\\nmove up.txt d/up.txt\\nget d/up.txt got.txt\\n"
                          "lock d/up.txt\\nunlock d/up.txt\\nput up.txt d/second.txt\\ndelete d/up.txt\\nquit\\n' | "
                          "timeout 60 cadaver " + Quote(url_ + "/") + " 2>&1");
  // Standard error is merged into out, so a failed step shows up here.
  EXPECT_EQ(out.find("failed"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(work / "got.txt"), "uploaded by cadaver") << out;
  EXPECT_EQ(ReadFile(dir_ / "root" / "d" / "second.txt"), "uploaded by cadaver");
  EXPECT_FALSE(stdfs::exists(dir_ / "root" / "d" / "up.txt"));
  EXPECT_FALSE(stdfs::exists(dir_ / "root" / "up.txt"));
}

// The file system mounted through davfs2 (root only): cp, rsync and a file edited in place.
// Listing a directory through the mount fails with EINVAL in some containers (with any server),
// so the checks look at the served tree instead.
TEST_F(WebDAVServe, Davfs2Mount) {
  if (::geteuid() != 0 || Shell("command -v mount.davfs").empty() || !stdfs::exists("/dev/fuse")) {
    GTEST_SKIP() << "needs root, davfs2 and /dev/fuse";
  }
  Start();
  const stdfs::path mnt = dir_ / "mnt", src = dir_ / "src";
  stdfs::create_directories(mnt);
  stdfs::create_directories(src / "sub");
  std::ofstream(src / "one.txt") << "one";
  std::ofstream(src / "sub" / "two.txt") << "two";
  // Makes the client take WebDAV locks while it writes, and upload a file without delay once it is
  // closed.
  std::ofstream(dir_ / "davfs2.conf") << "use_locks 1\ndelay_upload 0\n";
  // The two blank lines answer the prompts for a user name and a password, which this server does
  // not need.
  Shell("printf '\\n\\n' | timeout 60 mount.davfs -o conf=" + Quote((dir_ / "davfs2.conf").string()) + " " +
        Quote(url_ + "/") + " " + Quote(mnt.string()) + " >/dev/null 2>&1; echo $?");
  // grep -c prints 0 when the mount point is not listed, so the mount table decides and not the
  // mount command's own result.
  if (Shell("grep -c " + Quote(mnt.string()) + " /proc/mounts").starts_with("0")) GTEST_SKIP() << "mount failed";
  // Unmounted whatever happens, before the fixture removes the directory.
  struct Unmount {
    std::string mnt;
    bool done = false;
    void operator()() {
      // done makes a second call do nothing, so the destructor does not unmount again after the
      // explicit call below.
      if (!done) Shell("timeout 120 umount " + Quote(mnt) + " 2>&1");
      done = true;
    }
    ~Unmount() { (*this)(); }
  } unmount{mnt.string()};
  Shell("cp " + Quote((src / "one.txt").string()) + " " + Quote((mnt / "copied.txt").string()));
  Shell("rsync -a " + Quote(src.string() + "/") + " " + Quote((mnt / "synced").string() + "/") + " 2>&1");
  Shell("echo appended >> " + Quote((mnt / "hello.txt").string()));
  // Before the checks, because davfs2 keeps files in a local cache and finishes its uploads while
  // unmounting.
  unmount();
  EXPECT_EQ(ReadFile(dir_ / "root" / "copied.txt"), "one");
  EXPECT_EQ(ReadFile(dir_ / "root" / "synced" / "one.txt"), "one");
  EXPECT_EQ(ReadFile(dir_ / "root" / "synced" / "sub" / "two.txt"), "two");
  // hello.txt had no line break at its end, so the appended word follows directly and echo adds
  // the only one.
  EXPECT_EQ(ReadFile(dir_ / "root" / "hello.txt"), "hello worldappended\n");
}

// The protocol test suite against the server; the suites named must pass whole (the failures
// that are known are listed in docs/ARCHITECTURE.md).
TEST_F(WebDAVServe, Litmus) {
  if (Shell("command -v litmus").empty()) GTEST_SKIP() << "litmus is not installed";
  Start();
  const stdfs::path work = dir_ / "litmus";
  stdfs::create_directories(work);
  // Each suite on its own: litmus stops at the first suite that fails.
  for (std::string suite : {"basic", "copymove", "http", "locks", "props"}) {
    // Runs in its own directory because litmus writes its logs to the current one. "u" and "p"
    // fill the login arguments; the server asks for no login here.
    std::string out = Shell("cd " + Quote(work.string()) + " && TESTS=" + suite + " litmus " + Quote(url_ + "/") +
                            " u p 2>&1");
    std::cout << out;
    size_t end = out.find("<- summary for `" + suite + "'");
    // Without a summary line the suite did not run to its end, and there would be no counts to
    // check.
    ASSERT_NE(end, std::string::npos) << out;
    // Cuts out this one line, so counts elsewhere in the output cannot match.
    std::string summary = out.substr(end, out.find('\n', end) - end);
    // PROPPATCH cannot store properties on a remote (each one answers 403): in props the tests
    // that set properties fail (propset, propmanyns and its propget) and the ones that read them
    // back are skipped; in locks the three owner_modify tests (a PROPPATCH by the lock owner).
    if (suite == "props" || suite == "locks") {
      // The leading space keeps "13 failed." from matching. The count has to be exactly 3, so one
      // failure fewer also calls for a change here.
      EXPECT_NE(summary.find(" 3 failed."), std::string::npos) << summary;
    } else {
      EXPECT_NE(summary.find(" 0 failed."), std::string::npos) << summary;
    }
  }
}

}  // namespace
}  // namespace zorvex::cmd::serve::webdav

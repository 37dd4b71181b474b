#include "backend/http/http.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "backend/http/http_internal.h"
#include "backend/http/test_servers.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/object/object.h"

namespace zorvex::backend::http {
namespace {

using conformance::EntryNames;
using conformance::ReadObject;
using testing::Server;
using testing::TempDir;
using testing::WriteFile;
using Names = std::vector<std::string>;

constexpr int64_t kFixtureTime = 1577934245;  // 2020-01-02 03:04:05 UTC

fs::NewFsResult Make(const std::string& url, const std::string& root = "", Options opt = {}) {
  opt.Endpoint = url;
  return NewFsFromOptions(Context::Background(), "web", root, opt);
}

fs::DirEntries MustList(const fs::FsPtr& f, const std::string& dir) {
  Result<fs::DirEntries> got = f->List(Context::Background(), dir);
  EXPECT_TRUE(got.ok()) << dir << ": " << got.error().Message();
  return got.ok() ? *got : fs::DirEntries{};
}

std::string ListError(const fs::FsPtr& f, const std::string& dir) {
  Result<fs::DirEntries> got = f->List(Context::Background(), dir);
  return got.ok() ? "<no error>" : got.error().Message();
}

// ---- Pure helpers ----

TEST(HttpParse, LinksOfAPageTheRulesKeep) {
  const std::string dir = "http://127.0.0.1:8080/pub/";
  const std::string page =
      "<html><body><a href=\"../\">up</a><a href=\"?C=N;O=D\">sort</a><a href=\"sub/\">sub</a>"
      "<a name=\"x\" href=\"file.txt\" href=\"other.txt\">f</a><div><a href=\"sub/\">again</a></div>"
      "<a href=\"http://elsewhere.example/pub/x.txt\">far</a><a href=\"https://127.0.0.1:8080/pub/y.txt\">tls</a>"
      "<a href=\"a/b.txt\">deep</a><a href=\"/pub/\">self</a><a href=\"/other/z.txt\">z</a>"
      "<a href=\"file%20name.txt\">blank</a><a href=\"gr%C3%BC%C3%9Fe.txt#top\">u</a><a>none</a></body></html>";
  EXPECT_EQ(internal::ParseLinks(dir, page), (Names{"sub/", "file.txt", "file name.txt", "grüße.txt"}));

  struct Case {
    const char* link;
    Error want;
  } cases[] = {
      {"../", internal::ErrNotUnderRoot()},       {"?C=N;O=D", internal::ErrFoundQuery()},
      {"http://h.example/pub/a", internal::ErrHostMismatch()},
      {"https://127.0.0.1:8080/pub/a", internal::ErrSchemeMismatch()},
      {"./", internal::ErrNameEmpty()},           {"a/b/", internal::ErrNameHasSlash()},
      {"%zz", internal::ErrURLJoinFailed()},
  };
  for (const Case& c : cases) {
    Result<std::string> got = internal::ParseName(dir, c.link);
    EXPECT_TRUE(!got.ok() && got.error() == c.want) << c.link << " -> " << (got.ok() ? *got : got.error().Message());
  }
}

// A directory whose first segment holds ":" is requested as "/./a:b/"; its links resolve without the
// "./" and must still count as below it.
TEST(HttpParse, DotSegmentsOfTheDirectoryURL) {
  struct Case {
    const char* dir;
    const char* link;
    const char* want;
  } cases[] = {
      {"http://h/./dir%2024%20comma,colon:/", "./x%3Ay.txt", "x:y.txt"},
      {"http://h/./dir%2024%20comma,colon:/", "sub%20dir/", "sub dir/"},
      {"http://h/./:first/", "/:first/a%23b", "a#b"},
      {"http://h/pub/./a/../b:/", "c%3F.txt", "c?.txt"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = internal::ParseName(c.dir, c.link);
    EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.dir << " " << c.link;
  }
}

TEST(HttpParse, DatesAndPasswords) {
  for (const char* d : {"Thu, 02 Jan 2020 03:04:05 GMT", "Thursday, 02-Jan-20 03:04:05 GMT", "Thu Jan  2 03:04:05 2020"}) {
    std::optional<Time> t = internal::ParseHTTPDate(d);
    ASSERT_TRUE(t.has_value()) << d;
    EXPECT_EQ(t->UnixSec(), kFixtureTime) << d;
  }
  EXPECT_FALSE(internal::ParseHTTPDate("yesterday").has_value());

  EXPECT_EQ(internal::MaskPassword("https://user:secret@example.com/a:b@c"), "https://user:xxxxx@example.com/a:b@c");
  EXPECT_EQ(internal::MaskPassword("https://user@example.com/"), "https://user@example.com/");
  auto [f, err] = Make("http://user:secret@127.0.0.1:1/dir");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(f->String(), "http://user:xxxxx@127.0.0.1:1/dir/");

}

TEST(HttpNewFs, BadOptions) {
  Options opt;
  opt.Headers.items = {"Cookie", "a=b", "X-Odd"};
  EXPECT_EQ(Make("http://127.0.0.1:1/", "", opt).err.Message(), "odd number of headers supplied");
  EXPECT_NE(Make("http://127.0.0.1:1/%zz").err.Message().find("invalid URL escape"), std::string::npos);
  fs::NewFsResult r = Make("ftp://127.0.0.1:1/");
  EXPECT_TRUE(r.err && r.fs == nullptr) << r.err.Message();
  // An unparsable host fails at once, not at the first listing.
  r = Make("http://[::1/");
  EXPECT_TRUE(r.fs == nullptr && r.err.Message().find("missing ']' in host") != std::string::npos) << r.err.Message();
}

// ---- Real servers over one fixture tree ----

class HttpServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixture_ = new TempDir();
    work_ = new TempDir();
    const std::string& r = fixture_->path();
    const std::vector<std::pair<std::string, std::string>> files = {
        {"plain.txt", "plain content\n"}, {"with blank.txt", "blank"}, {"100%.txt", "percent"},
        {"what?.txt", "question"},        {"grüße.txt", "unicode"},     {"sub/deep.txt", "deep"},
        {"sub/more/x.txt", "x"},
    };
    for (const auto& [name, content] : files) WriteFile(r + "/" + name, content);
    std::filesystem::create_directories(r + "/empty");
    for (const auto& e : std::filesystem::recursive_directory_iterator(r)) {
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
      if (e.is_regular_file()) {
        timespec ts[2] = {{kFixtureTime, 0}, {kFixtureTime, 0}};
        ::utimensat(AT_FDCWD, e.path().c_str(), ts, 0);
      }
    }
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete work_;
  }

  // The checks every server must pass over the fixture.
  void CheckServer(const std::string& which, const std::string& url) {
    SCOPED_TRACE(which);
    auto [f, err] = Make(url);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(EntryNames(MustList(f, "")), (Names{"d empty", "d sub", "o 100%.txt", "o grüße.txt", "o plain.txt",
                                                   "o what?.txt", "o with blank.txt"}));
    EXPECT_EQ(EntryNames(MustList(f, "sub")), (Names{"d sub/more", "o sub/deep.txt"}));
    EXPECT_EQ(EntryNames(MustList(f, "empty")), Names{});
    Result<fs::DirEntries> missing = f->List(Context::Background(), "nothere");
    EXPECT_TRUE(!missing.ok() && missing.error() == fs::ErrorDirNotFound()) << missing.error().Message();

    const Context ctx = Context::Background();
    for (const char* name : {"plain.txt", "with blank.txt", "100%.txt", "what?.txt", "grüße.txt", "sub/deep.txt"}) {
      Result<fs::ObjectPtr> o = f->NewObject(ctx, name);
      ASSERT_TRUE(o.ok()) << name << ": " << o.error().Message();
      std::ifstream in(fixture_->path() + "/" + name, std::ios::binary);
      std::string want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ((*o)->Size(), static_cast<int64_t>(want.size())) << name;
      EXPECT_EQ((*o)->ModTime(ctx).UnixSec(), kFixtureTime) << name;
      EXPECT_EQ(ReadObject(ctx, *o), want) << name;
    }
    Result<fs::ObjectPtr> o = f->NewObject(ctx, "plain.txt");
    ASSERT_TRUE(o.ok());
    // "plain content\n": ranges must give the asked bytes whether the server honours Range or not.
    EXPECT_EQ(ReadObject(ctx, *o, {std::make_shared<fs::RangeOption>(2, 4)}), "ain");
    EXPECT_EQ(ReadObject(ctx, *o, {std::make_shared<fs::RangeOption>(6, -1)}), "content\n");
    EXPECT_EQ(ReadObject(ctx, *o, {std::make_shared<fs::RangeOption>(-1, 3)}), "nt\n");
    EXPECT_EQ(ReadObject(ctx, *o, {std::make_shared<fs::SeekOption>(13)}), "\n");
    EXPECT_EQ(ReadObject(ctx, *o, {std::make_shared<fs::RangeOption>(10, 100)}), "ent\n");

    auto root_file = Make(url, "sub/deep.txt");
    EXPECT_EQ(root_file.err, fs::ErrorIsFile());
    ASSERT_NE(root_file.fs, nullptr);
    EXPECT_EQ(root_file.fs->Root(), "sub/deep.txt");
    EXPECT_EQ(EntryNames(MustList(root_file.fs, "")), (Names{"d more", "o deep.txt"}));
    auto root_dir = Make(url.substr(0, url.size() - 1), "sub");  // url without its final "/"
    EXPECT_FALSE(root_dir.err) << root_dir.err.Message();
    if (root_dir.fs) {
      EXPECT_EQ(EntryNames(MustList(root_dir.fs, "")), (Names{"d more", "o deep.txt"}));
    }
  }

  void Run(const std::string& which, bool started, const std::string& binary, Server& s) {
    if (!started) {
      if (::access(binary.c_str(), X_OK) != 0) GTEST_SKIP() << binary << " is not installed";
      FAIL() << which << " did not start";
    }
    CheckServer(which, s.URL());
  }

  static TempDir* fixture_;
  static TempDir* work_;
};
TempDir* HttpServers::fixture_ = nullptr;
TempDir* HttpServers::work_ = nullptr;

TEST_F(HttpServers, Nginx) {
  Server s;
  Run("nginx", testing::StartNginx(s, fixture_->path(), work_->path()), "/usr/sbin/nginx", s);
}
TEST_F(HttpServers, Python) {
  Server s;
  Run("python", testing::StartPython(s, fixture_->path()), "/usr/bin/python3", s);
}
TEST_F(HttpServers, Lighttpd) {
  Server s;
  Run("lighttpd", testing::StartLighttpd(s, fixture_->path(), work_->path()), "/usr/sbin/lighttpd", s);
}
TEST_F(HttpServers, Apache) {
  Server s;
  Run("apache2", testing::StartApache(s, fixture_->path(), work_->path()), "/usr/sbin/apache2", s);
}

// ---- The stand-in for what no server does ----

class HttpStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = work_.path() + "/methods.log";
    int port = testing::FreePort();
    ASSERT_TRUE(server_.Start({"/usr/bin/python3", ZORVEX_HTTP_STANDIN, std::to_string(port), log_}, port));
  }
  void TearDown() override {
    server_.Stop();
    // Whatever the tests did, only GET and HEAD were sent.
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) {
      EXPECT_TRUE(line.starts_with("GET ") || line.starts_with("HEAD ")) << line;
    }
  }
  fs::FsPtr Remote(Options opt = {}) {
    auto [f, err] = Make(server_.URL(), "", opt);
    EXPECT_FALSE(err) << err.Message();
    return f;
  }

  TempDir work_;
  std::string log_;
  Server server_;
};

TEST_F(HttpStandIn, HeadFailures) {
  fs::FsPtr f = Remote();
  // A definite answer about the file (404) leaves it out.
  EXPECT_EQ(EntryNames(MustList(f, "h404")), (Names{"o h404/ok.txt"}));
  // No definite answer fails the listing, so that a sync deletes nothing.
  EXPECT_EQ(ListError(f, "h500"), "error listing \"h500/\": failed to stat: HTTP Error 500: 500 Internal Server Error");
  EXPECT_TRUE(ListError(f, "hdrop").starts_with("error listing \"hdrop/\": failed to stat: ")) << ListError(f, "hdrop");
  // A password in the URL stays out of the messages.
  auto [secret, err] = Make("http://user:secret@127.0.0.1:" + std::to_string(server_.port()) + "/");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(ListError(secret, "hdrop").find("secret"), std::string::npos) << ListError(secret, "hdrop");
  EXPECT_NE(ListError(secret, "hdrop").find("user:xxxxx@"), std::string::npos) << ListError(secret, "hdrop");
  EXPECT_EQ(ListError(f, "plain"), "error listing \"plain/\": Can't parse content type \"text/plain\"");
}

TEST_F(HttpStandIn, NoSlashHeadersRedirectsAndRanges) {
  EXPECT_EQ(EntryNames(MustList(Remote(), "ns")), (Names{"o ns/docs", "o ns/file.txt"}));
  Options ns;
  ns.NoSlash = true;
  fs::FsPtr nsf = Remote(ns);
  EXPECT_EQ(EntryNames(MustList(nsf, "ns")), (Names{"d ns/docs", "o ns/file.txt"}));
  EXPECT_EQ(EntryNames(MustList(nsf, "ns/docs")), (Names{"o ns/docs/inner.txt"}));

  Options cookies;
  cookies.Headers.items = {"Cookie", "a=b", "cookie", "c=d"};
  EXPECT_EQ(EntryNames(MustList(Remote(cookies), "hdr")), (Names{"o hdr/c.txt"}));
  EXPECT_EQ(EntryNames(MustList(Remote(), "hdr")), Names{});  // 403 without them

  auto redir = Make(server_.URL(), "redir");
  EXPECT_FALSE(redir.err) << redir.err.Message();
  ASSERT_NE(redir.fs, nullptr);
  EXPECT_EQ(EntryNames(MustList(redir.fs, "")), (Names{"o x.txt"}));

  const Context ctx = Context::Background();
  fs::FsPtr f = Remote();
  Result<fs::ObjectPtr> o = f->NewObject(ctx, "badrange.bin");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  Result<fs::ReadCloserPtr> r = (*o)->Open(ctx, {std::make_shared<fs::RangeOption>(20, 29)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "Open failed: Content-Range \"bytes 0-9/100\" does not match the requested range \"bytes=20-29\"");
  EXPECT_TRUE(!f->NewObject(ctx, "h404/gone.txt").ok() &&
              f->NewObject(ctx, "h404/gone.txt").error() == fs::ErrorObjectNotFound());
}

TEST_F(HttpStandIn, WritesAreRefused) {
  const Context ctx = Context::Background();
  fs::FsPtr f = Remote();
  EXPECT_EQ(f->Mkdir(ctx, "new").Message(), "http remotes are read only");
  EXPECT_EQ(f->Rmdir(ctx, "h404").Message(), "http remotes are read only");
  Result<fs::ObjectPtr> o = f->NewObject(ctx, "h404/ok.txt");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ((*o)->Remove(ctx).Message(), "http remotes are read only");
  EXPECT_EQ((*o)->SetModTime(ctx, Time::Unix(1)).Message(), "http remotes are read only");
  Result<std::string> h = (*o)->Hash(ctx, hash::Type(1));
  EXPECT_TRUE(!h.ok() && h.error() == hash::ErrUnsupported());
  EXPECT_TRUE(f->Features()->CanHaveEmptyDirectories);
  ASSERT_TRUE(static_cast<bool>(f->Features()->PutStream));
}

}  // namespace
}  // namespace zorvex::backend::http

#include "cmd/rcserver/rcserver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cmd/rcserver/browser.h"
#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/errors.h"
#include "fs/filter/filter.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/rc/builtin_calls.h"
#include "fs/rc/jobs/jobs.h"
#include "fs/rc/registry.h"
#include "lib/httpserver/test_util.h"
#include "lib/jsonw/jsonw.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::rcserver {
namespace {

using httpserver::testing::Call;
using httpserver::testing::Client;
using httpserver::testing::Reply;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

jsonw::Json ParseJSON(const std::string& text) {
  auto j = jsonw::Parse(text);
  EXPECT_TRUE(j.ok()) << text;
  return j.ok() ? *j : jsonw::Json();
}

class RcServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    membackend::Register();
    rc::AddBuiltinCalls();
    jobs::AddCalls();
    rc::Add({.Path = "test/dirnotfound",
             .Fn = [](const Context&, rc::Params) -> Result<rc::Params> {
               return errors::Wrap(fs::ErrorDirNotFound(), "listing \"x\"");
             },
             .Title = "fails with directory not found"});
    rc::Add({.Path = "test/wrappedparam",
             .Fn = [](const Context&, rc::Params in) -> Result<rc::Params> {
               auto v = in.GetString("missing");
               return errors::Wrap(v.error(), "reading");
             },
             .Title = "fails with a wrapped parameter error"});
    const std::vector<std::string> args = {"zorvex"};
    config::Init(args);
    // The suite's configuration directory, removed at exit.
    static testutil::TempDir config_dir("rcserver");
    config::SetConfigPath(config_dir / "zorvex.conf");
  }

  void SetUp() override {
    membackend::Reset();
    cache::Clear();
    filter::SetActiveFilter(filter::mustNewFilter());
    auto root = std::dynamic_pointer_cast<memfs::MemFs>(cache::Get(ctx_, ":memory:").fs);
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(root->WriteObject(ctx_, "dir/file.txt", "hello", Time::Now()).ok());
    ASSERT_TRUE(root->WriteObject(ctx_, "top.txt", "top", Time::Now()).ok());
    opt_ = rcflags::DefaultRCOptions();
    opt_.HTTPOptions.ListenAddr = "127.0.0.1:0";
  }

  void TearDown() override {
    if (server_) server_->Close();
    SetBrowserOpener(nullptr);
  }

  void StartServer() {
    auto s = Server::New(opt_);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Serve()) << "serve";
    base_ = server_->URL();
  }

  Reply Post(const std::string& path, const std::string& content_type = "", const std::string* body = nullptr,
             std::vector<std::string> headers = {}) {
    Call c{.method = "POST", .url = base_ + path, .headers = std::move(headers), .upload = body};
    if (!content_type.empty()) c.headers.push_back("Content-Type: " + content_type);
    // A POST without a body still says so.
    static const std::string empty;
    if (body == nullptr) c.upload = &empty;
    return client_.Do(c);
  }
  Reply Get(const std::string& path, const std::string& method = "GET") {
    return client_.Do(Call{.method = method, .url = base_ + path});
  }

  Context ctx_;
  rcflags::Options opt_;
  std::unique_ptr<Server> server_;
  std::string base_;
  Client client_;
};

TEST_F(RcServer, ParametersFromQueryFormAndJSON) {
  StartServer();
  struct Case {
    std::string name, query, content_type, body, want;
  };
  const std::vector<Case> cases = {
      {"last query value wins", "?a=1&a=2", "", "", "{\n\t\"a\": \"2\"\n}\n"},
      {"form and query, query wins", "?a=q", "application/x-www-form-urlencoded", "a=body&b=x+y&b=2",
       "{\n\t\"a\": \"q\",\n\t\"b\": \"2\"\n}\n"},
      {"JSON keeps its kinds and replaces the query", "?a=1&c=z", "application/json", R"({"a": 3, "x": [true, "<"]})",
       "{\n\t\"a\": 3,\n\t\"c\": \"z\",\n\t\"x\": [\n\t\ttrue,\n\t\t\"\\u003c\"\n\t]\n}\n"},
      {"JSON with a charset is not read", "?q=1", "application/json; charset=utf-8", R"({"a": 3})",
       "{\n\t\"q\": \"1\"\n}\n"},
      {"other bodies are not read", "", "text/plain", "a=1", "{}\n"},
      {"JSON null adds nothing", "?q=1", "application/json", "null", "{\n\t\"q\": \"1\"\n}\n"},
  };
  for (const Case& c : cases) {
    Reply r = Post("rc/noop" + c.query, c.content_type, &c.body);
    EXPECT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.want) << c.name;
    EXPECT_EQ(r.headers["content-type"], "application/json") << c.name;
  }
}

TEST_F(RcServer, ErrorRepliesCarryTheFourKeys) {
  StartServer();
  Reply r = Post("rc/nothere?a=1");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            "{\n\t\"error\": \"couldn't find method \\\"rc/nothere\\\"\",\n\t\"input\": {\n\t\t\"a\": \"1\"\n\t},\n"
            "\t\"path\": \"rc/nothere\",\n\t\"status\": 404\n}\n");

  struct Case {
    std::string name, method, path, content_type, body;
    int status;
    std::string error;
    bool null_input;
  };
  const std::vector<Case> cases = {
      {"bad JSON", "POST", "rc/noop", "application/json", "{nope", 400, "failed to read input JSON: ", false},
      {"JSON that is not an object", "POST", "rc/noop", "application/json", "[1]", 400, "failed to read input JSON: ",
       false},
      {"bad form", "POST", "rc/noop", "application/x-www-form-urlencoded", "a=%zz", 400,
       "failed to parse form/URL parameters: ", true},
      {"_async not a boolean", "POST", "rc/noop?_async=maybe", "", "", 400,
       "couldn't parse key \"_async\" (maybe) as bool", false},
      {"directory not found deep inside", "POST", "test/dirnotfound", "", "", 404, "listing \"x\": directory not found",
       false},
      {"parameter error", "POST", "core/obscure", "", "", 400, "Didn't find key \"clear\" in input", false},
      {"wrapped parameter error", "POST", "test/wrappedparam", "", "", 500, "reading: Didn't find key", false},
      {"failed call", "POST", "rc/error?x=y", "", "", 500, "arbitrary error on input map[x:y]", false},
      {"PUT", "PUT", "rc/noop", "", "", 405, "method \"PUT\" not allowed", true},
      {"DELETE", "DELETE", "rc/noop", "", "", 405, "method \"DELETE\" not allowed", true},
  };
  for (const Case& c : cases) {
    Call call{.method = c.method, .url = base_ + c.path};
    if (!c.content_type.empty()) call.headers.push_back("Content-Type: " + c.content_type);
    call.upload = &c.body;
    Reply got = client_.Do(call);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    jsonw::Json j = ParseJSON(got.body);
    ASSERT_TRUE(j.is_object()) << c.name;
    EXPECT_EQ(j.size(), 4u) << c.name;
    EXPECT_THAT(j.value("error", ""), StartsWith(c.error)) << c.name;
    EXPECT_EQ(j.value("path", ""), c.path.substr(0, c.path.find('?'))) << c.name;
    EXPECT_EQ(j.value("status", 0), c.status) << c.name;
    EXPECT_EQ(j["input"].is_null(), c.null_input) << c.name << ": " << got.body;
  }
}

TEST_F(RcServer, SynchronousCallsNameTheirJobAndAsyncCallsRunInTheBackground) {
  StartServer();
  Reply sync = Post("rc/noop");
  ASSERT_EQ(sync.status, 200);
  const std::string id = sync.headers["x-zorvex-jobid"];
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_EQ(Post("rc/noop").headers["x-zorvex-jobid"], std::to_string(std::stoll(id) + 1)) << "one counter";

  Reply async = Post("rc/noop?_async=true&a=1");
  ASSERT_EQ(async.status, 200) << async.body;
  jsonw::Json started = ParseJSON(async.body);
  ASSERT_TRUE(started.contains("jobid")) << async.body;
  EXPECT_EQ(started.size(), 1u);
  const int64_t job = started["jobid"].get<int64_t>();

  jsonw::Json status;
  for (int i = 0; i < 200; i++) {
    Reply r = Post("job/status?jobid=" + std::to_string(job));
    ASSERT_EQ(r.status, 200) << r.body;
    status = ParseJSON(r.body);
    if (status.value("finished", false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(status.value("finished", false));
  EXPECT_TRUE(status.value("success", false));
  EXPECT_EQ(status["output"], jsonw::Json({{"a", "1"}})) << "_async is not passed on";
}

TEST_F(RcServer, CallsNeedingAuthentication) {
  struct Case {
    std::string name;
    bool no_auth;
    std::string user, pass;
    std::vector<std::string> headers;
    std::string path;
    int status;
  };
  const std::string creds = "Authorization: Basic dXNlcjpzZWNyZXQ=";  // user:secret
  const std::vector<Case> cases = {
      {"no authentication set up", false, "", "", {}, "rc/noopauth", 403},
      {"a call without the mark", false, "", "", {}, "rc/noop", 200},
      {"--rc-no-auth", true, "", "", {}, "rc/noopauth", 200},
      {"user and password, sent", false, "user", "secret", {creds}, "rc/noopauth", 200},
      {"user and password, not sent", false, "user", "secret", {}, "rc/noopauth", 401},
      {"user and password, wrong", false, "user", "secret", {"Authorization: Basic dXNlcjp4"}, "rc/noop", 401},
  };
  for (const Case& c : cases) {
    opt_.NoAuth = c.no_auth;
    opt_.HTTPOptions.BasicUser = c.user;
    opt_.HTTPOptions.BasicPass = c.pass;
    StartServer();
    Reply r = Post(c.path, "", nullptr, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 403) {
      EXPECT_THAT(r.body, HasSubstr("authentication must be set up on the rc server to use \\\"rc/noopauth\\\" or "
                                    "the --rc-no-auth flag must be in use"));
    }
    server_->Close();
    server_.reset();
  }
}

TEST_F(RcServer, CrossOriginHeaders) {
  StartServer();
  Reply r = Get("rc/noop", "OPTIONS");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.headers["access-control-allow-origin"], base_) << "the server's own URL by default";
  EXPECT_EQ(r.headers["access-control-allow-methods"], "POST, OPTIONS, GET, HEAD");
  EXPECT_EQ(r.headers["access-control-allow-headers"], "authorization, Content-Type");
  server_->Close();

  opt_.AccessControlAllowOrigin = "https://gui.example.test";
  StartServer();
  for (Reply got : {Post("rc/noop"), Post("rc/nothere"), Get("")}) {
    EXPECT_EQ(got.headers["access-control-allow-origin"], "https://gui.example.test") << got.status;
  }
}

TEST_F(RcServer, RequestsFromPagesOfOtherSitesRunNothing) {
  static std::atomic<int> runs{0};
  rc::Add({.Path = "test/counted",
           .Fn = [](const Context&, rc::Params) -> Result<rc::Params> {
             runs++;
             return rc::Params();
           },
           .Title = "counts its runs"});
  struct Case {
    std::string allow;   // --rc-allow-origin
    std::string origin;  // the request's Origin header; "SELF" for the server's own
    bool runs;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"", "SELF", true},
      {"", "http://attacker.example", false},
      {"", "null", false},
      {"https://gui.example.test", "https://gui.example.test", true},
      {"https://gui.example.test/", "HTTPS://GUI.example.test", true},
      {"https://gui.example.test", "SELF", true},
      {"https://gui.example.test", "https://gui.example.test.attacker.example", false},
      {"*", "http://attacker.example", true},
  };
  for (const Case& c : cases) {
    opt_.AccessControlAllowOrigin = c.allow;
    StartServer();
    std::string origin = c.origin;
    if (origin == "SELF") origin = base_.substr(0, base_.size() - 1);
    std::vector<std::string> headers;
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    const int before = runs;
    Reply r = Post("test/counted", "", nullptr, headers);
    EXPECT_EQ(r.status, c.runs ? 200 : 403) << c.allow << " " << origin;
    EXPECT_EQ(runs - before, c.runs ? 1 : 0) << c.allow << " " << origin;
    if (!c.runs) {
      auto body = ParseJSON(r.body);
      EXPECT_EQ(body["error"], "origin \"" + origin + "\" is not allowed");
      EXPECT_EQ(body["status"], 403);
      Reply get = client_.Do(Call{.method = "GET", .url = base_ + "x", .headers = headers});
      EXPECT_EQ(get.status, 403);
    }
    server_->Close();
    server_.reset();
  }
}

TEST_F(RcServer, ServingRemotes) {
  config::FileSet("beta", "type", "memory");
  config::FileSet("alpha", "type", "memory");
  opt_.Serve = true;
  opt_.NoAuth = true;
  StartServer();

  Reply root = Get("%5B:memory:%5D");
  EXPECT_EQ(root.status, 200);
  EXPECT_THAT(root.body, HasSubstr("Directory listing of /"));
  EXPECT_THAT(root.body, HasSubstr("href=\"dir/\""));
  EXPECT_THAT(root.body, HasSubstr("href=\"top.txt\""));

  Reply dir = Get("%5B:memory:%5Ddir/");
  EXPECT_THAT(dir.body, HasSubstr("Directory listing of /dir"));
  EXPECT_THAT(dir.body, HasSubstr("href=\"file.txt\""));

  Reply file = Get("%5B:memory:%5Ddir/file.txt");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "hello");
  EXPECT_EQ(Get("%5B:memory:%5Ddir/file.txt", "HEAD").headers["content-length"], "5");

  Reply missing_dir = Get("%5B:memory:%5Dnodir/");
  EXPECT_EQ(missing_dir.status, 404);
  EXPECT_EQ(ParseJSON(missing_dir.body).value("error", ""), "failed to list directory: directory not found");
  Reply missing_file = Get("%5B:memory:%5Ddir/nofile");
  EXPECT_EQ(missing_file.status, 404);
  EXPECT_EQ(ParseJSON(missing_file.body).value("error", ""), "failed to find object: object not found");
  Reply bad_remote = Get("%5Bnosuchremote:%5D");
  EXPECT_EQ(bad_remote.status, 500);
  EXPECT_THAT(ParseJSON(bad_remote.body).value("error", ""), StartsWith("failed to make Fs: "));

  for (const std::string path : {"*", ""}) {
    Reply list = Get(path);
    EXPECT_EQ(list.status, 200) << path;
    EXPECT_THAT(list.body, HasSubstr("List of all zorvex remotes.")) << path;
    const size_t alpha = list.body.find("href=\"./%5Balpha:%5D/\"");
    const size_t beta = list.body.find("href=\"./%5Bbeta:%5D/\"");
    EXPECT_NE(alpha, std::string::npos) << list.body;
    EXPECT_LT(alpha, beta) << "sorted";
  }
  Reply alpha = Get("%5Balpha:%5D/");
  EXPECT_EQ(alpha.status, 200) << alpha.body;
  EXPECT_THAT(alpha.body, HasSubstr("Directory listing of /")) << "following an entry lists the remote";
}

TEST_F(RcServer, ANulInANameIsRefused) {
  opt_.Serve = true;
  opt_.NoAuth = true;
  StartServer();
  const int port = std::atoi(base_.substr(base_.rfind(':') + 1).c_str());
  struct Case {
    const char *method, *target;
  } cases[] = {
      {"GET", "/%5B:memory:%5Ddir/file.txt%00.jpg"},
      {"HEAD", "/%5B:memory:%5Dtop.txt%00"},
      {"GET", "/%5B:memory:%5Ddir%00/"},
      {"POST", "/rc/noop%00"},
      {"POST", "/operations/mkdir%00"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.target);
    httpserver::testing::RawConn c(port);
    c.Send(std::string(tc.method) + " " + tc.target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    c.WaitClosed();
    EXPECT_EQ(httpserver::testing::StatusOf(c.got()), 400) << c.got();
  }
  EXPECT_EQ(Get("%5B:memory:%5Ddir/file.txt").body, "hello") << "the names without a NUL still serve";
}

TEST_F(RcServer, HostileRequestsLeaveTheServerServing) {
  opt_.Serve = true;
  opt_.NoAuth = true;
  ASSERT_EQ(opt_.HTTPOptions.MaxHeaderBytes, 4096);
  for (int limit : {4096, 2 << 20}) {
    SCOPED_TRACE(limit);
    if (server_) server_->Close();
    opt_.HTTPOptions.MaxHeaderBytes = limit;
    StartServer();
    const int port = std::atoi(base_.substr(base_.rfind(':') + 1).c_str());
    httpserver::testing::ExpectSurvivesHostileRequests(port, "/%5B:memory:%5Dtop.txt", limit > 4096,
                                                       "/%5B:memory:%5Dtop.txt", 200);
  }
}

// The remotes reach every file of the host: without authentication (or --rc-no-auth) nothing of
// them is served, not even the list of remotes.
TEST_F(RcServer, ServingRemotesNeedsAuthentication) {
  opt_.Serve = true;
  StartServer();
  for (const std::string path : {"%5B:memory:%5Dtop.txt", "%5B:memory:%5D", "*", ""}) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_THAT(ParseJSON(r.body).value("error", ""), HasSubstr("authentication must be set up")) << path;
    EXPECT_NE(r.body, "top") << path;
    EXPECT_THAT(r.body, Not(HasSubstr("href="))) << path;
  }
  server_->Close();
  server_.reset();

  opt_.HTTPOptions.BasicUser = "me";
  opt_.HTTPOptions.BasicPass = "pw";
  StartServer();
  EXPECT_EQ(Get("%5B:memory:%5Dtop.txt").status, 401);
  Reply r = client_.Do(Call{.method = "GET", .url = base_ + "%5B:memory:%5Dtop.txt",
                            .headers = {"Authorization: Basic bWU6cHc="}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "top");
}

TEST_F(RcServer, HostHeaders) {
  opt_.HTTPOptions.ListenAddr = "MyBox.lan:5572";
  opt_.AllowHosts = {"rc.example.test", "a.test:8080, B.test"};
  auto s = Server::New(opt_);
  ASSERT_TRUE(s.ok());
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1:5572", true},        {"[::1]:5572", true},         {"192.168.1.20", true},
      {"localhost:5572", true},        {"LOCALHOST", true},          {"mybox.lan:5572", true},
      {"mybox.lan.:80", true},         {"rc.example.test", true},    {"a.test", true},
      {"b.test:1", true},              {"attacker.example:5572", false}, {"localhost.attacker.example", false},
      {"127.0.0.1.attacker.example", false}, {"c.test", false},     {"mybox.lan.attacker.example", false},
  };
  for (const Case& c : cases) EXPECT_EQ((*s)->HostAllowed(c.host), c.allowed) << c.host;
}

TEST_F(RcServer, WithoutServeRemotesAreNotServed) {
  StartServer();
  for (const std::string path : {"%5B:memory:%5D", "%5B:memory:%5Dtop.txt", "*", ""}) {
    Reply r = Get(path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "Not Found\n") << path;
  }
}

TEST_F(RcServer, FilesAndTheBrowserGUI) {
  testutil::TempDir files_dir("rcserver");
  const std::string files = files_dir.path();
  WriteFile(files + "/index.html", "<p>files</p>");
  WriteFile(files + "/js/app.js", "let x;");
  testutil::TempDir cache_dir("rcserver");
  const std::string cache = cache_dir.path();
  config::SetCacheDir(cache);
  WriteFile(WebGUIBuildDir() + "/index.html", "<p>gui</p>");
  EXPECT_EQ(WebGUIBuildDir(), cache + "/webgui/current/build");

  std::vector<std::string> opened;
  SetBrowserOpener([&](const std::string& url) { opened.push_back(url); });

  opt_.Files = files;
  opt_.WebUI = true;  // --rc-files wins
  StartServer();
  EXPECT_EQ(Get("").body, "<p>files</p>");
  Reply js = Get("js/app.js");
  EXPECT_EQ(js.body, "let x;");
  EXPECT_EQ(js.headers["content-type"], "application/javascript");
  EXPECT_EQ(Get("../../../../../../etc/passwd").status, 404) << "never outside the directory";
  EXPECT_EQ(Get("%5B:memory:%5D").status, 404) << "remote paths go to the files without --rc-serve";
  EXPECT_EQ(Post("rc/noop").status, 200) << "calls still work";
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], base_) << "no login without user and password";
  server_->Close();

  opt_.Files.clear();
  opt_.HTTPOptions.BasicUser = "gui";
  opt_.HTTPOptions.BasicPass = "p@ss:w/rd";
  StartServer();
  Reply gui = client_.Do(Call{.url = base_, .headers = {"Authorization: Basic Z3VpOnBAc3M6dy9yZA=="}});
  EXPECT_EQ(gui.body, "<p>gui</p>");
  ASSERT_EQ(opened.size(), 2u);
  const std::string hostport = base_.substr(std::string("http://").size());
  // base64url("gui:p@ss:w/rd") = Z3VpOnBAc3M6dy9yZA== ; "=" is escaped in the query.
  EXPECT_EQ(opened[1], "http://gui:p%40ss:w%2Frd@" + hostport + "?login_token=Z3VpOnBAc3M6dy9yZA%3D%3D");
  server_->Close();

  opt_.WebUI = false;
  opt_.HTTPOptions.BasicUser.clear();
  StartServer();
  EXPECT_EQ(opened.size(), 2u) << "no browser without a file handler";
  EXPECT_EQ(Get("").status, 404);
}

TEST_F(RcServer, BaseURLAndProfilingPaths) {
  opt_.HTTPOptions.BaseURL = "/ctl/";
  StartServer();
  EXPECT_THAT(base_, ::testing::EndsWith("/ctl/"));
  EXPECT_EQ(Post("rc/noop?a=1").body, "{\n\t\"a\": \"1\"\n}\n");
  const std::string host = base_.substr(0, base_.size() - std::string("ctl/").size());
  Reply outside = client_.Do(Call{.method = "POST", .url = host + "rc/noop"});
  EXPECT_EQ(outside.status, 404);

  Reply index = client_.Do(Call{.url = host + "debug/pprof/"});
  EXPECT_EQ(index.status, 200);
  EXPECT_THAT(index.body, HasSubstr("heap"));
  Reply heap = client_.Do(Call{.url = host + "debug/pprof/heap"});
  EXPECT_THAT(heap.body, HasSubstr("# HeapAlloc = "));
  EXPECT_THAT(heap.body, Not(HasSubstr("\"error\"")));
}

TEST_F(RcServer, StartNeedsEnabledAndSafeSettings) {
  auto none = Start(rcflags::DefaultRCOptions());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);

  static rcflags::Options* open_to_all = new rcflags::Options(rcflags::DefaultRCOptions());
  open_to_all->Enabled = true;
  open_to_all->NoAuth = true;
  open_to_all->HTTPOptions.ListenAddr = ":0";
  auto refused = Start(*open_to_all);
  EXPECT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), HasSubstr("--rc-no-auth without authentication"));

  static rcflags::Options* bad_addr = new rcflags::Options(rcflags::DefaultRCOptions());
  bad_addr->Enabled = true;
  bad_addr->HTTPOptions.ListenAddr = "127.0.0.1:notaport";
  auto failed = Start(*bad_addr);
  EXPECT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), StartsWith("start server failed: "));

  static rcflags::Options* good = new rcflags::Options(rcflags::DefaultRCOptions());
  good->Enabled = true;
  good->HTTPOptions.ListenAddr = "127.0.0.1:0";
  auto started = Start(*good);
  ASSERT_TRUE(started.ok()) << started.error().Message();
  ASSERT_NE(*started, nullptr);
  base_ = (*started)->URL();
  EXPECT_EQ(Post("rc/noop?a=1").status, 200);
  (*started)->Close();
  // Restore the job table's settings for the other tests.
  jobs::SetOpt(rcflags::DefaultRCOptions());
}

TEST(ErrorStatus, InnermostCauseAndParameterErrors) {
  struct Case {
    const char* name;
    Error err;
    int want;
  };
  const std::vector<Case> cases = {
      {"object not found", fs::ErrorObjectNotFound(), 404},
      {"dir not found twice wrapped", errors::Wrap(errors::Wrap(fs::ErrorDirNotFound(), "a"), "b"), 404},
      {"param not found", rc::NewErrParamNotFound("k"), 400},
      {"param invalid", rc::NewErrParamInvalid(errors::New("bad")), 400},
      {"param error wrapped", errors::Wrap(rc::NewErrParamNotFound("k"), "ctx"), 500},
      {"plain", errors::New("boom"), 500},
  };
  for (const Case& c : cases) EXPECT_EQ(errorStatus(c.err, 500), c.want) << c.name;
}

}  // namespace
}  // namespace zorvex::rcserver

/*
 * Runs the HTTP server over the loopback interface and checks what a real client gets back. Tests
 * take settings from Local, start a Server, often through Running, and send requests with the
 * curl-based Client. The Echo handler writes the path, user and hook value into the body, so one
 * string shows what the server stored in the request context. A handler that calls Server::Path
 * needs the Server, which itself is built from the handler, so a pointer filled in after
 * construction joins them. Password hashes and certificates come from the openssl command, which
 * must be installed.
 */
#include "cmd/serve/httplib/httplib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/serve/httplib/auth.h"
#include "cmd/serve/httplib/serve/dir.h"
#include "cmd/serve/httplib/serve/serve.h"
#include "fs/fstest/memfs/memfs.h"
#include "lib/httpserver/test_util.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::httplib {
namespace {

namespace stdfs = std::filesystem;
using httpserver::Request;
using httpserver::ResponseWriter;
using httpserver::testing::Call;
using httpserver::testing::Client;
using httpserver::testing::Reply;

// A scratch folder removed at the end of the test.
struct TempDir : testutil::TempDir {
  TempDir() : testutil::TempDir("httplib") {}
  std::string File(const std::string& name) const { return *this / name; }
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before a
  // server reads it. An existing file is replaced, not appended to.
  void Write(const std::string& name, const std::string& text) const { std::ofstream(File(name)) << text; }
};

// Runs a shell command and gives its output without the final newline.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The check does not stop the test: the output read so far is still returned, and the failing
  // command is named.
  EXPECT_EQ(pclose(p), 0) << cmd;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Port 0 lets the system choose a free port, so a test does not depend on a fixed one. The tweak
// runs last and can replace the address, as ServeFailures does.
Options Local(std::function<void(Options&)> tweak = nullptr) {
  Options o = DefaultHTTPOptions();
  o.ListenAddr = "127.0.0.1:0";
  if (tweak) tweak(o);
  return o;
}

// Answers with the path (after the base URL), the user and the hook's value.
httpserver::Handler Echo(const Server** self) {
  // Captures the address of the caller's pointer, not its value, because the pointer is still null
  // when the handler is made. That pointer variable must stay in place for as long as the server
  // may call the handler.
  return [self](Request& r, ResponseWriter& w) {
    auto [path, ok] = (*self)->Path(w, r);
    // Path has already sent the refusal when ok is false: BaseURLAndURL gets its "Not Found" body
    // although nothing is written here.
    if (!ok) return;
    // A dash stands for a missing value and keeps the fields in place, so "/a - -" means neither a
    // user nor a hook value.
    std::string user = "-";
    if (auto u = r.context().ValueAs<std::string>(ContextUserKey)) user = *u;
    std::string auth = "-";
    if (auto a = r.context().ValueAs<std::string>(ContextAuthKey)) auth = *a;
    w.WriteString(path + " " + user + " " + auth).Ignore();
  };
}

// A served Server with the Echo handler.
struct Running {
  // Declared before the server so that it is destroyed after it; the handler reads this member
  // through its address. For the same reason a Running must not be moved once built.
  const Server* self = nullptr;
  std::unique_ptr<Server> s;
  // gtest's fatal assertions cannot be used in a constructor, so failures are only recorded. When
  // New fails, s stays null and the test must not go on to use it.
  explicit Running(const Options& o) {
    auto made = Server::New(Echo(&self), &o);
    EXPECT_TRUE(made.ok()) << made.error().Message();
    if (!made.ok()) return;
    s = std::move(*made);
    // Must be set before Serve, since requests can reach the handler from then on.
    self = s.get();
    Error err = s->Serve();
    EXPECT_FALSE(err) << err.Message();
  }
  Reply Get(const std::string& path, std::vector<std::string> headers = {}, std::string method = "GET") {
    return Client().Do({.method = method, .url = s->URL().substr(0, s->URL().find('/', 8)) + path,
                        .headers = std::move(headers)});
  }
};

std::string BasicHeader(const std::string& user, const std::string& pass) {
  return "Authorization: Basic " + httplib_internal::Base64Encode(user + ":" + pass);
}

// The servers on this stack (serve http, webdav, restic and the remote control) answer a handler
// that throws with 500 and serve on.
TEST(Server, AHandlerThatThrowsGets500AndTheServerServesOn) {
  Options o = Local([](Options& o) {
    o.BasicUser = "u";
    o.BasicPass = "p";
  });
  auto made = Server::New(
      [](Request& r, ResponseWriter& w) {
        // The three types come from different branches under std::exception: a runtime error, an
        // allocation failure and a logic error. Catching only one branch would not pass.
        if (r.path() == "/runtime") throw std::runtime_error("boom");
        if (r.path() == "/alloc") throw std::bad_alloc();
        if (r.path() == "/length") throw std::length_error("basic_string::_M_create");
        w.WriteString("ok").Ignore();
      },
      &o);
  ASSERT_TRUE(made.ok()) << made.error().Message();
  ASSERT_FALSE((*made)->Serve());
  const std::string url = (*made)->URL();
  for (const char* p : {"runtime", "alloc", "length"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(Client().Do({.url = url + p, .headers = {BasicHeader("u", "p")}}).status, 500);
    // A good request follows each failure, to show that the exception ended one reply and not the
    // server.
    auto ok = Client().Do({.url = url + "ok", .headers = {BasicHeader("u", "p")}});
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "ok");
  }
  (*made)->Close();
}

TEST(Server, BaseURLAndURL) {
  Options o = Local([](Options& o) { o.BaseURL = "/files/"; });
  // A null handler is enough here, because this server never gets to serve a request.
  auto made = Server::New(nullptr, &o);
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->URL(), "http://127.0.0.1:0/files/") << "before Serve: the address as set";

  Running srv(o);
  const std::string url = srv.s->URL();
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  EXPECT_TRUE(url.ends_with("/files/")) << url;
  EXPECT_NE(url, "http://127.0.0.1:0/files/") << "after Serve: the port chosen";
  EXPECT_EQ(srv.Get("/files/a").body, "/a - -");
  EXPECT_EQ(srv.Get("/files/").body, "/ - -");
  // "/files" lacks the final slash and "/filesx/a" merely starts with the same letters, so the
  // base URL must match as whole path elements.
  for (const char* p : {"/files", "/other", "/filesx/a", "/"}) {
    auto r = srv.Get(p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.body, "Not Found\n") << p;
  }
  srv.s->Close();
  srv.s->Wait();
}

TEST(Server, BaseURLIsNormalised) {
  // The normal form has one leading slash, no trailing one, and is empty for the root. For example
  // "//x//" becomes "/x", and appending "/" to the result gives a valid path in each case.
  for (auto [given, want] : {std::pair{"x/y/", "/x/y"}, {"/x/y", "/x/y"}, {"//x//", "/x"}, {"/", ""}, {"", ""}}) {
    Options o = Local([&](Options& o) { o.BaseURL = given; });
    auto s = Server::New(nullptr, &o);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Opt.BaseURL, want) << given;
  }
}

TEST(Server, SingleUser) {
  Running srv(Local([](Options& o) {
    o.BasicUser = "alice";
    // The colon in the password checks that credentials are split at the first colon:
    // "alice:s3cret:x" must give the user "alice" and the password "s3cret:x".
    o.BasicPass = "s3cret:x";
    // Quotes inside the realm have to be escaped with backslashes in the challenge header, which
    // is compared in full below.
    o.Realm = "my \"realm\"";
  }));
  EXPECT_TRUE(srv.s->UsingAuth());
  auto ok = srv.Get("/a", {BasicHeader("alice", "s3cret:x")});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "/a alice -");

  // Two of these cases carry the right user and password and are still refused, because the header
  // must start with exactly "Basic " and a single blank before the encoded part.
  struct Case {
    const char* what;
    std::vector<std::string> headers;
  } refused[] = {
      {"no credentials", {}},
      {"wrong password", {BasicHeader("alice", "s3cret")}},
      {"user in other case", {BasicHeader("Alice", "s3cret:x")}},
      {"lower-case scheme", {"Authorization: basic " + httplib_internal::Base64Encode("alice:s3cret:x")}},
      {"two blanks", {"Authorization: Basic  " + httplib_internal::Base64Encode("alice:s3cret:x")}},
      {"no colon", {"Authorization: Basic " + httplib_internal::Base64Encode("alices3cret")}},
  };
  for (const auto& c : refused) {
    auto r = srv.Get("/a", c.headers);
    EXPECT_EQ(r.status, 401) << c.what;
    EXPECT_EQ(r.body, "Unauthorized\n") << c.what;
    // Each refusal has the same status, body and challenge, so the reply does not tell which part
    // was wrong.
    EXPECT_EQ(r.headers["www-authenticate"], "Basic realm=\"my \\\"realm\\\"\"") << c.what;
  }
  // Pre-flight requests carry no credentials.
  auto pre = srv.Get("/a", {}, "OPTIONS");
  EXPECT_EQ(pre.status, 200);
  // The dash in the user field shows that the request passed without any user being set.
  EXPECT_EQ(pre.body, "/a - -");
}

TEST(Server, PasswordAloneIsNoAuthentication) {
  Running srv(Local([](Options& o) { o.BasicPass = "pw"; }));
  // Without a user name a password does not switch authentication on, so a request with no
  // credentials gets 200.
  EXPECT_FALSE(srv.s->UsingAuth());
  EXPECT_EQ(srv.Get("/x").status, 200);
}

TEST(Server, HtpasswdFileInEveryForm) {
  TempDir dir;
  struct User {
    std::string name, pass, hash;
  };
  // Entries as other tools write them: openssl for the crypt forms, the SHA-1 form by hand.
  std::vector<User> users = {
      {"apr", "apr pass", Shell("openssl passwd -apr1 'apr pass'")},
      {"md5", "md5pass", Shell("openssl passwd -1 md5pass")},
      {"sha256", "p256", Shell("openssl passwd -5 p256")},
      {"sha512", "p512", Shell("openssl passwd -6 p512")},
      {"sha1", "p1", "{SHA}" + Shell("printf %s p1 | openssl dgst -sha1 -binary | openssl base64")},
      {"bcrypt", "U*U", "$2y$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"},
  };
  // The leading comment line checks that the parser skips it and does not take it for a malformed
  // entry.
  std::string text = "# users\n";
  for (const auto& u : users) text += u.name + ":" + u.hash + "\n";
  dir.Write("htpasswd", text);

  Running srv(Local([&](Options& o) { o.HtPasswd = dir.File("htpasswd"); }));
  EXPECT_TRUE(srv.s->UsingAuth());
  for (const auto& u : users) {
    auto r = srv.Get("/p", {BasicHeader(u.name, u.pass)});
    EXPECT_EQ(r.status, 200) << u.name << " " << u.hash;
    EXPECT_EQ(r.body, "/p " + u.name + " -");
    // One added character must be refused, which shows that the hash form is really compared and
    // not merely recognised.
    EXPECT_EQ(srv.Get("/p", {BasicHeader(u.name, u.pass + "!")}).status, 401) << u.name;
  }
  EXPECT_EQ(srv.Get("/p", {BasicHeader("nobody", "x")}).status, 401);

  // A change of the file counts at the next request.
  dir.Write("htpasswd", "md5:" + Shell("openssl passwd -1 newpass") + "\n");
  struct stat st {};
  ASSERT_EQ(stat(dir.File("htpasswd").c_str(), &st), 0);
  st.st_mtim.tv_sec += 1;  // in case the rewrite fell within the same clock tick
  // The array holds the access time, then the modification time. Moving the latter a second ahead
  // makes it differ from that of the first version, so the rewrite can be noticed by time even
  // when both writes share a clock tick.
  timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, dir.File("htpasswd").c_str(), times, 0), 0);
  // The new contents replace the old list as a whole: the former password of "md5" fails, and
  // "apr", no longer listed, is refused too.
  EXPECT_EQ(srv.Get("/p", {BasicHeader("md5", "md5pass")}).status, 401);
  EXPECT_EQ(srv.Get("/p", {BasicHeader("md5", "newpass")}).status, 200);
  EXPECT_EQ(srv.Get("/p", {BasicHeader("apr", "apr pass")}).status, 401);

  // A file that cannot be read or parsed lets nobody in.
  dir.Write("htpasswd", "md5 without a colon\n");
  // Entries read earlier are not kept as a fallback: these credentials were accepted a moment ago
  // and are refused once the file is malformed, and again when it is gone.
  EXPECT_EQ(srv.Get("/p", {BasicHeader("md5", "newpass")}).status, 401);
  stdfs::remove(dir.File("htpasswd"));
  EXPECT_EQ(srv.Get("/p", {BasicHeader("md5", "newpass")}).status, 401);
}

TEST(Server, HookIsTheOnlyAuthenticationAsked) {
  TempDir dir;
  dir.Write("htpasswd", "bob:" + Shell("openssl passwd -apr1 bobpass") + "\n");
  // Counts calls made on the server's side while the test thread waits for replies, hence atomic.
  // It and the folder are declared before the server, so they outlive it.
  std::atomic<int> asked{0};
  Running srv(Local([&](Options& o) {
    o.HtPasswd = dir.File("htpasswd");
    o.BasicUser = "bob";
    o.BasicPass = "bobpass";
    // A returned value admits the user and is stored under ContextAuthKey. An empty one also
    // admits the user but shows as a dash in the echo, and an error gives 401.
    o.Auth = [&](const std::string& user, const std::string& pass) -> Result<std::any> {
      ++asked;
      if (user == "hook" && pass == "ok") return std::any(std::string("remote-of-" + user));
      if (user == "plain" && pass == "ok") return std::any();
      return errors::New("bad credentials");
    };
  }));
  EXPECT_TRUE(srv.s->UsingAuth());
  EXPECT_EQ(srv.Get("/h", {BasicHeader("hook", "ok")}).body, "/h hook remote-of-hook");
  EXPECT_EQ(srv.Get("/h", {BasicHeader("plain", "ok")}).body, "/h plain -");
  // These credentials fit both the password file and the single user, yet the hook refuses them:
  // with a hook set there is no fallback to the other two.
  EXPECT_EQ(srv.Get("/h", {BasicHeader("bob", "bobpass")}).status, 401);
  // Three requests with credentials make three calls, so each is asked afresh and the hook runs
  // once per request.
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(srv.Get("/h").status, 401) << "no credentials: the hook is not asked";
  EXPECT_EQ(asked.load(), 3);
}

TEST(Server, SettingsThatCannotWork) {
  TempDir dir;
  dir.Write("notpem", "hello\n");
  struct Case {
    std::function<void(Options&)> set;
    std::string message;
  } cases[] = {
      {[](Options& o) { o.SslCert = "cert.pem"; }, "Need both -cert and -key to use SSL"},
      {[](Options& o) { o.SslKey = "key.pem"; }, "Need both -cert and -key to use SSL"},
      {[](Options& o) { o.ClientCA = "ca.pem"; }, "Can't use --client-ca without --cert and --key"},
      {[&](Options& o) {
         // These names need not exist. New checks that both are set and reads only the client
         // authority; loading the pair is left to Serve, as ServeFailures shows.
         o.SslCert = "c";
         o.SslKey = "k";
         o.ClientCA = dir.File("missing.pem");
       },
       "Failed to read client certificate authority: open " + dir.File("missing.pem") +
           ": no such file or directory"},
      {[&](Options& o) {
         o.SslCert = "c";
         o.SslKey = "k";
         o.ClientCA = dir.File("notpem");
       },
       "Can't parse client certificate authority"},
  };
  for (const auto& c : cases) {
    Options o = Local(c.set);
    auto s = Server::New(nullptr, &o);
    ASSERT_FALSE(s.ok()) << c.message;
    // The whole message is compared, so the wording and the path in it are part of what is tested.
    EXPECT_EQ(s.error().Message(), c.message);
  }
}

// gtest runs suites whose names end in DeathTest before the others, ahead of the tests here that
// start servers and threads.
TEST(ServerDeathTest, NewServerEndsTheProcessOnBadSettings) {
  Options o = Local([](Options& o) { o.SslCert = "cert.pem"; });
  // The call runs in a child process, so its exit does not end the test program. The text is
  // matched as a pattern against what the child writes to standard error.
  EXPECT_EXIT(NewServer(nullptr, &o), ::testing::ExitedWithCode(1), "Need both -cert and -key to use SSL");
}

TEST(Server, ServeFailures) {
  Running first(Local());
  std::string addr = first.s->URL().substr(7);
  addr.pop_back();
  // Asks for the port that the first server still holds, so listening must fail.
  Options o = Local([&](Options& o) { o.ListenAddr = addr; });
  auto second = Server::New(nullptr, &o);
  ASSERT_TRUE(second.ok());
  Error err = (*second)->Serve();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("start server failed: listen tcp " + addr)) << err.Message();
  // After a failed start the URL still gives the address as set.
  EXPECT_EQ((*second)->URL(), "http://" + addr + "/");

  // Certificate files that cannot be loaded fail Serve, not later.
  Options tls = Local([](Options& o) {
    o.SslCert = "/nonexistent/cert.pem";
    o.SslKey = "/nonexistent/key.pem";
  });
  auto bad = Server::New(nullptr, &tls);
  // New accepts the settings because both names are given; the files are first opened by Serve.
  ASSERT_TRUE(bad.ok());
  err = (*bad)->Serve();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("start server failed: tls: failed to load certificate")) << err.Message();

  // An Error is true when it holds a failure, so this expects a second Serve on a running server
  // to be refused.
  EXPECT_TRUE(first.s->Serve()) << "a second Serve";
}

TEST(Server, CloseReleasesWaitAndCutsRequests) {
  std::atomic<bool> in_handler{false};
  Options o = Local();
  auto made = Server::New(
      [&](Request& r, ResponseWriter& w) {
        in_handler = true;
        w.WriteString("start").Ignore();
        // Sends the first bytes out at once, so that Close meets a reply already under way and not
        // one still waiting to start.
        w.Flush().Ignore();
        // The sleep is tied to the request's context and is far longer than the 5 seconds allowed
        // below, so the test passes only if Close cuts it short.
        r.context().SleepFor(std::chrono::seconds(30)).Ignore();
      },
      &o);
  ASSERT_TRUE(made.ok());
  Server& s = **made;
  ASSERT_FALSE(s.Serve());
  // Do blocks until the reply ends, so it needs its own thread. Both threads use s by reference
  // and are joined before the server goes away.
  std::thread client([&] { Client().Do({.url = s.URL() + "slow"}); });
  while (!in_handler) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // This thread may reach Wait before or after Close; it must return in both cases.
  std::thread waiter([&] { s.Wait(); });
  auto t0 = std::chrono::steady_clock::now();
  s.Close();
  waiter.join();
  client.join();
  // The time is taken after both joins, so the limit covers the release of Wait and the end of the
  // client's request as well as Close.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  s.Close();  // a second Close does nothing
  s.Wait();
}

// TLS, with and without client certificates; certificates made with the openssl command line.
class Tls : public ::testing::Test {
 protected:
  // Runs once for the suite, so its tests share one set of keys and certificates. The folder is
  // held by a static pointer because it must outlast each single test.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    dir_->Write("client.ext", "extendedKeyUsage=clientAuth\n");
    // The keys are written without a passphrase, so the server and curl can load them with no
    // prompt.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    const std::string d = dir_->path();
    // The order matters: the last command signs the client's request with the authority's key, and
    // both come from the commands before it. The server certificate names the IP address as an
    // alternative name, because that is what curl checks for a URL with an address as host.
    const std::string cmds[] = {
        "openssl req -x509" + ec + " -keyout " + d + "/server.key -out " + d +
            "/server.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1",
        "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -subj /CN=Test-CA",
        "openssl req" + ec + " -keyout " + d + "/client.key -out " + d + "/client.csr -subj /CN=client",
        "openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.pem -CAkey " + d +
            "/ca.key -CAcreateserial -out " + d + "/client.pem -days 2 -extfile " + d + "/client.ext",
    };
    // Stops at the first command that fails. Its output is discarded, so the command line in the
    // message is what there is to go by.
    for (const auto& c : cmds) ASSERT_EQ(std::system((c + " >/dev/null 2>&1").c_str()), 0) << c;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static Reply Get(const Server& s, bool client_cert, long max_tls = 0) {
    return Client().Do({.url = s.URL() + "x", .extra = [&](CURL* h) {
                          // The server certificate is self-signed, so naming it as the authority
                          // lets curl's normal verification succeed without being switched off.
                          curl_easy_setopt(h, CURLOPT_CAINFO, dir_->File("server.pem").c_str());
                          if (client_cert) {
                            curl_easy_setopt(h, CURLOPT_SSLCERT, dir_->File("client.pem").c_str());
                            curl_easy_setopt(h, CURLOPT_SSLKEY, dir_->File("client.key").c_str());
                          }
                          // The option joins the lowest version and the highest in one number.
                          // TLSv1 leaves the lower end open, max_tls caps the upper end, and zero
                          // leaves curl's defaults alone.
                          if (max_tls) curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1 | max_tls);
                        }});
  }
  static TempDir* dir_;
};
TempDir* Tls::dir_ = nullptr;

TEST_F(Tls, ServesHTTPSAndRefusesOldProtocols) {
  Running srv(Local([](Options& o) {
    o.SslCert = dir_->File("server.pem");
    o.SslKey = dir_->File("server.key");
  }));
  EXPECT_TRUE(srv.s->URL().starts_with("https://127.0.0.1:")) << srv.s->URL();
  auto r = Get(*srv.s, false);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "/x - -");
  for (long max : {CURL_SSLVERSION_MAX_TLSv1_0, CURL_SSLVERSION_MAX_TLSv1_1}) {
    // A refused handshake shows as a curl error and has no HTTP status, so the transfer code is
    // what is checked.
    EXPECT_NE(Get(*srv.s, false, max).code, CURLE_OK) << max;
  }
}

TEST_F(Tls, ClientCertificatesAreRequired) {
  Running srv(Local([](Options& o) {
    o.SslCert = dir_->File("server.pem");
    o.SslKey = dir_->File("server.key");
    o.ClientCA = dir_->File("ca.pem");
  }));
  // Only the transfer code is compared: with TLS 1.3 a client can finish its side of the handshake
  // before it learns of the refusal, so the exact error may vary.
  EXPECT_NE(Get(*srv.s, false).code, CURLE_OK);
  auto r = Get(*srv.s, true);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  // The user field stays a dash: a client certificate lets the connection in but names no user.
  EXPECT_EQ(r.body, "/x - -");
}

// A remote served the way the HTTP server serves one: listings for directories, objects for the
// rest, behind authentication.
TEST(Server, ServesARemote) {
  Context ctx;
  auto f = memfs::New();
  std::string big(16 << 20, '\0');
  // Each byte depends on its index, so a block that is lost, repeated or misplaced on the way
  // shows up in the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  ASSERT_TRUE(f->WriteObject(ctx, "dir/big.bin", big, Time::Unix(1600000000)).ok());
  ASSERT_TRUE(f->WriteObject(ctx, "dir/a b.txt", "hello", Time::Unix(1600000000)).ok());

  const Server* self = nullptr;
  Options o = Local([](Options& o) {
    o.BasicUser = "u";
    o.BasicPass = "p";
    // Given without slashes on purpose: it is normalised to "/remote", and Path takes that off
    // again before the handler looks up the name.
    o.BaseURL = "remote";
  });
  auto made = Server::New(
      [&](Request& r, ResponseWriter& w) {
        auto [path, ok] = self->Path(w, r);
        if (!ok) return;
        // The path starts with "/", while names in the remote do not: "/dir/a b.txt" becomes
        // "dir/a b.txt" and "/" becomes empty, the root.
        std::string remote = path.substr(1);
        // A trailing slash selects a listing and anything else an object. The slashes come off
        // before List, so "dir/" is looked up as "dir".
        if (remote.empty() || remote.back() == '/') {
          while (!remote.empty() && remote.back() == '/') remote.pop_back();
          auto entries = f->List(r.context(), remote);
          if (!entries.ok()) return httpserver::WriteError(w, "Not Found", 404);
          auto dir = serve::NewDirectory(remote, self->HTMLTemplate);
          for (const auto& e : *entries) {
            // The second argument marks directories, found by their dynamic type; such an entry is
            // listed with a trailing slash, as "dir/" in the root shows.
            dir.AddEntry(e->Remote(), std::dynamic_pointer_cast<fs::Directory>(e) != nullptr);
          }
          return dir.Serve(w, r);
        }
        auto obj = f->NewObject(r.context(), remote);
        if (!obj.ok()) return httpserver::WriteError(w, "Not Found", 404);
        serve::Object(w, r, **obj);
      },
      &o);
  ASSERT_TRUE(made.ok());
  self = made->get();
  ASSERT_FALSE((*made)->Serve());
  const std::string base = (*made)->URL();
  // Adds the credentials to each request. The headers are taken by value so that the caller's list
  // is not changed.
  auto get = [&](const std::string& path, std::vector<std::string> headers = {}, std::string method = "GET") {
    headers.push_back(BasicHeader("u", "p"));
    return Client().Do({.method = method, .url = base + path, .headers = headers});
  };

  auto listing = get("dir/");
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(listing.body.find("<title>Directory listing of /dir</title>"), std::string::npos) << listing.body;
  // The link is URL-escaped and relative to the listing, while the text shown keeps the blank as
  // it is.
  EXPECT_NE(listing.body.find("<a href=\"a%20b.txt\">a b.txt</a>"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("<a href=\"big.bin\">big.bin</a>"), std::string::npos) << listing.body;
  auto root = get("");
  EXPECT_NE(root.body.find("<a href=\"dir/\">dir/</a>"), std::string::npos) << root.body;

  auto small = get("dir/a%20b.txt");
  EXPECT_EQ(small.status, 200);
  EXPECT_EQ(small.body, "hello");

  auto whole = get("dir/big.bin");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.headers["content-length"], std::to_string(big.size()));
  // Compared inside EXPECT_TRUE so that a mismatch reports the size and does not print 16 MiB of
  // binary data.
  EXPECT_TRUE(whole.body == big) << "the large object arrived changed (" << whole.body.size() << " bytes)";

  auto head = get("dir/big.bin", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  // HEAD must announce the full size although no body follows.
  EXPECT_EQ(head.headers["content-length"], std::to_string(big.size()));
  EXPECT_EQ(head.headers["accept-ranges"], "bytes");
  EXPECT_TRUE(head.body.empty());

  auto part = get("dir/big.bin", {"Range: bytes=1000000-1000999"});
  EXPECT_EQ(part.status, 206);
  // Both ends of a range are included, so 1000000-1000999 is 1000 bytes.
  EXPECT_EQ(part.headers["content-range"], "bytes 1000000-1000999/" + std::to_string(big.size()));
  EXPECT_TRUE(part.body == big.substr(1000000, 1000));

  // A range without a start counts from the end and asks for the last 10 bytes.
  auto tail = get("dir/big.bin", {"Range: bytes=-10"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(big.size() - 10));

  // Bypasses the get helper, so this request carries no credentials.
  EXPECT_EQ(Client().Do({.url = base + "dir/"}).status, 401);
  (*made)->Close();
}

}  // namespace
}  // namespace zorvex::httplib

#include "backend/pcloud/pcloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "backend/pcloud/api/api.h"
#include "backend/pcloud/pcloud_internal.h"
#include "backend/pcloud/standin/standin.h"
#include "fs/accounting/stats.h"
#include "fs/config/configmap/configmap.h"
#include "fs/errors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/synctest/synctest.h"
#include "fs/hash/hash.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/object/object.h"
#include "fs/operations/rcat.h"
#include "lib/io/io.h"
#include "lib/testutil/readers.h"

namespace zorvex::backend::pcloud {
namespace {

using ::testing::HasSubstr;

const std::string kBS = "\xEF\xBC\xBC";  // U+FF3C

// ---- pure pieces ----

httpclient::Response response(int status, std::vector<std::string> www_authenticate = {}) {
  httpclient::Response r;
  r.status_code = status;
  for (auto& v : www_authenticate) r.header.Add("Www-Authenticate", v);
  return r;
}

TEST(PcloudRules, RetryDecision) {
  const Error result2005 = api::NewServiceError({.Result = 2005, .ErrorString = "Directory does not exist."});
  const Error result4000 = api::NewServiceError({.Result = 4000, .ErrorString = "Too many"});
  const Error result5000 = api::NewServiceError({.Result = 5000, .ErrorString = "Internal error"});
  const Error plain = errors::New("HTTP error");
  struct Case {
    const char* what;
    int status;  // 0: no response
    std::vector<std::string> www;
    Error err;
    bool retry;
  };
  const Case cases[] = {
      {"result 2005 under 200", 200, {}, result2005, false},
      {"result 4000 under 200", 200, {}, result4000, true},
      {"result 5000 under 200", 200, {}, result5000, true},
      {"401 with one expired_token", 401, {R"(Bearer error="expired_token")"}, plain, true},
      {"401 with two expired_token values", 401, {"expired_token", "expired_token"}, plain, false},
      {"401 without expired_token", 401, {R"(Bearer error="invalid_token")"}, plain, false},
      {"401 without the header", 401, {}, plain, false},
      {"429", 429, {}, plain, true},
      {"500", 500, {}, plain, true},
      {"501", 501, {}, plain, false},
      {"502", 502, {}, plain, true},
      {"503", 503, {}, plain, true},
      {"504", 504, {}, plain, true},
      {"509", 509, {}, plain, true},
      {"404", 404, {}, plain, false},
      {"a reset connection", 0, {}, errors::WithCause("read", errors::Errno(ECONNRESET)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httpclient::Response r = response(c.status, c.www);
    EXPECT_EQ(internal::shouldRetry(c.status ? &r : nullptr, c.err), c.retry);
  }
  EXPECT_EQ(result2005.Message(), "pcloud error: Directory does not exist. (2005)");
}

TEST(PcloudRules, IDsAndErrorReplies) {
  EXPECT_EQ(internal::dirIDtoNumber("d123"), "123");
  EXPECT_EQ(internal::fileIDtoNumber("f77"), "77");
  EXPECT_EQ(internal::dirIDtoNumber("x5"), "x5");
  EXPECT_EQ(internal::fileIDtoNumber("d5"), "d5");
  // An error answer with an empty body: the status line and the status code.
  httpclient::Response r = response(404);
  r.status = "404 Not Found";
  r.body = std::make_unique<io::StringReader>("");
  EXPECT_EQ(internal::errorHandler(r).Message(), "pcloud error: 404 Not Found (404)");
  // A JSON body is the service's record.
  r.body = std::make_unique<io::StringReader>(R"({"result":2094,"error":"Invalid 'access_token' provided."})");
  EXPECT_EQ(internal::errorHandler(r).Message(), "pcloud error: Invalid 'access_token' provided. (2094)");
}

TEST(PcloudRecords, TimesAndItems) {
  std::optional<Time> t = api::ParseTime("Thu, 21 Nov 2019 10:15:30 +0000");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->UnixSec(), 1574331330);
  EXPECT_EQ(api::FormatTime(*t), "Thu, 21 Nov 2019 10:15:30 +0000");
  std::optional<Time> z = api::ParseTime("Thu, 21 Nov 2019 12:15:30 +0200");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->UnixSec(), 1574331330);
  EXPECT_EQ(api::FormatTime(*z), "Thu, 21 Nov 2019 12:15:30 +0200");
  for (const char* bad : {"2019-11-21T10:15:30Z", "Thu, 21 Nov 2019 10:15:30 GMT", "Thu, 31 Feb 2019 10:15:30 +0000",
                          "Xyz, 21 Nov 2019 10:15:30 +0000", "Thu, 21 Nov 2019 10:15:30 +0000 ", ""}) {
    EXPECT_FALSE(api::ParseTime(bad)) << bad;
  }
  // A time that does not parse fails the whole reply; "modified" absent falls back to "created".
  api::ItemResult r;
  EXPECT_THROW(jsonw::Json::parse(R"({"result":0,"metadata":{"name":"a","modified":"yesterday"}})").get_to(r),
               std::exception);
  jsonw::Json::parse(R"({"result":0,"metadata":{"name":"a","id":"f1","created":"Thu, 21 Nov 2019 10:15:30 +0000"}})")
      .get_to(r);
  EXPECT_EQ(r.Metadata.ModTime().UnixSec(), 1574331330);
}

// Listings are decoded without a document tree: the same records, and a failure wherever the
// tree's decoding fails.
TEST(PcloudRecords, ListingDecoderAgreesWithTheTree) {
  const char* const texts[] = {
      R"({"result":0,"metadata":{"id":"d0","isfolder":true,"name":"/","contents":[)"
      R"({"id":"f1","name":"a\\b","size":5,"hash":18446744073709551615,"isfolder":false,)"
      R"("created":"Thu, 21 Nov 2019 10:15:30 +0000","parentfolderid":0,"extra":{"x":[1,{"y":2}]}},)"
      R"({"id":"d2","name":"sub","isfolder":true,"modified":"Fri, 22 Nov 2019 10:15:30 -0130",)"
      R"("contents":[{"id":"f3","name":"deep"}]}]}})",
      R"({"result":2005,"error":"Directory does not exist."})",
      R"({"result":0,"metadata":{"contents":[{"id":"f1","modified":"yesterday"}]}})",
      R"({"result":0,"metadata":{"contents":[{"id":"f1","size":"5"}]}})",
      R"({"result":0,"metadata":{"contents":[{"id":"f1","isfolder":1}]}})",
      R"({"result":0,"metadata":{"contents":[7]}})",
      R"({"result":0,"metadata":{"contents":[{"id":"f1","name":null}]}})",
      R"({"result":"0"})",
      R"([1,2])",
      R"({"result":0,"metadata":{"contents":[{"id":"f1"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    api::ItemResult tree;
    bool tree_ok = true;
    try {
      jsonw::Json::parse(text).get_to(tree);
    } catch (const std::exception&) {
      tree_ok = false;
    }
    api::ItemResult sax;
    Error err = api::DecodeItemResult(text, sax);
    ASSERT_EQ(!err, tree_ok) << err.Message();
    if (!tree_ok) continue;
    EXPECT_EQ(sax.Result, tree.Result);
    EXPECT_EQ(sax.ErrorString, tree.ErrorString);
    ASSERT_EQ(sax.Metadata.Contents.size(), tree.Metadata.Contents.size());
    for (size_t i = 0; i < tree.Metadata.Contents.size(); i++) {
      const api::Item &a = sax.Metadata.Contents[i], &b = tree.Metadata.Contents[i];
      EXPECT_EQ(a.ID, b.ID);
      EXPECT_EQ(a.Name, b.Name);
      EXPECT_EQ(a.Size, b.Size);
      EXPECT_EQ(a.Hash, b.Hash);
      EXPECT_EQ(a.IsFolder, b.IsFolder);
      EXPECT_EQ(a.ModTime(), b.ModTime());
      EXPECT_EQ(a.Contents.size(), b.Contents.size());
    }
  }
}

// The API root follows the token's host name; anything but a plain host name is refused.
TEST(PcloudRules, APIRootFromTheTokenHostname) {
  auto with = [](std::string host) { return oauthutil::Token{.AccessToken = "at", .Extra = {{"hostname", host}}}; };
  struct Good {
    std::string configured, hostname, root;
  } good[] = {
      {"https://api.pcloud.com", "eapi.pcloud.com", "https://eapi.pcloud.com"},
      {"https://api.pcloud.com", "api.pcloud.com", "https://api.pcloud.com"},
      {"https://127.0.0.1:4443/api", "127.0.0.1:5443", "https://127.0.0.1:5443/api"},
      {"https://127.0.0.1:4443/api", "Host-2.example", "https://Host-2.example/api"},
  };
  for (const Good& g : good) {
    Result<std::string> r = internal::apiRoot(g.configured, with(g.hostname));
    ASSERT_TRUE(r.ok()) << g.hostname << ": " << r.error().Message();
    EXPECT_EQ(*r, g.root);
  }
  // A token without one (stored by an older version) keeps the configured root.
  EXPECT_EQ(*internal::apiRoot("https://api.pcloud.com", oauthutil::Token{.AccessToken = "at"}),
            "https://api.pcloud.com");
  for (const char* bad : {"", "evil.example/x", "evil.example?x=1", "user@evil.example", "evil.example#",
                          "eapi.pcloud.com:443", "localhost:8080", "127.0.0.1:", "127.0.0.1:0", "127.0.0.1:65536",
                          "127.0.0.1:80:80", "127.0.0.1:+80", ".example", "example.", "-x.example", "a b",
                          "[::1]", "eapi.pcloud.com\r\nX: y", "h\xC3\xA9.example"}) {
    Result<std::string> r = internal::apiRoot("https://api.pcloud.com", with(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.error().Message(), HasSubstr("the token names an invalid API host")) << bad;
  }
}

// Without a built-in client the help says the two are required, not to leave them blank.
TEST(PcloudRules, ClientHelpSaysWhatThisBuildDoes) {
  ASSERT_TRUE(internal::OAuthConfig().ClientID.empty());
  fs::RegInfo* info = Register();
  ASSERT_EQ(info->Name, "pcloud");
  ASSERT_EQ(info->Description, "Pcloud");
  for (const fs::Option& o : info->Options) {
    SCOPED_TRACE(o.Name);
    EXPECT_THAT(o.Help, HasSubstr("Required"));
    EXPECT_THAT(o.Help, ::testing::Not(HasSubstr("Leave blank normally")));
    EXPECT_EQ(o.IsSecret, o.Name == "client_secret");
  }
}

// Configuration without a client stops before anything is asked of the service.
TEST(PcloudRules, ConfigWithoutAClientStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "pcloud"}});
  EXPECT_EXIT(Config(Context(), "pc", m), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
}

// ---- against the stand-in ----

class PcloudFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Transfers a test failed on purpose must not count as errors of the next test's sync.
    accounting::GlobalStats()->ResetErrors();
    start({});
  }
  void start(pcloudstandin::FakePcloud::Options o) {
    fake_.reset();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = pcloudstandin::FakePcloud::Start(o);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::SetHosts({.api = fake_->APIURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override { fake_.reset(); }

  configmap::MapperPtr settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {
        {"type", "pcloud"}, {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token_}};
    for (auto& [k, v] : extra) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "pc", root, settings(std::move(extra)));
  }
  fs::FsPtr remote(const std::string& root = "") {
    fs::NewFsResult r = make(root);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                            Time t = Time::Unix(1574331330, 700000000)) {
    io::StringReader in(content);
    return f->Put(Context(), in, info(remote, content.size(), t), {});
  }
  static fs::ObjectInfoPtr info(const std::string& remote, int64_t size, Time t = Time::Unix(1574331330)) {
    return object::NewStaticObjectInfo(remote, t, size, true, std::nullopt, nullptr);
  }
  std::string read(const fs::ObjectPtr& o, fs::OpenOptions opts = {}) {
    auto rc = o->Open(Context(), opts);
    if (!rc.ok()) return "<" + rc.error().Message() + ">";
    auto s = io::ReadAll(**rc);
    (*rc)->Close().Ignore();
    return s.ok() ? *s : "<" + s.error().Message() + ">";
  }
  std::string content(const std::string& path) {
    auto it = fake_->At(path);
    return it.ok() ? *it->content : "<missing>";
  }
  standin::Standin& kit() { return fake_->kit(); }

  std::unique_ptr<pcloudstandin::FakePcloud> fake_;
  std::string token_;
};

TEST_F(PcloudFake, NewFsRootsAndRefusals) {
  ASSERT_TRUE(fake_->store().MakeFolder("root", "a").ok());
  ASSERT_TRUE(fake_->store().MakeFolder(fake_->At("a")->id, "b").ok());
  ASSERT_TRUE(fake_->store().PutFile(fake_->At("a/b")->id, "file.txt", "hi").ok());
  fs::NewFsResult r = make("/a/b/");
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.fs->Root(), "a/b");
  EXPECT_EQ(r.fs->String(), "pcloud root 'a/b'");
  r = make("a/b/file.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  ASSERT_NE(r.fs, nullptr);
  EXPECT_EQ(r.fs->Root(), "a/b");
  r = make("a/b/nothing");
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.fs->Root(), "a/b/nothing");

  kit().ClearLog();
  r = NewFs(Context(), "pc", "", std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
                                         {"type", "pcloud"}, {"client_id", "standin-client"},
                                         {"client_secret", "standin-secret"}}));
  EXPECT_EQ(r.err.Message(), "failed to configure Pcloud: empty token found - please run zorvex config again");
  r = NewFs(Context(), "pc", "", std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
                                         {"type", "pcloud"}, {"token", token_}}));
  EXPECT_EQ(r.err.Message(), "failed to configure Pcloud: client_id and client_secret are required");
  EXPECT_TRUE(kit().Log().empty()) << "a refused configuration asks nothing of the service";

  // The top of the account cannot be purged, and nothing is sent for it.
  auto top = remote();
  EXPECT_EQ(top->Features()->Purge(Context()).Message(), "can't purge root directory");
  EXPECT_EQ(top->Rmdir(Context(), "").Message(), "can't purge root directory");
  EXPECT_EQ(kit().Count("deletefolder") + kit().Count("deletefolderrecursive"), 0);
}

// The token as the configuration step stores it: a code exchanged with the backend's own client
// settings against the stand-in f.
std::string configuredToken(pcloudstandin::FakePcloud& f) {
  oauthutil::OAuthConfig conf = internal::OAuthConfig();
  conf.ClientID = "standin-client";
  conf.ClientSecret = "standin-secret";
  const std::string code = f.oauth().IssueCode(conf.RedirectURL);
  Result<oauthutil::Token> t = conf.Exchange(oauthutil::ClientContext(f.kit().HTTPClient()), code);
  if (!t.ok()) return "<" + t.error().Message() + ">";
  return oauthutil::EncodeToken(*t).value_or("");
}

// An account answers on the host its token answer named (here the stand-in itself), not on the
// configured one (here a second stand-in), in every run that starts from the stored token; a
// stored token without a host name keeps the configured host.
TEST_F(PcloudFake, CallsGoToTheHostTheTokenNamed) {
  auto other = pcloudstandin::FakePcloud::Start();
  ASSERT_TRUE(other.ok()) << other.error().Message();
  internal::SetHosts({.api = (*other)->APIURL(),
                      .auth_url = fake_->URL() + "/oauth/authorize",
                      .token_url = fake_->URL() + "/oauth/token"});
  const std::string stored = configuredToken(*fake_);
  const std::string own_host = fake_->URL().substr(std::string("https://").size());
  ASSERT_THAT(stored, HasSubstr(R"("extra":{"hostname":")" + own_host + R"("})"));
  ASSERT_TRUE(fake_->store().PutFile(fake_->At("")->id, "eu.txt", "here").ok());

  for (int run = 1; run <= 2; run++) {  // after the configuration, and again as a new process would
    SCOPED_TRACE(run);
    fs::NewFsResult r = make("", {{"token", stored}});
    ASSERT_FALSE(r.err) << r.err.Message();
    auto o = r.fs->NewObject(Context(), "eu.txt");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(read(*o), "here");
    o = put(r.fs, "up.txt", "new");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(read(*o), "new");
  }
  EXPECT_EQ(content("up.txt"), "new");
  EXPECT_TRUE((*other)->kit().Log().empty()) << "nothing goes to the configured host";

  // An older stored token, without the host: the configured host is asked.
  fs::NewFsResult old = make("");
  ASSERT_FALSE(old.err) << old.err.Message();
  EXPECT_FALSE(old.fs->List(Context(), "").ok());  // that host does not know the token
  EXPECT_GE((*other)->kit().Count("listfolder"), 1);
}

// A token answer naming anything but a plain host name is refused before any API call.
TEST_F(PcloudFake, TokenNamingABadHostIsRefused) {
  for (const char* bad : {"evil.example/steal?", "127.0.0.1:1@evil.example"}) {
    SCOPED_TRACE(bad);
    auto f = pcloudstandin::FakePcloud::Start({.hostname = bad});
    ASSERT_TRUE(f.ok()) << f.error().Message();
    internal::SetHosts({.api = (*f)->APIURL(),
                        .auth_url = (*f)->URL() + "/oauth/authorize",
                        .token_url = (*f)->URL() + "/oauth/token"});
    const std::string stored = configuredToken(**f);
    ASSERT_THAT(stored, HasSubstr("hostname"));
    (*f)->kit().ClearLog();
    fs::NewFsResult r = make("", {{"token", stored}});
    EXPECT_EQ(r.fs, nullptr);
    EXPECT_EQ(r.err.Message(),
              std::string("failed to configure Pcloud: the token names an invalid API host \"") + bad + "\"");
    EXPECT_TRUE((*f)->kit().Log().empty());
  }
}

TEST_F(PcloudFake, ServiceResultsUnderStatus200) {
  auto f = remote();
  const int before = kit().Count("listfolder");
  // 2005 is an error and not tried again.
  kit().AddFault("listfolder", before + 1,
                 standin::Fault::Status(200, R"({"result":2005,"error":"Directory does not exist."})"));
  auto l = f->List(Context(), "");
  EXPECT_THAT(l.error().Message(), HasSubstr("couldn't list files: pcloud error: Directory does not exist. (2005)"));
  EXPECT_EQ(kit().Count("listfolder"), before + 1);
  // 4000 is tried again, and the next answer is the listing.
  kit().AddFault("listfolder", before + 2, standin::Fault::Status(200, R"({"result":4000,"error":"Too many."})"));
  EXPECT_TRUE(f->List(Context(), "").ok());
  EXPECT_EQ(kit().Count("listfolder"), before + 3);
  // A time that does not parse fails the whole reply.
  kit().AddFault("listfolder", before + 4,
                 standin::Fault::Status(200, R"({"result":0,"metadata":{"id":"d0","isfolder":true,"contents":[)"
                                             R"({"id":"f9","name":"x","modified":"Thu, 21 Nov 2019"}]}})"));
  EXPECT_THAT(f->List(Context(), "").error().Message(), HasSubstr("parsing time \"Thu, 21 Nov 2019\""));
}

TEST_F(PcloudFake, ExpiredTokensAreRenewedAndRetried) {
  auto f = remote();
  const int before = kit().Count("listfolder");
  // Scripted: one "expired_token" value is retried; two are not.
  standin::Fault once = standin::Fault::Status(401, R"({"result":2094,"error":"Invalid token."})");
  once.header.Add("Www-Authenticate", R"(Bearer error="expired_token")");
  kit().AddFault("listfolder", before + 1, once);
  EXPECT_TRUE(f->List(Context(), "").ok());
  EXPECT_EQ(kit().Count("listfolder"), before + 2);
  standin::Fault twice = once;
  twice.header.Add("Www-Authenticate", R"(Bearer error="expired_token")");
  kit().AddFault("listfolder", before + 3, twice);
  EXPECT_THAT(f->List(Context(), "").error().Message(), HasSubstr("Invalid token. (2094)"));
  EXPECT_EQ(kit().Count("listfolder"), before + 3);
  // On the service's own schedule: the token expires, the next call is refused, the token is
  // refreshed and the call succeeds.
  const int refreshes = fake_->oauth().Refreshes();
  fake_->oauth().ExpireAll();
  EXPECT_TRUE(f->List(Context(), "").ok());
  EXPECT_EQ(fake_->oauth().Refreshes(), refreshes + 1);
  auto log = kit().Log("listfolder");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].status, 401);
  EXPECT_EQ(log.back().status, 200);
}

// The token renewer refreshes an expiring token while an upload is counted in it.
TEST_F(PcloudFake, TokenRenewedWhileAnUploadRuns) {
  // A token good for 12 s (the client takes it as good for 2 s): the renewer's timer fires at 12 s.
  // The source's size is unknown, so the body is read whole before the request is sent: the
  // upload is counted while the reader waits.
  start({.token_lifetime = std::chrono::seconds(12)});
  auto f = remote();
  const int before = fake_->oauth().Refreshes();
  class WaitForRefresh final : public io::Reader {
   public:
    explicit WaitForRefresh(std::function<bool()> refreshed) : refreshed_(std::move(refreshed)) {}
    bool refreshed_while_waiting = false;
    io::IoResult Read(std::span<std::byte> p) override {
      if (sent_) return {0, io::ErrEOF()};
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!refreshed_() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      sent_ = true;
      refreshed_while_waiting = refreshed_();
      p[0] = std::byte('x');
      return {1, Error()};
    }

   private:
    std::function<bool()> refreshed_;
    bool sent_ = false;
  } in([&] { return fake_->oauth().Refreshes() > before; });
  auto o = f->Put(Context(), in, info("slow.txt", -1), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_TRUE(in.refreshed_while_waiting) << "the renewer did not refresh during the upload";
  EXPECT_EQ(kit().Count("uploadfile"), 1);
}

TEST_F(PcloudFake, RateLimitIsWaitedOut) {
  start({.calls_per_second = 3});
  auto f = remote();
  for (int i = 0; i < 8; i++) ASSERT_TRUE(f->List(Context(), "").ok()) << i;
  int limited = 0;
  for (const auto& e : kit().Log("listfolder")) limited += e.status == 429;
  EXPECT_GT(limited, 0);
}

TEST_F(PcloudFake, UploadRequestsAndHashes) {
  auto f = remote("dir");
  // Non-empty: a PUT whose query names the file; the time goes in whole seconds.
  auto o = put(f, "a\\b.txt", "hello");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  auto up = kit().Log("uploadfile");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].method, "PUT");
  EXPECT_THAT(up[0].query, HasSubstr("filename=a" + kBS + "b.txt&"));
  EXPECT_THAT(up[0].query, HasSubstr("mtime=1574331330"));
  EXPECT_THAT(up[0].query, HasSubstr("nopartial=1"));
  EXPECT_THAT(up[0].query, HasSubstr("folderid="));
  EXPECT_EQ(content("dir/a" + kBS + "b.txt"), "hello");
  EXPECT_EQ((*o)->ModTime(Context()).UnixSec(), 1574331330);
  // Both hashes came with the upload: no further request.
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).value(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ((*o)->Hash(Context(), hash::SHA1).value(), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  EXPECT_EQ((*o)->Hash(Context(), hash::CRC32).error(), hash::ErrUnsupported());
  EXPECT_EQ(kit().Count("checksumfile"), 0);
  // A listed object asks for them once.
  auto listed = f->NewObject(Context(), "a\\b.txt");
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_EQ((*listed)->Hash(Context(), hash::MD5).value(), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ((*listed)->Hash(Context(), hash::SHA1).value(), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  EXPECT_EQ(kit().Count("checksumfile"), 1);
  // Empty: a multipart form with the file part "content" and no query string.
  auto e = put(f, "empty", "");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  auto form = kit().Log("uploadfile.form");
  ASSERT_EQ(form.size(), 1u);
  EXPECT_EQ(form[0].query, "");
  EXPECT_EQ(content("dir/empty"), "");
  // A reply with two items.
  kit().AddFault("uploadfile", 2,
                 standin::Fault::Status(200, R"({"result":0,"metadata":[{"id":"f91","name":"x"},{"id":"f92","name":"y"}]})"));
  EXPECT_EQ(put(f, "two", "xx").error().Message(), "failed to upload two - not sure why");
  // A folder where a file is expected.
  kit().AddFault("uploadfile", 3,
                 standin::Fault::Status(200, R"({"result":0,"metadata":[{"id":"d93","name":"x","isfolder":true}]})"));
  EXPECT_EQ(put(f, "folder", "xx").error().Message(), "\"folder\" is a folder: is a not a regular file");
  EXPECT_EQ((*o)->SetModTime(Context(), Time::Unix(1)), fs::ErrorCantSetModTime());
}

TEST_F(PcloudFake, DownloadLinksAreReused) {
  auto f = remote();
  auto o = put(f, "f.txt", "0123456789");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(read(*o), "0123456789");
  EXPECT_EQ(read(*o, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  EXPECT_EQ(kit().Count("getfilelink"), 1);
  EXPECT_EQ(kit().Count("download"), 2);
  // A link with 30 seconds or less left is not used: the next open fetches a new one.
  fake_->SetLinkLifetime(std::chrono::seconds(31));
  auto short_lived = put(f, "g.txt", "abc");
  ASSERT_TRUE(short_lived.ok());
  EXPECT_EQ(read(*short_lived), "abc");
  EXPECT_EQ(kit().Count("getfilelink"), 2);
  // Wait (on the clock, not a guess) until the link has at most 30 s left.
  // The link expires on a whole second at most 31 s after it was fetched.
  const auto left_30 = std::chrono::ceil<std::chrono::seconds>(std::chrono::system_clock::now()) +
                       std::chrono::milliseconds(1010);
  while (std::chrono::system_clock::now() < left_30) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(read(*short_lived), "abc");
  EXPECT_EQ(kit().Count("getfilelink"), 3);
  // A link that is already too short is refused.
  fake_->SetLinkLifetime(std::chrono::seconds(0));
  auto refused = put(f, "h.txt", "x");
  ASSERT_TRUE(refused.ok());
  EXPECT_THAT(read(*refused), HasSubstr("fetched invalid link {Result:0"));
}

// A failed upload removes what the service holds under the path only when it is not the object's
// previous version: with "nopartial" the service keeps the old file, the only copy.
TEST_F(PcloudFake, FailedUploadsKeepTheOldFileAndLeaveNoNewOne) {
  auto f = remote();
  auto old = put(f, "keep.txt", "old content");
  ASSERT_TRUE(old.ok());
  // The source fails half way through an Update.
  const std::string fresh(64 << 10, 'n');
  testutil::FailingReader cut(fresh.substr(0, fresh.size() / 2), errors::New("source went away"));
  Error err = (*old)->Update(Context(), cut, info("keep.txt", fresh.size()), {});
  EXPECT_TRUE(err);
  EXPECT_EQ(content("keep.txt"), "old content");
  EXPECT_EQ(kit().Count("deletefile"), 0);
  // The service stored the new content but the reply was cut: the file found is this object's, kept.
  kit().AddFault("uploadfile", kit().Count("uploadfile") + 1, standin::Fault::CutAfter(5));
  io::StringReader again("new content");
  EXPECT_TRUE((*old)->Update(Context(), again, info("keep.txt", 11), {}));
  EXPECT_EQ(content("keep.txt"), "new content");
  EXPECT_EQ(kit().Count("deletefile"), 0);
  // A new file whose upload failed leaves nothing: not stored, or removed when the reply was cut.
  testutil::FailingReader cut2(fresh.substr(0, 100), errors::New("source went away"));
  EXPECT_FALSE(f->Put(Context(), cut2, info("new.txt", fresh.size()), {}).ok());
  EXPECT_EQ(f->NewObject(Context(), "new.txt").error(), fs::ErrorObjectNotFound());
  kit().AddFault("uploadfile", kit().Count("uploadfile") + 1, standin::Fault::CutAfter(5));
  EXPECT_FALSE(put(f, "new.txt", "stored but unanswered").ok());
  EXPECT_EQ(kit().Count("deletefile"), 1);
  EXPECT_EQ(content("new.txt"), "<missing>");
}

// A Put onto a name that holds a file (rcat, a mount's write) whose upload fails keeps that file:
// the service keeps it (nopartial), and the backend removes only what the upload itself made.
TEST_F(PcloudFake, FailedPutOverAFileKeepsIt) {
  auto f = remote();
  ASSERT_TRUE(put(f, "dir/a.txt", "old content").ok());
  const struct {
    const char* name;
    std::function<Error()> upload;
  } cases[] = {
      {"Put answered 500", [&] { return put(f, "dir/a.txt", "new").error(); }},
      {"rcat answered 500",
       [&] {
         auto in = std::make_shared<io::NopCloser>(std::make_unique<io::StringReader>("new\n"));
         return operations::Rcat(Context(), f, "dir/a.txt", in, Time::Unix(1)).error();
       }},
      {"Put from a source that fails",
       [&] {
         testutil::FailingReader cut("ne", errors::New("source went away"));
         return f->Put(Context(), cut, info("dir/a.txt", 1000), {}).error();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // More 500s than the transfer's tries.
    kit().AddFault("uploadfile", kit().Count("uploadfile") + 1, standin::Fault::Status(500, "Internal Server Error"), 50);
    EXPECT_TRUE(tc.upload());
    EXPECT_EQ(content("dir/a.txt"), "old content");
    EXPECT_EQ(kit().Count("deletefile"), 0);
    kit().ClearFaults();
  }
  // Stored over the file but the reply was cut: the file found is the one that was there, now
  // with the new content, and it stays.
  kit().AddFault("uploadfile", kit().Count("uploadfile") + 1, standin::Fault::CutAfter(5));
  EXPECT_FALSE(put(f, "dir/a.txt", "new content").ok());
  EXPECT_EQ(content("dir/a.txt"), "new content");
  EXPECT_EQ(kit().Count("deletefile"), 0);
}

TEST_F(PcloudFake, NamesFoldersAndMoves) {
  auto f = remote();
  // A backslash is stored as U+FF3C and listed back; FindLeaf compares exactly.
  ASSERT_FALSE(f->Mkdir(Context(), "a\\b"));
  EXPECT_TRUE(fake_->At("a" + kBS + "b").ok());
  ASSERT_FALSE(f->Mkdir(Context(), "Docs"));
  auto l = f->List(Context(), "");
  ASSERT_TRUE(l.ok());
  std::vector<std::string> names;
  for (const auto& e : *l) names.push_back(e->Remote());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("a\\b", "Docs"));
  auto fresh = remote();
  EXPECT_TRUE(fresh->List(Context(), "a\\b").ok());
  EXPECT_EQ(fresh->List(Context(), "docs").error(), fs::ErrorDirNotFound());

  // DirMove onto an existing directory: refused before any change is asked for.
  auto src = remote("a\\b");
  ASSERT_TRUE(put(src, "x.txt", "x").ok());
  EXPECT_EQ(f->Features()->DirMove(Context(), src, "", "Docs"), fs::ErrorDirExists());
  // Onto the empty path of a remote whose root exists.
  auto docs = remote("Docs");
  ASSERT_TRUE(docs->List(Context(), "").ok());
  EXPECT_EQ(docs->Features()->DirMove(Context(), src, "", ""), fs::ErrorDirExists());
  // The top of the account cannot be moved.
  EXPECT_EQ(f->Features()->DirMove(Context(), f, "", "elsewhere").Message(), "can't move root directory");
  EXPECT_EQ(kit().Count("renamefolder"), 0);
  // A move to a new name goes in one request.
  ASSERT_FALSE(f->Features()->DirMove(Context(), src, "", "moved\\dir"));
  EXPECT_EQ(kit().Count("renamefolder"), 1);
  EXPECT_EQ(content("moved" + kBS + "dir/x.txt"), "x");

  // Copy sends the source's time in whole seconds.
  auto o = put(f, "t.txt", "t", Time::Unix(1574331330));
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(f->Features()->Copy(Context(), *o, "sub/t2.txt").ok());
  auto copies = kit().Log("copyfile");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0].query, HasSubstr("mtime=1574331330"));
}

TEST_F(PcloudFake, AboutReportsFree) {
  kit().AddFault("userinfo", 1,
                 standin::Fault::Status(200, R"({"result":0,"quota":10737418240,"usedquota":1073741824})"));
  auto u = dynamic_cast<fs::Abouter*>(remote().get())->About(Context());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Total, 10737418240);
  EXPECT_EQ(u->Used, 1073741824);
  EXPECT_EQ(u->Free, 9663676416);
  EXPECT_FALSE(u->Objects);
}

TEST_F(PcloudFake, SyncATreeThereAndBack) {
  synctest::SyncThereAndBack({.name = "pcloud-sync",
                              .remote = [&] { return remote("there"); },
                              .tree = synctest::DefaultTree(4, 6, {{"back\\slash.txt", "b"}}),
                              .uploads = [&] { return kit().Count("uploadfile") + kit().Count("uploadfile.form"); }});
}

}  // namespace
}  // namespace zorvex::backend::pcloud

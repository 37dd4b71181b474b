// The hubic backend: OAuth and the credentials call on a stand-in, the data on the real one-node
// store whose proxy URL and token the credentials call hands out.
#include "backend/hubic/hubic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "backend/swift/swift_test_util.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/log.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "lib/jsonw/jsonw.h"
#include "fs/oauthutil/oauth2.h"

namespace zorvex::backend::hubic {
namespace {

using namespace ::zorvex::backend::swift::testutil;

// The service: OAuth on the kit, and the credentials call answering the node's storage URL and a
// token of the node's own authentication (or what a test scripts).
class Service {
 public:
  static std::unique_ptr<Service> Start(std::string* why) {
    auto n = peer::SharedSwiftNode();
    if (!n.ok()) {
      *why = n.error().Message();
      return nullptr;
    }
    auto s = std::unique_ptr<Service>(new Service());
    s->node = *n;
    if (Error err = standin::TrustTestCA()) {
      *why = err.Message();
      return nullptr;
    }
    auto kit = standin::Standin::Start({});
    if (!kit.ok()) {
      *why = kit.error().Message();
      return nullptr;
    }
    s->kit = std::move(*kit);
    s->oauth = std::make_unique<standin::OAuthServer>(*s->kit, standin::OAuthServer::Options{});
    s->conn = connect(*s->node, s->node->AuthURL);
    if (!s->conn) return nullptr;
    Service* self = s.get();
    s->kit->AddRoute("credentials", "GET", "/1.0/account/credentials").Handle([self](standin::Call& c) {
      if (!self->oauth->Authorize(c)) return;
      const int n = ++self->calls;
      if (self->script) {
        self->script(c, n);
        return;
      }
      c.reply.JSON(200, jsonw::Json{{"token", self->conn->GetAuthToken()},
                                    {"endpoint", self->node->StorageURL},
                                    {"expires", "2099-01-01T00:00:00+00:00"}});
    });
    internal::SetAPIRoot(s->kit->URL());
    return s;
  }
  ~Service() {
    kit.reset();
    internal::SetAPIRoot("");
  }

  std::map<std::string, std::string> settings(std::map<std::string, std::string> extra = {}) {
    auto code = oauth->IssueCode();
    oauthutil::OAuthConfig cfg = oauth->Config();
    auto tok = cfg.Exchange(oauthutil::ClientContext(kit->HTTPClient()), code);
    EXPECT_TRUE(tok.ok());
    jsonw::Json j = {{"access_token", tok->AccessToken},
                     {"token_type", "Bearer"},
                     {"refresh_token", tok->RefreshToken},
                     {"expiry", tok->Expiry.UTC().RFC3339Nano()}};
    std::map<std::string, std::string> m = {{"type", "hubic"},
                                            {"client_id", "standin-client"},
                                            {"client_secret", "standin-secret"},
                                            {"token", jsonw::Marshal(j).value()},
                                            {"token_url", kit->URL() + "/oauth/token"},
                                            {"chunk_size", "1M"}};
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  }
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "hb", root, std::make_shared<configmap::Simple>(settings(std::move(extra))));
  }

  std::shared_ptr<peer::SwiftNode> node;
  std::unique_ptr<standin::Standin> kit;
  std::unique_ptr<standin::OAuthServer> oauth;
  std::shared_ptr<sw::Connection> conn;
  std::atomic<int> calls{0};
  std::function<void(standin::Call&, int)> script;

 private:
  Service() = default;
};

class Hubic : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    svc_ = Service::Start(&why);
    if (!svc_) GTEST_SKIP() << why;
    container_ = peer::UniqueName("hb");
  }
  void TearDown() override {
    if (svc_ && svc_->conn) removeContainer(*svc_->conn, container_);
    svc_.reset();
  }
  std::unique_ptr<Service> svc_;
  std::string container_;
};

// Data goes to the store through the credentials the call gave; a 401 fetches them again.
TEST_F(Hubic, CredentialsAndReauthentication) {
  // The first answer carries a token the store refuses: the first request gets 401 and the
  // connection asks the credentials call again.
  svc_->script = [&](standin::Call& c, int n) {
    c.reply.JSON(200, jsonw::Json{{"token", n == 1 ? std::string("AUTH_tkbogus") : svc_->conn->GetAuthToken()},
                                  {"endpoint", svc_->node->StorageURL},
                                  {"expires", "2099-01-01T00:00:00Z"}});
  };
  // Everything is logged at DEBUG; no token may show.
  std::mutex log_mu;
  std::string log;
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  fs::LogPrintFunc old_print = fs::SetLogPrint([&](fs::LogLevel, std::string_view text) {
    std::lock_guard<std::mutex> l(log_mu);
    log.append(text).push_back('\n');
  });
  struct Restore {
    fs::LogPrintFunc print;
    ~Restore() {
      fs::SetLogPrint(print);
      fs::EditConfig()->LogLevel = fs::LogLevelNotice;
    }
  } restore{old_print};
  const std::map<std::string, std::string> settings = svc_->settings();
  fs::NewFsResult r = NewFs(Context(), "hb", container_, std::make_shared<configmap::Simple>(settings));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.fs->String(), "Hubic Swift container " + container_);
  EXPECT_EQ(svc_->calls, 1);
  auto o = put(r.fs, "dir/file", pattern(1500000, 1));
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(svc_->calls, 2);
  EXPECT_TRUE(read(r.fs, "dir/file").value() == pattern(1500000, 1));
  {
    std::lock_guard<std::mutex> l(log_mu);
    EXPECT_NE(log.find("Got swift credentials"), std::string::npos);
    const std::string access = jsonw::Parse(settings.at("token")).value()["access_token"].get<std::string>();
    for (const std::string& secret : {svc_->conn->GetAuthToken(), std::string("AUTH_tkbogus"), access}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "a token reached the log";
    }
  }

  auto unwrap = r.fs->Features()->UnWrap;
  ASSERT_TRUE(unwrap);
  fs::FsPtr inner = unwrap();
  EXPECT_EQ(inner->String(), "Swift container " + container_);
  EXPECT_EQ((*o)->Fs(), r.fs);  // objects name the hubic remote
  EXPECT_TRUE(r.fs->Features()->Purge);
  EXPECT_TRUE(r.fs->Features()->ListR);

  fs::NewFsResult file = svc_->make(container_ + "/dir/file");
  EXPECT_EQ(file.err, fs::ErrorIsFile());
  ASSERT_TRUE(file.fs);
  EXPECT_EQ(file.fs->Root(), container_ + "/dir");
}

TEST_F(Hubic, Errors) {
  struct Case {
    const char* name;
    std::function<void(standin::Call&, int)> script;
    std::map<std::string, std::string> extra;
    std::string want;
    int calls;
  } cases[] = {
      {"service error",
       [](standin::Call& c, int) { c.reply.Text(500, "oops\nnot now\n"); },
       {},
       "error authenticating swift connection: failed to get credentials: 500 Internal Server Error: oops not now",
       10},
      {"missing field",
       [](standin::Call& c, int) { c.reply.JSON(200, jsonw::Json{{"token", "t"}, {"endpoint", "http://x"}}); },
       {},
       "error authenticating swift connection: couldn't read token, result and expired from credentials",
       10},
      {"no client", nullptr, {{"client_id", ""}}, "failed to configure Hubic", 0},
      {"no token", nullptr, {{"token", ""}}, "failed to configure Hubic", 0},
      {"chunk size", nullptr, {{"chunk_size", "0"}}, "hubic: chunk size: 0 is less than 1", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc_->calls = 0;
    svc_->script = c.script;
    fs::NewFsResult r = svc_->make(container_, c.extra);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.Message().find(c.want), std::string::npos) << r.err.Message();
    EXPECT_EQ(svc_->calls, c.calls);
  }
}

TEST(HubicSetUp, WithoutAClientFailsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "hubic"}});
  // No built-in client and none of the remote's own: no sign-in link, no wait for a code.
  EXPECT_EXIT(Config(Context(), "hc", m), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
}

class HubicConformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    std::string why;
    svc_ = Service::Start(&why);
    if (!svc_) return errors::New(why);
    container_ = peer::UniqueName("hbc");
    fs::NewFsResult r = svc_->make(container_);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true, .copy = true, .list_r = true, .put_stream = true, .about = true,
            .can_have_empty_directories = false, .directories_are_prefixes = true};
  }
  void TearDown() override {
    if (svc_ && svc_->conn) removeContainer(*svc_->conn, container_);
    svc_.reset();
  }
  std::unique_ptr<Service> svc_;
  std::string container_;
};
ZORVEX_FS_CONFORMANCE_TESTS(HubicConformance);

}  // namespace
}  // namespace zorvex::backend::hubic

#include "fs/oauthutil/oauthutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <condition_variable>
#include <thread>

#include "fs/config/editor_test_util.h"
#include "fs/config/ui.h"
#include "fs/resolve.h"
#include "lib/httpclient/client.h"
#include "lib/httpserver/server.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "fs/oauthutil/jwt.h"
#include "fs/oauthutil/oauthutil_internal.h"

namespace zorvex::oauthutil {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string FromBase64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4 != 0) s += '=';
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  while (!s.empty() && s.back() == '=') {
    s.pop_back();
    out.pop_back();
  }
  return out;
}

// A small authorisation service on 127.0.0.1: "/token" answers code exchanges ("good-code"),
// refreshes (unless refused) and signed assertions (checked against `public_key`); "/api" records
// the "Authorization" it sees; "/redirect" sends the client on to `redirect_to`.
class FakeProvider {
 public:
  struct TokenRequest {
    std::map<std::string, std::string> form;
    std::string authorization;
  };

  FakeProvider() {
    httpserver::Options o;
    o.addresses = {"127.0.0.1:0"};
    o.handler = [this](httpserver::Request& req, httpserver::ResponseWriter& w) { Handle(req, w); };
    auto s = httpserver::Server::Start(std::move(o));
    EXPECT_TRUE(s.ok());
    server_ = std::move(*s);
  }
  std::string URL() const { return "http://" + server_->addresses()[0]; }

  OAuthConfig Config(std::string_view redirect = LocalRedirectURL) const {
    return {.ClientID = "cid",
            .ClientSecret = "csecret",
            .AuthURL = URL() + "/authorize",
            .TokenURL = URL() + "/token",
            .Style = AuthStyle::kInParams,
            .RedirectURL = std::string(redirect),
            .Scopes = {"read", "write"}};
  }

  std::vector<TokenRequest> token_requests() {
    std::lock_guard<std::mutex> l(mu_);
    return token_requests_;
  }
  std::vector<std::string> api_auth() {
    std::lock_guard<std::mutex> l(mu_);
    return api_auth_;
  }

  std::atomic<bool> refuse_refresh{false};
  std::atomic<bool> refuse_basic{false};
  EVP_PKEY* public_key = nullptr;
  std::string redirect_to;

 private:
  void Handle(httpserver::Request& req, httpserver::ResponseWriter& w) {
    if (req.path() == "/api") {
      std::lock_guard<std::mutex> l(mu_);
      api_auth_.push_back(req.header().Get("Authorization"));
      w.WriteString("ok").Ignore();
      return;
    }
    if (req.path() == "/redirect") {
      w.header().Set("Location", redirect_to);
      w.WriteHeader(302);
      return;
    }
    Result<std::string> body = io::ReadAll(req.body());
    TokenRequest tr;
    for (const auto& [k, v] : httpserver::ParseQuery(body.ok() ? *body : "").values) tr.form[k] = v.front();
    tr.authorization = req.header().Get("Authorization");
    {
      std::lock_guard<std::mutex> l(mu_);
      token_requests_.push_back(tr);
    }
    w.header().Set("Content-Type", "application/json");
    auto refuse = [&] {
      w.WriteHeader(400);
      w.WriteString(R"({"error":"invalid_grant"})").Ignore();
    };
    if (refuse_basic && !tr.authorization.empty()) return refuse();
    const std::string grant = tr.form["grant_type"];
    if (grant == "authorization_code" && tr.form["code"] == "good-code") {
      w.WriteString(R"({"access_token":"at-code","token_type":"Bearer","refresh_token":"rt-1","expires_in":3600,)"
                    R"("hostname":"eu.example","region":"eu","user":7})")
          .Ignore();
    } else if (grant == "refresh_token" && !refuse_refresh) {
      int n = ++refreshes_;
      w.WriteString(R"({"access_token":"at-refresh-)" + std::to_string(n) + R"(","expires_in":3600})").Ignore();
    } else if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer" && Verify(tr.form["assertion"])) {
      w.WriteString(R"({"access_token":"at-jwt","token_type":"Bearer","expires_in":"3600"})").Ignore();
    } else {
      refuse();
    }
  }

  bool Verify(const std::string& assertion) {
    size_t a = assertion.find('.'), b = assertion.rfind('.');
    if (public_key == nullptr || a == std::string::npos || a == b) return false;
    std::string input = assertion.substr(0, b), sig = FromBase64URL(assertion.substr(b + 1));
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, public_key) == 1 &&
              EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                               reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
    EVP_MD_CTX_free(md);
    return ok;
  }

  std::unique_ptr<httpserver::Server> server_;
  std::mutex mu_;
  std::vector<TokenRequest> token_requests_;
  std::vector<std::string> api_auth_;
  std::atomic<int> refreshes_{0};
};

struct Reply {
  int status = 0;
  std::string body, location;
};

Reply Get(const std::string& url) {
  static auto client = *httpclient::Client::New({.redirect = httpclient::NoRedirects()});
  Reply r;
  Result<httpclient::Response> resp = client->Do(Context(), {.url = url});
  if (!resp.ok()) return r;
  r.status = resp->status_code;
  r.location = resp->header.Get("Location");
  r.body = io::ReadAll(*resp->body).value_or("");
  return r;
}

std::string Stored(const Token& t) { return *EncodeToken(t); }

FakeProvider* current_provider = nullptr;

class OAuthTest : public config::testing::EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    provider_ = std::make_unique<FakeProvider>();
    current_provider = provider_.get();
    RegisterOAuthBackend();
    saved_pause_ = SetRetryPauseForTest(std::chrono::milliseconds(20));
    saved_bind_ = SetBindAddressForTest("127.0.0.1:0");
    saved_open_ = SetOpenURLForTest([this](const std::string& url) {
      std::lock_guard<std::mutex> l(url_mu_);
      opened_.push_back(url);
      url_cv_.notify_all();
      return Error();
    });
  }
  void TearDown() override {
    SetOpenURLForTest(saved_open_);
    SetBindAddressForTest(saved_bind_);
    SetRetryPauseForTest(saved_pause_);
    current_provider = nullptr;
    provider_.reset();
    EditorTest::TearDown();
  }

  // A backend whose configuration step is the OAuth flow against the fake provider.
  static void RegisterOAuthBackend() {
    static bool done = [] {
      fs::Register({.Name = "oauthtest",
                    .Description = "OAuth test backend",
                    .Config = [](const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
                      if (Error err = Config(ctx, "oauthtest", name, *m, current_provider->Config())) {
                        std::fprintf(stderr, "config step failed: %s\n", err.Message().c_str());
                      }
                    }});
      return true;
    }();
    (void)done;
  }

  // The URL the flow asked the browser to open.
  std::string OpenedURL() {
    std::unique_lock<std::mutex> l(url_mu_);
    url_cv_.wait_for(l, std::chrono::seconds(10), [&] { return !opened_.empty(); });
    return opened_.empty() ? "" : opened_.back();
  }

  // Runs the flow on a thread of its own while browse plays the user's browser; returns the flow's
  // error and (through out) what it printed.
  Error Flow(const OAuthConfig& conf, std::function<void(const std::string& url)> browse, std::string* out) {
    Error err = errors::New("not run");
    *out = Output([&] {
      auto m = fs::ConfigMap(nullptr, "r");
      // A deadline, so that a test whose browser goes wrong fails instead of waiting for ever.
      auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(20));
      std::thread flow([&, ctx = ctx] { err = Config(ctx, "oauthtest", "r", *m, conf); });
      if (browse) browse(OpenedURL());
      flow.join();
      cancel();
    });
    return err;
  }

  std::string SavedToken() {
    Result<ini::File> f = ini::File::Parse(ReadFile(path_));
    return f.ok() ? f->Value("r", "token") : "";
  }

  int CountLogsStarting(std::string_view prefix) {
    int n = 0;
    for (const std::string& l : Logs()) n += l.starts_with(prefix);
    return n;
  }

  std::unique_ptr<FakeProvider> provider_;

 private:
  std::chrono::nanoseconds saved_pause_{};
  std::string saved_bind_;
  OpenURLFunc saved_open_;
  std::mutex url_mu_;
  std::condition_variable url_cv_;
  std::vector<std::string> opened_;
};

// ---- The stored form ----

TEST(StoredFormTest, EncodeAndDecode) {
  Token t{.AccessToken = "at", .TokenType = "Bearer", .RefreshToken = "rt",
          .Expiry = Time::Unix(1700000000, 500000000).UTC()};
  EXPECT_EQ(Stored(t), R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt","expiry":"2023-11-14T22:13:20.5Z"})");
  EXPECT_EQ(Stored(Token{.AccessToken = "a<b"}), R"({"access_token":"a\u003cb","expiry":"0001-01-01T00:00:00Z"})");

  Result<Token> d = DecodeToken(
      R"({"Access_Token":"a","TOKEN_TYPE":"mac","refresh_token":null,"expiry":"2023-11-14T23:13:20+01:00","x":1})");
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->AccessToken, "a");
  EXPECT_EQ(d->Type(), "MAC");
  EXPECT_EQ(d->RefreshToken, "");
  EXPECT_TRUE(d->Expiry == Time::Unix(1700000000));

  struct Case {
    std::string text, error;
  } errors[] = {
      {R"({"access_token": 5})", "json: cannot unmarshal number into token field access_token of type string"},
      {R"({"expiry": "soon"})", "parsing time \"soon\": not an RFC 3339 date-time"},
      {"[1]", "json: cannot unmarshal array into a token"},
      {R"({"extra": "x"})", "json: cannot unmarshal string into token field extra of type object"},
      {R"({"extra": {"hostname": 1}})", "json: cannot unmarshal number into token field extra.hostname of type string"},
  };
  for (const Case& c : errors) EXPECT_EQ(DecodeToken(c.text).error().Message(), c.error);
  EXPECT_THAT(DecodeToken("nope").error().Message(), StartsWith("JSON parse error"));
}

// Extra fields of the answer are written after the standard ones, and only when there are any.
TEST(StoredFormTest, ExtraFieldsRoundTrip) {
  Token t{.AccessToken = "at", .RefreshToken = "rt", .Expiry = Time::Unix(1700000000).UTC(),
          .Extra = {{"hostname", "eu.example"}, {"a", "\"q\""}}};
  const std::string text = Stored(t);
  EXPECT_EQ(text, R"({"access_token":"at","refresh_token":"rt","expiry":"2023-11-14T22:13:20Z",)"
                  R"("extra":{"a":"\"q\"","hostname":"eu.example"}})");
  Result<Token> back = DecodeToken(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(*back == t);
  EXPECT_EQ(Stored(*back), text);
  // A stored form without them decodes to none and is written back as it was.
  const std::string plain = R"({"access_token":"at","token_type":"Bearer","expiry":"0001-01-01T00:00:00Z"})";
  back = DecodeToken(plain);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->Extra.empty());
  EXPECT_EQ(Stored(*back), plain);
  const Token with_extra{.AccessToken = "at", .TokenType = "Bearer", .Extra = {{"hostname", "x"}}};
  EXPECT_FALSE(*back == with_extra);
}

TEST(TokenTest, ValidityAndType) {
  struct Case {
    std::string access;
    std::optional<Nanoseconds> expires_in;
    bool valid;
  } cases[] = {
      {"a", std::nullopt, true},
      {"a", std::chrono::seconds(5), false},  // too close to expiry
      {"a", std::chrono::seconds(60), true},
      {"a", -std::chrono::seconds(1), false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    Token t{.AccessToken = c.access};
    if (c.expires_in) t.Expiry = Time::Now().Add(*c.expires_in);
    EXPECT_EQ(t.Valid(), c.valid) << c.access << " " << (c.expires_in ? c.expires_in->count() : 0);
  }
  for (auto [stored, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "Bearer"}, {"bearer", "Bearer"}, {"mAc", "MAC"}, {"BASIC", "Basic"}, {"Custom", "Custom"}}) {
    EXPECT_EQ(Token{.TokenType = stored}.Type(), want);
  }
  TokenSource never("r", std::make_shared<configmap::Simple>(), Token{.AccessToken = "a"}, {}, PlainClient());
  EXPECT_EQ(never.TimeToExpiry(), std::chrono::seconds(3'000'000'000));
}

TEST_F(OAuthTest, GetTokenRewritesTheOlderLayoutAndRefusesNone) {
  WriteFile(path_,
            "[r]\ntype = oauthtest\ntoken = "
            R"({"AccessToken":"old-at","RefreshToken":"old-rt","Expiry":"2030-01-01T00:00:00Z"})"
            "\n\n[empty]\ntype = oauthtest\ntoken =\n");
  Result<Token> t = GetToken("r", *fs::ConfigMap(nullptr, "r"));
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->AccessToken, "old-at");
  EXPECT_EQ(t->RefreshToken, "old-rt");
  EXPECT_EQ(SavedToken(), R"({"access_token":"old-at","refresh_token":"old-rt","expiry":"2030-01-01T00:00:00Z"})");

  Result<AuthClient> c = NewClient("empty", fs::ConfigMap(nullptr, "empty"), provider_->Config());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "empty token found - please run zorvex config again");
}

// ---- The interactive flow ----

TEST_F(OAuthTest, CodeThroughTheLocalServer) {
  WriteFile(path_, "[r]\ntype = oauthtest\n");
  Answers({"y"});  // this machine has a browser
  std::string listener;
  std::string out;
  Error err = Flow(provider_->Config(), [&](const std::string& url) {
    ASSERT_THAT(url, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/auth\\?state=[0-9a-f]{32}"));
    listener = url.substr(0, url.find("/auth"));
    const std::string state = url.substr(url.find("state=") + 6);

    EXPECT_EQ(Get(listener + "/favicon.ico").status, 404);
    Reply wrong = Get(listener + "/auth?state=nope");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, "State did not match - please try again\n");

    Reply auth = Get(url);
    EXPECT_EQ(auth.status, 307);
    EXPECT_EQ(auth.location, provider_->URL() +
                                 "/authorize?access_type=offline&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A"
                                 "53682%2F&response_type=code&scope=read+write&state=" +
                                 state);
    Reply back = Get(listener + "/?code=good-code&state=" + state);
    EXPECT_EQ(back.status, 200);
    EXPECT_THAT(back.body, HasSubstr("<h1>Success!</h1>"));
    EXPECT_THAT(back.body, HasSubstr("All done. Please go back to zorvex."));
  }, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(out, HasSubstr("Use auto config?\n * Say Y if not sure\n * Say N if you are working on a remote or "
                             "headless machine\n"));
  EXPECT_THAT(out, HasSubstr("Log in and authorize zorvex for access\nWaiting for code...\nGot code\n"));
  EXPECT_THAT(out, Not(HasSubstr("good-code")));

  std::vector<FakeProvider::TokenRequest> seen = provider_->token_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].form["grant_type"], "authorization_code");
  EXPECT_EQ(seen[0].form["redirect_uri"], "http://127.0.0.1:53682/");
  EXPECT_EQ(seen[0].form["client_secret"], "csecret");
  Result<Token> stored = DecodeToken(SavedToken());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->AccessToken, "at-code");
  EXPECT_EQ(stored->RefreshToken, "rt-1");
  // The server is gone once the flow has its answer, and no secret reached the log.
  EXPECT_EQ(Get(listener + "/").status, 0);
  for (const std::string& line : Logs()) {
    EXPECT_THAT(line, Not(HasSubstr("at-code")));
    EXPECT_THAT(line, Not(HasSubstr("good-code")));
  }
}

TEST_F(OAuthTest, CallbackWithAWrongStateEndsTheFlow) {
  WriteFile(path_, "[r]\ntype = oauthtest\n");
  Answers({"y"});
  std::string out;
  Error err = Flow(provider_->Config(), [&](const std::string& url) {
    const std::string listener = url.substr(0, url.find("/auth"));
    Reply back = Get(listener + "/?code=good-code&state=forged");
    EXPECT_EQ(back.status, 403);
    EXPECT_THAT(back.body, HasSubstr("<h1>Failure!</h1>"));
    EXPECT_THAT(back.body, HasSubstr("Error: Auth State doesn&#39;t match"));
  }, &out);
  EXPECT_EQ(err.Message(), "failed to get code");
  EXPECT_TRUE(provider_->token_requests().empty());
  EXPECT_EQ(SavedToken(), "");
}

TEST_F(OAuthTest, CallbackWithoutCodeReportsTheError) {
  WriteFile(path_, "[r]\ntype = oauthtest\n");
  Answers({"y"});
  std::string out;
  Error err = Flow(provider_->Config(), [&](const std::string& url) {
    Reply back = Get(url.substr(0, url.find("/auth")) + "/?error=access_denied");
    EXPECT_EQ(back.status, 500);
    EXPECT_THAT(back.body, HasSubstr("Description: No code found returned by remote server."));
  }, &out);
  EXPECT_EQ(err.Message(), "Error: Auth Error\nCode: \nDescription: No code found returned by remote server.\nHelp: ");
}

TEST_F(OAuthTest, CodeTypedInWithoutALocalServer) {
  WriteFile(path_, "[r]\ntype = oauthtest\n");
  Answers({"n", "good-code"});
  std::string out;
  Error err = Flow(provider_->Config(ManualCodeRedirectURL), [&](const std::string& url) {
    // The provider's page itself is opened: there is no local server in between.
    EXPECT_THAT(url, StartsWith(provider_->URL() + "/authorize?"));
    EXPECT_THAT(url, HasSubstr("redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob"));
  }, &out);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_THAT(out, HasSubstr("Log in and authorize zorvex for access\nEnter verification code> "));
  EXPECT_EQ(DecodeToken(SavedToken())->AccessToken, "at-code");
  EXPECT_EQ(provider_->token_requests()[0].form["redirect_uri"], "urn:ietf:wg:oauth:2.0:oob");
}

TEST_F(OAuthTest, RemoteMachineHandOver) {
  const std::string pasted = Stored(Token{.AccessToken = "pasted", .RefreshToken = "prt"});
  struct Case {
    std::string file, command;
    bool custom;
  } cases[] = {
      {"[r]\ntype = oauthtest\n", "\tzorvex authorize \"oauthtest\"\n", false},
      {"[r]\ntype = oauthtest\nclient_id = myid\nclient_secret = mysecret\n",
       "\tzorvex authorize \"oauthtest\" \"myid\" \"mysecret\"\n", true},
  };
  for (const Case& c : cases) {
    WriteFile(path_, c.file);
    config::resetForTest();
    Answers({"n", "", pasted});
    std::string out;
    Error err = Flow(provider_->Config(), nullptr, &out);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_THAT(out, HasSubstr("Execute the following on your machine (same zorvex version recommended) :\n" +
                               c.command + "Then paste the result below:\nresult> result> "));
    EXPECT_EQ(out.find("Make sure your Redirect URL is set to \"http://127.0.0.1:53682/\" in your custom config.\n") !=
                  std::string::npos,
              c.custom);
    EXPECT_EQ(SavedToken(), pasted);
  }
  EXPECT_TRUE(provider_->token_requests().empty());
}

TEST_F(OAuthTest, AuthorizeCommandPrintsTheTokenToPaste) {
  WriteFile(path_, "[other]\ntype = plain\n");
  std::string out = Output([&] {
    std::thread browser([&] {
      const std::string url = OpenedURL();
      const std::string state = url.substr(url.find("state=") + 6);
      Get(url.substr(0, url.find("/auth")) + "/?code=good-code&state=" + state);
    });
    config::Authorize(Context(), {"oauthtest"});
    browser.join();
  });
  EXPECT_THAT(out, ::testing::ContainsRegex(
                       "Paste the following into your remote machine --->\n\\{\"access_token\":\"at-code\","
                       "\"token_type\":\"Bearer\",\"refresh_token\":\"rt-1\",\"expiry\":\"[^\"]+\"\\}\n<---End paste\n"));
  EXPECT_THAT(out, Not(HasSubstr("Use auto config?")));
  EXPECT_EQ(CountLogs("DEBUG: **temp-fs**: Added new token to config, still needs to be saved"), 1);
  EXPECT_EQ(ReadFile(path_), "[other]\ntype = plain\n\n");
}

TEST_F(OAuthTest, KeepingAnExistingTokenUnderAutoConfirm) {
  WriteFile(path_, "[r]\ntype = oauthtest\ntoken = {\"access_token\":\"keep\"}\nconfig_refresh_token = false\n");
  fs::EditConfig()->AutoConfirm = true;
  std::string out;
  Error err = Flow(provider_->Config(), nullptr, &out);
  EXPECT_FALSE(err);
  EXPECT_EQ(out,
            "Already have a token - refresh?\n"
            "Auto confirm is set: answering No, override by setting config parameter config_refresh_token=true\n");
}

// ---- The shared configuration step ----

TEST_F(OAuthTest, ConfigOrExitRunsTheFlowItIsAskedFor) {
  struct Case {
    const char* name;
    ConfigOrExitOptions o;
    bool offline, prompt;  // "access_type=offline", "prompt=consent" in the authorisation URL
  } cases[] = {
      {"default: offline access", {}, true, false},
      {"without offline access", {.offline = false}, false, false},
      {"extra options reach the URL", {.offline = false, .auth_options = {{"prompt", "consent"}}}, false, true},
  };
  for (const Case& c : cases) {
    WriteFile(path_, "[r]\ntype = oauthtest\n");
    config::resetForTest();
    Answers({"n", "good-code"});
    auto m = fs::ConfigMap(nullptr, "r");
    Output([&] { ConfigOrExit(Context(), "oauthtest", "r", *m, provider_->Config(ManualCodeRedirectURL), c.o); });
    const std::string url = OpenedURL();
    EXPECT_EQ(url.find("access_type=offline") != std::string::npos, c.offline) << c.name << ": " << url;
    EXPECT_EQ(url.find("prompt=consent") != std::string::npos, c.prompt) << c.name << ": " << url;
    EXPECT_EQ(DecodeToken(SavedToken())->AccessToken, "at-code") << c.name;
  }
}

TEST_F(OAuthTest, ConfigOrExitStopsOnAMissingClientOrAFailedFlow) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteFile(path_, "[r]\ntype = oauthtest\n");
  auto m = fs::ConfigMap(nullptr, "r");
  OAuthConfig no_client = provider_->Config(ManualCodeRedirectURL);
  no_client.ClientID = no_client.ClientSecret = "";
  // No question is asked (any would abort) and nothing is sent before the client is checked.
  EXPECT_EXIT(ConfigOrExit(Context(), "oauthtest", "r", *m, no_client), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
  Answers({"n", "bad-code"});
  // Without the check the flow runs; a failed flow stops the program with the same words.
  EXPECT_EXIT(ConfigOrExit(Context(), "oauthtest", "r", *m, no_client, {.check_client = false}),
              ::testing::ExitedWithCode(1), "Failed to configure token: failed to get token");
  EXPECT_EXIT(ConfigOrExit(Context(), "oauthtest", "r", *m, provider_->Config(ManualCodeRedirectURL)),
              ::testing::ExitedWithCode(1), "Failed to configure token: failed to get token");
  EXPECT_EQ(SavedToken(), "");
}

// ---- Refreshing ----

TEST_F(OAuthTest, ExpiredTokenIsRefreshedAndSaved) {
  Token old{.AccessToken = "at-old", .RefreshToken = "rt-1", .Expiry = Time::Now().Add(std::chrono::seconds(5))};
  WriteFile(path_, "[r]\ntype = oauthtest\ntoken = " + Stored(old) + "\n");
  Result<AuthClient> c = NewClientWithBaseClient("r", fs::ConfigMap(nullptr, "r"), provider_->Config(), PlainClient());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  for (int i = 0; i < 2; i++) {
    Result<httpclient::Response> resp = c->client->Do(Context(), {.url = provider_->URL() + "/api"});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
  }
  EXPECT_THAT(provider_->api_auth(), ::testing::ElementsAre("Bearer at-refresh-1", "Bearer at-refresh-1"));
  std::vector<FakeProvider::TokenRequest> seen = provider_->token_requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].form["grant_type"], "refresh_token");
  EXPECT_EQ(seen[0].form["refresh_token"], "rt-1");
  Result<Token> saved = DecodeToken(SavedToken());
  EXPECT_EQ(saved->AccessToken, "at-refresh-1");
  EXPECT_EQ(saved->RefreshToken, "rt-1");  // kept: the answer had none
  EXPECT_GT(c->ts->TimeToExpiry(), std::chrono::minutes(59));
}

// The answer's fields the configuration asks for are kept with the token, also through a refresh
// whose answer leaves them out; fields not asked for are not kept.
TEST_F(OAuthTest, ExtraAnswerFieldsAreKeptThroughRefreshes) {
  OAuthConfig conf = provider_->Config();
  Result<Token> plain = conf.Exchange(ClientContext(PlainClient()), "good-code");
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  EXPECT_TRUE(plain->Extra.empty());
  conf.ExtraFields = {"hostname", "user", "absent"};
  Result<Token> t = conf.Exchange(ClientContext(PlainClient()), "good-code");
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->Extra, (std::map<std::string, std::string>{{"hostname", "eu.example"}}));  // "user" is a number

  t->Expiry = Time::Now().Add(-std::chrono::hours(1));
  WriteFile(path_, "[r]\ntype = oauthtest\ntoken = " + Stored(*t) + "\n");
  Result<AuthClient> c = NewClientWithBaseClient("r", fs::ConfigMap(nullptr, "r"), conf, PlainClient());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  Result<Token> fresh = c->ts->Token();
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  EXPECT_EQ(fresh->AccessToken, "at-refresh-1");
  EXPECT_EQ(fresh->Extra.at("hostname"), "eu.example");
  Result<Token> saved = DecodeToken(SavedToken());
  ASSERT_TRUE(saved.ok()) << saved.error().Message();
  EXPECT_EQ(saved->AccessToken, "at-refresh-1");
  EXPECT_EQ(saved->Extra.at("hostname"), "eu.example");
}

TEST_F(OAuthTest, RefusedRefreshIsTriedFiveTimes) {
  provider_->refuse_refresh = true;
  Token old{.AccessToken = "at-old", .RefreshToken = "rt-1", .Expiry = Time::Now().Add(-std::chrono::hours(1))};
  WriteFile(path_, "[r]\ntype = oauthtest\ntoken = " + Stored(old) + "\n");
  TokenSource ts("r", fs::ConfigMap(nullptr, "r"), old, provider_->Config(), PlainClient());
  auto start = std::chrono::steady_clock::now();
  Result<Token> t = ts.Token();
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "oauth2: cannot fetch token: 400 Bad Request\nResponse: {\"error\":\"invalid_grant\"}");
  EXPECT_EQ(provider_->token_requests().size(), 5u);
  for (int i = 1; i <= 5; i++) {
    EXPECT_EQ(CountLogsStarting("DEBUG: r: Token refresh failed try " + std::to_string(i) + "/5: oauth2: cannot fetch"), 1);
  }
  EXPECT_GE(took, std::chrono::milliseconds(5 * 20));

  // Without a refresh token there is nothing to send.
  TokenSource none("r", fs::ConfigMap(nullptr, "r"), Token{.AccessToken = "x", .Expiry = old.Expiry}, provider_->Config(),
                   PlainClient());
  EXPECT_EQ(none.Token().error().Message(), "oauth2: token expired and refresh token is not set");
  EXPECT_EQ(provider_->token_requests().size(), 5u);
}

TEST_F(OAuthTest, TokenRefreshedByAnotherProcessIsPickedUp) {
  Token expired{.AccessToken = "at-old", .RefreshToken = "rt-1", .Expiry = Time::Now().Add(-std::chrono::minutes(1))};
  Token fresh{.AccessToken = "at-file", .RefreshToken = "rt-2", .Expiry = Time::Now().Add(std::chrono::hours(1))};
  WriteFile(path_, "[r]\ntype = oauthtest\ntoken = " + Stored(expired) + "\n");
  TokenSource ts("r", fs::ConfigMap(nullptr, "r"), expired, provider_->Config(), PlainClient());
  // Another process refreshes and saves.
  WriteFile(path_, "[r]\ntype = oauthtest\ntoken = " + Stored(fresh) + "\n");
  Result<Token> t = ts.Token();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->AccessToken, "at-file");
  EXPECT_TRUE(provider_->token_requests().empty());
  EXPECT_EQ(CountLogs("DEBUG: r: Loaded fresh token from config file"), 1);

  // Invalidated: the file's token is still good, so it is taken again without a refresh.
  ts.Invalidate();
  EXPECT_EQ(ts.Token()->AccessToken, "at-file");
  EXPECT_TRUE(provider_->token_requests().empty());
  // Once the file's token is no good either, one refresh is made with the refresh token held.
  WriteFile(path_, "[r]\ntype = oauthtest\ntoken = " + Stored(expired) + "\n");
  ts.Invalidate();
  EXPECT_EQ(ts.Token()->AccessToken, "at-refresh-1");
  ASSERT_EQ(provider_->token_requests().size(), 1u);
  EXPECT_EQ(provider_->token_requests()[0].form["refresh_token"], "rt-2");
  EXPECT_EQ(CountLogs("DEBUG: r: Loaded invalid token from config file - ignoring"), 1);
}

TEST_F(OAuthTest, RenewRefreshesOnlyWhileUploadsRun) {
  WriteFile(path_, "[r]\ntype = oauthtest\n");
  auto wait_for_log = [&](const std::string& line) {
    for (int i = 0; i < 500 && CountLogs(line) == 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return CountLogs(line);
  };
  auto soon = [] {
    return Token{.AccessToken = "a", .RefreshToken = "rt-1", .Expiry = Time::Now().Add(std::chrono::milliseconds(200))};
  };
  std::atomic<int> runs{0};
  {
    auto ts = std::make_shared<TokenSource>("r", fs::ConfigMap(nullptr, "r"), soon(), provider_->Config(), PlainClient());
    auto renew = NewRenew("idle", ts, [&](const Context&) {
      runs++;
      return Error();
    });
    EXPECT_EQ(wait_for_log("DEBUG: idle: Token expired but no uploads in progress - doing nothing"), 1);
  }
  EXPECT_EQ(runs, 0);

  auto ts = std::make_shared<TokenSource>("r", fs::ConfigMap(nullptr, "r"), soon(), provider_->Config(), PlainClient());
  auto renew = NewRenew("busy", ts, [&](const Context& ctx) {
    runs++;
    return ts->Token(ctx).error();
  });
  renew->Start();
  EXPECT_EQ(wait_for_log("DEBUG: busy: Token refresh successful"), 1);
  EXPECT_EQ(CountLogs("DEBUG: busy: Token expired - 1 uploads in progress - refreshing"), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(provider_->token_requests().size(), 1u);
  renew->Stop();
}

// ---- Clients ----

TEST_F(OAuthTest, ClientCredentialsStyleIsFoundOutOnce) {
  resetAuthStylesForTest();
  provider_->refuse_basic = true;
  OAuthConfig conf = provider_->Config();
  conf.Style = AuthStyle::kAutoDetect;
  ASSERT_TRUE(conf.Refresh(Context(), "rt").ok());
  ASSERT_TRUE(conf.Refresh(Context(), "rt").ok());
  std::vector<FakeProvider::TokenRequest> seen = provider_->token_requests();
  ASSERT_EQ(seen.size(), 3u);  // header refused, then the form, then the form straight away
  EXPECT_EQ(seen[0].authorization, "Basic Y2lkOmNzZWNyZXQ=");
  EXPECT_EQ(seen[0].form.count("client_secret"), 0u);
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(seen[i].authorization, "");
    EXPECT_EQ(seen[i].form["client_id"], "cid");
  }
}

struct FixedToken : TokenProvider {
  Result<oauthutil::Token> Token(const Context&) override { return oauthutil::Token{.AccessToken = "t"}; }
};

TEST_F(OAuthTest, RedirectsCarryTheTokenOnlyWhereItIsSafe) {
  FakeProvider other;
  struct Case {
    std::string to, want;
  } cases[] = {
      {provider_->URL() + "/api", "Bearer t"},  // the same host
      {other.URL() + "/api", ""},              // another host over plain http
  };
  for (const Case& c : cases) {
    provider_->redirect_to = c.to;
    auto client = NewAuthClient(PlainClient(), std::make_shared<FixedToken>());
    ASSERT_TRUE(client->Do(Context(), {.url = provider_->URL() + "/redirect"}).ok());
  }
  EXPECT_THAT(provider_->api_auth(), ::testing::ElementsAre("Bearer t"));
  EXPECT_THAT(other.api_auth(), ::testing::ElementsAre(""));
}

// ---- Service accounts ----

std::string KeyPEM(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

TEST_F(OAuthTest, ServiceAccountSignsAnAssertion) {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  ASSERT_NE(key, nullptr);
  provider_->public_key = key;
  jsonw::Json account = {{"type", "service_account"},       {"client_email", "sa@example.com"},
                         {"private_key", KeyPEM(key)},     {"private_key_id", "kid1"},
                         {"token_uri", provider_->URL() + "/token"}};
  Result<JWTConfig> jwt = JWTConfigFromJSON(account.dump(), {"scope.a", "scope.b"});
  ASSERT_TRUE(jwt.ok()) << jwt.error().Message();
  jwt->Subject = "user@example.com";
  auto client = jwt->Client(ClientContext(PlainClient()));
  for (int i = 0; i < 2; i++) ASSERT_TRUE(client->Do(Context(), {.url = provider_->URL() + "/api"}).ok());
  EXPECT_THAT(provider_->api_auth(), ::testing::ElementsAre("Bearer at-jwt", "Bearer at-jwt"));

  std::vector<FakeProvider::TokenRequest> seen = provider_->token_requests();
  ASSERT_EQ(seen.size(), 1u);  // the token is reused until it expires
  const std::string assertion = seen[0].form["assertion"];
  EXPECT_EQ(FromBase64URL(assertion.substr(0, assertion.find('.'))), R"({"alg":"RS256","typ":"JWT","kid":"kid1"})");
  std::string claims_part = assertion.substr(assertion.find('.') + 1);
  claims_part = claims_part.substr(0, claims_part.find('.'));
  jsonw::Json claims = *jsonw::Parse(FromBase64URL(claims_part));
  EXPECT_EQ(claims["iss"], "sa@example.com");
  EXPECT_EQ(claims["scope"], "scope.a scope.b");
  EXPECT_EQ(claims["aud"], provider_->URL() + "/token");
  EXPECT_EQ(claims["sub"], "user@example.com");
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>(), 3600);
  EXPECT_EQ(seen[0].authorization, "");

  struct Case {
    jsonw::Json patch;
    std::string error;
  } cases[] = {
      {{{"type", "authorized_user"}},
       "service account credentials: 'type' field is \"authorized_user\" (expected \"service_account\")"},
      {{{"private_key", ""}}, "service account credentials: no private_key"},
      {{{"private_key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}},
       "private key is not a PEM RSA key"},
  };
  for (const Case& c : cases) {
    jsonw::Json bad = account;
    bad.update(c.patch);
    EXPECT_EQ(JWTConfigFromJSON(bad.dump(), {}).error().Message(), c.error);
  }
  provider_->public_key = nullptr;
  EVP_PKEY_free(key);
}

}  // namespace
}  // namespace zorvex::oauthutil

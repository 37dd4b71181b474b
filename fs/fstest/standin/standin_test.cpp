// Tests of the stand-in kit through a tiny stand-in of a made-up JSON API ("tiny"): folders with
// paged listings, downloads with ranges, uploads, bearer tokens from the kit's OAuth endpoint. The
// client side is written as a backend would write it: fs/rest over an authorising client, every
// call through the pacer, with a retry decision that refreshes the token on 401 and honours
// Retry-After.
#include <openssl/evp.h>

#include <chrono>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/standin/standin_conformance.h"
#include "fs/fstest/standin/store.h"
#include "fs/oauthutil/oauth2.h"
#include "lib/pacer/calculators.h"
#include "lib/pacer/pacer.h"
#include "fs/rest/rest.h"

namespace zorvex::standin {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// ---- The stand-in of the made-up service ----

jsonw::Json ItemJSON(const Item& it) {
  return {{"id", it.id}, {"name", it.name}, {"size", it.size}, {"md5", it.md5}, {"folder", it.folder}};
}

struct Tiny {
  std::unique_ptr<Standin> s;
  std::unique_ptr<OAuthServer> oauth;
  Store store;

  // The server stops first: its handlers use the endpoint and the store.
  ~Tiny() { s.reset(); }

  explicit Tiny(Options o = {}) {
    auto started = Standin::Start(o);
    EXPECT_TRUE(started.ok()) << started.error().Message();
    if (!started.ok()) return;
    s = std::move(*started);
    oauth = std::make_unique<OAuthServer>(*s, OAuthServer::Options{});
    s->AddRoute("list", "GET", "/api/folders/{id}/items").Handle([this](Call& c) {
      if (!oauth->Authorize(c)) return;
      int limit = c.Query("limit").empty() ? 0 : std::stoi(c.Query("limit"));
      Result<Page> p = store.List(c.Var("id"), limit, c.Query("page_token"));
      if (!p.ok()) return c.reply.JSON(p.error() == ErrBadToken() ? 400 : 404, {{"error", p.error().Message()}});
      jsonw::Json items = jsonw::Json::array();
      for (const auto& it : p->items) items.push_back(ItemJSON(it));
      jsonw::Json j = {{"items", items}};
      if (!p->next_token.empty()) j["next_page_token"] = p->next_token;
      c.reply.JSON(200, j);
    });
    s->AddRoute("download", "GET", "/download/files/{id}").Handle([this](Call& c) {
      if (!oauth->Authorize(c)) return;
      Result<Item> it = store.Get(c.Var("id"));
      if (!it.ok()) return c.reply.JSON(404, {{"error", "no such file"}});
      c.reply.Blob(it->content, c.Header("Range"));
    });
    s->AddRoute("upload", "POST", "/upload/folders/{id}/files")
        .Query("name", "*")
        .Header("Content-Type", "application/octet-stream")
        .Handle([this](Call& c) {
          if (!oauth->Authorize(c)) return;
          Result<Item> it = store.PutFile(c.Var("id"), c.Query("name"), c.body);
          if (!it.ok()) return c.reply.JSON(404, {{"error", it.error().Message()}});
          c.reply.JSON(200, ItemJSON(*it));
        });
  }
};

// ---- The client side, as a backend writes it ----

// Holds the token; refreshes it when it is invalid or was refused.
class Tokens : public oauthutil::TokenProvider {
 public:
  Tokens(oauthutil::OAuthConfig config, oauthutil::Token t, Context token_ctx)
      : config_(std::move(config)), t_(std::move(t)), ctx_(std::move(token_ctx)) {}
  Result<oauthutil::Token> Token(const Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    if (t_.Valid() && !refused_) return t_;
    ZX_ASSIGN_OR_RETURN(t_, config_.Refresh(ctx_, t_.RefreshToken));
    refused_ = false;
    return t_;
  }
  void Invalidate() {
    std::lock_guard<std::mutex> l(mu_);
    refused_ = true;
  }

 private:
  std::mutex mu_;
  const oauthutil::OAuthConfig config_;
  oauthutil::Token t_;
  bool refused_ = false;
  const Context ctx_;
};

constexpr int kRetryCodes[] = {429, 500, 502, 503, 504};

struct TinyClient {
  std::shared_ptr<Tokens> tokens;
  std::shared_ptr<rest::Client> api;
  std::unique_ptr<pacer::Pacer> pacer = pacer::New(
      pacer::CalculatorOption(pacer::NewDefault(pacer::MinSleep(1ms), pacer::MaxSleep(100ms))),
      pacer::RetriesOption(4));
  Context ctx;
  std::optional<std::chrono::nanoseconds> last_retry_after;

  TinyClient(Tiny& t) {
    Context token_ctx = oauthutil::ClientContext(t.s->HTTPClient());
    oauthutil::OAuthConfig conf = t.oauth->Config();
    Result<oauthutil::Token> first = conf.Exchange(token_ctx, t.oauth->IssueCode());
    EXPECT_TRUE(first.ok()) << first.error().Message();
    tokens = std::make_shared<Tokens>(conf, first.value_or(oauthutil::Token{}), token_ctx);
    api = rest::NewClient(oauthutil::NewAuthClient(t.s->HTTPClient(), tokens));
    api->SetRoot(t.s->URL());
  }

  // The retry decision: a refused token is renewed and the call repeated; 429 waits as told.
  pacer::PacedResult ShouldRetry(const rest::CallResult& r) {
    if (r.resp && r.resp->status_code == 401) {
      tokens->Invalidate();
      return {true, r.err};
    }
    if (r.resp && r.resp->status_code == 429) {
      std::string after = r.resp->header.Get("Retry-After");
      if (!after.empty()) {
        last_retry_after = std::chrono::seconds(std::stoi(after));
        return {true, pacer::RetryAfterError(r.err, *last_retry_after)};
      }
    }
    return {fserrors::ShouldRetry(r.err) || fserrors::ShouldRetryHTTP(r.StatusCode(), kRetryCodes), r.err};
  }

  Result<jsonw::Json> GetJSON(const std::string& path, rest::Values params = {}) {
    jsonw::Json out;
    Error err = pacer->Call(ctx, [&]() -> pacer::PacedResult {
      rest::Opts o{.Method = "GET", .Path = path, .Parameters = params};
      out = jsonw::Json();
      return ShouldRetry(api->CallJSON(ctx, &o, nullptr, &out));
    });
    if (err) return err;
    return out;
  }

  // Reads a whole download; a body that breaks off is an error and is retried.
  Result<std::string> Download(const std::string& id, std::string range = "", bool retry = true) {
    std::string got;
    auto once = [&]() -> pacer::PacedResult {
      rest::Opts o{.Method = "GET", .Path = "/download/files/" + id};
      if (!range.empty()) o.ExtraHeaders["Range"] = range;
      rest::CallResult r = api->Call(ctx, &o);
      if (r.err) return ShouldRetry(r);
      Result<std::string> body = rest::ReadBody(*r.resp);
      if (!body.ok()) return {fserrors::ShouldRetry(body.error()), body.error()};
      got = std::move(*body);
      return {};
    };
    Error err = retry ? pacer->Call(ctx, once) : pacer->CallNoRetry(ctx, once);
    if (err) return err;
    return got;
  }
};

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; i++) {
    s += d[out[i] >> 4];
    s += d[out[i] & 15];
  }
  return s;
}

// ---- Tests ----

TEST(StandinTest, PagingByTokenThroughRestAndPacer) {
  Tiny t;
  ASSERT_TRUE(t.s);
  for (int i = 0; i < 7; i++) ASSERT_TRUE(t.store.PutFile("root", "f" + std::to_string(i), "x").ok());
  TinyClient c(t);
  std::vector<std::string> names;
  std::string token;
  int pages = 0;
  do {
    rest::Values v{{"limit", {"3"}}};
    if (!token.empty()) v["page_token"] = {token};
    Result<jsonw::Json> j = c.GetJSON("/api/folders/root/items", v);
    ASSERT_TRUE(j.ok()) << j.error().Message();
    for (const auto& it : (*j)["items"]) names.push_back(it["name"].get<std::string>());
    token = j->value("next_page_token", "");
    pages++;
  } while (!token.empty() && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(names, (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4", "f5", "f6"}));
  EXPECT_EQ(t.s->Count("list"), 3);

  // The log: paths and paging positions as sent, the bearer token masked.
  std::vector<LogEntry> log = t.s->Log("list");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].path, "/api/folders/root/items");
  EXPECT_EQ(log[0].query, "limit=3");
  EXPECT_THAT(log[1].query, HasSubstr("page_token=pg."));
  EXPECT_EQ(log[0].headers.at("Authorization"), "XXXX");
  EXPECT_EQ(log[2].number, 3);

  // A bad token is the service's 400, not retried.
  Result<jsonw::Json> bad = c.GetJSON("/api/folders/root/items", {{"page_token", {"nonsense"}}});
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr("400"));
  EXPECT_EQ(t.s->Count("list"), 4);
}

TEST(StandinTest, ScriptedFaultsAndThePacersRetry) {
  struct Case {
    const char* name;
    Fault fault;
    bool retried;           // the pacer repeats the call and it succeeds
    int status;             // what the log shows for the faulted call (0: dropped)
    const char* in_error;   // when not retried: a text of the error
  } cases[] = {
      {"429 Retry-After", Fault::TooManyRequests(1), true, 429, nullptr},
      {"500", Fault::Status(500, "internal"), true, 500, nullptr},
      {"503", Fault::Status(503, "unavailable"), true, 503, nullptr},
      {"401 expired token", Fault::ExpiredToken(), true, 401, nullptr},
      {"dropped connection", Fault::Drop(), true, 0, nullptr},
      {"delay", Fault::Delay(50ms), false, 200, nullptr},
      {"403 reason", Fault::Forbidden("quota exceeded for this folder"), false, 403, "quota exceeded for this folder"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Tiny t;
    ASSERT_TRUE(t.s);
    TinyClient c(t);
    t.s->AddFault("list", 1, k.fault);
    const auto start = std::chrono::steady_clock::now();
    Result<jsonw::Json> j = c.GetJSON("/api/folders/root/items");
    const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - start;
    std::vector<LogEntry> log = t.s->Log("list");
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log[0].faulted);
    EXPECT_EQ(log[0].status, k.status);
    if (k.in_error != nullptr) {
      ASSERT_FALSE(j.ok());
      EXPECT_THAT(j.error().Message(), HasSubstr(k.in_error));
      EXPECT_EQ(t.s->Count("list"), 1) << "a refusal was retried";
      continue;
    }
    ASSERT_TRUE(j.ok()) << j.error().Message();
    EXPECT_EQ(t.s->Count("list"), k.retried ? 2 : 1);
    if (k.retried) {
      EXPECT_FALSE(log.back().faulted);
    }
    const std::string name = k.name;
    if (name == "429 Retry-After") {
      // The wait reaches the pacer's calculator (which spaces the calls after the retry by it).
      EXPECT_EQ(c.last_retry_after, std::chrono::nanoseconds(1s));
    } else if (name == "delay") {
      EXPECT_GE(took, 50ms);
    } else if (name == "401 expired token") {
      EXPECT_EQ(t.oauth->Refreshes(), 1);
    }
  }
}

TEST(StandinTest, FaultsScriptedByCallNumber) {
  Tiny t;
  ASSERT_TRUE(t.s);
  TinyClient c(t);
  // Calls 2 and 3 fail; with the retry count of 4 the second call needs three tries.
  t.s->AddFault("list", 2, Fault::Status(503), 2);
  ASSERT_TRUE(c.GetJSON("/api/folders/root/items").ok());
  ASSERT_TRUE(c.GetJSON("/api/folders/root/items").ok());
  EXPECT_EQ(t.s->Count("list"), 4);
  std::vector<int> statuses;
  for (const auto& e : t.s->Log("list")) statuses.push_back(e.status);
  EXPECT_EQ(statuses, (std::vector<int>{200, 503, 503, 200}));
}

TEST(StandinTest, TokenRefreshOnExpiryAndRevocation) {
  Tiny t;
  ASSERT_TRUE(t.s);
  TinyClient c(t);
  ASSERT_TRUE(c.GetJSON("/api/folders/root/items").ok());
  EXPECT_EQ(t.oauth->Refreshes(), 0);

  // The service lets the access token run out: 401, one refresh, the call goes through.
  t.oauth->ExpireAll();
  ASSERT_TRUE(c.GetJSON("/api/folders/root/items").ok());
  EXPECT_EQ(t.oauth->Refreshes(), 1);
  EXPECT_EQ(t.s->Count("list"), 3);
  // The token request's form carries secrets: the log keeps only its digest and masked headers.
  std::vector<LogEntry> tok = t.s->Log("oauth.token");
  ASSERT_EQ(tok.size(), 2u);  // the code exchange and the refresh
  EXPECT_EQ(tok[1].status, 200);
  EXPECT_EQ(tok[1].body_sha256.size(), 64u);

  // A revoked refresh token is refused.
  oauthutil::OAuthConfig conf = t.oauth->Config();
  Context token_ctx = oauthutil::ClientContext(t.s->HTTPClient());
  Result<oauthutil::Token> fresh = conf.Exchange(token_ctx, t.oauth->IssueCode());
  ASSERT_TRUE(fresh.ok()) << fresh.error().Message();
  t.oauth->Revoke(fresh->RefreshToken);
  Result<oauthutil::Token> refused = conf.Refresh(token_ctx, fresh->RefreshToken);
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), HasSubstr("oauth2: cannot fetch token"));
  EXPECT_THAT(refused.error().Message(), HasSubstr("invalid_grant"));
  // A code is good once.
  std::string code = t.oauth->IssueCode();
  ASSERT_TRUE(conf.Exchange(token_ctx, code).ok());
  EXPECT_FALSE(conf.Exchange(token_ctx, code).ok());
  // A wrong client secret is refused.
  conf.ClientSecret = "wrong";
  Result<oauthutil::Token> wrong = conf.Exchange(token_ctx, t.oauth->IssueCode());
  ASSERT_FALSE(wrong.ok());
  EXPECT_THAT(wrong.error().Message(), HasSubstr("invalid_client"));
}

TEST(StandinTest, AuthorizationStepRedirectsWithCodeAndState) {
  Tiny t;
  ASSERT_TRUE(t.s);
  const std::string redirect = "http://127.0.0.1:53682/";
  oauthutil::OAuthConfig conf = t.oauth->Config(redirect);
  auto plain = rest::NewClient(t.s->HTTPClient());
  rest::Opts o{.Method = "GET", .RootURL = conf.AuthCodeURL("st4te"), .IgnoreStatus = true, .NoRedirect = true};
  rest::CallResult r = plain->Call(Context(), &o);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.resp->status_code, 302);
  const std::string loc = r.resp->header.Get("Location");
  EXPECT_EQ(loc.rfind(redirect + "?code=", 0), 0u) << loc;
  EXPECT_THAT(loc, HasSubstr("&state=st4te"));
  std::string code = loc.substr(loc.find("code=") + 5);
  code = code.substr(0, code.find('&'));
  auto q = httpserver::ParseQuery("c=" + code);
  Result<oauthutil::Token> tok =
      conf.Exchange(oauthutil::ClientContext(t.s->HTTPClient()), q.values["c"].front());
  ASSERT_TRUE(tok.ok()) << tok.error().Message();
  EXPECT_FALSE(tok->AccessToken.empty());
  EXPECT_FALSE(tok->RefreshToken.empty());
  EXPECT_TRUE(tok->Valid());
  // The authorisation URL's query shows in the log without being secret; the code never does.
  EXPECT_THAT(t.s->Log("oauth.authorize").at(0).query, HasSubstr("state=st4te"));
}

TEST(StandinTest, DownloadsRangesAndBrokenBodies) {
  Tiny t;
  ASSERT_TRUE(t.s);
  const std::string content = "0123456789abcdefghij";
  Result<Item> it = t.store.PutFile("root", "file.bin", content);
  ASSERT_TRUE(it.ok());
  TinyClient c(t);

  struct RangeCase {
    std::string range, want;
  } ranges[] = {{"", content}, {"bytes=2-5", "2345"}, {"bytes=15-", "fghij"}, {"bytes=-3", "hij"},
                {"bytes=18-100", "ij"}};
  for (const auto& r : ranges) {
    Result<std::string> got = c.Download(it->id, r.range);
    ASSERT_TRUE(got.ok()) << r.range << ": " << got.error().Message();
    EXPECT_EQ(*got, r.want) << r.range;
  }
  Result<std::string> outside = c.Download(it->id, "bytes=50-");
  ASSERT_FALSE(outside.ok());
  EXPECT_THAT(outside.error().Message(), HasSubstr("416"));

  // A body cut short is an error, never a short success; the pacer's retry then gets it whole.
  for (const Fault& f : {Fault::CutAfter(7), Fault::WrongLength(5)}) {
    t.s->ClearFaults();
    int before = t.s->Count("download");
    t.s->AddFault("download", before + 1, f);
    Result<std::string> once = c.Download(it->id, "", /*retry=*/false);
    ASSERT_FALSE(once.ok()) << "a broken body read as " << once.value_or("");
    t.s->AddFault("download", before + 2, f);
    Result<std::string> again = c.Download(it->id);
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ(*again, content);
    EXPECT_EQ(t.s->Count("download"), before + 3);
  }
  // A declared length shorter than the record: a well-framed body the client must check itself.
  t.s->AddFault("download", t.s->Count("download") + 1, Fault::WrongLength(-5));
  Result<std::string> shorter = c.Download(it->id, "", false);
  ASSERT_TRUE(shorter.ok()) << shorter.error().Message();
  EXPECT_EQ(*shorter, content.substr(0, content.size() - 5));
}

TEST(StandinTest, UploadMatchersAndRequestLog) {
  Tiny t;
  ASSERT_TRUE(t.s);
  TinyClient c(t);
  const std::string data = "uploaded bytes";
  auto upload = [&](const std::string& content_type, rest::Values params) {
    jsonw::Json out;
    int64_t len = static_cast<int64_t>(data.size());
    rest::Opts o{.Method = "POST", .Path = "/upload/folders/root/files",
                 .Body = std::make_shared<io::StringReader>(data), .ContentType = content_type,
                 .ContentLength = &len, .Parameters = params};
    rest::CallResult r = c.api->CallJSON(c.ctx, &o, nullptr, &out);
    return std::make_pair(r.StatusCode().value_or(0), out);
  };
  auto [status, item] = upload("application/octet-stream", {{"name", {"a.txt"}}, {"access_token", {"leak"}}});
  ASSERT_EQ(status, 200);
  EXPECT_EQ(item["size"], static_cast<int64_t>(data.size()));
  Result<Item> stored = t.store.FindChild("root", "a.txt");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored->content, data);
  EXPECT_EQ(item["md5"], stored->md5);

  // Matchers: without the query parameter or with another content type no route fits.
  EXPECT_EQ(upload("text/plain", {{"name", {"b.txt"}}}).first, 404);
  EXPECT_EQ(upload("application/octet-stream", {}).first, 404);
  EXPECT_EQ(t.s->Count("upload"), 1);

  std::vector<LogEntry> log = t.s->Log();
  const LogEntry* up = nullptr;
  for (const auto& e : log)
    if (e.route == "upload") up = &e;
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->query, "access_token=XXXX&name=a.txt");
  EXPECT_EQ(up->body_size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(up->body_sha256, Sha256Hex(data));
  EXPECT_EQ(up->headers.at("Content-Type"), "application/octet-stream");
  int unmatched = 0;
  for (const auto& e : log)
    if (e.route.empty()) {
      unmatched++;
      EXPECT_EQ(e.status, 404);
    }
  EXPECT_EQ(unmatched, 2);
}

TEST(StandinTest, RequestBodiesAreBounded) {
  Tiny t(Options{.max_body_bytes = 1024});
  ASSERT_TRUE(t.s);
  TinyClient c(t);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    const std::string big(2000, 'b');
    int64_t len = chunked ? -1 : static_cast<int64_t>(big.size());
    rest::Opts o{.Method = "POST", .Path = "/upload/folders/root/files",
                 .Body = std::make_shared<io::StringReader>(big),
                 .ContentType = "application/octet-stream", .ContentLength = &len,
                 .Parameters = {{"name", {"big"}}}};
    if (chunked) o.TransferEncoding = {"chunked"};
    rest::CallResult r = c.api->Call(c.ctx, &o);
    EXPECT_EQ(r.StatusCode(), 413);
  }
  EXPECT_EQ(t.s->Count("upload"), 0);
  EXPECT_FALSE(t.store.FindChild("root", "big").ok());
}

TEST(StandinTest, SecretNames) {
  for (const char* n : {"Authorization", "X-Auth-Token", "Cookie", "access_token", "refresh_token", "client_secret",
                        "password", "X-Api-Key", "code", "token", "Signature", "sid"})
    EXPECT_TRUE(IsSecretName(n)) << n;
  for (const char* n : {"page_token", "nextPageToken", "cursor", "name", "limit", "Content-Type", "state"})
    EXPECT_FALSE(IsSecretName(n)) << n;
}

TEST(StandinTest, TLSRefusedWithoutTheTestCA) {
  Tiny t;
  ASSERT_TRUE(t.s);
  ASSERT_TRUE(t.s->TLS());
  EXPECT_EQ(t.s->URL().rfind("https://127.0.0.1:", 0), 0u);
  fs::ConfigInfo ci = *fs::GetConfig();
  ci.CaCert.clear();
  ci.InsecureSkipVerify = false;
  Result<std::shared_ptr<fshttp::Transport>> tr = fshttp::Transport::Build(ci);
  ASSERT_TRUE(tr.ok()) << tr.error().Message();
  auto untrusting = rest::NewClient(std::make_shared<fshttp::Client>(*tr, false));
  rest::Opts o{.Method = "GET", .RootURL = t.s->URL() + "/oauth/authorize"};
  rest::CallResult r = untrusting->Call(Context(), &o);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.resp, nullptr);
  EXPECT_THAT(r.err.Message(), ::testing::ContainsRegex("[Cc]ertificate|SSL|TLS"));
  EXPECT_EQ(t.s->Count("oauth.authorize"), 0) << "a request got through an untrusted connection";

  // With the test CA the same request reaches the stand-in.
  auto trusting = rest::NewClient(t.s->HTTPClient());
  rest::Opts o2{.Method = "GET", .RootURL = t.s->URL() + "/oauth/authorize", .IgnoreStatus = true};
  rest::CallResult ok = trusting->Call(Context(), &o2);
  ASSERT_FALSE(ok.err) << ok.err.Message();
  EXPECT_EQ(ok.resp->status_code, 400);  // no client id: the endpoint's own refusal
}

TEST(StandinTest, PlainHTTPAndTrustTestCA) {
  Tiny t(Options{.plain_http = true});
  ASSERT_TRUE(t.s);
  EXPECT_FALSE(t.s->TLS());
  EXPECT_EQ(t.s->URL().rfind("http://127.0.0.1:", 0), 0u);
  EXPECT_EQ(t.s->ServiceHosts().token, t.s->URL() + "/oauth/token");
  TinyClient c(t);
  ASSERT_TRUE(c.GetJSON("/api/folders/root/items").ok());

  ASSERT_FALSE(TrustTestCA());
  EXPECT_EQ(fs::GetConfig()->CaCert, TestCerts()->ca_file);
  ASSERT_FALSE(TrustTestCA()) << "a second call";
}

TEST(StandinTest, StorePagingStaysRightWhenItemsGo) {
  Store st;
  std::vector<std::string> ids;
  for (int i = 0; i < 5; i++) ids.push_back(st.PutFile("root", "n" + std::to_string(i), std::string(i, 'x'))->id);
  Result<Page> p1 = st.List("root", 2, "");
  ASSERT_TRUE(p1.ok());
  ASSERT_EQ(p1->items.size(), 2u);
  // The item the next page starts with goes; the next page starts with the one after it.
  ASSERT_FALSE(st.Remove(ids[2]));
  Result<Page> p2 = st.List("root", 2, p1->next_token);
  ASSERT_TRUE(p2.ok());
  ASSERT_EQ(p2->items.size(), 2u);
  EXPECT_EQ(p2->items[0].name, "n3");
  EXPECT_EQ(p2->items[1].name, "n4");
  EXPECT_TRUE(p2->next_token.empty());
  EXPECT_EQ(st.ListOffset("root", 10, 3)->items.size(), 1u);
  EXPECT_EQ(st.List("root", 2, "pg.x").error(), ErrBadToken());

  Result<Item> d = st.MakeFolder("root", "d");
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(st.PutFile(d->id, "f", "abc").ok());
  EXPECT_EQ(st.Remove(d->id), ErrNotEmpty());
  EXPECT_EQ(st.Resolve("d/f")->size, 3);
  EXPECT_EQ(st.Resolve("d/f")->md5, "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(*st.Read(st.Resolve("d/f")->id, 1, 1), "b");
  EXPECT_EQ(st.Move(d->id, d->id, "").error().Message(), "standin: cannot move a folder into itself");
  ASSERT_FALSE(st.Remove(d->id, /*recursive=*/true));
  EXPECT_EQ(st.Resolve("d/f").error(), ErrNotFound());
  // Duplicate names are kept when asked; unique ones refused.
  ASSERT_TRUE(st.PutFile("root", "n0", "dup", Time(), /*replace=*/false).ok());
  EXPECT_EQ(st.Children("root")->size(), 5u);
  ASSERT_TRUE(st.MakeFolder("root", "u").ok());
  EXPECT_EQ(st.MakeFolder("root", "u", true).error(), ErrExists());
}

// The helper's plumbing: a fresh stand-in per test, the suite stamped out with "Deviations". The
// remote here is the in-memory one (the kit has no backend of its own); a backend's fixture makes
// its remote on the stand-in instead.
class HelperConformance : public StandinConformanceTest {
 protected:
  Result<fs::FsPtr> NewRemoteOn(Standin& s) override {
    EXPECT_EQ(s.Count("anything"), 0);
    return fs::FsPtr(memfs::New());
  }
  conformance::Declaration Declare() const override {
    return {.purge = true, .copy = true, .move = true, .dir_move = true, .list_r = true, .put_stream = true,
            .about = true};
  }
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(HelperConformance)

// A declared deviation changes what the test expects: a service that keeps no empty files must
// refuse them, and the test says so instead of being skipped.
class NoEmptyFilesConformance : public HelperConformance {
 protected:
  Result<fs::FsPtr> NewRemoteOn(Standin&) override {
    auto f = memfs::New();
    f->SetHook([](memfs::Op op, const std::string& path) {
      return op == memfs::Op::kPut && path == "empty.txt" ? errors::New("files must not be empty") : Error();
    });
    return fs::FsPtr(f);
  }
  conformance::Declaration Declare() const override {
    conformance::Declaration d = HelperConformance::Declare();
    d.empty_files = false;
    return d;
  }
};
// A child forked by a death test exits through the process's exit handlers; the certificates
// the parent still serves with stay.
TEST(StandinDeathTest, ForkedChildLeavesTheCertificates) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto certs = TestCerts();
  ASSERT_TRUE(certs.ok()) << certs.error().Message();
  EXPECT_EXIT(std::exit(3), ::testing::ExitedWithCode(3), "");
  EXPECT_TRUE(std::filesystem::exists(certs->ca_file));
  EXPECT_TRUE(std::filesystem::exists(certs->key_file));
}

TEST_F(NoEmptyFilesConformance, PutEmptyFile) { CheckPutEmptyFile(); }
TEST_F(NoEmptyFilesConformance, Deviations) { CheckDeviations(); }

}  // namespace
}  // namespace zorvex::standin

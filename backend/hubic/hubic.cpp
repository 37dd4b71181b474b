#include "backend/hubic/hubic.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "backend/swift/swift.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/wrapper.h"
#include "lib/concurrency/guarded.h"
#include "lib/jsonw/jsonw.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "lib/strings/strings.h"
#include "backend/swift/api/swift.h"

// The built-in OAuth client: build settings (CMake ZORVEX_HUBIC_BUILTIN_CLIENT_ID and
// ZORVEX_HUBIC_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_HUBIC_BUILTIN_CLIENT_ID
#define ZORVEX_HUBIC_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_HUBIC_BUILTIN_CLIENT_SECRET
#define ZORVEX_HUBIC_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::hubic {

namespace sw = ::zorvex::backend::swift::api;

namespace {

constexpr const char* kDefaultAPIRoot = "https://api.hubic.com";
constexpr int kCredentialTries = 10;
constexpr auto kCredentialPause = std::chrono::milliseconds(100);

Guarded<std::string> g_api_root;

oauthutil::OAuthConfig oauthConfig() {
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_HUBIC_BUILTIN_CLIENT_ID;
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_HUBIC_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  const std::string root = internal::APIRoot();
  c.AuthURL = root + "/oauth/auth/";
  c.TokenURL = root + "/oauth/token/";
  c.RedirectURL = std::string(oauthutil::LocalhostRedirectURL);
  c.Scopes = {"credentials.r"};
  return c;
}

// The Swift credentials of the account, fetched through the OAuth client; the connection's
// authentication scheme. No expiry is reported, so the connection re-authenticates only after
// a 401.
class Auth final : public sw::Authenticator {
 public:
  explicit Auth(std::shared_ptr<fshttp::Doer> client) : client_(std::move(client)) {}

  std::string CdnUrl() override { return std::string(); }
  Result<std::optional<httpclient::Request>> Request(const Context& ctx, sw::Connection&) override {
    Error err;
    for (int i = 1; i <= kCredentialTries; i++) {
      err = getCredentials(ctx);
      if (!err) break;
      if (i == kCredentialTries) break;
      ctx.SleepFor(kCredentialPause).Ignore();
      fs::Debugf(nullptr, "retrying auth request %d/%d: %v", i, kCredentialTries, err);
    }
    if (err) return err;
    return std::optional<httpclient::Request>();
  }
  Error Response(const Context&, httpclient::Response&) override { return Error(); }
  std::string StorageUrl(bool) override {
    std::lock_guard<std::mutex> l(mu_);
    return endpoint_;
  }
  std::string Token() override {
    std::lock_guard<std::mutex> l(mu_);
    return token_;
  }

 private:
  Error getCredentials(const Context& ctx) {
    httpclient::Request req;
    req.url = internal::APIRoot() + "/1.0/account/credentials";
    req.secret = true;  // the answer carries the storage token
    Result<httpclient::Response> r = client_->Do(ctx, std::move(req));
    if (!r.ok()) return r.error();
    httpclient::Response& resp = *r;
    Result<std::string> body = io::ReadAll(*resp.body);
    Error close_err = resp.body->Close();
    if (resp.status_code < 200 || resp.status_code > 299) {
      std::string text = body.ok() ? *body : std::string();
      for (char& ch : text) {
        if (ch == '\n') ch = ' ';
      }
      return errors::Errorf("failed to get credentials: %s: %s", resp.status, strings::TrimSpace(text));
    }
    if (!body.ok()) return body.error();
    if (close_err) return close_err;
    Result<jsonw::Json> j = jsonw::Parse(*body);
    if (!j.ok()) return j.error();
    auto text = [&](const char* key) -> std::string {
      if (!j->is_object()) return std::string();
      auto it = j->find(key);
      return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string token = text("token"), endpoint = text("endpoint"), expires = text("expires");
    if (token.empty() || endpoint.empty() || expires.empty()) {
      return errors::New("couldn't read token, result and expired from credentials");
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      token_ = token;
      endpoint_ = endpoint;
    }
    std::optional<Time> t = Time::ParseRFC3339(expires);
    if (!t) return errors::Errorf("parsing time %q as RFC 3339 failed", expires);
    fs::Debugf(nullptr, "Got swift credentials (expiry %v in %v)", t->String(), DurationString(t->Sub(Time::Now())));
    return Error();
  }

  std::shared_ptr<fshttp::Doer> client_;
  std::mutex mu_;
  std::string token_, endpoint_;
};

class Fs final : public fs::ForwardingFs {
 public:
  Fs(fs::FsPtr inner, std::shared_ptr<Auth> auth)
      : ForwardingFs(inner->Name(), inner->Root(), inner), inner_(std::move(inner)), auth_(std::move(auth)) {}
  std::string Root() const override { return inner_->Root(); }
  std::string String() const override { return "Hubic " + inner_->String(); }
  fs::Features* Features() override { return &wrapped_features_; }
  fs::FsPtr UnWrap() override { return inner_; }

  fs::Features wrapped_features_;

 private:
  fs::FsPtr inner_;
  std::shared_ptr<Auth> auth_;
};

}  // namespace

namespace internal {

void SetAPIRoot(std::string root) { g_api_root.Set(std::move(root)); }

std::string APIRoot() {
  const std::string root = g_api_root.Get();
  return root.empty() ? std::string(kDefaultAPIRoot) : root;
}

}  // namespace internal

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  // Bad settings are refused before anything is asked of the service.
  swift::Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  if (opt.ChunkSize.value() < 1) {
    return {nullptr, errors::Wrap(errors::Errorf("%s is less than %s", opt.ChunkSize.String(), fs::SizeSuffix(1).String()),
                                  "hubic: chunk size")};
  }
  oauthutil::OAuthConfig config = oauthConfig();
  if (Error err = oauthutil::CheckClient(config, *m)) return {nullptr, errors::Wrap(err, "failed to configure Hubic")};
  Result<oauthutil::AuthClient> client = oauthutil::NewClient(name, m, config);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "failed to configure Hubic")};
  auto auth = std::make_shared<Auth>(client->client);
  sw::ConnectionOptions co;
  co.Auth = auth;
  const auto ci = fs::GetConfig();
  co.ConnectTimeout = 10 * ci->ConnectTimeout;
  co.Timeout = 10 * ci->Timeout;
  co.Transport = swift::NewSharedTransport();
  auto c = std::make_shared<sw::Connection>(std::move(co));
  if (Error err = c->Authenticate(ctx)) return {nullptr, errors::Wrap(err, "error authenticating swift connection")};
  fs::NewFsResult inner = swift::NewFsWithConnection(ctx, opt, name, root, c, true);
  if (inner.err && inner.err != fs::ErrorIsFile()) return {nullptr, inner.err};
  auto f = std::make_shared<Fs>(inner.fs, auth);
  f->wrapped_features_ = inner.fs->Features()->Wrap(f);
  swift::SetObjectOwner(inner.fs, f);
  return {f, inner.err};
}

void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  oauthutil::ConfigOrExit(ctx, "hubic", name, *m, oauthConfig());
}

fs::RegInfo* Register() {
  static fs::RegInfo* info = [] {
    // Blank means the built-in client only when the build has one.
    const bool builtin = !oauthConfig().ClientID.empty();
    fs::Options options = oauthutil::ClientOptions(
        {.id = "Hubic Client Id",
         .secret = "Hubic Client Secret",
         .id_none = "Required: this build has no built-in client, so register an application with hubic\n"
                    "and enter its client ID here."},
        builtin);
    for (fs::Option& o : swift::SharedOptions()) options.push_back(std::move(o));
    return fs::Register({
        .Name = "hubic",
        .Description = "Hubic",
        .NewFs = NewFs,
        .Config = Config,
        .Options = std::move(options),
    });
  }();
  return info;
}

}  // namespace zorvex::backend::hubic

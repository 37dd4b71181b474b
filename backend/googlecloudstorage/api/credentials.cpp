/*
 * Finds default Google credentials and wraps the base HTTP client so that it authenticates with
 * them. DefaultClient looks at the file named by the environment, then at gcloud's own file, then
 * at the metadata service. The first file found decides: if it fails, the error is returned and
 * later sources are not tried. Key files are sorted by type in fromKeyFile, while the two provider
 * classes each cache a token under a mutex and fetch a new one once it is no longer valid.
 */
#include "backend/googlecloudstorage/api/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

#include "fs/oauthutil/jwt.h"
#include "fs/oauthutil/oauth2.h"
#include "fs/rest/url.h"
#include "lib/concurrency/guarded.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::googlecloudstorage::api {

namespace {

// Shared by the whole process. Clients copy the hosts when they are made, so a later change
// affects new clients and not existing ones.
Guarded<DefaultCredentialsHosts> g_hosts;

// Covers a whole token fetch, body included. Where no metadata service answers, DefaultClient
// fails after about a second instead of hanging.
constexpr auto kMetadataTimeout = std::chrono::seconds(1);

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Wrapf(errors::Errno(errno), "open %s", path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A user's refresh token, exchanged for access tokens as they expire.
class RefreshProvider final : public oauthutil::TokenProvider {
 public:
  RefreshProvider(oauthutil::OAuthConfig config, std::string refresh, std::shared_ptr<const fshttp::Doer> base)
      : config_(std::move(config)), refresh_(std::move(refresh)), base_(std::move(base)) {}
  // The lock is held during the exchange, so callers that arrive together wait for one refresh and
  // share its token. The caller's context is not used: cancelling one request does not stop a
  // refresh others wait for.
  Result<oauthutil::Token> Token(const Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    if (token_.Valid()) return token_;
    ZX_ASSIGN_OR_RETURN(token_, config_.Refresh(oauthutil::ClientContext(base_), refresh_));
    return token_;
  }

 private:
  const oauthutil::OAuthConfig config_;
  const std::string refresh_;
  const std::shared_ptr<const fshttp::Doer> base_;
  std::mutex mu_;
  oauthutil::Token token_;
};

// The machine's default service account through the metadata service.
class MetadataProvider final : public oauthutil::TokenProvider {
 public:
  MetadataProvider(std::string base_url, std::vector<std::string> scopes, std::shared_ptr<const fshttp::Doer> http)
      : base_url_(std::move(base_url)), scopes_(std::move(scopes)), http_(std::move(http)) {}
  Result<oauthutil::Token> Token(const Context& parent) override {
    std::lock_guard<std::mutex> l(mu_);
    if (token_.Valid()) return token_;
    // Derived from the caller's context, so unlike in RefreshProvider a cancelled caller also ends
    // the fetch.
    auto [ctx, cancel] = WithTimeout(parent, kMetadataTimeout);
    httpclient::Request req;
    req.url = base_url_ + "/computeMetadata/v1/instance/service-accounts/default/token";
    std::string joined;
    // Scopes "a" and "b" join to "a,b", which is then escaped as one query value.
    for (const auto& s : scopes_) joined += (joined.empty() ? "" : ",") + s;
    if (!joined.empty()) req.url += "?scopes=" + rest::QueryEscape(joined);
    // The metadata service refuses requests without this header.
    req.header.Set("Metadata-Flavor", "Google");
    req.redirect = httpclient::NoRedirects();
    req.secret = true;  // the answer is a token
    Result<httpclient::Response> resp = http_->Do(ctx, std::move(req));
    if (!resp.ok()) {
      cancel();
      return errors::Wrap(resp.error(), "metadata service");
    }
    // Read before cancel(), since the context still governs the body.
    Result<std::string> body = io::ReadAll(*resp->body);
    resp->body->Close().Ignore();
    cancel();
    if (!body.ok()) return errors::Wrap(body.error(), "metadata service");
    if (resp->status_code != 200) return errors::Errorf("metadata service: %s", resp->status);
    jsonw::Json j = jsonw::Json::parse(*body, nullptr, false);
    if (!j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
      return errors::New("metadata service: no access_token in the answer");
    }
    oauthutil::Token t;
    t.AccessToken = j["access_token"].get<std::string>();
    t.TokenType = j.value("token_type", "");
    // The lifetime is relative, so it is counted from now; without the field Expiry keeps its
    // default.
    if (auto it = j.find("expires_in"); it != j.end() && it->is_number_integer()) {
      t.Expiry = Time::Now().Add(std::chrono::seconds(it->get<int64_t>()));
    }
    token_ = t;
    return token_;
  }

 private:
  const std::string base_url_;
  const std::vector<std::string> scopes_;
  const std::shared_ptr<const fshttp::Doer> http_;
  std::mutex mu_;
  oauthutil::Token token_;
};

// The "type" field picks the flow: a service account signs its own requests for tokens, an
// authorized user trades in a refresh token. JSON that is not an object counts as an empty type
// and ends in the unknown-type error.
Result<std::shared_ptr<fshttp::Doer>> fromKeyFile(const std::string& text, std::shared_ptr<const fshttp::Doer> base,
                                                  const std::vector<std::string>& scopes) {
  ZX_ASSIGN_OR_RETURN(jsonw::Json j, jsonw::Parse(text));
  const std::string type = j.is_object() ? j.value("type", "") : std::string();
  if (type == "service_account") {
    ZX_ASSIGN_OR_RETURN(oauthutil::JWTConfig jwt, oauthutil::JWTConfigFromJSON(text, scopes));
    return jwt.Client(oauthutil::ClientContext(base));
  }
  if (type == "authorized_user") {
    oauthutil::OAuthConfig c;
    c.ClientID = j.value("client_id", "");
    c.ClientSecret = j.value("client_secret", "");
    c.TokenURL = GetDefaultCredentialsHosts().token_url;
    c.Style = oauthutil::AuthStyle::kInParams;
    c.Scopes = scopes;
    const std::string refresh = j.value("refresh_token", "");
    // Checked here so that the failure shows when the client is made, not at its first request.
    if (refresh.empty()) return errors::New("google: authorized_user credentials without refresh_token");
    return oauthutil::NewAuthClient(base, std::make_shared<RefreshProvider>(std::move(c), refresh, base));
  }
  return errors::Errorf("google: unknown credential type: %q", type);
}

// CLOUDSDK_CONFIG replaces the whole gcloud directory; an empty variable counts as unset. An empty
// result means there is no place to look, and DefaultClient moves on.
std::string wellKnownFile() {
  if (const char* dir = std::getenv("CLOUDSDK_CONFIG"); dir != nullptr && *dir) {
    return std::string(dir) + "/application_default_credentials.json";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || !*home) return {};
  return std::string(home) + "/.config/gcloud/application_default_credentials.json";
}

}  // namespace

DefaultCredentialsHosts GetDefaultCredentialsHosts() { return g_hosts.Get(); }

void SetDefaultCredentialsHosts(DefaultCredentialsHosts h) { g_hosts.Set(std::move(h)); }

Result<std::shared_ptr<fshttp::Doer>> DefaultClient(const Context& ctx, std::shared_ptr<const fshttp::Doer> base,
                                                    const std::vector<std::string>& scopes) {
  if (const char* env = std::getenv("GOOGLE_APPLICATION_CREDENTIALS"); env != nullptr && *env) {
    Result<std::string> text = readFile(env);
    Result<std::shared_ptr<fshttp::Doer>> c = text.ok() ? fromKeyFile(*text, base, scopes)
                                                        : Result<std::shared_ptr<fshttp::Doer>>(text.error());
    if (!c.ok()) {
      return errors::Wrap(c.error(), "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable");
    }
    return c;
  }
  if (const std::string path = wellKnownFile(); !path.empty()) {
    struct stat st;
    // A failed stat moves on to the metadata service, but a file that exists and cannot be used is
    // an error.
    if (::stat(path.c_str(), &st) == 0) {
      Result<std::string> text = readFile(path);
      Result<std::shared_ptr<fshttp::Doer>> c = text.ok() ? fromKeyFile(*text, base, scopes)
                                                          : Result<std::shared_ptr<fshttp::Doer>>(text.error());
      if (!c.ok()) return errors::Wrapf(c.error(), "google: error reading %s", path);
      return c;
    }
  }
  const std::string metadata = GetDefaultCredentialsHosts().metadata;
  // An empty metadata host switches this last source off.
  if (metadata.empty()) return errors::New("google: could not find default credentials");
  auto provider = std::make_shared<MetadataProvider>(metadata, scopes, base);
  // Fetching a token now shows whether the service is there at all. The provider keeps it, so the
  // first request can use it without another fetch while it is valid.
  if (Result<oauthutil::Token> t = provider->Token(ctx); !t.ok()) {
    return errors::Wrap(t.error(), "google: could not find default credentials");
  }
  return oauthutil::NewAuthClient(base, provider);
}

}  // namespace zorvex::backend::googlecloudstorage::api

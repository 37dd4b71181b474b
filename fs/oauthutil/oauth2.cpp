/*
 * Builds authorization URLs, trades codes and refresh tokens for access tokens, and wraps an HTTP
 * client so that its requests carry a token. Exchange and Refresh both go through RetrieveToken,
 * which settles how the client credentials travel; PostToken then sends the form and
 * ParseTokenAnswer reads the reply. The HTTP client comes from the context, with PlainClient as
 * the fallback. Two things are shared by the whole process: the cache of credential styles by
 * token URL, behind a mutex, and the plain client, built on first use. AuthDoer keeps no token
 * itself and asks its TokenProvider before each request.
 */
#include "fs/oauthutil/oauth2.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "fs/oauthutil/oauthutil_internal.h"
#include "lib/strings/strings.h"

namespace zorvex::oauthutil {
namespace {

// WithHTTPClient stores under this key and HTTPClientFrom reads it back.
constexpr const char* kClientKey = "oauthutil.http_client";
// A token answer larger than this is not a token answer.
constexpr int64_t kMaxTokenResponse = 1 << 20;

// Pairs are sorted by key so that equal input gives equal text whatever order it was collected in:
// {b=1, a=2} becomes "a=2&b=1". The sort is stable, so pairs with the same key keep their order.
std::string FormEncode(std::vector<std::pair<std::string, std::string>> values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}


// Form decoding for answers in the form encoding; undecodable pairs are skipped.
std::map<std::string, std::string> FormDecode(std::string_view s) {
  auto unescape = [](std::string_view t, std::string& out) {
    auto decoded = strings::PercentDecode(t, /*plus_is_space=*/true);
    if (decoded) out = std::move(*decoded);
    return decoded.has_value();
  };
  std::map<std::string, std::string> values;
  while (!s.empty()) {
    size_t amp = s.find('&');
    std::string_view pair = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string k, v;
    if (!unescape(pair.substr(0, eq), k)) continue;
    // A pair without '=' is kept with an empty value.
    if (eq != std::string_view::npos && !unescape(pair.substr(eq + 1), v)) continue;
    // emplace does not overwrite, so the first of several equal keys wins: "a=1&a=2" yields a = 1.
    values.emplace(std::move(k), std::move(v));
  }
  return values;
}

// Standard alphabet with padding, as Basic authorization needs: "ab" becomes "YWI=". The buffer
// has the full encoded length, and the NUL that EVP_EncodeBlock adds falls on the string's
// terminator.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

// Seconds from "expires_in", a number or a decimal text; 0 when absent or unusable.
int64_t ExpiresIn(const jsonw::Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    // Eighteen digits fit in 64 bits (the largest is just under 10^18, the limit about 9.2 *
    // 10^18), so stoll cannot throw. "3600" passes; "-5" and "3600.5" give 0 because of the sign
    // and the dot.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return 0;
    }
    return std::stoll(s);
  }
  return 0;
}

// The Content-Type picks the parser: "Text/Plain; charset=utf-8" is cut at the semicolon and
// lowered to "text/plain", which is read as a form. Everything else, a missing type included, is
// read as JSON. Both branches fill the same fields, and the access_token check after them applies
// to both.
Result<Token> ParseTokenAnswer(std::string_view content_type, const std::string& body,
                               const std::vector<std::string>& extra_fields) {
  Token t;
  int64_t expires_in = 0;
  std::string type = strings::ToLowerASCII(content_type.substr(0, content_type.find(';')));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  if (type == "application/x-www-form-urlencoded" || type == "text/plain") {
    std::map<std::string, std::string> v = FormDecode(body);
    // operator[] gives an empty string for a missing key but also inserts it, which is why the
    // loop over extra_fields tests for an empty value as well as for presence.
    t.AccessToken = v["access_token"];
    t.TokenType = v["token_type"];
    t.RefreshToken = v["refresh_token"];
    expires_in = ExpiresIn(jsonw::Json(v["expires_in"]));
    for (const std::string& key : extra_fields) {
      if (auto it = v.find(key); it != v.end() && !it->second.empty()) t.Extra[key] = it->second;
    }
  } else {
    Result<jsonw::Json> j = jsonw::Parse(body);
    if (!j.ok()) return errors::Wrap(j.error(), "oauth2: cannot parse json");
    if (!j->is_object()) return errors::New("oauth2: cannot parse json: not an object");
    auto text = [&](const char* key) -> std::string {
      auto it = j->find(key);
      return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    t.AccessToken = text("access_token");
    t.TokenType = text("token_type");
    t.RefreshToken = text("refresh_token");
    if (auto it = j->find("expires_in"); it != j->end()) expires_in = ExpiresIn(*it);
    // Extra fields are kept only when they are non-empty strings; a number or an object under a
    // requested name is left out.
    for (const std::string& key : extra_fields) {
      if (std::string v = text(key.c_str()); !v.empty()) t.Extra[key] = std::move(v);
    }
  }
  if (t.AccessToken.empty()) return errors::New("oauth2: server response missing access_token");
  // An expires_in of 3600 sets Expiry one hour from now. Zero or less leaves Expiry unset, which
  // Token::Valid takes to mean that the token does not expire.
  if (expires_in > 0) t.Expiry = Time::Now().Add(std::chrono::seconds(expires_in));
  return t;
}

// Remembers, per token URL, where the service accepted the client credentials, so that
// auto-detection costs an extra request only until one attempt has succeeded. Access to styles
// needs mu.
struct StyleCache {
  std::mutex mu;
  std::map<std::string, AuthStyle, std::less<>> styles;
};

StyleCache& Styles() {
  // Allocated once and never destroyed, so it can still be used while other static objects are
  // being torn down at exit.
  static StyleCache* c = new StyleCache();
  return *c;
}

Result<Token> PostToken(const Context& ctx, const fshttp::Doer& client, const OAuthConfig& config,
                        std::vector<std::pair<std::string, std::string>> values, AuthStyle style) {
  httpclient::Request req;
  req.method = "POST";
  req.url = config.TokenURL;
  // The form holds the client secret (or a refresh token, a code, a signed assertion) and the
  // answer the tokens: a dump shows neither body.
  req.secret = true;
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  if (style == AuthStyle::kInParams) {
    // Empty credentials are left out instead of being sent as blank fields; a signed-assertion
    // request, which has neither, posts just its own values.
    if (!config.ClientID.empty()) values.emplace_back("client_id", config.ClientID);
    if (!config.ClientSecret.empty()) values.emplace_back("client_secret", config.ClientSecret);
  } else {
    // Each half is escaped before joining, so a colon inside the ID is not taken for the separator
    // between ID and secret.
    req.header.Set("Authorization",
                   "Basic " + Base64(QueryEscape(config.ClientID) + ":" + QueryEscape(config.ClientSecret)));
  }
  std::string body = FormEncode(std::move(values));
  // The length has to be read before the next line moves the body away.
  req.content_length = static_cast<int64_t>(body.size());
  req.body = std::make_unique<io::StringReader>(std::move(body));
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, client.Do(ctx, std::move(req)));
  std::string data;
  {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      io::IoResult r = resp.body->Read(std::as_writable_bytes(std::span(buf)));
      // The bytes are kept before r.err is looked at, because a read may deliver its last bytes
      // together with the end of the stream.
      data.append(buf.data(), r.n);
      // Checked after each read of up to 64 KiB, so an endless answer is dropped after holding at
      // most 1 MiB plus one buffer.
      if (static_cast<int64_t>(data.size()) > kMaxTokenResponse) {
        resp.body->Close().Ignore();
        return errors::New("oauth2: cannot fetch token: response too large");
      }
      if (r.err == io::ErrEOF()) break;
      if (r.err) {
        resp.body->Close().Ignore();
        return errors::Wrap(r.err, "oauth2: cannot fetch token");
      }
    }
  }
  resp.body->Close().Ignore();
  if (resp.status_code < 200 || resp.status_code > 299) {
    return Errorf("oauth2: cannot fetch token: %v\nResponse: %s", resp.status, data);
  }
  return ParseTokenAnswer(resp.header.Get("Content-Type"), data, config.ExtraFields);
}

// A client that sets the provider's token on every request.
class AuthDoer final : public fshttp::Doer {
 public:
  AuthDoer(std::shared_ptr<const fshttp::Doer> base, std::shared_ptr<TokenProvider> provider)
      : base_(std::move(base)), provider_(std::move(provider)) {}

  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    // Without a token the request is not sent, and the provider's error goes back to the caller.
    ZX_ASSIGN_OR_RETURN(Token t, provider_->Token(ctx));
    const std::string auth = t.Type() + " " + t.AccessToken;
    // Replaces an Authorization header the caller may have set.
    req.header.Set("Authorization", auth);
    const std::string origin = Origin(req.url);
    httpclient::RedirectPolicy policy = req.redirect;
    req.redirect = [policy, origin, auth](httpclient::Request& next, const std::vector<httpclient::Request>& via) {
      // Installing this hook takes the place of the request's own policy, so that policy, or the
      // default one when none was set, must be called here or its redirect rules would be lost. It
      // runs first, and a hop it refuses gets no header.
      Error err = policy ? policy(next, via) : httpclient::DefaultRedirectPolicy(next, via);
      if (!err && (Origin(next.url) == origin || strings::ToLowerASCII(next.url.substr(0, 8)) == "https://")) {
        next.header.Set("Authorization", auth);
      }
      return err;
    };
    return base_->Do(ctx, std::move(req));
  }

 private:
  // "scheme://host:port" of a URL, in lower case.
  static std::string Origin(std::string_view url) {
    size_t scheme = url.find("://");
    if (scheme == std::string_view::npos) return strings::ToLowerASCII(url);
    size_t end = url.find_first_of("/?#", scheme + 3);
    return strings::ToLowerASCII(url.substr(0, end));
  }

  std::shared_ptr<const fshttp::Doer> base_;
  std::shared_ptr<TokenProvider> provider_;
};

class PlainDoer final : public fshttp::Doer {
 public:
  explicit PlainDoer(std::shared_ptr<httpclient::Client> c) : c_(std::move(c)) {}
  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    // PlainClient passes null when the client could not be created; the failure then shows as an
    // error on each request, not as a crash.
    if (!c_) return errors::New("no HTTP client");
    return c_->Do(ctx, std::move(req));
  }

 private:
  std::shared_ptr<httpclient::Client> c_;
};

}  // namespace

bool Token::Valid() const {
  if (AccessToken.empty()) return false;
  if (Expiry.IsZero()) return true;
  // A token counts as expired 10 seconds early so that it does not run out on the way to the
  // server. At time 100, an Expiry of 110 is still valid (100 is not before 100), while 105 is not
  // (95 is).
  return !Expiry.Add(-std::chrono::seconds(10)).Before(Time::Now());
}

// Brings the scheme name to its usual spelling for the Authorization header: "bearer" or no type
// at all gives "Bearer". Types not listed pass through unchanged.
std::string Token::Type() const {
  const std::string lower = strings::ToLowerASCII(TokenType);
  if (lower == "bearer" || lower.empty()) return "Bearer";
  if (lower == "mac") return "MAC";
  if (lower == "basic") return "Basic";
  return TokenType;
}

AuthCodeOption AccessTypeOffline() { return {"access_type", "offline"}; }

std::string OAuthConfig::AuthCodeURL(std::string_view state, const std::vector<AuthCodeOption>& opts) const {
  std::vector<std::pair<std::string, std::string>> v = {{"response_type", "code"}, {"client_id", ClientID}};
  // Replaces an existing key instead of adding a second one. As opts are applied last, an option
  // can override the parameters set before it, such as scope or redirect_uri.
  auto set = [&v](const std::string& key, std::string value) {
    for (auto& kv : v) {
      if (kv.first == key) {
        kv.second = std::move(value);
        return;
      }
    }
    v.emplace_back(key, std::move(value));
  };
  if (!RedirectURL.empty()) set("redirect_uri", RedirectURL);
  if (!Scopes.empty()) {
    std::string joined;
    for (const std::string& s : Scopes) joined += (joined.empty() ? "" : " ") + s;
    set("scope", joined);
  }
  if (!state.empty()) set("state", std::string(state));
  for (const AuthCodeOption& o : opts) set(o.key, o.value);
  // An AuthURL that already has a query is extended: "authorize?x=1" continues with "&", plain
  // "authorize" with "?".
  return AuthURL + (AuthURL.find('?') != std::string::npos ? "&" : "?") + FormEncode(std::move(v));
}

Result<Token> OAuthConfig::Exchange(const Context& ctx, std::string_view code,
                                    const std::vector<AuthCodeOption>& opts) const {
  std::vector<std::pair<std::string, std::string>> v = {{"grant_type", "authorization_code"},
                                                        {"code", std::string(code)}};
  if (!RedirectURL.empty()) v.emplace_back("redirect_uri", RedirectURL);
  for (const AuthCodeOption& o : opts) v.emplace_back(o.key, o.value);
  return RetrieveToken(ctx, *this, std::move(v));
}

Result<Token> OAuthConfig::Refresh(const Context& ctx, std::string_view refresh_token) const {
  if (refresh_token.empty()) return errors::New("oauth2: token expired and refresh token is not set");
  ZX_ASSIGN_OR_RETURN(Token t, RetrieveToken(ctx, *this, {{"grant_type", "refresh_token"},
                                                           {"refresh_token", std::string(refresh_token)}}));
  // Services may leave the refresh token out when it has not changed. Without this line the
  // returned Token would lose it, and the next refresh would fail with the error above.
  if (t.RefreshToken.empty()) t.RefreshToken = std::string(refresh_token);
  return t;
}

// With a fixed Style one request is made. With kAutoDetect a style known for this TokenURL is used
// directly; otherwise the header form is tried first and the form fields second.
Result<Token> RetrieveToken(const Context& ctx, const OAuthConfig& config,
                            std::vector<std::pair<std::string, std::string>> values) {
  std::shared_ptr<const fshttp::Doer> client = HTTPClientFrom(ctx);
  if (config.Style != AuthStyle::kAutoDetect) return PostToken(ctx, *client, config, std::move(values), config.Style);
  {
    std::lock_guard<std::mutex> l(Styles().mu);
    if (auto it = Styles().styles.find(config.TokenURL); it != Styles().styles.end()) {
      AuthStyle known = it->second;
      return PostToken(ctx, *client, config, std::move(values), known);
    }
  }
  // values is copied here because the second attempt may still need it.
  Result<Token> t = PostToken(ctx, *client, config, values, AuthStyle::kInHeader);
  AuthStyle worked = AuthStyle::kInHeader;
  // Any failure leads to the second attempt, not just rejected credentials, and if both fail the
  // caller sees the second error.
  if (!t.ok()) {
    t = PostToken(ctx, *client, config, std::move(values), AuthStyle::kInParams);
    worked = AuthStyle::kInParams;
  }
  // Only a style that produced a token is remembered, so a passing outage does not fix a wrong
  // choice.
  if (t.ok()) {
    std::lock_guard<std::mutex> l(Styles().mu);
    Styles().styles[config.TokenURL] = worked;
  }
  return t;
}

Context WithHTTPClient(const Context& parent, std::shared_ptr<const fshttp::Doer> client) {
  // Stored as shared_ptr<const fshttp::Doer>, the type HTTPClientFrom asks for; keep the two in
  // step.
  return WithValue(parent, kClientKey, std::move(client));
}

Context ClientContext(std::shared_ptr<const fshttp::Doer> client) { return WithHTTPClient(Context(), std::move(client)); }

std::shared_ptr<const fshttp::Doer> HTTPClientFrom(const Context& ctx) {
  // A null pointer stored in the context counts as no client, so callers can dereference the
  // result without a check.
  if (const auto* c = ctx.ValueAs<std::shared_ptr<const fshttp::Doer>>(kClientKey); c != nullptr && *c) return *c;
  return PlainClient();
}

std::shared_ptr<const fshttp::Doer> PlainClient() {
  // Built on the first call, once even with several threads, and then shared. A failed creation is
  // also kept: the PlainDoer then holds null for the life of the process.
  static auto* client = new std::shared_ptr<const fshttp::Doer>([] {
    Result<std::shared_ptr<httpclient::Client>> c = httpclient::Client::New(httpclient::Options{});
    return std::make_shared<PlainDoer>(c.ok() ? *c : nullptr);
  }());
  return *client;
}

std::shared_ptr<fshttp::Doer> NewAuthClient(std::shared_ptr<const fshttp::Doer> base,
                                            std::shared_ptr<TokenProvider> provider) {
  return std::make_shared<AuthDoer>(std::move(base), std::move(provider));
}

// The cache outlives a single test, so a style learned in one would otherwise skip detection in
// the next.
void resetAuthStylesForTest() {
  std::lock_guard<std::mutex> l(Styles().mu);
  Styles().styles.clear();
}

}  // namespace zorvex::oauthutil

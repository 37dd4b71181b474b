#include "fs/fstest/standin/oauth.h"

#include <openssl/evp.h>

#include "lib/httpserver/request.h"
#include "lib/jsonw/jsonw.h"
#include "lib/random/random.h"

namespace zorvex::standin {

namespace {

std::string DecodeBase64(std::string_view s) {
  // Four characters decode to three bytes, so this is large enough with three to spare.
  std::string out(s.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return {};
  size_t len = static_cast<size_t>(n);
  // EVP_DecodeBlock counts the padding as zero bytes.
  if (!s.empty() && s.back() == '=') len--;
  // "YQ==" decodes to a count of 3; each of the two padding signs takes one off, which leaves the
  // single byte "a".
  if (s.size() >= 2 && s[s.size() - 2] == '=') len--;
  out.resize(len);
  return out;
}

// Borrows the query parser's decoding by making s the value of a made-up key x. If the parser
// yields no value, s comes back as it was.
std::string Unescape(const std::string& s) {
  auto q = httpserver::ParseQuery("x=" + s);
  auto it = q.values.find("x");
  return it == q.values.end() || it->second.empty() ? s : it->second.front();
}

}  // namespace

OAuthServer::OAuthServer(Standin& s, Options o) : s_(s), o_(std::move(o)) {
  s_.AddRoute("oauth.authorize", "GET", "/oauth/authorize").Handle([this](Call& c) {
    if (c.Query("client_id") != o_.client_id || c.Query("response_type") != "code") {
      c.reply.JSON(400, {{"error", "invalid_request"}});
      return;
    }
    const std::string redirect = c.Query("redirect_uri");
    // The code is tied to this redirect URI, even an empty one, and the exchange must repeat it
    // exactly.
    const std::string code = IssueCode(redirect);
    if (redirect.empty()) {
      c.reply.Text(200, code);
      return;
    }
    // A redirect URI that has a query already is extended with "&": "/cb?x=1" becomes
    // "/cb?x=1&code=...".
    std::string loc = redirect + (redirect.find('?') == std::string::npos ? "?" : "&") +
                      "code=" + oauthutil::QueryEscape(code);
    if (std::string st = c.Query("state"); !st.empty()) loc += "&state=" + oauthutil::QueryEscape(st);
    c.reply.status = 302;
    c.reply.header.Set("Location", loc);
  });
  s_.AddRoute("oauth.token", "POST", "/oauth/token").Handle([this](Call& c) { Token(c); });
  s_.AddRoute("oauth.revoke", "POST", "/oauth/revoke").Handle([this](Call& c) {
    // An unknown token changes nothing and is answered 200 as well.
    Revoke(c.BodyForm()["token"]);
    c.reply.status = 200;
  });
}

oauthutil::OAuthConfig OAuthServer::Config(std::string redirect_url) const {
  oauthutil::OAuthConfig c;
  c.ClientID = o_.client_id;
  c.ClientSecret = o_.client_secret;
  c.AuthURL = s_.ServiceHosts().auth;
  c.TokenURL = s_.ServiceHosts().token;
  c.RedirectURL = std::move(redirect_url);
  return c;
}

// One counter serves all kinds of secret, so no two are equal whatever the random part is. On a
// new server the first code starts with "code1.", and its exchange makes "rt2." and then "at3.".
std::string OAuthServer::NewSecretLocked(const char* prefix) {
  return std::string(prefix) + std::to_string(++n_) + "." + random::String(16);
}

std::string OAuthServer::IssueCode(const std::string& redirect_uri) {
  std::lock_guard<std::mutex> l(mu_);
  std::string code = NewSecretLocked("code");
  codes_[code] = redirect_uri;
  return code;
}

void OAuthServer::IssueLocked(Call& c, std::string refresh, bool exchange) {
  std::string access = NewSecretLocked("at");
  access_[access] = std::chrono::steady_clock::now() + o_.lifetime;
  // Adds a new refresh token as live; for a refresh without rotation the entry is there already
  // and stays true.
  refresh_[refresh] = true;
  issued_++;
  jsonw::Json answer = {{"access_token", access},
                        {"token_type", "Bearer"},
                        {"refresh_token", refresh},
                        {"expires_in", o_.lifetime.count()}};
  if (exchange) {
    for (const auto& [k, v] : o_.exchange_fields) answer[k] = v;
  }
  c.reply.JSON(200, answer);
  c.reply.header.Set("Cache-Control", "no-store");
}

void OAuthServer::Token(Call& c) {
  auto form = c.BodyForm();
  std::string id = form["client_id"], secret = form["client_secret"];
  // Credentials in a Basic header replace those in the form. If the header does not decode to text
  // with a colon, the form's values stand.
  if (std::string auth = c.Header("Authorization"); auth.rfind("Basic ", 0) == 0) {
    std::string dec = DecodeBase64(auth.substr(6));
    size_t colon = dec.find(':');
    if (colon != std::string::npos) {
      // RFC 6749 2.3.1: the id and secret are form-encoded before the basic encoding.
      id = Unescape(dec.substr(0, colon));
      secret = Unescape(dec.substr(colon + 1));
    }
  }
  if (id != o_.client_id || secret != o_.client_secret) {
    c.reply.JSON(401, {{"error", "invalid_client"}});
    c.reply.header.Set("WWW-Authenticate", "Basic realm=\"standin\"");
    return;
  }
  const std::string grant = form["grant_type"];
  // Held to the end, so that checking a code or refresh token and using it up are one step. Two
  // requests racing with the same code cannot both succeed.
  std::lock_guard<std::mutex> l(mu_);
  if (grant == "authorization_code") {
    auto it = codes_.find(form["code"]);
    // A wrong redirect URI does not use up the code; a later request with the right one can still
    // exchange it.
    if (it == codes_.end() || it->second != form["redirect_uri"]) {
      c.reply.JSON(400, {{"error", "invalid_grant"}});
      return;
    }
    codes_.erase(it);
    IssueLocked(c, NewSecretLocked("rt"), true);
    return;
  }
  if (grant == "refresh_token") {
    auto it = refresh_.find(form["refresh_token"]);
    if (it == refresh_.end() || !it->second) {
      c.reply.JSON(400, {{"error", "invalid_grant"}});
      return;
    }
    std::string rt = it->first;
    if (o_.rotate_refresh) {
      // The old token stays in the map marked dead, so using it again gives invalid_grant.
      it->second = false;
      rt = NewSecretLocked("rt");
    }
    refreshes_++;
    IssueLocked(c, rt, false);
    return;
  }
  c.reply.JSON(400, {{"error", "unsupported_grant_type"}});
}

std::string OAuthServer::TokenJSON() {
  const std::string code = IssueCode();
  // The exchange is a real request to this server's token route, whose handler locks mu_, so mu_
  // must be free here. It also counts in AccessTokensIssued. The code and Config() both use an
  // empty redirect URI, so the two match.
  auto tok = Config().Exchange(oauthutil::ClientContext(s_.HTTPClient()), code);
  if (!tok.ok()) return "";
  jsonw::Json j = {{"access_token", tok->AccessToken},
                   {"token_type", "Bearer"},
                   {"refresh_token", tok->RefreshToken},
                   {"expiry", tok->Expiry.UTC().RFC3339Nano()}};
  return jsonw::Marshal(j).value();
}

bool OAuthServer::Authorize(Call& c, const std::string& body) {
  std::string auth = c.Header("Authorization");
  if (auth.rfind("Bearer ", 0) == 0) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = access_.find(auth.substr(7));
    // A token is dead from the very moment of its expiry. The steady clock keeps this independent
    // of changes to the system time.
    if (it != access_.end() && std::chrono::steady_clock::now() < it->second) return true;
  }
  // The content type is chosen by the first character of body: "{" means JSON, anything else plain
  // text.
  c.reply.Text(401, body, body.starts_with("{") ? "application/json" : "text/plain; charset=utf-8");
  c.reply.header.Set("WWW-Authenticate", "Bearer error=\"invalid_token\"");
  return false;
}

void OAuthServer::ExpireAll() {
  std::lock_guard<std::mutex> l(mu_);
  // A second in the past makes the check in Authorize fail at once. Tokens issued afterwards get
  // the full lifetime again.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  for (auto& [t, exp] : access_) exp = past;
}

void OAuthServer::Revoke(const std::string& token) {
  std::lock_guard<std::mutex> l(mu_);
  // The caller does not say which kind of token it is, so both maps are tried. Revoking a refresh
  // token leaves access tokens already obtained with it alive.
  access_.erase(token);
  if (auto it = refresh_.find(token); it != refresh_.end()) it->second = false;
}

// Counts code exchanges and refreshes together: one exchange and two refreshes give 3 here and 2
// from Refreshes.
int OAuthServer::AccessTokensIssued() const {
  std::lock_guard<std::mutex> l(mu_);
  return issued_;
}

int OAuthServer::Refreshes() const {
  std::lock_guard<std::mutex> l(mu_);
  return refreshes_;
}

}  // namespace zorvex::standin

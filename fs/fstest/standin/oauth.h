#pragma once
// An OAuth 2 authorisation server on a stand-in, enough for fs/oauthutil's flows: the
// authorisation step, the authorisation-code exchange, refreshes, expiry and revocation, and a
// check of the bearer tokens it issued for a stand-in's own routes.
//
// Routes added to the stand-in (names in brackets, for counters, logs and faults):
//   GET  /oauth/authorize ["oauth.authorize"]: with client_id, response_type=code, and optionally
//        redirect_uri and state, answers 302 to redirect_uri with "code" and the same "state" (the
//        user says yes); without redirect_uri the code is the body;
//   POST /oauth/token     ["oauth.token"]: grant_type=authorization_code (code, and redirect_uri as
//        at authorisation) or grant_type=refresh_token; the client is known by
//        "Authorization: Basic" or by client_id/client_secret in the form. Answers
//        {"access_token","token_type":"Bearer","refresh_token","expires_in"} (and, for a code,
//        Options::exchange_fields), or 400
//        {"error":"invalid_grant"|"unsupported_grant_type"} and 401 {"error":"invalid_client"}
//        as RFC 6749 says;
//   POST /oauth/revoke    ["oauth.revoke"]: token=…, revokes an access or refresh token (200).
// Codes are good once. A refresh keeps the refresh token unless rotate_refresh is set.
//
// Thread-safety: all methods may be called from any thread while requests are served.
#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "fs/fstest/standin/standin.h"
#include "fs/oauthutil/oauth2.h"

namespace zorvex::standin {

class OAuthServer {
 public:
  struct Options {
    std::string client_id = "standin-client";
    std::string client_secret = "standin-secret";
    std::chrono::seconds lifetime{3600};  // expires_in of issued access tokens
    bool rotate_refresh = false;           // a refresh issues a new refresh token
    // Text fields a service adds to its code-exchange answers (refresh answers leave them out).
    std::map<std::string, std::string> exchange_fields;
  };

  // Adds the routes above to s, which must outlive this; stop s (destroy it) before destroying
  // this, or a request in flight may reach a destroyed endpoint.
  OAuthServer(Standin& s, Options o);

  // The client configuration for fs/oauthutil pointing at this server (AuthURL, TokenURL,
  // ClientID, ClientSecret and the given redirect URL).
  oauthutil::OAuthConfig Config(std::string redirect_url = "") const;

  // A code as the authorisation step would issue it, for tests that skip that step.
  std::string IssueCode(const std::string& redirect_uri = "");
  // A remote's "token" setting as the configuration step would store it: a code issued and
  // exchanged with this server through the kit's client; "" when the exchange fails.
  std::string TokenJSON();

  // Whether "Authorization" of c carries a live bearer token this server issued. When it does not,
  // fills c.reply with 401 and body (the service's own words; by default the JSON
  // {"error":"expired token"}) and returns false.
  bool Authorize(Call& c, const std::string& body = R"({"error":"expired token"})");

  // Makes every access token issued so far expired (refresh tokens stay good).
  void ExpireAll();
  // Revokes a token (access or refresh).
  void Revoke(const std::string& token);
  // Counts so far.
  int AccessTokensIssued() const;
  int Refreshes() const;

 private:
  void Token(Call& c);
  std::string NewSecretLocked(const char* prefix);
  void IssueLocked(Call& c, std::string refresh, bool exchange);

  Standin& s_;
  const Options o_;
  mutable std::mutex mu_;
  uint64_t n_ = 0;
  int refreshes_ = 0;
  int issued_ = 0;
  std::map<std::string, std::string> codes_;                             // code → redirect_uri
  std::map<std::string, std::chrono::steady_clock::time_point> access_;  // token → expiry
  std::map<std::string, bool> refresh_;                                  // refresh token → live
};

}  // namespace zorvex::standin

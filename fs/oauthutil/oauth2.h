#pragma once
// The OAuth 2 client protocol (RFC 6749): tokens, the client configuration of a service, the
// authorisation-code URL, the code exchange and the refresh request, and HTTP clients that add the
// token to every request. The remote-level parts (token storage, renewal, the interactive flow) are
// in oauthutil.h; service-account sign-in with signed assertions in jwt.h.
//
// Token requests are form posts to the token URL. Where the client credentials go is the
// configuration's `Style`: in an "Authorization: Basic" header, in the form, or (the default) found
// out on the first request to a token URL (the header first, then the form) and remembered for the
// rest of the process.
//
// Token requests are sent through the HTTP client carried by the context (ClientContext), or
// through a plain client of their own when the context carries none. Token values, refresh tokens
// and client secrets are never logged here.
//
// Thread-safety: the configuration and tokens are plain values; every function may be called from
// any thread; the clients of NewAuthClient may be used by many threads at once.
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/strings/strings.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::oauthutil {

// An OAuth 2 token.
struct Token {
  std::string AccessToken;
  std::string TokenType;     // "Bearer" and the like; empty means "Bearer"
  std::string RefreshToken;  // empty: the token cannot be renewed
  Time Expiry;               // the zero time: it never expires
  // Text fields of the token answer a service adds to the standard ones and the backend asked
  // for (OAuthConfig::ExtraFields), by their names in the answer; kept in the stored form.
  std::map<std::string, std::string> Extra;

  // Whether the token can be used: an access token, and no expiry or one more than ten seconds
  // away (so that a token does not run out on the way to the service).
  bool Valid() const;
  // The type as the "Authorization" header names it: "Bearer", "MAC" or "Basic" when TokenType
  // equals one of these in any letter case, "Bearer" when empty, else TokenType as it is.
  std::string Type() const;

  friend bool operator==(const Token& a, const Token& b) {
    return a.AccessToken == b.AccessToken && a.TokenType == b.TokenType && a.RefreshToken == b.RefreshToken &&
           a.Expiry == b.Expiry && a.Extra == b.Extra;
  }
};

// Where the client id and secret go in token requests.
enum class AuthStyle {
  kAutoDetect,  // found out on the first request (header, then form) and remembered per token URL
  kInParams,    // "client_id" and (when not empty) "client_secret" in the form
  kInHeader,    // HTTP basic authentication with the form-escaped id and secret
};

// An extra parameter of the authorisation URL or of the code exchange.
struct AuthCodeOption {
  std::string key;
  std::string value;
};
// "access_type=offline": ask for a refresh token.
AuthCodeOption AccessTypeOffline();

// A service's OAuth 2 client configuration.
struct OAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;   // where the user authorises the client
  std::string TokenURL;  // where codes and refresh tokens are exchanged for tokens
  AuthStyle Style = AuthStyle::kAutoDetect;
  std::string RedirectURL;  // where the service sends the user back with the code; may be empty
  std::vector<std::string> Scopes;
  // Text fields of token answers beyond the standard ones that the tokens keep (Token::Extra).
  std::vector<std::string> ExtraFields;

  // The URL that asks the user to authorise the client: AuthURL with "client_id",
  // "redirect_uri" (when set), "response_type=code", "scope" (the scopes joined by blanks, when
  // there are any), "state" (when not empty) and the options, form-encoded in key order.
  std::string AuthCodeURL(std::string_view state, const std::vector<AuthCodeOption>& opts = {}) const;

  // Exchanges an authorisation code for a token ("grant_type=authorization_code", the code and
  // "redirect_uri" when set, plus opts). Errors: the HTTP client's; "oauth2: cannot fetch token:
  // STATUS\nResponse: BODY" for a refusal; "oauth2: server response missing access_token".
  Result<Token> Exchange(const Context& ctx, std::string_view code, const std::vector<AuthCodeOption>& opts = {}) const;

  // A new token for a refresh token ("grant_type=refresh_token"); the refresh token is kept when
  // the answer has none (the extra fields the answer lacks are the caller's to keep). Errors as Exchange, and "oauth2: token expired and refresh token is not
  // set" for an empty refresh token.
  Result<Token> Refresh(const Context& ctx, std::string_view refresh_token) const;
};

// One form post to a token URL with the given values and the client credentials as `style`
// says (client_id/client_secret empty: none sent), and its answer read as a token: JSON, or the
// form encoding when the answer says "application/x-www-form-urlencoded" or "text/plain"; the
// fields "access_token", "token_type", "refresh_token" and "expires_in" (seconds, a number or a
// text), and the text fields named by the configuration's ExtraFields (into Token::Extra).
// Errors as OAuthConfig::Exchange. The context's client sends it.
Result<Token> RetrieveToken(const Context& ctx, const OAuthConfig& config,
                            std::vector<std::pair<std::string, std::string>> values);

// A background context carrying client for the token requests made with it.
Context ClientContext(std::shared_ptr<const fshttp::Doer> client);
// The client a context carries (ClientContext), or a plain HTTP client (not the program's
// transport) when it carries none.
std::shared_ptr<const fshttp::Doer> HTTPClientFrom(const Context& ctx);
// A plain HTTP client (not the program's transport: no --dump, no --tpslimit, no custom
// User-Agent), shared by the process.
std::shared_ptr<const fshttp::Doer> PlainClient();

// Anything that gives a token fit for use.
class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // A valid token, renewed when needed; ctx ends the waits and requests of a renewal.
  virtual Result<oauthutil::Token> Token(const Context& ctx) = 0;
};

// An HTTP client over base that sets "Authorization" to the provider's token (its Type, a blank
// and the access token) on every request, failing the request with the provider's error when it
// has no token. A redirect carries the header on to the same host and to https addresses (never to
// a plain-http address of another host).
std::shared_ptr<fshttp::Doer> NewAuthClient(std::shared_ptr<const fshttp::Doer> base,
                                            std::shared_ptr<TokenProvider> provider);

// Form encoding as URL queries use it (strings::QueryEscape): "+" for a blank, "%XX" for bytes
// other than letters, digits and "-_.~".
using strings::QueryEscape;

}  // namespace zorvex::oauthutil

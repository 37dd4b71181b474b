#pragma once
// Pieces of the pcloud backend that tests reach directly, and its implementation settings: the
// service's hosts and the built-in OAuth client.
//
// Thread-safety: the functions are pure except SetHosts, which tests call before remotes are made.
#include <string>

#include "fs/oauthutil/oauth2.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"

namespace zorvex::backend::pcloud::internal {

// Where the service answers. api: the root of the API calls ("/listfolder" … are appended);
// auth_url and token_url: the OAuth endpoints ("/oauth2/authorize" on the account web host,
// "/oauth2_token" on the API host). The end-to-end tests name a stand-in in the environment
// variable ZORVEX_TEST_PCLOUD_HOST, which becomes the API root.
struct Hosts {
  std::string api = "https://api.pcloud.com";
  std::string auth_url = "https://my.pcloud.com/oauth2/authorize";
  std::string token_url = "https://api.pcloud.com/oauth2_token";
};
Hosts GetHosts();
void SetHosts(Hosts h);

// The root of an account's API calls: accounts answer on the host their token answer named
// (kept with the token as Token::Extra["hostname"]), which takes the place of the host in the
// configured root (its scheme and path stay); a token without one keeps the configured root. The
// host must be a plain host name (letters, digits, dots, hyphens), with a port only for the
// loopback address 127.0.0.1; anything else is refused ("the token names an invalid API host %q"),
// as it would send the account's requests elsewhere.
Result<std::string> apiRoot(const std::string& configured, const oauthutil::Token& token);

// The built-in client (empty unless the build sets it) and the endpoints of GetHosts; the
// redirect URL is the local listener's localhost form; no scopes; the token keeps "hostname".
oauthutil::OAuthConfig OAuthConfig();

// "d123" → "123", "f77" → "77"; an ID without its letter is returned unchanged (logged at DEBUG
// "Invalid directory id %q" / "Invalid file id %q").
std::string dirIDtoNumber(const std::string& id);
std::string fileIDtoNumber(const std::string& id);

// Whether a call is worth another try: a service error whose result is 4000–5999; a 401 whose one
// "Www-Authenticate" value holds "expired_token"; the transport's retryable errors; the statuses
// 429, 500, 502, 503, 504 and 509. resp may be null (no response).
bool shouldRetry(const httpclient::Response* resp, const Error& err);
// Whether resp is the 401 "expired_token" answer of the rule above.
bool isExpiredToken(const httpclient::Response* resp);

// The REST client's error handler: the body decoded as the service's error record (a failure only
// logged at DEBUG "Couldn't decode error response: %v"); an empty text becomes the status line, a
// result of 0 the status code.
Error errorHandler(httpclient::Response& resp);

}  // namespace zorvex::backend::pcloud::internal

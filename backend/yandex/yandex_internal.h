#pragma once
// Pieces of the yandex backend that tests reach directly, and its implementation settings: the
// service's hosts and the built-in OAuth client.
//
// Thread-safety: the functions are pure except SetHosts, which tests call before remotes are made.
#include <string>

#include "fs/oauthutil/oauth2.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::yandex::internal {

// Where the service answers. api: the API root ("/resources" … are appended); auth_url and
// token_url: the OAuth endpoints. The end-to-end tests name a stand-in's API root in the
// environment variable ZORVEX_TEST_YANDEX_API.
struct Hosts {
  std::string api = "https://cloud-api.yandex.net/v1/disk";
  std::string auth_url = "https://oauth.yandex.com/authorize";
  std::string token_url = "https://oauth.yandex.com/token";
};
Hosts GetHosts();
void SetHosts(Hosts h);

// The built-in client (empty unless the build sets it) and the endpoints of GetHosts; the
// redirect URL is the local listener's 127.0.0.1 form; no scopes.
oauthutil::OAuthConfig OAuthConfig();

// Whether a call is worth another try: the transport's retryable errors, and the statuses 429,
// 500, 502, 503, 504 and 509. resp may be null (no response).
bool shouldRetry(const httpclient::Response* resp, const Error& err);

// The REST client's error handler: the body decoded as the service's error record (a failure only
// logged at DEBUG "Couldn't decode error response: %v"); an empty message becomes the status line,
// a zero status code the response's.
Error errorHandler(httpclient::Response& resp);

// The modification time as kept in "zorvex_modified": RFC 3339 with up to nine fractional digits
// (trailing zeros left out) in the time's own offset; and its reader (RFC 3339, optional fraction).
std::string formatModTime(Time t);
Result<Time> parseModTime(const std::string& text);

}  // namespace zorvex::backend::yandex::internal

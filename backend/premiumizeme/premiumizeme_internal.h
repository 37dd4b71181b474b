#pragma once
// Pieces of the premiumizeme backend that tests reach directly, and its implementation settings:
// the service's hosts, the built-in OAuth client and the host-name resolver.
//
// Thread-safety: the functions are pure except the setters, which tests call before remotes are
// made (SetResolver may be called at any time).
#include <functional>
#include <string>

#include "fs/oauthutil/oauth2.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"

namespace zorvex::backend::premiumizeme::internal {

// Where the service answers. api: the root of the API calls ("/folder/list" … are appended);
// auth_url and token_url: the OAuth endpoints on the API host. The end-to-end tests name a
// stand-in's API root in the environment variable ZORVEX_TEST_PREMIUMIZEME_API.
struct Hosts {
  std::string api = "https://www.premiumize.me/api";
  std::string auth_url = "https://www.premiumize.me/authorize";
  std::string token_url = "https://www.premiumize.me/token";
};
Hosts GetHosts();
void SetHosts(Hosts h);

// The built-in client (empty unless the build sets it) and the endpoints of GetHosts; the
// redirect URL is the local listener's 127.0.0.1 form; no scopes.
oauthutil::OAuthConfig OAuthConfig();

// Whether a host name resolves to at least one network address. The default asks the system's
// resolver; tests replace it (an empty function restores the default).
using Resolver = std::function<bool(const Context& ctx, const std::string& host)>;
void SetResolver(Resolver r);

// The upload ticket's address check: "failed to parse download URL: <cause>" for an address that
// does not parse or is not absolute, "failed to resolve download URL" for a host that resolves to
// nothing.
Error checkUploadURL(const Context& ctx, const std::string& url);

// Whether a call is worth another try: the transport's retryable errors and the statuses 429, 500,
// 502, 503, 504 and 509. resp may be null (no response). A refusal under 200 is never retried.
bool shouldRetry(const httpclient::Response* resp, const Error& err);

// The REST client's error handler: a Response with the status "%s (%d)" (the status line and
// code) and the body as message, both replaced by the body's "status" and "message" when it is
// JSON that has them.
Error errorHandler(httpclient::Response& resp);

}  // namespace zorvex::backend::premiumizeme::internal

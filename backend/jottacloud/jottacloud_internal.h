#pragma once
// Pieces of the jottacloud backend that tests reach directly, and its implementation settings:
// the service's hosts and the built-in client.
//
// Thread-safety: the functions are pure except SetHosts, which tests call before remotes are made.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fs/fshttp/fshttp.h"
#include "fs/oauthutil/oauth2.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"

namespace zorvex::backend::jottacloud::internal {

// The build's device registration token (empty by default).
std::string BuiltinRegistrationToken();

// Where the service answers, each a URL without a trailing "/". web: the file service lives below
// web + "/jfs/", public links below web + "/"; api: the JSON API ("auth/v1/token",
// "auth/v1/register", "account/v1/customer", "files/v1/allocate" are appended after a "/").
// The end-to-end tests name a stand-in in the environment variables ZORVEX_TEST_JOTTACLOUD_WEB and
// ZORVEX_TEST_JOTTACLOUD_API, which become web and api.
// registration_token: the fixed token that authorises device registrations (the build setting
// ZORVEX_JOTTACLOUD_REGISTRATION_TOKEN; empty when the build has none).
struct Hosts {
  std::string web = "https://www.jottacloud.com";
  std::string api = "https://api.jottacloud.com";
  std::string registration_token = BuiltinRegistrationToken();
};
Hosts GetHosts();
void SetHosts(Hosts h);

// The file service's base URL (web + "/jfs/") and the JSON API's (api + "/").
std::string FileServiceURL();
std::string APIURL();
// The token endpoint: APIURL() + "auth/v1/token".
std::string TokenURL();

// The built-in client (empty unless the build sets ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_ID and the
// obscured ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_SECRET) with the token endpoint as both the
// authorisation and the token URL, the local listener's localhost redirect URL, no scopes, and the
// client credentials sent in the form.
oauthutil::OAuthConfig OAuthConfig();
// GetHosts().registration_token.
std::string RegistrationToken();

// The path of a URL: letters, digits, "-._~/" and "$&,:;=@" stay, every other byte (the blank,
// "?", "#", "%" and "+" included) becomes "%XX".
std::string urlPathEscape(std::string_view text);

// Whether a call is worth another try: the transport's retryable errors, and the statuses 429,
// 500, 502, 503, 504 and 509. resp may be null.
bool shouldRetry(const httpclient::Response* resp, const Error& err);

// The file service's error handler: the body as the service's error document (a body that is not
// one is logged at DEBUG "Couldn't decode error response: %v"); an empty message becomes the
// status text ("404 Not Found"), a code of 0 the status code.
Error errorHandler(httpclient::Response& resp);

// A client over base that, on a request to exactly token_url, turns the first
// "grant_type=refresh_token" of the body into "grant_type=REFRESH_TOKEN" (the service takes grant
// types in upper case; the OAuth client's refresh writes it in lower case). Every other request
// passes unchanged. Token refreshes go through this client because it is the base client of the
// remote's OAuth client; the process's shared transport is left alone.
std::shared_ptr<const fshttp::Doer> NewGrantTypeClient(std::shared_ptr<const fshttp::Doer> base,
                                                       std::string token_url);

// A device id for a registration: "zorvex-" and 21 characters of [a-zA-Z0-9] from a generator
// seeded with seed (the current time in nanoseconds).
std::string deviceID(uint64_t seed);

// The content of a source without a known MD5, read once to learn its MD5 and kept for the upload:
// in memory when size is at most threshold (and for an unknown size, -1), else in a temporary file
// named "zorvex-jcmd5-…" in the system's temporary directory whose name is removed at once (the
// open file stays readable, and goes when this is destroyed).
struct MD5Source {
  MD5Source() = default;
  MD5Source(const MD5Source&) = delete;
  MD5Source& operator=(const MD5Source&) = delete;
  ~MD5Source();

  std::string md5;                 // lower-case hex
  std::shared_ptr<io::Reader> in;  // the content from its first byte
  int64_t size = 0;                // bytes read
  int fd = -1;                     // the spool file, when there is one
};
// Errors: the read error of in; "failed to create temporary file: …", and the write and rewind
// errors of the spool file.
Result<std::unique_ptr<MD5Source>> readMD5(const Context& ctx, io::Reader& in, int64_t size, int64_t threshold);

}  // namespace zorvex::backend::jottacloud::internal

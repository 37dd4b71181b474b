#pragma once
// Pieces of the Amazon Drive backend that tests reach directly, and its implementation settings:
// the service's hosts and the pause between the checks after a failed upload.
//
// Thread-safety: the setters are meant for tests, called before remotes are made; the rest is pure
// apart from the invalidate callback and the log lines.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "fs/duration.h"
#include "fs/oauthutil/oauth2.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"

namespace zorvex::backend::amazonclouddrive::internal {

// Where the service answers: the two API bases used until the account's own endpoints are known,
// and the OAuth endpoints (replaced by a remote's auth_url and token_url). The end-to-end tests
// name a stand-in in the environment variable ZORVEX_TEST_ACD_HOST, whose "/drive/v1/" and
// "/cdproxy/" become the two bases.
struct Hosts {
  std::string metadata_url = "https://drive.amazonaws.com/drive/v1/";
  std::string content_url = "https://content-na.drive.amazonaws.com/cdproxy/";
  std::string auth_url = "https://www.amazon.com/ap/oa";
  std::string token_url = "https://api.amazon.com/auth/o2/token";
};
Hosts GetHosts();
void SetHosts(Hosts h);

// No built-in client; the endpoints of GetHosts, the local listener's redirect URL and the scopes
// "clouddrive:read_all" and "clouddrive:write".
oauthutil::OAuthConfig OAuthConfig();

// The retry rule of every call: a 401 (invalidate is called first, and the line "401 error received
// - invalidating token" logged about what), a 403 whose error holds "Authorization header
// requires", the transport's retryable errors and the statuses 400, 401, 408, 429, 500, 502, 503,
// 504. resp may be null.
bool shouldRetry(const std::string& what, const std::function<void()>& invalidate, const httpclient::Response* resp,
                 const Error& err);

// The request filter of the shared transport: drops "Authorization" from a request whose URL has a
// non-empty first "X-Amz-Algorithm" query value.
void filterRequest(httpclient::Request& req);

// How many checks checkUpload makes for an upload of size bytes: the wait (per_gb per GiB, to the
// nanosecond) in 5-second steps, a remainder counting as a whole step.
int64_t checkUploadChecks(fs::Duration per_gb, int64_t size);

// The wait between two checks of checkUpload (a 5-second sleep under ctx by default); i counts the
// waits from 1. Tests replace it; an empty function restores the default.
using UploadPause = std::function<Error(const Context& ctx, int64_t i)>;
void SetUploadPause(UploadPause pause);

}  // namespace zorvex::backend::amazonclouddrive::internal

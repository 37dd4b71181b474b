#pragma once
// Pieces of the box backend that tests reach directly, and its implementation settings: the
// service's hosts and the built-in OAuth client.
//
// Thread-safety: the functions are pure except SetHosts, which tests call before remotes are made.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/executor/executor.h"
#include "fs/oauthutil/oauth2.h"
#include "fs/rest/rest.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"

namespace zorvex::backend::box::internal {

// Where the service answers. api: the API base ("/folders/…" is appended); upload: the upload API
// base (uploads and upload sessions); auth_url and token_url: the OAuth endpoints. The end-to-end
// tests name a stand-in's origin in ZORVEX_TEST_BOX_HOST: the API base becomes ORIGIN/api/2.0,
// the upload base ORIGIN/upload/api/2.0 and the token URL ORIGIN/oauth/token.
struct Hosts {
  std::string api = "https://api.box.com/2.0";
  std::string upload = "https://upload.box.com/api/2.0";
  std::string auth_url = "https://app.box.com/api/oauth2/authorize";
  std::string token_url = "https://app.box.com/api/oauth2/token";
};
Hosts GetHosts();
void SetHosts(Hosts h);

// The executor the parts of upload sessions run on; null (the default): the process-wide one.
// Tests give one that refuses threads.
void SetUploadExecutorForTest(Executor* e);

// The built-in client (empty unless the build sets it) and the endpoints of GetHosts; the
// redirect URL is the local listener's; no scopes.
oauthutil::OAuthConfig OAuthConfig();

// Every "\" of a name as U+FF3C, and back. No other character is mapped.
std::string replaceReservedChars(std::string_view name);
std::string restoreReservedChars(std::string_view name);

// Whether a call is worth another try: a 401 whose one "Www-Authenticate" value holds
// "expired_token"; the transport's retryable errors; the statuses 429, 500, 502, 503, 504 and
// 509. resp may be null (no response).
bool shouldRetry(const httpclient::Response* resp, const Error& err);
// Whether resp is the 401 "expired_token" answer of the rule above.
bool isExpiredToken(const httpclient::Response* resp);

// The REST client's error handler: the body decoded as the service's error record (a failure only
// logged at DEBUG "Couldn't decode error response: %v"); an empty code becomes the status line, a
// status of 0 the status code. A 429 with a "Retry-After" of whole seconds carries that wait for
// the pacer (pacer::RetryAfterError).
Error errorHandler(httpclient::Response& resp);

// "sha=" and the standard Base64 of the 20-byte SHA-1 of data (28 characters).
std::string sha1Digest(std::span<const std::byte> data);

// Whether an upload session of parts × part_size covers a file of size bytes with parts of
// part_size and a last, shorter (non-empty) one; otherwise the error
// "upload session of %d parts of %d bytes does not fit a file of %d bytes".
Error checkSessionFits(int64_t parts, int64_t part_size, int64_t size);

}  // namespace zorvex::backend::box::internal

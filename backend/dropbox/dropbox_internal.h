#pragma once
// Pieces of the dropbox backend that tests reach directly, and its implementation settings: the
// service's hosts and the built-in OAuth client.
//
// Thread-safety: the functions are pure except SetHosts, which tests call before remotes are made.
#include <string>
#include <string_view>

#include "fs/oauthutil/oauth2.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/sizesuffix.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::dropbox::internal {

// Where the service answers: api takes the RPC calls, content the uploads and downloads (both
// followed by "/2/<endpoint>"); auth_url and token_url are the OAuth endpoints. The end-to-end
// tests name a stand-in in ZORVEX_TEST_DROPBOX_HOST, whose "/api" and "/content" become the two
// API roots.
struct Hosts {
  std::string api = "https://api.dropboxapi.com";
  std::string content = "https://content.dropboxapi.com";
  std::string auth_url = "https://www.dropbox.com/1/oauth2/authorize";
  std::string token_url = "https://api.dropboxapi.com/1/oauth2/token";
};
Hosts GetHosts();
void SetHosts(Hosts h);

// The built-in client (empty unless the build sets it) and the endpoints of GetHosts; the
// redirect URL is the local listener's localhost form; no scopes.
oauthutil::OAuthConfig OAuthConfig();
// What the configuration step asks for: offline access ("token_access_type=offline"), without
// which the service gives four-hour access tokens and no refresh token.
oauthutil::ConfigOrExitOptions ConfigOptions();

// "%s is less than %s" below 1 byte, "%s is greater than %s" above 150 MiB.
Error checkUploadChunkSize(fs::SizeSuffix cs);

// The retry decision of every call: rate limits (waiting their retry-after as a
// RetryAfterError), texts holding "too_many_write_operations" or "too_many_requests", an empty
// text, and the transport's retryable errors. Returns whether to retry and the error to keep.
struct Retry {
  bool retry;
  Error err;
};
Retry shouldRetry(Error err);

// The root forms: root without leading and trailing "/", slashRoot "/"+root, slashRootSlash that
// with a final "/" when root is not empty.
struct Roots {
  std::string root, slash_root, slash_root_slash;
};
Roots setRoot(std::string_view path);

// The value of "Dropbox-API-Path-Root" for a namespace id.
std::string pathRootHeader(const std::string& ns);

// The time an upload sends as "client_modified": UTC, rounded to the nearest second (half-way up).
Time roundToSecond(Time t);

// Whether a service path names a file the service never stores.
bool isDisallowed(std::string_view service_path);

// A stored token in the old bare form as its JSON form; nothing to do (empty) for a JSON token
// or an empty one.
std::string convertBareToken(std::string_view stored);

}  // namespace zorvex::backend::dropbox::internal

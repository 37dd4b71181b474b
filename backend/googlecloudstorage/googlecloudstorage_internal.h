#pragma once
// Helpers of the google cloud storage backend apart from the remote, so that tests reach them
// directly, and the implementation settings: the service's hosts and the built-in OAuth client.
//
// Thread-safety: the functions are pure; SetHosts is called by tests before remotes are made.
#include <string>

#include "fs/oauthutil/oauth2.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::googlecloudstorage::internal {

// Where the service answers. api: the JSON API's base (ending in "/storage/v1"); upload: the
// media upload's base (ending in "/upload/storage/v1"); auth_url and token_url: the OAuth
// endpoints; scope_prefix: what "devstorage.read_write" and "devstorage.full_control" are
// appended to.
struct Hosts {
  std::string api = "https://storage.googleapis.com/storage/v1";
  std::string upload = "https://storage.googleapis.com/upload/storage/v1";
  std::string auth_url = "https://accounts.google.com/o/oauth2/auth";
  std::string token_url = "https://oauth2.googleapis.com/token";
  std::string scope_prefix = "https://www.googleapis.com/auth/";
};
Hosts GetHosts();
// Replaces the hosts (tests point them at the stand-in).
void SetHosts(Hosts h);

// The process-wide OAuth client configuration: the built-in client (empty unless the build sets
// ZORVEX_GCS_BUILTIN_CLIENT_ID / ZORVEX_GCS_BUILTIN_CLIENT_SECRET, the secret obscured), the
// endpoints of GetHosts, the read-write scope, the manual-code redirect.
oauthutil::OAuthConfig OAuthConfig();

// Whether a call's error is worth another try: ShouldRetry's transport errors; a service error
// with status 500-599; a service error whose first item's reason is "rateLimitExceeded" or
// "userRateLimitExceeded".
bool shouldRetry(const Error& err);

// RFC 3339 with exactly nine fraction digits and the time's own zone ("Z" for UTC).
std::string formatTime(Time t);


// The MD5 of a resource's md5Hash (standard base64) as 32 lower-case hex digits; "" for "".
// Error: "illegal base64 data" for text that is not base64 of 16 bytes.
Result<std::string> md5FromBase64(const std::string& b64);

}  // namespace zorvex::backend::googlecloudstorage::internal

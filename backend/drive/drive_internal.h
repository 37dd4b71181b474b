#pragma once
// Pieces of the drive backend apart from the remote, so that tests reach them directly, and the
// implementation settings: the service's hosts and the built-in OAuth client.
//
// Thread-safety: the functions are pure; SetHosts is called by tests before remotes are made.
#include <string>
#include <vector>

#include "fs/sizesuffix.h"
#include "lib/errors/errors.h"
#include "lib/oauthutil/oauth2.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::drive::internal {

// Where the service answers. api: the host before "/drive/v3/" and "/drive/v2/"; upload: the host
// before "/upload/drive/v3/files"; auth_url and token_url: the OAuth endpoints; scope_prefix: what
// scope names are appended to.
struct Hosts {
  std::string api = "https://www.googleapis.com";
  std::string upload = "https://www.googleapis.com";
  std::string auth_url = "https://accounts.google.com/o/oauth2/auth";
  std::string token_url = "https://oauth2.googleapis.com/token";
  std::string scope_prefix = "https://www.googleapis.com/auth/";
};
Hosts GetHosts();
// Replaces the hosts (tests point them at the stand-in).
void SetHosts(Hosts h);

// The process-wide OAuth client configuration: the built-in client (empty unless the build sets
// ZORVEX_DRIVE_BUILTIN_CLIENT_ID / ZORVEX_DRIVE_BUILTIN_CLIENT_SECRET, the secret obscured), the endpoints of GetHosts and the scopes.
oauthutil::OAuthConfig OAuthConfig();
void SetScopes(std::vector<std::string> scopes);

// Scope names ("drive,drive.appfolder"; empty: "drive") as scope URLs, blanks trimmed.
std::vector<std::string> driveScopes(const std::string& scopes);
bool driveScopesContainsAppFolder(const std::vector<std::string>& scopes);

// "%v isn't a power of two" (negative, or positive and not a power of two), "%s is less than %s"
// (below 256k), else no error.
Error checkUploadChunkSize(fs::SizeSuffix cs);

// Whether a Drive call's error is worth another try: ShouldRetry's transport errors; a service
// error with status 500-599; a service error whose first reason is "rateLimitExceeded" or
// "userRateLimitExceeded".
bool shouldRetry(const Error& err);

// RFC 3339 with exactly nine fraction digits and the time's own zone ("Z" for UTC).
std::string formatTime(Time t);

// "$NAME" and "${NAME}" replaced by the environment's values (empty when unset).
std::string expandEnv(const std::string& s);

}  // namespace zorvex::backend::drive::internal

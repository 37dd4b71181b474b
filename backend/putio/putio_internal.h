#pragma once
// Pieces of the putio backend that tests reach directly, and its implementation settings: the
// service's hosts and the built-in OAuth client.
//
// Thread-safety: the functions are pure except SetHosts, which tests call before remotes are made.
#include <string>

#include "fs/oauthutil/oauth2.h"
#include "lib/errors/errors.h"

namespace zorvex::backend::putio::internal {

// Where the service answers: api, the API root ("/v2/…" is appended, the OAuth endpoints too);
// upload, the root of the resumable uploads ("/files/" is appended). The end-to-end tests name
// stand-ins in ZORVEX_TEST_PUTIO_API and ZORVEX_TEST_PUTIO_UPLOAD.
struct Hosts {
  std::string api = "https://api.put.io";
  std::string upload = "https://upload.put.io";
};
Hosts GetHosts();
void SetHosts(Hosts h);

// The built-in client (empty unless the build sets it), the endpoints "/v2/oauth2/authenticate"
// and "/v2/oauth2/access_token" of the API host, the redirect URL the local listener's localhost
// form, no scopes.
oauthutil::OAuthConfig OAuthConfig();

// Whether a call is worth another try: the transport's retryable errors, and the client's error
// value with status 429 or 500 and above.
bool shouldRetry(const Error& err);

// Whether the last element of a path names a file never uploaded (desktop.ini, thumbs.db,
// .ds_store in any letter case, or "icon" followed by a carriage return).
bool isDisallowedName(const std::string& path);

// The upload-metadata header of a resumable upload: the Base64 of the leaf, "true", the folder ID
// and the time (RFC 3339, whole seconds, the time's own offset).
std::string uploadMetadata(const std::string& leaf, const std::string& folder_id, const std::string& mod_time);

// One chunk of a resumable upload: 48 MiB.
inline constexpr int64_t kChunkSize = 48LL << 20;

}  // namespace zorvex::backend::putio::internal

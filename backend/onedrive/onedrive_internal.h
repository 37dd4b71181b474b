#pragma once
// Pieces of the onedrive backend apart from the remote, so that tests reach them directly, and the
// implementation settings: the service's hosts and the built-in OAuth client.
//
// Thread-safety: the functions are pure (or read the hosts under a lock); SetHosts is called by
// tests before remotes are made.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/onedrive/api/api.h"
#include "fs/oauthutil/oauth2.h"
#include "fs/rest/rest.h"
#include "fs/sizesuffix.h"
#include "lib/errors/errors.h"

namespace zorvex::backend::onedrive::internal {

// Where the service answers. graph: the origin before "/v1.0"; auth_url and token_url: the OAuth
// endpoints. The end-to-end tests name a stand-in in ZORVEX_TEST_ONEDRIVE_HOST (the graph origin).
struct Hosts {
  std::string graph = "https://graph.microsoft.com";
  std::string auth_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  std::string token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
};
Hosts GetHosts();
void SetHosts(Hosts h);
// graph + "/v1.0".
std::string graphAPIRoot();

// The OAuth client configuration: the built-in client (empty unless the build sets
// ZORVEX_ONEDRIVE_BUILTIN_CLIENT_ID / _SECRET, the secret obscured), the endpoints of GetHosts,
// the local redirect and the scopes.
oauthutil::OAuthConfig OAuthConfig();

// Paths as the service stores them: a "." ending a segment, a "~" or a blank starting one, and
// \ * < > ? : | # % " anywhere become their look-alikes. Applying it twice changes nothing.
std::string replaceReservedChars(std::string_view in);
// Every look-alike back to the character it stands for.
std::string restoreReservedChars(std::string_view in);

// "driveID#itemID" → (itemID, driveID, graphAPIRoot()+"/drives"); an ID without "#" → (ID, "", "").
struct NormalizedID {
  std::string item_id;
  std::string drive_id;
  std::string root_url;
};
NormalizedID parseNormalizedID(const std::string& id);
// A request for the item with that normalised ID: on its own drive when the ID names one
// (root graphAPIRoot()+"/drives", path "/DRIVE/items/ITEM" + route), else below the remote's drive
// (path "/items/ITEM" + route).
rest::Opts newOptsCall(const std::string& normalized_id, const std::string& method, const std::string& route);
// "" stays ""; "a/" → "a:/"; "a" → "a:".
std::string withTrailingColon(const std::string& path);

// "%s is not a multiple of %s" (327680), "%s is less than %s" (1), else no error.
Error checkUploadChunkSize(fs::SizeSuffix cs);

// The retry decision from what a request gave: a 401 whose one "Www-Authenticate" value holds
// "expired_token"; a retryable transport error; a status of 429, 500, 502, 503, 504 or 509.
// www_authenticate is the header's values (none when absent).
bool shouldRetry(std::optional<int> status, const std::vector<std::string>& www_authenticate, const Error& err);
// Whether the answer says the token expired (the first rule above).
bool isExpiredToken(std::optional<int> status, const std::vector<std::string>& www_authenticate);

// (target relative to base, inside): "" base → (target, true); target = base or below it →
// (the rest, true); else ("", false).
std::pair<std::string, bool> getRelativePathInsideBase(const std::string& base, const std::string& target);

// Decodes a page of children into page, reading what the records' own decoding reads, with its
// rules, but from the text without a document tree; the members no listing uses (createdBy,
// lastModifiedBy, eTag, cTag, description, webUrl) of an item and of its remote item are left
// unread. A text that is not JSON gives "json: invalid listing page"; a member of the wrong kind
// an error naming it. On error page is left empty.
Error decodeListing(std::string_view body, api::ListChildrenResponse& page);

}  // namespace zorvex::backend::onedrive::internal

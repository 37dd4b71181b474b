#pragma once
// Pieces of the drive backend apart from the remote, so that tests reach them directly, and the
// implementation settings: the service's hosts and the built-in OAuth client.
//
// Thread-safety: the functions are pure; SetHosts is called by tests before remotes are made.
#include <map>
#include <string>
#include <vector>

#include "fs/sizesuffix.h"
#include "lib/errors/errors.h"
#include "fs/oauthutil/oauth2.h"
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
  // The host of the document export links that alternate_export uses.
  std::string docs = "https://docs.google.com";
  // The host of the web pages PublicLink answers ("/open?id=ID").
  std::string web = "https://drive.google.com";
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


// ---- Google documents: MIME types, formats and link files ----

// Registers the backend's extension/MIME pairs in the process-wide table, in this order: the
// alternate spellings, the main table, the link table (so the main table decides the extensions
// both hold). A failure ends the program with "Failed to register MIME type %q: %v". The first
// call registers; later calls do nothing (Register and NewFs call it).
void registerMimeTypes();

// A MIME type normalised as the registry stores it: a "text/" type without a charset parameter
// gets charset=utf-8 and is formatted again (lower-case type, parameters in name order, values
// quoted when they are not tokens); any other text, also one that does not parse, is returned as
// it is.
std::string fixMimeType(const std::string& mime_type);
std::map<std::string, std::vector<std::string>> fixMimeTypeMap(
    const std::map<std::string, std::vector<std::string>>& in);

// Comma-separated extension lists, in order: each piece trimmed, lower-cased, given a leading
// "." and looked up in the registry; empty pieces and repeats are skipped. Error: "couldn't find
// MIME type for extension %q".
struct Extensions {
  std::vector<std::string> extensions;
  std::vector<std::string> mime_types;  // same order and length
};
Result<Extensions> parseExtensions(const std::vector<std::string>& texts);

// Forgets the export and import formats fetched by this process, so the next remote that needs
// them fetches them again (tests).
void resetFormats();

// Whether a MIME type is one of the link-file types ("application/x-link-…").
bool isLinkMimeType(const std::string& mime_type);

// The link file of a document for a link MIME type, with the document's address and title.
// Outside text is escaped for its format: character entities in .link.html and .webloc; in
// .desktop and .url control characters (line breaks too) are removed, so a title can add no
// line. Error: "unsupported link type %s".
Result<std::string> renderLinkFile(const std::string& link_mime_type, const std::string& url,
                                   const std::string& title);

}  // namespace zorvex::backend::drive::internal

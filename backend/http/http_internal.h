#pragma once
// Pure helpers of the http backend, apart so that they can be tested without a server.
//
// Thread-safety: pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::http::internal {

// An absolute URL split into what the link rules compare. `host` is the authority without the
// user information (host and port as written); `path` is unescaped.
struct URLParts {
  std::string scheme;
  std::string host;
  std::string path;
};
// Splits an absolute URL; "parse %q: …" errors for one that is not absolute or has bad escapes.
Result<URLParts> SplitURL(std::string_view url);

// The link rejections of ParseName (fixed values, compared by identity).
Error ErrURLJoinFailed();   // "URLJoin failed"
Error ErrFoundQuery();      // "found ? in URL"
Error ErrHostMismatch();    // "host mismatch"
Error ErrSchemeMismatch();  // "scheme mismatch"
Error ErrNotUnderRoot();    // "not under root"
Error ErrNameEmpty();       // "name is empty"
Error ErrNameHasSlash();    // "name contains /"

// The entry name a link of the page at dir_url (ending in "/") stands for: the unescaped rest of
// its path below dir_url's path, with a final "/" for a directory; one of the rejections above
// for a link that does not point directly below the directory.
Result<std::string> ParseName(std::string_view dir_url, std::string_view link);

// The names the links of an HTML page stand for: the first "href" of every "a" element, the
// document walked depth first, each name once in the order of its first appearance. Links that
// ParseName rejects are left out.
std::vector<std::string> ParseLinks(std::string_view dir_url, std::string_view page);

// An HTTP date in any of HTTP/1.1's three forms (RFC 1123, RFC 850, asctime); nothing when it does
// not parse.
std::optional<Time> ParseHTTPDate(std::string_view text);

// url with the password of its user information (if any) replaced by "xxxxx"; other text as it is.
std::string MaskPassword(std::string_view url);

}  // namespace zorvex::backend::http::internal

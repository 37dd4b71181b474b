#pragma once
// URL helpers of the REST client: form values and query strings, joining a reference to a base URL,
// and escaping a path for use in a URL.
//
// Thread-safety: pure functions.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::rest {

// Form values: each key with its values in order (query parameters, multipart form fields).
using Values = std::map<std::string, std::vector<std::string>>;

// Query escaping: ASCII letters, digits and "-_.~" stay, a blank becomes "+", every other byte
// "%XX" (upper-case hexadecimal).
std::string QueryEscape(std::string_view s);

// "a=1&b=x+y": keys in sorted order, each value as key=value with query escaping, joined by "&".
// Empty for no values.
std::string EncodeValues(const Values& values);

// Resolves ref, a URL reference (a full URL, a path, "?query", "#fragment" …), against base by the
// rules of RFC 3986 (dot segments removed). Characters a URL may not hold (blanks, non-ASCII …) are
// percent-encoded in the result; valid escapes are kept as written.
// Errors: a ref that does not parse gives `Error parsing "REF" as URL: parse "REF": <reason>`,
// the reason being one of `invalid URL escape "%zz"`, `net/url: invalid control character in URL`,
// `missing protocol scheme`, `first path segment in URL cannot contain colon`,
// `invalid port ":x" after host`; a base that does not parse gives the same naming the base, and
// a base that is not absolute `Error parsing "BASE" as URL: not an absolute URL`.
Result<std::string> URLJoin(std::string_view base, std::string_view ref);

// The path written as the path of a URL reference: ASCII letters, digits and "-_.~$&+,/:;=@" stay,
// every other byte becomes "%XX" (upper-case hexadecimal); when a ":" comes before the first "/",
// "./" is put in front so that the text cannot read as a scheme.
std::string URLPathEscape(std::string_view path);

namespace internal {
// Whether text parses as a URL reference by the rules URLJoin uses; the error reads
// `parse "TEXT": <reason>`.
Error CheckURL(std::string_view text);
}  // namespace internal

}  // namespace zorvex::rest

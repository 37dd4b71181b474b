#pragma once
// Inner steps of the s3 backend, exposed for its tests.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "lib/httpclient/client.h"

namespace zorvex::backend::s3::internal {

// Implementation setting, for tests: the endpoint a remote with neither region nor endpoint gets
// (the service's global one by default; empty restores it).
void SetGlobalEndpoint(std::string url);

// The query keys the version 2 signer includes in what it signs.
const std::set<std::string, std::less<>>& SignedSubResources();

// Version 2 signing: sets "Date" to the current time (RFC 1123 with the zone "UTC") and
// "Authorization" to "AWS KEY:SIGNATURE".
void SignV2(const std::string& access_key_id, const std::string& secret_access_key, httpclient::Request& req);
// As SignV2 with the given Date text; returns the text that was signed.
std::string SignV2At(const std::string& access_key_id, const std::string& secret_access_key,
                     httpclient::Request& req, const std::string& date);

// The copy-source form of a path: every byte but ASCII letters, digits and - _ . ~ $ & + , / : ; = @
// as "%XX", then "+" as "%2B".
std::string PathEscape(std::string_view path);

// The part size of a multipart upload of size bytes (-1: unknown) with the chunk size given.
int64_t PartSize(int64_t size, int64_t chunk_size);

// Whether s is 32 lower-case hex digits.
bool IsMD5(std::string_view s);

}  // namespace zorvex::backend::s3::internal

#pragma once
// Request signing for the S3 client: signature version 4 in the Authorization header and in
// presigned URLs, over plain HTTP requests just before they are sent.
//
//   api::V4Signer signer;
//   signer.Sign(req, creds, "us-east-1", "s3", Time::Now(), api::kUnsignedPayload);
//
// Canonical form as S3 expects it: the path and the query re-encoded segment by segment with only
// the unreserved characters (A-Z a-z 0-9 - . _ ~) left bare and "/" kept, query pairs sorted by
// key and then value, every header signed but Authorization, User-Agent and X-Amzn-Trace-Id, plus
// "host" (the URL's host with its port unless that is the scheme's default). Header values are
// trimmed and inner runs of blanks collapsed; several values of one name join with ",".
//
// Thread-safety: a signer may be used from many threads at once. It keeps the derived signing
// keys (one per secret, day, region and service) under its own lock.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/http/header.h"
#include "lib/httpclient/client.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::s3::api {

// What a request is signed with. Anonymous (both keys empty) requests are sent unsigned.
struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;
  // The provider that gave them ("StaticProvider", "EnvProvider" …), for messages.
  std::string ProviderName;
  // When they stop being valid; the zero time for never.
  Time Expires;

  bool Anonymous() const { return AccessKeyID.empty() && SecretAccessKey.empty(); }
};

// The payload hash of a body that is not hashed.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
// The hash of the empty body.
inline constexpr std::string_view kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Lower-case hex SHA-256 of data.
std::string SHA256Hex(std::string_view data);
// Raw HMAC-SHA256 / HMAC-SHA1 of data under key.
std::string HMACSHA256(std::string_view key, std::string_view data);
std::string HMACSHA1(std::string_view key, std::string_view data);
// Standard base64 with "=" padding.
std::string Base64(std::string_view data);
// Percent-encodes s keeping the unreserved characters, and "/" when keep_slash.
std::string URIEncode(std::string_view s, bool keep_slash);
// Decodes "%XX" escapes (and "+" as itself); malformed escapes are kept as they are.
std::string URIDecode(std::string_view s);

// Parts of an absolute URL as the signers need them.
struct URLParts {
  std::string scheme, host, path, query;  // host with ":port" when given; path escaped, "" allowed
};
URLParts SplitURL(std::string_view url);
// The "host" value signed for url: its host, with the port unless it is the scheme's default.
std::string SignedHost(const URLParts& u);

class V4Signer {
 public:
  // Signs req for region and service at now: sets "X-Amz-Date" and, for service "s3",
  // "X-Amz-Content-Sha256" (payload_hash) unless present; "X-Amz-Security-Token" with a session
  // token; then "Authorization". Anonymous credentials leave req unchanged.
  void Sign(httpclient::Request& req, const Credentials& creds, std::string_view region, std::string_view service,
            const Time& now, std::string_view payload_hash) const;

  // The URL of a presigned request: url with the X-Amz-Algorithm, -Credential, -Date, -Expires,
  // -SignedHeaders (host and the names in header), -Security-Token (when any) and -Signature
  // query parameters added; the payload is UNSIGNED-PAYLOAD. header holds the headers the request
  // will be sent with.
  std::string Presign(std::string_view method, std::string_view url, const http::Header& header,
                      const Credentials& creds, std::string_view region, std::string_view service, const Time& now,
                      int64_t expires_seconds) const;

  // The parts of a signature, for tests: the canonical request and the string to sign of the
  // last computation on this thread.
  struct Trace {
    std::string canonical_request;
    std::string string_to_sign;
  };
  static const Trace& LastTrace();

 private:
  std::string signingKey(const std::string& secret, const std::string& day, std::string_view region,
                         std::string_view service) const;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::string, std::less<>> keys_;  // secret \n day \n region \n service → key
};

}  // namespace zorvex::backend::s3::api

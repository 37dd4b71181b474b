#pragma once
// Internal: the pieces of the Swift client library below the public interface, exposed for its
// tests (and the large-object writers). Not for other callers.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api::internal {

// The library's own user agent.
inline constexpr std::string_view kDefaultUserAgent = "zorvex-swift/1.0";
// Portions in which a request body refreshes its timer.
inline constexpr size_t kWatchdogChunkSize = 1 << 20;
// The read buffer of readLines.
inline constexpr size_t kReadLinesBuffer = 4096;
// A token is stale this long before it expires.
inline constexpr std::chrono::seconds kExpiryMargin{60};

// A one-shot timer on the library's one timer thread. Reset (re)arms it; when it fires, fn runs
// once on the timer thread. Stop disarms it and waits for an fn that is running, so after Stop
// returns fn is done or will never run. Thread-safe. Destroying the timer stops it.
class Timer {
 public:
  explicit Timer(std::function<void()> fn);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Arms the timer to fire d from now (replacing an earlier arming); nothing once it has fired.
  void Reset(std::chrono::nanoseconds d);
  // Disarms for good (later Resets do nothing); true when it had not fired.
  bool Stop();
  // Disarms until the next Reset; true when it had not fired.
  bool Disarm();
  bool Fired() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// Percent-encodes a URL path: letters, digits and @ - _ . ~ $ & + , / : ; = stay, every other
// byte becomes "%XX" (upper-case hex).
std::string urlPathEscape(std::string_view path);
// Form encoding in ascending name order: "name=value" joined by "&", letters, digits and - _ . ~
// kept, space as "+", other bytes "%XX".
std::string encodeQuery(const Values& values);

// A URL split as the request engine needs it: the path percent-decoded, the rest kept as written
// (a fragment is dropped). Errors: "parse %q: missing protocol scheme", "parse %q: invalid URL
// escape %q".
struct SplitUrl {
  std::string prefix;  // scheme://authority
  std::string path;    // decoded
  std::string query;   // raw, without "?"
  bool has_query = false;
};
Result<SplitUrl> ParseTarget(std::string_view url);

// The value of one hexadecimal digit, -1 for other characters.
int HexDigit(char c);
// An HTTP token; a value without CR, LF, NUL or other control bytes but tab. Call refuses other
// caller headers before sending anything (they could split the request).
bool ValidHeaderName(std::string_view name);
bool ValidHeaderValue(std::string_view value);
// Whether a token expiring at `expires` may still be used at `now`: the zero time never expires,
// otherwise at least 60 s must be left.
bool tokenFresh(const Time& expires, const Time& now);
// The lexical clean of a slash-separated path ("/v1/a/../../info" → "/info").
std::string cleanPath(std::string_view path);

// Every response header under its canonical name, first value.
Headers readHeaders(const httpclient::Response& resp);
// The body as lines ("\n" ends a line, a "\r" before it is dropped; a last line without end
// counts). The body is drained and closed on every way out.
Listing<std::string> readLines(httpclient::Response& resp);
// One JSON value from the body (what follows it is not examined); drained and closed.
zorvex::Error readJson(httpclient::Response& resp, jsonw::Json& out);
// Reads body to its end (ignoring errors) and closes it; the close error goes into *slot when
// slot is given and holds none.
void drainAndClose(io::ReadCloser* body, zorvex::Error* slot);
// Closes c; its error into *slot as for drainAndClose.
void checkClose(io::Closer* c, zorvex::Error* slot);
// The mapped error of the status (body drained and closed), none for 2xx (body left alone), else
// api::Error "HTTP Error: %d: %s" (body drained and closed).
zorvex::Error parseHeaders(httpclient::Response& resp, const errorMap* m);
// "200 OK" → success; the map's error for the code; else api::Error(code, message) with code
// 0 and the whole text when it does not start with a number and a blank.
zorvex::Error parseResponseStatus(std::string_view status, const errorMap& m);
// "Expect: 100-continue" when there is a body; chunked framing when there is no length.
void AddExpectAndTransferEncoding(httpclient::Request& req, bool has_content_length);

// The conversions of ApplyEnvironment, with the standard library's messages.
Result<int64_t> envInt(std::string_view s);
Result<std::chrono::nanoseconds> envDuration(std::string_view s);
Result<bool> envBool(std::string_view s);

// The body of a version 2 or 3 token request as sent (for tests).
Result<std::string> RequestBody(const httpclient::Request& req);

// The three identity schemes.
class v1Auth final : public Authenticator {
 public:
  std::string CdnUrl() override;
  Result<std::optional<httpclient::Request>> Request(const Context& ctx, Connection& c) override;
  zorvex::Error Response(const Context& ctx, httpclient::Response& resp) override;
  std::string StorageUrl(bool internal) override;
  std::string Token() override;

  http::Header Headers;
};

class v2Auth final : public Authenticator, public Expireser, public CustomEndpointAuthenticator {
 public:
  std::string CdnUrl() override;
  Result<std::optional<httpclient::Request>> Request(const Context& ctx, Connection& c) override;
  zorvex::Error Response(const Context& ctx, httpclient::Response& resp) override;
  std::string StorageUrl(bool internal) override;
  std::string Token() override;
  Time Expires() override;
  std::string StorageUrlForEndpoint(const EndpointType& endpoint_type) override;
  std::string endpointUrl(std::string_view type, std::string_view endpoint_type);

  jsonw::Json Auth;  // the decoded response
  std::string Region;
  bool useApiKey = false;
  bool useApiKeyOk = false;
  bool notFirst = false;
};

class v3Auth final : public Authenticator, public Expireser, public CustomEndpointAuthenticator {
 public:
  std::string CdnUrl() override;
  Result<std::optional<httpclient::Request>> Request(const Context& ctx, Connection& c) override;
  zorvex::Error Response(const Context& ctx, httpclient::Response& resp) override;
  std::string StorageUrl(bool internal) override;
  std::string Token() override;
  Time Expires() override;
  std::string StorageUrlForEndpoint(const EndpointType& endpoint_type) override;
  std::string endpointUrl(std::string_view type, std::string_view endpoint_type);

  std::string Region;
  jsonw::Json Auth;
  http::Header Headers;
};

// A listing's "last_modified" without its fraction: exactly "YYYY-MM-DDTHH:MM:SS", UTC.
Result<Time> parseListingTime(std::string_view text);
// The records of a JSON object or container listing; a field of the wrong type is reported
// (the first such error) and decoding goes on.
Listing<Object> decodeObjects(const jsonw::Json& doc);
Listing<Container> decodeContainers(const jsonw::Json& doc);

// An HTTP date in the fixed form "Mon, 02 Jan 2006 15:04:05 GMT".
Result<Time> parseHTTPDate(std::string_view text);

// MD5 of a stream of bytes, as lower-case hex.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(std::span<const std::byte> p);
  std::string HexDigest();

 private:
  void* ctx_;
};
// HMAC-SHA1 of msg keyed with key, as lower-case hex.
std::string HmacSha1Hex(std::string_view key, std::string_view msg);

// The RFC 3339 expiry of a token; the zero time when it does not parse.
Time parseExpiry(std::string_view text);

}  // namespace zorvex::backend::swift::api::internal

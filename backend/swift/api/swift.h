#pragma once
// The OpenStack Swift client library.
//
// A `Connection` holds the credentials, the authentication state and the transport of one Swift
// account. Every account, container and object operation is one request (or a short sequence)
// made through `Call`/`storage`, which add the storage URL and the token, authenticate when the
// token is missing, stale (60 s before it expires) or refused (401), retry GET and HEAD after an
// exchange failure, time the exchange (`ConnectTimeout` for the response headers, `Timeout` per
// 1 MiB of request body and per read of the response body) and map statuses to the fixed errors.
//
//   api::ConnectionOptions o;
//   o.UserName = "test:tester"; o.ApiKey = "testing"; o.AuthUrl = "http://127.0.0.1:8080/auth/v1.0";
//   api::Connection c(std::move(o));
//   if (zorvex::Error err = c.Authenticate(ctx)) ...;
//   auto names = c.ObjectNamesAll(ctx, "photos");
//
// Errors are `zorvex::Error` values. A status the request's map names gives that fixed error (they
// are compared by identity: `err == api::ErrObjectNotFound()`); other statuses outside 2xx give a
// `api::Error` (reach it with `errors::As<api::Error>(err)`) with the status and the text
// "HTTP Error: %d: %s". Exchange failures are the transport's errors, unchanged.
//
// Thread-safety: a `Connection` is shared by many tasks: its options are fixed when it is made, and
// the authentication state (storage URL, token, expiry, authenticator, the cluster information)
// is read and written only under the connection's lock, through its operations. At most one authentication is
// in flight; requests that need a token wait for it. Exchanges run in parallel. The files handed
// out (`ObjectCreateFile`, `ObjectOpenFile`) serve one caller at a time and must not outlive the
// connection.
//
// Large objects (dynamic and static manifests, segment writers) are in largeobjects.h, as free
// functions over a `Connection`; they use the members marked "(for large objects)" below.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"
#include "lib/timeutil/floattime/floattime.h"

namespace zorvex::backend::swift::api {

class Connection;
struct ConnectionOptions;

// ---------------------------------------------------------------------------------------------
// Errors

// An error with an HTTP status (0 when none applies). Its message is `Text` alone.
class Error final : public ErrorNode {
 public:
  Error(int status, std::string text) : StatusCode(status), Text(std::move(text)) {}
  std::string Message() const override { return Text; }

  const int StatusCode;
  const std::string Text;
};

// A new `api::Error` (a fresh value, never one of the fixed errors below).
zorvex::Error newError(int status, std::string text);
// The status of err when it is (or wraps) a `api::Error`, else 0.
int StatusOf(const zorvex::Error& err);

// The fixed errors, made once; compare by identity.
zorvex::Error ErrNotModified();          // 304 "Not Modified"
zorvex::Error ErrBadRequest();           // 400 "Bad Request"
zorvex::Error ErrAuthorizationFailed();  // 401 "Authorization Failed"
zorvex::Error ErrContainerNotFound();    // 404 "Container Not Found"
zorvex::Error ErrContainerNotEmpty();    // 409 "Container Not Empty"
zorvex::Error ErrObjectNotFound();       // 404 "Object Not Found"
zorvex::Error ErrObjectCorrupted();      // 422 "Object Corrupted"
zorvex::Error ErrTimeout();              // 408 "Timeout when reading or writing data"
zorvex::Error ErrForbidden();            // 403 "Operation forbidden"
zorvex::Error ErrTooLargeObject();       // 413 "Too Large Object"
zorvex::Error ErrRateLimit();            // 498 "Rate Limit"
zorvex::Error ErrTooManyRequests();      // 429 "TooManyRequests"
// Plain errors without a status.
zorvex::Error ErrNotLargeObject();   // "Not a large object"
zorvex::Error ErrSLONotSupported();  // "SLO not supported"

// HTTP status → fixed error.
using errorMap = std::map<int, zorvex::Error>;
// 400, 401, 403: for authentication responses.
const errorMap& authErrors();
// 400, 403, 404 ErrContainerNotFound, 409, 498: account and container requests, listings.
const errorMap& containerErrors();
// 304, 400, 403, 404 ErrObjectNotFound, 413, 422, 429, 498: object requests.
const errorMap& objectErrors();

// ---------------------------------------------------------------------------------------------
// Headers and metadata

inline constexpr std::string_view kAccountMetaPrefix = "X-Account-Meta-";
inline constexpr std::string_view kContainerMetaPrefix = "X-Container-Meta-";
inline constexpr std::string_view kObjectMetaPrefix = "X-Object-Meta-";

class Metadata;

// Header name → one value. Names from a response are in canonical form ("Content-Type",
// "X-Object-Meta-Mtime"); names holding bytes outside the header-name token set stay as they are.
class Headers : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  // The value under name (exact), or empty.
  std::string Get(const std::string& name) const;

  // Every header whose name starts with prefix (brought into canonical form; the comparison is
  // exact) as a key: the rest of the name, lower-cased.
  api::Metadata Metadata(std::string_view prefix) const;
  api::Metadata AccountMetadata() const;
  api::Metadata ContainerMetadata() const;
  api::Metadata ObjectMetadata() const;

  // Presence of "X-Object-Manifest" / "X-Static-Large-Object" (whatever the value).
  bool IsLargeObjectDLO() const;
  bool IsLargeObjectSLO() const;
  bool IsLargeObject() const;
};

// Lower-case metadata key → value.
class Metadata : public std::map<std::string, std::string> {
 public:
  using std::map<std::string, std::string>::map;

  // Every key as the header prefix + key, in canonical form ("mtime" → "X-Object-Meta-Mtime").
  api::Headers Headers(std::string_view prefix) const;
  api::Headers AccountHeaders() const;
  api::Headers ContainerHeaders() const;
  api::Headers ObjectHeaders() const;

  // FloatStringToTime of "mtime" (a missing key is the empty text, an error).
  Result<Time> GetModTime() const;
  // Stores TimeToFloatString(t) under "mtime".
  void SetModTime(const Time& t);
};

// Query values: name → values, written in ascending name order.
using Values = std::map<std::string, std::vector<std::string>>;

// ---------------------------------------------------------------------------------------------
// Transport and authentication

// Carries every exchange of a connection. Do sends one request and returns once the final
// response's headers arrived (redirects followed as the transport's policy says); it must honour
// ctx: a cancelled ctx ends the exchange, the body transfer included. Thread-safe.
// The program's shared transport is adapted to this interface by the remotes that use it.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const = 0;
  // Closes the connections kept for reuse; a transport without such connections does nothing.
  virtual void CloseIdleConnections() const {}
};

// The process-wide default transport: proxy from the usual environment variables, up to 512 idle
// connections per host, 5 s wait for "100 Continue", no transparent compression, TLS verified.
std::shared_ptr<Transport> DefaultTransport();
// A transport over an httpclient::Client of the caller's (for tests: a client trusting a test CA).
std::shared_ptr<Transport> ClientTransport(std::shared_ptr<httpclient::Client> client);

// "public", "internal", "admin".
using EndpointType = std::string;

// One authentication scheme. Called by the connection under its lock, one call at a time.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The CDN management URL, or empty.
  virtual std::string CdnUrl() = 0;
  // The request that obtains a token; nullopt (and no error) when the scheme needs no exchange
  // and can answer StorageUrl and Token at once. ctx is the authentication's context (a scheme
  // that fetches credentials itself uses it).
  virtual Result<std::optional<httpclient::Request>> Request(const Context& ctx, Connection& c) = 0;
  // Takes in a successful (2xx) response; may read its body.
  virtual zorvex::Error Response(const Context& ctx, httpclient::Response& resp) = 0;
  virtual std::string StorageUrl(bool internal) = 0;
  virtual std::string Token() = 0;
};

// Optional: a scheme that knows when its token expires (the zero time: never).
class Expireser {
 public:
  virtual ~Expireser() = default;
  virtual Time Expires() = 0;
};

// Optional: a scheme that can name the storage URL of an endpoint interface.
class CustomEndpointAuthenticator {
 public:
  virtual ~CustomEndpointAuthenticator() = default;
  virtual std::string StorageUrlForEndpoint(const EndpointType& endpoint_type) = 0;
};

// The scheme for o: AuthVersion, or the first of "v3", "v2", "v1" found in AuthUrl. Errors
// (status 500): "Can't find AuthVersion in AuthUrl - set explicitly", "Auth Version %d not supported".
Result<std::shared_ptr<Authenticator>> newAuth(const ConnectionOptions& o);

// ---------------------------------------------------------------------------------------------
// Requests

struct RequestOpts {
  // Empty addresses the account.
  std::string Container;
  // Used only with a container; a "/" inside stays a path separator.
  std::string ObjectName;
  // "GET", "HEAD", "PUT", "POST", "DELETE", "COPY".
  std::string Operation;
  // When present, the query string (replacing any query of the target URL).
  std::optional<Values> Parameters;
  // Request headers. "Content-Length" (exactly so spelled) sets the body's length; without it a
  // body is sent chunked. Call refuses, before sending anything, a "Content-Length" that is not a
  // number ("Invalid %q header %q: %v"), a name that is not an HTTP token ("invalid header field
  // name %q") and a value holding CR, LF or another control byte but tab ("invalid header field
  // value for %q").
  api::Headers Headers;
  // Statuses to turn into fixed errors; none: every status outside 2xx is a api::Error.
  const errorMap* ErrorMap = nullptr;
  // The response body is not wanted: it is drained and closed.
  bool NoResponse = false;
  // Request body, not owned; must live until the call returns. Not rewound between attempts.
  io::Reader* Body = nullptr;
  // Extra attempts for this request; 0 takes the connection's Retries.
  int Retries = 0;
  // Called (under the connection's lock, so it must not call the connection) after each
  // authentication made inside this request; its text becomes the target URL.
  std::function<Result<std::string>()> OnReAuth;
};

// The outcome of Call. On success `resp` holds the response, its body wrapped so that each read
// is timed (or already closed with NoResponse); `headers` the response headers (canonical names,
// first values). On a status failure the headers are still there and the body is closed; on an
// earlier failure both are empty and `resp` must not be used.
struct CallResult {
  httpclient::Response resp;
  api::Headers headers;
  zorvex::Error err;
};

// The cluster's information document (GET /info): a JSON object.
struct SwiftInfo {
  jsonw::Json doc = jsonw::Json::object();

  // "bulk_delete" present.
  bool SupportsBulkDelete() const;
  // "slo" present.
  bool SupportsSLO() const;
  // "slo"."min_segment_size" truncated (0 when missing or not a number); 1 when "slo" is missing
  // or not an object.
  int64_t SLOMinSegmentSize() const;
};

// ---------------------------------------------------------------------------------------------
// Records

// Result of Account().
struct Account {
  int64_t BytesUsed = 0;   // "X-Account-Bytes-Used"
  int64_t Containers = 0;  // "X-Account-Container-Count"
  int64_t Objects = 0;     // "X-Account-Object-Count"
};

// Result of Container() and of container listings.
struct Container {
  std::string Name;
  int64_t Count = 0;  // "X-Container-Object-Count", JSON "count"
  int64_t Bytes = 0;  // "X-Container-Bytes-Used", JSON "bytes"
};

enum ObjectType : int { ObjectTypeRegular = 0, ObjectTypeStatic = 1, ObjectTypeDynamic = 2 };

// The description of one object, from a HEAD (Object()) or an object listing.
struct Object {
  std::string Name;                // "name"
  std::string ContentType;         // "content_type"
  int64_t Bytes = 0;               // "bytes"
  std::string ServerLastModified;  // "last_modified", as sent
  Time LastModified;               // parsed; the zero time when unknown
  std::string Hash;                // "hash" / "Etag"
  std::string SLOHash;             // "slo_etag"
  bool PseudoDirectory = false;    // a "subdir" entry of a delimited listing
  std::string SubDir;              // "subdir"
  api::ObjectType ObjectType = ObjectTypeRegular;
};

// Listing options. Each becomes its query parameter only when set (Limit above 0, texts not
// empty, Delimiter not 0); Headers are sent as request headers.
struct ContainersOpts {
  int Limit = 0;
  std::string Prefix;
  std::string Marker;
  std::string EndMarker;
  api::Headers Headers;

  std::pair<Values, api::Headers> parse() const;
};

struct ObjectsOpts {
  int Limit = 0;
  std::string Marker;
  std::string EndMarker;
  std::string Prefix;
  std::string Path;
  char32_t Delimiter = 0;  // a code point, sent in UTF-8
  api::Headers Headers;

  std::pair<Values, api::Headers> parse() const;
};

// A list together with the error that ended it: on failure the entries gathered so far.
template <class T>
struct Listing {
  std::vector<T> items;
  zorvex::Error err;
};

// One page handed back to ObjectsWalk: names or records (monostate is a caller's bug, reported as
// "Unknown type returned to ObjectsWalk").
using ObjectsWalkPage = std::variant<std::monostate, std::vector<std::string>, std::vector<Object>>;
using ObjectsWalkFn = std::function<std::pair<ObjectsWalkPage, zorvex::Error>(const ObjectsOpts& opts)>;

struct AccountResult {
  api::Account account;
  api::Headers headers;
  zorvex::Error err;
};
struct ContainerResult {
  api::Container container;
  api::Headers headers;
  zorvex::Error err;
};
struct ObjectResult {
  api::Object object;
  api::Headers headers;
  zorvex::Error err;
};
struct HeadersResult {
  api::Headers headers;
  zorvex::Error err;
};
struct BytesResult {
  std::string bytes;
  zorvex::Error err;
};

class ObjectOpenFile;
class ObjectCreateFile;

struct OpenResult {
  // Null only when the GET itself failed.
  std::unique_ptr<ObjectOpenFile> file;
  api::Headers headers;
  zorvex::Error err;
};

struct BulkDeleteResult {
  int64_t NumberNotFound = 0;
  int64_t NumberDeleted = 0;
  std::map<std::string, zorvex::Error> Errors;  // object path → its error
  api::Headers Headers;
};

struct BulkUploadResult {
  int64_t NumberCreated = 0;
  std::map<std::string, zorvex::Error> Errors;  // file path → its error
  api::Headers Headers;
};

// One try of withLORetry: the headers and size seen, or the error.
struct LOAttempt {
  api::Headers headers;
  int64_t size = 0;
  zorvex::Error err;
};

// Waits for a dynamic large object to reach expected_size after a write: calls attempt until its
// headers have no "X-Object-Manifest", or (expected 0) the size is above 0, or the size equals
// expected_size; pauses 200 ms, doubling, within an overall 15 s, then fails with "Timeout expired
// while waiting for object to have size == %d, got: %d". An attempt's error is returned at once;
// a cancelled ctx ends the wait with its error.
zorvex::Error withLORetry(const Context& ctx, int64_t expected_size, const std::function<LOAttempt()>& attempt);

// The decimal signed 64-bit value of a response header; an empty or malformed value gives a
// api::Error (status 0) "Bad Header '%s': '%s': %s".
Result<int64_t> getInt64FromHeader(const httpclient::Response& resp, std::string_view name);

// ---------------------------------------------------------------------------------------------
// The connection

// What a connection is made with: the account's credentials and the connection's settings. Zero
// values get their defaults when the connection is made.
struct ConnectionOptions {
  std::string Domain;                       // user's domain name (v3)
  std::string DomainId;                     // user's domain ID (v3)
  std::string UserName;
  std::string UserId;                       // (v3)
  std::string ApiKey;                       // key (v1), password or API key (v2), password or token (v3)
  std::string ApplicationCredentialId;      // (v3)
  std::string ApplicationCredentialName;    // (v3); not sent when an ID is set
  std::string ApplicationCredentialSecret;  // (v3)
  std::string AuthUrl;
  int Retries = 0;                          // extra attempts per request; 3 when 0
  std::string UserAgent;                    // the library's own when empty
  std::chrono::nanoseconds ConnectTimeout{0};  // exchange → response headers; 10 s when 0
  std::chrono::nanoseconds Timeout{0};         // per body read, per 1 MiB of request body; 60 s when 0
  std::string Region;                       // (v2, v3) empty accepts any
  int AuthVersion = 0;                      // 1, 2, 3; 0: found in AuthUrl
  bool Internal = false;                    // "snet-" host (v1), "internal" endpoint (v2, v3)
  std::string Tenant;
  std::string TenantId;
  api::EndpointType EndpointType;         // wins over Internal where the scheme can choose
  std::string TenantDomain;                 // (v3)
  std::string TenantDomainId;               // (v3)
  std::string TrustId;                      // (v3)
  std::shared_ptr<const api::Transport> Transport;  // DefaultTransport() when none
  std::string StorageUrl;                   // preset storage URL, used until an authentication replaces it
  std::string AuthToken;                    // preset token, likewise
  std::shared_ptr<Authenticator> Auth;      // newAuth() when none; kept across re-authentications

  // Fills every empty field from the OpenStack environment variables (28 of them, earlier ones
  // winning). Error (status 0): "failed to read env var %q: %v"; fields filled before it stay.
  zorvex::Error ApplyEnvironment();
};

class Connection {
 public:
  explicit Connection(ConnectionOptions opt = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The options the connection was made with, defaults filled; they never change.
  const ConnectionOptions& Options() const { return opt_; }

  // Authenticates now (under the lock). Errors: newAuth's, the scheme's, the exchange's, a mapped
  // authErrors status, "Response didn't have storage url and auth token".
  zorvex::Error Authenticate(const Context& ctx);
  // Whether a storage URL and a token are held that are not within 60 s of expiring.
  bool Authenticated();
  // Forgets the storage URL and the token.
  void UnAuthenticate();

  // The current storage URL and token (preset, or from the last authentication) and when the
  // token expires (zero: never), read under the lock.
  std::string GetStorageUrl();
  std::string GetAuthToken();
  Time GetExpires();

  // One request to target_url (+ "/" container + "/" object) with authentication, retries and
  // status mapping (see RequestOpts and CallResult).
  CallResult Call(const Context& ctx, std::string target_url, RequestOpts opts);
  // Call aimed at the storage URL; a re-authentication inside it moves it to the new one.
  CallResult storage(const Context& ctx, RequestOpts opts);

  // GET of the cluster information (storage URL's path "../../info"), no token, no retries; kept
  // for the life of the connection. Error: "Invalid status code for info request: %d".
  Result<SwiftInfo> QueryInfo(const Context& ctx);
  // The kept information, or QueryInfo.
  Result<SwiftInfo> cachedQueryInfo(const Context& ctx);

  // Listings (containerErrors; a missing container gives ErrContainerNotFound). "All" forms fetch
  // pages of 10000 containers or 1000 objects (unless opts->Limit) following the marker.
  Result<std::vector<std::string>> ContainerNames(const Context& ctx, const ContainersOpts* opts = nullptr);
  Result<std::vector<api::Container>> Containers(const Context& ctx, const ContainersOpts* opts = nullptr);
  Result<std::vector<api::Container>> ContainersAll(const Context& ctx, const ContainersOpts* opts = nullptr);
  Result<std::vector<std::string>> ContainerNamesAll(const Context& ctx, const ContainersOpts* opts = nullptr);
  Listing<std::string> ObjectNames(const Context& ctx, std::string_view container, const ObjectsOpts* opts = nullptr);
  // Records completed after decoding: pseudo-directories, LastModified, ObjectType of SLOs. A bad
  // "last_modified" fails the page with no entries.
  Listing<api::Object> Objects(const Context& ctx, std::string_view container, const ObjectsOpts* opts = nullptr);
  // Calls fn with a private copy of the options (Limit 1000 when 0, Marker moved along) until a
  // page is shorter than the limit; fn's error is returned at once.
  zorvex::Error ObjectsWalk(const Context& ctx, std::string_view container, const ObjectsOpts* opts,
                            const ObjectsWalkFn& fn);
  Listing<api::Object> ObjectsAll(const Context& ctx, std::string_view container, const ObjectsOpts* opts = nullptr);
  Listing<std::string> ObjectNamesAll(const Context& ctx, std::string_view container,
                                      const ObjectsOpts* opts = nullptr);

  // Account and containers (containerErrors). A count header that fails to parse ends Account and
  // Container with the "Bad Header" error, the fields read before it filled.
  AccountResult Account(const Context& ctx);
  zorvex::Error AccountUpdate(const Context& ctx, const api::Headers& h);
  zorvex::Error ContainerCreate(const Context& ctx, std::string_view container, const api::Headers& h = {});
  zorvex::Error ContainerDelete(const Context& ctx, std::string_view container);
  ContainerResult Container(const Context& ctx, std::string_view container);
  zorvex::Error ContainerUpdate(const Context& ctx, std::string_view container, const api::Headers& h);

  // Objects (objectErrors).
  // HEAD through withLORetry (expected size 0).
  ObjectResult Object(const Context& ctx, std::string_view container, std::string_view object_name);
  // One HEAD (for large objects).
  ObjectResult objectBase(const Context& ctx, std::string_view container, std::string_view object_name);
  zorvex::Error ObjectUpdate(const Context& ctx, std::string_view container, std::string_view object_name,
                             const api::Headers& h);
  // Server-side COPY; "Destination" is dst_container/dst_object_name path-escaped (h may replace it).
  HeadersResult ObjectCopy(const Context& ctx, std::string_view src_container, std::string_view src_object_name,
                           std::string_view dst_container, std::string_view dst_object_name,
                           const api::Headers& h = {});
  // ObjectCopy, then DELETE of the source.
  zorvex::Error ObjectMove(const Context& ctx, std::string_view src_container, std::string_view src_object_name,
                           std::string_view dst_container, std::string_view dst_object_name);
  zorvex::Error ObjectUpdateContentType(const Context& ctx, std::string_view container, std::string_view object_name,
                                        std::string_view content_type);
  zorvex::Error ObjectDelete(const Context& ctx, std::string_view container, std::string_view object_name);

  // PUT of body. Content type: content_type, else the MIME type of the name's extension, else
  // "application/octet-stream"; entries of h are added over it. A non-empty hash is sent as "Etag"
  // (the store checks it) and turns check_hash off; with check_hash the MD5 of the bytes sent must
  // equal the returned "Etag", else ErrObjectCorrupted (the object stays). The response headers
  // come back in every case.
  HeadersResult objectPut(const Context& ctx, std::string_view container, std::string_view object_name,
                          io::Reader& body, bool check_hash, std::string_view hash, std::string_view content_type,
                          const api::Headers& h, const std::optional<Values>& parameters);
  HeadersResult ObjectPut(const Context& ctx, std::string_view container, std::string_view object_name,
                          io::Reader& body, bool check_hash, std::string_view hash, std::string_view content_type,
                          const api::Headers& h = {});
  // objectPut with the check on and "Content-Length" set.
  zorvex::Error ObjectPutBytes(const Context& ctx, std::string_view container, std::string_view object_name,
                               std::span<const std::byte> bytes, std::string_view content_type);
  zorvex::Error ObjectPutString(const Context& ctx, std::string_view container, std::string_view object_name,
                                std::string_view text, std::string_view content_type);
  // A streaming upload: nothing is sent until the first Write; Close ends it and reports. The file
  // keeps ctx for the upload.
  std::unique_ptr<ObjectCreateFile> ObjectCreate(const Context& ctx, std::string_view container,
                                                 std::string_view object_name, bool check_hash, std::string_view hash,
                                                 std::string_view content_type, const api::Headers& h = {});
  // GET through withLORetry (expected size 0). With check_hash (turned off for large objects) Close
  // compares the MD5 of what was read with "Etag"; with a known length it checks the count. A bad
  // "Content-Length" returns the file together with the "Bad Header" error. The file keeps ctx for
  // its reads, seeks and Length.
  OpenResult objectOpen(const Context& ctx, std::string_view container, std::string_view object_name, bool check_hash,
                        const api::Headers& h, const std::optional<Values>& parameters);
  OpenResult ObjectOpen(const Context& ctx, std::string_view container, std::string_view object_name, bool check_hash,
                        const api::Headers& h = {});
  // Opens, copies everything into dst, closes (the close's checks count only when the copy worked).
  HeadersResult ObjectGet(const Context& ctx, std::string_view container, std::string_view object_name, io::Writer& dst,
                          bool check_hash, const api::Headers& h = {});
  // ObjectGet into memory with the check on; what arrived comes back with any error.
  BytesResult ObjectGetBytes(const Context& ctx, std::string_view container, std::string_view object_name);
  BytesResult ObjectGetString(const Context& ctx, std::string_view container, std::string_view object_name);

  // Temporary URL (no request): storage URL + "/" container "/" object, "?temp_url_sig=" HMAC-SHA1
  // (hex) of "METHOD\nEXPIRES\nPATH/container/object" keyed by secret_key, "&temp_url_expires=".
  std::string ObjectTempUrl(std::string_view container, std::string_view object_name, std::string_view secret_key,
                            std::string_view method, const Time& expires);
  // Bulk delete of container/name for each name (no request for none). The cluster's "Response
  // Status" mapped through objectErrors is the error; counts and per-object errors come back too.
  std::pair<BulkDeleteResult, zorvex::Error> BulkDelete(const Context& ctx, std::string_view container,
                                                        const std::vector<std::string>& object_names);
  // The same for ready paths "/container/name" (for large objects).
  std::pair<BulkDeleteResult, zorvex::Error> doBulkDelete(const Context& ctx, const std::vector<std::string>& paths);
  // PUT of an archive to upload_path (empty: the account) with "extract-archive" = format. A
  // response that is not exactly "application/json" gives ErrForbidden.
  std::pair<BulkUploadResult, zorvex::Error> BulkUpload(const Context& ctx, std::string_view upload_path,
                                                        io::Reader& data_stream, std::string_view format,
                                                        const api::Headers& h = {});

  // Versioning (containerErrors). VersionEnable fails with ErrForbidden when the cluster did not
  // keep "X-Versions-Location".
  zorvex::Error VersionContainerCreate(const Context& ctx, std::string_view current, std::string_view version);
  zorvex::Error VersionEnable(const Context& ctx, std::string_view current, std::string_view version);
  zorvex::Error VersionDisable(const Context& ctx, std::string_view current);
  // One page of names in the version container under "%03x" (name length) + name + "/".
  Listing<std::string> VersionObjectList(const Context& ctx, std::string_view version, std::string_view object);

 private:
  friend class ObjectOpenFile;
  friend class ObjectCreateFile;
  struct Internals;

  zorvex::Error authenticate(const Context& ctx);  // lock held
  bool authenticated();  // lock held
  struct UrlAndToken;
  Result<UrlAndToken> getUrlAndAuthToken(const Context& ctx, std::string target_url,
                                         const std::function<Result<std::string>()>& on_reauth);

  const ConnectionOptions opt_;
  std::mutex authLock;
  // Under authLock: the authentication state and the cluster information.
  std::string storageUrl_;
  std::string authToken_;
  Time expires_;
  std::shared_ptr<Authenticator> auth_;
  std::optional<SwiftInfo> swiftInfo;
  std::unique_ptr<Internals> in_;
};

// A streaming upload made by ObjectCreate. Write hands its bytes straight to the request body (it
// blocks until the request took them); Close ends the body, waits for the response and checks it.
// Destroying a file that was not closed abandons the upload: its body ends with an error, so the
// store keeps nothing of it. A writer that stalls for longer than the connection's Timeout loses
// the upload (Write and Close then report ErrTimeout). One caller at a time.
class ObjectCreateFile : public io::WriteCloser {
 public:
  ~ObjectCreateFile() override;
  // After the upload ended early: 0 and its error, or api::Error 500 "Write on closed file".
  io::IoResult Write(std::span<const std::byte> p) override;
  // The upload's error, or ErrObjectCorrupted when the MD5 of what was written differs from the
  // returned "Etag" (check on).
  zorvex::Error Close() override;
  // The upload's response headers once it finished, else "Cannot get metadata, object upload
  // failed or has not yet completed."
  Result<api::Headers> Headers();

 private:
  friend class Connection;
  struct State;
  explicit ObjectCreateFile(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A reader of one object able to seek (each effective seek is a new ranged GET; the whole-object
// checks are off after one). Close checks MD5 and length after a read reached the end. One caller
// at a time.
class ObjectOpenFile : public io::ReadSeekCloser {
 public:
  ~ObjectOpenFile() override;
  io::IoResult Read(std::span<std::byte> p) override;
  // Errors: "Length of file unknown so can't seek from end", "Unknown whence in
  // ObjectOpenFile.Seek", the re-open's error.
  Result<int64_t> Seek(int64_t offset, int whence) override;
  // The object's length from the GET, else from a HEAD.
  Result<int64_t> Length();
  // ErrObjectCorrupted on an MD5 or length mismatch; else the body's close error.
  zorvex::Error Close() override;

 private:
  friend class Connection;
  struct State;
  explicit ObjectOpenFile(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace zorvex::backend::swift::api

#pragma once
// A small client of the QingStor object storage API over the program's shared transport: request
// signing, the zone before the endpoint's host ("https://pek3a.qingstor.com:443/bucket/key"), JSON
// answers and the service's errors.
//
//   api::Service svc({.access_key_id = "AK", .secret_access_key = "SK", .host = "qingstor.com",
//                     .port = 443, .protocol = "https", .connection_retries = 3, .client = doer});
//   api::ListObjectsOutput page;
//   Error err = svc.ListObjects(ctx, "bucket", "pek3a", {{"limit", {"1000"}}}, &page);
//
// Signing: "Authorization: QS <access key id>:<signature>", the signature being the base64 of the
// HMAC-SHA256, under the secret access key, of the text
//   METHOD \n Content-MD5 \n Content-Type \n Date \n
//   (each "x-qs-" header, lower-cased name ":" value \n, by name) resource
// where the resource is the escaped path, followed by "?" and the sub-resource parameters of the
// query (sorted, "name=value" or "name", joined by "&") when there are any. Requests carry their
// date in "X-QS-Date" (HTTP form), so the Date line is empty. A request is refused unsent without an access key id ("access key not
// provided") or with one but no secret ("secret access key not provided").
//
// Connection failures (no answer at all) are tried connection_retries more times; answers are
// returned as they are. An answer outside 200-299 becomes a ServiceError with the status and the
// service's code, message and request id ({"code","message","request_id","url"}).
//
// Thread-safety: a Service may be used by many threads at once.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::qingstor::api {

using Values = std::map<std::string, std::string>;

struct Config {
  std::string access_key_id;
  std::string secret_access_key;
  std::string host;
  int port = 443;
  std::string protocol = "https";
  int connection_retries = 3;
  std::shared_ptr<const fshttp::Doer> client;
};

class ServiceError final : public ErrorNode {
 public:
  ServiceError(int status, std::string code, std::string message, std::string request_id)
      : status_(status), code_(std::move(code)), message_(std::move(message)), request_id_(std::move(request_id)) {}
  // "QingStor Error: StatusCode \"%d\", Code \"%s\", Message \"%s\", Request ID \"%s\"".
  std::string Message() const override;
  int status() const { return status_; }
  const std::string& code() const { return code_; }

 private:
  int status_;
  std::string code_, message_, request_id_;
};
const ServiceError* AsServiceError(const Error& err);
Error ErrorFromReply(int status, const std::string& body);

// The signature of a request as described above (secret, and the request's parts).
std::string Signature(const std::string& secret, const std::string& method, const std::string& escaped_path,
                      const Values& query, const http::Header& header);
// The path of bucket and key as sent: "/" + bucket + "/" + key, each byte of both but the
// unreserved ones as "%XX" ("/" in a key too).
std::string EscapePath(const std::string& bucket, const std::string& key);
// The HTTP date form: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HTTPDate(Time t);
std::optional<Time> ParseHTTPDate(const std::string& s);

struct Key {
  std::string key;
  std::optional<int64_t> size;
  std::optional<std::string> etag;
  std::optional<int64_t> modified;
  std::optional<std::string> mime_type;
  std::optional<bool> encrypted;
};
struct ListObjectsOutput {
  std::vector<std::optional<std::string>> common_prefixes;
  std::vector<Key> keys;
  std::optional<bool> has_more;
  std::string next_marker;
};
struct BucketInfo {
  std::string name;
  std::optional<int64_t> created;  // Unix seconds
};
struct Statistics {
  std::optional<int64_t> count;
  std::string status;
};
struct HeadOutput {
  std::optional<int64_t> content_length;
  std::optional<std::string> etag;
  std::optional<Time> last_modified;
  std::optional<std::string> content_type;
  std::optional<std::string> encryption_algorithm;
};
struct Part {
  int part_number = 0;
  int64_t size = 0;
};

class Service {
 public:
  explicit Service(Config c);

  Error ListBuckets(const Context& ctx, const std::string& zone, std::vector<BucketInfo>* out) const;
  Error ListObjects(const Context& ctx, const std::string& bucket, const std::string& zone, const Values& query,
                    ListObjectsOutput* out) const;
  Error GetStatistics(const Context& ctx, const std::string& bucket, const std::string& zone, Statistics* out) const;
  Error PutBucket(const Context& ctx, const std::string& bucket, const std::string& zone) const;
  Error DeleteBucket(const Context& ctx, const std::string& bucket, const std::string& zone) const;
  Error HeadObject(const Context& ctx, const std::string& bucket, const std::string& zone, const std::string& key,
                   HeadOutput* out) const;
  // GET Object; range is the "Range" header's value or empty.
  Result<std::unique_ptr<io::ReadCloser>> GetObject(const Context& ctx, const std::string& bucket,
                                                    const std::string& zone, const std::string& key,
                                                    const std::string& range) const;
  Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& zone,
                     const std::string& key) const;
  // PUT Object with a body of size bytes (not owned; read once).
  Error PutObject(const Context& ctx, const std::string& bucket, const std::string& zone, const std::string& key,
                  io::Reader* body, int64_t size, const std::string& content_type) const;
  // PUT Object copying from source ("/bucket/key", percent-encoded into the header here).
  Error CopyObject(const Context& ctx, const std::string& bucket, const std::string& zone, const std::string& key,
                   const std::string& source, const std::string& content_type) const;
  Result<std::string> InitiateMultipart(const Context& ctx, const std::string& bucket, const std::string& zone,
                                        const std::string& key, const std::string& content_type) const;
  Error UploadMultipart(const Context& ctx, const std::string& bucket, const std::string& zone,
                        const std::string& key, const std::string& upload_id, int part_number, std::string data) const;
  Error CompleteMultipart(const Context& ctx, const std::string& bucket, const std::string& zone,
                          const std::string& key, const std::string& upload_id, const std::string& etag,
                          const std::vector<Part>& parts) const;
  Error AbortMultipart(const Context& ctx, const std::string& bucket, const std::string& zone,
                       const std::string& key, const std::string& upload_id) const;

 private:
  struct Req {
    std::string method = "GET";
    std::string zone;
    std::string path = "/";  // escaped
    Values query;
    http::Header header;
    std::shared_ptr<std::string> body;  // sent again on a connection retry
    io::Reader* stream = nullptr;       // a body read once (not retried)
    int64_t length = -1;
  };
  Result<httpclient::Response> send(const Context& ctx, const Req& r) const;
  // send, then an error for a failure status (the body read and closed).
  Result<httpclient::Response> call(const Context& ctx, const Req& r) const;
  Result<std::string> callBody(const Context& ctx, const Req& r) const;

  Config c_;
};

}  // namespace zorvex::backend::qingstor::api

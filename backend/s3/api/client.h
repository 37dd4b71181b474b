#pragma once
// The project's S3 client: the calls the s3 backend makes, over the program's HTTP transport.
//
//   api::Config cfg{.Region = "us-east-1", .Endpoint = "http://127.0.0.1:9000", .HTTP = client,
//                   .Credentials = chain};
//   auto c = api::Client::New(cfg);
//   Result<api::ListObjectsOutput> page = c->ListObjects(ctx, {.Bucket = "b", .Prefix = "dir/"});
//
// Addressing: path style puts the bucket in the path (ENDPOINT/BUCKET/KEY), virtual-hosted style
// in the host name (BUCKET.HOST/KEY; a bucket that cannot be a host name falls back to path
// style); the acceleration endpoint is virtual-hosted on s3-accelerate.amazonaws.com. Without an
// endpoint the service's regional one is used (https://s3.REGION.amazonaws.com).
//
// Signing: signature version 4 by default (payload hashed for the small XML bodies, UNSIGNED-
// PAYLOAD for object data, which carries Content-MD5 where the caller gives one); a Config::Signer
// replaces it (the backend's version 2 signer); anonymous credentials send requests unsigned.
//
// Errors: every failure of a call is an `APIError` with the service's code and message (from the
// XML error reply, or made from the status when the reply has no body, as HEAD replies have), the
// HTTP status (0 when no reply came) and the underlying error (the transport's, or the XML parse
// error of a reply that does not parse: "SerializationError: failed to decode REST XML response").
// A reply of 2xx whose body is an error document (CopyObject, CompleteMultipartUpload) is an error
// too. Requests are retried inside the client at most Config::MaxRetries times after transport
// failures and 500, 502, 503, 504 replies (and the throttling codes), with a short growing wait.
//
// Thread-safety: a Client is immutable after New and may be used from many threads at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/s3/api/credentials.h"
#include "backend/s3/api/sign.h"
#include "fs/fshttp/fshttp.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::s3::api {

class APIError final : public ErrorNode {
 public:
  APIError(std::string code, std::string message, int status, std::string request_id, Error underlying)
      : code_(std::move(code)),
        message_(std::move(message)),
        status_(status),
        request_id_(std::move(request_id)),
        underlying_(std::move(underlying)) {}
  // "Op: Code: Message" (the call's name first when known) then, with a reply,
  // "\n\tstatus code: N, request id: ID", then, with an underlying error, "\ncaused by: ..." .
  std::string Message() const override;
  const std::string& Op() const { return op_; }
  // err with the call's name set when it is an APIError that has none; other errors unchanged.
  static Error Named(std::string op, const Error& err);
  Error Next() const override { return underlying_; }
  const std::string& Code() const { return code_; }
  const std::string& Msg() const { return message_; }
  int StatusCode() const { return status_; }
  const std::string& RequestID() const { return request_id_; }
  const Error& Underlying() const { return underlying_; }

 private:
  std::string op_;
  std::string code_, message_;
  int status_;
  std::string request_id_;
  Error underlying_;
};

// Replaces signature version 4: signs req (already complete but for the signature) with creds.
using SignerFunc = std::function<void(httpclient::Request& req, const Credentials& creds)>;

struct Config {
  std::string Region = "us-east-1";
  std::string Endpoint;  // "https://host[:port]/" or "host"; empty: the regional endpoint
  bool ForcePathStyle = true;
  bool UseAccelerate = false;
  int MaxRetries = 10;
  std::shared_ptr<fshttp::Doer> HTTP;
  // None: anonymous (unsigned requests).
  std::shared_ptr<CredentialsProvider> Credentials;
  SignerFunc Signer;
};

struct HeadObjectOutput {
  int64_t ContentLength = -1;
  std::string ETag;  // as sent, quotes included
  std::optional<Time> LastModified;
  std::string ContentType;
  std::string StorageClass;
  std::map<std::string, std::string> Metadata;  // x-amz-meta-*: names without the prefix, "Mtime" form
};

struct GetObjectOutput {
  HeadObjectOutput Head;
  int StatusCode = 0;
  std::string ContentRange;
  std::unique_ptr<io::ReadCloser> Body;
};

struct Object {
  std::string Key;
  std::optional<Time> LastModified;
  std::string ETag;
  int64_t Size = 0;
  std::string StorageClass;
};

struct ListObjectsInput {
  std::string Bucket, Prefix, Delimiter, Marker;
  int MaxKeys = 0;  // 0: the service's default
};

struct ListObjectsOutput {
  bool IsTruncated = false;
  std::string NextMarker;
  std::vector<Object> Contents;
  std::vector<std::string> CommonPrefixes;
};

struct Bucket {
  std::string Name;
  std::optional<Time> CreationDate;
};

struct PutHeaders {
  std::string ACL, ContentType, ContentMD5, ServerSideEncryption, SSEKMSKeyID, StorageClass;
  std::map<std::string, std::string> Metadata;
  // As request headers.
  http::Header Header() const;
};

struct CopyObjectInput {
  std::string Bucket, Key;
  std::string CopySource;         // "bucket/escaped-key"
  std::string MetadataDirective;  // "COPY" or "REPLACE"
  PutHeaders Put;
};

struct CompletedPart {
  int PartNumber = 0;
  std::string ETag;
};

class Client {
 public:
  static Result<std::shared_ptr<Client>> New(Config cfg);

  const Config& config() const { return cfg_; }
  const std::string& Region() const { return cfg_.Region; }
  // The endpoint given (empty when none was).
  const std::string& Endpoint() const { return cfg_.Endpoint; }

  Result<HeadObjectOutput> HeadObject(const Context& ctx, const std::string& bucket, const std::string& key) const;
  // extra: request headers such as "Range".
  Result<GetObjectOutput> GetObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                    const http::Header& extra) const;
  Error HeadBucket(const Context& ctx, const std::string& bucket) const;
  Error DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key) const;
  Error CopyObject(const Context& ctx, const CopyObjectInput& in) const;
  Result<ListObjectsOutput> ListObjects(const Context& ctx, const ListObjectsInput& in) const;
  Result<std::vector<Bucket>> ListBuckets(const Context& ctx) const;
  Error CreateBucket(const Context& ctx, const std::string& bucket, const std::string& acl,
                     const std::string& location_constraint) const;
  Error DeleteBucket(const Context& ctx, const std::string& bucket) const;
  // The bucket's LocationConstraint as sent (empty for the original region).
  Result<std::string> GetBucketLocation(const Context& ctx, const std::string& bucket) const;
  Result<std::string> CreateMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                            const PutHeaders& put) const;
  // Sends data as part number n; returns its ETag.
  Result<std::string> UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                 const std::string& upload_id, int n, std::string_view data,
                                 const std::string& content_md5) const;
  Error CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                const std::string& upload_id, const std::vector<CompletedPart>& parts) const;
  Error AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                             const std::string& upload_id) const;
  // Sends data as the whole object in one request (signed as object data: UNSIGNED-PAYLOAD).
  Error PutObject(const Context& ctx, const std::string& bucket, const std::string& key, const PutHeaders& put,
                  std::string_view data) const;

  // A PUT of the object signed in advance, valid for expires seconds: the URL and exactly the
  // headers to send it with (header plus, for a replaced signer, the signer's own headers).
  struct Presigned {
    std::string URL;
    http::Header Header;
  };
  Result<Presigned> PresignPutObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                     const http::Header& header, int64_t expires_seconds) const;

  // The URL of a bucket and key (both may be empty) with query (escaped, may be empty).
  std::string ObjectURL(const std::string& bucket, const std::string& key, std::string_view query) const;

  struct Op;

 private:
  explicit Client(Config cfg) : cfg_(std::move(cfg)) {}
  Result<httpclient::Response> send(const Context& ctx, const Op& op) const;
  Result<httpclient::Response> sendOnce(const Context& ctx, const Op& op) const;
  Result<std::string> sendRead(const Context& ctx, const Op& op) const;
  Result<Credentials> credentials(const Context& ctx) const;

  Config cfg_;
  std::string scheme_, host_, base_path_;  // of the endpoint
  V4Signer signer_;
};

// Parsing of the service's XML documents (exposed for tests). Errors: "SerializationError:
// failed to decode REST XML response" with the parser's message as the cause.
Result<ListObjectsOutput> ParseListObjects(std::string_view xml);
Result<std::vector<Bucket>> ParseListBuckets(std::string_view xml);
Result<std::string> ParseLocation(std::string_view xml);
// The error reply of status (code and message made from the status when xml is empty); a body that
// does not parse gives code "SerializationError".
Error ParseError(int status, std::string_view xml, std::string request_id);

// Implementation setting, for tests: the endpoint of a client given none, with "{region}" standing
// for its region; empty restores the service's own (https://s3.{region}.amazonaws.com, and
// https://s3.amazonaws.com for us-east-1). Read when a client is made.
void SetRegionalEndpoint(std::string tmpl);

// Parses the HTTP-date of Last-Modified and S3's ISO 8601 dates.
std::optional<Time> ParseHTTPDate(std::string_view s);

}  // namespace zorvex::backend::s3::api

#pragma once
// A small client of the Cloud Storage JSON API version 1: the object and bucket resources the
// backend reads and writes, the service's error record, and the calls it makes. Every call is one
// exchange (no retries: the backend runs each inside its pacer with its own retry decision), except
// the media upload, which is one resumable session fed in chunks of kUploadChunkSize.
//
//   api::Service svc(client, {.api = "https://HOST/storage/v1", .upload = "https://HOST/upload/storage/v1"});
//   api::Objects page;
//   Error err = svc.ObjectsList(ctx, "bucket", {{"prefix", {"dir/"}}, {"delimiter", {"/"}}}, &page);
//
// Bucket and object names go into request paths percent-encoded, "/" included ("a/b c" →
// "a%2Fb%20c"); query values are form-encoded.
//
// Errors: a reply outside 200-299 becomes a ServiceError (status, message, the error items with
// their reasons), decoded from {"error":{"code","message","errors":[{"domain","reason","message"}]}};
// a reply that is not such a record keeps its status, and its body (or the status text) as
// message. Transport errors are returned unchanged.
//
// Thread-safety: records are plain values; a Service may be used by many threads at once.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "fs/rest/rest.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::googlecloudstorage::api {

// The chunk size of the resumable media upload; at most one chunk is held in memory.
inline constexpr int64_t kUploadChunkSize = 16LL << 20;

// An object resource. The fields the backend reads; `raw` holds the resource as the service sent
// it (all its fields), so that a changed copy can be sent back whole.
struct Object {
  std::string Bucket;
  std::string Name;
  std::string ContentType;
  int64_t Size = 0;  // the wire form is a decimal text
  std::string Md5Hash;    // standard base64 of the 16 digest bytes; empty when the service gave none
  std::string MediaLink;
  std::string Updated;    // RFC 3339
  std::map<std::string, std::string> Metadata;
  jsonw::Json raw;
};
void from_json(const jsonw::Json& j, Object& o);
// The resource to send when making an object: bucket, name, contentType and metadata, each left
// out when empty.
jsonw::Json NewObjectResource(const std::string& bucket, const std::string& name, const std::string& content_type,
                              const std::map<std::string, std::string>& metadata);

// A page of objects.list.
struct Objects {
  std::vector<Object> Items;
  std::vector<std::string> Prefixes;
  std::string NextPageToken;
};
void from_json(const jsonw::Json& j, Objects& o);

// The bucket resource sent when making a bucket; empty texts are not sent.
struct Bucket {
  std::string Name;
  std::string Location;
  std::string StorageClass;
  bool BucketPolicyOnly = false;  // sends iamConfiguration.bucketPolicyOnly.enabled = true
};
jsonw::Json ToJSON(const Bucket& b);

// A page of buckets.list: the names of the buckets.
struct Buckets {
  std::vector<std::string> Names;
  std::string NextPageToken;
};
void from_json(const jsonw::Json& j, Buckets& b);

// One item of an error reply.
struct ErrorItem {
  std::string Domain;
  std::string Reason;
  std::string Message;
};

// The service's error: "googleapi: Error %d: %s" with the status and the message, then ", %s" with
// the first reason when there is one.
class ServiceError final : public ErrorNode {
 public:
  ServiceError(int code, std::string message, std::vector<ErrorItem> items)
      : code_(code), message_(std::move(message)), items_(std::move(items)) {}
  std::string Message() const override;
  int code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::vector<ErrorItem>& items() const { return items_; }

 private:
  int code_;
  std::string message_;
  std::vector<ErrorItem> items_;
};
Error NewServiceError(int code, std::string message, std::vector<ErrorItem> items = {});
// The ServiceError in err's chain, or null.
const ServiceError* AsServiceError(const Error& err);
// The error of a reply with this status and body (status_text for an empty body).
Error ErrorFromReply(int status, const std::string& status_text, const std::string& body);

// Every byte but ASCII letters, digits and "-_.~" as "%XX" (upper-case hex): "/" too.
std::string PathEscape(std::string_view s);

// Where the service answers.
struct Endpoints {
  std::string api;     // ends in "/storage/v1"
  std::string upload;  // ends in "/upload/storage/v1"
};

class Service {
 public:
  Service(std::shared_ptr<const fshttp::Doer> client, Endpoints ep);

  const std::shared_ptr<const fshttp::Doer>& client() const { return client_; }
  rest::Client& rest() const { return *srv_; }

  // objects.list of a bucket with the given query (prefix, delimiter, maxResults, pageToken …).
  Error ObjectsList(const Context& ctx, const std::string& bucket, const rest::Values& params, Objects* out) const;
  // objects.get (metadata).
  Error ObjectsGet(const Context& ctx, const std::string& bucket, const std::string& name, Object* out) const;
  // objects.copy; body (null: none) is the destination's resource.
  Error ObjectsCopy(const Context& ctx, const std::string& src_bucket, const std::string& src_name,
                    const std::string& dst_bucket, const std::string& dst_name, const jsonw::Json* body,
                    const rest::Values& params, Object* out) const;
  Error ObjectsDelete(const Context& ctx, const std::string& bucket, const std::string& name) const;
  // objects.insert with media: one resumable session (uploadType=resumable; the resource as the
  // session's body, the given query), then the content in chunks of chunk_size bytes, each but the
  // last with an open total ("bytes a-b/*"); the last (possibly empty: "bytes */N") states the total.
  // size, when not negative, is the content's length, so that the chunk that reaches it is sent
  // as the last. A chunk the service answers 308 with a shorter "Range" is sent again from where
  // the service stopped; after stall_tries sends in a row of which it kept nothing the upload
  // gives up with the service's last answer. media is read once.
  // Errors: the service's; "upload session: no Location in the answer"; "upload: the service kept
  // %d bytes, %d were sent before this chunk"; "upload: source ended after %d of %d bytes";
  // "upload: the service kept nothing of %d sends from byte %d: <its answer>".
  Error ObjectsInsert(const Context& ctx, const std::string& bucket, const jsonw::Json& resource,
                      const rest::Values& params, io::Reader& media, int64_t size, Object* out,
                      int64_t chunk_size = kUploadChunkSize, int stall_tries = 10) const;
  // buckets.list of a project.
  Error BucketsList(const Context& ctx, const rest::Values& params, Buckets* out) const;
  // buckets.insert.
  Error BucketsInsert(const Context& ctx, const Bucket& b, const rest::Values& params) const;
  Error BucketsDelete(const Context& ctx, const std::string& bucket) const;

 private:
  std::shared_ptr<const fshttp::Doer> client_;
  Endpoints ep_;
  std::shared_ptr<rest::Client> srv_;
};

}  // namespace zorvex::backend::googlecloudstorage::api

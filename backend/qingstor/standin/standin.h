#pragma once
// A stand-in for the QingStor object storage API (tests and benchmarks only), on the stand-in kit
// over plain HTTP. Tests reach it as the transport's HTTP proxy (HTTP_PROXY set before the shared
// transport is built) with an "http" endpoint, so "ZONE.HOST" needs no lookup: the zone is the
// first label of the request's host.
//
// Like the service it
//   - checks every request's signature ("Authorization: QS <key id>:<base64 HMAC-SHA256>" over the
//     method, Content-MD5, Content-Type, Date, the x-qs- headers and the resource with its
//     sub-resource parameters) and its date (X-QS-Date, else Date; at most 15 minutes off): unsigned, wrongly signed or
//     stale requests get 401 in the service's JSON error form {"code","message","request_id","url"};
//   - refuses query parameters a call does not take (400 "invalid_request");
//   - keeps keys in byte order and pages them by `marker`/`limit` (at most 1000) with
//     `has_more` and `next_marker`, `prefix` and `delimiter` as `common_prefixes`;
//   - keeps times as it does: listing `modified` in Unix seconds, "Last-Modified" in the HTTP form,
//     bucket `created` in RFC 3339; the ETag of a plain object is its quoted MD5, of a multipart
//     one the quoted MD5 of the part MD5s followed by "-N";
//   - refuses PUT Bucket of an existing name (409 "bucket_already_exists") and DELETE Bucket of a
//     non-empty one (409 "bucket_not_empty");
//   - with Options::busy_every N answers every N-th call 503 "service_unavailable" with
//     "Retry-After: 1".
// Route names for Count/Log/AddFault: "GetService", "ListObjects", "GetBucketStatistics",
// "PutBucket", "DeleteBucket", "HeadObject", "GetObject", "DeleteObject", "PutObject",
// "CopyObject", "InitiateMultipartUpload", "UploadMultipart", "CompleteMultipartUpload",
// "AbortMultipartUpload".
//
// Thread-safety: requests are served concurrently under one lock; the test's methods may be
// called while requests are served.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fs/fstest/standin/standin.h"
#include "lib/errors/errors.h"

namespace zorvex::qsstandin {

struct Options {
  std::string access_key_id = "QSKEYSTANDIN";
  std::string secret_access_key = "qs-secret-standin";
  int busy_every = 0;
};

class FakeQingStor {
 public:
  static Result<std::unique_ptr<FakeQingStor>> Start(Options opt);
  ~FakeQingStor();

  standin::Standin& kit() { return *kit_; }
  // The proxy address for HTTP_PROXY.
  const std::string& URL() const { return kit_->URL(); }
  const Options& options() const { return opt_; }

  void MakeBucket(const std::string& zone, const std::string& name);
  void PutObject(const std::string& zone, const std::string& bucket, const std::string& key, std::string content,
                 int64_t modified_unix = 0);
  std::optional<std::string> Content(const std::string& zone, const std::string& bucket, const std::string& key);
  bool HasBucket(const std::string& zone, const std::string& name);
  // Multipart uploads begun and neither completed nor aborted.
  int OpenUploads();
  int AbortedUploads();
  // Forgets every bucket and upload (counters and the log stay).
  void Reset();
  void SetBusyEvery(int n);
  // A status the next GET Bucket Statistics calls of a bucket answer ("deleted" …), for n calls.
  void SetBucketStatus(const std::string& zone, const std::string& bucket, const std::string& status, int n);
  // DELETE Bucket answers "lease_not_ready" n times first.
  void SetLeaseNotReady(const std::string& zone, const std::string& bucket, int n);

 private:
  struct Obj {
    std::string content;
    std::string content_type;
    std::string etag;
    int64_t modified = 0;
  };
  struct Bucket {
    int64_t created = 0;
    std::map<std::string, Obj> objects;
    std::string status;
    int status_calls = 0;
    int lease_not_ready = 0;
  };
  struct Upload {
    std::string zone, bucket, key, content_type;
    std::map<int, std::string> parts;
  };
  explicit FakeQingStor(Options o) : opt_(std::move(o)) {}
  void addRoutes();
  // The zone, bucket and key of a call; false (the reply set) when the host names no zone.
  bool parse(standin::Call& c, std::string& zone, std::string& bucket, std::string& key);
  bool check(standin::Call& c, std::initializer_list<const char*> allowed);
  Bucket* bucketLocked(standin::Call& c, const std::string& zone, const std::string& name);

  Options opt_;
  std::unique_ptr<standin::Standin> kit_;
  std::mutex mu_;
  uint64_t next_ = 1;
  int calls_ = 0;
  int aborted_ = 0;
  std::map<std::pair<std::string, std::string>, Bucket> buckets_;  // (zone, name)
  std::map<std::string, Upload> uploads_;
};

}  // namespace zorvex::qsstandin

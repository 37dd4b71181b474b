#pragma once
// A stand-in for the Cloud Storage JSON API (tests and benchmarks only): one project's buckets and
// their objects, served over HTTPS on 127.0.0.1 through the stand-in kit, in the service's own
// records and words (written here, apart from the backend's client).
//
//   auto fake = gcsstandin::FakeGCS::Start({}).value();
//   internal::SetHosts({.api = fake->APIURL(), .upload = fake->UploadURL(), ...});
//   settings: service_account_credentials = fake->ServiceAccountKey()
//
// Like the service it
//   - wants a live bearer token on every call (the kit's OAuth tokens, service-account tokens from
//     signed assertions checked against the key it issued, metadata-service tokens); an expired or
//     unknown one gets 401 "Invalid Credentials" (reason authError); tokens expire after
//     Options::token_lifetime;
//   - refuses query parameters a call does not take (400, reason "invalidParameter"), honours
//     `fields` (partial answers: "items(name,size),nextPageToken"), `prefix`/`delimiter`,
//     `maxResults` (at most 1000) and `pageToken`;
//   - keeps names in byte order, sizes as decimal text, MD5 as base64, times in RFC 3339 with
//     milliseconds, custom metadata as given;
//   - takes media through resumable sessions only: a session chunk answers 308 with "Range:
//     bytes=0-N" (N the last byte kept) until the last chunk states the total; chunks other than the
//     last must be multiples of 256 KiB;
//   - refuses removing a bucket that holds objects (409 "The bucket you tried to delete is not
//     empty."), making one that exists (409), and unknown buckets and objects (404);
//   - with Options::busy_every N, answers every N-th call 429 (reason rateLimitExceeded) or 503
//     (reason backendError), alternately, each with "Retry-After: 1".
//
// Route names for Count/Log/AddFault: "buckets.list", "buckets.insert", "buckets.delete",
// "objects.list", "objects.get", "objects.copy", "objects.delete", "objects.download",
// "upload.start", "upload.chunk", "sa.token", "metadata.token", and the kit's "oauth.token".
//
// Thread-safety: requests are served concurrently under one lock; the test's methods may be
// called while requests are served.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fs/fstest/standin/oauth.h"
#include "fs/fstest/standin/standin.h"
#include "lib/errors/errors.h"

namespace zorvex::gcsstandin {

struct Options {
  std::string project = "123456789";
  std::chrono::seconds token_lifetime{3600};
  // Every busy_every-th call of the service's routes is answered 429 or 503 (0: never).
  int busy_every = 0;
  // Every other chunk but the last keeps all but its last 256 KiB (the client must send them again).
  bool keep_short = false;
  int64_t max_body_bytes = 64LL << 20;
};

// An object as the service keeps it.
struct StoredObject {
  std::string content;
  std::string content_type;
  std::map<std::string, std::string> metadata;
  bool md5 = true;  // false: a composite object, with no md5Hash
  int64_t updated_ms = 0;
  int64_t generation = 0;
};

class FakeGCS {
 public:
  static Result<std::unique_ptr<FakeGCS>> Start(Options opt);
  // The same on a kit the caller owns (the conformance suite's); stop the kit before destroying
  // the fake.
  static Result<std::unique_ptr<FakeGCS>> On(standin::Standin& kit, Options opt);
  ~FakeGCS();

  standin::Standin& kit() { return *kit_; }
  standin::OAuthServer& oauth() { return *oauth_; }
  const std::string& URL() const { return kit_->URL(); }
  std::string APIURL() const { return URL() + "/storage/v1"; }
  std::string UploadURL() const { return URL() + "/upload/storage/v1"; }
  const std::string& project() const { return opt_.project; }

  // A stored token for a remote's "token" setting (refreshable at the kit's OAuth endpoint).
  std::string TokenJSON();
  // A service-account key (JSON) whose token_uri is this stand-in.
  std::string ServiceAccountKey() const;

  void MakeBucket(const std::string& name);
  bool HasBucket(const std::string& name);
  // Stores an object directly (updated_ms 0: now).
  void PutObject(const std::string& bucket, const std::string& name, StoredObject o);
  std::optional<StoredObject> GetObject(const std::string& bucket, const std::string& name);
  // The bucket resource fields a buckets.insert stored: "location", "storageClass",
  // "bucketPolicyOnly" ("true"/"false") and "predefinedAcl".
  std::map<std::string, std::string> BucketSettings(const std::string& name);
  // The predefinedAcl (or destinationPredefinedAcl) the last write of an object asked for.
  std::string ObjectACL(const std::string& bucket, const std::string& name);
  // Every token issued so far stops working.
  void ExpireTokens();
  // Sessions opened and not finished.
  int OpenSessions();
  // Changes Options::busy_every.
  void SetBusyEvery(int n);

 private:
  struct Object {
    StoredObject o;  // o.content stays empty: the bytes are in data
    // The bytes, shared with the downloads under way (a copy of the object shares them too), and
    // their MD5 (Base64), computed once when stored rather than for every record served.
    std::shared_ptr<const std::string> data;
    std::string md5;
    int64_t created_ms = 0;
    std::string acl;
  };
  struct Bucket {
    std::map<std::string, std::string> settings;
    std::map<std::string, Object> objects;  // byte order
    int64_t created_ms = 0;
  };
  struct Session {
    std::string bucket, name, content_type, acl;
    std::map<std::string, std::string> metadata;
    std::string data;
    bool kept_short = false;  // keep_short: the last chunk was cut, the next is kept whole
  };

  explicit FakeGCS(Options opt) : opt_(std::move(opt)) {}
  // Moves obj.o.content into obj.data and computes its MD5.
  static void keepContent(Object& obj);
  void addRoutes();
  bool authorized(standin::Call& c);
  bool busy(standin::Call& c);
  bool knownParams(standin::Call& c, std::initializer_list<const char*> allowed);
  void saToken(standin::Call& c);
  std::string issueLocked(const char* prefix);
  jsonw::Json objectRecord(const std::string& bucket, const std::string& name, const Object& o) const;
  int64_t nowMs();

  Options opt_;
  std::unique_ptr<standin::Standin> owned_kit_;
  standin::Standin* kit_ = nullptr;
  std::unique_ptr<standin::OAuthServer> oauth_;
  std::mutex mu_;
  uint64_t next_ = 1;
  int calls_ = 0;
  int64_t last_ms_ = 0;
  std::map<std::string, Bucket> buckets_;
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::chrono::steady_clock::time_point> tokens_;  // own tokens → expiry
  std::string sa_key_pem_, sa_pub_pem_;
};

}  // namespace zorvex::gcsstandin

#pragma once
// A stand-in for the B2 native API (tests and benchmarks only): an account with buckets whose
// files keep every version, served over HTTPS on 127.0.0.1 through the stand-in kit, in the
// service's own records and words. The records are the stand-in's own, written from the service's
// description (never the backend's api/ records), so a key the backend spells wrongly fails: a
// request body that is not a JSON object, lacks a key the call requires, holds a key the call does
// not take or a value of the wrong type is answered 400 "bad_request".
//
//   auto fake = b2standin::FakeB2::Start({}).value();
//   Options opt{.Account = fake->account(), .Key = fake->key(), .Endpoint = fake->URL()};
//   fake->kit().AddFault("b2_upload_file", 1, standin::Fault::Status(503, ...));
//
// Route names are the service's call names ("b2_authorize_account", "b2_list_file_names", …,
// "b2_upload_file", "b2_download_file_by_id", "b2_download_file_by_name", and for large files
// "b2_start_large_file", "b2_get_upload_part_url", "b2_upload_part", "b2_finish_large_file",
// "b2_cancel_large_file", "b2_list_parts", "b2_list_unfinished_large_files"), so tests count calls
// and script faults by them. Uploads check the decoded name, the length and the SHA-1 (from the
// header or the 40 digits at the end). Names list in byte order, versions of one name newest first.
// The clock is the test's (SetNow); upload times of one name always grow. A started large file
// lists as a "start" version until it is finished (then an "upload" whose SHA-1 is "none") or
// cancelled (then gone); parts are checked for number, length and SHA-1 as they arrive, and the
// finish list against the parts held.
//
// Thread-safety: requests are served concurrently under one lock; the test's setters may be called
// while requests are served.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs/fstest/standin/standin.h"
#include "lib/errors/errors.h"

namespace zorvex::b2standin {

// A version's file-info pairs ("src_last_modified_millis" …).
using Info = std::map<std::string, std::string>;

// One stored version of a file, as a listing entry describes it.
struct FileVersion {
  std::string ID;        // "fileId"
  std::string Name;      // "fileName"
  std::string Action;    // "action": "upload", "hide", "start" (and "folder" in listings)
  int64_t Size = 0;      // "size" in listings, "contentLength" in an upload's answer
  int64_t UploadMillis = 0;  // "uploadTimestamp": milliseconds since the epoch
  std::string SHA1;      // "contentSha1": 40 hex digits or "none"
  std::string ContentType;  // "contentType"
  Info FileInfo;         // "fileInfo"
};

struct Options {
  std::string account = "acct1";
  std::string key = "secret-key-1";
  // When set, the key is restricted to this bucket (which must exist or be made with MakeBucket).
  std::string restrict_bucket;
  std::vector<std::string> capabilities = {"listBuckets", "listFiles", "readFiles", "shareFiles",
                                           "writeFiles", "deleteFiles", "writeBuckets", "deleteBuckets"};
  // Bucket names owned by another account: creating them gives duplicate_bucket_name.
  std::set<std::string> foreign_buckets;
  // Larger upload bodies are answered 413.
  int64_t max_body_bytes = 64LL << 20;
  // Every part of a large file but the last must hold at least this many bytes (checked at finish).
  int64_t min_part_bytes = 5LL << 20;
  // When above 0, the first try of every n-th part number of a large file is answered 503 with
  // "Retry-After: 0", as a busy pod answers.
  int part_busy_every = 0;
  // When above 0, an account token serves this many calls, then is answered 401
  // "expired_auth_token" as a token past its lifetime is.
  int token_uses = 0;
};

// One part of an unfinished large file.
struct PartRecord {
  int64_t PartNumber = 0;    // "partNumber", 1 … 10000
  int64_t Size = 0;          // "contentLength"
  std::string SHA1;          // "contentSha1"
  int64_t UploadMillis = 0;  // "uploadTimestamp"
};

class FakeB2 {
 public:
  static Result<std::unique_ptr<FakeB2>> Start(Options opt);
  ~FakeB2();

  const std::string& URL() const { return kit_->URL(); }
  const std::string& account() const { return opt_.account; }
  const std::string& key() const { return opt_.key; }
  standin::Standin& kit() { return *kit_; }

  // The clock in milliseconds since the epoch; 0 (the default) follows the real clock.
  void SetNow(int64_t ms);
  // Every account token handed out so far stops working (401 expired_auth_token).
  void ExpireTokens();
  // A bucket of the account ("allPrivate" or "allPublic").
  std::string MakeBucket(const std::string& name, const std::string& type = "allPrivate");
  // Adds a version directly (no upload): action "upload", "hide" or "start".
  FileVersion AddVersion(const std::string& bucket, const std::string& name, const std::string& content,
                         const std::string& action = "upload", int64_t upload_ms = 0, Info info = {});
  // Every version of a bucket, in listing order (name, then newest first).
  std::vector<FileVersion> Versions(const std::string& bucket);
  // Replaces a version's stored bytes without changing its record (a download then differs from
  // what was listed).
  void Corrupt(const std::string& file_id, std::string content);
  // The content of a version.
  std::string Content(const std::string& file_id);
  // The upload URLs handed out so far.
  int UploadURLsIssued();
  // The IDs of the large files started and neither finished nor cancelled.
  std::vector<std::string> UnfinishedLargeFiles();
  // The part upload URLs handed out so far.
  int PartURLsIssued();

 private:
  struct Version {
    FileVersion f;
    std::string bucket_id;
    std::shared_ptr<const std::string> content;
  };
  struct BucketRecord {
    std::string ID, AccountID, Name, Type;  // "bucketId", "accountId", "bucketName", "bucketType"
  };
  struct Bucket {
    BucketRecord b;
    std::vector<Version> versions;  // unsorted; sorted on listing
  };

  explicit FakeB2(Options opt) : opt_(std::move(opt)) {}
  void addRoutes();
  int64_t nowMs();
  // The next upload time of a name: now, and always after the name's newest version.
  int64_t uploadTime(Bucket& b, const std::string& name);
  Bucket* bucketByID(const std::string& id);
  Bucket* bucketByName(const std::string& name);
  Version* versionByID(const std::string& id, Bucket** in = nullptr);
  bool authorized(standin::Call& c);
  static void fail(standin::Call& c, int status, const std::string& code, const std::string& message);
  // Pointers into b's versions in listing order; valid while the lock is held and b unchanged.
  std::vector<const Version*> sorted(const Bucket& b) const;

  Options opt_;
  std::unique_ptr<standin::Standin> kit_;
  std::mutex mu_;
  int64_t now_ms_ = 0;
  int64_t last_ms_ = 0;
  uint64_t next_id_ = 1;
  std::set<std::string> tokens_;       // valid account tokens
  std::map<std::string, int> token_calls_;  // calls served by each account token
  std::map<std::string, std::string> upload_tokens_;  // upload URL → its token
  std::map<std::string, std::pair<std::string, std::string>> download_tokens_;  // token → bucket id, prefix
  std::map<std::string, Bucket> buckets_;  // by ID
  int upload_urls_ = 0;
  struct LargeFile {
    std::map<int64_t, PartRecord> parts;
    std::map<int64_t, std::shared_ptr<const std::string>> data;
  };
  std::map<std::string, LargeFile> large_;  // unfinished large files by file ID
  std::map<std::string, std::pair<std::string, std::string>> part_tokens_;  // part URL → file ID, token
  int part_urls_ = 0;
  std::set<std::string> busy_parts_;  // "fileId/part" answered busy once
};

}  // namespace zorvex::b2standin

#pragma once
// The records of the B2 native API (version 1): what the b2 backend sends and receives, the
// service's error record, the millisecond timestamp and the version suffix that names older
// versions of a file.
//
// JSON rules: keys are matched exactly; decoding ignores unknown keys and leaves absent fields at
// their zero value; fields marked "optional" are left out of the encoded JSON when empty, the
// others are always written (an absent map or list as null). Each record's keys are written once,
// in its field table in api.cpp, which both directions read.
//
// Thread-safety: plain values.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::b2::api {

// File-info keys (with the prefix "x-bz-info-" also upload and download headers).
inline constexpr std::string_view kTimeKey = "src_last_modified_millis";
inline constexpr std::string_view kLargeFileSHA1Key = "large_file_sha1";
// Headers.
inline constexpr std::string_view kHeaderPrefix = "x-bz-info-";
inline constexpr std::string_view kTimeHeader = "x-bz-info-src_last_modified_millis";
inline constexpr std::string_view kLargeFileSHA1Header = "x-bz-info-large_file_sha1";
inline constexpr std::string_view kSHA1Header = "X-Bz-Content-Sha1";
inline constexpr std::string_view kFileNameHeader = "X-Bz-File-Name";
inline constexpr std::string_view kTestModeHeader = "X-Bz-Test-Mode";
inline constexpr std::string_view kPartNumberHeader = "X-Bz-Part-Number";
inline constexpr std::string_view kRetryAfterHeader = "Retry-After";
// The SHA-1 header value saying the 40 hex digits follow the content.
inline constexpr std::string_view kSHA1AtEnd = "hex_digits_at_end";

// The service's error record: the body of every answer outside 200..299. Prints as
// "%s (%d %s)" with Message, Status and Code; a 403 is fatal (a sync stops, nothing retries).
struct ErrorRecord {
  int64_t Status = 0;
  std::string Code;
  std::string Message;
};

class ServiceError final : public ErrorNode {
 public:
  explicit ServiceError(ErrorRecord r) : r_(std::move(r)) {}
  std::string Message() const override;
  std::optional<bool> Fatal() const override { return r_.Status == 403; }
  const ErrorRecord& record() const { return r_; }

 private:
  ErrorRecord r_;
};
Error NewServiceError(ErrorRecord r);
// The record of the first ServiceError in err's chain, or null.
const ErrorRecord* AsServiceError(const Error& err);

// A point in time with millisecond resolution on the wire. The unset value (IsZero) is distinct
// from the epoch. JSON: a bare decimal integer of milliseconds since the epoch; anything else (a
// quoted number, null, a fraction, overflow) fails the decoding.
class Timestamp {
 public:
  Timestamp() = default;
  explicit Timestamp(Time t) : t_(t) {}
  static Timestamp FromMillis(int64_t ms);
  Time time() const { return t_; }
  bool IsZero() const { return t_.IsZero(); }
  int64_t Millis() const;  // truncated toward zero
  // False when either is unset; otherwise whether both are the same instant.
  bool Equal(const Timestamp& o) const { return !IsZero() && !o.IsZero() && t_.Equal(o.t_); }
  // remote with this time's suffix "-vYYYY-MM-DD-HHMMSS-mmm" (in the time's own zone) put
  // before the extension of its last element.
  std::string AddVersion(std::string_view remote) const;

 private:
  Time t_;
};
// The time of a version suffix and the remote without it, or the unset time and the remote
// unchanged when it has none.
std::pair<Timestamp, std::string> RemoveVersion(std::string_view remote);
void to_json(jsonw::Json& j, const Timestamp& t);
void from_json(const jsonw::Json& j, Timestamp& t);

using Info = std::map<std::string, std::string>;

struct Allowed {
  std::string BucketID;
  std::string BucketName;
  std::vector<std::string> Capabilities;
  jsonw::Json NamePrefix;
};
struct AuthorizeAccountResponse {
  int64_t AbsoluteMinimumPartSize = 0;
  std::string AccountID;
  Allowed Allowed_;
  std::string APIURL;
  std::string AuthorizationToken;
  std::string DownloadURL;
  int64_t MinimumPartSize = 0;
  int64_t RecommendedPartSize = 0;
};
struct Bucket {
  std::string ID, AccountID, Name, Type;
};
struct ListBucketsRequest {
  std::string AccountID;
  std::string BucketID;                  // optional
  std::string BucketName;                // optional
  std::vector<std::string> BucketTypes;  // optional
};
struct ListBucketsResponse {
  std::vector<Bucket> Buckets;
};
struct CreateBucketRequest {
  std::string AccountID, Name, Type;
};
struct DeleteBucketRequest {
  std::string ID, AccountID;
};
struct File {
  std::string ID, Name, Action;
  int64_t Size = 0;
  Timestamp UploadTimestamp;
  std::string SHA1, ContentType;
  Info Info_;
};
struct FileInfo {
  std::string ID, Name, Action, AccountID, BucketID;
  int64_t Size = 0;  // "contentLength"
  Timestamp UploadTimestamp;
  std::string SHA1, ContentType;
  Info Info_;
};
struct ListFileNamesRequest {
  std::string BucketID;
  std::string StartFileName;  // optional
  int64_t MaxFileCount = 0;   // optional
  std::string StartFileID;    // optional
  std::string Prefix;         // optional
  std::string Delimiter;      // optional
};
struct ListFileNamesResponse {
  std::vector<File> Files;
  std::optional<std::string> NextFileName;  // absent or null: no further page
  std::optional<std::string> NextFileID;
};
struct GetUploadURLRequest {
  std::string BucketID;
};
struct GetUploadURLResponse {
  std::string BucketID, UploadURL, AuthorizationToken;
};
struct HideFileRequest {
  std::string BucketID, Name;
};
struct DeleteFileRequest {
  std::string ID, Name;
};
struct CopyFileRequest {
  std::string SourceID;
  std::string Name;
  std::string Range;              // optional
  std::string MetadataDirective;  // optional
  std::string ContentType;        // optional
  Info Info_;                     // optional
  std::string DestBucketID;       // optional
};
struct GetDownloadAuthorizationRequest {
  std::string BucketID, FileNamePrefix;
  int64_t ValidDurationInSeconds = 0;
  std::string B2ContentDisposition;  // optional
};
struct GetDownloadAuthorizationResponse {
  std::string BucketID, FileNamePrefix, AuthorizationToken;
};
struct StartLargeFileRequest {
  std::string BucketID, Name, ContentType;
  Info Info_;
};
struct StartLargeFileResponse {
  std::string ID, Name, AccountID, BucketID, ContentType;
  Info Info_;
  Timestamp UploadTimestamp;
};
struct GetUploadPartURLRequest {
  std::string ID;
};
struct GetUploadPartURLResponse {
  std::string ID, UploadURL, AuthorizationToken;
};
struct UploadPartResponse {
  std::string ID;
  int64_t PartNumber = 0;
  int64_t Size = 0;
  std::string SHA1;
};
struct FinishLargeFileRequest {
  std::string ID;
  std::vector<std::string> SHA1s;
};
struct CancelLargeFileRequest {
  std::string ID;
};
struct CancelLargeFileResponse {
  std::string ID, Name, AccountID, BucketID;
};

#define ZX_B2_JSON(T)                            \
  void to_json(jsonw::Json& j, const T& v);      \
  void from_json(const jsonw::Json& j, T& v);
ZX_B2_JSON(ErrorRecord)
ZX_B2_JSON(Allowed)
ZX_B2_JSON(AuthorizeAccountResponse)
ZX_B2_JSON(Bucket)
ZX_B2_JSON(ListBucketsRequest)
ZX_B2_JSON(ListBucketsResponse)
ZX_B2_JSON(CreateBucketRequest)
ZX_B2_JSON(DeleteBucketRequest)
ZX_B2_JSON(File)
ZX_B2_JSON(FileInfo)
ZX_B2_JSON(ListFileNamesRequest)
ZX_B2_JSON(ListFileNamesResponse)
ZX_B2_JSON(GetUploadURLRequest)
ZX_B2_JSON(GetUploadURLResponse)
ZX_B2_JSON(HideFileRequest)
ZX_B2_JSON(DeleteFileRequest)
ZX_B2_JSON(CopyFileRequest)
ZX_B2_JSON(GetDownloadAuthorizationRequest)
ZX_B2_JSON(GetDownloadAuthorizationResponse)
ZX_B2_JSON(StartLargeFileRequest)
ZX_B2_JSON(StartLargeFileResponse)
ZX_B2_JSON(GetUploadPartURLRequest)
ZX_B2_JSON(GetUploadPartURLResponse)
ZX_B2_JSON(UploadPartResponse)
ZX_B2_JSON(FinishLargeFileRequest)
ZX_B2_JSON(CancelLargeFileRequest)
ZX_B2_JSON(CancelLargeFileResponse)
#undef ZX_B2_JSON

}  // namespace zorvex::backend::b2::api

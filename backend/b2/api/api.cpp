#include "backend/b2/api/api.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::b2::api {
namespace {

// Reads key into v when it is present and not null; unknown keys are ignored.
template <class T>
void get(const jsonw::Json& j, const char* key, T& v) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(v);
}

// Optional fields: written only when not empty.
void opt(jsonw::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void opt(jsonw::Json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
template <class T>
void optc(jsonw::Json& j, const char* key, const T& v) {
  if (!v.empty()) j[key] = v;
}
// Always-written maps and lists: null when empty.
template <class T>
jsonw::Json orNull(const T& v) {
  return v.empty() ? jsonw::Json(nullptr) : jsonw::Json(v);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Parses exactly n digits at s[pos..]; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; i++) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Splits remote into base and extension (from the last "." of the last element).
std::pair<std::string_view, std::string_view> splitExt(std::string_view remote) {
  size_t slash = remote.rfind('/');
  size_t leaf = slash == std::string_view::npos ? 0 : slash + 1;
  size_t dot = remote.rfind('.');
  if (dot == std::string_view::npos || dot < leaf) return {remote, {}};
  return {remote.substr(0, dot), remote.substr(dot)};
}

constexpr size_t kSuffixLen = 23;  // "-v2019-08-22-134506-789"

}  // namespace

void from_json(const jsonw::Json& j, ErrorRecord& e) {
  get(j, "status", e.Status);
  get(j, "code", e.Code);
  get(j, "message", e.Message);
}

std::string ServiceError::Message() const { return gofmt::Sprintf("%s (%d %s)", r_.Message, r_.Status, r_.Code); }

Error NewServiceError(ErrorRecord r) { return Error(std::make_shared<ServiceError>(std::move(r))); }

const ErrorRecord* AsServiceError(const Error& err) {
  const ServiceError* e = errors::As<ServiceError>(err);
  return e == nullptr ? nullptr : &e->record();
}

Timestamp Timestamp::FromMillis(int64_t ms) {
  int64_t sec = ms / 1000;
  int64_t rem = ms % 1000;  // keeps the sign of ms; Time::Unix normalises
  return Timestamp(Time::Unix(sec, rem * 1000000));
}

int64_t Timestamp::Millis() const {
  // Nanoseconds since the epoch divided by a million, truncated toward zero, without the
  // nanosecond count's overflow outside 1678-2262.
  int64_t sec = t_.UnixSec();
  int64_t ns = t_.Nanosecond();
  if (sec < 0 && ns > 0) {
    sec += 1;
    ns -= 1000000000;
  }
  return sec * 1000 + ns / 1000000;
}

std::string Timestamp::AddVersion(std::string_view remote) const {
  auto [base, ext] = splitExt(remote);
  Time::Civil c = t_.Fields();
  std::string suffix = gofmt::Sprintf("-v%04d-%02d-%02d-%02d%02d%02d-%03d", c.year, c.month, c.day, c.hour, c.minute,
                                      c.second, t_.Nanosecond() / 1000000);
  return std::string(base) + suffix + std::string(ext);
}

std::pair<Timestamp, std::string> RemoveVersion(std::string_view remote) {
  auto [base, ext] = splitExt(remote);
  const std::pair<Timestamp, std::string> unchanged{Timestamp(), std::string(remote)};
  if (base.size() < kSuffixLen || base[base.size() - 4] != '-') return unchanged;
  std::string_view s = base.substr(base.size() - kSuffixLen);
  // -vYYYY-MM-DD-HHMMSS-mmm
  if (s[0] != '-' || s[1] != 'v' || s[6] != '-' || s[9] != '-' || s[12] != '-') return unchanged;
  int year = digits(s, 2, 4), month = digits(s, 7, 2), day = digits(s, 10, 2);
  int hour = digits(s, 13, 2), minute = digits(s, 15, 2), second = digits(s, 17, 2), ms = digits(s, 20, 3);
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || ms < 0) {
    return unchanged;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  if (day > dim) return unchanged;
  int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second;
  Timestamp t(Time::Unix(secs, static_cast<int64_t>(ms) * 1000000));
  return {t, std::string(base.substr(0, base.size() - kSuffixLen)) + std::string(ext)};
}

void to_json(jsonw::Json& j, const Timestamp& t) { j = t.Millis(); }

void from_json(const jsonw::Json& j, Timestamp& t) {
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw std::out_of_range("timestamp out of range");
    }
  } else if (!j.is_number_integer()) {
    throw std::invalid_argument("timestamp is not an integer: " + j.dump());
  }
  t = Timestamp::FromMillis(j.get<int64_t>());
}

// A Timestamp field that is present must decode; null fails (it is not a number).
static void getTime(const jsonw::Json& j, const char* key, Timestamp& t) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end()) return;
  from_json(*it, t);
}

void to_json(jsonw::Json& j, const Allowed& v) {
  j = {{"bucketId", v.BucketID}, {"bucketName", v.BucketName}, {"capabilities", orNull(v.Capabilities)},
       {"namePrefix", v.NamePrefix}};
}
void from_json(const jsonw::Json& j, Allowed& v) {
  get(j, "bucketId", v.BucketID);
  get(j, "bucketName", v.BucketName);
  get(j, "capabilities", v.Capabilities);
  if (j.is_object() && j.contains("namePrefix")) v.NamePrefix = j.at("namePrefix");
}

void to_json(jsonw::Json& j, const AuthorizeAccountResponse& v) {
  j = {{"absoluteMinimumPartSize", v.AbsoluteMinimumPartSize},
       {"accountId", v.AccountID},
       {"allowed", v.Allowed_},
       {"apiUrl", v.APIURL},
       {"authorizationToken", v.AuthorizationToken},
       {"downloadUrl", v.DownloadURL},
       {"minimumPartSize", v.MinimumPartSize},
       {"recommendedPartSize", v.RecommendedPartSize}};
}
void from_json(const jsonw::Json& j, AuthorizeAccountResponse& v) {
  get(j, "absoluteMinimumPartSize", v.AbsoluteMinimumPartSize);
  get(j, "accountId", v.AccountID);
  get(j, "allowed", v.Allowed_);
  get(j, "apiUrl", v.APIURL);
  get(j, "authorizationToken", v.AuthorizationToken);
  get(j, "downloadUrl", v.DownloadURL);
  get(j, "minimumPartSize", v.MinimumPartSize);
  get(j, "recommendedPartSize", v.RecommendedPartSize);
}

void to_json(jsonw::Json& j, const Bucket& v) {
  j = {{"bucketId", v.ID}, {"accountId", v.AccountID}, {"bucketName", v.Name}, {"bucketType", v.Type}};
}
void from_json(const jsonw::Json& j, Bucket& v) {
  get(j, "bucketId", v.ID);
  get(j, "accountId", v.AccountID);
  get(j, "bucketName", v.Name);
  get(j, "bucketType", v.Type);
}

void to_json(jsonw::Json& j, const ListBucketsRequest& v) {
  j = {{"accountId", v.AccountID}};
  opt(j, "bucketId", v.BucketID);
  opt(j, "bucketName", v.BucketName);
  optc(j, "bucketTypes", v.BucketTypes);
}
void from_json(const jsonw::Json& j, ListBucketsRequest& v) {
  get(j, "accountId", v.AccountID);
  get(j, "bucketId", v.BucketID);
  get(j, "bucketName", v.BucketName);
  get(j, "bucketTypes", v.BucketTypes);
}

void to_json(jsonw::Json& j, const ListBucketsResponse& v) { j = {{"buckets", orNull(v.Buckets)}}; }
void from_json(const jsonw::Json& j, ListBucketsResponse& v) { get(j, "buckets", v.Buckets); }

void to_json(jsonw::Json& j, const CreateBucketRequest& v) {
  j = {{"accountId", v.AccountID}, {"bucketName", v.Name}, {"bucketType", v.Type}};
}
void from_json(const jsonw::Json& j, CreateBucketRequest& v) {
  get(j, "accountId", v.AccountID);
  get(j, "bucketName", v.Name);
  get(j, "bucketType", v.Type);
}

void to_json(jsonw::Json& j, const DeleteBucketRequest& v) { j = {{"bucketId", v.ID}, {"accountId", v.AccountID}}; }
void from_json(const jsonw::Json& j, DeleteBucketRequest& v) {
  get(j, "bucketId", v.ID);
  get(j, "accountId", v.AccountID);
}

void to_json(jsonw::Json& j, const File& v) {
  j = {{"fileId", v.ID},       {"fileName", v.Name},       {"action", v.Action},
       {"size", v.Size},       {"uploadTimestamp", v.UploadTimestamp}, {"contentSha1", v.SHA1},
       {"contentType", v.ContentType}, {"fileInfo", orNull(v.Info_)}};
}
void from_json(const jsonw::Json& j, File& v) {
  get(j, "fileId", v.ID);
  get(j, "fileName", v.Name);
  get(j, "action", v.Action);
  get(j, "size", v.Size);
  getTime(j, "uploadTimestamp", v.UploadTimestamp);
  get(j, "contentSha1", v.SHA1);
  get(j, "contentType", v.ContentType);
  get(j, "fileInfo", v.Info_);
}

void to_json(jsonw::Json& j, const FileInfo& v) {
  j = {{"fileId", v.ID},
       {"fileName", v.Name},
       {"action", v.Action},
       {"accountId", v.AccountID},
       {"bucketId", v.BucketID},
       {"contentLength", v.Size},
       {"uploadTimestamp", v.UploadTimestamp},
       {"contentSha1", v.SHA1},
       {"contentType", v.ContentType},
       {"fileInfo", orNull(v.Info_)}};
}
void from_json(const jsonw::Json& j, FileInfo& v) {
  get(j, "fileId", v.ID);
  get(j, "fileName", v.Name);
  get(j, "action", v.Action);
  get(j, "accountId", v.AccountID);
  get(j, "bucketId", v.BucketID);
  get(j, "contentLength", v.Size);
  getTime(j, "uploadTimestamp", v.UploadTimestamp);
  get(j, "contentSha1", v.SHA1);
  get(j, "contentType", v.ContentType);
  get(j, "fileInfo", v.Info_);
}

void to_json(jsonw::Json& j, const ListFileNamesRequest& v) {
  j = {{"bucketId", v.BucketID}};
  opt(j, "startFileName", v.StartFileName);
  opt(j, "maxFileCount", v.MaxFileCount);
  opt(j, "startFileId", v.StartFileID);
  opt(j, "prefix", v.Prefix);
  opt(j, "delimiter", v.Delimiter);
}
void from_json(const jsonw::Json& j, ListFileNamesRequest& v) {
  get(j, "bucketId", v.BucketID);
  get(j, "startFileName", v.StartFileName);
  get(j, "maxFileCount", v.MaxFileCount);
  get(j, "startFileId", v.StartFileID);
  get(j, "prefix", v.Prefix);
  get(j, "delimiter", v.Delimiter);
}

void to_json(jsonw::Json& j, const ListFileNamesResponse& v) {
  j = {{"files", orNull(v.Files)},
       {"nextFileName", v.NextFileName ? jsonw::Json(*v.NextFileName) : jsonw::Json(nullptr)},
       {"nextFileId", v.NextFileID ? jsonw::Json(*v.NextFileID) : jsonw::Json(nullptr)}};
}
void from_json(const jsonw::Json& j, ListFileNamesResponse& v) {
  get(j, "files", v.Files);
  std::string s;
  if (j.is_object() && j.contains("nextFileName") && !j.at("nextFileName").is_null()) {
    j.at("nextFileName").get_to(s);
    v.NextFileName = s;
  }
  if (j.is_object() && j.contains("nextFileId") && !j.at("nextFileId").is_null()) {
    j.at("nextFileId").get_to(s);
    v.NextFileID = s;
  }
}

void to_json(jsonw::Json& j, const GetUploadURLRequest& v) { j = {{"bucketId", v.BucketID}}; }
void from_json(const jsonw::Json& j, GetUploadURLRequest& v) { get(j, "bucketId", v.BucketID); }

void to_json(jsonw::Json& j, const GetUploadURLResponse& v) {
  j = {{"bucketId", v.BucketID}, {"uploadUrl", v.UploadURL}, {"authorizationToken", v.AuthorizationToken}};
}
void from_json(const jsonw::Json& j, GetUploadURLResponse& v) {
  get(j, "bucketId", v.BucketID);
  get(j, "uploadUrl", v.UploadURL);
  get(j, "authorizationToken", v.AuthorizationToken);
}

void to_json(jsonw::Json& j, const HideFileRequest& v) { j = {{"bucketId", v.BucketID}, {"fileName", v.Name}}; }
void from_json(const jsonw::Json& j, HideFileRequest& v) {
  get(j, "bucketId", v.BucketID);
  get(j, "fileName", v.Name);
}

void to_json(jsonw::Json& j, const DeleteFileRequest& v) { j = {{"fileId", v.ID}, {"fileName", v.Name}}; }
void from_json(const jsonw::Json& j, DeleteFileRequest& v) {
  get(j, "fileId", v.ID);
  get(j, "fileName", v.Name);
}

void to_json(jsonw::Json& j, const CopyFileRequest& v) {
  j = {{"sourceFileId", v.SourceID}, {"fileName", v.Name}};
  opt(j, "range", v.Range);
  opt(j, "metadataDirective", v.MetadataDirective);
  opt(j, "contentType", v.ContentType);
  optc(j, "fileInfo", v.Info_);
  opt(j, "destinationBucketId", v.DestBucketID);
}
void from_json(const jsonw::Json& j, CopyFileRequest& v) {
  get(j, "sourceFileId", v.SourceID);
  get(j, "fileName", v.Name);
  get(j, "range", v.Range);
  get(j, "metadataDirective", v.MetadataDirective);
  get(j, "contentType", v.ContentType);
  get(j, "fileInfo", v.Info_);
  get(j, "destinationBucketId", v.DestBucketID);
}

void to_json(jsonw::Json& j, const GetDownloadAuthorizationRequest& v) {
  j = {{"bucketId", v.BucketID}, {"fileNamePrefix", v.FileNamePrefix}, {"validDurationInSeconds", v.ValidDurationInSeconds}};
  opt(j, "b2ContentDisposition", v.B2ContentDisposition);
}
void from_json(const jsonw::Json& j, GetDownloadAuthorizationRequest& v) {
  get(j, "bucketId", v.BucketID);
  get(j, "fileNamePrefix", v.FileNamePrefix);
  get(j, "validDurationInSeconds", v.ValidDurationInSeconds);
  get(j, "b2ContentDisposition", v.B2ContentDisposition);
}

void to_json(jsonw::Json& j, const GetDownloadAuthorizationResponse& v) {
  j = {{"bucketId", v.BucketID}, {"fileNamePrefix", v.FileNamePrefix}, {"authorizationToken", v.AuthorizationToken}};
}
void from_json(const jsonw::Json& j, GetDownloadAuthorizationResponse& v) {
  get(j, "bucketId", v.BucketID);
  get(j, "fileNamePrefix", v.FileNamePrefix);
  get(j, "authorizationToken", v.AuthorizationToken);
}

void to_json(jsonw::Json& j, const StartLargeFileRequest& v) {
  j = {{"bucketId", v.BucketID}, {"fileName", v.Name}, {"contentType", v.ContentType}, {"fileInfo", orNull(v.Info_)}};
}
void from_json(const jsonw::Json& j, StartLargeFileRequest& v) {
  get(j, "bucketId", v.BucketID);
  get(j, "fileName", v.Name);
  get(j, "contentType", v.ContentType);
  get(j, "fileInfo", v.Info_);
}

void to_json(jsonw::Json& j, const StartLargeFileResponse& v) {
  j = {{"fileId", v.ID},           {"fileName", v.Name},          {"accountId", v.AccountID},
       {"bucketId", v.BucketID},   {"contentType", v.ContentType}, {"fileInfo", orNull(v.Info_)},
       {"uploadTimestamp", v.UploadTimestamp}};
}
void from_json(const jsonw::Json& j, StartLargeFileResponse& v) {
  get(j, "fileId", v.ID);
  get(j, "fileName", v.Name);
  get(j, "accountId", v.AccountID);
  get(j, "bucketId", v.BucketID);
  get(j, "contentType", v.ContentType);
  get(j, "fileInfo", v.Info_);
  getTime(j, "uploadTimestamp", v.UploadTimestamp);
}

void to_json(jsonw::Json& j, const GetUploadPartURLRequest& v) { j = {{"fileId", v.ID}}; }
void from_json(const jsonw::Json& j, GetUploadPartURLRequest& v) { get(j, "fileId", v.ID); }

void to_json(jsonw::Json& j, const GetUploadPartURLResponse& v) {
  j = {{"fileId", v.ID}, {"uploadUrl", v.UploadURL}, {"authorizationToken", v.AuthorizationToken}};
}
void from_json(const jsonw::Json& j, GetUploadPartURLResponse& v) {
  get(j, "fileId", v.ID);
  get(j, "uploadUrl", v.UploadURL);
  get(j, "authorizationToken", v.AuthorizationToken);
}

void to_json(jsonw::Json& j, const UploadPartResponse& v) {
  j = {{"fileId", v.ID}, {"partNumber", v.PartNumber}, {"contentLength", v.Size}, {"contentSha1", v.SHA1}};
}
void from_json(const jsonw::Json& j, UploadPartResponse& v) {
  get(j, "fileId", v.ID);
  get(j, "partNumber", v.PartNumber);
  get(j, "contentLength", v.Size);
  get(j, "contentSha1", v.SHA1);
}

void to_json(jsonw::Json& j, const FinishLargeFileRequest& v) { j = {{"fileId", v.ID}, {"partSha1Array", orNull(v.SHA1s)}}; }
void from_json(const jsonw::Json& j, FinishLargeFileRequest& v) {
  get(j, "fileId", v.ID);
  get(j, "partSha1Array", v.SHA1s);
}

void to_json(jsonw::Json& j, const CancelLargeFileRequest& v) { j = {{"fileId", v.ID}}; }
void from_json(const jsonw::Json& j, CancelLargeFileRequest& v) { get(j, "fileId", v.ID); }

void to_json(jsonw::Json& j, const CancelLargeFileResponse& v) {
  j = {{"fileId", v.ID}, {"fileName", v.Name}, {"accountId", v.AccountID}, {"bucketId", v.BucketID}};
}
void from_json(const jsonw::Json& j, CancelLargeFileResponse& v) {
  get(j, "fileId", v.ID);
  get(j, "fileName", v.Name);
  get(j, "accountId", v.AccountID);
  get(j, "bucketId", v.BucketID);
}

}  // namespace zorvex::backend::b2::api

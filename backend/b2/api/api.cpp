/*
 * Turns the B2 API records into JSON and back, and converts timestamps to and from milliseconds
 * and file name suffixes. Each record has one table of fields, which writeRecord and readRecord
 * walk in order; the overloads of isEmpty, out and in decide per member type how a value is
 * skipped, written or read. Nested records and timestamps go through their own to_json and
 * from_json, so one call handles a whole tree. AddVersion and RemoveVersion share splitExt, so
 * both agree on where a suffix sits. Service errors travel as a ServiceError node inside an Error,
 * from which AsServiceError recovers the record.
 */
#include "backend/b2/api/api.h"

#include <cstdio>
#include <limits>
#include <stdexcept>

#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::b2::api {
namespace {

// ---- one field table per record ----
//
// A record's JSON is its table: each field's key, its member and whether it is optional. Writing:
// an optional field is left out when empty; any other field is always written, an empty map or
// list (and an absent text) as null. Reading: unknown keys are ignored, an absent or null value
// leaves the member as it was; a timestamp that is present must decode (null fails it).

template <class R, class M>
struct Field {
  // The key is a bare pointer that is not copied, so it must outlive the Field; the tables pass
  // string literals.
  const char* key;
  M R::*member;
  bool optional;
};
template <class R, class M>
constexpr Field<R, M> F(const char* key, M R::*member) {
  return {key, member, false};
}
template <class R, class M>
constexpr Field<R, M> Opt(const char* key, M R::*member) {
  return {key, member, true};
}

// writeRecord compiles this call for every field, optional or not, because the optional flag is a
// runtime value. Each member type therefore needs a usable overload, even if no table marks it
// optional.
template <class M>
bool isEmpty(const M& v) {
  if constexpr (requires { v.empty(); }) {
    return v.empty();  // texts, maps and lists
  } else {
    return false;  // records are never optional
  }
}
// Zero counts as empty, so an optional number such as maxFileCount cannot be sent as an explicit
// 0: the key is left out instead.
inline bool isEmpty(int64_t v) { return v == 0; }
inline bool isEmpty(const Timestamp& t) { return t.IsZero(); }
inline bool isEmpty(const std::optional<std::string>& v) { return !v; }
inline bool isEmpty(const jsonw::Json& v) { return v.is_null(); }

// The overloads of out must stay above writeRecord. Its call depends on the member type, and for
// standard library types argument-dependent lookup would not search this namespace for an overload
// declared later.
template <class M>
jsonw::Json out(const M& v) {
  return jsonw::Json(v);  // texts, numbers, timestamps, records, raw JSON
}
template <class V>
jsonw::Json out(const std::map<std::string, V>& v) {
  return v.empty() ? jsonw::Json(nullptr) : jsonw::Json(v);
}
template <class V>
jsonw::Json out(const std::vector<V>& v) {
  return v.empty() ? jsonw::Json(nullptr) : jsonw::Json(v);
}
inline jsonw::Json out(const std::optional<std::string>& v) { return v ? jsonw::Json(*v) : jsonw::Json(nullptr); }

// Skipping null keeps the value the member already had, which is its default when the record was
// freshly constructed.
template <class M>
void in(const jsonw::Json& j, M& v) {
  if (!j.is_null()) j.get_to(v);
}
// There is no null test here on purpose of the format: null reaches from_json, which throws
// because it is not an integer.
inline void in(const jsonw::Json& j, Timestamp& t) { from_json(j, t); }
inline void in(const jsonw::Json& j, std::optional<std::string>& v) {
  if (!j.is_null()) v = j.get<std::string>();
}
// Raw JSON is taken as it stands, so a null here does replace an earlier value, unlike in the
// other overloads that skip it.
inline void in(const jsonw::Json& j, jsonw::Json& v) { v = j; }

// The fold over the comma operator runs one lambda per field, left to right in table order. The
// lambda is needed because an if statement cannot stand inside a fold expression.
template <class R, class... M>
void writeRecord(jsonw::Json& j, const R& r, const Field<R, M>&... fields) {
  // Starting from an object, not from null, makes a record whose fields are all left out encode as
  // {}.
  j = jsonw::Json::object();
  (
      [&] {
        if (!fields.optional || !isEmpty(r.*fields.member)) j[fields.key] = out(r.*fields.member);
      }(),
      ...);
}

template <class R, class... M>
void readRecord(const jsonw::Json& j, R& r, const Field<R, M>&... fields) {
  // A value that is not an object is ignored without an error and leaves r untouched, so callers
  // cannot tell it from an empty object. If a field throws, the fields before it in the table have
  // already been assigned.
  if (!j.is_object()) return;
  (
      [&] {
        if (auto it = j.find(fields.key); it != j.end()) in(*it, r.*fields.member);
      }(),
      ...);
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and the leap
  // day falls at the end. Worked through for 2019-08-22: era 5, yoe 19, doy 174, doe 7113, and 5 *
  // 146097 + 7113 - 719468 = 18130.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down; yoe
  // then stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Parses exactly n digits at s[pos..]; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  // The caller must ensure that pos + n lies within s, as nothing here checks it. A valid result
  // is never negative, so -1 is unambiguous.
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
  // The npos test has to come first, since substr(npos) would throw. A dot before the leaf belongs
  // to a directory: "a.d/file" has no extension. "x.tar.gz" splits into "x.tar" and ".gz", and
  // ".profile" into an empty base and ".profile". The returned views point into remote and must
  // not outlive it.
  if (dot == std::string_view::npos || dot < leaf) return {remote, {}};
  return {remote.substr(0, dot), remote.substr(dot)};
}

constexpr size_t kSuffixLen = 23;  // "-v2019-08-22-134506-789"

}  // namespace

std::string ServiceError::Message() const { return gofmt::Sprintf("%s (%d %s)", r_.Message, r_.Status, r_.Code); }

Error NewServiceError(ErrorRecord r) { return Error(std::make_shared<ServiceError>(std::move(r))); }

// The pointer refers to the record inside the error node, so it is valid only while some Error
// keeps that node alive.
const ErrorRecord* AsServiceError(const Error& err) {
  const ServiceError* e = errors::As<ServiceError>(err);
  return e == nullptr ? nullptr : &e->record();
}

Timestamp Timestamp::FromMillis(int64_t ms) {
  int64_t sec = ms / 1000;
  // Splitting off the seconds first keeps the nanosecond product below one billion in size, where
  // multiplying all of ms by 1000000 could overflow. For -1500 this gives sec -1 and rem -500.
  int64_t rem = ms % 1000;  // keeps the sign of ms; Time::Unix normalises
  return Timestamp(Time::Unix(sec, rem * 1000000));
}

int64_t Timestamp::Millis() const {
  // Nanoseconds since the epoch divided by a million, truncated toward zero, without the
  // nanosecond count's overflow outside 1678-2262.
  int64_t sec = t_.UnixSec();
  int64_t ns = t_.Nanosecond();
  // Before the epoch the seconds are rounded down and the nanoseconds count upward, so both are
  // moved to the same sign before dividing. For -1500 ms, sec -2 and ns 500000000 become -1 and
  // -500000000, giving -1000 - 500. Without this step, half a millisecond before the epoch would
  // yield -1 instead of 0.
  if (sec < 0 && ns > 0) {
    sec += 1;
    ns -= 1000000000;
  }
  return sec * 1000 + ns / 1000000;
}

// At 13:45:06.789 on 2019-08-22, "dir/a.txt" becomes "dir/a-v2019-08-22-134506-789.txt".
// RemoveVersion reads the digits as UTC, so the pair restores the same instant only when this
// time's zone is UTC.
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
  // The length test must precede the indexing and the substr below, which would otherwise run off
  // the front of a short name.
  if (base.size() < kSuffixLen || base[base.size() - 4] != '-') return unchanged;
  std::string_view s = base.substr(base.size() - kSuffixLen);
  // -vYYYY-MM-DD-HHMMSS-mmm
  if (s[0] != '-' || s[1] != 'v' || s[6] != '-' || s[9] != '-' || s[12] != '-') return unchanged;
  int year = digits(s, 2, 4), month = digits(s, 7, 2), day = digits(s, 10, 2);
  int hour = digits(s, 13, 2), minute = digits(s, 15, 2), second = digits(s, 17, 2), ms = digits(s, 20, 3);
  // A failed digits call returns -1, which these lower bounds reject along with values out of
  // range. Hours, minutes and seconds may be 0, but month and day may not.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59 || ms < 0) {
    return unchanged;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int dim = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
  // Without this check an impossible date would roll over: 2019-02-29 would be read as 1 March.
  // Instead the name counts as having no version.
  if (day > dim) return unchanged;
  int64_t secs = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                 hour * 3600 + minute * 60 + second;
  Timestamp t(Time::Unix(secs, static_cast<int64_t>(ms) * 1000000));
  // Only the last suffix is cut off, so a name that carries two keeps the first one.
  return {t, std::string(base.substr(0, base.size() - kSuffixLen)) + std::string(ext)};
}

// An unset time has no special form here; it is written as the number Millis gives, not as null.
void to_json(jsonw::Json& j, const Timestamp& t) { j = t.Millis(); }

void from_json(const jsonw::Json& j, Timestamp& t) {
  // Unsigned values are tested on their own because one above the int64 maximum, such as
  // 9223372036854775808, would wrap when read as int64_t. Both throws come before the assignment,
  // so a failure leaves t unchanged.
  if (j.is_number_unsigned()) {
    if (j.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw std::out_of_range("timestamp out of range");
    }
  } else if (!j.is_number_integer()) {
    throw std::invalid_argument("timestamp is not an integer: " + j.dump());
  }
  t = Timestamp::FromMillis(j.get<int64_t>());
}

// The tables, in the order of the records in api.h.
#define ZX_B2_RECORD(T, ...)                                                        \
  void to_json(jsonw::Json& j, const T& v) { writeRecord(j, v, __VA_ARGS__); }     \
  void from_json(const jsonw::Json& j, T& v) { readRecord(j, v, __VA_ARGS__); }

// A member added to a record in api.h does not reach the wire until its table lists it. Choosing F
// or Opt changes what is sent: an empty Info_ goes out as "fileInfo": null in
// StartLargeFileRequest, but the key is missing in CopyFileRequest. Keys also differ between
// similar records, as Size is "size" in File and "contentLength" in FileInfo.
ZX_B2_RECORD(ErrorRecord, F("status", &ErrorRecord::Status), F("code", &ErrorRecord::Code),
             F("message", &ErrorRecord::Message))
ZX_B2_RECORD(Allowed, F("bucketId", &Allowed::BucketID), F("bucketName", &Allowed::BucketName),
             F("capabilities", &Allowed::Capabilities), F("namePrefix", &Allowed::NamePrefix))
ZX_B2_RECORD(AuthorizeAccountResponse, F("absoluteMinimumPartSize", &AuthorizeAccountResponse::AbsoluteMinimumPartSize),
             F("accountId", &AuthorizeAccountResponse::AccountID), F("allowed", &AuthorizeAccountResponse::Allowed_),
             F("apiUrl", &AuthorizeAccountResponse::APIURL),
             F("authorizationToken", &AuthorizeAccountResponse::AuthorizationToken),
             F("downloadUrl", &AuthorizeAccountResponse::DownloadURL),
             F("minimumPartSize", &AuthorizeAccountResponse::MinimumPartSize),
             F("recommendedPartSize", &AuthorizeAccountResponse::RecommendedPartSize))
ZX_B2_RECORD(Bucket, F("bucketId", &Bucket::ID), F("accountId", &Bucket::AccountID), F("bucketName", &Bucket::Name),
             F("bucketType", &Bucket::Type))
ZX_B2_RECORD(ListBucketsRequest, F("accountId", &ListBucketsRequest::AccountID),
             Opt("bucketId", &ListBucketsRequest::BucketID), Opt("bucketName", &ListBucketsRequest::BucketName),
             Opt("bucketTypes", &ListBucketsRequest::BucketTypes))
ZX_B2_RECORD(ListBucketsResponse, F("buckets", &ListBucketsResponse::Buckets))
ZX_B2_RECORD(CreateBucketRequest, F("accountId", &CreateBucketRequest::AccountID),
             F("bucketName", &CreateBucketRequest::Name), F("bucketType", &CreateBucketRequest::Type))
ZX_B2_RECORD(DeleteBucketRequest, F("bucketId", &DeleteBucketRequest::ID),
             F("accountId", &DeleteBucketRequest::AccountID))
ZX_B2_RECORD(File, F("fileId", &File::ID), F("fileName", &File::Name), F("action", &File::Action),
             F("size", &File::Size), F("uploadTimestamp", &File::UploadTimestamp), F("contentSha1", &File::SHA1),
             F("contentType", &File::ContentType), F("fileInfo", &File::Info_))
ZX_B2_RECORD(FileInfo, F("fileId", &FileInfo::ID), F("fileName", &FileInfo::Name), F("action", &FileInfo::Action),
             F("accountId", &FileInfo::AccountID), F("bucketId", &FileInfo::BucketID),
             F("contentLength", &FileInfo::Size), F("uploadTimestamp", &FileInfo::UploadTimestamp),
             F("contentSha1", &FileInfo::SHA1), F("contentType", &FileInfo::ContentType),
             F("fileInfo", &FileInfo::Info_))
ZX_B2_RECORD(ListFileNamesRequest, F("bucketId", &ListFileNamesRequest::BucketID),
             Opt("startFileName", &ListFileNamesRequest::StartFileName),
             Opt("maxFileCount", &ListFileNamesRequest::MaxFileCount),
             Opt("startFileId", &ListFileNamesRequest::StartFileID), Opt("prefix", &ListFileNamesRequest::Prefix),
             Opt("delimiter", &ListFileNamesRequest::Delimiter))
ZX_B2_RECORD(ListFileNamesResponse, F("files", &ListFileNamesResponse::Files),
             F("nextFileName", &ListFileNamesResponse::NextFileName),
             F("nextFileId", &ListFileNamesResponse::NextFileID))
ZX_B2_RECORD(GetUploadURLRequest, F("bucketId", &GetUploadURLRequest::BucketID))
ZX_B2_RECORD(GetUploadURLResponse, F("bucketId", &GetUploadURLResponse::BucketID),
             F("uploadUrl", &GetUploadURLResponse::UploadURL),
             F("authorizationToken", &GetUploadURLResponse::AuthorizationToken))
ZX_B2_RECORD(HideFileRequest, F("bucketId", &HideFileRequest::BucketID), F("fileName", &HideFileRequest::Name))
ZX_B2_RECORD(DeleteFileRequest, F("fileId", &DeleteFileRequest::ID), F("fileName", &DeleteFileRequest::Name))
ZX_B2_RECORD(CopyFileRequest, F("sourceFileId", &CopyFileRequest::SourceID), F("fileName", &CopyFileRequest::Name),
             Opt("range", &CopyFileRequest::Range), Opt("metadataDirective", &CopyFileRequest::MetadataDirective),
             Opt("contentType", &CopyFileRequest::ContentType), Opt("fileInfo", &CopyFileRequest::Info_),
             Opt("destinationBucketId", &CopyFileRequest::DestBucketID))
ZX_B2_RECORD(GetDownloadAuthorizationRequest, F("bucketId", &GetDownloadAuthorizationRequest::BucketID),
             F("fileNamePrefix", &GetDownloadAuthorizationRequest::FileNamePrefix),
             F("validDurationInSeconds", &GetDownloadAuthorizationRequest::ValidDurationInSeconds),
             Opt("b2ContentDisposition", &GetDownloadAuthorizationRequest::B2ContentDisposition))
ZX_B2_RECORD(GetDownloadAuthorizationResponse, F("bucketId", &GetDownloadAuthorizationResponse::BucketID),
             F("fileNamePrefix", &GetDownloadAuthorizationResponse::FileNamePrefix),
             F("authorizationToken", &GetDownloadAuthorizationResponse::AuthorizationToken))
ZX_B2_RECORD(StartLargeFileRequest, F("bucketId", &StartLargeFileRequest::BucketID),
             F("fileName", &StartLargeFileRequest::Name), F("contentType", &StartLargeFileRequest::ContentType),
             F("fileInfo", &StartLargeFileRequest::Info_))
ZX_B2_RECORD(StartLargeFileResponse, F("fileId", &StartLargeFileResponse::ID),
             F("fileName", &StartLargeFileResponse::Name), F("accountId", &StartLargeFileResponse::AccountID),
             F("bucketId", &StartLargeFileResponse::BucketID),
             F("contentType", &StartLargeFileResponse::ContentType), F("fileInfo", &StartLargeFileResponse::Info_),
             F("uploadTimestamp", &StartLargeFileResponse::UploadTimestamp))
ZX_B2_RECORD(GetUploadPartURLRequest, F("fileId", &GetUploadPartURLRequest::ID))
ZX_B2_RECORD(GetUploadPartURLResponse, F("fileId", &GetUploadPartURLResponse::ID),
             F("uploadUrl", &GetUploadPartURLResponse::UploadURL),
             F("authorizationToken", &GetUploadPartURLResponse::AuthorizationToken))
ZX_B2_RECORD(UploadPartResponse, F("fileId", &UploadPartResponse::ID),
             F("partNumber", &UploadPartResponse::PartNumber), F("contentLength", &UploadPartResponse::Size),
             F("contentSha1", &UploadPartResponse::SHA1))
ZX_B2_RECORD(FinishLargeFileRequest, F("fileId", &FinishLargeFileRequest::ID),
             F("partSha1Array", &FinishLargeFileRequest::SHA1s))
ZX_B2_RECORD(CancelLargeFileRequest, F("fileId", &CancelLargeFileRequest::ID))
ZX_B2_RECORD(CancelLargeFileResponse, F("fileId", &CancelLargeFileResponse::ID),
             F("fileName", &CancelLargeFileResponse::Name), F("accountId", &CancelLargeFileResponse::AccountID),
             F("bucketId", &CancelLargeFileResponse::BucketID))
#undef ZX_B2_RECORD

}  // namespace zorvex::backend::b2::api

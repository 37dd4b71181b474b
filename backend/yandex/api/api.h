#pragma once
// The wire records of the Yandex Disk REST API (JSON over HTTPS under "/v1/disk"). Every service
// path starts with "disk:". Fields a reply leaves out (or sends as null) keep their defaults; a
// field of the wrong kind fails the decoding of the whole reply ("json: …" from the REST client).
//
// Thread-safety: plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/rest/jsonrec.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::yandex::api {

// A sort order of a listing: "name", "path", "created", "modified" or "size", "-" in front for
// descending; the empty text is the service's default.
class SortMode {
 public:
  static SortMode Default() { return SortMode(""); }
  static SortMode ByName() { return SortMode("name"); }
  static SortMode ByPath() { return SortMode("path"); }
  static SortMode ByCreated() { return SortMode("created"); }
  static SortMode ByModified() { return SortMode("modified"); }
  static SortMode BySize() { return SortMode("size"); }
  // The same order the other way round.
  SortMode Reverse() const { return mode_.starts_with("-") ? SortMode(mode_.substr(1)) : SortMode("-" + mode_); }
  const std::string& String() const { return mode_; }
  // From the raw JSON token: one leading and one trailing double quote removed when both are there.
  static SortMode FromRawJSON(std::string raw);

 private:
  explicit SortMode(std::string m) : mode_(std::move(m)) {}
  std::string mode_;
};

struct ResourceInfoResponse;

// The contents of a directory ("_embedded").
struct ResourceListResponse {
  SortMode Sort = SortMode::Default();      // "sort"
  std::string PublicKey;                    // "public_key"
  std::vector<ResourceInfoResponse> Items;  // "items"
  std::string Path;                         // "path"
  std::optional<uint64_t> Limit;            // "limit"
  std::optional<uint64_t> Offset;           // "offset"
  std::optional<uint64_t> Total;            // "total"
};

// One file or directory.
struct ResourceInfoResponse {
  std::string PublicKey;                              // "public_key"
  std::string Name;                                   // "name"
  std::string Created;                                // "created"
  jsonw::Json CustomProperties = jsonw::Json::object();  // "custom_properties"
  std::string Preview;                                // "preview"
  std::string PublicURL;                              // "public_url"
  std::string OriginPath;                             // "origin_path"
  std::string Modified;                               // "modified", RFC 3339
  std::string Path;                                   // "path"
  std::string Md5;                                    // "md5"
  std::string ResourceType;                           // "type": "dir" or "file"
  std::string MimeType;                               // "mime_type"
  int64_t Size = 0;                                   // "size"
  std::optional<ResourceListResponse> Embedded;       // "_embedded"
};

void from_json(const jsonw::Json& j, ResourceInfoResponse& v);
void from_json(const jsonw::Json& j, ResourceListResponse& v);
// The same record decoded from the text without a document tree (listing pages hold thousands of
// items): the same fields, and a failure wherever from_json fails ("json: …"). Custom properties
// keep their text, number and boolean values; an object or array value stands as null.
::zorvex::Error DecodeResourceInfo(std::string_view text, ResourceInfoResponse& out);

// A link the service hands out: an operation's status, a download or an upload address.
struct AsyncInfo {
  std::string HRef;    // "href", absolute
  std::string Method;  // "method"
  bool Templated = false;  // "templated"
};
void from_json(const jsonw::Json& j, AsyncInfo& v);

// The state of an operation: "success", "failure" or a state still in progress.
struct AsyncStatus {
  std::string Status;  // "status"
};
void from_json(const jsonw::Json& j, AsyncStatus& v);

struct DiskInfo {
  int64_t TotalSpace = 0;  // "total_space"
  int64_t UsedSpace = 0;   // "used_space"
  int64_t TrashSize = 0;   // "trash_size"
};
void from_json(const jsonw::Json& j, DiskInfo& v);

// The body that sets custom properties: {"custom_properties": {name: value}}.
struct CustomPropertyResponse {
  jsonw::Json CustomProperties = jsonw::Json::object();  // "custom_properties"
};
void to_json(jsonw::Json& j, const CustomPropertyResponse& v);

// The body of a failed call.
struct ErrorResponse {
  std::string ErrorName;    // "error", such as "DiskNotFoundError"
  std::string Description;  // "description"
  std::string Message;      // "message"
  int StatusCode = 0;       // "StatusCode"
};
void from_json(const jsonw::Json& j, ErrorResponse& v);

// The service's error as an error value, found in a chain with errors::As<ServiceError>; its text
// is "[%d - %s] %s (%s)" with the status code, the error name, the description and the message.
std::string ErrorText(const ErrorResponse& r);
using ServiceError = rest::json::RecordError<ErrorResponse, &ErrorText>;
::zorvex::Error NewServiceError(ErrorResponse r);
// Whether err is (or wraps) the service's error of that name.
bool IsServiceError(const ::zorvex::Error& err, std::string_view name);

}  // namespace zorvex::backend::yandex::api

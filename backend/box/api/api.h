#pragma once
// The wire records of the box service (content API version 2.0): the JSON bodies of its requests
// and answers, the form of its times and its error record. Records hold no behaviour beyond the
// few methods below.
//
// Decoding: keys an answer carries beyond a record's fields are ignored; a field it leaves out (or
// sends as null) keeps its default, except a `Time`, which must be a time text when present: null
// or any other value fails the decoding of the whole answer ("json: parsing time …"). Sizes are
// sent as JSON numbers that may carry a fraction: they are truncated toward zero.
//
// Encoding: request records are written with their keys in the order of their fields; the fields
// marked "left out when empty" are not written when empty.
//
// Thread-safety: plain values.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::box::api {

// The service's time form: RFC 3339 at whole seconds in the instant's own zone ("Z" for UTC,
// otherwise "+hh:mm"/"-hh:mm"), any fraction of a second left out.
std::string FormatTime(Time t);
// Exactly that form ("2006-01-02T15:04:05Z" or "2006-01-02T15:04:05-07:00"); nothing for any other
// text (fractions included).
std::optional<Time> ParseTime(std::string_view s);

struct Parent {
  std::string ID;  // "id"
};

struct SharedLink {
  std::string URL;     // "url", left out when empty
  std::string Access;  // "access", left out when empty
};

// One file or folder.
struct Item {
  std::string Type;        // "type": "file", "folder" (others are skipped by listings)
  std::string ID;          // "id"
  std::string SequenceID;  // "sequence_id"
  std::string Etag;        // "etag"
  std::string SHA1;        // "sha1": hex
  std::string Name;        // "name"
  double Size = 0;         // "size"
  Time CreatedAt;          // "created_at"
  Time ModifiedAt;         // "modified_at"
  Time ContentCreatedAt;   // "content_created_at"
  Time ContentModifiedAt;  // "content_modified_at"
  std::string ItemStatus;  // "item_status": "active" for a live item
  SharedLink Link;         // "shared_link"

  // ContentModifiedAt unless it is the zero time, else ModifiedAt.
  Time ModTime() const { return ContentModifiedAt.IsZero() ? ModifiedAt : ContentModifiedAt; }
  // Size truncated toward zero.
  int64_t Bytes() const { return static_cast<int64_t>(Size); }
};

struct Order {
  std::string By;         // "by"
  std::string Direction;  // "direction"
};

// A page of a folder listing; also the answer of an upload and of a session's commit.
struct FolderItems {
  int64_t TotalCount = 0;      // "total_count"
  std::vector<Item> Entries;   // "entries"
  int64_t Offset = 0;          // "offset"
  int64_t Limit = 0;           // "limit"
  std::vector<Order> Orders;   // "order"
  std::string NextMarker;      // "next_marker" (marker paging; empty on the last page)
};

// The body of a failed call, and the error value it becomes (found with errors::As<api::Error>).
class Error final : public ErrorNode {
 public:
  std::string Type;                        // "type"
  int64_t Status = 0;                      // "status"
  std::string Code;                        // "code": "not_found", "trashed", "parts_mismatch" …
  std::optional<std::string> ContextInfo;  // "ContextInfo" as raw JSON text, when present
  std::string HelpURL;                     // "help_url"
  std::string Message_;                    // "message"
  std::string RequestID;                   // "request_id"

  // "Error %q (%d)" with Code and Status, then ": " and the message when there is one, then, with
  // context information, " (%+v)" of its raw bytes (decimal byte values in square brackets).
  std::string Message() const override;
};

// Request bodies.
struct CreateFolder {
  std::string Name;  // "name"
  Parent Parent_;    // "parent"
};
using CopyFile = CreateFolder;        // "name", "parent"
using UpdateFileMove = CreateFolder;  // "name", "parent"
struct UpdateFileModTime {
  Time ContentModifiedAt;  // "content_modified_at"
};
struct CreateSharedLink {
  SharedLink Link;  // "shared_link" (always written, {} when both fields are empty)
};
struct UploadFile {
  std::string Name;        // "name"
  Parent Parent_;          // "parent"
  Time ContentCreatedAt;   // "content_created_at"
  Time ContentModifiedAt;  // "content_modified_at"
};
struct UploadSessionRequest {
  std::string FolderID;  // "folder_id", left out when empty
  int64_t FileSize = 0;  // "file_size"
  std::string FileName;  // "file_name", left out when empty
};

// Upload sessions.
struct SessionEndpoints {
  std::string ListParts, Commit, UploadPart, Status, Abort;  // "list_parts" "commit" "upload_part" "status" "abort"
};
struct UploadSessionResponse {
  int64_t TotalParts = 0;         // "total_parts"
  int64_t PartSize = 0;           // "part_size"
  SessionEndpoints Endpoints;     // "session_endpoints"
  Time SessionExpiresAt;          // "session_expires_at"
  std::string ID;                 // "id"
  std::string Type;               // "type"
  int64_t NumPartsProcessed = 0;  // "num_parts_processed"
};
struct Part {
  std::string PartID;  // "part_id"
  int64_t Offset = 0;  // "offset"
  int64_t Size = 0;    // "size"
  std::string Sha1;    // "sha1"
};
struct UploadPartResponse {
  Part Part_;  // "part"
};
struct CommitAttributes {
  Time ContentCreatedAt;   // "content_created_at"
  Time ContentModifiedAt;  // "content_modified_at"
};
struct CommitUpload {
  std::vector<Part> Parts;      // "parts"
  CommitAttributes Attributes;  // "attributes"
};

// The fields asked for on item requests.
inline constexpr std::string_view kItemFieldList =
    "type,id,sequence_id,etag,sha1,name,size,created_at,modified_at,content_created_at,content_modified_at,"
    "item_status,shared_link";

// Decoding (throws std::exception on a value of the wrong kind, which rest::DecodeJSON reports).
void from_json(const jsonw::Json& j, Parent& v);
void from_json(const jsonw::Json& j, SharedLink& v);
void from_json(const jsonw::Json& j, Item& v);
void from_json(const jsonw::Json& j, Order& v);
void from_json(const jsonw::Json& j, FolderItems& v);
void from_json(const jsonw::Json& j, Error& v);
void from_json(const jsonw::Json& j, SessionEndpoints& v);
void from_json(const jsonw::Json& j, UploadSessionResponse& v);
void from_json(const jsonw::Json& j, Part& v);
void from_json(const jsonw::Json& j, UploadPartResponse& v);

// Decodes a folder listing page straight from the text, without a document tree: the same record
// and the same outcome (success or failure) as the JSON decoding of a FolderItems; failures are
// "json: …" and the time error.
::zorvex::Error DecodeFolderItems(std::string_view text, FolderItems& out);

// Encoding, keys in field order.
jsonw::OrderedJson ToJSON(const CreateFolder& v);
jsonw::OrderedJson ToJSON(const UpdateFileModTime& v);
jsonw::OrderedJson ToJSON(const CreateSharedLink& v);
jsonw::OrderedJson ToJSON(const UploadFile& v);
jsonw::OrderedJson ToJSON(const UploadSessionRequest& v);
jsonw::OrderedJson ToJSON(const Part& v);
jsonw::OrderedJson ToJSON(const CommitUpload& v);

}  // namespace zorvex::backend::box::api

#pragma once
// The wire records of the premiumize.me JSON API. Every reply begins with "status" and "message";
// a "status" other than "success" is a refusal, also under HTTP status 200. The backend only
// decodes them. Members a reply leaves out (or sends as null) keep their defaults; members this
// side does not know are skipped; a member of the wrong kind fails the reply ("json: …").
//
// Thread-safety: plain values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/rest/jsonrec.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::premiumizeme::api {

// The part common to every reply.
struct Response {
  std::string Message;  // "message"
  std::string Status;   // "status"

  // "%s: %s" with Status and Message.
  std::string Error() const;
  // No error when Status is exactly "success", else this record as a ServiceError.
  ::zorvex::Error AsErr() const;
};
void from_json(const jsonw::Json& j, Response& v);

// A Response as an error value; found in a chain with errors::As<ServiceError>.
class ServiceError final : public rest::json::RecordError<Response, &Response::Error> {
 public:
  using RecordError::RecordError;
  const Response& response() const { return record(); }
};
::zorvex::Error NewServiceError(Response r);

struct FolderCreateResponse : Response {
  std::string ID;  // "id": the new folder's ID
};
void from_json(const jsonw::Json& j, FolderCreateResponse& v);

struct Breadcrumb {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string ParentID;  // "parent_id"
};
void from_json(const jsonw::Json& j, Breadcrumb& v);

// One entry of a folder listing.
struct Item {
  std::vector<Breadcrumb> Breadcrumbs;  // "breadcrumbs"
  int64_t CreatedAt = 0;                // "created_at": Unix seconds
  std::string ID;                       // "id"
  std::string Link;                     // "link": a file's download address
  std::string Name;                     // "name"
  int64_t Size = 0;                     // "size": bytes
  std::string StreamLink;               // "stream_link"
  std::string Type;                     // "type": "folder" or "file"
  std::string TranscodeStatus;          // "transcode_status"
  std::string IP;                       // "ip"
  std::string MimeType;                 // "mime_type"
};
void from_json(const jsonw::Json& j, Item& v);

struct FolderListResponse : Response {
  std::vector<Item> Content;  // "content"
  std::string Name;           // "name"
  std::string ParentID;       // "parent_id"
};
void from_json(const jsonw::Json& j, FolderListResponse& v);
// Decodes a listing reply straight from the text, without a document tree: the same record and
// the same failures as the JSON decoding above ("json: …" for malformed text or a member of the
// wrong kind). Members it does not know are skipped.
::zorvex::Error DecodeFolderList(std::string_view text, FolderListResponse& out);

// The upload ticket and the address to post the file to.
struct FolderUploadinfoResponse : Response {
  std::string Token;  // "token"
  std::string URL;    // "url"
};
void from_json(const jsonw::Json& j, FolderUploadinfoResponse& v);

struct AccountInfoResponse : Response {
  std::string CustomerID;   // "customer_id"
  double LimitUsed = 0;     // "limit_used"
  int64_t PremiumUntil = 0; // "premium_until"
  double SpaceUsed = 0;     // "space_used"
};
void from_json(const jsonw::Json& j, AccountInfoResponse& v);

}  // namespace zorvex::backend::premiumizeme::api

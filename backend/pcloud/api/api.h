#pragma once
// The wire records of the pcloud service: every reply is a JSON object whose "result" is 0 on
// success (any other value is an error, also under HTTP status 200, with its text in "error"),
// followed by the operation's fields. Times are RFC 1123 texts with a numeric zone
// ("Thu, 21 Nov 2019 10:15:30 +0000"); a time that does not parse fails the decoding of the whole
// reply. Fields a reply leaves out keep their defaults.
//
// Thread-safety: plain values.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fs/rest/jsonrec.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::pcloud::api {

// The "result" and "error" every reply begins with (the service's error record).
struct ErrorRecord {
  int64_t Result = 0;       // "result"; 0 = success
  std::string ErrorString;  // "error"

  // "pcloud error: %s (%d)" with ErrorString and Result.
  std::string Message() const;
  // err when it is set; else this record as a ServiceError when Result is not 0; else no error.
  ::zorvex::Error Update(::zorvex::Error err) const;
};
void from_json(const jsonw::Json& j, ErrorRecord& v);

// The service's error as an error value; found in a chain with errors::As<ServiceError>.
using ServiceError = rest::json::RecordError<ErrorRecord, &ErrorRecord::Message>;
::zorvex::Error NewServiceError(ErrorRecord r);

// The RFC 1123 form with a numeric zone, in the time's own zone; and its parser (nothing for any
// other text).
std::string FormatTime(Time t);
std::optional<Time> ParseTime(std::string_view s);
// A JSON string in that form; the error "parsing time %q: not an RFC 1123 time with a numeric zone".
Result<Time> TimeFromJSON(const jsonw::Json& j);
jsonw::Json TimeToJSON(Time t);

struct Hashes {
  std::string SHA1;  // "sha1"
  std::string MD5;   // "md5"
};
void from_json(const jsonw::Json& j, Hashes& v);

// One file or folder.
struct Item {
  std::string Path;          // "path"
  std::string Name;          // "name"
  Time Created;              // "created"
  bool IsMine = false;       // "ismine"
  bool Thumb = false;        // "thumb"
  Time Modified;             // "modified"
  int64_t Comments = 0;      // "comments"
  std::string ID;            // "id": "d…" for folders, "f…" for files
  bool IsShared = false;     // "isshared"
  bool IsDeleted = false;    // "isdeleted"
  std::string Icon;          // "icon"
  bool IsFolder = false;     // "isfolder"
  int64_t ParentFolderID = 0;  // "parentfolderid"
  int64_t FolderID = 0;        // "folderid"
  int64_t Height = 0;          // "height"
  int64_t FileID = 0;          // "fileid"
  int64_t Width = 0;           // "width"
  uint64_t Hash = 0;           // "hash"
  int64_t Category = 0;        // "category"
  int64_t Size = 0;            // "size"
  std::string ContentType;     // "contenttype"
  std::vector<Item> Contents;  // "contents"

  // Modified, or Created when Modified is the zero time.
  Time ModTime() const { return Modified.IsZero() ? Created : Modified; }
};
void from_json(const jsonw::Json& j, Item& v);

struct ItemResult : ErrorRecord {
  Item Metadata;  // "metadata"
};
void from_json(const jsonw::Json& j, ItemResult& v);

// Decodes a listing reply ("metadata" with its "contents") straight from the text, without a
// document tree: the same result and errors as the JSON decoding of an ItemResult ("json: …"
// for malformed text or a value of the wrong type, the time error for a time that does not
// parse). Keys it does not know are skipped.
::zorvex::Error DecodeItemResult(std::string_view text, ItemResult& out);

struct ChecksumFileResult : ErrorRecord {
  Hashes hashes;  // "sha1", "md5" at the top level
  Item Metadata;  // "metadata"
};
void from_json(const jsonw::Json& j, ChecksumFileResult& v);

struct UploadFileResponse : ErrorRecord {
  std::vector<Item> Items;        // "metadata"
  std::vector<Hashes> Checksums;  // "checksums"
  std::vector<int64_t> Fileids;   // "fileids"
};
void from_json(const jsonw::Json& j, UploadFileResponse& v);

struct GetFileLinkResult : ErrorRecord {
  std::string Dwltag;              // "dwltag"
  uint64_t Hash = 0;               // "hash"
  int64_t Size = 0;                // "size"
  Time Expires;                    // "expires"
  std::string Path;                // "path"
  std::vector<std::string> Hosts;  // "hosts"

  // A link is valid with at least one host and more than 30 seconds left before Expires (now).
  bool IsValid(Time now) const;
  // "https://" + the first host + Path.
  std::string URL() const;
  // The record with its field names: "{Result:0 ErrorString: Dwltag:… Hash:… Size:… Expires:…
  // Path:… Hosts:[h1 h2]}".
  std::string String() const;
};
void from_json(const jsonw::Json& j, GetFileLinkResult& v);

struct UserInfo : ErrorRecord {
  bool Cryptosetup = false;           // "cryptosetup"
  int64_t Plan = 0;                   // "plan"
  bool CryptoSubscription = false;    // "cryptosubscription"
  int64_t PublicLinkQuota = 0;        // "publiclinkquota"
  std::string Email;                  // "email"
  int64_t UserID = 0;                 // "userid"
  int64_t Quota = 0;                  // "quota"
  int64_t TrashRevretentionDays = 0;  // "trashrevretentiondays"
  bool Premium = false;               // "premium"
  bool PremiumLifetime = false;       // "premiumlifetime"
  bool EmailVerified = false;         // "emailverified"
  int64_t UsedQuota = 0;              // "usedquota"
  std::string Language;               // "language"
  bool Business = false;              // "business"
  bool CryptoLifetime = false;        // "cryptolifetime"
  std::string Registered;             // "registered"
  struct Journey {
    bool Claimed = false;  // "claimed"
    struct Steps {
      bool VerifyMail = false;     // "verifymail"
      bool UploadFile = false;     // "uploadfile"
      bool AutoUpload = false;     // "autoupload"
      bool DownloadApp = false;    // "downloadapp"
      bool DownloadDrive = false;  // "downloaddrive"
    } steps;                       // "steps"
  } journey;                       // "journey"
};
void from_json(const jsonw::Json& j, UserInfo& v);

}  // namespace zorvex::backend::pcloud::api

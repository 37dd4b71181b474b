#pragma once
// The records the jottacloud backend exchanges with the service: the XML documents of the file
// service (folders, files, the account's drive with its devices and mountpoints, errors) and the
// JSON records of its JSON API (tokens, device registration, customer record, upload allocation
// and upload reply), with the two value types that have an XML form of their own, Time and Flag.
//
// XML records are read with UnmarshalXML (fs/rest's decoder finds it); elements and attributes a
// record does not know are ignored, missing ones leave their field at its zero value, except that a
// Time element whose text is neither empty nor of the service's form fails the whole document.
// JSON records ignore unknown keys and leave missing (or null) ones at their zero values; a value
// of the wrong kind fails the decoding ("json: …").
//
// Thread-safety: plain values.
#include <cstdint>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/rest/jsonrec.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"
#include "lib/xmlns/xmlns.h"

namespace zorvex::backend::jottacloud::api {

// A point in time in the file service's form: "2019-08-20-T12:34:56Z" in UTC, else with the zone
// as a sign and hhmm ("2019-08-20-T12:34:56+0200"). The zero value is the empty text.
class Time {
 public:
  Time() = default;
  explicit Time(::zorvex::Time t) : t_(t) {}
  const ::zorvex::Time& time() const { return t_; }
  bool IsZero() const { return t_.IsZero(); }

  // The service's form, in the time's own zone.
  std::string String() const;
  // RFC 3339 with whole seconds ("Z" or ±hh:mm), the form the JSON API takes.
  std::string APIString() const;

  // Empty text: the zero time. Any other text must have the service's form exactly, else
  // `parsing time "TEXT" as "2006-01-02-T15:04:05Z0700": cannot parse`.
  static Result<Time> Parse(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) { return a.t_ == b.t_; }

 private:
  ::zorvex::Time t_;
};
// The element's text as a Time (the errors of Parse).
::zorvex::Error UnmarshalXML(const pugi::xml_node& element, Time& t);
// Appends an element named name with the service's form as its text.
void MarshalXML(pugi::xml_node& parent, std::string_view name, const Time& t);

// A boolean attribute that counts as true whenever it is present, whatever its value (the
// service writes deleted="true", and nothing else is looked at).
struct Flag {
  bool value = false;
  explicit operator bool() const { return value; }
};
void UnmarshalXMLAttr(const pugi::xml_attribute& attr, Flag& f);
// Not supported: the value "false" and the error "unimplemented".
std::pair<std::string, ::zorvex::Error> MarshalXMLAttr(const Flag& f);

// ---- file service (XML) ----

struct JottaFile {
  xmlns::Name XMLName;          // the element the record came from ("file")
  std::string Name;             // attribute "name"
  Flag Deleted;                 // attribute "deleted"
  std::string PublicSharePath;  // "publicSharePath"
  std::string State;            // "currentRevision>state"; "COMPLETED" when the content is whole
  Time CreatedAt;               // "currentRevision>created"
  Time ModifiedAt;              // "currentRevision>modified"
  Time Updated;                 // "currentRevision>updated"
  int64_t Size = 0;             // "currentRevision>size"
  std::string MimeType;         // "currentRevision>mime"
  std::string MD5;              // "currentRevision>md5", hex
};

struct JottaFolder {
  xmlns::Name XMLName;
  std::string Name;   // attribute "name"
  Flag Deleted;       // attribute "deleted"
  std::string Path;   // "path": the parent's absolute service path
  Time CreatedAt;     // "created"
  Time ModifiedAt;    // "modified"
  Time Updated;       // "updated"
  std::vector<JottaFolder> Folders;  // "folders>folder"
  std::vector<JottaFile> Files;      // "files>file"
};

struct JottaMountPoint {
  std::string Name;    // "name"
  int64_t Size = 0;    // "size"
  std::string Device;  // "device"
  std::vector<JottaFolder> Folders;
  std::vector<JottaFile> Files;
};

struct JottaDevice {
  std::string Name;         // "name"
  std::string DisplayName;  // "display_name"
  std::string Type;         // "type"
  std::string Sid;          // "sid"
  int64_t Size = 0;         // "size"
  std::string User;         // "user"
  std::vector<JottaMountPoint> MountPoints;  // "mountPoints>mountPoint"
};

struct DriveInfo {
  std::string Username;     // "username"
  std::string AccountType;  // "account-type"
  bool Locked = false;      // "locked"
  int64_t Capacity = 0;     // "capacity" (bytes; negative for unlimited)
  int MaxDevices = 0;       // "max-devices"
  int MaxMobileDevices = 0; // "max-mobile-devices"
  int64_t Usage = 0;        // "usage"
  bool ReadLocked = false;        // "read-locked"
  bool WriteLocked = false;       // "write-locked"
  bool QuotaWriteLocked = false;  // "quota-write-locked"
  bool EnableSync = false;        // "enable-sync"
  bool EnableFolderShare = false; // "enable-foldershare"
  std::vector<JottaDevice> Devices;  // "devices>device"
};

// The body of a failed file-service request (root element name not checked).
struct ErrorRecord {
  int StatusCode = 0;   // "code"
  std::string Message;  // "message"
  std::string Reason;   // "reason"
  std::string Cause;    // "cause" (not shown)

  // "error CODE", then ": MESSAGE" when there is one, then " (REASON)" when there is one.
  std::string Text() const;
};

// Each reads the record from its root element. Errors: a Time that does not parse; a number
// that does not parse ("strconv.ParseInt: parsing %q: invalid syntax").
::zorvex::Error UnmarshalXML(const pugi::xml_node& element, JottaFile& v);
::zorvex::Error UnmarshalXML(const pugi::xml_node& element, JottaFolder& v);
::zorvex::Error UnmarshalXML(const pugi::xml_node& element, JottaMountPoint& v);
::zorvex::Error UnmarshalXML(const pugi::xml_node& element, JottaDevice& v);
::zorvex::Error UnmarshalXML(const pugi::xml_node& element, DriveInfo& v);
::zorvex::Error UnmarshalXML(const pugi::xml_node& element, ErrorRecord& v);

// An ErrorRecord as an error value of the program; found in a chain with errors::As<ServiceError>.
using ServiceError = rest::json::RecordError<ErrorRecord, &ErrorRecord::Text>;
::zorvex::Error NewServiceError(ErrorRecord r);
// The status code of a ServiceError in err's chain; 0 when there is none.
int StatusCodeOf(const ::zorvex::Error& err);

// ---- JSON API ----

struct TokenJSON {
  std::string AccessToken;   // "access_token"
  std::string TokenType;     // "token_type"
  std::string RefreshToken;  // "refresh_token"
  int32_t ExpiresIn = 0;     // "expires_in", seconds
};
void from_json(const jsonw::Json& j, TokenJSON& v);

struct DeviceRegistrationResponse {
  std::string ClientID;      // "client_id"
  std::string ClientSecret;  // "client_secret"
};
void from_json(const jsonw::Json& j, DeviceRegistrationResponse& v);

struct CustomerInfo {
  std::string Username;           // "username"
  std::string Email;              // "email"
  std::string Name;               // "name"
  std::string CountryCode;        // "country_code"
  std::string LanguageCode;       // "language_code"
  std::string CustomerGroupCode;  // "customer_group_code"
  std::string BrandCode;          // "brand_code"
  std::string AccountType;        // "account_type"
  std::string SubscriptionType;   // "subscription_type"
  int64_t Usage = 0;              // "usage"
  int64_t Qouta = 0;              // "quota"
  int64_t BusinessUsage = 0;      // "business_usage"
  int64_t BusinessQouta = 0;      // "business_quota"
  bool WriteLocked = false;       // "write_locked"
  bool ReadLocked = false;        // "read_locked"
  jsonw::Json LockedCause;        // "locked_cause", any value
  std::string WebHash;            // "web_hash"
  std::string AndroidHash;        // "android_hash"
  std::string IOSHash;            // "ios_hash"
};
void from_json(const jsonw::Json& j, CustomerInfo& v);

struct AllocateFileRequest {
  int64_t Bytes = 0;     // "bytes" (-1: unknown)
  std::string Created;   // "created", RFC 3339 (Time::APIString)
  std::string Md5;       // "md5"
  std::string Modified;  // "modified"
  std::string Path;      // "path": mountpoint and path below it
};
void to_json(jsonw::Json& j, const AllocateFileRequest& v);

struct AllocateFileResponse {
  std::string Name;       // "name"
  std::string Path;       // "path"
  std::string State;      // "state": "COMPLETED" when the service holds the content already
  std::string UploadID;   // "upload_id"
  std::string UploadURL;  // "upload_url": where the content goes
  int64_t Bytes = 0;      // "bytes"
  int64_t ResumePos = 0;  // "resume_pos": the first byte the service still needs
};
void from_json(const jsonw::Json& j, AllocateFileResponse& v);

struct UploadResponse {
  std::string Name;       // "name"
  std::string Path;       // "path"
  std::string Kind;       // "kind"
  std::string ContentID;  // "content_id"
  int64_t Bytes = 0;      // "bytes"
  std::string Md5;        // "md5"
  int64_t Created = 0;    // "created"
  int64_t Modified = 0;   // "modified", milliseconds since 1970
  jsonw::Json Deleted;    // "deleted", any value
  std::string Mime;       // "mime"
};
void from_json(const jsonw::Json& j, UploadResponse& v);

}  // namespace zorvex::backend::jottacloud::api

#pragma once
// The wire records of the webdav backend: PROPFIND multistatus answers (RFC 4918) with the
// ownCloud checksums property, the quota properties (RFC 4331) and error bodies, decoded with the
// XML namespace resolver, so elements are matched by namespace URI and local name whatever prefixes
// the server writes.
//
// Thread-safety: plain values and pure functions; ParseTime logs its first failure once per process
// (an atomic flag).
#include <cstdint>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "fs/hash/hash.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::webdav::api {

inline constexpr std::string_view kDAV = "DAV:";

// The properties of one "response": every "propstat" of it read into one record, later values
// replacing earlier ones and the status lines collected in document order.
struct Prop {
  std::vector<std::string> Status;  // DAV: "status" of each propstat
  std::string Name;                 // DAV: prop > displayname
  // Present when DAV: prop > resourcetype holds a DAV: "collection" element: its local name.
  std::optional<std::string> Type;
  std::optional<std::string> IsCollection;  // DAV: prop > iscollection
  int64_t Size = 0;                         // DAV: prop > getcontentlength
  Time Modified = Time::Unix(0);            // DAV: prop > getlastmodified
  std::vector<std::string> Checksums;       // prop > checksums > checksum, any namespace

  // Whether the properties are usable: no status line, or a first one "HTTP/x.y NNN …" with NNN
  // in 200..299.
  bool StatusOK() const;
  // MD5 and SHA-1 from the checksum texts ("SHA1:<hex> MD5:<hex> …", letter case ignored, the
  // values lower-cased); nothing when there are no checksum texts.
  std::optional<std::map<hash::Type, std::string>> Hashes() const;
};

struct Response {
  std::string Href;  // "href", any namespace
  Prop Props;
};

// A multistatus answer: the "response" children (any namespace) of the root, whatever its name.
struct Multistatus {
  std::vector<Response> Responses;
};

// Decodes the root element of a multistatus answer. A "getcontentlength" that is not a decimal
// integer fails with `strconv.ParseInt: parsing "TEXT": invalid syntax`.
::zorvex::Error UnmarshalXML(const pugi::xml_node& root, Multistatus& out);

// The quota answer of About; -1 for a property that is absent.
struct Quota {
  int64_t Available = -1;  // DAV: response > propstat > prop > quota-available-bytes
  int64_t Used = -1;       // DAV: response > propstat > prop > quota-used-bytes
};
// Errors as for Multistatus, for the two quota properties.
::zorvex::Error UnmarshalXML(const pugi::xml_node& root, Quota& out);

// The error value of every answer outside 200..299.
class Error final : public ErrorNode {
 public:
  std::string Exception;  // "exception" child of the body's root, any namespace
  std::string Msg;        // "message" child; the trimmed body when it is not XML
  std::string Status;     // "404 Not Found"
  int StatusCode = 0;
  // The non-empty ones of Msg, Exception and Status joined by ": "; "Webdav Error" when all are
  // empty.
  std::string Message() const override;
};
// Fills Exception and Msg of e from an error body.
void DecodeErrorBody(std::string_view body, Error& e);

// The times of "getlastmodified": RFC 1123 with a zone name or a numeric offset, the Unix date
// form, RFC 1123 with a one-digit day, RFC 3339; fractions of a second accepted in each. Empty text
// gives the Unix epoch silently; text in no layout gives the epoch and, the first time in the
// process, the ERROR line "Failed to parse time %q - using the epoch".
Time ParseTime(std::string_view text);
// The RFC 1123 form with a zone name ("Mon, 02 Jan 2006 15:04:05 GMT"; UTC written as "GMT").
std::string FormatTime(Time t);

}  // namespace zorvex::backend::webdav::api

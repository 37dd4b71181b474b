/*
 * Turns the file service's XML documents and the JSON API's replies into plain records, and writes
 * times, error texts and upload requests back out. The XML side rests on small helpers that find
 * elements by local name in any namespace and convert their text. Container records read their
 * scalar fields first and then their lists, and each list entry goes back through the UnmarshalXML
 * overload for its type, so a drive unfolds into devices, mountpoints, folders and files. The
 * first number, boolean or time that does not parse stops the decoding, and its error goes up to
 * the caller. Nothing is shared between calls.
 */
#include "backend/jottacloud/api/api.h"

#include <charconv>

#include "fs/rest/jsonrec.h"
#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/calendar.h"

namespace zorvex::backend::jottacloud::api {
namespace {

using rest::json::Digits;
using rest::json::Get;

// Appears just in the error text of Time::Parse. The parser checks positions by hand, so changing
// this string does not change which times are accepted.
constexpr std::string_view kLayout = "2006-01-02-T15:04:05Z0700";

::zorvex::Error parseIntText(const std::string& text, int64_t& out) {
  // An absent element and an empty one both arrive as empty text and read as zero, so neither
  // fails the document.
  if (text.empty()) {
    out = 0;
    return ::zorvex::Error();
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer has to be compared too: "12kB" gives 12 with p at 'k' and is refused here. A number
  // too large for 64 bits gets the same message. On failure out keeps its old value.
  if (ec != std::errc() || p != text.data() + text.size()) {
    return errors::Errorf("strconv.ParseInt: parsing %q: invalid syntax", text);
  }
  out = v;
  return ::zorvex::Error();
}

::zorvex::Error parseBoolText(const std::string& text, bool& out) {
  // Besides empty text, only the listed spellings count. "yes" or "tRUE" is an error rather than
  // false.
  if (text.empty()) {
    out = false;
  } else if (text == "1" || text == "t" || text == "T" || text == "true" || text == "TRUE" || text == "True") {
    out = true;
  } else if (text == "0" || text == "f" || text == "F" || text == "false" || text == "FALSE" || text == "False") {
    out = false;
  } else {
    return errors::Errorf("strconv.ParseBool: parsing %q: invalid syntax", text);
  }
  return ::zorvex::Error();
}

pugi::xml_node child(const pugi::xml_node& n, std::string_view name) { return xmlns::Child(n, xmlns::kAnySpace, name); }
std::string text(const pugi::xml_node& n, std::string_view name) { return xmlns::Text(child(n, name)); }

::zorvex::Error readInt(const pugi::xml_node& n, std::string_view name, int64_t& out) {
  return parseIntText(text(n, name), out);
}
::zorvex::Error readInt(const pugi::xml_node& n, std::string_view name, int& out) {
  int64_t v = 0;
  ZX_RETURN_IF_ERROR(parseIntText(text(n, name), v));
  out = static_cast<int>(v);
  return ::zorvex::Error();
}
::zorvex::Error readBool(const pugi::xml_node& n, std::string_view name, bool& out) {
  return parseBoolText(text(n, name), out);
}
::zorvex::Error readTime(const pugi::xml_node& n, std::string_view name, Time& out) {
  return UnmarshalXML(child(n, name), out);
}

// T selects the UnmarshalXML overload, so reading folders recurses to the depth at which the
// document nests them. The list is emptied first. A bad entry ends the loop, and the entries read
// before it stay in out, so the list is complete only when no error is returned.
template <class T>
::zorvex::Error readList(const pugi::xml_node& n, std::string_view outer, std::string_view inner, std::vector<T>& out) {
  out.clear();
  for (const pugi::xml_node& e : xmlns::Children(child(n, outer), xmlns::kAnySpace, inner)) {
    T v;
    ZX_RETURN_IF_ERROR(UnmarshalXML(e, v));
    out.push_back(std::move(v));
  }
  return ::zorvex::Error();
}

}  // namespace

// ---- Time and Flag ----

std::string Time::String() const {
  const ::zorvex::Time::Civil c = t_.Fields();
  std::string s = gofmt::Sprintf("%04d-%02d-%02d-T%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  const int32_t off = t_.Offset();
  // UTC is written as "Z", so a time that was read with "+0000" comes back out with "Z".
  if (off == 0) return s + "Z";
  // The sign is split off before dividing, because C++ division keeps the sign and would put a
  // minus into both the hours and the minutes. For -5400 seconds a is 5400, which gives 1 and 30,
  // hence "-0130".
  const int32_t a = off < 0 ? -off : off;
  return s + gofmt::Sprintf("%s%02d%02d", off < 0 ? "-" : "+", a / 3600, (a / 60) % 60);
}

std::string Time::APIString() const { return t_.RFC3339(); }

Result<Time> Time::Parse(std::string_view s) {
  if (s.empty()) return Time();
  auto bad = [&] { return errors::Errorf("parsing time %q as %q: cannot parse", s, kLayout); };
  int year, month, day, hour, minute, second;
  // Checks fixed columns: the date in 0 to 9, "-T" at 10 and 11, the clock in 12 to 19, and the
  // zone from 20 on. The shortest valid text is 21 characters long, with "Z" as its last. The
  // length test must stay ahead of the single-character tests and of substr(20), which rely on it.
  if (!Digits(s, 0, 4, year) || s.size() < 21 || s[4] != '-' || !Digits(s, 5, 2, month) || s[7] != '-' ||
      !Digits(s, 8, 2, day) || s[10] != '-' || s[11] != 'T' || !Digits(s, 12, 2, hour) || s[14] != ':' ||
      !Digits(s, 15, 2, minute) || s[17] != ':' || !Digits(s, 18, 2, second)) {
    return bad();
  }
  int32_t offset = 0;
  std::string_view zone = s.substr(20);
  if (zone == "Z") {
    offset = 0;
  } else {
    int hh, mm;
    // A numeric zone is exactly a sign and four digits. "+02:00" has six characters and is
    // refused.
    if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') || !Digits(zone, 1, 2, hh) || !Digits(zone, 3, 2, mm) ||
        mm > 59) {
      return bad();
    }
    offset = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  // The month is tested before DaysInMonth is called, so that function gets only 1 to 12. February
  // 29 passes in leap years only, and a leap second written as 60 is refused.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59) {
    return bad();
  }
  // The fields are local to the zone, so the offset is subtracted to get UTC. For 12:34:56+0200
  // the day part is 45296 - 7200 = 38096 seconds, which is 10:34:56 UTC. In(offset) then puts the
  // zone back, so that String writes the same clock time again.
  const int64_t sec = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time(::zorvex::Time::Unix(sec).In(offset));
}

::zorvex::Error UnmarshalXML(const pugi::xml_node& element, Time& t) {
  ZX_ASSIGN_OR_RETURN(t, Time::Parse(xmlns::Text(element)));
  return ::zorvex::Error();
}

void MarshalXML(pugi::xml_node& parent, std::string_view name, const Time& t) {
  // pugixml needs a terminated string, which a string_view does not promise, hence the temporary
  // copy.
  pugi::xml_node e = parent.append_child(std::string(name).c_str());
  e.text().set(t.String().c_str());
}

void UnmarshalXMLAttr(const pugi::xml_attribute&, Flag& f) { f.value = true; }

std::pair<std::string, ::zorvex::Error> MarshalXMLAttr(const Flag&) { return {"false", errors::New("unimplemented")}; }

// ---- file service ----

namespace {
// Resets the flag first, so an absent attribute reads as false. Unlike child elements, the
// attribute is matched by its full name, prefix included.
void readFlag(const pugi::xml_node& element, const char* name, Flag& f) {
  f = Flag();
  if (pugi::xml_attribute a = element.attribute(name)) UnmarshalXMLAttr(a, f);
}
}  // namespace

::zorvex::Error UnmarshalXML(const pugi::xml_node& element, JottaFile& v) {
  // The reset matters beyond clearing a reused record: the loops below take an empty text field to
  // mean that it has not been read yet.
  v = JottaFile();
  v.XMLName = xmlns::Resolve(element);
  v.Name = element.attribute("name").value();
  readFlag(element, "deleted", v.Deleted);
  // Listings hold thousands of files: each element's children are visited once.
  pugi::xml_node rev;
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = xmlns::LocalName(c.name());
    // The first publicSharePath with any text wins, whereas the first currentRevision wins even if
    // it has no children.
    if (name == "publicSharePath" && v.PublicSharePath.empty()) v.PublicSharePath = xmlns::Text(c);
    else if (name == "currentRevision" && !rev) rev = c;
  }
  // Zero is a valid size and a valid time, so emptiness cannot show that these fields were read,
  // and each needs its own marker. A repeated element is skipped without being parsed, so a
  // malformed duplicate does not fail the file.
  bool seen_created = false, seen_modified = false, seen_updated = false, seen_size = false;
  // Without a currentRevision, rev is a null node. pugixml gives it no children, so the loop does
  // not run and the fields keep their zero values.
  for (pugi::xml_node c = rev.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = xmlns::LocalName(c.name());
    if (name == "state" && v.State.empty()) {
      v.State = xmlns::Text(c);
    } else if (name == "created" && !seen_created) {
      seen_created = true;
      ZX_RETURN_IF_ERROR(UnmarshalXML(c, v.CreatedAt));
    } else if (name == "modified" && !seen_modified) {
      seen_modified = true;
      ZX_RETURN_IF_ERROR(UnmarshalXML(c, v.ModifiedAt));
    } else if (name == "updated" && !seen_updated) {
      seen_updated = true;
      ZX_RETURN_IF_ERROR(UnmarshalXML(c, v.Updated));
    } else if (name == "size" && !seen_size) {
      seen_size = true;
      ZX_RETURN_IF_ERROR(parseIntText(xmlns::Text(c), v.Size));
    } else if (name == "mime" && v.MimeType.empty()) {
      v.MimeType = xmlns::Text(c);
    } else if (name == "md5" && v.MD5.empty()) {
      v.MD5 = xmlns::Text(c);
    }
  }
  return ::zorvex::Error();
}

::zorvex::Error UnmarshalXML(const pugi::xml_node& element, JottaFolder& v) {
  v = JottaFolder();
  v.XMLName = xmlns::Resolve(element);
  v.Name = element.attribute("name").value();
  readFlag(element, "deleted", v.Deleted);
  v.Path = text(element, "path");
  ZX_RETURN_IF_ERROR(readTime(element, "created", v.CreatedAt));
  ZX_RETURN_IF_ERROR(readTime(element, "modified", v.ModifiedAt));
  ZX_RETURN_IF_ERROR(readTime(element, "updated", v.Updated));
  // Subfolders come back into this overload and files go to the one above. One bad time or size
  // anywhere below therefore fails the whole listing.
  ZX_RETURN_IF_ERROR(readList(element, "folders", "folder", v.Folders));
  return readList(element, "files", "file", v.Files);
}

::zorvex::Error UnmarshalXML(const pugi::xml_node& element, JottaMountPoint& v) {
  v = JottaMountPoint();
  // The name is a child element here, not an attribute as in files and folders.
  v.Name = text(element, "name");
  ZX_RETURN_IF_ERROR(readInt(element, "size", v.Size));
  v.Device = text(element, "device");
  ZX_RETURN_IF_ERROR(readList(element, "folders", "folder", v.Folders));
  return readList(element, "files", "file", v.Files);
}

::zorvex::Error UnmarshalXML(const pugi::xml_node& element, JottaDevice& v) {
  v = JottaDevice();
  v.Name = text(element, "name");
  v.DisplayName = text(element, "display_name");
  v.Type = text(element, "type");
  v.Sid = text(element, "sid");
  ZX_RETURN_IF_ERROR(readInt(element, "size", v.Size));
  v.User = text(element, "user");
  return readList(element, "mountPoints", "mountPoint", v.MountPoints);
}

::zorvex::Error UnmarshalXML(const pugi::xml_node& element, DriveInfo& v) {
  v = DriveInfo();
  v.Username = text(element, "username");
  v.AccountType = text(element, "account-type");
  ZX_RETURN_IF_ERROR(readBool(element, "locked", v.Locked));
  // The field's type picks the readInt overload: 64 bits for capacity and usage, int for the two
  // device limits. A minus sign is accepted, so "-1" arrives as -1.
  ZX_RETURN_IF_ERROR(readInt(element, "capacity", v.Capacity));
  ZX_RETURN_IF_ERROR(readInt(element, "max-devices", v.MaxDevices));
  ZX_RETURN_IF_ERROR(readInt(element, "max-mobile-devices", v.MaxMobileDevices));
  ZX_RETURN_IF_ERROR(readInt(element, "usage", v.Usage));
  ZX_RETURN_IF_ERROR(readBool(element, "read-locked", v.ReadLocked));
  ZX_RETURN_IF_ERROR(readBool(element, "write-locked", v.WriteLocked));
  ZX_RETURN_IF_ERROR(readBool(element, "quota-write-locked", v.QuotaWriteLocked));
  ZX_RETURN_IF_ERROR(readBool(element, "enable-sync", v.EnableSync));
  ZX_RETURN_IF_ERROR(readBool(element, "enable-foldershare", v.EnableFolderShare));
  return readList(element, "devices", "device", v.Devices);
}

::zorvex::Error UnmarshalXML(const pugi::xml_node& element, ErrorRecord& v) {
  v = ErrorRecord();
  v.Message = text(element, "message");
  v.Reason = text(element, "reason");
  v.Cause = text(element, "cause");
  // The code is read last, so the message, reason and cause are already filled in if it is not a
  // number.
  return readInt(element, "code", v.StatusCode);
}

std::string ErrorRecord::Text() const {
  // Code 404 with message "no such file" and reason "gone" gives "error 404: no such file (gone)".
  // Without a message it gives "error 404 (gone)".
  std::string out = gofmt::Sprintf("error %d", StatusCode);
  if (!Message.empty()) out += ": " + Message;
  if (!Reason.empty()) out += " (" + Reason + ")";
  return out;
}

::zorvex::Error NewServiceError(ErrorRecord r) { return rest::json::NewRecordError<ServiceError>(std::move(r)); }

int StatusCodeOf(const ::zorvex::Error& err) {
  const ServiceError* se = errors::As<ServiceError>(err);
  // A ServiceError whose body had no code also yields 0, so 0 does not prove that the error came
  // from elsewhere.
  return se == nullptr ? 0 : se->record().StatusCode;
}

// ---- JSON API ----

void from_json(const jsonw::Json& j, TokenJSON& v) {
  // The JSON readers do not reset the record first as the XML readers do, so a caller that reuses
  // one should assign a fresh value, as doAuth does before its second request.
  Get(j, "access_token", v.AccessToken);
  Get(j, "token_type", v.TokenType);
  Get(j, "refresh_token", v.RefreshToken);
  Get(j, "expires_in", v.ExpiresIn);
}

void from_json(const jsonw::Json& j, DeviceRegistrationResponse& v) {
  Get(j, "client_id", v.ClientID);
  Get(j, "client_secret", v.ClientSecret);
}

void from_json(const jsonw::Json& j, CustomerInfo& v) {
  Get(j, "username", v.Username);
  Get(j, "email", v.Email);
  Get(j, "name", v.Name);
  Get(j, "country_code", v.CountryCode);
  Get(j, "language_code", v.LanguageCode);
  Get(j, "customer_group_code", v.CustomerGroupCode);
  Get(j, "brand_code", v.BrandCode);
  Get(j, "account_type", v.AccountType);
  Get(j, "subscription_type", v.SubscriptionType);
  Get(j, "usage", v.Usage);
  // The key and the field are spelled differently. The key is the service's spelling and must stay
  // if the field is renamed.
  Get(j, "quota", v.Qouta);
  Get(j, "business_usage", v.BusinessUsage);
  Get(j, "business_quota", v.BusinessQouta);
  Get(j, "write_locked", v.WriteLocked);
  Get(j, "read_locked", v.ReadLocked);
  // The value is kept as it stands, whatever its kind, so a caller must check the kind before
  // using it.
  if (auto it = j.find("locked_cause"); it != j.end()) v.LockedCause = *it;
  Get(j, "web_hash", v.WebHash);
  Get(j, "android_hash", v.AndroidHash);
  Get(j, "ios_hash", v.IOSHash);
}

void to_json(jsonw::Json& j, const AllocateFileRequest& v) {
  // All five keys are written each time, including empty strings and a size of -1.
  j = jsonw::Json{{"bytes", v.Bytes}, {"created", v.Created}, {"md5", v.Md5}, {"modified", v.Modified}, {"path", v.Path}};
}

void from_json(const jsonw::Json& j, AllocateFileResponse& v) {
  Get(j, "name", v.Name);
  Get(j, "path", v.Path);
  Get(j, "state", v.State);
  Get(j, "upload_id", v.UploadID);
  Get(j, "upload_url", v.UploadURL);
  Get(j, "bytes", v.Bytes);
  Get(j, "resume_pos", v.ResumePos);
}

void from_json(const jsonw::Json& j, UploadResponse& v) {
  Get(j, "name", v.Name);
  Get(j, "path", v.Path);
  Get(j, "kind", v.Kind);
  Get(j, "content_id", v.ContentID);
  Get(j, "bytes", v.Bytes);
  Get(j, "md5", v.Md5);
  // Both times are numbers in this reply, although AllocateFileRequest sends them as text.
  Get(j, "created", v.Created);
  Get(j, "modified", v.Modified);
  if (auto it = j.find("deleted"); it != j.end()) v.Deleted = *it;
  Get(j, "mime", v.Mime);
}

}  // namespace zorvex::backend::jottacloud::api

/*
 * Turns the service's request records into JSON and reads its replies back into typed records.
 * Replies are read in one of two ways: the from_json overloads take a parsed JSON tree and go
 * through the small typed readers, while DecodeFolderList fills a FolderList straight from the
 * text through a streaming handler. Both ways leave a field untouched when its key is absent and
 * refuse a value of the wrong kind, the first by throwing, the second by a failed decode. The
 * folder and file fields are therefore spelled out twice, in from_json and in the handler's
 * tables, and a new one must be added to both.
 */
#include "backend/opendrive/api/api.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <stdexcept>

#include "fs/rest/jsonrec.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::opendrive::api {
namespace {

// Looks up one field after requiring j itself to be an object. The readers below go through here,
// so a reply that is an array or a scalar is refused at its first field. They take nullptr as
// "keep what the record already holds".
const jsonw::Json* member(const jsonw::Json& j, const char* key) {
  rest::json::RequireObject(j, "a record");
  return rest::json::Field(j, key);
}

// Takes JSON strings only; a number under a text key is an error, not converted. The message names
// both the kind received and the key, so a changed reply format can be traced to its field.
void text(const jsonw::Json& j, const char* key, std::string& out) {
  if (const jsonw::Json* v = member(j, key)) {
    if (!v->is_string()) {
      throw std::runtime_error(gofmt::Sprintf("cannot unmarshal %s into %q of type string", v->type_name(), key));
    }
    out = v->get<std::string>();
  }
}

// An integer sent as a JSON number or as a string of decimal digits.
void integer(const jsonw::Json& j, const char* key, int64_t& out) {
  const jsonw::Json* v = member(j, key);
  if (v == nullptr) return;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return;
  }
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    int64_t n = 0;
    // from_chars takes an optional minus sign but no leading space or plus, and stops at the first
    // character that does not fit. Comparing end with the end of the string therefore demands that
    // all of it was used: "120" gives 120, while "120 B" stops after three characters and is
    // refused. Too large a value sets ec, and n is copied to out only once the checks pass.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) {
      out = n;
      return;
    }
    throw std::runtime_error(gofmt::Sprintf("cannot unmarshal %q into %q of type int64", s, key));
  }
  // Reached by the remaining kinds, fractional numbers among them: 1.5 is not an integer, so it is
  // refused rather than cut to 1.
  throw std::runtime_error(gofmt::Sprintf("cannot unmarshal %s into %q of type int64", v->type_name(), key));
}

// Takes a JSON boolean or an integer, where 0 is false and other values are true. Strings are
// refused, "1" and "true" included.
void boolean(const jsonw::Json& j, const char* key, bool& out) {
  const jsonw::Json* v = member(j, key);
  if (v == nullptr) return;
  if (v->is_boolean()) {
    out = v->get<bool>();
  } else if (v->is_number_integer()) {
    out = v->get<int64_t>() != 0;
  } else {
    throw std::runtime_error(gofmt::Sprintf("cannot unmarshal %s into %q of type bool", v->type_name(), key));
  }
}

template <class T>
void list(const jsonw::Json& j, const char* key, std::vector<T>& out) {
  const jsonw::Json* v = member(j, key);
  if (v == nullptr) return;
  if (!v->is_array()) throw std::runtime_error(gofmt::Sprintf("cannot unmarshal %s into %q of type list", v->type_name(), key));
  // Cleared only after the type check, so a wrong type leaves the old elements in place, and a
  // list that is present replaces them instead of adding to them. Each element is then converted
  // by the from_json of its own type; if one throws, the elements before it stay in out.
  out.clear();
  out.reserve(v->size());
  for (const jsonw::Json& e : *v) out.push_back(e.get<T>());
}

}  // namespace

void to_json(jsonw::Json& j, const Account& v) { j = jsonw::Json{{"username", v.Username}, {"passwd", v.Password}}; }

void from_json(const jsonw::Json& j, UserSessionInfo& v) {
  text(j, "username", v.Username);
  text(j, "passwd", v.Password);
  text(j, "SessionID", v.SessionID);
  text(j, "UserName", v.UserName);
  text(j, "UserFirstName", v.UserFirstName);
  text(j, "UserLastName", v.UserLastName);
  text(j, "AccType", v.AccType);
  text(j, "UserLang", v.UserLang);
  text(j, "UserID", v.UserID);
  // Taken over as the JSON value it is, with no check of its type, unlike the text fields around
  // it.
  if (const jsonw::Json* a = member(j, "IsAccountUser")) v.IsAccountUser = *a;
  text(j, "DriveName", v.DriveName);
  text(j, "UserLevel", v.UserLevel);
  text(j, "UserPlan", v.UserPlan);
  text(j, "FVersioning", v.FVersioning);
  text(j, "UserDomain", v.UserDomain);
  text(j, "PartnerUsersDomain", v.PartnerUsersDomain);
}

// Puts the code after the text: message "Not found" with code 404 reads "Not found (Error 404)".
std::string Error::Message() const { return gofmt::Sprintf("%s (Error %d)", message_, code_); }

::zorvex::Error NewError(int64_t code, std::string message) {
  return ::zorvex::Error(std::make_shared<Error>(code, std::move(message)));
}

// The code and message sit one level down, as in {"error":{"code":404,"message":"Not found"}}.
// Without an "error" member v keeps its values, and the code may also come as a string of digits.
void from_json(const jsonw::Json& j, ErrorRecord& v) {
  const jsonw::Json* e = member(j, "error");
  if (e == nullptr) return;
  integer(*e, "code", v.Code);
  text(*e, "message", v.Message);
}

void from_json(const jsonw::Json& j, Folder& v) {
  text(j, "FolderID", v.FolderID);
  text(j, "Name", v.Name);
  integer(j, "DateCreated", v.DateCreated);
  integer(j, "DirUpdateTime", v.DirUpdateTime);
  integer(j, "Access", v.Access);
  integer(j, "DateModified", v.DateModified);
  text(j, "Shared", v.Shared);
  integer(j, "ChildFolders", v.ChildFolders);
  text(j, "Link", v.Link);
  text(j, "Encrypted", v.Encrypted);
}

// The ID's key is "FileId" here and in CreateFileResponse, but "FileID" in the replies to a move
// or copy and to a closed upload. "Access" is text for a file, while a folder's is an integer.
// FolderListSax keeps the same spellings and types.
void from_json(const jsonw::Json& j, File& v) {
  text(j, "FileId", v.FileID);
  text(j, "FileHash", v.FileHash);
  text(j, "Name", v.Name);
  integer(j, "GroupID", v.GroupID);
  text(j, "Extension", v.Extension);
  integer(j, "Size", v.Size);
  text(j, "Views", v.Views);
  text(j, "Version", v.Version);
  text(j, "Downloads", v.Downloads);
  integer(j, "DateModified", v.DateModified);
  text(j, "Access", v.Access);
  text(j, "Link", v.Link);
  text(j, "DownloadLink", v.DownloadLink);
  text(j, "StreamingLink", v.StreamingLink);
  text(j, "TempStreamingLink", v.TempStreamingLink);
  text(j, "EditLink", v.EditLink);
  text(j, "ThumbLink", v.ThumbLink);
  text(j, "Password", v.Password);
  integer(j, "EditOnline", v.EditOnline);
}

// The tree-based counterpart of DecodeFolderList; the two should accept the same fields with the
// same types.
void from_json(const jsonw::Json& j, FolderList& v) {
  text(j, "Name", v.Name);
  text(j, "ParentFolderID", v.ParentFolderID);
  text(j, "DirectFolderLink", v.DirectFolderLink);
  integer(j, "ResponseType", v.ResponseType);
  list(j, "Folders", v.Folders);
  list(j, "Files", v.Files);
}

void to_json(jsonw::Json& j, const CreateFolder& v) {
  j = jsonw::Json{{"session_id", v.SessionID},
                  {"folder_name", v.FolderName},
                  {"folder_sub_parent", v.FolderSubParent},
                  {"folder_is_public", v.FolderIsPublic},
                  {"folder_public_upl", v.FolderPublicUpl},
                  {"folder_public_display", v.FolderPublicDisplay},
                  {"folder_public_dnl", v.FolderPublicDnl}};
}

void from_json(const jsonw::Json& j, CreateFolderResponse& v) {
  text(j, "FolderID", v.FolderID);
  text(j, "Name", v.Name);
  integer(j, "DateCreated", v.DateCreated);
  integer(j, "DirUpdateTime", v.DirUpdateTime);
  integer(j, "Access", v.Access);
  integer(j, "DateModified", v.DateModified);
  text(j, "Shared", v.Shared);
  text(j, "Description", v.Description);
  text(j, "Link", v.Link);
}

void to_json(jsonw::Json& j, const RemoveFolder& v) {
  j = jsonw::Json{{"session_id", v.SessionID}, {"folder_id", v.FolderID}};
}

void to_json(jsonw::Json& j, const MoveCopyFile& v) {
  j = jsonw::Json{{"session_id", v.SessionID},   {"src_file_id", v.SrcFileID},
                  {"dst_folder_id", v.DstFolderID}, {"move", v.Move},
                  {"overwrite_if_exists", v.OverwriteIfExists}, {"new_file_name", v.NewFileName}};
}

void from_json(const jsonw::Json& j, MoveCopyFileResponse& v) {
  text(j, "FileID", v.FileID);
  // Digits as text; a number is taken in the same form.
  if (const jsonw::Json* s = member(j, "Size"); s != nullptr && s->is_number_integer()) {
    v.Size = std::to_string(s->get<int64_t>());
  } else {
    text(j, "Size", v.Size);
  }
}

void to_json(jsonw::Json& j, const MoveCopyFolder& v) {
  j = jsonw::Json{{"session_id", v.SessionID},
                  {"folder_id", v.FolderID},
                  {"dst_folder_id", v.DstFolderID},
                  {"move", v.Move},
                  {"new_folder_name", v.NewFolderName}};
}

void from_json(const jsonw::Json& j, MoveCopyFolderResponse& v) { text(j, "FolderID", v.FolderID); }

void to_json(jsonw::Json& j, const CreateFile& v) {
  j = jsonw::Json{{"session_id", v.SessionID}, {"folder_id", v.FolderID}, {"file_name", v.FileName}};
}

void from_json(const jsonw::Json& j, CreateFileResponse& v) {
  text(j, "FileId", v.FileID);
  text(j, "Name", v.Name);
  text(j, "Extension", v.Extension);
  text(j, "TempLocation", v.TempLocation);
  text(j, "DownloadLink", v.DownloadLink);
  text(j, "Link", v.Link);
}

void to_json(jsonw::Json& j, const OpenUpload& v) {
  j = jsonw::Json{{"session_id", v.SessionID}, {"file_id", v.FileID}, {"file_size", v.Size}};
}

// The three flags go through boolean, so 0 and 1 are accepted as well as false and true.
void from_json(const jsonw::Json& j, OpenUploadResponse& v) {
  text(j, "TempLocation", v.TempLocation);
  boolean(j, "RequireCompression", v.RequireCompression);
  boolean(j, "RequireHash", v.RequireHash);
  boolean(j, "RequireHashOnly", v.RequireHashOnly);
  integer(j, "SpeedLimit", v.SpeedLimit);
}

void from_json(const jsonw::Json& j, UploadFileChunkReply& v) { integer(j, "TotalWritten", v.TotalWritten); }

// Requests use lower-case keys with underscores, whereas the upload replies name the same field
// "TempLocation"; the two spellings are not interchangeable.
void to_json(jsonw::Json& j, const CloseUpload& v) {
  j = jsonw::Json{{"session_id", v.SessionID},
                  {"file_id", v.FileID},
                  {"file_size", v.Size},
                  {"temp_location", v.TempLocation}};
}

void from_json(const jsonw::Json& j, CloseUploadResponse& v) {
  text(j, "FileID", v.FileID);
  text(j, "FileHash", v.FileHash);
  integer(j, "Size", v.Size);
}

void to_json(jsonw::Json& j, const ModTimeFile& v) {
  j = jsonw::Json{
      {"session_id", v.SessionID}, {"file_id", v.FileID}, {"file_modification_time", v.FileModificationTime}};
}

void to_json(jsonw::Json& j, const Permissions& v) {
  j = jsonw::Json{{"session_id", v.SessionID}, {"file_id", v.FileID}, {"file_ispublic", v.FileIsPublic}};
}

namespace {

// Where the decoder stands in the text: the outer object, one of its two lists, or one record
// within a list. While a file's members are read the stack holds kTop, kFiles, kFile.
enum class Frame { kTop, kFolders, kFiles, kFolder, kFile };

// The listing decoder: the fields of the records above, found by key.
class FolderListSax : public rest::json::SaxDecoder<Frame> {
 public:
  explicit FolderListSax(FolderList& out) : out_(out) {}

  // A null is accepted for a known or unknown key alike and leaves the field as it was; in place
  // of a record in a list it is an error.
  bool null() { return enter() >= 0; }
  bool boolean(bool) {
    const int at = enter();
    // Of enter's three results, 0 continues silently and -1 stops; only 1 goes on to look at the
    // key. The other scalar handlers begin the same way.
    if (at <= 0) return at == 0;
    // A listing has no boolean fields, so one under a known key is of the wrong kind.
    return known() ? wrong("bool") : true;
  }
  bool number_integer(int64_t v) { return number(v); }
  bool number_unsigned(uint64_t v) {
    // Values up to 9223372036854775807 fit the signed fields and take the common path. A larger
    // one would turn negative in the cast, so it is refused under a known key and ignored under an
    // unknown one.
    if (v <= static_cast<uint64_t>(INT64_MAX)) return number(static_cast<int64_t>(v));
    const int at = enter();
    if (at <= 0) return at == 0;
    return known() ? wrong("number") : true;
  }
  bool number_float(double, const std::string&) {
    const int at = enter();
    if (at <= 0) return at == 0;
    return known() ? wrong("number") : true;
  }
  bool string(std::string& v) {
    const int at = enter();
    if (at <= 0) return at == 0;
    // Text fields are tried first because the string is moved into them; the integer branch below
    // still needs v intact for parsing and for its error message.
    if (std::string* f = textField()) {
      *f = std::move(v);
      return true;
    }
    if (int64_t* f = intField()) {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The same rule as in integer: the whole string must be a number in range, so "Size":"2048"
      // stores 2048, while "" and "2048b" fail.
      if (v.empty() || ec != std::errc() || end != v.data() + v.size()) {
        return Fail(gofmt::Sprintf("json: cannot unmarshal %q into %q of type int64", v, key_));
      }
      *f = n;
      return true;
    }
    return known() ? wrong("string") : true;
  }
  // JSON text has no binary values; the handler exists because the parser's interface asks for it.
  bool binary(std::vector<std::uint8_t>&) { return true; }
  bool start_object(std::size_t) {
    if (Nested()) return true;
    // Must come before the calls to back() below, which need a stack that is not empty.
    if (frames_.empty()) {
      frames_.push_back(Frame::kTop);
      return true;
    }
    if (frames_.back() == Frame::kFolders) {
      // The record is appended before its frame is pushed, so that in a kFolder or kFile frame the
      // back() of the matching list is the record being filled.
      out_.Folders.emplace_back();
      frames_.push_back(Frame::kFolder);
      return true;
    }
    if (frames_.back() == Frame::kFiles) {
      out_.Files.emplace_back();
      frames_.push_back(Frame::kFile);
      return true;
    }
    // No known key holds an object: under a text, integer or list key it is an error, and under
    // any other key the whole value is skipped.
    if (known()) return wrong("object");
    return Skip();
  }
  bool start_array(std::size_t) {
    if (Nested()) return true;
    if (frames_.empty()) return wrong("array");
    // The two names count as lists only in the outer object; inside a folder or file record they
    // are unknown keys and are skipped.
    if (frames_.back() == Frame::kTop && (key_ == "Folders" || key_ == "Files")) {
      if (key_ == "Folders") {
        // If the key occurs twice the later list replaces the earlier one, as a reader of the tree
        // would clear it too.
        out_.Folders.clear();
      } else {
        out_.Files.clear();
        // A file's record names some twenty members: well over 256 bytes of text.
        ReserveFor(out_.Files, 256);
      }
      frames_.push_back(key_ == "Folders" ? Frame::kFolders : Frame::kFiles);
      return true;
    }
    // An array directly inside a list stands where a record belongs, so it is an error even though
    // no key applies to it.
    if (isList(frames_.back()) || known()) return wrong("array");
    return Skip();
  }

 private:
  static bool isList(Frame f) { return f == Frame::kFolders || f == Frame::kFiles; }
  // 0 inside a skipped value, 1 where a member's value belongs, -1 (the error set) at the top of
  // the text or directly in a list of records.
  int enter() { return Enter(isList, "json: cannot unmarshal a scalar into a record"); }
  bool wrong(const char* what) { return Fail(gofmt::Sprintf("json: cannot unmarshal %s into %q", what, key_)); }
  // Tells a misplaced value from an ignorable one. The two list keys are tested separately because
  // they appear in neither field table.
  bool known() {
    if (frames_.empty()) return false;
    if (frames_.back() == Frame::kTop && (key_ == "Folders" || key_ == "Files")) return true;
    return textField() != nullptr || intField() != nullptr;
  }
  // Finds the text field for the current key in the record being read, or nullptr. The frame picks
  // the table, so "Name" leads to the listing, a folder or a file depending on the position.
  std::string* textField() {
    using rest::json::MemberNamed;
    static constexpr std::pair<std::string_view, std::string FolderList::*> kTop[] = {
        {"Name", &FolderList::Name},
        {"ParentFolderID", &FolderList::ParentFolderID},
        {"DirectFolderLink", &FolderList::DirectFolderLink}};
    static constexpr std::pair<std::string_view, std::string Folder::*> kFolder[] = {
        {"FolderID", &Folder::FolderID}, {"Name", &Folder::Name},           {"Shared", &Folder::Shared},
        {"Link", &Folder::Link},         {"Encrypted", &Folder::Encrypted}};
    static constexpr std::pair<std::string_view, std::string File::*> kFile[] = {
        {"FileId", &File::FileID},
        {"FileHash", &File::FileHash},
        {"Name", &File::Name},
        {"Extension", &File::Extension},
        {"Views", &File::Views},
        {"Version", &File::Version},
        {"Downloads", &File::Downloads},
        {"Access", &File::Access},
        {"Link", &File::Link},
        {"DownloadLink", &File::DownloadLink},
        {"StreamingLink", &File::StreamingLink},
        {"TempStreamingLink", &File::TempStreamingLink},
        {"EditLink", &File::EditLink},
        {"ThumbLink", &File::ThumbLink},
        {"Password", &File::Password}};
    switch (frames_.back()) {
      case Frame::kTop:
        return MemberNamed(key_, out_, kTop);
      case Frame::kFolder:
        // The record is fetched through back() on each call instead of being kept as a pointer,
        // which would dangle when the vector grows.
        return MemberNamed(key_, out_.Folders.back(), kFolder);
      case Frame::kFile:
        return MemberNamed(key_, out_.Files.back(), kFile);
      default:
        return nullptr;
    }
  }
  // The integer counterpart of textField. A key belongs in just one of the two tables for a given
  // frame: "Access" is listed here for folders and in textField for files.
  int64_t* intField() {
    using rest::json::MemberNamed;
    static constexpr std::pair<std::string_view, int64_t FolderList::*> kTop[] = {
        {"ResponseType", &FolderList::ResponseType}};
    static constexpr std::pair<std::string_view, int64_t Folder::*> kFolder[] = {
        {"DateCreated", &Folder::DateCreated}, {"DirUpdateTime", &Folder::DirUpdateTime},
        {"Access", &Folder::Access},           {"DateModified", &Folder::DateModified},
        {"ChildFolders", &Folder::ChildFolders}};
    static constexpr std::pair<std::string_view, int64_t File::*> kFile[] = {
        {"Size", &File::Size}, {"DateModified", &File::DateModified},
        {"GroupID", &File::GroupID}, {"EditOnline", &File::EditOnline}};
    switch (frames_.back()) {
      case Frame::kTop:
        return MemberNamed(key_, out_, kTop);
      case Frame::kFolder:
        return MemberNamed(key_, out_.Folders.back(), kFolder);
      case Frame::kFile:
        return MemberNamed(key_, out_.Files.back(), kFile);
      default:
        return nullptr;
    }
  }
  bool number(int64_t v) {
    const int at = enter();
    if (at <= 0) return at == 0;
    if (int64_t* f = intField()) {
      *f = v;
      return true;
    }
    // Also catches a number sent for a text field: "Views":5 finds no integer field, but the key
    // is known, so the decode fails.
    return known() ? wrong("number") : true;
  }

  FolderList& out_;
};

}  // namespace

::zorvex::Error DecodeFolderList(std::string_view text, FolderList& out) {
  return rest::json::DecodeStreamed<FolderListSax>(text, out, "json: malformed text");
}

}  // namespace zorvex::backend::opendrive::api

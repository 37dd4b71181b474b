#include "backend/box/api/api.h"

#include <cmath>
#include <stdexcept>

#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/calendar.h"

namespace zorvex::backend::box::api {
namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The value of key when present and not null.
const jsonw::Json* field(const jsonw::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
void get(const jsonw::Json& j, const char* key, T& out) {
  if (const jsonw::Json* v = field(j, key)) v->get_to(out);
}

// A time field: absent keeps the zero time; anything but a time text fails the whole answer.
void getTime(const jsonw::Json& j, const char* key, Time& out) {
  auto it = j.find(key);
  if (it == j.end()) return;
  const std::string text = it->is_string() ? it->get<std::string>() : it->dump();
  std::optional<Time> t = it->is_string() ? ParseTime(text) : std::nullopt;
  if (!t) throw std::runtime_error(gofmt::Sprintf("parsing time %q: not a time of the form %q", text,
                                                  "2006-01-02T15:04:05-07:00"));
  out = *t;
}

void object(const jsonw::Json& j, const char* what) {
  if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into " + what);
}

jsonw::OrderedJson parentJSON(const Parent& p) { return jsonw::OrderedJson{{"id", p.ID}}; }

}  // namespace

std::string FormatTime(Time t) {
  const Time::Civil c = t.Fields();
  const int32_t off = t.Offset();
  std::string s = gofmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (off == 0) return s + "Z";
  const int32_t a = off < 0 ? -off : off;
  return s + gofmt::Sprintf("%s%02d:%02d", off < 0 ? "-" : "+", a / 3600, (a / 60) % 60);
}

std::optional<Time> ParseTime(std::string_view s) {
  // "2006-01-02T15:04:05Z" or "2006-01-02T15:04:05-07:00"
  if (s.size() != 20 && s.size() != 25) return std::nullopt;
  if (s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') return std::nullopt;
  int year = 0, month = 0, day = 0, hh = 0, mm = 0, ss = 0, zh = 0, zm = 0;
  if (!digits(s, 0, 4, year) || !digits(s, 5, 2, month) || !digits(s, 8, 2, day) || !digits(s, 11, 2, hh) ||
      !digits(s, 14, 2, mm) || !digits(s, 17, 2, ss)) {
    return std::nullopt;
  }
  int32_t offset = 0;
  if (s.size() == 20) {
    if (s[19] != 'Z') return std::nullopt;
  } else {
    if ((s[19] != '+' && s[19] != '-') || s[22] != ':' || !digits(s, 20, 2, zh) || !digits(s, 23, 2, zm) || zh > 23 ||
        zm > 59) {
      return std::nullopt;
    }
    offset = (s[19] == '-' ? -1 : 1) * (zh * 3600 + zm * 60);
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hh > 23 || mm > 59 || ss > 59) {
    return std::nullopt;
  }
  const int64_t local = DaysFromCivil(year, month, day) * 86400 + hh * 3600 + mm * 60 + ss;
  return Time::Unix(local - offset).In(offset);
}

std::string Error::Message() const {
  std::string s = gofmt::Sprintf("Error %q (%d)", Code, Status);
  if (!Message_.empty()) s += ": " + Message_;
  if (ContextInfo) {
    std::string bytes;
    for (unsigned char ch : *ContextInfo) bytes += (bytes.empty() ? "" : " ") + std::to_string(ch);
    s += " ([" + bytes + "])";
  }
  return s;
}

void from_json(const jsonw::Json& j, Parent& v) {
  object(j, "a parent");
  get(j, "id", v.ID);
}

void from_json(const jsonw::Json& j, SharedLink& v) {
  object(j, "a shared link");
  get(j, "url", v.URL);
  get(j, "access", v.Access);
}

void from_json(const jsonw::Json& j, Item& v) {
  object(j, "an item");
  get(j, "type", v.Type);
  get(j, "id", v.ID);
  get(j, "sequence_id", v.SequenceID);
  get(j, "etag", v.Etag);
  get(j, "sha1", v.SHA1);
  get(j, "name", v.Name);
  if (const jsonw::Json* s = field(j, "size")) {
    if (!s->is_number()) throw std::runtime_error("cannot unmarshal " + std::string(s->type_name()) + " into a size");
    v.Size = s->get<double>();
  }
  getTime(j, "created_at", v.CreatedAt);
  getTime(j, "modified_at", v.ModifiedAt);
  getTime(j, "content_created_at", v.ContentCreatedAt);
  getTime(j, "content_modified_at", v.ContentModifiedAt);
  get(j, "item_status", v.ItemStatus);
  get(j, "shared_link", v.Link);
}

void from_json(const jsonw::Json& j, Order& v) {
  object(j, "an order");
  get(j, "by", v.By);
  get(j, "direction", v.Direction);
}

void from_json(const jsonw::Json& j, FolderItems& v) {
  object(j, "a folder listing");
  get(j, "total_count", v.TotalCount);
  get(j, "entries", v.Entries);
  get(j, "offset", v.Offset);
  get(j, "limit", v.Limit);
  get(j, "order", v.Orders);
}

void from_json(const jsonw::Json& j, Error& v) {
  object(j, "an error");
  get(j, "type", v.Type);
  get(j, "status", v.Status);
  get(j, "code", v.Code);
  if (auto it = j.find("ContextInfo"); it != j.end()) v.ContextInfo = it->dump();
  get(j, "help_url", v.HelpURL);
  get(j, "message", v.Message_);
  get(j, "request_id", v.RequestID);
}

void from_json(const jsonw::Json& j, SessionEndpoints& v) {
  object(j, "session endpoints");
  get(j, "list_parts", v.ListParts);
  get(j, "commit", v.Commit);
  get(j, "upload_part", v.UploadPart);
  get(j, "status", v.Status);
  get(j, "abort", v.Abort);
}

void from_json(const jsonw::Json& j, UploadSessionResponse& v) {
  object(j, "an upload session");
  get(j, "total_parts", v.TotalParts);
  get(j, "part_size", v.PartSize);
  get(j, "session_endpoints", v.Endpoints);
  getTime(j, "session_expires_at", v.SessionExpiresAt);
  get(j, "id", v.ID);
  get(j, "type", v.Type);
  get(j, "num_parts_processed", v.NumPartsProcessed);
}

void from_json(const jsonw::Json& j, Part& v) {
  object(j, "a part");
  get(j, "part_id", v.PartID);
  get(j, "offset", v.Offset);
  get(j, "size", v.Size);
  get(j, "sha1", v.Sha1);
}

void from_json(const jsonw::Json& j, UploadPartResponse& v) {
  object(j, "a part answer");
  get(j, "part", v.Part_);
}

jsonw::OrderedJson ToJSON(const CreateFolder& v) {
  return jsonw::OrderedJson{{"name", v.Name}, {"parent", parentJSON(v.Parent_)}};
}

jsonw::OrderedJson ToJSON(const UpdateFileModTime& v) {
  return jsonw::OrderedJson{{"content_modified_at", FormatTime(v.ContentModifiedAt)}};
}

jsonw::OrderedJson ToJSON(const CreateSharedLink& v) {
  jsonw::OrderedJson link = jsonw::OrderedJson::object();
  if (!v.Link.URL.empty()) link["url"] = v.Link.URL;
  if (!v.Link.Access.empty()) link["access"] = v.Link.Access;
  return jsonw::OrderedJson{{"shared_link", link}};
}

jsonw::OrderedJson ToJSON(const UploadFile& v) {
  return jsonw::OrderedJson{{"name", v.Name},
                            {"parent", parentJSON(v.Parent_)},
                            {"content_created_at", FormatTime(v.ContentCreatedAt)},
                            {"content_modified_at", FormatTime(v.ContentModifiedAt)}};
}

jsonw::OrderedJson ToJSON(const UploadSessionRequest& v) {
  jsonw::OrderedJson j = jsonw::OrderedJson::object();
  if (!v.FolderID.empty()) j["folder_id"] = v.FolderID;
  j["file_size"] = v.FileSize;
  if (!v.FileName.empty()) j["file_name"] = v.FileName;
  return j;
}

jsonw::OrderedJson ToJSON(const Part& v) {
  return jsonw::OrderedJson{{"part_id", v.PartID}, {"offset", v.Offset}, {"size", v.Size}, {"sha1", v.Sha1}};
}

jsonw::OrderedJson ToJSON(const CommitUpload& v) {
  jsonw::OrderedJson parts = jsonw::OrderedJson::array();
  for (const Part& p : v.Parts) parts.push_back(ToJSON(p));
  return jsonw::OrderedJson{{"parts", parts},
                            {"attributes",
                             {{"content_created_at", FormatTime(v.Attributes.ContentCreatedAt)},
                              {"content_modified_at", FormatTime(v.Attributes.ContentModifiedAt)}}}};
}

}  // namespace zorvex::backend::box::api

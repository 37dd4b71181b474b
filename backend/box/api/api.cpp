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
  if (auto it = j.find("next_marker"); it != j.end() && it->is_string()) v.NextMarker = it->get<std::string>();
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

namespace {

// The SAX reader behind DecodeFolderItems: the frames it is in, the record each fills.
class FolderItemsSax {
 public:
  explicit FolderItemsSax(FolderItems& out) : out_(out) {}
  const std::string& error() const { return err_; }

  bool null() {
    if (skip_ > 0) return true;
    if (frames_.empty()) return wrong("null");
    // A null keeps a field's default, except a time.
    if (frames_.back() == Frame::kItem && timeField(*item_)) return badTime("null");
    if (frames_.back() == Frame::kEntries || frames_.back() == Frame::kOrders) return wrong("null");
    return true;
  }
  bool boolean(bool) { return scalar("bool"); }
  bool number_integer(int64_t v) { return number(static_cast<double>(v), v); }
  bool number_unsigned(uint64_t v) { return number(static_cast<double>(v), static_cast<int64_t>(v)); }
  bool number_float(double v, const std::string&) { return number(v, static_cast<int64_t>(v)); }
  bool string(std::string& v) {
    if (skip_ > 0) return true;
    if (frames_.empty()) return wrong("string");
    switch (frames_.back()) {
      case Frame::kItem:
        if (std::string* f = stringField(*item_)) {
          *f = std::move(v);
          return true;
        }
        if (Time* t = timeField(*item_)) {
          std::optional<Time> parsed = ParseTime(v);
          if (!parsed) return badTime("\"" + v + "\"", v);
          *t = *parsed;
          return true;
        }
        return key_ == "size" || key_ == "shared_link" ? wrong("string") : true;
      case Frame::kLink:
        if (key_ == "url") link_->URL = std::move(v);
        if (key_ == "access") link_->Access = std::move(v);
        return true;
      case Frame::kOrder:
        if (key_ == "by") order_->By = std::move(v);
        if (key_ == "direction") order_->Direction = std::move(v);
        return true;
      case Frame::kTop:
        if (key_ == "next_marker") {
          out_.NextMarker = std::move(v);
          return true;
        }
        return key_ == "total_count" || key_ == "offset" || key_ == "limit" || key_ == "entries" || key_ == "order"
                   ? wrong("string")
                   : true;
      default:
        return wrong("string");
    }
  }
  bool binary(std::vector<std::uint8_t>&) { return scalar("binary"); }
  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (frames_.empty()) {
      frames_.push_back(Frame::kTop);
      return true;
    }
    switch (frames_.back()) {
      case Frame::kEntries:
        item_ = &out_.Entries.emplace_back();
        frames_.push_back(Frame::kItem);
        return true;
      case Frame::kOrders:
        order_ = &out_.Orders.emplace_back();
        frames_.push_back(Frame::kOrder);
        return true;
      case Frame::kItem:
        if (key_ == "shared_link") {
          link_ = &item_->Link;
          frames_.push_back(Frame::kLink);
          return true;
        }
        if (stringField(*item_) || timeField(*item_) || key_ == "size") return wrongOrTime("object");
        break;
      case Frame::kTop:
        if (isTopKey()) return wrong("object");
        break;
      case Frame::kLink:
      case Frame::kOrder:
        if (knownLinkOrOrderKey()) return wrong("object");
        break;
    }
    skip_ = 1;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (frames_.empty()) return wrong("array");
    switch (frames_.back()) {
      case Frame::kTop:
        if (key_ == "entries") {
          frames_.push_back(Frame::kEntries);
          return true;
        }
        if (key_ == "order") {
          frames_.push_back(Frame::kOrders);
          return true;
        }
        if (isTopKey()) return wrong("array");
        break;
      case Frame::kItem:
        if (stringField(*item_) || timeField(*item_) || key_ == "size" || key_ == "shared_link") {
          return wrongOrTime("array");
        }
        break;
      case Frame::kLink:
      case Frame::kOrder:
        if (knownLinkOrOrderKey()) return wrong("array");
        break;
      default:
        return wrong("array");
    }
    skip_ = 1;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    frames_.pop_back();
    return true;
  }
  bool key(std::string& k) {
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    err_ = std::string("json: ") + e.what();
    return false;
  }

 private:
  enum class Frame { kTop, kEntries, kItem, kLink, kOrders, kOrder };

  bool wrong(const std::string& what) {
    err_ = "json: cannot unmarshal " + what + " into field \"" + key_ + "\"";
    return false;
  }
  bool badTime(const std::string& shown, const std::string& text = {}) {
    err_ = "json: " + gofmt::Sprintf("parsing time %q: not a time of the form %q", text.empty() ? shown : text,
                                     "2006-01-02T15:04:05-07:00");
    return false;
  }
  bool wrongOrTime(const std::string& what) { return timeField(*item_) ? badTime(what) : wrong(what); }
  bool isTopKey() const {
    return key_ == "total_count" || key_ == "entries" || key_ == "offset" || key_ == "limit" || key_ == "order";
  }
  bool knownLinkOrOrderKey() const {
    return frames_.back() == Frame::kLink ? key_ == "url" || key_ == "access" : key_ == "by" || key_ == "direction";
  }
  std::string* stringField(Item& it) const {
    if (key_ == "name") return &it.Name;
    if (key_ == "id") return &it.ID;
    if (key_ == "type") return &it.Type;
    if (key_ == "sha1") return &it.SHA1;
    if (key_ == "item_status") return &it.ItemStatus;
    if (key_ == "sequence_id") return &it.SequenceID;
    if (key_ == "etag") return &it.Etag;
    return nullptr;
  }
  Time* timeField(Item& it) const {
    if (key_ == "modified_at") return &it.ModifiedAt;
    if (key_ == "content_modified_at") return &it.ContentModifiedAt;
    if (key_ == "created_at") return &it.CreatedAt;
    if (key_ == "content_created_at") return &it.ContentCreatedAt;
    return nullptr;
  }
  bool scalar(const char* what) {
    if (skip_ > 0) return true;
    if (frames_.empty()) return wrong(what);
    switch (frames_.back()) {
      case Frame::kItem:
        if (timeField(*item_)) return badTime(what);
        return stringField(*item_) || key_ == "size" || key_ == "shared_link" ? wrong(what) : true;
      case Frame::kTop:
        return isTopKey() ? wrong(what) : true;
      case Frame::kLink:
      case Frame::kOrder:
        return knownLinkOrOrderKey() ? wrong(what) : true;
      default:
        return wrong(what);
    }
  }
  bool number(double d, int64_t i) {
    if (skip_ > 0) return true;
    if (frames_.empty()) return wrong("number");
    switch (frames_.back()) {
      case Frame::kItem:
        if (key_ == "size") {
          item_->Size = d;
          return true;
        }
        return scalar("number");
      case Frame::kTop:
        if (key_ == "total_count") out_.TotalCount = i;
        else if (key_ == "offset") out_.Offset = i;
        else if (key_ == "limit") out_.Limit = i;
        else return scalar("number");
        return true;
      default:
        return scalar("number");
    }
  }

  FolderItems& out_;
  std::vector<Frame> frames_;
  Item* item_ = nullptr;
  SharedLink* link_ = nullptr;
  Order* order_ = nullptr;
  std::string key_;
  int skip_ = 0;
  std::string err_;
};

}  // namespace

::zorvex::Error DecodeFolderItems(std::string_view text, FolderItems& out) {
  out = FolderItems{};
  FolderItemsSax sax(out);
  if (!jsonw::Json::sax_parse(text.begin(), text.end(), &sax)) {
    out = FolderItems{};
    return errors::New(sax.error().empty() ? std::string("json: malformed listing") : sax.error());
  }
  return ::zorvex::Error();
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

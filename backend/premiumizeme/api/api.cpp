#include "backend/premiumizeme/api/api.h"

#include <stdexcept>

#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::premiumizeme::api {
namespace {

// The value of key when present and not null.
const jsonw::Json* field(const jsonw::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
void get(const jsonw::Json& j, const char* key, T& out) {
  if (const jsonw::Json* v = field(j, key)) v->get_to(out);
}

// A whole number; the service writes some sizes and times as floating point ("12.0").
void getInt(const jsonw::Json& j, const char* key, int64_t& out) {
  const jsonw::Json* v = field(j, key);
  if (v == nullptr) return;
  if (!v->is_number()) throw std::runtime_error(std::string("cannot unmarshal ") + v->type_name() + " into " + key);
  if (v->is_number_float()) {
    out = static_cast<int64_t>(v->get<double>());
    return;
  }
  v->get_to(out);
}

void requireObject(const jsonw::Json& j) {
  if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into a reply");
}

}  // namespace

std::string Response::Error() const { return gofmt::Sprintf("%s: %s", Status, Message); }

::zorvex::Error Response::AsErr() const {
  if (Status == "success") return ::zorvex::Error();
  return NewServiceError(*this);
}

::zorvex::Error NewServiceError(Response r) { return ::zorvex::Error(std::make_shared<ServiceError>(std::move(r))); }

void from_json(const jsonw::Json& j, Response& v) {
  requireObject(j);
  get(j, "message", v.Message);
  get(j, "status", v.Status);
}

void from_json(const jsonw::Json& j, FolderCreateResponse& v) {
  from_json(j, static_cast<Response&>(v));
  get(j, "id", v.ID);
}

void from_json(const jsonw::Json& j, Breadcrumb& v) {
  requireObject(j);
  get(j, "id", v.ID);
  get(j, "name", v.Name);
  get(j, "parent_id", v.ParentID);
}

void from_json(const jsonw::Json& j, Item& v) {
  requireObject(j);
  get(j, "breadcrumbs", v.Breadcrumbs);
  getInt(j, "created_at", v.CreatedAt);
  get(j, "id", v.ID);
  get(j, "link", v.Link);
  get(j, "name", v.Name);
  getInt(j, "size", v.Size);
  get(j, "stream_link", v.StreamLink);
  get(j, "type", v.Type);
  get(j, "transcode_status", v.TranscodeStatus);
  get(j, "ip", v.IP);
  get(j, "mime_type", v.MimeType);
}

void from_json(const jsonw::Json& j, FolderListResponse& v) {
  from_json(j, static_cast<Response&>(v));
  get(j, "content", v.Content);
  get(j, "name", v.Name);
  get(j, "parent_id", v.ParentID);
}

void from_json(const jsonw::Json& j, FolderUploadinfoResponse& v) {
  from_json(j, static_cast<Response&>(v));
  get(j, "token", v.Token);
  get(j, "url", v.URL);
}

void from_json(const jsonw::Json& j, AccountInfoResponse& v) {
  from_json(j, static_cast<Response&>(v));
  get(j, "customer_id", v.CustomerID);
  get(j, "limit_used", v.LimitUsed);
  getInt(j, "premium_until", v.PremiumUntil);
  get(j, "space_used", v.SpaceUsed);
}

namespace {

// The SAX reader of DecodeFolderList.
class ListSax {
 public:
  explicit ListSax(FolderListResponse& out) : out_(out) {}
  const std::string& error() const { return err_; }

  bool null() { return enter() >= 0; }
  bool boolean(bool) {
    const int at = enter();
    if (at <= 0) return at == 0;
    return known() ? wrong("boolean") : true;
  }
  bool number_integer(int64_t v) { return number(v, "number"); }
  bool number_unsigned(uint64_t v) { return number(static_cast<int64_t>(v), "number"); }
  bool number_float(double v, const std::string&) { return number(static_cast<int64_t>(v), "number", true); }
  bool string(std::string& v) {
    const int at = enter();
    if (at <= 0) return at == 0;
    if (std::string* f = stringField()) {
      *f = std::move(v);
      return true;
    }
    return known() ? wrong("string") : true;
  }
  bool binary(std::vector<std::uint8_t>&) { return true; }
  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (frames_.empty()) {
      frames_.push_back(Frame::kTop);
      return true;
    }
    switch (frames_.back()) {
      case Frame::kContent:
        out_.Content.emplace_back();
        frames_.push_back(Frame::kItem);
        return true;
      case Frame::kCrumbs:
        out_.Content.back().Breadcrumbs.emplace_back();
        frames_.push_back(Frame::kCrumb);
        return true;
      default:
        if (known()) return wrong("object");
        skip_ = 1;
        return true;
    }
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (frames_.empty() || frames_.back() == Frame::kContent || frames_.back() == Frame::kCrumbs) {
      return wrong("array");
    }
    if (frames_.back() == Frame::kTop && key_ == "content") {
      frames_.push_back(Frame::kContent);
      return true;
    }
    if (frames_.back() == Frame::kItem && key_ == "breadcrumbs") {
      frames_.push_back(Frame::kCrumbs);
      return true;
    }
    if (known()) return wrong("array");
    skip_ = 1;
    return true;
  }
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    frames_.pop_back();
    return true;
  }
  bool key(std::string& k) {
    if (skip_ == 0) key_ = k;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    err_ = std::string("json: ") + e.what();
    return false;
  }

 private:
  enum class Frame { kTop, kContent, kItem, kCrumbs, kCrumb };

  // Where a scalar lands: 0 inside a skipped value, 1 in an object, -1 (the error set) at the top
  // of the text or directly in a list of records.
  int enter() {
    if (skip_ > 0) return 0;
    if (frames_.empty() || frames_.back() == Frame::kContent || frames_.back() == Frame::kCrumbs) {
      err_ = "json: cannot unmarshal a scalar into a reply or an item";
      return -1;
    }
    return 1;
  }
  bool wrong(const char* what) {
    err_ = gofmt::Sprintf("json: cannot unmarshal %s into field %q", what, key_);
    return false;
  }
  std::string* stringField() {
    switch (frames_.back()) {
      case Frame::kTop:
        if (key_ == "status") return &out_.Status;
        if (key_ == "message") return &out_.Message;
        if (key_ == "name") return &out_.Name;
        if (key_ == "parent_id") return &out_.ParentID;
        return nullptr;
      case Frame::kItem: {
        Item& it = out_.Content.back();
        if (key_ == "id") return &it.ID;
        if (key_ == "name") return &it.Name;
        if (key_ == "type") return &it.Type;
        if (key_ == "link") return &it.Link;
        if (key_ == "mime_type") return &it.MimeType;
        if (key_ == "stream_link") return &it.StreamLink;
        if (key_ == "transcode_status") return &it.TranscodeStatus;
        if (key_ == "ip") return &it.IP;
        return nullptr;
      }
      case Frame::kCrumb: {
        Breadcrumb& b = out_.Content.back().Breadcrumbs.back();
        if (key_ == "id") return &b.ID;
        if (key_ == "name") return &b.Name;
        if (key_ == "parent_id") return &b.ParentID;
        return nullptr;
      }
      default:
        return nullptr;
    }
  }
  int64_t* intField() {
    if (frames_.back() != Frame::kItem) return nullptr;
    Item& it = out_.Content.back();
    if (key_ == "size") return &it.Size;
    if (key_ == "created_at") return &it.CreatedAt;
    return nullptr;
  }
  // Whether the key names a member of the record being read (of any kind).
  bool known() {
    if (frames_.empty()) return false;
    if (frames_.back() == Frame::kTop && key_ == "content") return true;
    if (frames_.back() == Frame::kItem && key_ == "breadcrumbs") return true;
    return stringField() != nullptr || intField() != nullptr;
  }
  bool number(int64_t v, const char* what, bool fraction = false) {
    (void)fraction;
    const int at = enter();
    if (at <= 0) return at == 0;
    if (int64_t* f = intField()) {
      *f = v;
      return true;
    }
    return known() ? wrong(what) : true;
  }

  FolderListResponse& out_;
  std::vector<Frame> frames_;
  std::string key_;
  int skip_ = 0;
  std::string err_;
};

}  // namespace

::zorvex::Error DecodeFolderList(std::string_view text, FolderListResponse& out) {
  out = FolderListResponse{};
  ListSax sax(out);
  if (!jsonw::Json::sax_parse(text.begin(), text.end(), &sax)) {
    out = FolderListResponse{};
    return ::zorvex::errors::New(sax.error().empty() ? std::string("json: malformed listing") : sax.error());
  }
  return ::zorvex::Error();
}

}  // namespace zorvex::backend::premiumizeme::api

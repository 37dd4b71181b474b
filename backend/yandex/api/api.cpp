#include "backend/yandex/api/api.h"

#include <stdexcept>
#include <string_view>

#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::yandex::api {
namespace {

const jsonw::Json* field(const jsonw::Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

template <class T>
void get(const jsonw::Json& j, const char* key, T& out) {
  if (const jsonw::Json* v = field(j, key)) v->get_to(out);
}

void object(const jsonw::Json& j, const char* what) {
  if (!j.is_object()) throw std::runtime_error(gofmt::Sprintf("cannot unmarshal %s into %s", j.type_name(), what));
}

}  // namespace

SortMode SortMode::FromRawJSON(std::string raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  return SortMode(std::move(raw));
}

void from_json(const jsonw::Json& j, ResourceListResponse& v) {
  object(j, "a resource list");
  if (const jsonw::Json* s = field(j, "sort")) v.Sort = SortMode::FromRawJSON(s->dump());
  get(j, "public_key", v.PublicKey);
  get(j, "items", v.Items);
  get(j, "path", v.Path);
  if (const jsonw::Json* x = field(j, "limit")) v.Limit = x->get<uint64_t>();
  if (const jsonw::Json* x = field(j, "offset")) v.Offset = x->get<uint64_t>();
  if (const jsonw::Json* x = field(j, "total")) v.Total = x->get<uint64_t>();
}

void from_json(const jsonw::Json& j, ResourceInfoResponse& v) {
  object(j, "a resource");
  get(j, "public_key", v.PublicKey);
  get(j, "name", v.Name);
  get(j, "created", v.Created);
  if (const jsonw::Json* c = field(j, "custom_properties")) {
    object(*c, "custom properties");
    v.CustomProperties = *c;
  }
  get(j, "preview", v.Preview);
  get(j, "public_url", v.PublicURL);
  get(j, "origin_path", v.OriginPath);
  get(j, "modified", v.Modified);
  get(j, "path", v.Path);
  get(j, "md5", v.Md5);
  get(j, "type", v.ResourceType);
  get(j, "mime_type", v.MimeType);
  get(j, "size", v.Size);
  if (const jsonw::Json* e = field(j, "_embedded")) v.Embedded = e->get<ResourceListResponse>();
}

namespace {

// Builds a ResourceInfoResponse from parser events. Frames: a resource (the top or an item), its
// "_embedded" list, the list's "items", a resource's "custom_properties", and values of no
// interest skipped whole.
class ResourceSax {
 public:
  explicit ResourceSax(ResourceInfoResponse& top) : top_(top) {}
  const std::string& error() const { return err_; }

  bool null() { return value(); }
  bool boolean(bool v) {
    if (!value()) return false;
    if (kind() == Kind::kProps) return prop(jsonw::Json(v));
    if (structKey()) return wrong("scalar");
    if (stringField() || intField() || uintField()) return wrong("bool");
    return true;
  }
  bool number_integer(int64_t v) {
    if (!value()) return false;
    if (kind() == Kind::kProps) return prop(jsonw::Json(v));
    if (structKey()) return wrong("scalar");
    if (int64_t* f = intField()) {
      *f = v;
      return true;
    }
    if (std::optional<uint64_t>* f = uintField()) {
      *f = static_cast<uint64_t>(v);
      return true;
    }
    if (kind() == Kind::kList && key_ == "sort") {
      list()->Sort = SortMode::FromRawJSON(std::to_string(v));
      return true;
    }
    if (stringField()) return wrong("number");
    return true;
  }
  bool number_unsigned(uint64_t v) {
    if (!value()) return false;
    if (kind() == Kind::kProps) return prop(jsonw::Json(v));
    if (structKey()) return wrong("scalar");
    if (std::optional<uint64_t>* f = uintField()) {
      *f = v;
      return true;
    }
    if (int64_t* f = intField()) {
      *f = static_cast<int64_t>(v);
      return true;
    }
    if (kind() == Kind::kList && key_ == "sort") {
      list()->Sort = SortMode::FromRawJSON(std::to_string(v));
      return true;
    }
    if (stringField()) return wrong("number");
    return true;
  }
  bool number_float(double v, const std::string& text) {
    if (!value()) return false;
    if (kind() == Kind::kProps) return prop(jsonw::Json(v));
    if (structKey()) return wrong("scalar");
    if (int64_t* f = intField()) {
      *f = static_cast<int64_t>(v);
      return true;
    }
    if (std::optional<uint64_t>* f = uintField()) {
      *f = static_cast<uint64_t>(v);
      return true;
    }
    if (kind() == Kind::kList && key_ == "sort") {
      list()->Sort = SortMode::FromRawJSON(text);
      return true;
    }
    if (stringField()) return wrong("number");
    return true;
  }
  bool string(std::string& v) {
    if (!value()) return false;
    if (kind() == Kind::kProps) return prop(jsonw::Json(v));
    if (structKey()) return wrong("scalar");
    if (std::string* f = stringField()) {
      *f = std::move(v);
      return true;
    }
    if (kind() == Kind::kList && key_ == "sort") {
      list()->Sort = SortMode::FromRawJSON("\"" + v + "\"");
      return true;
    }
    if (intField() || uintField()) return wrong("string");
    return true;
  }
  bool binary(jsonw::Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    if (frames_.empty()) {
      if (done_) return fail("json: trailing data");
      frames_.push_back({Kind::kResource, &top_});
      return true;
    }
    switch (kind()) {
      case Kind::kSkip:
        frames_.back().depth++;
        return true;
      case Kind::kItems:
        frames_.push_back({Kind::kResource, &list()->Items.emplace_back()});
        return true;
      case Kind::kProps:
        prop(jsonw::Json(nullptr));
        return skip();
      case Kind::kResource:
        if (key_ == "_embedded") {
          ResourceInfoResponse* r = resource();
          r->Embedded.emplace();
          frames_.push_back({Kind::kList, r});
          return true;
        }
        if (key_ == "custom_properties") {
          frames_.push_back({Kind::kProps, resource()});
          return true;
        }
        if (stringField() || intField()) return wrong("object");
        return skip();
      case Kind::kList:
        if (key_ == "items") return fail("json: cannot unmarshal object into a list of resources");
        if (stringField() || uintField()) return wrong("object");
        return skip();
    }
    return skip();
  }
  bool end_object() { return end(); }
  bool start_array(std::size_t) {
    if (frames_.empty()) return fail("json: cannot unmarshal array into a resource");
    switch (kind()) {
      case Kind::kSkip:
        frames_.back().depth++;
        return true;
      case Kind::kList:
        if (key_ == "items") {
          frames_.push_back({Kind::kItems, frames_.back().res});
          return true;
        }
        if (stringField() || uintField()) return wrong("array");
        return skip();
      case Kind::kItems:
        return fail("json: cannot unmarshal array into a resource");
      case Kind::kProps:
        prop(jsonw::Json(nullptr));
        return skip();
      case Kind::kResource:
        if (key_ == "_embedded" || key_ == "custom_properties") return wrong("array");
        if (stringField() || intField()) return wrong("array");
        return skip();
    }
    return skip();
  }
  bool end_array() { return end(); }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }

 private:
  enum class Kind { kResource, kList, kItems, kProps, kSkip };
  struct Frame {
    Kind kind;
    ResourceInfoResponse* res;  // the resource this frame belongs to
    int depth = 0;              // kSkip: nesting inside the skipped value
  };

  Kind kind() const { return frames_.back().kind; }
  ResourceInfoResponse* resource() { return frames_.back().res; }
  ResourceListResponse* list() { return &*frames_.back().res->Embedded; }

  // A scalar at the top level is not a resource.
  bool value() {
    if (frames_.empty()) return fail("json: cannot unmarshal a scalar into a resource");
    if (kind() == Kind::kItems) return fail("json: cannot unmarshal a scalar into a resource");
    return true;
  }
  bool skip() {
    frames_.push_back({Kind::kSkip, frames_.back().res, 1});
    return true;
  }
  bool end() {
    if (kind() == Kind::kSkip && --frames_.back().depth > 0) return true;
    frames_.pop_back();
    if (frames_.empty()) done_ = true;
    return true;
  }
  bool prop(jsonw::Json v) {
    jsonw::Json& props = resource()->CustomProperties;
    if (!props.is_object()) props = jsonw::Json::object();
    props[key_] = std::move(v);
    return true;
  }
  std::string* stringField() {
    if (kind() == Kind::kList) {
      ResourceListResponse* l = list();
      if (key_ == "public_key") return &l->PublicKey;
      if (key_ == "path") return &l->Path;
      return nullptr;
    }
    if (kind() != Kind::kResource) return nullptr;
    ResourceInfoResponse* r = resource();
    static constexpr std::pair<std::string_view, std::string ResourceInfoResponse::*> kFields[] = {
        {"public_key", &ResourceInfoResponse::PublicKey}, {"name", &ResourceInfoResponse::Name},
        {"created", &ResourceInfoResponse::Created},     {"preview", &ResourceInfoResponse::Preview},
        {"public_url", &ResourceInfoResponse::PublicURL}, {"origin_path", &ResourceInfoResponse::OriginPath},
        {"modified", &ResourceInfoResponse::Modified},   {"path", &ResourceInfoResponse::Path},
        {"md5", &ResourceInfoResponse::Md5},             {"type", &ResourceInfoResponse::ResourceType},
        {"mime_type", &ResourceInfoResponse::MimeType},
    };
    for (const auto& [k, f] : kFields) {
      if (key_ == k) return &(r->*f);
    }
    return nullptr;
  }
  // Members whose value must be an object or a list.
  bool structKey() const {
    if (kind() == Kind::kResource) return key_ == "_embedded" || key_ == "custom_properties";
    return kind() == Kind::kList && key_ == "items";
  }
  int64_t* intField() { return kind() == Kind::kResource && key_ == "size" ? &resource()->Size : nullptr; }
  std::optional<uint64_t>* uintField() {
    if (kind() != Kind::kList) return nullptr;
    ResourceListResponse* l = list();
    if (key_ == "limit") return &l->Limit;
    if (key_ == "offset") return &l->Offset;
    if (key_ == "total") return &l->Total;
    return nullptr;
  }
  bool wrong(const char* what) { return fail(gofmt::Sprintf("json: cannot unmarshal %s into field %q", what, key_)); }
  bool fail(std::string e) {
    if (err_.empty()) err_ = std::move(e);
    return false;
  }

  ResourceInfoResponse& top_;
  std::vector<Frame> frames_;
  std::string key_;
  std::string err_;
  bool done_ = false;
};

}  // namespace

::zorvex::Error DecodeResourceInfo(std::string_view text, ResourceInfoResponse& out) {
  out = ResourceInfoResponse{};
  ResourceSax sax(out);
  const bool ok = jsonw::Json::sax_parse(text.begin(), text.end(), &sax);
  if (!ok) return errors::New(sax.error().empty() ? std::string("json: malformed resource") : sax.error());
  return ::zorvex::Error();
}

void from_json(const jsonw::Json& j, AsyncInfo& v) {
  object(j, "a link");
  get(j, "href", v.HRef);
  get(j, "method", v.Method);
  get(j, "templated", v.Templated);
}

void from_json(const jsonw::Json& j, AsyncStatus& v) {
  object(j, "an operation status");
  get(j, "status", v.Status);
}

void from_json(const jsonw::Json& j, DiskInfo& v) {
  object(j, "disk information");
  get(j, "total_space", v.TotalSpace);
  get(j, "used_space", v.UsedSpace);
  get(j, "trash_size", v.TrashSize);
}

void to_json(jsonw::Json& j, const CustomPropertyResponse& v) {
  j = jsonw::Json{{"custom_properties", v.CustomProperties}};
}

void from_json(const jsonw::Json& j, ErrorResponse& v) {
  object(j, "an error");
  get(j, "error", v.ErrorName);
  get(j, "description", v.Description);
  get(j, "message", v.Message);
  get(j, "StatusCode", v.StatusCode);
}

std::string ServiceError::Message() const {
  return gofmt::Sprintf("[%d - %s] %s (%s)", r_.StatusCode, r_.ErrorName, r_.Description, r_.Message);
}

::zorvex::Error NewServiceError(ErrorResponse r) {
  return ::zorvex::Error(std::make_shared<ServiceError>(std::move(r)));
}

bool IsServiceError(const ::zorvex::Error& err, std::string_view name) {
  const auto* se = errors::As<ServiceError>(err);
  return se != nullptr && se->record().ErrorName == name;
}

}  // namespace zorvex::backend::yandex::api

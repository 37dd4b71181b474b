/*
 * Decodes Yandex Disk JSON replies into plain records and turns the service's error body into an
 * error value. The from_json hooks read a parsed tree; a resource can also be decoded straight
 * from text, where parser events drive a stack of frames. On that second path the top frame and
 * the last key seen decide where a value lands, and the first problem stops the parse. The custom
 * properties body is the one record written back out. NewServiceError wraps the record of a failed
 * call, and IsServiceError recognises it later by name.
 */
#include "backend/yandex/api/api.h"

#include <stdexcept>
#include <string_view>

#include "fs/rest/jsonrec.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::yandex::api {
namespace {

using rest::json::Field;
using rest::json::Get;

void object(const jsonw::Json& j, const char* what) { rest::json::RequireObject(j, what); }

}  // namespace

// Escapes inside the quotes stay as they are: the seven characters "-name", quotes included,
// become -name, while a bare token such as 5 is kept whole. The length check keeps a lone quote,
// which is both first and last character, from counting as a pair.
SortMode SortMode::FromRawJSON(std::string raw) {
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  return SortMode(std::move(raw));
}

void from_json(const jsonw::Json& j, ResourceListResponse& v) {
  object(j, "a resource list");
  // dump() gives back the value's JSON text, so a sort of another kind is taken too: a string
  // loses its quotes in FromRawJSON, a number keeps its digits.
  if (const jsonw::Json* s = Field(j, "sort")) v.Sort = SortMode::FromRawJSON(s->dump());
  Get(j, "public_key", v.PublicKey);
  Get(j, "items", v.Items);
  Get(j, "path", v.Path);
  // Assigned only when Field finds a value, so an absent limit stays empty and can be told from a
  // limit of 0; offset and total work the same way.
  if (const jsonw::Json* x = Field(j, "limit")) v.Limit = x->get<uint64_t>();
  if (const jsonw::Json* x = Field(j, "offset")) v.Offset = x->get<uint64_t>();
  if (const jsonw::Json* x = Field(j, "total")) v.Total = x->get<uint64_t>();
}

void from_json(const jsonw::Json& j, ResourceInfoResponse& v) {
  object(j, "a resource");
  Get(j, "public_key", v.PublicKey);
  Get(j, "name", v.Name);
  Get(j, "created", v.Created);
  if (const jsonw::Json* c = Field(j, "custom_properties")) {
    object(*c, "custom properties");
    // The subtree is kept as it came, nested objects and arrays included, where the streamed path
    // stores null for those.
    v.CustomProperties = *c;
  }
  Get(j, "preview", v.Preview);
  Get(j, "public_url", v.PublicURL);
  Get(j, "origin_path", v.OriginPath);
  Get(j, "modified", v.Modified);
  Get(j, "path", v.Path);
  Get(j, "md5", v.Md5);
  Get(j, "type", v.ResourceType);
  Get(j, "mime_type", v.MimeType);
  Get(j, "size", v.Size);
  // This recurses: the list's hook decodes its items with this function again, as deep as the
  // reply nests.
  if (const jsonw::Json* e = Field(j, "_embedded")) v.Embedded = e->get<ResourceListResponse>();
}

namespace {

// Builds a ResourceInfoResponse from parser events. Frames: a resource (the top or an item), its
// "_embedded" list, the list's "items", a resource's "custom_properties", and values of no
// interest skipped whole. Not on rest::json::SaxDecoder: a resource nests in a resource, so each
// frame carries the record it fills and its own skip depth, and the first error is the one kept.
class ResourceSax {
 public:
  explicit ResourceSax(ResourceInfoResponse& top) : top_(top) {}
  const std::string& error() const { return err_; }

  // Stores nothing, so a field keeps its default and a null custom property is not recorded. A
  // null at the top or as a list item still fails in value().
  bool null() { return value(); }
  // The scalar events share one order: value() refuses places where only an object may stand, a
  // custom property is stored under its name, members that need an object or list are refused, and
  // then the typed fields are tried. What is left is accepted and dropped. That covers unknown
  // keys and everything inside a skipped value, since no field helper matches in a kSkip frame.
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
    // A numeric sort is kept as its digits, so 5 gives the mode "5", as the tree path does through
    // dump().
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
    // The cast drops the fraction: a size of 12.7 is stored as 12.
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
      // The quotes are put on so that FromRawJSON removes exactly this pair; a text that itself
      // starts and ends with quotes keeps its own.
      list()->Sort = SortMode::FromRawJSON("\"" + v + "\"");
      return true;
    }
    if (intField() || uintField()) return wrong("string");
    return true;
  }
  bool binary(jsonw::Json::binary_t&) { return value(); }
  bool start_object(std::size_t) {
    if (frames_.empty()) {
      // end() sets done_ when the last frame closes, so a second top-level object is refused
      // instead of being written over the first.
      if (done_) return fail("json: trailing data");
      frames_.push_back({Kind::kResource, &top_});
      return true;
    }
    switch (kind()) {
      case Kind::kSkip:
        frames_.back().depth++;
        return true;
      case Kind::kItems:
        // Growing the vector may move the earlier items, but their frames are already popped by
        // now. The open frames point at the list's owner or further out, so no frame is left with
        // a stale pointer.
        frames_.push_back({Kind::kResource, &list()->Items.emplace_back()});
        return true;
      case Kind::kProps:
        // The name is recorded with null first, then the nested value is consumed without being
        // stored.
        prop(jsonw::Json(nullptr));
        return skip();
      case Kind::kResource:
        if (key_ == "_embedded") {
          ResourceInfoResponse* r = resource();
          // Must come before the kList frame is pushed, since list() dereferences Embedded without
          // a check. A repeated "_embedded" starts again from an empty list.
          r->Embedded.emplace();
          frames_.push_back({Kind::kList, r});
          return true;
        }
        if (key_ == "custom_properties") {
          frames_.push_back({Kind::kProps, resource()});
          return true;
        }
        // Known scalar fields refuse an object; an unknown key is skipped with all it contains.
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
  // Names the next value only. After a nested value closes, key_ still holds an inner name, which
  // does no harm because the parser reports a key before each member's value.
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const std::exception& e) {
    return fail(std::string("json: ") + e.what());
  }

 private:
  // kResource, kList and kProps frames place values by key_; kItems takes objects only; kSkip
  // takes anything and only counts nesting.
  enum class Kind { kResource, kList, kItems, kProps, kSkip };
  struct Frame {
    Kind kind;
    ResourceInfoResponse* res;  // the resource this frame belongs to
    int depth = 0;              // kSkip: nesting inside the skipped value
  };

  // Needs an open frame: the scalar events call value() first, and the start events test frames_
  // themselves.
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
    // Depth starts at 1 because the opening bracket has already been read. For {"a":[1]} it goes
    // 1, 2, then back to 1 and 0, where end() pops the frame.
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
    // A repeated property name keeps its last value.
    props[key_] = std::move(v);
    return true;
  }
  // Gives the address of the text field that key_ names in the current frame, or null. Callers use
  // it both to store a string and to detect a value of the wrong kind. The frame kind is tested
  // first because "path" and "public_key" exist in resources and lists alike.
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
    return rest::json::MemberNamed(key_, *r, kFields);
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
    // Later failures, such as a parse_error that follows a refused value, do not replace the first
    // text. The false result travels up through the event method to the parser.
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
  return rest::json::DecodeStreamed<ResourceSax>(text, out, "json: malformed resource");
}

void from_json(const jsonw::Json& j, AsyncInfo& v) {
  object(j, "a link");
  Get(j, "href", v.HRef);
  Get(j, "method", v.Method);
  Get(j, "templated", v.Templated);
}

void from_json(const jsonw::Json& j, AsyncStatus& v) {
  object(j, "an operation status");
  Get(j, "status", v.Status);
}

void from_json(const jsonw::Json& j, DiskInfo& v) {
  object(j, "disk information");
  Get(j, "total_space", v.TotalSpace);
  Get(j, "used_space", v.UsedSpace);
  Get(j, "trash_size", v.TrashSize);
}

void to_json(jsonw::Json& j, const CustomPropertyResponse& v) {
  // The single name and value pair makes an object: a property color set to red gives
  // {"custom_properties":{"color":"red"}}.
  j = jsonw::Json{{"custom_properties", v.CustomProperties}};
}

void from_json(const jsonw::Json& j, ErrorResponse& v) {
  object(j, "an error");
  Get(j, "error", v.ErrorName);
  Get(j, "description", v.Description);
  Get(j, "message", v.Message);
  Get(j, "StatusCode", v.StatusCode);
}

// For example "[404 - DiskNotFoundError] Resource not found. (Resource not found.)". The status
// reads 0 when neither the body nor the caller has filled StatusCode.
std::string ErrorText(const ErrorResponse& r) {
  return gofmt::Sprintf("[%d - %s] %s (%s)", r.StatusCode, r.ErrorName, r.Description, r.Message);
}

::zorvex::Error NewServiceError(ErrorResponse r) { return rest::json::NewRecordError<ServiceError>(std::move(r)); }

// The name must match exactly, case included. An error that holds no service error gives false, so
// callers need not test for that first.
bool IsServiceError(const ::zorvex::Error& err, std::string_view name) {
  const auto* se = errors::As<ServiceError>(err);
  return se != nullptr && se->record().ErrorName == name;
}

}  // namespace zorvex::backend::yandex::api

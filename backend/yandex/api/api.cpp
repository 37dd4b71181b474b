#include "backend/yandex/api/api.h"

#include <stdexcept>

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

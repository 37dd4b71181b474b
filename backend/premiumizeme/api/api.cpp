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

}  // namespace zorvex::backend::premiumizeme::api

/*
 * Talks to the put.io v2 REST API and turns its JSON replies into File and AccountInfo values. A
 * call builds its request with NewRequest and sends it through Do, which makes an ErrorResponse of
 * any status from 400 up and otherwise hands back the parsed body. The caller then picks out the
 * part it needs. from_json reports bad fields by throwing, so conversions to File run inside
 * decode, which turns the exception into an Error.
 */
#include "backend/putio/api/api.h"

#include <stdexcept>

#include "fs/rest/rest.h"
#include "fs/rest/jsonrec.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::putio::api {
namespace {

using rest::json::Field;
using rest::json::Get;

// Leaves out untouched when Field finds nothing. A value that is not a string, or not a time,
// throws, because from_json has no other way to report a failure.
void getTime(const jsonw::Json& j, const char* key, Time& out) {
  if (const jsonw::Json* v = Field(j, key)) {
    std::optional<Time> t = ParseTime(v->get<std::string>());
    if (!t) throw std::runtime_error(gofmt::Sprintf("parsing time %q", v->get<std::string>()));
    out = *t;
  }
}

Result<jsonw::Json> parse(const std::string& text) {
  // The last argument turns exceptions off, so bad input comes back as a discarded value. The
  // error quotes at most the first 200 bytes, which keeps a long HTML page out of the message.
  jsonw::Json j = jsonw::Json::parse(text, nullptr, false);
  if (j.is_discarded()) return errors::Errorf("invalid JSON reply: %q", text.substr(0, 200));
  return j;
}

// Catches the JSON library's own type errors as well as the runtime_error thrown by getTime.
template <class T>
Result<T> decode(const jsonw::Json& j) {
  try {
    return j.get<T>();
  } catch (const std::exception& e) {
    return errors::New(std::string("json: ") + e.what());
  }
}

}  // namespace

// The JSON library finds this by argument-dependent lookup for get<File>() and for the elements of
// a vector<File>, so it has to stay in File's namespace.
void from_json(const jsonw::Json& j, File& v) {
  rest::json::RequireObject(j, "a file");
  Get(j, "id", v.ID);
  Get(j, "name", v.Name);
  Get(j, "size", v.Size);
  Get(j, "content_type", v.ContentType);
  getTime(j, "created_at", v.CreatedAt);
  getTime(j, "updated_at", v.UpdatedAt);
  // Assigned only if the field is there, so that an absent time is not replaced by a default Time.
  if (Field(j, "first_accessed_at") != nullptr) {
    Time t;
    getTime(j, "first_accessed_at", t);
    v.FirstAccessedAt = t;
  }
  Get(j, "parent_id", v.ParentID);
  Get(j, "screenshot", v.Screenshot);
  Get(j, "opensubtitles_hash", v.OpensubtitlesHash);
  Get(j, "is_mp4_available", v.IsMP4Available);
  Get(j, "icon", v.Icon);
  Get(j, "crc32", v.CRC32);
  Get(j, "is_shared", v.IsShared);
}

// Converts to UTC first, since the text carries no zone: 12:30:00 at +02:00 is written as
// 10:30:00. Fractions of a second are dropped. ParseTime reads the result back as UTC.
std::string FormatTime(Time t) { return t.UTC().Format("%Y-%m-%dT%H:%M:%S"); }

std::optional<Time> ParseTime(const std::string& s) {
  // "2019-11-21T10:15:30" carries no zone: the service means UTC.
  if (s.size() == 19 && s[10] == 'T') return Time::ParseRFC3339(s + "Z");
  return Time::ParseRFC3339(s);
}

std::string ErrorResponse::Message() const {
  return gofmt::Sprintf("put.io error %d: %s (%s)", status_, message_, type_);
}

// Gives 0 for an error that holds no ErrorResponse, such as an unreadable JSON reply, so callers
// can compare the result with HTTP codes directly.
int ErrorStatus(const Error& err) {
  const auto* e = errors::As<ErrorResponse>(err);
  return e == nullptr ? 0 : e->StatusCode();
}

std::string PathEscape(const std::string& s) { return strings::PercentEncode(s); }

Client::Client(std::shared_ptr<const fshttp::Doer> http, std::string base, std::string user_agent)
    : http_(std::move(http)), base_(std::move(base)), user_agent_(std::move(user_agent)) {}

httpclient::Request Client::NewRequest(const std::string& method, const std::string& path_and_query,
                                       std::optional<std::string> body, const std::string& content_type) const {
  httpclient::Request req;
  req.method = method;
  req.url = base_ + path_and_query;
  req.header.Set("User-Agent", user_agent_);
  req.header.Set("Accept", "application/json");
  // An empty string still counts as a body and gets its headers; nullopt sends none. The length
  // has to be read before the string is moved into the reader.
  if (body) {
    req.header.Set("Content-Type", content_type);
    req.content_length = static_cast<int64_t>(body->size());
    req.body = std::make_unique<io::StringReader>(std::move(*body));
  }
  return req;
}

// The request is consumed, its body reader included, so a caller builds a new one for each call.
Error Client::Do(const Context& ctx, httpclient::Request req, jsonw::Json* out) const {
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, http_->Do(ctx, std::move(req)));
  // Read before the status is checked, because an error reply carries its details in the body.
  ZX_ASSIGN_OR_RETURN(std::string body, rest::ReadBody(resp));
  if (resp.status_code >= 400) {
    // The status text stands in when the body is not a JSON object or has no usable
    // "error_message", as with a proxy's HTML page. The is_string checks keep get from throwing on
    // other types.
    std::string message = resp.status, type;
    jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
    if (j.is_object()) {
      if (auto m = j.find("error_message"); m != j.end() && m->is_string()) message = m->get<std::string>();
      if (auto t = j.find("error_type"); t != j.end() && t->is_string()) type = t->get<std::string>();
    }
    return Error(std::make_shared<ErrorResponse>(resp.status_code, std::move(message), std::move(type)));
  }
  // Without out the body is not parsed, so Delete succeeds whatever text comes with a good status.
  if (out != nullptr) {
    ZX_ASSIGN_OR_RETURN(*out, parse(body));
  }
  return Error();
}

// The first page comes from a GET and later ones from POSTs that send back the cursor: 2500
// entries in full pages take one GET and two POSTs. An error on a later page discards what was
// gathered.
Result<std::vector<File>> Client::List(const Context& ctx, int64_t parent) {
  std::vector<File> files;
  jsonw::Json page;
  ZX_RETURN_IF_ERROR(Do(ctx, NewRequest("GET", gofmt::Sprintf("/v2/files/list?parent_id=%d&per_page=1000", parent)), &page));
  for (;;) {
    if (const jsonw::Json* fs = Field(page, "files")) {
      ZX_ASSIGN_OR_RETURN(std::vector<File> got, decode<std::vector<File>>(*fs));
      files.insert(files.end(), got.begin(), got.end());
    }
    const jsonw::Json* cursor = Field(page, "cursor");
    // A missing, non-string or empty cursor marks the last page.
    if (cursor == nullptr || !cursor->is_string() || cursor->get<std::string>().empty()) return files;
    // cursor points into page, which Do overwrites. The request body is built from it before Do
    // runs, and the pointer must not be used afterwards.
    ZX_RETURN_IF_ERROR(Do(ctx,
                          NewRequest("POST", "/v2/files/list/continue",
                                     "cursor=" + strings::QueryEscape(cursor->get<std::string>()) + "&per_page=1000"),
                          &page));
  }
}

Result<File> Client::Get(const Context& ctx, int64_t id) {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(Do(ctx, NewRequest("GET", gofmt::Sprintf("/v2/files/%d", id)), &j));
  // A reply without "file" hands decode a null, which from_json passes to RequireObject before
  // reading any field.
  return decode<File>(j.value("file", jsonw::Json()));
}

// The name is escaped because the body is a form: a raw "a&b" would end the value at the "&".
Result<File> Client::CreateFolder(const Context& ctx, const std::string& name, int64_t parent) {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(Do(ctx,
                        NewRequest("POST", "/v2/files/create-folder",
                                   "name=" + strings::QueryEscape(name) + "&parent_id=" + std::to_string(parent)),
                        &j));
  return decode<File>(j.value("file", jsonw::Json()));
}

Error Client::Delete(const Context& ctx, const std::vector<int64_t>& ids) {
  std::string list;
  // Joins the IDs with commas, so 7, 8 and 9 become "7,8,9", which then travels as one escaped
  // form value.
  for (int64_t id : ids) list += (list.empty() ? "" : ",") + std::to_string(id);
  return Do(ctx, NewRequest("POST", "/v2/files/delete", "file_ids=" + strings::QueryEscape(list)));
}

Result<std::string> Client::URL(const Context& ctx, int64_t id, bool tunnel) {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(
      Do(ctx, NewRequest("GET", gofmt::Sprintf("/v2/files/%d/url?use_tunnel=%s", id, tunnel ? "true" : "false")), &j));
  const jsonw::Json* url = Field(j, "url");
  // Checked by hand so that a reply without a usable URL becomes an Error and not an empty string.
  if (url == nullptr || !url->is_string()) return errors::New("no download URL in the reply");
  return url->get<std::string>();
}

Result<AccountInfo> Client::Account(const Context& ctx) {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(Do(ctx, NewRequest("GET", "/v2/account/info"), &j));
  AccountInfo a;
  try {
    // at throws when "info" or "disk" is missing, so the lookup belongs inside the try.
    const jsonw::Json& disk = j.at("info").at("disk");
    // Qualified because inside the class a plain Get would mean Client::Get.
    rest::json::Get(disk, "size", a.DiskSize);
    rest::json::Get(disk, "used", a.DiskUsed);
    rest::json::Get(disk, "avail", a.DiskAvail);
  } catch (const std::exception& e) {
    return errors::New(std::string("json: ") + e.what());
  }
  return a;
}

}  // namespace zorvex::backend::putio::api

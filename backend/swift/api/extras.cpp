// Temporary URLs, bulk deletion and archive extraction, and versioned containers.
#include "lib/gofmt/gofmt.h"
#include "backend/swift/api/internal.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api {

using jsonw::Json;

// Signs the method, expiry and decoded path, one to a line, with HMAC-SHA1 under secret_key. With
// a storage path of /v1/A, container c, object o and expiry 1000, the signed text for GET is
// "GET", "1000" and "/v1/A/c/o". The returned URL repeats the expiry because the signature covers
// it: changing either one alone makes the two disagree.
std::string Connection::ObjectTempUrl(std::string_view container, std::string_view object_name,
                                      std::string_view secret_key, std::string_view method, const Time& expires) {
  const std::string storage_url = GetStorageUrl();
  const std::string e = std::to_string(expires.UnixSec());
  // A storage URL that does not parse signs an empty path (the URL then fails at the store).
  Result<internal::SplitUrl> u = internal::ParseTarget(storage_url);
  const std::string path = u.ok() ? u->path : std::string();
  const std::string signed_text = std::string(method) + "\n" + e + "\n" + path + "/" + std::string(container) + "/" +
                                  std::string(object_name);
  const std::string sig = internal::HmacSha1Hex(secret_key, signed_text);
  return storage_url + "/" + std::string(container) + "/" + std::string(object_name) + "?temp_url_sig=" + sig +
         "&temp_url_expires=" + e;
}

namespace {

// A missing or non-numeric member counts as 0, so an incomplete reply still yields a result. A
// fractional number loses its fraction: 3.0 becomes 3.
int64_t IntMember(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}

// Yields empty text for an absent or non-string member instead of failing, which leaves the
// verdict on such a status to parseResponseStatus.
std::string TextMember(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "Errors": [[path, status], ...]; elements of any other shape are skipped.
std::map<std::string, zorvex::Error> ErrorsMember(const Json& j) {
  std::map<std::string, zorvex::Error> out;
  auto it = j.find("Errors");
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& e : *it) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) continue;
    // Assignment through the map means that a path listed twice keeps its last status.
    out[e[0].get<std::string>()] = internal::parseResponseStatus(e[1].get<std::string>(), objectErrors());
  }
  return out;
}

// Accepts a JSON object and nothing else, so the member helpers above can look up keys without
// checking the document type again.
zorvex::Error DecodeObject(httpclient::Response& resp, Json& doc) {
  ZX_RETURN_IF_ERROR(internal::readJson(resp, doc));
  if (!doc.is_object()) return errors::Errorf("json: cannot unmarshal %s into the bulk response", doc.type_name());
  return zorvex::Error();
}

}  // namespace

std::pair<BulkDeleteResult, zorvex::Error> Connection::BulkDelete(const Context& ctx, std::string_view container,
                                                                  const std::vector<std::string>& object_names) {
  // With no names there is nothing to delete, so an empty result comes back without any request
  // being sent.
  if (object_names.empty()) return {BulkDeleteResult{}, zorvex::Error()};
  std::vector<std::string> paths;
  paths.reserve(object_names.size());
  for (const std::string& name : object_names) paths.push_back("/" + std::string(container) + "/" + name);
  return doBulkDelete(ctx, paths);
}

std::pair<BulkDeleteResult, zorvex::Error> Connection::doBulkDelete(const Context& ctx,
                                                                    const std::vector<std::string>& paths) {
  std::string body;
  for (const std::string& p : paths) {
    // The newline separates entries, so each path is escaped first: a newline inside an object
    // name becomes %0A and cannot split one entry into two. Slashes stay as they are, which keeps
    // container and object apart.
    body += internal::urlPathEscape(p);
    body += '\n';
  }
  io::StringReader reader(body);
  RequestOpts p;
  p.Operation = "DELETE";
  p.Parameters = Values{{"bulk-delete", {"1"}}};
  p.Headers = {{"Accept", "application/json"},
               {"Content-Type", "text/plain"},
               {"Content-Length", std::to_string(body.size())}};
  p.ErrorMap = &containerErrors();
  p.Body = &reader;
  CallResult r = storage(ctx, std::move(p));
  // Failures of the request as a whole end here, mapped through containerErrors. Failures of
  // single paths arrive inside the JSON body and are collected below.
  if (r.err) return {BulkDeleteResult{}, r.err};
  Json doc;
  if (zorvex::Error err = DecodeObject(r.resp, doc)) return {BulkDeleteResult{}, err};
  BulkDeleteResult out;
  out.NumberNotFound = IntMember(doc, "Number Not Found");
  out.NumberDeleted = IntMember(doc, "Number Deleted");
  out.Errors = ErrorsMember(doc);
  out.Headers = std::move(r.headers);
  // The reply carries a status of its own in the body, separate from the HTTP status. The filled
  // result is returned beside this error, so a caller can still read the counts and the errors by
  // path when it is set.
  zorvex::Error err = internal::parseResponseStatus(TextMember(doc, "Response Status"), objectErrors());
  return {std::move(out), err};
}

std::pair<BulkUploadResult, zorvex::Error> Connection::BulkUpload(const Context& ctx, std::string_view upload_path,
                                                                  io::Reader& data_stream, std::string_view format,
                                                                  const api::Headers& h) {
  RequestOpts p;
  p.Operation = "PUT";
  p.Container = std::string(upload_path);
  p.Parameters = Values{{"extract-archive", {std::string(format)}}};
  p.Headers = {{"Accept", "application/json"}};
  // Caller headers are applied last and so replace the Accept value set above if they name it; the
  // reply is still decoded as JSON.
  for (const auto& [k, v] : h) p.Headers[k] = v;
  p.ErrorMap = &containerErrors();
  p.Body = &data_stream;
  CallResult r = storage(ctx, std::move(p));
  if (r.err) return {BulkUploadResult{}, r.err};
  // Any other content type means the archive was not handled as a bulk request, which is reported
  // as forbidden. The body is drained and closed here because DecodeObject, which otherwise does
  // that through readJson, is not reached.
  if (r.headers.Get("Content-Type") != "application/json") {
    internal::drainAndClose(r.resp.body.get(), nullptr);
    return {BulkUploadResult{}, ErrForbidden()};
  }
  Json doc;
  if (zorvex::Error err = DecodeObject(r.resp, doc)) return {BulkUploadResult{}, err};
  BulkUploadResult out;
  out.NumberCreated = IntMember(doc, "Number Files Created");
  out.Errors = ErrorsMember(doc);
  out.Headers = std::move(r.headers);
  zorvex::Error err = internal::parseResponseStatus(TextMember(doc, "Response Status"), objectErrors());
  return {std::move(out), err};
}

// Creates the version container first, so that it exists by the time the current one is pointed at
// it. A failure stops the sequence and leaves the containers created so far in place.
zorvex::Error Connection::VersionContainerCreate(const Context& ctx, std::string_view current,
                                                 std::string_view version) {
  ZX_RETURN_IF_ERROR(ContainerCreate(ctx, version));
  ZX_RETURN_IF_ERROR(ContainerCreate(ctx, current));
  return VersionEnable(ctx, current, version);
}

// A successful update does not prove that versioning is on, so the container is read back and its
// location compared with the requested one.
zorvex::Error Connection::VersionEnable(const Context& ctx, std::string_view current, std::string_view version) {
  ZX_RETURN_IF_ERROR(ContainerUpdate(ctx, current, api::Headers{{"X-Versions-Location", std::string(version)}}));
  ContainerResult c = Container(ctx, current);
  if (c.err) return c.err;
  // A cluster without versioning does not keep the location.
  if (c.headers.Get("X-Versions-Location") != version) return ErrForbidden();
  return zorvex::Error();
}

zorvex::Error Connection::VersionDisable(const Context& ctx, std::string_view current) {
  return ContainerUpdate(ctx, current, api::Headers{{"X-Versions-Location", ""}});
}

Listing<std::string> Connection::VersionObjectList(const Context& ctx, std::string_view version,
                                                   std::string_view object) {
  ObjectsOpts opts;
  // The prefix is the name's length in bytes as at least three hex digits, then the name and a
  // slash. For "photo" that is "005photo/", and for a name of 300 bytes it starts with "12c". The
  // length and the closing slash keep versions of "photo" apart from those of "photo2", whose
  // prefix is "006photo2/".
  opts.Prefix = gofmt::Sprintf("%03x", static_cast<int64_t>(object.size())) + std::string(object) + "/";
  return ObjectNames(ctx, version, &opts);
}

}  // namespace zorvex::backend::swift::api

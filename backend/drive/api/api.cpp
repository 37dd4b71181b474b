/*
 * Converts Drive records to and from JSON and carries out the API calls over a shared REST client.
 * A typed method builds the path and hands it to call or callJSON, which fill the request options;
 * the reply comes back as JSON and from_json turns it into a record, leaving defaults for fields
 * that are absent or of the wrong type. Error replies reach ErrorFromReply through the handler set
 * in the constructor. MediaUpload builds its own requests, and its piece loop judges the status
 * itself.
 */
#include "backend/drive/api/api.h"

#include <cstring>

#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::drive::api {

namespace {

// Absent and non-string values both give an empty string, so callers cannot tell them apart from a
// field sent as "".
std::string str(const jsonw::Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Accepts a JSON integer as well as decimal text, since sizes travel as text: "1024" and 1024 both
// give 1024. Absent fields, fractions, text without a leading number and values beyond 64 bits
// give 0.
int64_t num(const jsonw::Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Elements that are not strings are dropped, so the result may be shorter than the array.
std::vector<std::string> strs(const jsonw::Json& j, const char* k) {
  std::vector<std::string> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// Fields holding their default are left out, so in a metadata update an empty string or a zero
// size does not reach the service and cannot clear a value there.
void to_json(jsonw::Json& j, const File& f) {
  j = jsonw::Json::object();
  if (!f.Id.empty()) j["id"] = f.Id;
  if (!f.Name.empty()) j["name"] = f.Name;
  if (!f.Description.empty()) j["description"] = f.Description;
  if (f.Size != 0) j["size"] = std::to_string(f.Size);
  if (!f.Md5Checksum.empty()) j["md5Checksum"] = f.Md5Checksum;
  // False is a meaningful value here, for instance to restore a file from the trash, so TrashedSet
  // forces it out. A true value is sent even without the flag.
  if (f.TrashedSet || f.Trashed) j["trashed"] = f.Trashed;
  if (!f.ModifiedTime.empty()) j["modifiedTime"] = f.ModifiedTime;
  if (!f.CreatedTime.empty()) j["createdTime"] = f.CreatedTime;
  if (!f.MimeType.empty()) j["mimeType"] = f.MimeType;
  if (!f.Parents.empty()) j["parents"] = f.Parents;
  if (!f.WebViewLink.empty()) j["webViewLink"] = f.WebViewLink;
  if (!f.Owners.empty()) {
    jsonw::Json o = jsonw::Json::array();
    for (const auto& u : f.Owners) o.push_back({{"me", u.Me}, {"emailAddress", u.EmailAddress}});
    j["owners"] = o;
  }
  if (!f.Spaces.empty()) j["spaces"] = f.Spaces;
  if (f.QuotaBytesUsed != 0) j["quotaBytesUsed"] = std::to_string(f.QuotaBytesUsed);
  if (!f.DownloadUrl.empty()) j["downloadUrl"] = f.DownloadUrl;
}

void from_json(const jsonw::Json& j, File& f) {
  // Clearing first keeps values of an earlier decode from surviving in a reused record; a reply
  // that is not an object leaves the record empty.
  f = File{};
  if (!j.is_object()) return;
  f.Id = str(j, "id");
  f.Name = str(j, "name");
  f.Description = str(j, "description");
  f.Size = num(j, "size");
  f.Md5Checksum = str(j, "md5Checksum");
  // Only a real boolean sets the flag, so writing the record out again repeats "trashed": false
  // but does not invent it when it was absent.
  if (auto it = j.find("trashed"); it != j.end() && it->is_boolean()) {
    f.Trashed = it->get<bool>();
    f.TrashedSet = true;
  }
  f.ModifiedTime = str(j, "modifiedTime");
  f.CreatedTime = str(j, "createdTime");
  f.MimeType = str(j, "mimeType");
  f.Parents = strs(j, "parents");
  f.WebViewLink = str(j, "webViewLink");
  if (auto it = j.find("owners"); it != j.end() && it->is_array()) {
    for (const auto& o : *it) {
      User u;
      if (auto m = o.find("me"); m != o.end() && m->is_boolean()) u.Me = m->get<bool>();
      u.EmailAddress = str(o, "emailAddress");
      f.Owners.push_back(u);
    }
  }
  f.Spaces = strs(j, "spaces");
  f.QuotaBytesUsed = num(j, "quotaBytesUsed");
  f.DownloadUrl = str(j, "downloadUrl");
}

void to_json(jsonw::Json& j, const FileList& l) {
  jsonw::Json files = jsonw::Json::array();
  for (const auto& f : l.Files) files.push_back(f);
  j = {{"files", files}};
  if (!l.NextPageToken.empty()) j["nextPageToken"] = l.NextPageToken;
}

void from_json(const jsonw::Json& j, FileList& l) {
  // The list is replaced, not appended to: a caller that reuses one FileList across pages has to
  // take the files out before fetching the next page.
  l = FileList{};
  if (!j.is_object()) return;
  if (auto it = j.find("files"); it != j.end() && it->is_array()) {
    l.Files.reserve(it->size());
    // An entry that is not an object becomes an empty File, so the count matches the array.
    for (const auto& f : *it) l.Files.push_back(f.get<File>());
  }
  l.NextPageToken = str(j, "nextPageToken");
}

void to_json(jsonw::Json& j, const TeamDriveList& l) {
  jsonw::Json d = jsonw::Json::array();
  for (const auto& t : l.TeamDrives) d.push_back({{"id", t.Id}, {"name", t.Name}});
  j = {{"teamDrives", d}};
  if (!l.NextPageToken.empty()) j["nextPageToken"] = l.NextPageToken;
}

void from_json(const jsonw::Json& j, TeamDriveList& l) {
  l = TeamDriveList{};
  if (!j.is_object()) return;
  if (auto it = j.find("teamDrives"); it != j.end() && it->is_array()) {
    for (const auto& t : *it) l.TeamDrives.push_back({str(t, "id"), str(t, "name")});
  }
  l.NextPageToken = str(j, "nextPageToken");
}

namespace {
std::map<std::string, std::vector<std::string>> formats(const jsonw::Json& j, const char* k) {
  std::map<std::string, std::vector<std::string>> out;
  auto it = j.find(k);
  if (it == j.end() || !it->is_object()) return out;
  // A key whose value is not an array is kept with an empty list.
  for (auto e = it->begin(); e != it->end(); ++e) out[e.key()] = strs(*it, e.key().c_str());
  return out;
}
}  // namespace

void to_json(jsonw::Json& j, const About& a) {
  j = jsonw::Json::object();
  if (!a.ExportFormats.empty()) j["exportFormats"] = a.ExportFormats;
  if (!a.ImportFormats.empty()) j["importFormats"] = a.ImportFormats;
  jsonw::Json q = jsonw::Json::object();
  // A limit of 0 is omitted and decodes to 0 again, whereas the three usage counts are written
  // even when they are 0.
  if (a.Quota.Limit != 0) q["limit"] = std::to_string(a.Quota.Limit);
  q["usage"] = std::to_string(a.Quota.Usage);
  q["usageInDrive"] = std::to_string(a.Quota.UsageInDrive);
  q["usageInDriveTrash"] = std::to_string(a.Quota.UsageInDriveTrash);
  j["storageQuota"] = q;
}

void from_json(const jsonw::Json& j, About& a) {
  a = About{};
  if (!j.is_object()) return;
  a.ExportFormats = formats(j, "exportFormats");
  a.ImportFormats = formats(j, "importFormats");
  if (auto it = j.find("storageQuota"); it != j.end() && it->is_object()) {
    a.Quota.Limit = num(*it, "limit");
    a.Quota.Usage = num(*it, "usage");
    a.Quota.UsageInDrive = num(*it, "usageInDrive");
    a.Quota.UsageInDriveTrash = num(*it, "usageInDriveTrash");
  }
}

void to_json(jsonw::Json& j, const ChangeList& l) {
  jsonw::Json cs = jsonw::Json::array();
  for (const auto& c : l.Changes) {
    jsonw::Json e = {{"fileId", c.FileId}};
    if (c.Item) e["file"] = *c.Item;
    cs.push_back(e);
  }
  j = {{"changes", cs}};
  if (!l.NextPageToken.empty()) j["nextPageToken"] = l.NextPageToken;
  if (!l.NewStartPageToken.empty()) j["newStartPageToken"] = l.NewStartPageToken;
}

void from_json(const jsonw::Json& j, ChangeList& l) {
  l = ChangeList{};
  if (!j.is_object()) return;
  if (auto it = j.find("changes"); it != j.end() && it->is_array()) {
    for (const auto& c : *it) {
      Change ch;
      ch.FileId = str(c, "fileId");
      // A missing or null "file" leaves Item unset, which differs from a File with empty fields;
      // the entry itself is kept with its fileId.
      if (auto f = c.find("file"); f != c.end() && f->is_object()) ch.Item = f->get<File>();
      l.Changes.push_back(std::move(ch));
    }
  }
  l.NextPageToken = str(j, "nextPageToken");
  l.NewStartPageToken = str(j, "newStartPageToken");
}

std::string GoogleError::Message() const {
  std::string m = gofmt::Sprintf("Error %d: %s", code_, message_);
  // Only the first item counts: code 403, message "Denied" and first reason "rateLimitExceeded"
  // give "Error 403: Denied, rateLimitExceeded". If the first reason is empty, later ones are not
  // consulted.
  if (!items_.empty() && !items_[0].Reason.empty()) m += ", " + items_[0].Reason;
  return m;
}

Error NewGoogleError(int code, std::string message, std::vector<ErrorItem> items) {
  return Error(std::make_shared<GoogleError>(code, std::move(message), std::move(items)));
}

Error ErrorFromReply(int status, const std::string& body) {
  // With exceptions turned off, a body that is not JSON yields a value that is no object and falls
  // through to the plain text case below.
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const jsonw::Json& e = j["error"];
    int code = static_cast<int>(num(e, "code"));
    // A record without a usable code takes the HTTP status, so the error does not carry code 0
    // when the status is known.
    if (code == 0) code = status;
    std::vector<ErrorItem> items;
    if (auto it = e.find("errors"); it != e.end() && it->is_array()) {
      for (const auto& x : *it) items.push_back({str(x, "domain"), str(x, "reason"), str(x, "message")});
    }
    return NewGoogleError(code, str(e, "message"), std::move(items));
  }
  // Trailing line ends are cut so the message stays on one line: status 404 with "Not Found\r\n"
  // becomes "Error 404: Not Found".
  std::string text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return NewGoogleError(status, text);
}

// Builds the form that ErrorFromReply decodes; an empty reason leaves "errors" as an empty array,
// so the decoded message ends without a reason.
jsonw::Json ErrorReply(int code, const std::string& message, const std::string& reason) {
  jsonw::Json items = jsonw::Json::array();
  if (!reason.empty()) items.push_back({{"domain", "global"}, {"reason", reason}, {"message", message}});
  return {{"error", {{"code", code}, {"message", message}, {"errors", items}}}};
}

// Works on bytes, not characters: '/' (0x2F) becomes "%2F", so an id cannot add a path segment.
// The unsigned loop variable keeps bytes above 127 valid for isalnum and as indexes into kHex.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// srv_ is built from the member client_, since the parameter has been moved from by then. This
// relies on client_ being declared before srv_ in the class.
Service::Service(std::shared_ptr<const fshttp::Doer> client, Endpoints ep)
    : client_(std::move(client)), ep_(std::move(ep)), srv_(rest::NewClient(client_)) {
  srv_->SetErrorHandler([](httpclient::Response& resp) -> Error {
    Result<std::string> body = rest::ReadBody(resp);
    // If the body cannot be read, the error still carries the status, with an empty message.
    return ErrorFromReply(resp.status_code, body.ok() ? *body : std::string());
  });
}

// The common path for calls whose request body is a File or absent. root selects the version 3 or
// version 2 base. A null out marks the call as having no response to decode.
Error Service::call(const Context& ctx, const std::string& method, const std::string& root, const std::string& path,
                    const rest::Values& params, const File* body, jsonw::Json* out) const {
  rest::Opts opts{.Method = method, .Path = path, .RootURL = root, .Parameters = params};
  if (out == nullptr) opts.NoResponse = true;
  rest::CallResult r = srv_->CallJSON(ctx, &opts, body, out);
  return r.err;
}

Error Service::FilesList(const Context& ctx, const rest::Values& params, FileList* out) const {
  jsonw::Json j;
  // A failed call returns here, before *out is written, so the caller's record keeps its old
  // content. The other typed calls follow the same order.
  ZX_RETURN_IF_ERROR(call(ctx, "GET", ep_.api, "files", params, nullptr, &j));
  *out = j.get<FileList>();
  return Error();
}

Error Service::FilesGet(const Context& ctx, const std::string& id, const rest::Values& params, File* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(call(ctx, "GET", ep_.api, "files/" + PathEscape(id), params, nullptr, &j));
  *out = j.get<File>();
  return Error();
}

// The reply goes through the same from_json as version 3, so a field is filled only where version
// 2 uses the same key, as it does for downloadUrl.
Error Service::V2FilesGet(const Context& ctx, const std::string& id, const rest::Values& params, File* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(call(ctx, "GET", ep_.v2, "files/" + PathEscape(id), params, nullptr, &j));
  *out = j.get<File>();
  return Error();
}

Error Service::FilesCreate(const Context& ctx, const File& meta, const rest::Values& params, File* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(call(ctx, "POST", ep_.api, "files", params, &meta, &j));
  // Unlike the get and list calls, out may be null here; the reply is then decoded into j and
  // dropped. FilesUpdate and FilesCopy do the same.
  if (out) *out = j.get<File>();
  return Error();
}

Error Service::FilesUpdate(const Context& ctx, const std::string& id, const File& meta, const rest::Values& params,
                           File* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(call(ctx, "PATCH", ep_.api, "files/" + PathEscape(id), params, &meta, &j));
  if (out) *out = j.get<File>();
  return Error();
}

Error Service::FilesDelete(const Context& ctx, const std::string& id, const rest::Values& params) const {
  return call(ctx, "DELETE", ep_.api, "files/" + PathEscape(id), params, nullptr, nullptr);
}

// The counterpart of call for bodies that are ready-made JSON rather than a File; it goes to the
// version 3 base only.
Error Service::callJSON(const Context& ctx, const std::string& method, const std::string& path,
                        const rest::Values& params, const jsonw::Json* body, jsonw::Json* out) const {
  rest::Opts opts{.Method = method, .Path = path, .RootURL = ep_.api, .Parameters = params};
  if (out == nullptr) opts.NoResponse = true;
  rest::CallResult r = srv_->CallJSON(ctx, &opts, body, out);
  return r.err;
}

Error Service::FilesCopy(const Context& ctx, const std::string& id, const File& meta, const rest::Values& params,
                         File* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(call(ctx, "POST", ep_.api, "files/" + PathEscape(id) + "/copy", params, &meta, &j));
  if (out) *out = j.get<File>();
  return Error();
}

Error Service::FilesEmptyTrash(const Context& ctx) const {
  // The path has the same form as a FilesDelete with the id "trash", but names the whole trash.
  return call(ctx, "DELETE", ep_.api, "files/trash", {}, nullptr, nullptr);
}

Error Service::AboutGet(const Context& ctx, const rest::Values& params, About* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(call(ctx, "GET", ep_.api, "about", params, nullptr, &j));
  *out = j.get<About>();
  return Error();
}

Error Service::PermissionsCreate(const Context& ctx, const std::string& id, const Permission& perm,
                                 const rest::Values& params) const {
  jsonw::Json body = {{"role", perm.Role}, {"type", perm.Type}};
  return callJSON(ctx, "POST", "files/" + PathEscape(id) + "/permissions", params, &body, nullptr);
}

Error Service::ChangesGetStartPageToken(const Context& ctx, const rest::Values& params, std::string* token) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(call(ctx, "GET", ep_.api, "changes/startPageToken", params, nullptr, &j));
  *token = str(j, "startPageToken");
  return Error();
}

Error Service::ChangesList(const Context& ctx, const rest::Values& params, ChangeList* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(call(ctx, "GET", ep_.api, "changes", params, nullptr, &j));
  *out = j.get<ChangeList>();
  return Error();
}

Error Service::TeamDrivesList(const Context& ctx, const rest::Values& params, TeamDriveList* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(call(ctx, "GET", ep_.api, "teamdrives", params, nullptr, &j));
  *out = j.get<TeamDriveList>();
  return Error();
}

// Reads one piece up front and picks the protocol from how that read ends. Content of 8388607
// bytes ends early and goes out as one multipart request; 8388608 bytes fill the piece exactly and
// start a resumable session. media is consumed on the way, so a caller that wants to retry needs a
// fresh reader.
Error Service::MediaUpload(const Context& ctx, const std::string& id, const File& meta, const rest::Values& params,
                           io::Reader& media, const std::string& media_type, File* out) const {
  // Fill one piece; reaching the end while filling it decides the single request.
  std::string buf(static_cast<size_t>(kMediaChunkSize), '\0');
  io::IoResult r = io::ReadFull(media, std::as_writable_bytes(std::span(buf.data(), buf.size())));
  // Both end-of-input results are expected, for empty and for short content; any other read error
  // stops before anything is sent.
  if (r.err && r.err != io::ErrEOF() && r.err != io::ErrUnexpectedEOF()) return r.err;
  const bool whole = r.err == io::ErrEOF() || r.err == io::ErrUnexpectedEOF();
  buf.resize(r.n);
  const std::string method = id.empty() ? "POST" : "PATCH";
  const std::string path = "/upload/drive/v3/files" + (id.empty() ? std::string() : "/" + PathEscape(id));
  jsonw::Json metaj = meta;
  if (whole) {
    static constexpr const char* kBoundary = "zorvexdrivemultipartboundary7c1f";
    std::string body;
    body += std::string("--") + kBoundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n";
    body += [&] { auto m = jsonw::Marshal(metaj); return m.ok() ? *m : std::string("{}"); }();
    body += std::string("\r\n--") + kBoundary + "\r\nContent-Type: " + media_type + "\r\n\r\n";
    body += buf;
    body += std::string("\r\n--") + kBoundary + "--\r\n";
    rest::Values p = params;
    p["uploadType"] = {"multipart"};
    // The length has to be taken before body is moved into the reader below. ContentLength is a
    // pointer, so len must stay alive until the call returns.
    int64_t len = static_cast<int64_t>(body.size());
    rest::Opts opts{.Method = method,
                    .Path = path,
                    .RootURL = ep_.upload,
                    .Body = std::make_shared<io::StringReader>(std::move(body)),
                    .ContentType = std::string("multipart/related; boundary=") + kBoundary,
                    .ContentLength = &len,
                    .Parameters = p};
    jsonw::Json j;
    rest::CallResult res = srv_->CallJSON(ctx, &opts, nullptr, &j);
    if (res.err) return res.err;
    if (out) *out = j.get<File>();
    return Error();
  }
  // A resumable session of unknown total length, fed in 8 MiB pieces.
  rest::Values p = params;
  // Replaces any uploadType the caller passed; it is set on a copy, so params stays unchanged.
  p["uploadType"] = {"resumable"};
  rest::Opts start{.Method = method,
                   .Path = path,
                   .RootURL = ep_.upload,
                   .ExtraHeaders = {{"X-Upload-Content-Type", media_type}},
                   .Parameters = p};
  // This first request carries only the metadata. The content follows in PUT requests to the
  // address returned in the Location header.
  rest::CallResult sr = srv_->CallJSON(ctx, &start, &metaj, static_cast<jsonw::Json*>(nullptr));
  if (sr.err) return sr.err;
  std::string uri = sr.resp->header.Get("Location");
  if (sr.resp->body) sr.resp->body->Close().Ignore();
  if (uri.empty()) return errors::New("resumable upload: no session address");
  // The number of bytes in the pieces already sent, which is also the position of buf within the
  // content.
  int64_t offset = 0;
  std::string next(static_cast<size_t>(kMediaChunkSize), '\0');
  for (;;) {
    // Look ahead one piece to learn whether this one is the last.
    io::IoResult nr = io::ReadFull(media, std::as_writable_bytes(std::span(next.data(), next.size())));
    if (nr.err && nr.err != io::ErrEOF() && nr.err != io::ErrUnexpectedEOF()) return nr.err;
    // Only an empty look-ahead marks buf as the last piece; a short one still has to be sent in
    // the next round. Every round that continues has nr.n above 0, so buf is never empty and the
    // range below is valid.
    const bool last = nr.n == 0;
    const int64_t n = static_cast<int64_t>(buf.size());
    std::string range = last ? gofmt::Sprintf("bytes %d-%d/%d", offset, offset + n - 1, offset + n)
                             : gofmt::Sprintf("bytes %d-%d/*", offset, offset + n - 1);
    int64_t len = n;
    // IgnoreStatus leaves the status to the code below, because 308 is the normal answer to a
    // piece that is not the last.
    rest::Opts chunk{.Method = "PUT",
                     .RootURL = uri,
                     .Body = std::make_shared<io::StringReader>(buf),
                     .ContentType = media_type,
                     .ContentLength = &len,
                     .ContentRange = range,
                     .IgnoreStatus = true};
    rest::CallResult cr = srv_->Call(ctx, &chunk);
    if (cr.err) return cr.err;
    Result<std::string> body = rest::ReadBody(*cr.resp);
    const int status = cr.resp->status_code;
    if (status == 308) {
      // After the last piece there is nothing left to send, so a service still asking for more
      // means failure.
      if (last) return NewGoogleError(308, "incomplete upload");
    } else if (status >= 200 && status < 300) {
      // A success body that is absent or not JSON gives an empty File rather than an error.
      jsonw::Json j = jsonw::Json::parse(body.ok() ? *body : std::string(), nullptr, false);
      if (out) *out = j.get<File>();
      return Error();
    } else {
      return ErrorFromReply(status, body.ok() ? *body : std::string());
    }
    offset += n;
    // Order matters: next is cut to the bytes read before the swap, so buf.size() is the true
    // length of the next piece. After the swap next holds the old piece and is brought back to
    // full size, because ReadFull fills exactly the span it is given.
    next.resize(nr.n);
    std::swap(buf, next);
    next.assign(static_cast<size_t>(kMediaChunkSize), '\0');
  }
}

}  // namespace zorvex::backend::drive::api

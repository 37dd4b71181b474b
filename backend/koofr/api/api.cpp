#include "backend/koofr/api/api.h"

#include <algorithm>
#include <stdexcept>

#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::koofr::api {
namespace {

constexpr size_t kMaxErrorContent = 10240;

template <class T>
void get(const jsonw::Json& j, const char* key, T& out) {
  if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into a record");
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Go's way of printing a header table: map[Key:[v1 v2] Other:[v]].
std::string headerText(const http::Header& h) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : h) {
    if (!first) out += " ";
    first = false;
    out += k + ":[";
    for (size_t i = 0; i < vs.size(); i++) out += (i ? " " : "") + vs[i];
    out += "]";
  }
  return out + "]";
}

}  // namespace

HTTPError::HTTPError(int got, int expected, std::string headers, std::string content) : got_(got) {
  message_ = gofmt::Sprintf("Invalid response status! Got %d, expected %d; headers: %s, content: %s", got, expected,
                            headers, content);
}

int StatusCode(const Error& err) {
  const auto* e = errors::As<HTTPError>(err);
  return e ? e->StatusCode() : 0;
}

void from_json(const jsonw::Json& j, Mount& v) {
  get(j, "id", v.Id);
  get(j, "name", v.Name);
  get(j, "type", v.Type);
  get(j, "isPrimary", v.IsPrimary);
  get(j, "spaceTotal", v.SpaceTotal);
  get(j, "spaceUsed", v.SpaceUsed);
}

void from_json(const jsonw::Json& j, FileInfo& v) {
  get(j, "name", v.Name);
  get(j, "type", v.Type);
  get(j, "modified", v.Modified);
  get(j, "size", v.Size);
  get(j, "contentType", v.ContentType);
  get(j, "path", v.Path);
  get(j, "hash", v.Hash);
}

Client::Client(std::string endpoint, std::shared_ptr<const fshttp::Doer> http) : srv_(rest::NewClient(std::move(http))) {
  while (endpoint.ends_with("/")) endpoint.pop_back();
  srv_->SetRoot(std::move(endpoint));
}

std::string Client::filesPath(const std::string& mount, const std::string& op) const {
  return "/api/v2/mounts/" + rest::URLPathEscape(mount) + "/files/" + op;
}

Result<std::unique_ptr<httpclient::Response>> Client::send(const Context& ctx, rest::Opts& opts,
                                                          const std::vector<int>& expected) const {
  opts.IgnoreStatus = true;
  rest::CallResult res = srv_->Call(ctx, &opts);
  if (res.err) return res.err;
  if (std::find(expected.begin(), expected.end(), res.resp->status_code) == expected.end()) {
    std::string content;
    std::vector<std::byte> buf(kMaxErrorContent);
    size_t got = 0;
    while (got < buf.size()) {
      io::IoResult r = res.resp->body->Read(std::span<std::byte>(buf).subspan(got));
      got += r.n;
      if (r.err) break;
    }
    content.assign(reinterpret_cast<const char*>(buf.data()), got);
    res.resp->body->Close().Ignore();
    return Error(std::make_shared<HTTPError>(res.resp->status_code, expected.front(), headerText(res.resp->header),
                                             content));
  }
  return std::move(res.resp);
}

Error Client::jsonCall(const Context& ctx, rest::Opts opts, const jsonw::Json* request, const std::vector<int>& expected,
                       jsonw::Json* reply) const {
  int64_t length = 0;
  if (request != nullptr) {
    ZX_ASSIGN_OR_RETURN(std::string body, jsonw::Marshal(*request));
    length = static_cast<int64_t>(body.size());
    opts.Body = std::make_shared<io::StringReader>(std::move(body));
    opts.ContentLength = &length;
    opts.ContentType = "application/json";
  }
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp, send(ctx, opts, expected));
  if (reply == nullptr) {
    resp->body->Close().Ignore();
    return Error();
  }
  return rest::DecodeJSON(*resp, *reply);
}

namespace {
template <class T>
Error decode(const jsonw::Json& j, T& out) {
  try {
    j.get_to(out);
  } catch (const std::exception& e) {
    return errors::New(std::string("json: ") + e.what());
  }
  return Error();
}
}  // namespace

Result<std::vector<Mount>> Client::Mounts(const Context& ctx) const {
  jsonw::Json reply;
  ZX_RETURN_IF_ERROR(jsonCall(ctx, rest::Opts{.Method = "GET", .Path = "/api/v2/mounts"}, nullptr, {200}, &reply));
  std::vector<Mount> mounts;
  if (reply.is_object() && reply.contains("mounts")) ZX_RETURN_IF_ERROR(decode(reply["mounts"], mounts));
  return mounts;
}

Result<Mount> Client::MountsDetails(const Context& ctx, const std::string& mount) const {
  jsonw::Json reply;
  ZX_RETURN_IF_ERROR(jsonCall(ctx, rest::Opts{.Method = "GET", .Path = "/api/v2/mounts/" + rest::URLPathEscape(mount)},
                              nullptr, {200}, &reply));
  Mount m;
  ZX_RETURN_IF_ERROR(decode(reply, m));
  return m;
}

Result<FileInfo> Client::FilesInfo(const Context& ctx, const std::string& mount, const std::string& path) const {
  rest::Opts opts{.Method = "GET", .Path = filesPath(mount, "info")};
  opts.Parameters["path"] = {path};
  jsonw::Json reply;
  ZX_RETURN_IF_ERROR(jsonCall(ctx, opts, nullptr, {200}, &reply));
  FileInfo fi;
  ZX_RETURN_IF_ERROR(decode(reply, fi));
  return fi;
}

Result<std::vector<FileInfo>> Client::FilesList(const Context& ctx, const std::string& mount,
                                                const std::string& path) const {
  rest::Opts opts{.Method = "GET", .Path = filesPath(mount, "list")};
  opts.Parameters["path"] = {path};
  jsonw::Json reply;
  ZX_RETURN_IF_ERROR(jsonCall(ctx, opts, nullptr, {200}, &reply));
  std::vector<FileInfo> files;
  if (reply.is_object() && reply.contains("files")) ZX_RETURN_IF_ERROR(decode(reply["files"], files));
  return files;
}

Error Client::FilesNewFolder(const Context& ctx, const std::string& mount, const std::string& parent,
                             const std::string& name) const {
  rest::Opts opts{.Method = "POST", .Path = filesPath(mount, "folder")};
  opts.Parameters["path"] = {parent};
  const jsonw::Json body = {{"name", name}};
  return jsonCall(ctx, opts, &body, {200, 201}, nullptr);
}

Error Client::FilesCopy(const Context& ctx, const std::string& mount, const std::string& path,
                        const std::string& to_mount, const std::string& to_path, int64_t modified) const {
  rest::Opts opts{.Method = "PUT", .Path = filesPath(mount, "copy")};
  opts.Parameters["path"] = {path};
  jsonw::Json body = {{"toMountId", to_mount}, {"toPath", to_path}};
  if (modified >= 0) body["modified"] = modified;
  return jsonCall(ctx, opts, &body, {200}, nullptr);
}

Error Client::FilesMove(const Context& ctx, const std::string& mount, const std::string& path,
                        const std::string& to_mount, const std::string& to_path) const {
  rest::Opts opts{.Method = "PUT", .Path = filesPath(mount, "move")};
  opts.Parameters["path"] = {path};
  const jsonw::Json body = {{"toMountId", to_mount}, {"toPath", to_path}};
  return jsonCall(ctx, opts, &body, {200}, nullptr);
}

Error Client::FilesDelete(const Context& ctx, const std::string& mount, const std::string& path) const {
  rest::Opts opts{.Method = "DELETE", .Path = filesPath(mount, "remove")};
  opts.Parameters["path"] = {path};
  return jsonCall(ctx, opts, nullptr, {200}, nullptr);
}

Result<std::unique_ptr<io::ReadCloser>> Client::FilesGetRange(const Context& ctx, const std::string& mount,
                                                              const std::string& path, int64_t start,
                                                              int64_t end) const {
  rest::Opts opts{.Method = "GET", .Path = "/content" + filesPath(mount, "get")};
  opts.Parameters["path"] = {path};
  std::vector<int> expected = {200};
  if (start != 0 || end >= 0) {
    opts.ExtraHeaders["Range"] = end < 0 ? gofmt::Sprintf("bytes=%d-", start) : gofmt::Sprintf("bytes=%d-%d", start, end);
    expected = {206, 200};
  }
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp, send(ctx, opts, expected));
  return std::move(resp->body);
}

Result<FileInfo> Client::FilesPutWithOptions(const Context& ctx, const std::string& mount, const std::string& parent,
                                             const std::string& name, io::Reader& in,
                                             const PutOptions& options) const {
  class Borrowed final : public io::Reader {
   public:
    explicit Borrowed(io::Reader& r) : r_(r) {}
    io::IoResult Read(std::span<std::byte> p) override { return r_.Read(p); }

   private:
    io::Reader& r_;
  };
  rest::Opts opts{.Method = "POST", .Path = "/content" + filesPath(mount, "put")};
  opts.Parameters["path"] = {parent};
  opts.Parameters["filename"] = {name};
  opts.Parameters["info"] = {"true"};
  opts.Parameters["overwrite"] = {options.Overwrite ? "true" : "false"};
  opts.Parameters["autorename"] = {options.Autorename ? "true" : "false"};
  opts.Parameters["overwriteIgnoreNonexisting"] = {options.OverwriteIgnoreNonExisting ? "true" : "false"};
  if (options.SetModified >= 0) opts.Parameters["setModified"] = {std::to_string(options.SetModified)};
  opts.Body = std::make_shared<Borrowed>(in);
  opts.MultipartParams = rest::Values{};
  opts.MultipartContentName = "file";
  opts.MultipartFileName = name;
  // The form is built by CallJSON; the status is checked here.
  opts.IgnoreStatus = true;
  jsonw::Json reply;
  rest::CallResult res = srv_->CallJSON(ctx, &opts, nullptr, static_cast<jsonw::Json*>(nullptr));
  if (res.err) return res.err;
  if (res.resp->status_code != 200) {
    Result<std::string> body = rest::ReadBody(*res.resp);
    std::string content = body.ok() ? *body : std::string();
    if (content.size() > kMaxErrorContent) content.resize(kMaxErrorContent);
    return Error(std::make_shared<HTTPError>(res.resp->status_code, 200, headerText(res.resp->header), content));
  }
  ZX_RETURN_IF_ERROR(rest::DecodeJSON(*res.resp, reply));
  FileInfo fi;
  ZX_RETURN_IF_ERROR(decode(reply, fi));
  return fi;
}

Error Client::Request(const Context& ctx, const std::string& method, const std::string& path,
                      const jsonw::Json* request, const std::vector<int>& expected, jsonw::Json* reply) const {
  return jsonCall(ctx, rest::Opts{.Method = method, .Path = path}, request, expected, reply);
}

}  // namespace zorvex::backend::koofr::api

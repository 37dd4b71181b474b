/*
 * Turns calls on mounts and files into single REST requests, and the replies into records or
 * errors. An operation fills a rest::Opts and hands it to jsonCall, which marshals the request
 * value, lets send check the status and decodes the reply; the listing and the ranged read use
 * send directly, and the upload goes through CallJSON with its own status check. A refused status
 * becomes an HTTPError, which StatusCode later finds in an error chain. Single records and the
 * mount list are decoded from a document tree through from_json, the file listing from parser
 * events through FilesSax. The calls share only srv_, whose root the constructor sets.
 */
#include "backend/koofr/api/api.h"

#include <algorithm>
#include <stdexcept>

#include "fs/rest/jsonrec.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::koofr::api {
namespace {

// Caps the part of a refused reply's body that goes into an HTTPError, so a large error page
// cannot swell the message.
constexpr size_t kMaxErrorContent = 10240;

// Copies one key of j into out. A missing or null key leaves out as it was, so a record keeps its
// member defaults for what the service leaves out. A non-object or a value of the wrong type
// throws; the exception must be caught by decode, since the client reports failures as Error
// values.
template <class T>
void get(const jsonw::Json& j, const char* key, T& out) {
  if (!j.is_object()) throw std::runtime_error("cannot unmarshal " + std::string(j.type_name()) + " into a record");
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) it->get_to(out);
}

// Go's way of printing a header table: map[Key:[v1 v2] Other:[v]].
std::string headerText(const http::Header& h) {
  // A table with A holding 1 and 2, and B holding 3, comes out as map[A:[1 2] B:[3]]; an empty one
  // as map[]. Keys follow the iteration order of the header type.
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

// The text is formatted once, here; the status is also kept as a number so that callers can branch
// on it without parsing the message.
HTTPError::HTTPError(int got, int expected, std::string headers, std::string content) : got_(got) {
  message_ = gofmt::Sprintf("Invalid response status! Got %d, expected %d; headers: %s, content: %s", got, expected,
                            headers, content);
}

// Callers compare the result with 404 or 400. An error that never got a status, such as a failed
// connection, yields 0 and so matches neither.
int StatusCode(const Error& err) {
  const auto* e = errors::As<HTTPError>(err);
  return e ? e->StatusCode() : 0;
}

// Found by the JSON library through argument-dependent lookup when decode calls get_to, so it has
// to stay in the namespace of Mount.
void from_json(const jsonw::Json& j, Mount& v) {
  get(j, "id", v.Id);
  get(j, "name", v.Name);
  get(j, "type", v.Type);
  get(j, "isPrimary", v.IsPrimary);
  get(j, "spaceTotal", v.SpaceTotal);
  get(j, "spaceUsed", v.SpaceUsed);
}

// FilesSax fills the same record by its own key tests. A field added here also has to be added to
// its known() and to its string or number handler, or listings will lack it.
void from_json(const jsonw::Json& j, FileInfo& v) {
  get(j, "name", v.Name);
  get(j, "type", v.Type);
  get(j, "modified", v.Modified);
  get(j, "size", v.Size);
  get(j, "contentType", v.ContentType);
  get(j, "path", v.Path);
  get(j, "hash", v.Hash);
}

// Strips every trailing slash, because the request paths begin with one: a root of "host//"
// becomes "host", and "/api/v2/mounts" can follow it directly.
Client::Client(std::string endpoint, std::shared_ptr<const fshttp::Doer> http) : srv_(rest::NewClient(std::move(http))) {
  while (endpoint.ends_with("/")) endpoint.pop_back();
  srv_->SetRoot(std::move(endpoint));
}

// Mount "m1" and op "list" give "/api/v2/mounts/m1/files/list". The mount is escaped because it is
// a single path segment; op is inserted as it stands, so it must be a plain word.
std::string Client::filesPath(const std::string& mount, const std::string& op) const {
  return "/api/v2/mounts/" + rest::URLPathEscape(mount) + "/files/" + op;
}

// Hands back the response with its body still unread and open, so the caller must read, close or
// pass on that body. expected must not be empty: its first entry is the status named in the error
// message.
Result<std::unique_ptr<httpclient::Response>> Client::send(const Context& ctx, rest::Opts& opts,
                                                          const std::vector<int>& expected) const {
  // The status is judged below against expected, and a refusal needs the headers and body of the
  // reply for its message.
  opts.IgnoreStatus = true;
  rest::CallResult res = srv_->Call(ctx, &opts);
  if (res.err) return res.err;
  if (std::find(expected.begin(), expected.end(), res.resp->status_code) == expected.end()) {
    std::string content;
    std::vector<std::byte> buf(kMaxErrorContent);
    size_t got = 0;
    // One Read may deliver less than asked for, so it is repeated until the buffer is full or the
    // stream ends or fails.
    while (got < buf.size()) {
      io::IoResult r = res.resp->body->Read(std::span<std::byte>(buf).subspan(got));
      // The count is added before the error is looked at, because a read can return its last bytes
      // together with the end of the stream.
      got += r.n;
      if (r.err) break;
    }
    content.assign(reinterpret_cast<const char*>(buf.data()), got);
    // The status error is what the caller needs, so a failure to close does not replace it.
    res.resp->body->Close().Ignore();
    return Error(std::make_shared<HTTPError>(res.resp->status_code, expected.front(), headerText(res.resp->header),
                                             content));
  }
  return std::move(res.resp);
}

// opts is taken by value, so the body and length set here do not reach the caller's copy. A null
// request sends no body, and a null reply means that the content of the answer is dropped.
Error Client::jsonCall(const Context& ctx, rest::Opts opts, const jsonw::Json* request, const std::vector<int>& expected,
                       jsonw::Json* reply) const {
  // Declared outside the if because opts.ContentLength points at it: it has to live until send has
  // returned.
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
    // Nobody will read this body, so it is closed here; the accepted status alone counts as
    // success.
    resp->body->Close().Ignore();
    return Error();
  }
  return rest::DecodeJSON(*resp, *reply);
}

namespace {
// Turns the exceptions of get and the JSON library into an Error. On failure out may be partly
// filled, so the callers return the error and drop the record.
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
  // A reply without "mounts" is an empty list and no error; NewFs then reports that it found no
  // mount.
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
  // The path travels as a query parameter, apart from the URL path that filesPath builds.
  opts.Parameters["path"] = {path};
  jsonw::Json reply;
  ZX_RETURN_IF_ERROR(jsonCall(ctx, opts, nullptr, {200}, &reply));
  FileInfo fi;
  ZX_RETURN_IF_ERROR(decode(reply, fi));
  return fi;
}

namespace {

using namespace std::string_view_literals;

// {"files":[{…},…]} decoded from parser events, without a document tree: the same records and
// the same refusals (a value of the wrong type, malformed text) as the tree's decoding.
class FilesSax {
 public:
  // Records are appended straight to out, so that vector must outlive the parser object.
  explicit FilesSax(std::vector<FileInfo>& out) : out_(out) {}
  const std::string& error() const { return err_; }
  void SetTextSize(std::size_t n) { text_size_ = n; }

  // Null is accepted as a file's field, which keeps its default, and in ignored places. In place
  // of the reply, of "files" or of a file it fails.
  bool null() { return where("null") >= 0; }
  bool boolean(bool) {
    // The handlers share this pattern: where gives -1 for a failure already recorded, which must
    // return false to stop the parser, and 0 for a value to ignore, which returns true.
    const int at = where("boolean");
    if (at <= 0) return at == 0;
    return known() ? fail("boolean") : true;
  }
  bool number_integer(int64_t v) { return number(v); }
  bool number_unsigned(uint64_t v) { return number(static_cast<int64_t>(v)); }
  // The fraction is cut off toward zero: a size of 12.9 is kept as 12.
  bool number_float(double v, const std::string&) { return number(static_cast<int64_t>(v)); }
  bool string(std::string& v) {
    const int at = where("string");
    if (at <= 0) return at == 0;
    FileInfo& f = out_.back();
    std::string* field = key_ == "name"sv          ? &f.Name
                         : key_ == "type"sv        ? &f.Type
                         : key_ == "contentType"sv ? &f.ContentType
                         : key_ == "path"sv        ? &f.Path
                         : key_ == "hash"sv        ? &f.Hash
                                                 : nullptr;
    if (field != nullptr) {
      *field = std::move(v);
      return true;
    }
    // These two hold numbers, so text in them is refused; under an unknown key it is ignored.
    if (key_ == "modified"sv || key_ == "size"sv) return fail("string");
    return true;
  }
  bool binary(std::vector<std::uint8_t>&) { return true; }
  // For {"files":[{"name":"a","x":{"y":1}}]} the outer brace makes depth_ 1, the array 2 and the
  // file 3. The object under "x" sets skip_ to 1 and leaves depth_ alone; its closing brace brings
  // skip_ back to 0, so the file's own brace then lowers depth_ to 2.
  bool start_object(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 0) return ++depth_, true;
    if (depth_ == 2 && in_files_) {
      // The record is added when its brace opens; the field handlers write to out_.back() until it
      // closes.
      out_.emplace_back();
      return ++depth_, true;
    }
    if (depth_ == 1 && key_ == "files"sv) return fail("object");
    if (depth_ == 3 && known()) return fail("object");
    skip_ = 1;
    return true;
  }
  bool end_object() {
    if (skip_ > 0) return --skip_, true;
    --depth_;
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) return ++skip_, true;
    if (depth_ == 1 && key_ == "files"sv) {
      // Each file found appends to out_, so the room is added to what it already holds. A text of
      // 9600 bytes reserves 100 places.
      in_files_ = true;
      // Room for the files a text this long could hold, each taking well over 96 bytes of it.
      out_.reserve(out_.size() + text_size_ / 96);
      return ++depth_, true;
    }
    if (depth_ == 0 || (depth_ == 2 && in_files_) || (depth_ == 3 && known())) return fail("array");
    skip_ = 1;
    return true;
  }
  // With skip_ at 0 the array that ends can only be "files", as any other accepted array is
  // counted in skip_.
  bool end_array() {
    if (skip_ > 0) return --skip_, true;
    --depth_;
    in_files_ = false;
    return true;
  }
  bool key(std::string& k) {
    // Keys inside a skipped value are passed over; the next key outside it replaces key_ before
    // another field value arrives.
    if (skip_ == 0) key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    err_ = std::string("JSON parse error: ") + e.what();
    return false;
  }

 private:
  bool inSkip() const { return skip_ > 0; }
  bool known() const {
    return key_ == "name"sv || key_ == "type"sv || key_ == "contentType"sv || key_ == "path"sv || key_ == "hash"sv ||
           key_ == "modified"sv || key_ == "size"sv;
  }
  // Returns false so that a handler can pass it straight on, which ends the parse with err_ set.
  bool fail(const char* what) {
    err_ = gofmt::Sprintf("json: cannot unmarshal %s into field %q", what, key_);
    return false;
  }
  // Where a scalar lands: -1 (failed) at the top, as "files" or directly in it; 0 ignored (a
  // skipped value, another key of the reply); 1 a field of a file.
  int where(const char* what) {
    // Must come first: inside a skipped value depth_ and key_ still describe the place outside it.
    if (inSkip()) return 0;
    if (depth_ == 0 || (depth_ == 2 && in_files_) || (depth_ == 1 && key_ == "files"sv)) {
      fail(what);
      return -1;
    }
    return depth_ == 3 ? 1 : 0;
  }
  // For a file, only "modified" and "size" take numbers; a number under another known key, such as
  // "name", fails, and one under an unknown key is ignored.
  bool number(int64_t v) {
    const int at = where("number");
    if (at <= 0) return at == 0;
    if (key_ == "modified"sv) {
      out_.back().Modified = v;
    } else if (key_ == "size"sv) {
      out_.back().Size = v;
    } else if (known()) {
      return fail("number");
    }
    return true;
  }

  std::vector<FileInfo>& out_;
  int depth_ = 0;  // 1: the reply, 2: inside "files", 3: inside one file
  bool in_files_ = false;
  int skip_ = 0;
  std::string key_;
  std::string err_;
  std::size_t text_size_ = 0;
};

}  // namespace

Error DecodeFilesList(std::string_view text, std::vector<FileInfo>& out) {
  return rest::json::DecodeStreamed<FilesSax>(text, out, "json: malformed listing");
}

// Reads the whole body before parsing, as the decoder works on a text. The records are collected
// in a local vector, so a failed decode gives the caller no partial list.
Result<std::vector<FileInfo>> Client::FilesList(const Context& ctx, const std::string& mount,
                                                const std::string& path) const {
  rest::Opts opts{.Method = "GET", .Path = filesPath(mount, "list")};
  opts.Parameters["path"] = {path};
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp, send(ctx, opts, {200}));
  ZX_ASSIGN_OR_RETURN(std::string text, rest::ReadBody(*resp));
  std::vector<FileInfo> files;
  ZX_RETURN_IF_ERROR(DecodeFilesList(text, files));
  return files;
}

// The parent goes in the query and the new name in the JSON body. A refusal surfaces as an
// HTTPError, whose 400 the backend's mkdir treats specially.
Error Client::FilesNewFolder(const Context& ctx, const std::string& mount, const std::string& parent,
                             const std::string& name) const {
  rest::Opts opts{.Method = "POST", .Path = filesPath(mount, "folder")};
  opts.Parameters["path"] = {parent};
  const jsonw::Json body = {{"name", name}};
  return jsonCall(ctx, opts, &body, {200, 201}, nullptr);
}

// The source is named by URL and query, the destination by the body, so the two may lie in
// different mounts.
Error Client::FilesCopy(const Context& ctx, const std::string& mount, const std::string& path,
                        const std::string& to_mount, const std::string& to_path, int64_t modified) const {
  rest::Opts opts{.Method = "PUT", .Path = filesPath(mount, "copy")};
  opts.Parameters["path"] = {path};
  jsonw::Json body = {{"toMountId", to_mount}, {"toPath", to_path}};
  // Zero is a real time and is sent; a negative value leaves the key out.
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

// The path may be a file or a folder; no check for content is made here, so a caller that wants
// only empty folders removed must look first.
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
  // Both ends are inclusive: start 5 and end 9 ask for "bytes=5-9", five bytes. End 0 is a valid
  // span of one byte, hence the test for >= 0.
  if (start != 0 || end >= 0) {
    opts.ExtraHeaders["Range"] = end < 0 ? gofmt::Sprintf("bytes=%d-", start) : gofmt::Sprintf("bytes=%d-%d", start, end);
    expected = {206, 200};
  }
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpclient::Response> resp, send(ctx, opts, expected));
  // Only the body leaves; the rest of the response is dropped, and the caller owns the stream.
  return std::move(resp->body);
}

Result<FileInfo> Client::FilesPutWithOptions(const Context& ctx, const std::string& mount, const std::string& parent,
                                             const std::string& name, io::Reader& in,
                                             const PutOptions& options) const {
  // opts.Body wants shared ownership, but the caller keeps its reader. This wrapper can be owned
  // and destroyed freely while it forwards to in, which must stay alive for the whole call.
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
    // A body that cannot be read gives empty content, so the status is still reported rather than
    // the read failure.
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

// Adds nothing to path: the caller escapes its segments and begins it with a slash.
Error Client::Request(const Context& ctx, const std::string& method, const std::string& path,
                      const jsonw::Json* request, const std::vector<int>& expected, jsonw::Json* reply) const {
  return jsonCall(ctx, rest::Opts{.Method = method, .Path = path}, request, expected, reply);
}

}  // namespace zorvex::backend::koofr::api

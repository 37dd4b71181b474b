/*
 * Turns endpoint calls into POST requests and replies into JSON, decoded records or typed errors.
 * The three call methods differ in where the argument travels: as the JSON body for RPC, or as an
 * ASCII header when the request or the answer carries file data. When a call fails,
 * ErrorFromResponse keeps the decoded "error" union inside an APIError, and HasTag and
 * CorrectOffset later read their answers out of that union. Those helpers therefore depend on it
 * being the REST client's error handler.
 */
#include "backend/dropbox/api/api.h"

#include <cstdlib>

#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::dropbox::api {
namespace {

// A missing key, a value that is not a string and a j that is not an object all give the empty
// text, so callers can probe a union without checking its shape first.
std::string str(const jsonw::Json& j, const char* key) {
  if (!j.is_object()) return std::string();
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The body as a JSON object; nothing when it is not one.
std::optional<jsonw::Json> parseObject(const std::string& body) {
  // With exceptions turned off, malformed text comes back as a discarded value, so an HTML or
  // plain text error page ends up as nullopt and not as a throw.
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The caller's stream as a request body, not owned.
class BorrowedReader final : public io::Reader {
 public:
  // Keeps only a reference, so the caller's reader must outlive the request that uses it.
  explicit BorrowedReader(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }

 private:
  io::Reader& in_;
};

const APIError* firstAPIError(const Error& err) { return errors::As<APIError>(err); }

}  // namespace

Error ErrorFromResponse(httpclient::Response& resp) {
  Result<std::string> read = rest::ReadBody(resp);
  // A body that cannot be read counts as empty, so the caller still gets an error built from the
  // status.
  const std::string body = read.ok() ? *read : std::string();
  const int status = resp.status_code;
  std::optional<jsonw::Json> j = parseObject(body);
  if (status == 429) {
    if (!j) {
      // strtoll gives 0 for text that does not start with a number, so a date in this header means
      // no named wait; negative values become 0.
      int64_t after = std::strtoll(resp.header.Get("Retry-After").c_str(), nullptr, 10);
      return Error(std::make_shared<RateLimitError>(body, "too_many_requests", after < 0 ? 0 : after));
    }
    // value() throws on anything but an object, hence the is_object checks before e is searched
    // further.
    const jsonw::Json e = j->value("error", jsonw::Json());
    std::string reason = e.is_object() ? str(e.value("reason", jsonw::Json()), ".tag") : std::string();
    int64_t after = 0;
    if (e.is_object()) {
      // Only a JSON integer is taken; a fraction or a quoted number leaves the wait at 0.
      if (auto it = e.find("retry_after"); it != e.end() && it->is_number_integer()) after = it->get<int64_t>();
    }
    return Error(std::make_shared<RateLimitError>(str(*j, "error_summary"), reason, after));
  }
  // The union stays null here even if the body was JSON, so tag tests do not match these errors.
  if (status == 400 || status == 500) return Error(std::make_shared<APIError>(status, body, jsonw::Json()));
  std::string text = j ? str(*j, "error_summary") : std::string();
  if (text.empty()) text = body;
  if (text.empty()) text = gofmt::Sprintf("http error %d: %v", status, resp.status);
  jsonw::Json e = j ? j->value("error", jsonw::Json()) : jsonw::Json();
  return Error(std::make_shared<APIError>(status, std::move(text), std::move(e)));
}

// Each union names its member in ".tag" and holds the details under that same name. For {".tag":
// "path", "path": {".tag": "not_found"}}, tag "path" matches with inner "not_found" or with no
// inner at all.
bool HasTag(const Error& err, std::string_view tag, std::string_view inner) {
  const APIError* e = firstAPIError(err);
  if (e == nullptr) return false;
  const jsonw::Json& u = e->error();
  if (str(u, ".tag") != tag) return false;
  if (inner.empty()) return true;
  auto it = u.find(std::string(tag));
  return it != u.end() && str(*it, ".tag") == inner;
}

bool HasPathTag(const Error& err, std::string_view tag) { return HasTag(err, "path", tag); }

std::optional<uint64_t> CorrectOffset(const Error& err) {
  const APIError* e = firstAPIError(err);
  if (e == nullptr || e->status() != 409 || !e->error().is_object()) return std::nullopt;
  // u points at the union to examine and moves one level down for "lookup_failed". So {".tag":
  // "lookup_failed", "lookup_failed": {".tag": "incorrect_offset", "correct_offset": 4096}} gives
  // 4096, as does the inner object alone.
  const jsonw::Json* u = &e->error();
  if (str(*u, ".tag") == "lookup_failed") {
    auto it = u->find("lookup_failed");
    if (it == u->end() || !it->is_object()) return std::nullopt;
    u = &*it;
  }
  if (str(*u, ".tag") != "incorrect_offset") return std::nullopt;
  auto at = u->find("correct_offset");
  if (at == u->end() || !at->is_number_unsigned()) return std::nullopt;
  return at->get<uint64_t>();
}

std::string HeaderArg(const jsonw::OrderedJson& arg) {
  return arg.dump(-1, ' ', /*ensure_ascii=*/true, jsonw::OrderedJson::error_handler_t::replace);
}

std::string FormatTime(Time t) {
  const Time::Civil c = t.UTC().Fields();
  return gofmt::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// An absent key keeps its default, so folders without size or time decode, but a key present as
// null throws for the text fields.
void from_json(const jsonw::Json& j, Metadata& v) {
  v = Metadata{};
  if (!j.is_object()) throw std::runtime_error("metadata is not an object");
  v.Tag = j.value(".tag", std::string());
  v.Name = j.value("name", std::string());
  v.PathDisplay = j.value("path_display", std::string());
  v.PathLower = j.value("path_lower", std::string());
  v.ID = j.value("id", std::string());
  v.Size = j.value("size", uint64_t{0});
  v.ContentHash = j.value("content_hash", std::string());
  const std::string cm = j.value("client_modified", std::string());
  if (!cm.empty()) {
    std::optional<Time> t = Time::ParseRFC3339(cm);
    if (!t) throw std::runtime_error(gofmt::Sprintf("parsing time %q: not an RFC 3339 time", cm));
    v.ClientModified = *t;
  }
}

void from_json(const jsonw::Json& j, ListFolderResult& v) {
  v = ListFolderResult{};
  // One entry that fails to decode throws and so fails the whole page.
  if (auto it = j.find("entries"); it != j.end()) it->get_to(v.Entries);
  v.Cursor = j.value("cursor", std::string());
  v.HasMore = j.value("has_more", false);
}

Client::Client(std::shared_ptr<rest::Client> srv, Endpoints endpoints, HeaderFn headers, std::string select_user)
    : srv_(std::move(srv)),
      endpoints_(std::move(endpoints)),
      header_fn_(std::move(headers)),
      select_user_(std::move(select_user)) {}

// Runs the header function anew for each request, so its values may change between calls. The
// member id is set last and wins over the same key from the function.
std::map<std::string, std::string> Client::headers() const {
  std::map<std::string, std::string> h;
  if (header_fn_) h = header_fn_();
  if (!select_user_.empty()) h["Dropbox-API-Select-User"] = select_user_;
  return h;
}

rest::CallResult Client::RPC(const Context& ctx, const std::string& endpoint, const jsonw::OrderedJson* arg,
                             jsonw::Json* result) const {
  rest::Opts opts{.Method = "POST", .Path = "/2/" + endpoint, .RootURL = endpoints_.api};
  opts.ExtraHeaders = headers();
  if (arg == nullptr) {
    // ContentLength takes a pointer, so this local must stay alive until the call returns; the
    // same holds in Download and Upload.
    int64_t zero = 0;
    opts.ContentLength = &zero;
    return srv_->CallJSON(ctx, &opts, nullptr, result);
  }
  return srv_->CallJSON(ctx, &opts, arg, result);
}

rest::CallResult Client::Download(const Context& ctx, const std::string& endpoint, const jsonw::OrderedJson& arg,
                                  const std::map<std::string, std::string>& extra) const {
  rest::Opts opts{.Method = "POST", .Path = "/2/" + endpoint, .RootURL = endpoints_.content};
  opts.ExtraHeaders = headers();
  opts.ExtraHeaders["Dropbox-API-Arg"] = HeaderArg(arg);
  // Applied last, so an extra header replaces one of the same name set above.
  for (const auto& [k, v] : extra) opts.ExtraHeaders[k] = v;
  int64_t zero = 0;
  opts.ContentLength = &zero;
  return srv_->Call(ctx, &opts);
}

rest::CallResult Client::Upload(const Context& ctx, const std::string& endpoint, const jsonw::OrderedJson& arg,
                                io::Reader& body, int64_t size, jsonw::Json* result) const {
  rest::Opts opts{.Method = "POST", .Path = "/2/" + endpoint, .RootURL = endpoints_.content};
  opts.ExtraHeaders = headers();
  opts.ExtraHeaders["Dropbox-API-Arg"] = HeaderArg(arg);
  opts.ContentType = "application/octet-stream";
  int64_t length = size;
  opts.ContentLength = &length;
  // With size 0 no reader is attached, and the length of 0 alone describes the empty upload.
  if (size > 0) opts.Body = std::make_shared<BorrowedReader>(body);
  // The request argument is null because it already went into the header; only the answer is
  // handled as JSON.
  return srv_->CallJSON(ctx, &opts, nullptr, result);
}

}  // namespace zorvex::backend::dropbox::api

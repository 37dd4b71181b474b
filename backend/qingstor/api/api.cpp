/*
 * Talks to the QingStor object store over its REST API, turning bucket, object and multipart
 * operations into signed HTTP requests and JSON or header replies into plain structs. An operation
 * fills a Req and hands it down a chain: callBody reads the whole reply, call turns a non-2xx
 * status into a ServiceError, and send builds the URL, signs and retries. GetObject stops at call
 * to keep the body streaming, and HeadObject goes straight to send. The methods are const and
 * share only the configuration given at construction. A multipart upload runs InitiateMultipart,
 * then UploadMultipart per part, then CompleteMultipart or AbortMultipart, tied together by the
 * upload ID.
 */
#include "backend/qingstor/api/api.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "fs/fshttp/ranged.h"
#include "fs/rest/url.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::qingstor::api {

namespace {

// The query parameters that name a sub-resource, and so are signed.
const std::set<std::string>& subResources() {
  // Two places depend on this set: Signature signs only these keys, and send writes a valueless
  // one bare ("?stats") but any other key with "=". A name added here changes both at once, which
  // keeps the URL and the signed text in step.
  static const std::set<std::string> s = {"acl",          "append",   "cname",        "cors",     "delete",
                                          "image",        "lifecycle", "logging",     "mirror",   "notification",
                                          "part_number",  "policy",   "position",     "stats",    "upload_id",
                                          "uploads",      "response-expires",           "response-cache-control",
                                          "response-content-type",  "response-content-language",
                                          "response-content-encoding", "response-content-disposition"};
  return s;
}

std::string escape(std::string_view s, bool keep_slash) { return strings::PercentEncode(s, keep_slash ? "/" : ""); }

std::string b64(std::string_view in) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte, but leaves it
  // out of its return value. A 32-byte digest gets 4 * (34 / 3) + 1 = 45 bytes, and the resize to
  // k cuts that to 44.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(k));
  return out;
}

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a byte
  // above 127 can be as a plain char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads an optional field leniently: a missing key, a null and a value of the wrong type all give
// nullopt, so a "size" sent as the string "12" reads as absent instead of failing the whole reply.
// A j that is not an object has no keys to find and gives nullopt too.
template <class T>
std::optional<T> opt(const jsonw::Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || it->is_null()) return std::nullopt;
  try {
    return it->get<T>();
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

// Fields the reply did not carry show as empty quotes, so a 404 from HeadObject reads: QingStor
// Error: StatusCode "404", Code "", Message "", Request ID "".
std::string ServiceError::Message() const {
  return gofmt::Sprintf("QingStor Error: StatusCode \"%d\", Code \"%s\", Message \"%s\", Request ID \"%s\"", status_,
                        code_, message_, request_id_);
}

const ServiceError* AsServiceError(const Error& err) { return errors::As<ServiceError>(err); }

Error ErrorFromReply(int status, const std::string& body) {
  // With exceptions turned off, a body that is not JSON, such as a proxy's HTML page or nothing at
  // all, parses to a discarded value. The error then carries the status alone.
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  std::string code, message, id;
  if (j.is_object()) {
    code = j.value("code", "");
    message = j.value("message", "");
    id = j.value("request_id", "");
  }
  return Error(std::make_shared<ServiceError>(status, code, message, id));
}

// Slashes inside the key are escaped as well, so bucket "b" with key "x/y" gives "/b/x%2Fy". An
// empty key gives the bucket's own path "/b", and with both empty the result is "/". The result
// goes unchanged into both the URL and the signed text.
std::string EscapePath(const std::string& bucket, const std::string& key) {
  std::string p = "/";
  if (!bucket.empty()) p += escape(bucket, false);
  if (!key.empty()) p += "/" + escape(key, false);
  return p;
}

std::string HTTPDate(Time t) { return t.UTC().Format("%a, %d %b %Y %H:%M:%S GMT"); }

std::optional<Time> ParseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole string must match: trailing text, or another date layout, gives nullopt rather than
  // a half-read time.
  if (end == nullptr || *end != 0) return std::nullopt;
  // timegm takes the fields as UTC, where mktime would shift them by the local zone. "Thu, 01 Jan
  // 1970 00:01:00 GMT" gives 60.
  return Time::Unix(timegm(&tm)).UTC();
}

// Builds the text to sign and returns its HMAC-SHA256 in base64. The text is the method,
// Content-MD5, Content-Type and Date, one per line and blank when unset, then the x-qs- headers,
// then the path with its signed query keys. For a GET of "/b" with "stats" that is "GET", three
// blank lines, "x-qs-date:" with the date, and "/b?stats". Other headers, such as Range or ETag,
// are not covered.
std::string Signature(const std::string& secret, const std::string& method, const std::string& escaped_path,
                      const Values& query, const http::Header& header) {
  std::string text = method + "\n" + header.Get("Content-MD5") + "\n" + header.Get("Content-Type") + "\n" +
                     header.Get("Date") + "\n";
  // The map puts the header lines in order of their lowercased names, whatever order the header
  // yields them in. Only the first value of a header is signed, trimmed of surrounding space.
  std::map<std::string, std::string> qs;
  for (const auto& [k, vs] : header.all()) {
    const std::string name = lower(k);
    if (name.starts_with("x-qs-") && !vs.empty()) qs[name] = std::string(strings::TrimSpace(vs.front()));
  }
  for (const auto& [k, v] : qs) text += k + ":" + v + "\n";
  text += escaped_path;
  std::string sub;
  for (const auto& [k, v] : query) {
    // Keys outside the set are still sent in the URL by send; they just take no part in the
    // signature.
    if (!subResources().contains(k)) continue;
    if (!sub.empty()) sub += "&";
    // The value goes in raw here, while send percent-encodes the same value in the URL.
    sub += v.empty() ? k : k + "=" + v;
  }
  if (!sub.empty()) text += "?" + sub;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
       text.size(), md, &len);
  return b64(std::string_view(reinterpret_cast<const char*>(md), len));
}

Service::Service(Config c) : c_(std::move(c)) {}

// Sends one request and returns the reply whatever its status: an HTTP error such as 503 comes
// back as a response and is not retried. Only a failure of Do itself leads to another attempt,
// which follows at once without a pause.
Result<httpclient::Response> Service::send(const Context& ctx, const Req& r) const {
  if (c_.access_key_id.empty()) return errors::New("access key not provided");
  if (c_.secret_access_key.empty()) return errors::New("secret access key not provided");
  std::string url = c_.protocol + "://" + (r.zone.empty() ? "" : r.zone + ".") + c_.host + ":" + std::to_string(c_.port) +
                    r.path;
  std::string q;
  for (const auto& [k, v] : r.query) {
    if (!q.empty()) q += "&";
    q += escape(k, false);
    if (!v.empty() || !subResources().contains(k)) q += "=" + escape(v, false);
  }
  if (!q.empty()) url += "?" + q;
  // The first attempt is not a retry: connection_retries of 2 gives 3 tries, and 0 or a negative
  // value gives one.
  const int tries = 1 + std::max(0, c_.connection_retries);
  Error last;
  for (int i = 0; i < tries; i++) {
    httpclient::Request req;
    req.method = r.method;
    req.url = url;
    req.header = r.header;
    // The date goes in "X-QS-Date" (signed among the x-qs- headers), as the service's own clients send it.
    req.header.Set("X-QS-Date", HTTPDate(Time::Now()));
    // Must come after every other header is set, since Signature reads req.header, X-QS-Date
    // included. Date and signature are made afresh for each try.
    req.header.Set("Authorization",
                   "QS " + c_.access_key_id + ":" + Signature(c_.secret_access_key, r.method, r.path, r.query, req.header));
    if (r.body) {
      // A new reader per try starts again from the first byte, which is what makes a string body
      // repeatable.
      req.body = std::make_unique<io::StringReader>(*r.body);
      req.content_length = static_cast<int64_t>(r.body->size());
    } else if (r.stream) {
      // The request owns its body, but the stream belongs to the caller, so this wrapper forwards
      // reads without taking ownership. The caller's reader must outlive the request.
      struct Borrow final : io::Reader {
        explicit Borrow(io::Reader& in) : in_(in) {}
        io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }
        io::Reader& in_;
      };
      req.body = std::make_unique<Borrow>(*r.stream);
      req.content_length = r.length;
    } else if (r.method == "PUT" || r.method == "POST") {
      // A PUT or POST without a body states a length of zero explicitly; PutBucket, CopyObject and
      // InitiateMultipart come this way.
      req.content_length = 0;
    }
    Result<httpclient::Response> resp = c_.client->Do(ctx, std::move(req));
    if (resp.ok()) return resp;
    last = resp.error();
    // A body read from a stream cannot be sent again; nor is a cancelled call.
    if (r.stream || ctx.Err()) break;
  }
  return last;
}

Result<httpclient::Response> Service::call(const Context& ctx, const Req& r) const {
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, send(ctx, r));
  if (resp.status_code / 100 == 2) return resp;
  // The status decides the outcome even if reading the error body fails; the error is then built
  // from an empty body.
  Result<std::string> body = io::ReadAll(*resp.body);
  resp.body->Close().Ignore();
  return ErrorFromReply(resp.status_code, body.ok() ? *body : std::string());
}

Result<std::string> Service::callBody(const Context& ctx, const Req& r) const {
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, call(ctx, r));
  // The body is read to its end and closed before returning. A failed read is returned as the
  // error, so operations that ignore the text still report a reply that broke off.
  Result<std::string> body = io::ReadAll(*resp.body);
  resp.body->Close().Ignore();
  return body;
}

Error Service::ListBuckets(const Context& ctx, const std::string& zone, std::vector<BucketInfo>* out) const {
  Req r;
  // Here the zone travels in a header and not in the host name, unlike in the bucket and object
  // calls.
  r.header.Set("Location", zone);
  ZX_ASSIGN_OR_RETURN(std::string body, callBody(ctx, r));
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  out->clear();
  // A reply without a "buckets" array leaves the list empty and counts as success. A creation time
  // that does not parse leaves info.created at its default.
  if (auto it = j.find("buckets"); j.is_object() && it != j.end() && it->is_array()) {
    for (const auto& b : *it) {
      BucketInfo info;
      info.name = opt<std::string>(b, "name").value_or("");
      if (auto c = opt<std::string>(b, "created")) {
        if (auto t = Time::ParseRFC3339(*c)) info.created = t->UnixSec();
      }
      out->push_back(std::move(info));
    }
  }
  return Error();
}

Error Service::ListObjects(const Context& ctx, const std::string& bucket, const std::string& zone, const Values& query,
                           ListObjectsOutput* out) const {
  Req r{.zone = zone, .path = EscapePath(bucket, ""), .query = query};
  ZX_ASSIGN_OR_RETURN(std::string body, callBody(ctx, r));
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  // Checked before the output is reset, so a failed listing leaves the caller's struct as it was.
  if (!j.is_object()) return errors::New("qingstor: list objects: the answer is not JSON");
  *out = ListObjectsOutput{};
  if (auto it = j.find("common_prefixes"); it != j.end() && it->is_array()) {
    // An entry that is not a string is kept as nullopt, so the output has as many prefixes as the
    // reply.
    for (const auto& p : *it) out->common_prefixes.push_back(p.is_string() ? std::optional(p.get<std::string>()) : std::nullopt);
  }
  if (auto it = j.find("keys"); it != j.end() && it->is_array()) {
    for (const auto& k : *it) {
      Key key;
      key.key = opt<std::string>(k, "key").value_or("");
      key.size = opt<int64_t>(k, "size");
      key.etag = opt<std::string>(k, "etag");
      key.modified = opt<int64_t>(k, "modified");
      key.mime_type = opt<std::string>(k, "mime_type");
      key.encrypted = opt<bool>(k, "encrypted");
      out->keys.push_back(std::move(key));
    }
  }
  out->has_more = opt<bool>(j, "has_more");
  out->next_marker = opt<std::string>(j, "next_marker").value_or("");
  return Error();
}

Error Service::GetStatistics(const Context& ctx, const std::string& bucket, const std::string& zone,
                             Statistics* out) const {
  Req r{.zone = zone, .path = EscapePath(bucket, ""), .query = {{"stats", ""}}};
  ZX_ASSIGN_OR_RETURN(std::string body, callBody(ctx, r));
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  *out = Statistics{};
  // A body that is not a JSON object leaves the reset values and still returns success, unlike in
  // ListObjects.
  if (j.is_object()) {
    out->count = opt<int64_t>(j, "count");
    out->status = opt<std::string>(j, "status").value_or("");
  }
  return Error();
}

Error Service::PutBucket(const Context& ctx, const std::string& bucket, const std::string& zone) const {
  Req r{.method = "PUT", .zone = zone, .path = EscapePath(bucket, "")};
  return callBody(ctx, r).error();
}

Error Service::DeleteBucket(const Context& ctx, const std::string& bucket, const std::string& zone) const {
  Req r{.method = "DELETE", .zone = zone, .path = EscapePath(bucket, "")};
  return callBody(ctx, r).error();
}

Error Service::HeadObject(const Context& ctx, const std::string& bucket, const std::string& zone,
                          const std::string& key, HeadOutput* out) const {
  Req r{.method = "HEAD", .zone = zone, .path = EscapePath(bucket, key)};
  // Uses send, not call: a HEAD reply has no body to take error details from, so a failure is
  // built from the status alone.
  Result<httpclient::Response> resp = send(ctx, r);
  if (!resp.ok()) return resp.error();
  resp->body->Close().Ignore();
  if (resp->status_code / 100 != 2) return ErrorFromReply(resp->status_code, "");
  *out = HeadOutput{};
  const http::Header& h = resp->header;
  if (h.Has("Content-Length")) {
    try {
      // std::stoll throws on text that is not a number or is out of range; the length then keeps
      // its reset value and the other headers are still read.
      out->content_length = std::stoll(h.Get("Content-Length"));
    } catch (...) {
    }
  }
  if (h.Has("ETag")) out->etag = h.Get("ETag");
  if (h.Has("Last-Modified")) out->last_modified = ParseHTTPDate(h.Get("Last-Modified"));
  if (h.Has("Content-Type")) out->content_type = h.Get("Content-Type");
  if (h.Has("X-QS-Encryption-Customer-Algorithm")) out->encryption_algorithm = h.Get("X-QS-Encryption-Customer-Algorithm");
  return Error();
}

// An empty range asks for the whole object and sends no Range header. The returned body is still
// open, and the caller owns it.
Result<std::unique_ptr<io::ReadCloser>> Service::GetObject(const Context& ctx, const std::string& bucket,
                                                           const std::string& zone, const std::string& key,
                                                           const std::string& range) const {
  Req r{.zone = zone, .path = EscapePath(bucket, key)};
  if (!range.empty()) r.header.Set("Range", range);
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, call(ctx, r));
  // The asked bytes only, also when the whole object came back.
  ZX_RETURN_IF_ERROR(fshttp::FitToRange(resp, range));
  return std::move(resp.body);
}

Error Service::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& zone,
                            const std::string& key) const {
  // The key must not be empty: EscapePath would then give the bucket's path, and the request would
  // be the one DeleteBucket sends.
  Req r{.method = "DELETE", .zone = zone, .path = EscapePath(bucket, key)};
  return callBody(ctx, r).error();
}

Error Service::PutObject(const Context& ctx, const std::string& bucket, const std::string& zone,
                         const std::string& key, io::Reader* body, int64_t size, const std::string& content_type) const {
  Req r{.method = "PUT", .zone = zone, .path = EscapePath(bucket, key), .stream = body, .length = size};
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  // With the stream dropped, an empty object goes out through send's zero-length branch. It can
  // then also be retried, which a streamed body cannot.
  if (size == 0) r.stream = nullptr;
  return callBody(ctx, r).error();
}

Error Service::CopyObject(const Context& ctx, const std::string& bucket, const std::string& zone,
                          const std::string& key, const std::string& source, const std::string& content_type) const {
  // The request has no body; the source is named by a header whose x-qs- prefix makes it part of
  // the signature.
  Req r{.method = "PUT", .zone = zone, .path = EscapePath(bucket, key)};
  // The shared escaper: no raw byte outside the URL-safe set reaches the header.
  r.header.Set("X-QS-Copy-Source", rest::URLPathEscape(source));
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  return callBody(ctx, r).error();
}

Result<std::string> Service::InitiateMultipart(const Context& ctx, const std::string& bucket, const std::string& zone,
                                               const std::string& key, const std::string& content_type) const {
  Req r{.method = "POST", .zone = zone, .path = EscapePath(bucket, key), .query = {{"uploads", ""}}};
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  ZX_ASSIGN_OR_RETURN(std::string body, callBody(ctx, r));
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  std::string id = j.is_object() ? j.value("upload_id", "") : std::string();
  // A 2xx reply without an ID is an error here, because every later step of the upload needs it.
  if (id.empty()) return errors::New("qingstor: initiate multipart upload: no upload_id in the answer");
  return id;
}

Error Service::UploadMultipart(const Context& ctx, const std::string& bucket, const std::string& zone,
                               const std::string& key, const std::string& upload_id, int part_number,
                               std::string data) const {
  // The part is held in memory and not streamed, so send can repeat it after a connection failure.
  // Both query keys are in the signed set.
  Req r{.method = "PUT",
        .zone = zone,
        .path = EscapePath(bucket, key),
        .query = {{"part_number", std::to_string(part_number)}, {"upload_id", upload_id}},
        .body = std::make_shared<std::string>(std::move(data))};
  return callBody(ctx, r).error();
}

Error Service::CompleteMultipart(const Context& ctx, const std::string& bucket, const std::string& zone,
                                 const std::string& key, const std::string& upload_id, const std::string& etag,
                                 const std::vector<Part>& parts) const {
  jsonw::Json list = jsonw::Json::array();
  // Parts are listed in the caller's order, without sorting or checks; one part gives
  // {"object_parts": [{"part_number": 0, "size": 5}]}.
  for (const Part& p : parts) list.push_back({{"part_number", p.part_number}, {"size", p.size}});
  Req r{.method = "POST",
        .zone = zone,
        .path = EscapePath(bucket, key),
        .query = {{"upload_id", upload_id}},
        .body = std::make_shared<std::string>(jsonw::Marshal(jsonw::Json{{"object_parts", list}}).value())};
  r.header.Set("Content-Type", "application/json");
  r.header.Set("ETag", etag);
  return callBody(ctx, r).error();
}

Error Service::AbortMultipart(const Context& ctx, const std::string& bucket, const std::string& zone,
                              const std::string& key, const std::string& upload_id) const {
  // The upload_id query is all that sets this apart from DeleteObject's request; without it the
  // object itself would be the target.
  Req r{.method = "DELETE", .zone = zone, .path = EscapePath(bucket, key), .query = {{"upload_id", upload_id}}};
  return callBody(ctx, r).error();
}

}  // namespace zorvex::backend::qingstor::api

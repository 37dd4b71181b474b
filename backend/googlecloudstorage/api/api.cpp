/*
 * Turns Cloud Storage JSON into plain records and back, and carries out the HTTP calls that
 * exchange them. The plain calls go through callJSON; those with a record to return fill it after
 * the call has succeeded. A failing status goes to the handler set in the constructor, which
 * passes status and body to ErrorFromReply. The media upload works differently: it opens a
 * session, sends the chunks itself and reads the 308 answers to learn how far the service got. An
 * absent or mistyped field decodes as empty or zero.
 */
#include "backend/googlecloudstorage/api/api.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

#include "lib/concurrency/beside.h"

#include "lib/gofmt/gofmt.h"
#include "lib/io/viewreader.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::googlecloudstorage::api {

namespace {

std::string str(const jsonw::Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Takes a JSON integer or decimal text: 42 and "42" both give 42. A missing key, a fraction and
// text that does not parse give 0, which a caller cannot tell from a real zero.
int64_t num(const jsonw::Json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) {
    Result<int64_t> v = strconv::ParseInt(it->get<std::string>());
    return v.ok() ? *v : 0;
  }
  return 0;
}

}  // namespace

void from_json(const jsonw::Json& j, Object& o) {
  o = Object{};
  if (!j.is_object()) return;
  o.Bucket = str(j, "bucket");
  o.Name = str(j, "name");
  o.ContentType = str(j, "contentType");
  o.Size = num(j, "size");
  o.Md5Hash = str(j, "md5Hash");
  o.MediaLink = str(j, "mediaLink");
  o.Updated = str(j, "updated");
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    // Values that are not strings are left out of Metadata but stay in raw.
    for (auto e = it->begin(); e != it->end(); ++e) {
      if (e.value().is_string()) o.Metadata[e.key()] = e.value().get<std::string>();
    }
  }
  o.raw = j;
}

jsonw::Json NewObjectResource(const std::string& bucket, const std::string& name, const std::string& content_type,
                              const std::map<std::string, std::string>& metadata) {
  jsonw::Json j = jsonw::Json::object();
  if (!bucket.empty()) j["bucket"] = bucket;
  if (!name.empty()) j["name"] = name;
  if (!content_type.empty()) j["contentType"] = content_type;
  if (!metadata.empty()) j["metadata"] = metadata;
  return j;
}

void from_json(const jsonw::Json& j, Objects& o) {
  o = Objects{};
  if (!j.is_object()) return;
  if (auto it = j.find("items"); it != j.end() && it->is_array()) {
    o.Items.reserve(it->size());
    // An item that is not an object still adds an empty record, while prefixes that are not
    // strings are skipped.
    for (const auto& x : *it) o.Items.push_back(x.get<Object>());
  }
  if (auto it = j.find("prefixes"); it != j.end() && it->is_array()) {
    for (const auto& x : *it) {
      if (x.is_string()) o.Prefixes.push_back(x.get<std::string>());
    }
  }
  o.NextPageToken = str(j, "nextPageToken");
}

jsonw::Json ToJSON(const Bucket& b) {
  jsonw::Json j = jsonw::Json::object();
  if (!b.Name.empty()) j["name"] = b.Name;
  if (!b.Location.empty()) j["location"] = b.Location;
  if (!b.StorageClass.empty()) j["storageClass"] = b.StorageClass;
  // The nested lists make {"iamConfiguration":{"bucketPolicyOnly":{"enabled":true}}}. When the
  // flag is false the key is left out, not sent as false.
  if (b.BucketPolicyOnly) j["iamConfiguration"] = {{"bucketPolicyOnly", {{"enabled", true}}}};
  return j;
}

void from_json(const jsonw::Json& j, Buckets& b) {
  b = Buckets{};
  if (!j.is_object()) return;
  if (auto it = j.find("items"); it != j.end() && it->is_array()) {
    for (const auto& x : *it) b.Names.push_back(str(x, "name"));
  }
  b.NextPageToken = str(j, "nextPageToken");
}

std::string ServiceError::Message() const {
  std::string m = gofmt::Sprintf("googleapi: Error %d: %s", code_, message_);
  if (!items_.empty() && !items_[0].Reason.empty()) m += ", " + items_[0].Reason;
  return m;
}

Error NewServiceError(int code, std::string message, std::vector<ErrorItem> items) {
  return Error(std::make_shared<ServiceError>(code, std::move(message), std::move(items)));
}

const ServiceError* AsServiceError(const Error& err) { return errors::As<ServiceError>(err); }

Error ErrorFromReply(int status, const std::string& status_text, const std::string& body) {
  // The last argument turns parse exceptions off: a body that is not JSON gives a value that is no
  // object and falls through to the plain-text branch.
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  if (j.is_object() && j.contains("error") && j["error"].is_object()) {
    const jsonw::Json& e = j["error"];
    int code = static_cast<int>(num(e, "code"));
    // The code inside the record wins over the HTTP status, which fills in when the record has
    // none.
    if (code == 0) code = status;
    std::vector<ErrorItem> items;
    if (auto it = e.find("errors"); it != e.end() && it->is_array()) {
      for (const auto& x : *it) items.push_back({str(x, "domain"), str(x, "reason"), str(x, "message")});
    }
    return NewServiceError(code, str(e, "message"), std::move(items));
  }
  // "Bad Gateway\n" becomes "Bad Gateway"; a body of nothing but line ends becomes empty and gives
  // way to the status text.
  std::string text = body;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) text = status_text;
  return NewServiceError(status, text);
}

std::string PathEscape(std::string_view s) { return strings::PercentEncode(s); }

// srv_ is built from the member client_, since the parameter has been moved from by then; client_
// must therefore stay declared before srv_ in the class.
Service::Service(std::shared_ptr<const fshttp::Doer> client, Endpoints ep)
    : client_(std::move(client)), ep_(std::move(ep)), srv_(rest::NewClient(client_)) {
  srv_->SetErrorHandler([](httpclient::Response& resp) -> Error {
    Result<std::string> body = rest::ReadBody(resp);
    return ErrorFromReply(resp.status_code, resp.status, body.ok() ? *body : std::string());
  });
}

namespace {

// Object "dir/a b" in bucket "bkt" gives "/b/bkt/o/dir%2Fa%20b". An unescaped slash in the name
// would split it into further path segments.
std::string objectPath(const std::string& bucket, const std::string& name) {
  return "/b/" + PathEscape(bucket) + "/o/" + PathEscape(name);
}

template <class Out>
Error callJSON(const rest::Client& srv, const Context& ctx, const std::string& method, const std::string& root,
               const std::string& path, const rest::Values& params, const jsonw::Json* body, Out* out) {
  rest::Opts opts{.Method = method, .Path = path, .RootURL = root, .Parameters = params};
  if (out == nullptr) opts.NoResponse = true;
  rest::CallResult r = srv.CallJSON(ctx, &opts, body, out);
  return r.err;
}

// The count the service has kept, from a 308's "Range: bytes=0-N" (none: nothing kept).
Result<int64_t> persisted(const httpclient::Response& resp) {
  std::string r = resp.header.Get("Range");
  if (r.empty()) return 0;
  const std::string_view prefix = "bytes=0-";
  if (!r.starts_with(prefix)) return errors::Errorf("upload: bad Range %q in the answer", r);
  Result<int64_t> last = strconv::ParseInt(r.substr(prefix.size()));
  if (!last.ok() || *last < 0) return errors::Errorf("upload: bad Range %q in the answer", r);
  // The header names the index of the last kept byte, so "bytes=0-524287" means 524288 bytes.
  return *last + 1;
}

}  // namespace

// Fetches one page; *out stays as it was when the call fails.
Error Service::ObjectsList(const Context& ctx, const std::string& bucket, const rest::Values& params,
                           Objects* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(callJSON(*srv_, ctx, "GET", ep_.api, "/b/" + PathEscape(bucket) + "/o", params, nullptr, &j));
  *out = j.get<Objects>();
  return Error();
}

Error Service::ObjectsGet(const Context& ctx, const std::string& bucket, const std::string& name, Object* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(callJSON(*srv_, ctx, "GET", ep_.api, objectPath(bucket, name), {}, nullptr, &j));
  *out = j.get<Object>();
  return Error();
}

Error Service::ObjectsCopy(const Context& ctx, const std::string& src_bucket, const std::string& src_name,
                           const std::string& dst_bucket, const std::string& dst_name, const jsonw::Json* body,
                           const rest::Values& params, Object* out) const {
  jsonw::Json j;
  // Joins two full object paths: "/b/src/o/x/copyTo/b/dst/o/y" copies x in src to y in dst.
  const std::string path = objectPath(src_bucket, src_name) + "/copyTo" + objectPath(dst_bucket, dst_name);
  ZX_RETURN_IF_ERROR(callJSON(*srv_, ctx, "POST", ep_.api, path, params, body, &j));
  if (out) *out = j.get<Object>();
  return Error();
}

Error Service::ObjectsDelete(const Context& ctx, const std::string& bucket, const std::string& name) const {
  // The cast gives the template its Out type, which a bare nullptr would not let it deduce.
  return callJSON(*srv_, ctx, "DELETE", ep_.api, objectPath(bucket, name), {}, nullptr,
                  static_cast<jsonw::Json*>(nullptr));
}

Error Service::BucketsList(const Context& ctx, const rest::Values& params, Buckets* out) const {
  jsonw::Json j;
  ZX_RETURN_IF_ERROR(callJSON(*srv_, ctx, "GET", ep_.api, "/b", params, nullptr, &j));
  *out = j.get<Buckets>();
  return Error();
}

Error Service::BucketsInsert(const Context& ctx, const Bucket& b, const rest::Values& params) const {
  jsonw::Json body = ToJSON(b);
  jsonw::Json j;
  return callJSON(*srv_, ctx, "POST", ep_.api, "/b", params, &body, &j);
}

Error Service::BucketsDelete(const Context& ctx, const std::string& bucket) const {
  return callJSON(*srv_, ctx, "DELETE", ep_.api, "/b/" + PathEscape(bucket), {}, nullptr,
                  static_cast<jsonw::Json*>(nullptr));
}

Error Service::ObjectsInsert(const Context& ctx, const std::string& bucket, const jsonw::Json& resource,
                             const rest::Values& params, io::Reader& media, int64_t size, Object* out,
                             int64_t chunk_size, int stall_tries) const {
  rest::Values p = params;
  p["uploadType"] = {"resumable"};
  rest::Opts start{.Method = "POST", .Path = "/b/" + PathEscape(bucket) + "/o", .RootURL = ep_.upload, .Parameters = p};
  if (size >= 0) start.ExtraHeaders["X-Upload-Content-Length"] = std::to_string(size);
  // Called on srv_ directly because the session's address comes in the Location header, which
  // callJSON does not pass on.
  rest::CallResult sr = srv_->CallJSON(ctx, &start, &resource, static_cast<jsonw::Json*>(nullptr));
  if (sr.err) return sr.err;
  const std::string uri = sr.resp->header.Get("Location");
  if (sr.resp->body) sr.resp->body->Close().Ignore();
  if (uri.empty()) return errors::New("upload session: no Location in the answer");

  // Two chunks of memory: while one is sent (again from where the service stopped, if it kept
  // less), the next is read from the source beside it (RunBeside), so reading the source (and the
  // digests its reader computes) overlaps the sending. A full chunk of a stream of unknown length is
  // sent with an open total; the end then goes as an empty last chunk stating the total.
  const size_t chunk_bytes =
      static_cast<size_t>(size >= 0 ? std::min(chunk_size, std::max<int64_t>(size, 1)) : chunk_size);
  std::string buf(chunk_bytes, '\0');
  std::string ahead;  // made when a second chunk is needed
  // Fills the whole buffer unless the source ends: ErrEOF comes with nothing read,
  // ErrUnexpectedEOF with a part. A read without error is thus a full chunk.
  auto fill = [&media](std::string& b) { return io::ReadFull(media, std::as_writable_bytes(std::span(b.data(), b.size()))); };
  io::IoResult ahead_r;
  std::shared_ptr<RunBeside::Task> reading;
  // Declared after the buffers: on every way out a read in progress ends before they go.
  struct Finisher {
    // A reference to the variable, so whichever task is current gets finished. finish() clears it,
    // which makes a second call do nothing.
    std::shared_ptr<RunBeside::Task>& t;
    ~Finisher() { finish(); }
    void finish() {
      if (t) RunBeside::Get().Finish(t);
      t = nullptr;
    }
  } read_ahead{reading};
  io::IoResult r = fill(buf);
  int64_t offset = 0;  // bytes the service has kept
  for (;;) {
    // The two end-of-source errors mark the last chunk and are handled next. A failed read-ahead
    // shows up here one round later, after the chunk before it was kept.
    if (r.err && r.err != io::ErrEOF() && r.err != io::ErrUnexpectedEOF()) return r.err;
    const int64_t n = static_cast<int64_t>(r.n);
    bool last = r.err == io::ErrEOF() || r.err == io::ErrUnexpectedEOF() || (size >= 0 && offset + n >= size);
    // Checked before the send, since sending this chunk as the last would complete a truncated
    // object.
    if (size >= 0 && last && offset + n < size) {
      return errors::Errorf("upload: source ended after %d of %d bytes", offset + n, size);
    }
    if (!last) {
      // Allocates once: the swap at the end of the round exchanges buffers of equal size.
      if (ahead.size() != buf.size()) ahead.assign(buf.size(), '\0');
      reading = std::make_shared<RunBeside::Task>();
      // The task uses ahead, ahead_r and media by reference, so this thread must leave all three
      // alone until it is finished.
      reading->fn = [&] { ahead_r = fill(ahead); };
      RunBeside::Get().Submit(reading);
    }
    const int64_t end = offset + n;  // where this chunk ends
    int64_t from = offset;           // where the next send of this chunk starts
    int stalled = 0;                 // sends in a row that the service kept nothing of
    for (;;) {
      const int64_t len = end - from;
      std::string range;
      // Reached when the chunk itself is empty, as a fully kept one leaves the loop below. An
      // empty last chunk is still sent, because its total completes the upload.
      if (len == 0) {
        range = last ? gofmt::Sprintf("bytes */%d", end) : std::string();
        if (!last) break;
      } else {
        range = last ? gofmt::Sprintf("bytes %d-%d/%d", from, end - 1, end) : gofmt::Sprintf("bytes %d-%d/*", from, end - 1);
      }
      int64_t content_length = len;
      // The body is a view, so buf must not change until the chunk is fully kept. If the chunk
      // starts at 8 and the service has kept 12 bytes, the resend starts at index 4 of buf.
      // IgnoreStatus lets a 308 come back as a reply instead of going to the error handler.
      rest::Opts chunk{.Method = "PUT",
                       .RootURL = uri,
                       .Body = std::make_shared<io::ViewReader>(std::string_view(buf).substr(
                           static_cast<size_t>(from - offset), static_cast<size_t>(len))),
                       .ContentLength = &content_length,
                       .ContentRange = range,
                       .IgnoreStatus = true};
      rest::CallResult cr = srv_->Call(ctx, &chunk);
      if (cr.err) return cr.err;
      Result<std::string> body = rest::ReadBody(*cr.resp);
      const int status = cr.resp->status_code;
      if (status >= 200 && status < 300) {
        if (!last) return errors::New("upload: the service ended the session before the last chunk");
        jsonw::Json j = jsonw::Json::parse(body.ok() ? *body : std::string(), nullptr, false);
        if (out) *out = j.get<Object>();
        return Error();
      }
      if (status != 308) return ErrorFromReply(status, cr.resp->status, body.ok() ? *body : std::string());
      ZX_ASSIGN_OR_RETURN(int64_t kept, persisted(*cr.resp));
      // Bytes below offset are no longer in buf and cannot be sent again; a count above end claims
      // more than was sent.
      if (kept < offset || kept > end) {
        return errors::Errorf("upload: the service kept %d bytes, %d were sent before this chunk", kept, offset);
      }
      if (kept == end) {
        // A 308 asks for more, but nothing is left to send after the chunk that states the total.
        if (last) return NewServiceError(308, "upload incomplete after its last chunk");
        break;
      }
      // A service that keeps taking the bytes and keeping none of them is not waited on for ever.
      if (kept == from && len > 0) {
        // With the default of 10, the tenth such send in a row gives up; a stall_tries below 1
        // acts as 1.
        if (++stalled >= std::max(1, stall_tries)) {
          return errors::Wrap(ErrorFromReply(status, cr.resp->status, body.ok() ? *body : std::string()),
                              gofmt::Sprintf("upload: the service kept nothing of %d sends from byte %d", stalled, from));
        }
      } else {
        stalled = 0;
      }
      from = kept;
    }
    offset = end;
    // The task writes ahead and ahead_r, so it must end before they are read and swapped. The swap
    // makes the chunk just read the current one and frees the old buffer for the next read.
    read_ahead.finish();
    r = ahead_r;
    std::swap(buf, ahead);
  }
}

}  // namespace zorvex::backend::googlecloudstorage::api

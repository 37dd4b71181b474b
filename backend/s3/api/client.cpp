/*
 * Builds S3 REST requests, signs and sends them, and turns the XML answers into plain structs. A
 * public call fills an Op and hands it to send, which returns the open response, or to sendRead,
 * which drains it and also looks for an error document in a successful reply. Both run through
 * sendOnce, where signing, retries and error decoding happen. Failures from the service or the
 * transport become an APIError that gets the call's name on its way out. Client::New fixes scheme,
 * host and base path once, and ObjectURL combines them with bucket and key for each call.
 */
#include "backend/s3/api/client.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <condition_variable>
#include <mutex>

#include "fs/fserrors/fserrors.h"
#include "lib/concurrency/guarded.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/io/viewreader.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::s3::api {

// One call as the client sends it.
struct Client::Op {
  std::string name;  // the call's name, for errors
  std::string method = "GET";
  std::string bucket, key;
  std::string query;  // escaped
  http::Header header;
  // A view, not a copy: the caller's buffer must live until the send returns, as each retry reads
  // it again.
  std::string_view body;
  // Tells an empty body from none: when set, even an empty view is sent, with a content length of
  // 0.
  bool has_body = false;
  bool unsigned_payload = false;  // object data: not hashed
};

namespace {

// Status 0 keeps the status line out of Message(), and the empty op lets APIError::Named fill in
// the call later.
Error Serialization(const std::string& why) {
  return Error(std::make_shared<APIError>("SerializationError", "failed to decode REST XML response", 0, "",
                                          errors::New(why)));
}

// The document stays the caller's; the pointer in the result is just the address of doc. pugixml
// parses its own copy here, so the xml buffer may go away afterwards.
Result<pugi::xml_document*> Load(pugi::xml_document& doc, std::string_view xml) {
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
  if (!r) return Serialization(gofmt::Sprintf("XML syntax error at offset %d: %s", r.offset, r.description()));
  return &doc;
}

// pugixml answers a missing child with a null node whose text is empty, so an absent element and
// an empty one both give "".
std::string Text(const pugi::xml_node& n, const char* child) { return n.child(child).text().as_string(); }

// Decides whether a bucket name can stand in front of the host: "my-bucket" passes, "My_Bucket"
// does not and gets a path-style URL. Dots pass here; ObjectURL rules them out itself for the
// accelerate host.
bool ValidHostLabel(const std::string& b) {
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return b.front() != '-' && b.back() != '-' && b.find("..") == std::string::npos;
}

bool RetryableStatus(int s) { return s == 500 || s == 502 || s == 503 || s == 504; }

// These codes are retried whatever the status, so a 400 with "SlowDown" is tried again. They come
// from the XML body, so a HEAD reply is judged by its status alone.
bool ThrottleCode(const std::string& c) {
  return c == "Throttling" || c == "ThrottlingException" || c == "SlowDown" || c == "RequestLimitExceeded" ||
         c == "RequestThrottled" || c == "ProvisionedThroughputExceededException";
}

// The wait before retry n (from 0): growing from 25 ms with jitter, at most about 2 s.
std::chrono::milliseconds Backoff(int n) {
  // One generator per thread, so concurrent calls need no lock around it.
  thread_local std::mt19937 rng{std::random_device{}()};
  // Retry 0 gives 25 ms, retry 3 gives 200 ms, retry 6 and later 1600 ms. Capping the shift keeps
  // a large n from overflowing.
  int64_t base = int64_t{25} << std::min(n, 6);
  base = std::min<int64_t>(base, 2000);
  // Draws between half the base and the base, so retry 3 waits 100 to 200 ms and clients that
  // failed together spread out.
  std::uniform_int_distribution<int64_t> d(base / 2, base);
  return std::chrono::milliseconds(d(rng));
}

std::string XMLEscape(std::string_view s) {
  static constexpr strings::MarkupRule kRules[] = {{'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}};
  return strings::EscapeMarkup(s, kRules);
}

// The metadata name of a lower-case "x-amz-meta-" header in the canonical header form ("Mtime",
// "Md5chksum", "Content-Note").
std::string MetaName(std::string_view lower) {
  // The argument must already start with the prefix; the caller checks that, and nothing here
  // does.
  std::string out(lower.substr(std::strlen("x-amz-meta-")));
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    up = c == '-';
  }
  return out;
}

HeadObjectOutput HeadFromResponse(const httpclient::Response& resp) {
  HeadObjectOutput h;
  for (const auto& [name, values] : resp.header) {
    if (values.empty()) continue;
    // Header names are compared in lower case because their spelling may vary between servers.
    // Where a header repeats, its first value counts.
    std::string l = strings::ToLowerASCII(name);
    if (l == "content-length") {
      h.ContentLength = std::strtoll(values[0].c_str(), nullptr, 10);
    } else if (l == "etag") {
      h.ETag = values[0];
    } else if (l == "last-modified") {
      h.LastModified = ParseHTTPDate(values[0]);
    } else if (l == "content-type") {
      h.ContentType = values[0];
    } else if (l == "x-amz-storage-class") {
      h.StorageClass = values[0];
    } else if (l.starts_with("x-amz-meta-")) {
      h.Metadata[MetaName(l)] = values[0];
    }
  }
  // A length still negative at this point is replaced by the one the transport reported.
  if (h.ContentLength < 0) h.ContentLength = resp.content_length;
  return h;
}

std::string CanonicalMetaName(std::string_view k) {
  // Header names are case-insensitive; keep the "X-Amz-Meta-Name" form on the wire.
  std::string out = "X-Amz-Meta-";
  // Raises the first letter and each letter after a '-', and lowers the rest: "mTIME" becomes
  // "X-Amz-Meta-Mtime". Keys that differ only in case therefore end up as one header.
  bool up = true;
  for (char c : k) {
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    up = c == '-';
  }
  return out;
}

}  // namespace

// Works on a copy, since the APIError is shared and others may hold it. Errors of other types, and
// those already named, come back unchanged, so the first name given wins and a second call does no
// harm.
Error APIError::Named(std::string op, const Error& err) {
  const auto* ae = err.As<APIError>();
  if (!ae || !ae->op_.empty()) return err;
  auto named = std::make_shared<APIError>(*ae);
  named->op_ = std::move(op);
  return Error(std::move(named));
}

// Reads like "HeadObject: NotFound: ..." with the status and request id on a second line. That
// line is left out for status 0, which marks failures without an HTTP status, and the cause
// follows last.
std::string APIError::Message() const {
  std::string m = (op_.empty() ? "" : op_ + ": ") + code_ + ": " + message_;
  if (status_ != 0) m += gofmt::Sprintf("\n\tstatus code: %d, request id: %s", status_, request_id_);
  if (underlying_) m += "\ncaused by: " + underlying_.Message();
  return m;
}

// An empty field sends no header at all rather than an empty one.
http::Header PutHeaders::Header() const {
  http::Header h;
  if (!ACL.empty()) h.Set("X-Amz-Acl", ACL);
  if (!ContentType.empty()) h.Set("Content-Type", ContentType);
  if (!ContentMD5.empty()) h.Set("Content-Md5", ContentMD5);
  if (!ServerSideEncryption.empty()) h.Set("X-Amz-Server-Side-Encryption", ServerSideEncryption);
  if (!SSEKMSKeyID.empty()) h.Set("X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id", SSEKMSKeyID);
  if (!StorageClass.empty()) h.Set("X-Amz-Storage-Class", StorageClass);
  for (const auto& [k, v] : Metadata) h.Set(CanonicalMetaName(k), v);
  return h;
}

// Accepts RFC 3339, as in listings, and then the HTTP form, as in Last-Modified. Text that fits
// neither gives nullopt.
std::optional<Time> ParseHTTPDate(std::string_view s) {
  if (std::optional<Time> t = Time::ParseRFC3339(s)) return t;
  std::tm tm{};
  std::string str(s);
  // Parsing stops after the seconds, so the zone name is not read, and timegm takes the fields as
  // UTC. "Sun, 06 Nov 1994 08:49:37 GMT" becomes 784111777.
  const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return std::nullopt;
  return Time::Unix(timegm(&tm));
}

namespace {
// Shared by the whole process. Client::New reads it when the config names no endpoint.
Guarded<std::string> g_regional;
}  // namespace

// Affects only clients made afterwards; those already built keep their host. An empty template
// restores the amazonaws.com hosts.
void SetRegionalEndpoint(std::string tmpl) { g_regional.Set(std::move(tmpl)); }

Result<std::shared_ptr<Client>> Client::New(Config cfg) {
  if (!cfg.HTTP) return errors::New("s3 client: no HTTP client");
  if (cfg.Region.empty()) cfg.Region = "us-east-1";
  // The region default has to be filled in before this, because signing later reads the region
  // from the client's own config.
  std::shared_ptr<Client> c(new Client(cfg));
  std::string ep = cfg.Endpoint;
  if (ep.empty()) {
    const std::string tmpl = g_regional.Get();
    if (tmpl.empty()) {
      ep = cfg.Region == "us-east-1" ? "https://s3.amazonaws.com" : "https://s3." + cfg.Region + ".amazonaws.com";
    } else {
      ep = tmpl;
      // 8 is the length of "{region}". Only the first occurrence is replaced, and a template
      // without it is used as it stands.
      if (size_t at = ep.find("{region}"); at != std::string::npos) ep.replace(at, 8, cfg.Region);
    }
  }
  // An endpoint given as a bare host gets https; plain http has to be asked for with its scheme.
  if (ep.find("://") == std::string::npos) ep = "https://" + ep;
  URLParts u = SplitURL(ep);
  if (u.scheme != "http" && u.scheme != "https") return errors::Errorf("s3 client: unsupported endpoint %q", cfg.Endpoint);
  if (u.host.empty()) return errors::Errorf("s3 client: endpoint %q has no host", cfg.Endpoint);
  c->scheme_ = u.scheme;
  c->host_ = u.host;
  // Trailing slashes are dropped because ObjectURL adds its own after the base path.
  c->base_path_ = u.path;
  while (c->base_path_.ends_with("/")) c->base_path_.pop_back();
  return c;
}

std::string Client::ObjectURL(const std::string& bucket, const std::string& key, std::string_view query) const {
  std::string url;
  std::string ekey = URIEncode(key, true);
  if (bucket.empty()) {
    // Without a bucket the URL is the service root, which ListBuckets needs.
    url = scheme_ + "://" + host_ + base_path_ + "/";
  } else if (cfg_.UseAccelerate && ValidHostLabel(bucket) && bucket.find('.') == std::string::npos) {
    // Acceleration has its own host, so the configured scheme, host and base path play no part. A
    // dotted name falls through to the other styles.
    url = "https://" + bucket + ".s3-accelerate.amazonaws.com/" + ekey;
  } else if (cfg_.ForcePathStyle || !ValidHostLabel(bucket)) {
    url = scheme_ + "://" + host_ + base_path_ + "/" + URIEncode(bucket, false);
    // A call on the bucket itself ends without a slash here, whereas the host style below still
    // ends in "/".
    if (!key.empty()) url += "/" + ekey;
  } else {
    url = scheme_ + "://" + bucket + "." + host_ + base_path_ + "/" + ekey;
  }
  if (!query.empty()) {
    url += '?';
    url += query;
  }
  return url;
}

// Without a provider the call goes on with default Credentials. A provider's failure is wrapped as
// an APIError with the original error as its cause.
Result<Credentials> Client::credentials(const Context& ctx) const {
  if (!cfg_.Credentials) return Credentials{};
  Result<Credentials> c = cfg_.Credentials->Retrieve(ctx);
  if (!c.ok()) {
    return Error(std::make_shared<APIError>("NoCredentialProviders", "no valid providers in chain", 0, "", c.error()));
  }
  return c;
}

// On success the body is still open, and the caller has to close it or pass it on.
Result<httpclient::Response> Client::send(const Context& ctx, const Op& op) const {
  Result<httpclient::Response> r = sendOnce(ctx, op);
  if (!r.ok()) return APIError::Named(op.name, r.error());
  return r;
}

// Holds the retry loop. Credentials, URL and payload hash are worked out once and serve all
// attempts; the request and its signature are made anew each time. Only a 2xx response is returned
// as success.
Result<httpclient::Response> Client::sendOnce(const Context& ctx, const Op& op) const {
  ZX_ASSIGN_OR_RETURN(Credentials creds, credentials(ctx));
  const std::string url = ObjectURL(op.bucket, op.key, op.query);
  // Object data is sent under the unsigned-payload marker, which saves a pass over it; other
  // bodies are hashed, and a call without one uses the constant for empty input.
  const std::string payload_hash =
      op.unsigned_payload ? std::string(kUnsignedPayload) : (op.has_body ? SHA256Hex(op.body) : std::string(kEmptyPayloadHash));
  // Attempts count from 0, so MaxRetries of 3 allows four requests in all.
  for (int attempt = 0;; ++attempt) {
    // Do takes the request by move and its reader is used up, so a retry cannot reuse the previous
    // one.
    httpclient::Request req;
    req.method = op.method;
    req.url = url;
    req.header = op.header;
    // A 3xx is not followed but reaches the status check below and comes back as an error, for
    // instance "MovedPermanently".
    req.redirect = httpclient::NoRedirects();
    if (op.has_body) {
      req.body = std::make_unique<io::ViewReader>(op.body);
      req.content_length = static_cast<int64_t>(op.body.size());
    }
    if (cfg_.Signer) {
      // A replaced signer is skipped for anonymous credentials and does not receive payload_hash.
      if (!creds.Anonymous()) cfg_.Signer(req, creds);
    } else {
      // Signing inside the loop gives each attempt the current time; a signature kept through long
      // waits could grow stale.
      signer_.Sign(req, creds, cfg_.Region, "s3", Time::Now(), payload_hash);
    }
    Result<httpclient::Response> resp = cfg_.HTTP->Do(ctx, std::move(req));
    bool last = attempt >= cfg_.MaxRetries || ctx.Cancelled();
    if (!resp.ok()) {
      if (!last && fserrors::ShouldRetry(resp.error())) {
        // The result of the sleep is dropped: if the context is cancelled meanwhile, the next
        // attempt sees it in "last" and ends the loop.
        ctx.SleepFor(Backoff(attempt)).Ignore();
        continue;
      }
      return Error(std::make_shared<APIError>("RequestError", "send request failed", 0, "", resp.error()));
    }
    if (resp->status_code / 100 == 2) return resp;
    std::string body;
    // A HEAD reply has no body, so ParseError gets empty text and names the error by its status.
    if (op.method != "HEAD") {
      // Reads at most 1 MiB of an error body. If the read fails, the body counts as empty.
      io::LimitedReader lr(*resp->body, 1 << 20);
      Result<std::string> b = io::ReadAll(lr);
      if (b.ok()) body = std::move(*b);
    }
    resp->body->Close().Ignore();
    Error err = ParseError(resp->status_code, body, resp->header.Get("X-Amz-Request-Id"));
    const auto* ae = err.As<APIError>();
    // A 503 is retried on its status, a 400 only with a throttling code, and a 404 is returned at
    // once.
    if (!last && (RetryableStatus(resp->status_code) || (ae && ThrottleCode(ae->Code())))) {
      ctx.SleepFor(Backoff(attempt)).Ignore();
      continue;
    }
    return err;
  }
}

// Holds the whole answer in memory, so it suits calls with small replies; GetObject uses send
// instead.
Result<std::string> Client::sendRead(const Context& ctx, const Op& op) const {
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, send(ctx, op));
  Result<std::string> body = io::ReadAll(*resp.body);
  // Closed before the read result is checked, so a failed read releases the response too.
  resp.body->Close().Ignore();
  if (!body.ok()) return Error(std::make_shared<APIError>("RequestError", "read response body failed", resp.status_code, "", body.error()));
  // Some calls answer 200 with an error document.
  if (body->find("<Error>") != std::string::npos && body->find("<Code>") != std::string::npos) {
    // The text search above is a cheap filter, and the parse decides: only a document whose root
    // is Error counts as a failure. Such an error is not retried, as sendOnce has already
    // returned.
    pugi::xml_document doc;
    if (doc.load_buffer(body->data(), body->size()) && doc.child("Error")) {
      return APIError::Named(op.name, ParseError(resp.status_code, *body, resp.header.Get("X-Amz-Request-Id")));
    }
  }
  return body;
}

// Takes the code from the XML body if it can and from the status otherwise, and always returns an
// error.
Error ParseError(int status, std::string_view xml, std::string request_id) {
  std::string code, message;
  Error underlying;
  if (!xml.empty()) {
    pugi::xml_document doc;
    pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size());
    pugi::xml_node e = doc.child("Error");
    if (r && e) {
      code = Text(e, "Code");
      message = Text(e, "Message");
      // The id from the response header wins; the one in the body only fills a gap.
      if (request_id.empty()) request_id = Text(e, "RequestId");
    } else {
      // A body that is not an S3 error, such as a proxy's HTML page, gets this code instead of a
      // status name. The status is kept, so a 503 of this kind is still retried.
      code = "SerializationError";
      message = "failed to decode REST XML response";
      underlying = r ? errors::New("no Error element in the reply") : errors::New(gofmt::Sprintf("XML syntax error at offset %d: %s", r.offset, r.description()));
    }
  }
  // Reached for an empty body or an Error without a Code. The message is then replaced by the
  // status text as well.
  if (code.empty()) {
    switch (status) {
      case 301: code = "MovedPermanently"; break;
      case 304: code = "NotModified"; break;
      case 400: code = "BadRequest"; break;
      case 403: code = "Forbidden"; break;
      case 404: code = "NotFound"; break;
      case 405: code = "MethodNotAllowed"; break;
      case 412: code = "PreconditionFailed"; break;
      default: code = std::to_string(status);
    }
    message = http::StatusText(status);
  }
  return Error(std::make_shared<APIError>(code, message, status, std::move(request_id), underlying));
}

Result<ListObjectsOutput> ParseListObjects(std::string_view xml) {
  pugi::xml_document doc;
  ZX_RETURN_IF_ERROR(Load(doc, xml).error());
  pugi::xml_node r = doc.child("ListBucketResult");
  if (!r) return Serialization("no ListBucketResult element");
  ListObjectsOutput out;
  out.IsTruncated = std::string_view(r.child("IsTruncated").text().as_string()) == "true";
  // S3 sends NextMarker only for listings with a delimiter, so it can be empty while IsTruncated
  // is true.
  out.NextMarker = Text(r, "NextMarker");
  for (pugi::xml_node c : r.children("Contents")) {
    Object o;
    o.Key = Text(c, "Key");
    o.LastModified = ParseHTTPDate(Text(c, "LastModified"));
    o.ETag = Text(c, "ETag");
    // A missing Size reads as 0.
    o.Size = c.child("Size").text().as_llong(0);
    o.StorageClass = Text(c, "StorageClass");
    out.Contents.push_back(std::move(o));
  }
  for (pugi::xml_node p : r.children("CommonPrefixes")) out.CommonPrefixes.push_back(Text(p, "Prefix"));
  return out;
}

Result<std::vector<Bucket>> ParseListBuckets(std::string_view xml) {
  pugi::xml_document doc;
  ZX_RETURN_IF_ERROR(Load(doc, xml).error());
  pugi::xml_node r = doc.child("ListAllMyBucketsResult");
  if (!r) return Serialization("no ListAllMyBucketsResult element");
  std::vector<Bucket> out;
  // If the Buckets element is absent the loop has nothing to visit, and the result is an empty
  // list, not an error.
  for (pugi::xml_node b : r.child("Buckets").children("Bucket")) {
    out.push_back({Text(b, "Name"), ParseHTTPDate(Text(b, "CreationDate"))});
  }
  return out;
}

Result<std::string> ParseLocation(std::string_view xml) {
  pugi::xml_document doc;
  ZX_RETURN_IF_ERROR(Load(doc, xml).error());
  pugi::xml_node r = doc.child("LocationConstraint");
  if (!r) return Serialization("no LocationConstraint element");
  // May be empty: S3 reports us-east-1 that way, and the text is passed on unchanged.
  return std::string(r.text().as_string());
}

Result<HeadObjectOutput> Client::HeadObject(const Context& ctx, const std::string& bucket, const std::string& key) const {
  Op op{.name = "HeadObject", .method = "HEAD", .bucket = bucket, .key = key};
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, send(ctx, op));
  resp.body->Close().Ignore();
  return HeadFromResponse(resp);
}

Result<GetObjectOutput> Client::GetObject(const Context& ctx, const std::string& bucket, const std::string& key,
                                          const http::Header& extra) const {
  Op op{.name = "GetObject", .method = "GET", .bucket = bucket, .key = key, .header = extra};
  // Asks for the bytes without content coding, unless the caller has set a preference of its own.
  if (!op.header.Has("Accept-Encoding")) op.header.Set("Accept-Encoding", "identity");
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, send(ctx, op));
  GetObjectOutput out;
  out.Head = HeadFromResponse(resp);
  // Lets the caller tell a partial answer, 206, from the full object, 200, when extra holds a
  // Range.
  out.StatusCode = resp.status_code;
  out.ContentRange = resp.header.Get("Content-Range");
  // The open body now belongs to the caller, who reads and closes it.
  out.Body = std::move(resp.body);
  return out;
}

// With no body to decode, a missing bucket shows as "NotFound" and a refused one as "Forbidden",
// both from the status.
Error Client::HeadBucket(const Context& ctx, const std::string& bucket) const {
  Op op{.name = "HeadBucket", .method = "HEAD", .bucket = bucket};
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, send(ctx, op));
  resp.body->Close().Ignore();
  return Error();
}

Error Client::DeleteObject(const Context& ctx, const std::string& bucket, const std::string& key) const {
  Op op{.name = "DeleteObject", .method = "DELETE", .bucket = bucket, .key = key};
  return sendRead(ctx, op).error();
}

Error Client::CopyObject(const Context& ctx, const CopyObjectInput& in) const {
  Op op{.name = "CopyObject", .method = "PUT", .bucket = in.Bucket, .key = in.Key, .header = in.Put.Header()};
  // Sent as given, so the caller supplies the source already encoded.
  op.header.Set("X-Amz-Copy-Source", in.CopySource);
  if (!in.MetadataDirective.empty()) op.header.Set("X-Amz-Metadata-Directive", in.MetadataDirective);
  // A copy can fail after a 200 has been sent; sendRead finds the error document in that case.
  return sendRead(ctx, op).error();
}

Result<ListObjectsOutput> Client::ListObjects(const Context& ctx, const ListObjectsInput& in) const {
  std::vector<std::string> q;
  if (!in.Delimiter.empty()) q.push_back("delimiter=" + URIEncode(in.Delimiter, false));
  if (!in.Marker.empty()) q.push_back("marker=" + URIEncode(in.Marker, false));
  // Zero or less leaves the page size to the service.
  if (in.MaxKeys > 0) q.push_back("max-keys=" + std::to_string(in.MaxKeys));
  // Sent even when empty, so the query is never blank. Prefix "a" with MaxKeys 1000 gives
  // "max-keys=1000&prefix=a".
  q.push_back("prefix=" + URIEncode(in.Prefix, false));
  std::string query;
  for (const auto& s : q) query += (query.empty() ? "" : "&") + s;
  Op op{.name = "ListObjects", .method = "GET", .bucket = in.Bucket, .query = query};
  ZX_ASSIGN_OR_RETURN(std::string body, sendRead(ctx, op));
  Result<ListObjectsOutput> out = ParseListObjects(body);
  // Parsing happens after sendRead has returned, so its errors have to be named here.
  if (!out.ok()) return APIError::Named(op.name, out.error());
  return out;
}

Result<std::vector<Bucket>> Client::ListBuckets(const Context& ctx) const {
  Op op{.name = "ListBuckets", .method = "GET"};
  ZX_ASSIGN_OR_RETURN(std::string body, sendRead(ctx, op));
  Result<std::vector<Bucket>> out = ParseListBuckets(body);
  if (!out.ok()) return APIError::Named(op.name, out.error());
  return out;
}

Error Client::CreateBucket(const Context& ctx, const std::string& bucket, const std::string& acl,
                           const std::string& location_constraint) const {
  Op op{.name = "CreateBucket", .method = "PUT", .bucket = bucket};
  if (!acl.empty()) op.header.Set("X-Amz-Acl", acl);
  // Declared outside the if because op.body is a view of it that has to stay valid through
  // sendRead.
  std::string body;
  if (!location_constraint.empty()) {
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           location_constraint + "</LocationConstraint></CreateBucketConfiguration>";
    op.body = body;
    op.has_body = true;
  }
  return sendRead(ctx, op).error();
}

Error Client::DeleteBucket(const Context& ctx, const std::string& bucket) const {
  Op op{.name = "DeleteBucket", .method = "DELETE", .bucket = bucket};
  return sendRead(ctx, op).error();
}

Result<std::string> Client::GetBucketLocation(const Context& ctx, const std::string& bucket) const {
  // The '=' writes the sub-resource as a parameter with an empty value, the form that Signature
  // Version 4 uses in its canonical query.
  Op op{.name = "GetBucketLocation", .method = "GET", .bucket = bucket, .query = "location="};
  ZX_ASSIGN_OR_RETURN(std::string body, sendRead(ctx, op));
  Result<std::string> out = ParseLocation(body);
  if (!out.ok()) return APIError::Named(op.name, out.error());
  return out;
}

Result<std::string> Client::CreateMultipartUpload(const Context& ctx, const std::string& bucket,
                                                  const std::string& key, const PutHeaders& put) const {
  Op op{.name = "CreateMultipartUpload", .method = "POST", .bucket = bucket, .key = key, .query = "uploads=",
        .header = put.Header()};
  // The MD5 describes the object's data, but this request carries no body, so the header would not
  // match.
  op.header.Del("Content-Md5");
  ZX_ASSIGN_OR_RETURN(std::string body, sendRead(ctx, op));
  pugi::xml_document doc;
  ZX_RETURN_IF_ERROR(Load(doc, body).error());
  // A different root element also gives an empty id, so the check below covers both cases.
  std::string id = Text(doc.child("InitiateMultipartUploadResult"), "UploadId");
  if (id.empty()) return APIError::Named(op.name, Serialization("no UploadId in InitiateMultipartUploadResult"));
  return id;
}

Result<std::string> Client::UploadPart(const Context& ctx, const std::string& bucket, const std::string& key,
                                       const std::string& upload_id, int n, std::string_view data,
                                       const std::string& content_md5) const {
  // Part 3 gives "partNumber=3&uploadId=..."; the id is escaped here, so callers pass it as
  // CreateMultipartUpload returned it.
  Op op{.name = "UploadPart", .method = "PUT", .bucket = bucket, .key = key,
        .query = "partNumber=" + std::to_string(n) + "&uploadId=" + URIEncode(upload_id, false)};
  if (!content_md5.empty()) op.header.Set("Content-Md5", content_md5);
  op.body = data;
  op.has_body = true;
  op.unsigned_payload = true;
  // Uses send because the result is in a header, which sendRead would not hand back.
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, send(ctx, op));
  // Draining the body before closing lets the connection be used again.
  io::DiscardWriter discard;
  (void)io::Copy(discard, *resp.body);
  resp.body->Close().Ignore();
  // Returned exactly as received, quotes included, ready for CompletedPart.
  std::string etag = resp.header.Get("Etag");
  if (etag.empty()) return APIError::Named(op.name, Serialization("UploadPart answer without ETag"));
  return etag;
}

Error Client::CompleteMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                      const std::string& upload_id, const std::vector<CompletedPart>& parts) const {
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  // Parts are written in the order given, and S3 expects ascending part numbers, so the caller
  // must sort them.
  for (const auto& p : parts) {
    body += "<Part><ETag>" + XMLEscape(p.ETag) + "</ETag><PartNumber>" + std::to_string(p.PartNumber) + "</PartNumber></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Op op{.name = "CompleteMultipartUpload", .method = "POST", .bucket = bucket, .key = key,
        .query = "uploadId=" + URIEncode(upload_id, false)};
  op.body = body;
  op.has_body = true;
  // S3 may answer 200 and report a failure only in the body, so success has to be judged through
  // sendRead.
  return sendRead(ctx, op).error();
}

Error Client::AbortMultipartUpload(const Context& ctx, const std::string& bucket, const std::string& key,
                                   const std::string& upload_id) const {
  Op op{.name = "AbortMultipartUpload", .method = "DELETE", .bucket = bucket, .key = key,
        .query = "uploadId=" + URIEncode(upload_id, false)};
  return sendRead(ctx, op).error();
}

Error Client::PutObject(const Context& ctx, const std::string& bucket, const std::string& key, const PutHeaders& put,
                        std::string_view data) const {
  Op op{.name = "PutObject", .method = "PUT", .bucket = bucket, .key = key, .header = put.Header()};
  op.body = data;
  op.has_body = true;
  // The data goes out unhashed; a ContentMD5 in put is what lets the service check it.
  op.unsigned_payload = true;
  return sendRead(ctx, op).error();
}

// Sends nothing. The caller must send the returned headers along with the returned URL.
Result<Client::Presigned> Client::PresignPutObject(const Context& ctx, const std::string& bucket,
                                                   const std::string& key, const http::Header& header,
                                                   int64_t expires_seconds) const {
  ZX_ASSIGN_OR_RETURN(Credentials creds, credentials(ctx));
  Presigned out;
  out.URL = ObjectURL(bucket, key, "");
  out.Header = header;
  // Without credentials the plain URL and the given headers are the whole answer.
  if (creds.Anonymous()) return out;
  if (cfg_.Signer) {
    // A replaced signer signs the request's headers, which then travel with it.
    httpclient::Request req;
    req.method = "PUT";
    req.url = out.URL;
    req.header = header;
    // Here the signature sits in the headers, and expires_seconds has no effect.
    cfg_.Signer(req, creds);
    out.Header = std::move(req.header);
    return out;
  }
  // The signature and its expiry travel in the URL's query, and the headers passed in go into the
  // signing too.
  out.URL = signer_.Presign("PUT", out.URL, header, creds, cfg_.Region, "s3", Time::Now(), expires_seconds);
  return out;
}

}  // namespace zorvex::backend::s3::api

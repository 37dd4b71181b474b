/*
 * Serves a small object store from memory over HTTP, with zones, buckets, objects and multipart
 * uploads, for tests of the backend. A request handler first takes the zone, bucket and key from
 * the request, then checks its parameters and signature, and then works on the maps while holding
 * mu_. That order is needed because check() takes the same mutex for a moment and it cannot be
 * locked twice. Tests also reach the maps directly, without a request, to place or read content
 * and to script refusals such as a busy service or a bucket still being deleted.
 */
#include "backend/qingstor/standin/standin.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>
#include <set>

#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::qsstandin {

namespace {

// Fills the reply with an error object in the service's form; call number 7 gives the id
// "req000007". It does not leave the handler, so the caller has to return right after it.
void fail(standin::Call& c, int status, const std::string& code, const std::string& message) {
  c.reply.JSON(status, {{"code", code},
                        {"message", message},
                        {"request_id", gofmt::Sprintf("req%06d", c.number)},
                        {"url", "https://docs.qingcloud.com/qingstor/api/common/error_code.html"}});
}

std::string hexOf(const unsigned char* p, size_t n) {
  return strings::EncodeHex(std::string_view(reinterpret_cast<const char*>(p), n));
}

// Returns the 16 raw bytes, not hex text. The ETag of a multipart object is a digest over such raw
// digests, so the hex step is left to the callers.
std::string md5Raw(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), len);
}

std::string b64(const std::string& in) {
  // EVP_EncodeBlock writes a terminating zero after the text, hence the extra byte. A 32-byte HMAC
  // gives 4 * ((32 + 2) / 3) = 44 characters, so 45 bytes are set aside.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int k = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  // The returned length leaves out the terminating zero, so this cuts it off.
  out.resize(static_cast<size_t>(k));
  return out;
}

// Writes the time in UTC as HTTP headers want it: 0 becomes "Thu, 01 Jan 1970 00:00:00 GMT". That
// is 29 characters, well within the buffer.
std::string httpDate(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

std::optional<int64_t> parseHTTPDate(const std::string& s) {
  std::tm tm{};
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // The whole string has to match, so text after "GMT" makes the date malformed, just as a missing
  // field does.
  if (end == nullptr || *end != 0) return std::nullopt;
  // timegm reads the fields as UTC; mktime would shift them by the machine's time zone.
  return static_cast<int64_t>(timegm(&tm));
}

int64_t nowUnix() { return static_cast<int64_t>(std::time(nullptr)); }


// A plus sign stays a plus sign, since it stands for a blank in form data but not in a path.
// Callers treat an empty result as a malformed escape.
std::optional<std::string> unescape(std::string_view s) { return strings::PercentDecode(s, /*plus_is_space=*/false); }

// The service's sub-resources: the query parameters that are part of what is signed.
bool isSubResource(const std::string& k) {
  // limit, marker, prefix and delimiter are absent, so the query of a plain listing does not enter
  // the signature, while that of a statistics or multipart request does.
  static const std::set<std::string> s = {"acl",          "append",   "cname",       "cors",     "delete",
                                          "image",        "lifecycle", "logging",    "mirror",   "notification",
                                          "part_number",  "policy",   "position",    "stats",    "upload_id",
                                          "uploads",      "response-expires",          "response-cache-control",
                                          "response-content-type",  "response-content-language",
                                          "response-content-encoding", "response-content-disposition"};
  return s.contains(k);
}

}  // namespace

Result<std::unique_ptr<FakeQingStor>> FakeQingStor::Start(Options opt) {
  std::unique_ptr<FakeQingStor> f(new FakeQingStor(std::move(opt)));
  // The kit has to be running before addRoutes(), which dereferences it. The handlers capture the
  // object's address, so it lives on the heap and stays where it is when the pointer is handed on.
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.plain_http = true}));
  f->addRoutes();
  return f;
}

// The kit goes first, because its handlers use the maps and the mutex, which are still alive at
// this point.
FakeQingStor::~FakeQingStor() { kit_.reset(); }

void FakeQingStor::MakeBucket(const std::string& zone, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  // A creation time other than 0 is what marks a bucket as existing. Calling this for a bucket
  // that is already there renews the time and keeps its objects.
  buckets_[{zone, name}].created = nowUnix();
}

bool FakeQingStor::HasBucket(const std::string& zone, const std::string& name) {
  std::lock_guard<std::mutex> l(mu_);
  return buckets_.contains({zone, name});
}

// Stores an object without a request, making the bucket if necessary. A modified_unix of 0 means
// now. The content type is not touched, so a new object has none and is reported as
// application/octet-stream.
void FakeQingStor::PutObject(const std::string& zone, const std::string& bucket, const std::string& key,
                             std::string content, int64_t modified_unix) {
  std::lock_guard<std::mutex> l(mu_);
  Bucket& b = buckets_[{zone, bucket}];
  if (b.created == 0) b.created = nowUnix();
  Obj& o = b.objects[key];
  // The digest has to be taken before the next line moves the content away.
  o.etag = "\"" + hexOf(reinterpret_cast<const unsigned char*>(md5Raw(content).data()), 16) + "\"";
  o.content = std::move(content);
  o.modified = modified_unix ? modified_unix : nowUnix();
}

// Returns a copy, which stays valid after the lock is gone. A missing bucket and a missing object
// both give no value, while an empty object gives an empty string.
std::optional<std::string> FakeQingStor::Content(const std::string& zone, const std::string& bucket,
                                                 const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  auto b = buckets_.find({zone, bucket});
  if (b == buckets_.end()) return std::nullopt;
  auto o = b->second.objects.find(key);
  if (o == b->second.objects.end()) return std::nullopt;
  return o->second.content;
}

int FakeQingStor::OpenUploads() {
  std::lock_guard<std::mutex> l(mu_);
  // Completing or aborting an upload removes its entry, so what is left here was begun and never
  // ended.
  return static_cast<int>(uploads_.size());
}

int FakeQingStor::AbortedUploads() {
  std::lock_guard<std::mutex> l(mu_);
  return aborted_;
}

// Drops stored data and open uploads only. The abort count and the number for the next upload id
// run on, and the busy setting stays until SetBusyEvery() changes it.
void FakeQingStor::Reset() {
  std::lock_guard<std::mutex> l(mu_);
  buckets_.clear();
  uploads_.clear();
}

// From now on every n-th request that passes the signature check gets a 503; 0 turns this off.
// Restarting the count makes the result predictable: with n = 2, the second, fourth and sixth are
// refused.
void FakeQingStor::SetBusyEvery(int n) {
  std::lock_guard<std::mutex> l(mu_);
  opt_.busy_every = n;
  calls_ = 0;
}

// The next n statistics requests report this status. For an unknown bucket this makes an entry
// without a creation time, so other requests still find no bucket and PUT Bucket can create it,
// which is how a bucket in deletion is played.
void FakeQingStor::SetBucketStatus(const std::string& zone, const std::string& bucket, const std::string& status, int n) {
  std::lock_guard<std::mutex> l(mu_);
  Bucket& b = buckets_[{zone, bucket}];
  b.status = status;
  b.status_calls = n;
}

// The next n attempts to delete the bucket are refused. They are counted down only while the
// bucket exists, as a missing one is answered with 404 first.
void FakeQingStor::SetLeaseNotReady(const std::string& zone, const std::string& bucket, int n) {
  std::lock_guard<std::mutex> l(mu_);
  buckets_[{zone, bucket}].lease_not_ready = n;
}

// Takes the request apart: host "pek3a.qingstor.test:80" with path "/bkt/dir%2Ffile" gives the
// zone "pek3a", the bucket "bkt" and the key "dir/file". On false the error reply is already
// filled in. A path without a second slash gives an empty key, which the bucket routes accept.
bool FakeQingStor::parse(standin::Call& c, std::string& zone, std::string& bucket, std::string& key) {
  std::string host = c.req->host();
  if (size_t colon = host.rfind(':'); colon != std::string::npos) host = host.substr(0, colon);
  const size_t dot = host.find('.');
  // A host without a dot, or one that starts with it, has no zone label.
  if (dot == std::string::npos || dot == 0) {
    fail(c, 400, "invalid_request", "The zone is missing from the host " + host);
    return false;
  }
  zone = host.substr(0, dot);
  std::string_view raw = c.req->raw_path();
  if (!raw.starts_with("/")) {
    fail(c, 400, "invalid_request", "Bad path");
    return false;
  }
  raw.remove_prefix(1);
  // The split comes before the decoding, so an escaped slash is never taken for the one between
  // bucket and key.
  const size_t slash = raw.find('/');
  auto b = unescape(raw.substr(0, slash));
  auto k = slash == std::string_view::npos ? std::optional<std::string>("") : unescape(raw.substr(slash + 1));
  if (!b || !k) {
    fail(c, 400, "invalid_request", "Bad escape in the path");
    return false;
  }
  bucket = *b;
  key = *k;
  return true;
}

// Decides whether a request may go on, and fills in the error reply when it may not. It looks at
// the query parameters first, then at the key id, the date and the signature, and last at the busy
// setting. A parameter that the route does not list is refused, so a misspelled one shows up in a
// test instead of being ignored.
bool FakeQingStor::check(standin::Call& c, std::initializer_list<const char*> allowed) {
  for (const auto& [k, vs] : c.req->query()) {
    if (std::find_if(allowed.begin(), allowed.end(), [&](const char* a) { return k == a; }) == allowed.end()) {
      fail(c, 400, "invalid_request", gofmt::Sprintf("The parameter %q is not supported by this request", k));
      return false;
    }
  }
  // The signature.
  const std::string auth = c.Header("Authorization");
  const std::string want_prefix = "QS " + opt_.access_key_id + ":";
  if (!auth.starts_with("QS ")) {
    fail(c, 401, "unauthorized", "The request is not signed");
    return false;
  }
  // The scheme was right but the key id is not, which gets a code of its own.
  if (!auth.starts_with(want_prefix)) {
    fail(c, 401, "invalid_access_key_id", "The access key id you provided does not exist");
    return false;
  }
  const std::string date = c.Header("Date");
  // X-QS-Date wins over Date when both are sent. The time may differ from the clock by 15 minutes
  // either way: 900 seconds pass, 901 do not.
  std::optional<int64_t> t = parseHTTPDate(c.Header("X-QS-Date").empty() ? date : c.Header("X-QS-Date"));
  if (!t || std::llabs(*t - nowUnix()) > 15 * 60) {
    fail(c, 401, "request_expired", "The request has expired or its Date is malformed");
    return false;
  }
  // Rebuilds the text the client signed, so the lines and their order must be the same on both
  // sides. Headers that were not sent leave an empty line, as Date does when the client sends just
  // X-QS-Date.
  std::string text = c.req->method() + "\n" + c.Header("Content-MD5") + "\n" + c.Header("Content-Type") + "\n" + date + "\n";
  // The map sorts the x-qs- headers by their lower-case names, so the order in which they arrived
  // does not matter.
  std::map<std::string, std::string> qs;
  for (const auto& [k, vs] : c.req->header().all()) {
    std::string name = k;
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name.starts_with("x-qs-") && !vs.empty()) qs[name] = vs.front();
  }
  for (const auto& [k, v] : qs) text += k + ":" + v + "\n";
  // The path goes in as it was sent, still escaped; decoding it would give another text and so
  // another signature.
  text += c.req->raw_path();
  std::string sub;
  for (const auto& [k, vs] : c.req->query()) {
    if (!isSubResource(k)) continue;
    const std::string v = vs.empty() ? "" : vs.front();
    if (!sub.empty()) sub += "&";
    // A sub-resource without a value adds its bare name: "?uploads", not "?uploads=".
    sub += v.empty() ? k : k + "=" + v;
  }
  if (!sub.empty()) text += "?" + sub;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), opt_.secret_access_key.data(), static_cast<int>(opt_.secret_access_key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), md, &len);
  // An HMAC-SHA256 over the text with the secret key, in base64, must equal what follows the colon
  // in the header.
  if (auth.substr(want_prefix.size()) != b64(std::string(reinterpret_cast<const char*>(md), len))) {
    fail(c, 401, "signature_not_match", "The signature we calculated does not match the one you sent");
    return false;
  }
  // The lock is held just to the end of this function, so callers take it after check() returns.
  // Requests refused above do not count towards the busy setting.
  std::lock_guard<std::mutex> l(mu_);
  if (opt_.busy_every > 0 && ++calls_ % opt_.busy_every == 0) {
    fail(c, 503, "service_unavailable", "The service is busy, please retry");
    c.reply.header.Set("Retry-After", "1");
    return false;
  }
  return true;
}

// Finds a bucket or fills in the 404 and returns null, after which the caller just returns. The
// caller must hold mu_ and may use the pointer only while it does, since another request could
// delete the bucket.
FakeQingStor::Bucket* FakeQingStor::bucketLocked(standin::Call& c, const std::string& zone, const std::string& name) {
  auto it = buckets_.find({zone, name});
  // An entry without a creation time was made by a scripting call and is no bucket yet.
  if (it == buckets_.end() || it->second.created == 0) {
    fail(c, 404, "bucket_not_exists", "The bucket you are accessing doesn't exist");
    return nullptr;
  }
  return &it->second;
}

void FakeQingStor::addRoutes() {
  // Where several routes share a method and a path, the one with a query or header condition is
  // added before the plain one, whose pattern fits those requests too: statistics before listing,
  // abort before delete, part and copy before PUT. Keep that order when adding a route.
  standin::Standin& s = *kit_;
  s.AddRoute("GetService", "GET", "/").Handle([this](standin::Call& c) {
    std::string zone, bucket, key;
    if (!parse(c, zone, bucket, key) || !check(c, {"limit", "offset"})) return;
    // The Location header narrows the answer to one zone; without it the buckets of all zones are
    // listed. The zone in the host has no influence here.
    const std::string location = c.Header("Location");
    jsonw::Json items = jsonw::Json::array();
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [k, b] : buckets_) {
      if (b.created == 0 || (!location.empty() && k.first != location)) continue;
      items.push_back({{"name", k.second},
                       {"location", k.first},
                       {"url", "https://" + k.second + "." + k.first + ".qingstor.com"},
                       {"created", Time::Unix(b.created).UTC().Format("%Y-%m-%dT%H:%M:%SZ")}});
    }
    c.reply.JSON(200, {{"count", items.size()}, {"buckets", items}});
  });
  s.AddRoute("GetBucketStatistics", "GET", "/{bucket}").Query("stats", "*").Handle([this](standin::Call& c) {
    std::string zone, bucket, key;
    if (!parse(c, zone, bucket, key) || !check(c, {"stats"})) return;
    std::lock_guard<std::mutex> l(mu_);
    auto it = buckets_.find({zone, bucket});
    // The scripted status comes before the look-up, so that a bucket which does not exist can
    // still report "deleted" until the count runs out. After that the ordinary answer follows, a
    // 404 if there is no bucket.
    if (it != buckets_.end() && it->second.status_calls > 0) {
      it->second.status_calls--;
      c.reply.JSON(200, {{"name", bucket}, {"count", 0}, {"size", 0}, {"status", it->second.status}});
      return;
    }
    Bucket* b = bucketLocked(c, zone, bucket);
    if (!b) return;
    int64_t size = 0;
    for (const auto& [k, o] : b->objects) size += static_cast<int64_t>(o.content.size());
    c.reply.JSON(200, {{"name", bucket}, {"count", b->objects.size()}, {"size", size}, {"status", "active"}});
  });
  s.AddRoute("ListObjects", "GET", "/{bucket}").Handle([this](standin::Call& c) {
    std::string zone, bucket, key;
    if (!parse(c, zone, bucket, key) || !check(c, {"limit", "marker", "prefix", "delimiter"})) return;
    // Pages hold 200 entries unless the client asks otherwise. A limit above 1000 is lowered to
    // 1000, and one below 1 or not a number is refused.
    int limit = 200;
    if (std::string v = c.Query("limit"); !v.empty()) {
      Result<int64_t> n = strconv::ParseInt(v);
      if (!n.ok() || *n < 1) {
        fail(c, 400, "invalid_argument", "Invalid limit " + v);
        return;
      }
      limit = static_cast<int>(std::min<int64_t>(*n, 1000));
    }
    const std::string prefix = c.Query("prefix"), delim = c.Query("delimiter"), marker = c.Query("marker");
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketLocked(c, zone, bucket);
    if (!b) return;
    jsonw::Json keys = jsonw::Json::array(), prefixes = jsonw::Json::array();
    std::string last;
    int n = 0;
    bool more = false;
    // Without a marker the walk starts at the first key not before the prefix; with one it starts
    // strictly after it, so the last entry of the previous page is not repeated.
    for (auto it = marker.empty() ? b->objects.lower_bound(prefix) : b->objects.upper_bound(marker);
         it != b->objects.end(); ++it) {
      const std::string& name = it->first;
      // A marker that sorts before the prefix can lead to keys still ahead of it, which are
      // skipped. Once past the prefix, no later key can match, because the keys are sorted.
      if (!name.starts_with(prefix)) {
        if (name > prefix) break;
        continue;
      }
      // When the previous page ended with a common prefix such as "a/", keys like "a/x" sort after
      // that marker but were already covered by it. Without this line the prefix would be reported
      // again.
      if (!marker.empty() && !delim.empty() && marker.ends_with(delim) && name.starts_with(marker)) continue;
      std::string k = name;
      bool is_prefix = false;
      if (!delim.empty()) {
        // The search starts behind the prefix, so a delimiter inside the prefix does not count:
        // with prefix "a/" and delimiter "/", the key "a/y/z" folds to "a/y/".
        if (size_t d = name.find(delim, prefix.size()); d != std::string::npos) {
          k = name.substr(0, d + delim.size());
          is_prefix = true;
        }
      }
      // Keys that share a common prefix are neighbours in sorted order, so comparing with the last
      // entry is enough to report it once.
      if (is_prefix && k == last) continue;
      // Keys and prefixes both count towards the limit. The test comes when a further entry is at
      // hand, so a listing of exactly limit entries does not announce more.
      if (n == limit) {
        more = true;
        break;
      }
      if (is_prefix) {
        prefixes.push_back(k);
      } else {
        keys.push_back({{"key", name},
                        {"size", it->second.content.size()},
                        {"etag", it->second.etag},
                        {"modified", it->second.modified},
                        {"mime_type", it->second.content_type.empty() ? "application/octet-stream" : it->second.content_type},
                        {"encrypted", false},
                        {"created", Time::Unix(it->second.modified).UTC().Format("%Y-%m-%dT%H:%M:%S.000Z")}});
      }
      last = k;
      n++;
    }
    jsonw::Json j = {{"name", bucket},  {"keys", keys},     {"common_prefixes", prefixes}, {"prefix", prefix},
                     {"limit", limit}, {"marker", marker}, {"has_more", more}};
    // The last entry of this page, a key or a common prefix, is what the client sends back as the
    // marker.
    j["next_marker"] = more ? last : "";
    c.reply.JSON(200, j);
  });
  s.AddRoute("PutBucket", "PUT", "/{bucket}").Handle([this](standin::Call& c) {
    std::string zone, bucket, key;
    if (!parse(c, zone, bucket, key) || !check(c, {})) return;
    std::lock_guard<std::mutex> l(mu_);
    // An entry left by SetBucketStatus has no creation time yet and becomes a real bucket here.
    Bucket& b = buckets_[{zone, bucket}];
    if (b.created != 0) {
      fail(c, 409, "bucket_already_exists", "The bucket you tried to create already exists");
      return;
    }
    b.created = nowUnix();
    c.reply.status = 201;
  });
  s.AddRoute("DeleteBucket", "DELETE", "/{bucket}").Handle([this](standin::Call& c) {
    std::string zone, bucket, key;
    if (!parse(c, zone, bucket, key) || !check(c, {})) return;
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketLocked(c, zone, bucket);
    if (!b) return;
    // Looked at before the objects are, so even a bucket that holds objects answers with the lease
    // error until the count is used up.
    if (b->lease_not_ready > 0) {
      b->lease_not_ready--;
      fail(c, 409, "lease_not_ready", "The lease of the bucket is not ready");
      return;
    }
    if (!b->objects.empty()) {
      fail(c, 409, "bucket_not_empty", "The bucket you tried to delete is not empty");
      return;
    }
    buckets_.erase({zone, bucket});
    c.reply.status = 204;
  });

  // ---- objects ----
  auto objectOf = [this](standin::Call& c, std::string& zone, std::string& bucket, std::string& key) {
    // The handlers capture this helper by value, because the local variable is gone once
    // addRoutes() returns.
    if (!parse(c, zone, bucket, key)) return false;
    // "/bkt/" fits the object routes but names no object.
    if (key.empty()) {
      fail(c, 400, "invalid_request", "The object key is missing");
      return false;
    }
    return true;
  };
  s.AddRoute("HeadObject", "HEAD", "/{bucket}/*").Handle([this, objectOf](standin::Call& c) {
    std::string zone, bucket, key;
    if (!objectOf(c, zone, bucket, key) || !check(c, {})) return;
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketLocked(c, zone, bucket);
    if (!b) return;
    auto o = b->objects.find(key);
    if (o == b->objects.end()) {
      // An answer to HEAD carries no body, so the status alone says that the object is missing.
      c.reply.status = 404;
      return;
    }
    c.reply.status = 200;
    c.reply.header.Set("Content-Length", std::to_string(o->second.content.size()));
    c.reply.header.Set("ETag", o->second.etag);
    c.reply.header.Set("Last-Modified", httpDate(o->second.modified));
    c.reply.header.Set("Content-Type", o->second.content_type.empty() ? "application/octet-stream" : o->second.content_type);
  });
  s.AddRoute("GetObject", "GET", "/{bucket}/*").Handle([this, objectOf](standin::Call& c) {
    std::string zone, bucket, key;
    if (!objectOf(c, zone, bucket, key) || !check(c, {})) return;
    std::shared_ptr<const std::string> blob;
    std::string etag;
    {
      std::lock_guard<std::mutex> l(mu_);
      Bucket* b = bucketLocked(c, zone, bucket);
      if (!b) return;
      auto o = b->objects.find(key);
      if (o == b->objects.end()) {
        fail(c, 404, "object_not_exists", "The object you are accessing doesn't exist");
        return;
      }
      // The content is copied while the lock is held, so the reply can be built without it, and a
      // later overwrite or delete does not change what is being sent.
      blob = std::make_shared<const std::string>(o->second.content);
      etag = o->second.etag;
    }
    c.reply.Blob(blob, c.Header("Range"));
    c.reply.header.Set("ETag", etag);
  });
  s.AddRoute("AbortMultipartUpload", "DELETE", "/{bucket}/*").Query("upload_id", "*").Handle([this, objectOf](standin::Call& c) {
    std::string zone, bucket, key;
    if (!objectOf(c, zone, bucket, key) || !check(c, {"upload_id"})) return;
    std::lock_guard<std::mutex> l(mu_);
    // Aborting the same upload a second time gives 404 and is not counted again.
    if (!uploads_.erase(c.Query("upload_id"))) {
      fail(c, 404, "upload_not_exists", "The upload does not exist");
      return;
    }
    aborted_++;
    c.reply.status = 204;
  });
  s.AddRoute("DeleteObject", "DELETE", "/{bucket}/*").Handle([this, objectOf](standin::Call& c) {
    std::string zone, bucket, key;
    if (!objectOf(c, zone, bucket, key) || !check(c, {})) return;
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketLocked(c, zone, bucket);
    if (!b) return;
    // Deleting a key that does not exist succeeds as well; only a missing bucket is an error.
    b->objects.erase(key);
    c.reply.status = 204;
  });
  s.AddRoute("UploadMultipart", "PUT", "/{bucket}/*").Query("upload_id", "*").Handle([this, objectOf](standin::Call& c) {
    std::string zone, bucket, key;
    if (!objectOf(c, zone, bucket, key) || !check(c, {"upload_id", "part_number"})) return;
    Result<int64_t> n = strconv::ParseInt(c.Query("part_number"));
    // Part numbers run from 0 to 9999, which makes 10000 possible parts.
    if (!n.ok() || *n < 0 || *n > 9999) {
      fail(c, 400, "invalid_argument", "Invalid part_number");
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    auto u = uploads_.find(c.Query("upload_id"));
    // The id alone is not enough: the request must name the bucket and key the upload was begun
    // with.
    if (u == uploads_.end() || u->second.key != key || u->second.bucket != bucket) {
      fail(c, 404, "upload_not_exists", "The upload does not exist");
      return;
    }
    // Parts may come in any order, as they are kept by number. Sending a number again replaces the
    // earlier content.
    u->second.parts[static_cast<int>(*n)] = c.body;
    c.reply.status = 201;
    c.reply.header.Set("ETag", "\"" + hexOf(reinterpret_cast<const unsigned char*>(md5Raw(c.body).data()), 16) + "\"");
  });
  s.AddRoute("CopyObject", "PUT", "/{bucket}/*").Header("X-QS-Copy-Source", "*").Handle([this, objectOf](standin::Call& c) {
    std::string zone, bucket, key;
    if (!objectOf(c, zone, bucket, key) || !check(c, {})) return;
    const std::string raw = c.Header("X-QS-Copy-Source");
    // Checks the value before it is decoded. The unsigned type matters: bytes of 0x80 and above
    // would be negative in a signed char and would be judged by the wrong comparison.
    for (unsigned char ch : raw) {
      if (ch < 0x21 || ch >= 0x7f) {
        fail(c, 400, "invalid_request", "The copy source holds a character a header may not");
        return;
      }
    }
    auto src = unescape(raw);
    // The value must read "/bucket/key" once decoded: "/bkt/src%20x" gives the bucket "bkt" and
    // the key "src x", while "/bkt" alone is refused.
    if (!src || !src->starts_with("/") || src->find('/', 1) == std::string::npos) {
      fail(c, 400, "invalid_request", "Bad X-QS-Copy-Source");
      return;
    }
    const size_t slash = src->find('/', 1);
    const std::string sb = src->substr(1, slash - 1), sk = src->substr(slash + 1);
    std::lock_guard<std::mutex> l(mu_);
    Bucket* from = bucketLocked(c, zone, sb);
    if (!from) return;
    auto o = from->objects.find(sk);
    if (o == from->objects.end()) {
      fail(c, 404, "object_not_exists", "The object you are accessing doesn't exist");
      return;
    }
    // A full copy is taken before the target is touched, since source and target may be the same
    // object, as they are when the backend sets a time.
    Obj copy = o->second;
    Bucket* to = bucketLocked(c, zone, bucket);
    if (!to) return;
    // A content type in the request replaces the source's; without one the source's is kept. The
    // ETag goes along unchanged, as the content does.
    if (!c.Header("Content-Type").empty()) copy.content_type = c.Header("Content-Type");
    copy.modified = nowUnix();
    to->objects[key] = std::move(copy);
    c.reply.status = 201;
  });
  s.AddRoute("PutObject", "PUT", "/{bucket}/*").Handle([this, objectOf](standin::Call& c) {
    std::string zone, bucket, key;
    if (!objectOf(c, zone, bucket, key) || !check(c, {})) return;
    // A body of undeclared length is refused, which is why a stream cannot go through this route.
    if (c.Header("Content-Length").empty()) {
      fail(c, 411, "length_required", "Content-Length is required");
      return;
    }
    std::lock_guard<std::mutex> l(mu_);
    Bucket* b = bucketLocked(c, zone, bucket);
    if (!b) return;
    Obj& o = b->objects[key];
    o.content = c.body;
    o.content_type = c.Header("Content-Type");
    o.etag = "\"" + hexOf(reinterpret_cast<const unsigned char*>(md5Raw(c.body).data()), 16) + "\"";
    o.modified = nowUnix();
    c.reply.status = 201;
    c.reply.header.Set("ETag", o.etag);
  });
  s.AddRoute("InitiateMultipartUpload", "POST", "/{bucket}/*").Query("uploads", "*").Handle([this, objectOf](standin::Call& c) {
    std::string zone, bucket, key;
    if (!objectOf(c, zone, bucket, key) || !check(c, {"uploads"})) return;
    std::lock_guard<std::mutex> l(mu_);
    // The bucket must exist before an id is given out; the pointer itself is not needed.
    if (!bucketLocked(c, zone, bucket)) return;
    const std::string id = gofmt::Sprintf("upload%06d", next_++);
    // The content type is sent only with this request, so it is kept here until completion gives
    // it to the object.
    uploads_[id] = Upload{zone, bucket, key, c.Header("Content-Type"), {}};
    c.reply.JSON(200, {{"bucket", bucket}, {"key", key}, {"upload_id", id}});
  });
  s.AddRoute("CompleteMultipartUpload", "POST", "/{bucket}/*").Query("upload_id", "*").Handle([this, objectOf](standin::Call& c) {
    std::string zone, bucket, key;
    if (!objectOf(c, zone, bucket, key) || !check(c, {"upload_id"})) return;
    jsonw::Json body = c.BodyJSON();
    std::lock_guard<std::mutex> l(mu_);
    auto u = uploads_.find(c.Query("upload_id"));
    if (u == uploads_.end()) {
      fail(c, 404, "upload_not_exists", "The upload does not exist");
      return;
    }
    if (!body.is_object() || !body.contains("object_parts") || !body["object_parts"].is_array()) {
      fail(c, 400, "invalid_request", "object_parts is required");
      return;
    }
    std::string content, md5s;
    // Starting at -1 admits part 0 and also refuses an entry without a part_number, which reads as
    // -1.
    int prev = -1;
    for (const auto& p : body["object_parts"]) {
      const int n = p.value("part_number", -1);
      auto it = u->second.parts.find(n);
      // Numbers must rise strictly, so 0, 1, 1 fails at the third entry; gaps such as 0, 2 are
      // accepted. On this and the later errors the upload stays open, and the client can still
      // abort it.
      if (n <= prev || it == u->second.parts.end()) {
        fail(c, 400, "invalid_part", gofmt::Sprintf("Part %d was not uploaded or is out of order", n));
        return;
      }
      prev = n;
      content += it->second;
      md5s += md5Raw(it->second);
    }
    // The ETag sent is the MD5 of the whole content; a wrong one is refused.
    const std::string want = "\"" + hexOf(reinterpret_cast<const unsigned char*>(md5Raw(content).data()), 16) + "\"";
    if (c.Header("ETag") != want) {
      fail(c, 400, "bad_digest", "The ETag you sent does not match the content");
      return;
    }
    // Looked up again, because the bucket may have been deleted since the upload began.
    Bucket* b = bucketLocked(c, zone, bucket);
    if (!b) return;
    Obj& o = b->objects[key];
    o.content = std::move(content);
    o.content_type = u->second.content_type;
    // The stored ETag is the MD5 of the parts' raw MD5s followed by their number, so three parts
    // end in "-3". Unlike that of a single PUT, it is not the MD5 of the content.
    o.etag = "\"" + hexOf(reinterpret_cast<const unsigned char*>(md5Raw(md5s).data()), 16) + "-" +
             std::to_string(body["object_parts"].size()) + "\"";
    o.modified = nowUnix();
    // Comes after the content type has been read from the entry, as erasing it ends the iterator's
    // use.
    uploads_.erase(u);
    c.reply.status = 201;
  });
}

}  // namespace zorvex::qsstandin

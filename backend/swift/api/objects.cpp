// Account, container and object operations, the streaming upload and the seekable download.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "fs/fshttp/ranged.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/mime/mime.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"
#include "backend/swift/api/internal.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api {

// ---------------------------------------------------------------------------------------------
// Digests and small helpers

namespace internal {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_md5(), nullptr); }
Md5::~Md5() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
// Can be called any number of times, also after HexDigest, which leaves the running state alone.
// An empty span is skipped, so its data pointer is never handed to OpenSSL.
void Md5::Update(std::span<const std::byte> p) {
  if (!p.empty()) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p.data(), p.size());
}

namespace {
// Writes two lower-case digits for each byte, high half first: 0xAF gives "af". Code that compares
// a digest with an Etag lowers the Etag for this reason.
std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}
}  // namespace

// The buffer is sized for the longest digest OpenSSL has, and n tells how much was filled. For MD5
// that is 16 bytes, so the text has 32 digits.
std::string Md5::HexDigest() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // A copy, so that the state can be fed on.
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(c, static_cast<EVP_MD_CTX*>(ctx_));
  EVP_DigestFinal_ex(c, sum, &n);
  EVP_MD_CTX_free(c);
  return Hex(sum, n);
}

// SHA-1 gives 20 bytes, so the result has 40 lower-case hex digits.
std::string HmacSha1Hex(std::string_view key, std::string_view msg) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), sum, &n);
  return Hex(sum, n);
}

// Checks the fixed layout by position, then rewrites the date in the listing layout and lets
// parseListingTime check the ranges and convert it. "Thu, 29 Feb 2024 12:00:00 GMT" becomes
// "2024-02-29T12:00:00".
Result<Time> parseHTTPDate(std::string_view text) {
  static constexpr const char* kWeekdays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  auto bad = [&] {
    return errors::Errorf("parsing time %q as %q: cannot parse", text, "Mon, 02 Jan 2006 15:04:05 GMT");
  };
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return bad();
  }
  bool weekday_ok = false;
  // The weekday only has to be one of the seven names. It is not compared with the date.
  for (const char* w : kWeekdays) weekday_ok = weekday_ok || text.substr(0, 3) == w;
  int month = 0;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i + 1;
  }
  if (!weekday_ok || month == 0) return bad();
  // Reads n digits from a fixed position and gives -1 when one of them is not a digit. The length
  // of 29 checked above keeps the indexes used below inside the text.
  auto num = [&](size_t at, size_t n) -> int {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      v = v * 10 + (text[i] - '0');
    }
    return v;
  };
  const int day = num(5, 2), year = num(12, 4), hh = num(17, 2), mm = num(20, 2), ss = num(23, 2);
  if (day < 0 || year < 0 || hh < 0 || mm < 0 || ss < 0) return bad();
  char civil[64];
  // The zero padding is needed because parseListingTime wants exact digit counts: a day of 2 has
  // to be written as "02". An error it reports quotes this rewritten text and not the header's.
  std::snprintf(civil, sizeof civil, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hh, mm, ss);
  return parseListingTime(civil);
}

}  // namespace internal

// An absent header arrives here as empty text. Where Content-Length may be missing, objectBase and
// objectOpen test for that first; the account and container counters are read without such a test.
Result<int64_t> getInt64FromHeader(const httpclient::Response& resp, std::string_view name) {
  const std::string v = resp.header.Get(name);
  Result<int64_t> n = strconv::ParseInt(v);
  if (!n.ok()) return newError(0, gofmt::Sprintf("Bad Header '%s': '%s': %s", name, v, n.error().Message()));
  return *n;
}

namespace {

// A reader over bytes the caller keeps.
class SpanReader final : public io::Reader {
 public:
  // Holds only a view, so the bytes have to stay valid until the request has been sent.
  explicit SpanReader(std::span<const std::byte> p) : p_(p) {}
  io::IoResult Read(std::span<std::byte> out) override {
    // The end is reported by a call of its own, after the last bytes have been delivered without
    // an error.
    if (p_.empty()) return {0, io::ErrEOF()};
    const size_t n = std::min(out.size(), p_.size());
    std::memcpy(out.data(), p_.data(), n);
    p_ = p_.subspan(n);
    return {n, zorvex::Error()};
  }

 private:
  std::span<const std::byte> p_;
};

// Passes a reader's bytes through an MD5 state.
class HashingReader final : public io::Reader {
 public:
  // Borrows both the reader and the MD5 state, so both must outlive it. The caller reads the
  // digest from its own Md5 once the reading is over.
  HashingReader(io::Reader& r, internal::Md5& md5) : r_(r), md5_(md5) {}
  io::IoResult Read(std::span<std::byte> p) override {
    io::IoResult r = r_.Read(p);
    // Only the r.n bytes delivered are hashed, and they are hashed even when an error or the end
    // of the data comes with them.
    md5_.Update(p.first(r.n));
    return r;
  }

 private:
  io::Reader& r_;
  internal::Md5& md5_;
};

// Fills the parts of a request that the operations here share. no_response defaults to true;
// objectOpen passes false because it hands the body on to its reader. The error map is kept as a
// pointer and has to live as long as the request.
RequestOpts Req(std::string_view op, std::string_view container, std::string_view object, const errorMap& m,
                bool no_response = true) {
  RequestOpts p;
  p.Operation = std::string(op);
  p.Container = std::string(container);
  p.ObjectName = std::string(object);
  p.ErrorMap = &m;
  p.NoResponse = no_response;
  return p;
}

// The upload headers: the content type (given, by extension, or "application/octet-stream"), then
// h over it, then "Etag" for a given hash (which turns the local check off).
Headers objectPutHeaders(std::string_view object_name, bool& check_hash, std::string_view hash,
                         std::string_view content_type, const Headers& h) {
  std::string type(content_type);
  if (type.empty()) {
    // Only the last path segment counts, so "a.b/c" has no extension. Without a slash, rfind gives
    // npos, and adding 1 wraps it to 0, which takes the whole name.
    std::string_view base = object_name.substr(object_name.rfind('/') + 1);
    const size_t dot = base.rfind('.');
    if (dot != std::string_view::npos) type = mime::TypeByExtension(base.substr(dot));
    if (type.empty()) type = "application/octet-stream";
  }
  Headers out{{"Content-Type", type}};
  for (const auto& [k, v] : h) out[k] = v;
  // check_hash is a reference, so clearing it changes the caller's variable. Callers therefore
  // have to run this before they decide whether to hash the body.
  if (!hash.empty()) {
    out["Etag"] = std::string(hash);
    check_hash = false;
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// withLORetry

zorvex::Error withLORetry(const Context& ctx, int64_t expected_size, const std::function<LOAttempt()>& attempt) {
  using Clock = std::chrono::steady_clock;
  // The limit covers the whole wait, attempts included. The pauses double from 0.2 s and add up to
  // 12.6 s after six of them. If the attempts take no time, the next pause of 12.8 s no longer
  // fits, so the remaining 2.4 s are slept and the timeout is reported.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(15);
  std::chrono::nanoseconds pause = std::chrono::milliseconds(200);
  for (;;) {
    LOAttempt a = attempt();
    // An error from the attempt itself is returned at once; only a size that does not match leads
    // to another attempt.
    if (a.err) return a.err;
    // Without a manifest header the size is not compared at all. For a manifest, 300 bytes with
    // 500 expected go round again, while with 0 expected a size of 0 or more is accepted.
    if (!a.headers.contains("X-Object-Manifest") || (expected_size == 0 && a.size > 0) || a.size == expected_size) {
      return zorvex::Error();
    }
    const std::chrono::nanoseconds left = deadline - Clock::now();
    if (pause < left) {
      ZX_RETURN_IF_ERROR(ctx.SleepFor(pause));
      pause *= 2;
      continue;
    }
    // left may already be zero or negative when the attempt itself outlasted the deadline, and
    // then there is nothing to sleep.
    if (left.count() > 0) ZX_RETURN_IF_ERROR(ctx.SleepFor(left));
    return errors::Errorf("Timeout expired while waiting for object to have size == %d, got: %d", expected_size, a.size);
  }
}

// ---------------------------------------------------------------------------------------------
// Account and containers

AccountResult Connection::Account(const Context& ctx) {
  CallResult r = storage(ctx, Req("HEAD", "", "", containerErrors()));
  AccountResult out;
  // The headers are handed out before the error is looked at, so a caller gets whatever came back
  // with a failed request as well.
  out.headers = std::move(r.headers);
  if (r.err) {
    out.err = r.err;
    return out;
  }
  struct Field {
    const char* header;
    int64_t* into;
  } fields[] = {{"X-Account-Bytes-Used", &out.account.BytesUsed},
                {"X-Account-Container-Count", &out.account.Containers},
                {"X-Account-Object-Count", &out.account.Objects}};
  // Stops at the first header that is not a number. Fields read before it keep their values, so
  // out.account may be partly filled when err is set.
  for (const Field& f : fields) {
    Result<int64_t> v = getInt64FromHeader(r.resp, f.header);
    if (!v.ok()) {
      out.err = v.error();
      return out;
    }
    *f.into = *v;
  }
  return out;
}

// The given headers become the request's headers. Only the error is returned; headers that come
// back with the response are dropped, as in the create, delete and update calls below.
zorvex::Error Connection::AccountUpdate(const Context& ctx, const api::Headers& h) {
  RequestOpts p = Req("POST", "", "", containerErrors());
  p.Headers = h;
  return storage(ctx, std::move(p)).err;
}

zorvex::Error Connection::ContainerCreate(const Context& ctx, std::string_view container, const api::Headers& h) {
  RequestOpts p = Req("PUT", container, "", containerErrors());
  p.Headers = h;
  return storage(ctx, std::move(p)).err;
}

zorvex::Error Connection::ContainerDelete(const Context& ctx, std::string_view container) {
  return storage(ctx, Req("DELETE", container, "", containerErrors())).err;
}

// Both counters are required: if one is missing or malformed, err is set and the fields after it
// stay at their defaults. The name is taken from the argument and not from the response.
ContainerResult Connection::Container(const Context& ctx, std::string_view container) {
  CallResult r = storage(ctx, Req("HEAD", container, "", containerErrors()));
  ContainerResult out;
  out.headers = std::move(r.headers);
  if (r.err) {
    out.err = r.err;
    return out;
  }
  out.container.Name = std::string(container);
  Result<int64_t> bytes = getInt64FromHeader(r.resp, "X-Container-Bytes-Used");
  if (!bytes.ok()) {
    out.err = bytes.error();
    return out;
  }
  out.container.Bytes = *bytes;
  Result<int64_t> count = getInt64FromHeader(r.resp, "X-Container-Object-Count");
  if (!count.ok()) {
    out.err = count.error();
    return out;
  }
  out.container.Count = *count;
  return out;
}

zorvex::Error Connection::ContainerUpdate(const Context& ctx, std::string_view container, const api::Headers& h) {
  RequestOpts p = Req("POST", container, "", containerErrors());
  p.Headers = h;
  return storage(ctx, std::move(p)).err;
}

// ---------------------------------------------------------------------------------------------
// Objects

ObjectResult Connection::objectBase(const Context& ctx, std::string_view container, std::string_view object_name) {
  // One HEAD without any retry; Object puts the retry around it. On a bad header, out keeps the
  // fields filled so far together with the error.
  CallResult r = storage(ctx, Req("HEAD", container, object_name, objectErrors()));
  ObjectResult out;
  out.headers = std::move(r.headers);
  if (r.err) {
    out.err = r.err;
    return out;
  }
  api::Object& o = out.object;
  o.Name = std::string(object_name);
  o.ContentType = r.resp.header.Get("Content-Type");
  // The length may be absent, and then Bytes keeps its default. A length that is present but
  // malformed is an error.
  if (!r.resp.header.Get("Content-Length").empty()) {
    Result<int64_t> n = getInt64FromHeader(r.resp, "Content-Length");
    if (!n.ok()) {
      out.err = n.error();
      return out;
    }
    o.Bytes = *n;
  }
  if (const std::string lm = r.resp.header.Get("Last-Modified"); !lm.empty()) {
    // The raw text is stored before it is parsed, so it is still there when parsing fails.
    o.ServerLastModified = lm;
    Result<Time> t = internal::parseHTTPDate(lm);
    if (!t.ok()) {
      out.err = t.error();
      return out;
    }
    o.LastModified = *t;
  }
  o.Hash = r.resp.header.Get("Etag");
  // The manifest header is tested first, so a response that carried both headers would count as
  // dynamic.
  if (!r.resp.header.Get("X-Object-Manifest").empty()) {
    o.ObjectType = ObjectTypeDynamic;
  } else if (!r.resp.header.Get("X-Static-Large-Object").empty()) {
    o.ObjectType = ObjectTypeStatic;
  }
  return out;
}

// Runs objectBase through withLORetry and keeps the result of the latest attempt, so headers and
// object belong to the same response.
ObjectResult Connection::Object(const Context& ctx, std::string_view container, std::string_view object_name) {
  ObjectResult last;
  zorvex::Error err = withLORetry(ctx, 0, [&] {
    last = objectBase(ctx, container, object_name);
    return LOAttempt{last.headers, last.object.Bytes, last.err};
  });
  // An error of the attempt is already in last. This adds the ones that withLORetry makes itself,
  // a timeout or an interrupted sleep.
  if (err && !last.err) last.err = err;
  return last;
}

zorvex::Error Connection::ObjectUpdate(const Context& ctx, std::string_view container, std::string_view object_name,
                                       const api::Headers& h) {
  RequestOpts p = Req("POST", container, object_name, objectErrors());
  p.Headers = h;
  return storage(ctx, std::move(p)).err;
}

HeadersResult Connection::ObjectCopy(const Context& ctx, std::string_view src_container,
                                     std::string_view src_object_name, std::string_view dst_container,
                                     std::string_view dst_object_name, const api::Headers& h) {
  RequestOpts p = Req("COPY", src_container, src_object_name, objectErrors());
  // Container and object name are joined first and then escaped as one path. The caller's headers
  // are applied afterwards and can replace this one.
  p.Headers["Destination"] =
      internal::urlPathEscape(std::string(dst_container) + "/" + std::string(dst_object_name));
  for (const auto& [k, v] : h) p.Headers[k] = v;
  CallResult r = storage(ctx, std::move(p));
  return {std::move(r.headers), r.err};
}

zorvex::Error Connection::ObjectMove(const Context& ctx, std::string_view src_container,
                                     std::string_view src_object_name, std::string_view dst_container,
                                     std::string_view dst_object_name) {
  // The source is deleted only after the copy has succeeded. If the delete then fails, the object
  // exists in both places and the error is returned.
  ZX_RETURN_IF_ERROR(ObjectCopy(ctx, src_container, src_object_name, dst_container, dst_object_name).err);
  return ObjectDelete(ctx, src_container, src_object_name);
}

zorvex::Error Connection::ObjectUpdateContentType(const Context& ctx, std::string_view container,
                                                  std::string_view object_name, std::string_view content_type) {
  // Copies the object onto itself with a new Content-Type header, so source and destination are
  // the same name.
  return ObjectCopy(ctx, container, object_name, container, object_name,
                    api::Headers{{"Content-Type", std::string(content_type)}})
      .err;
}

zorvex::Error Connection::ObjectDelete(const Context& ctx, std::string_view container, std::string_view object_name) {
  return storage(ctx, Req("DELETE", container, object_name, objectErrors())).err;
}

HeadersResult Connection::objectPut(const Context& ctx, std::string_view container, std::string_view object_name,
                                    io::Reader& body, bool check_hash, std::string_view hash,
                                    std::string_view content_type, const api::Headers& h,
                                    const std::optional<Values>& parameters) {
  RequestOpts p = Req("PUT", container, object_name, objectErrors());
  // Has to come before the body is chosen, since a given hash turns check_hash off here.
  p.Headers = objectPutHeaders(object_name, check_hash, hash, content_type, h);
  internal::Md5 md5;
  HashingReader hashing(body, md5);
  // The body is routed through the hash only when it will be compared. The hashing reader and its
  // state live on this stack frame, so the request may use them only during the storage call.
  p.Body = check_hash ? static_cast<io::Reader*>(&hashing) : &body;
  p.Parameters = parameters;
  CallResult r = storage(ctx, std::move(p));
  HeadersResult out{std::move(r.headers), r.err};
  // The digest is compared only after a successful upload. A response without an Etag gives empty
  // text, which never equals the 32 digits, so it counts as corrupted too.
  if (!out.err && check_hash && strings::ToLowerASCII(out.headers.Get("Etag")) != md5.HexDigest()) {
    out.err = ErrObjectCorrupted();
  }
  return out;
}

HeadersResult Connection::ObjectPut(const Context& ctx, std::string_view container, std::string_view object_name,
                                    io::Reader& body, bool check_hash, std::string_view hash,
                                    std::string_view content_type, const api::Headers& h) {
  return objectPut(ctx, container, object_name, body, check_hash, hash, content_type, h, std::nullopt);
}

zorvex::Error Connection::ObjectPutBytes(const Context& ctx, std::string_view container, std::string_view object_name,
                                         std::span<const std::byte> bytes, std::string_view content_type) {
  SpanReader body(bytes);
  // A plain reader does not tell its size, so the length is passed as a header. The hash check is
  // on for uploads made this way.
  api::Headers h{{"Content-Length", std::to_string(bytes.size())}};
  return objectPut(ctx, container, object_name, body, true, "", content_type, h, std::nullopt).err;
}

zorvex::Error Connection::ObjectPutString(const Context& ctx, std::string_view container, std::string_view object_name,
                                          std::string_view text, std::string_view content_type) {
  return ObjectPutBytes(ctx, container, object_name, io::AsBytes(text), content_type);
}

// ---------------------------------------------------------------------------------------------
// The streaming upload

struct ObjectCreateFile::State {
  // The state is shared by the caller's file and the upload task. This flag is settled before the
  // task is submitted and not changed after that.
  bool checkHash = false;
  std::unique_ptr<io::PipeReader> pipeReader;
  std::unique_ptr<io::PipeWriter> pipeWriter;
  // Fed by Write and read by Close, both on the caller's side. The upload task does not touch it,
  // which is why mu does not cover it.
  internal::Md5 hash;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // under mu, as are the three results
  zorvex::Error err;
  api::Headers headers;
  bool closed = false;  // Close ran (the caller's side)
};

// Returns while the upload runs in an executor task. The caller writes into one end of a pipe and
// the task sends the other end as the request body. How the upload ended is learned from Close, or
// from a Write that fails.
std::unique_ptr<ObjectCreateFile> Connection::ObjectCreate(const Context& ctx, std::string_view container,
                                                           std::string_view object_name, bool check_hash,
                                                           std::string_view hash, std::string_view content_type,
                                                           const api::Headers& h) {
  auto s = std::make_shared<ObjectCreateFile::State>();
  RequestOpts p = Req("PUT", container, object_name, objectErrors());
  // Must run before checkHash is stored, because a given hash clears check_hash.
  p.Headers = objectPutHeaders(object_name, check_hash, hash, content_type, h);
  s->checkHash = check_hash;
  auto [r, w] = io::Pipe();
  s->pipeReader = std::move(r);
  s->pipeWriter = std::move(w);
  // The request holds only a plain pointer. The task captures s, and that keeps the reader alive
  // for as long as storage uses it.
  p.Body = s->pipeReader.get();
  auto task = [this, ctx, s, p = std::move(p)]() mutable {
    CallResult res = storage(ctx, std::move(p));
    {
      // The results are stored before the reader is closed, and the lock is released in between. A
      // writer stuck in the pipe is let go by that close and then needs mu itself to fetch the
      // error.
      std::unique_lock lk(s->mu);
      s->err = res.err;
      s->headers = std::move(res.headers);
    }
    // Writes after this see a closed pipe and the stored error.
    s->pipeReader->Close().Ignore();
    // done comes last, so a thread that sees it set finds the results in place and the pipe
    // closed.
    std::unique_lock lk(s->mu);
    s->done = true;
    s->cv.notify_all();
  };
  // Urgent: the caller writes the object into the pipe this task reads, and Close waits for it.
  if (zorvex::Error err = Executor::Default().Submit(task, /*urgent=*/true)) {
    // No task will run, so its ending is acted out here. Without done, Close and the destructor
    // would wait forever. The error is not returned from ObjectCreate but shows up in the first
    // Write or Close.
    std::unique_lock lk(s->mu);
    s->err = err;
    s->pipeReader->Close().Ignore();
    s->done = true;
  }
  return std::unique_ptr<ObjectCreateFile>(new ObjectCreateFile(std::move(s)));
}

ObjectCreateFile::~ObjectCreateFile() {
  if (!s_->closed) {
    // Abandoned: the body ends with an error, so the store keeps nothing of it.
    s_->pipeWriter->CloseWithError(errors::New("swift: upload abandoned before Close")).Ignore();
  }
  std::unique_lock lk(s_->mu);
  // The task uses the Connection through a plain pointer. Waiting here means it has finished with
  // it by the time the file is gone, also when Close returned early.
  s_->cv.wait(lk, [&] { return s_->done; });
}

io::IoResult ObjectCreateFile::Write(std::span<const std::byte> p) {
  io::IoResult r = s_->pipeWriter->Write(p);
  if (r.err) {
    // The pipe fails only once the upload is over (or this end was closed): report the upload's
    // own error.
    std::unique_lock lk(s_->mu);
    // The pipe may fail a moment before the task sets done, so this waits for the task to finish.
    // After a Close by the caller there is no waiting.
    if (!s_->closed) s_->cv.wait(lk, [&] { return s_->done; });
    // The count is reported as 0 on failure even if the pipe took some of the bytes.
    if (s_->err) return {0, s_->err};
    if (r.err == io::ErrClosedPipe()) return {0, newError(500, "Write on closed file")};
    return {0, r.err};
  }
  // Only the bytes the pipe accepted go into the digest, in the order they were written.
  if (s_->checkHash && !r.err) s_->hash.Update(p.first(r.n));
  return r;
}

zorvex::Error ObjectCreateFile::Close() {
  s_->closed = true;
  // Closing the writer ends the request body, and only then can the upload finish, so this has to
  // come before the wait. If it fails, the function returns without waiting and the destructor
  // does the waiting.
  ZX_RETURN_IF_ERROR(s_->pipeWriter->Close());
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->done; });
  if (s_->err) return s_->err;
  // The Etag is lowered because HexDigest writes lower-case digits. The comparison needs the
  // response headers, so it can only be made after done.
  if (s_->checkHash && strings::ToLowerASCII(s_->headers.Get("Etag")) != s_->hash.HexDigest()) {
    return ErrObjectCorrupted();
  }
  return zorvex::Error();
}

// Does not wait: until the task has finished it returns an error, so it should be called after
// Close.
Result<api::Headers> ObjectCreateFile::Headers() {
  std::unique_lock lk(s_->mu);
  if (!s_->done) return errors::New("Cannot get metadata, object upload failed or has not yet completed.");
  return s_->headers;
}

// ---------------------------------------------------------------------------------------------
// The seekable download

struct ObjectOpenFile::State {
  // Connection, context, names and headers are kept so that Seek can send the same request again
  // from another offset.
  Connection* connection = nullptr;
  Context ctx;
  std::string container;
  std::string objectName;
  // The request's headers, not the response's. Seek sets or removes Range in them before it
  // reopens.
  api::Headers headers;
  httpclient::Response resp;
  bool bodyClosed = false;
  bool checkHash = false;
  internal::Md5 hash;
  // Counts the bytes read and is not reset by Seek, while pos is the offset in the object and
  // follows it. Close uses bytes for its length check, which applies only to files that were never
  // reopened.
  int64_t bytes = 0;
  bool eof = false;
  bool shortRead = false;  // a read ended with the body cut short
  int64_t pos = 0;
  // length means something only while this is true. It is set from Content-Length on opening, or
  // later by Length.
  bool lengthOk = false;
  int64_t length = 0;
  // Set once a seek has to reopen the object and never cleared. From then on Close skips the
  // digest and length checks, because the bytes read are no longer the object from start to end.
  bool seeked = false;
  // A seek from the end landed at or past it. Read then reports the end without touching the body,
  // which stays open at pos.
  bool overSeeked = false;
  bool closed = false;
};

ObjectOpenFile::ObjectOpenFile(std::unique_ptr<State> s) : s_(std::move(s)) {}

ObjectOpenFile::~ObjectOpenFile() {
  if (!s_->closed) Close().Ignore();
}

OpenResult Connection::objectOpen(const Context& ctx, std::string_view container, std::string_view object_name,
                                  bool check_hash, const api::Headers& h, const std::optional<Values>& parameters) {
  // One GET; the file holds the response.
  auto open_base = [&]() -> OpenResult {
    // no_response is false here because the body has to stay open for the file to read.
    RequestOpts p = Req("GET", container, object_name, objectErrors(), /*no_response=*/false);
    p.Headers = h;
    p.Parameters = parameters;
    CallResult r = storage(ctx, std::move(p));
    OpenResult out;
    out.headers = std::move(r.headers);
    out.err = r.err;
    if (r.err) return out;
    // Large objects carry no MD5 of the whole.
    if (check_hash && (out.headers.contains("X-Static-Large-Object") || out.headers.contains("X-Object-Manifest"))) {
      // The lambda holds check_hash by reference, so the check stays off for later attempts as
      // well.
      check_hash = false;
    }
    auto s = std::make_unique<ObjectOpenFile::State>();
    s->connection = this;
    s->ctx = ctx;
    s->container = std::string(container);
    s->objectName = std::string(object_name);
    s->headers = h;
    s->resp = std::move(r.resp);
    // A ranged read gets the asked bytes only, also from a proxy that sent the whole object.
    if (auto range = h.find("Range"); range != h.end()) {
      if (zorvex::Error e = fshttp::FitToRange(s->resp, range->second)) {
        out.err = e;
        return out;
      }
    }
    s->checkHash = check_hash;
    // Read from s->resp after the range has been dealt with, so it is the length of what this file
    // will deliver. Without the header, lengthOk stays false and Close cannot compare lengths.
    if (!s->resp.header.Get("Content-Length").empty()) {
      Result<int64_t> n = getInt64FromHeader(s->resp, "Content-Length");
      if (n.ok()) {
        s->length = *n;
        s->lengthOk = true;
      } else {
        // The file is still handed out below together with this error, so callers have to close it
        // even when err is set. ObjectGet and Seek do so.
        out.err = n.error();
      }
    }
    out.file = std::unique_ptr<ObjectOpenFile>(new ObjectOpenFile(std::move(s)));
    return out;
  };
  OpenResult last;
  zorvex::Error err = withLORetry(ctx, 0, [&] {
    // A later attempt replaces (and closes) the file of the one before.
    last = open_base();
    // An unknown length counts as 0 in the comparison made by withLORetry.
    const int64_t size = last.file && last.file->s_->lengthOk ? last.file->s_->length : 0;
    return LOAttempt{last.headers, last.err ? 0 : size, last.err};
  });
  if (err && !last.err) last.err = err;
  return last;
}

OpenResult Connection::ObjectOpen(const Context& ctx, std::string_view container, std::string_view object_name,
                                  bool check_hash, const api::Headers& h) {
  return objectOpen(ctx, container, object_name, check_hash, h, std::nullopt);
}

io::IoResult ObjectOpenFile::Read(std::span<std::byte> p) {
  State& s = *s_;
  // Tested before the body, so a file sought past its end reports the end and not a closed body.
  if (s.overSeeked) return {0, io::ErrEOF()};
  if (s.bodyClosed) return {0, httpclient::ErrBodyClosed()};
  io::IoResult r = s.resp.body->Read(p);
  // Bytes that arrive together with an error or the end are still hashed and counted, otherwise
  // the checks in Close would miss the last ones.
  if (s.checkHash) s.hash.Update(p.first(r.n));
  s.bytes += static_cast<int64_t>(r.n);
  s.pos += static_cast<int64_t>(r.n);
  // Only records how the body ended; Close decides from these two flags whether the content was
  // sound.
  if (r.err == io::ErrEOF()) {
    s.eof = true;
  } else if (r.err == io::ErrUnexpectedEOF()) {
    s.shortRead = true;
  }
  return r;
}

Result<int64_t> ObjectOpenFile::Seek(int64_t offset, int whence) {
  State& s = *s_;
  // Each seek first forgets an earlier one past the end. pos was not moved by that one, so going
  // back to the old offset carries on with the body still open.
  s.overSeeked = false;
  int64_t target;
  switch (whence) {
    case io::kSeekStart:
      target = offset;
      break;
    case io::kSeekCurrent:
      target = s.pos + offset;
      break;
    case io::kSeekEnd:
      if (!s.lengthOk) return newError(0, "Length of file unknown so can't seek from end");
      target = s.length + offset;
      // No request is needed at or beyond the end. With a length of 100, offset 0 returns 100 and
      // the next Read reports the end, while offset -10 gives 90 and reopens from there.
      if (offset >= 0) {
        s.overSeeked = true;
        return target;
      }
      break;
    default:
      return errors::New("Unknown whence in ObjectOpenFile.Seek");
  }
  // A seek to the current offset keeps the open body, so asking for the position costs no request.
  if (target == s.pos) return target;
  // Must be set before Close, which would otherwise apply its digest and length checks to a body
  // that is being given up.
  s.seeked = true;
  ZX_RETURN_IF_ERROR(Close());
  // Close marked the file as closed, but it goes on living with a new body. With the flag left
  // set, a later Close would return early and leave that body open.
  s.closed = false;
  if (target > 0) {
    // An open-ended range: a target of 90 asks for "bytes=90-", from that offset to the end.
    s.headers["Range"] = gofmt::Sprintf("bytes=%d-", target);
  } else {
    s.headers.erase("Range");
  }
  // The check is off because the digest covers the whole object and a body that starts elsewhere
  // cannot match it.
  OpenResult r = s.connection->objectOpen(s.ctx, s.container, s.objectName, false, s.headers, std::nullopt);
  if (r.err) {
    if (r.file) r.file->Close().Ignore();
    return r.err;
  }
  s.resp = std::move(r.file->s_->resp);
  // The response now belongs to this file. The two flags make the temporary file count as closed,
  // so its destructor does nothing.
  r.file->s_->bodyClosed = true;
  r.file->s_->closed = true;
  s.bodyClosed = false;
  s.checkHash = false;
  s.pos = target;
  return target;
}

Result<int64_t> ObjectOpenFile::Length() {
  State& s = *s_;
  if (s.lengthOk) return s.length;
  // Asks with a HEAD request only when the length is unknown, and remembers the answer. After an
  // error lengthOk stays false, so the next call asks again.
  ObjectResult o = s.connection->Object(s.ctx, s.container, s.objectName);
  s.length = o.object.Bytes;
  if (o.err) return o.err;
  s.lengthOk = true;
  return s.length;
}

zorvex::Error ObjectOpenFile::Close() {
  State& s = *s_;
  // A repeated Close does nothing and returns no error, even if the first one reported corruption.
  if (s.closed) return zorvex::Error();
  s.closed = true;
  zorvex::Error close_err;
  if (!s.bodyClosed && s.resp.body) {
    close_err = s.resp.body->Close();
    s.bodyClosed = true;
  }
  if (!s.seeked) {
    // A body cut short is as corrupt as one whose digest differs.
    if (s.shortRead) return ErrObjectCorrupted();
    // Digest and length are checked only when the reader got as far as the end. A caller that
    // stops early and closes gets no verdict on the part it read.
    if (s.eof) {
      if (s.checkHash && strings::ToLowerASCII(s.resp.header.Get("Etag")) != s.hash.HexDigest()) {
        return ErrObjectCorrupted();
      }
      // Catches a body that ended normally but delivered a different number of bytes than
      // Content-Length announced, also when the hash check is off.
      if (s.lengthOk && s.bytes != s.length) return ErrObjectCorrupted();
    }
  }
  // An error from closing the body is reported only if none of the checks above found the content
  // corrupted.
  return close_err;
}

HeadersResult Connection::ObjectGet(const Context& ctx, std::string_view container, std::string_view object_name,
                                    io::Writer& dst, bool check_hash, const api::Headers& h) {
  OpenResult o = ObjectOpen(ctx, container, object_name, check_hash, h);
  if (o.err) {
    if (o.file) o.file->Close().Ignore();
    return {std::move(o.headers), o.err};
  }
  Result<int64_t> copied = io::Copy(dst, *o.file);
  // The file is closed whether or not the copy worked. This is also where the digest and length
  // are checked, so corruption is found only after dst has received the bytes.
  zorvex::Error close_err = o.file->Close();
  // A failed copy is reported ahead of an error from Close, since a body that broke off makes
  // Close complain as well.
  if (!copied.ok()) return {std::move(o.headers), copied.error()};
  return {std::move(o.headers), close_err};
}

BytesResult Connection::ObjectGetBytes(const Context& ctx, std::string_view container, std::string_view object_name) {
  io::StringWriter w;
  HeadersResult r = ObjectGet(ctx, container, object_name, w, true);
  // The text holds whatever was received, even when the error is set, so callers have to look at
  // the error first.
  return {w.str(), r.err};
}

BytesResult Connection::ObjectGetString(const Context& ctx, std::string_view container, std::string_view object_name) {
  return ObjectGetBytes(ctx, container, object_name);
}

}  // namespace zorvex::backend::swift::api

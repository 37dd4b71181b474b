/*
 * Runs HTTP exchanges on top of libcurl and follows redirects in a loop. Client::New checks the
 * options and turns them into settings, a proxy configuration and a connection pool that the
 * client's calls share. Each pass of Do adds defaults, runs the request hook, validates, parses
 * the URL, fills a Wire and starts a Transfer; the Transfer then moves into the response body,
 * which streams from it. For a redirect, the next request is built from copies taken before the
 * first pass. The head and buffering functions at the end give hooks a printable view of a message
 * without using up its body.
 */
#include "lib/httpclient/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "lib/gofmt/gofmt.h"
#include "lib/readers/gzip.h"
#include "lib/httpclient/tls.h"
#include "lib/httpclient/transfer.h"
#include "lib/strings/strings.h"

namespace zorvex::httpclient {

namespace internal {

struct ClientState {
  Options opts;
  Settings settings;
  ProxyConfig proxy;
  std::shared_ptr<Pool> pool;
};

}  // namespace internal

namespace {

using internal::Transfer;

// Bytes of a redirect response read and dropped so that its connection can be reused.
constexpr int64_t kRedirectDrain = 2048;

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The cast matters: std::tolower is undefined for negative char values, which bytes above 127
    // can be.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    // strchr also matches the string's terminator, so a NUL byte would pass as a token character
    // without the second test.
    if (std::strchr("!#$%&'*+-.^_`|~", c) && c != '\0') continue;
    return false;
  }
  return true;
}

// A line break inside a value would end the header line and begin another one, so CR and LF are
// refused along with NUL.
bool IsValidHeaderValue(std::string_view v) {
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// "GET" → "Get", as error messages name the operation.
std::string Op(std::string_view method) {
  std::string out = strings::ToLowerASCII(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

Error NewURLError(std::string_view method, const std::string& url, Error err) {
  return Error(std::make_shared<URLError>(Op(method), url, std::move(err)));
}

bool MethodMaySendEmptyBody(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH"; }

// The parts of a URL this client needs.
struct Url {
  std::string scheme;
  std::string host;  // IPv6 in brackets
  std::string port;  // as written; empty when the URL has none
  int port_num = 0;  // explicit or the scheme's default
  std::string path_query;
};

// A part that is absent or cannot be read gives an empty string, so callers see no difference
// between the two. The text is copied because curl allocates it and it must go back through
// curl_free.
std::string CurlUrlGet(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  if (curl_url_get(u, part, &v, flags) != CURLUE_OK || !v) return std::string();
  std::string out(v);
  curl_free(v);
  return out;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurlUrlPtr = std::unique_ptr<CURLU, CurlUrlFree>;

// Accepts absolute http and https URLs with a host. The flags let curl parse schemes it does not
// support, so that the scheme check below words the error, and keep dot segments in the path.
Result<Url> ParseUrl(const std::string& s) {
  internal::GlobalInit();
  CurlUrlPtr u(curl_url());
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
  if (rc != CURLUE_OK) {
    if (s.find("://") == std::string::npos) return Errorf("unsupported protocol scheme %q", "");
    return Errorf("invalid URL: %s", curl_url_strerror(rc));
  }
  Url out;
  out.scheme = CurlUrlGet(u.get(), CURLUPART_SCHEME);
  if (out.scheme != "http" && out.scheme != "https") return Errorf("unsupported protocol scheme %q", out.scheme);
  out.host = CurlUrlGet(u.get(), CURLUPART_HOST);
  if (out.host.empty()) return errors::New("no host in request URL");
  out.port = CurlUrlGet(u.get(), CURLUPART_PORT);
  out.port_num = std::atoi(CurlUrlGet(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).c_str());
  std::string path = CurlUrlGet(u.get(), CURLUPART_PATH);
  if (path.empty()) path = "/";
  std::string query = CurlUrlGet(u.get(), CURLUPART_QUERY);
  out.path_query = query.empty() ? path : path + "?" + query;
  return out;
}

// Name comparison, address parsing and the proxy lookup take the bare address, so "[::1]" becomes
// "::1".
std::string Unbracket(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The Host line: the header's own entry, or the URL's host with the port when one was written and
// is not the scheme's default (as curl writes it).
std::string HostLine(const Request& req, const Url& u) {
  if (std::string h = req.header.Get("Host"); !h.empty()) return h;
  bool default_port = (u.scheme == "http" && u.port_num == 80) || (u.scheme == "https" && u.port_num == 443);
  if (u.port.empty() || default_port) return u.host;
  return u.host + ":" + u.port;
}

// The framing line for the body: "Content-Length: N", "Transfer-Encoding: chunked", or none.
std::string FramingLine(const Request& req) {
  if (req.method == "HEAD") return std::string();
  if (req.body) {
    if (req.content_length < 0) return "Transfer-Encoding: chunked";
    return "Content-Length: " + std::to_string(req.content_length);
  }
  if (MethodMaySendEmptyBody(req.method)) return "Content-Length: 0";
  return std::string();
}

bool IsFramingHeader(const std::string& key) { return key == "Content-Length" || key == "Transfer-Encoding"; }

Error Validate(const Request& req) {
  if (!IsToken(req.method)) return Errorf("invalid method %q", req.method);
  for (const auto& [k, vals] : req.header) {
    if (!IsToken(k)) return Errorf("invalid header field name %q", k);
    for (const std::string& v : vals) {
      if (!IsValidHeaderValue(v)) return Errorf("invalid header field value for %q", k);
    }
  }
  return Error();
}

// Forwards to the caller's body, kept by Do so that it can be sent again after a redirect.
class SharedBody : public io::Reader, public io::Seeker {
 public:
  explicit SharedBody(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
  io::IoResult Read(std::span<std::byte> p) override { return r_->Read(p); }
  // The cast to io::Seeker succeeds for this class whatever it wraps, so a body that cannot seek
  // has to report that here. RewindPoint then turns the error into -1.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto* s = dynamic_cast<io::Seeker*>(r_.get());
    if (!s) return errors::New("request body cannot seek");
    return s->Seek(offset, whence);
  }

 private:
  std::shared_ptr<io::Reader> r_;
};

// The position a body can be rewound to, or -1.
int64_t RewindPoint(io::Reader* body) {
  auto* s = dynamic_cast<io::Seeker*>(body);
  if (!s) return -1;
  auto pos = s->Seek(0, io::kSeekCurrent);
  return pos.ok() ? *pos : -1;
}

// An in-memory body: the bytes, then err (or the end).
class MemBody : public io::ReadCloser, public io::Seeker {
 public:
  MemBody(std::string data, Error err) : data_(std::move(data)), err_(std::move(err)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // Seek may leave pos_ beyond the data, so it is clamped before the subtraction; otherwise the
    // unsigned result would wrap to a huge count.
    size_t n = std::min(p.size(), data_.size() - std::min(data_.size(), pos_));
    if (n == 0) return {0, err_ ? err_ : io::ErrEOF()};
    std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    // Any whence other than start or current counts from the end.
    int64_t base = whence == io::kSeekStart ? 0 : whence == io::kSeekCurrent ? static_cast<int64_t>(pos_)
                                                                             : static_cast<int64_t>(data_.size());
    if (base + offset < 0) return errors::New("seek before the start");
    pos_ = static_cast<size_t>(base + offset);
    return base + offset;
  }
  Error Close() override { return Error(); }

 private:
  std::string data_;
  Error err_;
  size_t pos_ = 0;
};

// Reads the body to its end into memory (n bytes at most when n >= 0).
std::pair<std::string, Error> Slurp(io::Reader& r, int64_t n) {
  std::string out;
  std::string buf(64 * 1024, '\0');
  while (n < 0 || static_cast<int64_t>(out.size()) < n) {
    size_t want = buf.size();
    if (n >= 0) want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(want), n - static_cast<int64_t>(out.size())));
    io::IoResult res = r.Read(std::as_writable_bytes(std::span(buf.data(), want)));
    // Appended before the error is looked at, because a read may deliver bytes together with an
    // error or the end.
    out.append(buf.data(), res.n);
    if (res.err == io::ErrEOF()) break;
    if (res.err) return {std::move(out), res.err};
  }
  return {std::move(out), Error()};
}

// Owns the transfer behind a response, so the connection stays tied to the body's lifetime. After
// an explicit Close the destructor closes the transfer a second time, which Transfer::Close has to
// accept.
class BodyReader : public io::ReadCloser {
 public:
  explicit BodyReader(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
  ~BodyReader() override { t_->Close(); }
  io::IoResult Read(std::span<std::byte> p) override {
    if (closed_) return {0, ErrBodyClosed()};
    return t_->Read(p);
  }
  Error Close() override {
    closed_ = true;
    t_->Close();
    return Error();
  }

 private:
  std::unique_ptr<Transfer> t_;
  bool closed_ = false;
};

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Whether credentials for `initial` may follow a redirect to `dest`: the same host and port, or a
// subdomain of the initial host.
bool SameOrSubdomain(const Url& initial, const Url& dest) {
  std::string ih = strings::ToLowerASCII(Unbracket(initial.host)), dh = strings::ToLowerASCII(Unbracket(dest.host));
  if (ih == dh && initial.port_num == dest.port_num) return true;
  // The dot test keeps the match on a label boundary: for "example.com", "api.example.com" passes
  // and "myexample.com" does not.
  return dh.size() > ih.size() && dh.ends_with(ih) && dh[dh.size() - ih.size() - 1] == '.';
}

Result<std::string> ResolveReference(const std::string& base, const std::string& ref) {
  CurlUrlPtr u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return Errorf("invalid URL %q", base);
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK)
    return Errorf("failed to parse Location header %q: %s", ref, curl_url_strerror(rc));
  std::string out = CurlUrlGet(u.get(), CURLUPART_URL);
  if (out.empty()) return Errorf("failed to parse Location header %q", ref);
  return out;
}

// Rounds up so that a short but non-zero limit does not turn into 0, which stands for no limit: 1
// ns gives 1 and 1.5 ms gives 2. Zero and negative durations give 0.
long CeilMs(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  return static_cast<long>((d.count() + 999999) / 1000000);
}

long CeilSeconds(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return 0;
  return static_cast<long>((d.count() + 999999999) / 1000000000);
}

}  // namespace

Error ErrUseLastResponse() {
  // Created on first use and not deleted, so it remains valid while other static objects are being
  // destroyed.
  static const Error* e = new Error(errors::New("use last response"));
  return *e;
}

RedirectPolicy NoRedirects() {
  return [](Request&, const std::vector<Request>&) { return ErrUseLastResponse(); };
}

Error DefaultRedirectPolicy(Request&, const std::vector<Request>& via) {
  // via already contains the request that was just answered, so a chain sends ten requests at
  // most: the tenth redirect response ends it.
  if (via.size() >= 10) return errors::New("stopped after 10 redirects");
  return Error();
}

Error ErrBodyClosed() {
  static const Error* e = new Error(errors::New("http: read on closed response body"));
  return *e;
}

namespace {
class IOTimeoutError : public ErrorNode {
 public:
  std::string Message() const override { return "i/o timeout"; }
  std::optional<bool> Timeout() const override { return true; }
  std::optional<bool> Temporary() const override { return true; }
};

// Searches the causes for the first one that answers the given question and reports that answer.
// When none does, the result is false rather than empty.
std::optional<bool> FirstMark(const Error& err, std::optional<bool> (ErrorNode::*m)() const) {
  std::optional<bool> out = false;
  errors::Walk(err, [&](const Error& e) {
    auto v = (e.node()->*m)();
    if (v) out = v;
    return v.has_value();
  });
  return out;
}
}  // namespace

Error ErrIOTimeout() {
  static const Error* e = new Error(std::make_shared<IOTimeoutError>());
  return *e;
}

std::string URLError::Message() const { return op_ + " " + gofmt::Quote(url_) + ": " + err_.Message(); }
// The search begins at the wrapped error; starting at this object would call this method again
// without end.
std::optional<bool> URLError::Timeout() const { return FirstMark(err_, &ErrorNode::Timeout); }
std::optional<bool> URLError::Temporary() const { return FirstMark(err_, &ErrorNode::Temporary); }

std::shared_ptr<CookieJar> CookieJar::New() {
  return std::shared_ptr<CookieJar>(new CookieJar(std::make_shared<internal::Share>(true)));
}

Result<std::shared_ptr<Client>> Client::New(Options o) {
  internal::GlobalInit();
  // True when exactly one of the two is given.
  if (o.client_cert.empty() != o.client_key.empty())
    return errors::New("client certificate and key must be given together");
  if (!o.client_cert.empty()) ZX_RETURN_IF_ERROR(CheckClientCertificate(o.client_cert, o.client_key));
  if (!o.ca_file.empty()) ZX_RETURN_IF_ERROR(CheckCAFile(o.ca_file));
  auto s = std::make_shared<internal::ClientState>();
  if (!o.bind_address.empty()) {
    unsigned char buf[sizeof(in6_addr)];
    std::string addr = Unbracket(o.bind_address);
    if (inet_pton(AF_INET, addr.c_str(), buf) != 1 && inet_pton(AF_INET6, addr.c_str(), buf) != 1)
      return Errorf("invalid bind address %q: not an IP address", o.bind_address);
    // The "host!" prefix tells curl to read the text as an address and not as the name of a
    // network interface.
    s->settings.interface = "host!" + addr;
  }
  s->settings.connect_timeout_ms = CeilMs(o.connect_timeout);
  s->settings.idle_timeout = std::max(o.idle_timeout, std::chrono::nanoseconds::zero());
  // Unlike the connection limit above, a zero or negative value becomes 1 here and in the
  // connection age below.
  s->settings.expect_continue_ms = std::max(1L, CeilMs(o.expect_continue_timeout));
  s->settings.max_conn_age_s = std::max(1L, CeilSeconds(o.idle_conn_timeout));
  s->settings.insecure = o.insecure_skip_verify;
  s->settings.ca_file = o.ca_file;
  s->settings.client_cert = o.client_cert;
  s->settings.client_key = o.client_key;
  s->proxy = o.proxy ? *o.proxy : ProxyConfig::FromEnvironment();
  // Clients given the same jar use one Share through it; a client without a jar gets its own.
  std::shared_ptr<internal::Share> share = o.cookie_jar ? o.cookie_jar->share() : std::make_shared<internal::Share>(false);
  s->pool = std::make_shared<internal::Pool>(std::move(share), o.max_idle_per_host, o.max_idle, o.idle_conn_timeout);
  // Moved last, since the lines above still read from o.
  s->opts = std::move(o);
  return std::shared_ptr<Client>(new Client(std::move(s)));
}

Client::~Client() = default;

const Options& Client::options() const { return s_->opts; }

void Client::CloseIdleConnections() const { s_->pool->CloseIdle(); }

Result<Response> Client::Do(const Context& ctx, Request req) const {
  const Options& o = s_->opts;
  if (req.method.empty()) req.method = "GET";
  // Copied before defaults and the hook touch the request. Each redirect starts from this copy, so
  // what the hook added for one step is not carried to the next, and Accept-Encoding is added
  // afresh, which sets gzip_added again.
  const http::Header original_header = req.header;
  const std::string original_method = req.method;
  std::shared_ptr<io::Reader> original_body;
  int64_t original_start = -1;
  if (req.body) {
    // Shared ownership lets a transfer consume its own wrapper while Do keeps the reader. The
    // start position is noted now, before a hook or a transfer reads from it.
    original_body = std::shared_ptr<io::Reader>(std::move(req.body));
    original_start = RewindPoint(original_body.get());
    req.body = std::make_unique<SharedBody>(original_body);
  }
  const int64_t original_length = req.content_length;
  std::optional<Url> initial_url;
  std::vector<Request> via;

  for (;;) {
    // Checked on each pass, so a cancelled context also stops a chain between two redirects.
    if (Error e = ctx.Err()) return NewURLError(req.method, req.url, e);
    bool gzip_added = false;
    if (!o.user_agent.empty() && !req.header.Has("User-Agent")) req.header.Set("User-Agent", o.user_agent);
    if (!o.disable_compression && !req.header.Has("Accept-Encoding") && !req.header.Has("Range") &&
        req.method != "HEAD") {
      req.header.Set("Accept-Encoding", "gzip");
      gzip_added = true;
    }
    if (o.on_request) {
      if (Error e = o.on_request(ctx, req)) return NewURLError(req.method, req.url, e);
    }
    // Runs after the hook so that its changes to the method and header are checked too, before
    // they become header lines.
    if (Error e = Validate(req)) return NewURLError(req.method, req.url, e);
    Result<Url> parsed = ParseUrl(req.url);
    if (!parsed.ok()) return NewURLError(req.method, req.url, parsed.error());
    const Url& url = *parsed;
    // Taken after the hook, so a URL it rewrote counts as the start of the chain when credentials
    // are judged later.
    if (!initial_url) initial_url = url;
    const auto* ae = req.header.Values("Accept-Encoding");
    // Looked at again because the hook may have changed or removed the header. Then the caller
    // gets the body as the server sent it.
    const bool transparent = gzip_added && ae && ae->size() == 1 && (*ae)[0] == "gzip";

    internal::Wire w;
    w.method = req.method;
    w.url = req.url;
    w.https = url.scheme == "https";
    w.proxy = s_->proxy.ProxyFor(url.scheme, Unbracket(url.host), url.port_num);
    w.dial_target = url.host + ":" + std::to_string(url.port_num);
    if (!w.proxy.empty()) {
      // The connection goes to the proxy when there is one, so its address takes over. A proxy URL
      // that does not parse leaves the server's own address in place.
      if (Result<Url> pu = ParseUrl(w.proxy); pu.ok()) w.dial_target = pu->host + ":" + std::to_string(pu->port_num);
    }
    w.head = req.method == "HEAD";
    for (const auto& [k, vals] : req.header) {
      if (IsFramingHeader(k)) continue;
      // In curl's header lists "Name;" sends a header with an empty value, whereas "Name:" would
      // suppress the header.
      for (const std::string& v : vals) w.header_lines.push_back(v.empty() ? k + ";" : k + ": " + v);
    }
    // Headers curl would otherwise add on its own.
    if (!req.header.Has("Accept")) w.header_lines.push_back("Accept:");
    if (!req.header.Has("Expect")) w.header_lines.push_back("Expect:");
    if (req.close && !req.header.Has("Connection")) w.header_lines.push_back("Connection: close");
    w.close = req.close;
    const bool sends_body = req.body != nullptr && !w.head;
    if (sends_body) {
      w.upload = true;
      w.upload_size = req.content_length < 0 ? -1 : req.content_length;
      // Must come before the move below. If the hook buffered the body, this is the position in
      // the in-memory copy and not in the caller's reader.
      w.body_start = RewindPoint(req.body.get());
      w.body = std::move(req.body);
    } else if (!w.head && MethodMaySendEmptyBody(req.method)) {
      w.upload = true;
      w.upload_size = 0;
    }
    // Drops the body of a HEAD request, which is not sent. After a move the pointer is already
    // null.
    req.body.reset();
    const std::string key = w.proxy + "|" + url.scheme + "://" + strings::ToLowerASCII(url.host) + ":" + std::to_string(url.port_num);

    auto t = std::make_unique<Transfer>(s_->pool, ctx);
    Result<Response> res = Response();
    if (Error e = t->Start(s_->settings, std::move(w), key)) {
      res = e;
    } else {
      Response r;
      r.status_code = t->status_code();
      r.proto = t->proto();
      r.status = std::to_string(r.status_code) + " " + (t->reason().empty() ? StatusText(r.status_code) : t->reason());
      // An unknown code without a reason would leave "299 ", which becomes "299".
      if (r.status.back() == ' ') r.status.pop_back();
      r.header = t->TakeHeader();
      r.url = req.url;
      r.method = req.method;
      if (!r.header.Has("Transfer-Encoding")) {
        std::string cl = r.header.Get("Content-Length");
        char* end = nullptr;
        long long v = cl.empty() ? -1 : std::strtoll(cl.c_str(), &end, 10);
        // The whole value has to be a non-negative number: "12x" and "-5" leave the length at -1.
        if (!cl.empty() && end && *end == '\0' && v >= 0) r.content_length = v;
      }
      // The transfer is given away here, so status, reason and header have to be taken from it
      // first.
      r.body = std::make_unique<BodyReader>(std::move(t));
      if (transparent && EqualFold(r.header.Get("Content-Encoding"), "gzip")) {
        r.body = std::make_unique<readers::GzipReader>(std::move(r.body));
        r.header.Del("Content-Encoding");
        // This length counts compressed bytes and would not match what the reader now delivers.
        r.header.Del("Content-Length");
        r.content_length = -1;
        r.uncompressed = true;
      }
      res = std::move(r);
    }
    // Placed before the error and redirect checks, so the hook sees failures and each step of a
    // chain, and those checks act on whatever result it leaves behind.
    if (o.on_response) o.on_response(ctx, req, res);
    if (!res.ok()) return NewURLError(req.method, req.url, res.error());

    Response& resp = *res;
    if (!IsRedirect(resp.status_code)) return res;
    std::string location = resp.header.Get("Location");
    if (location.empty()) return res;

    // The next request of the chain.
    Request next;
    Result<std::string> next_url = ResolveReference(req.url, location);
    if (!next_url.ok()) {
      resp.body->Close().Ignore();
      return NewURLError(original_method, req.url, next_url.error());
    }
    next.url = *next_url;
    next.header = original_header;
    next.close = req.close;
    next.redirect = req.redirect;
    const int code = resp.status_code;
    // A body with a declared length of 0 counts as none, so it needs no rewinding.
    const bool had_body = original_body && original_length != 0;
    if (code == 307 || code == 308) {
      next.method = req.method;
      if (had_body) {
        // The body must go again; without a way back to its start, the redirect is the answer.
        if (original_start < 0) return res;
        next.body = std::make_unique<SharedBody>(original_body);
        next.content_length = original_length;
      }
    } else {
      next.method = req.method;
      // POST, PUT and other methods turn into GET and lose their body; GET and HEAD stay as they
      // are, also for a 303.
      if ((code == 303 && req.method != "HEAD") || (req.method != "GET" && req.method != "HEAD")) next.method = "GET";
      next.header.Del("Content-Type");
    }
    // Each target is compared with the first URL of the chain, not with the previous step. A
    // target that does not parse loses these headers as well.
    if (Result<Url> nu = ParseUrl(next.url); !nu.ok() || !SameOrSubdomain(*initial_url, *nu)) {
      for (const char* h : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.header.Del(h);
    }

    via.push_back(std::move(req));
    // req has just been moved into via, so its own policy is read from there; it wins over the
    // client's.
    const RedirectPolicy& policy = via.back().redirect ? via.back().redirect : o.redirect;
    Error perr = policy ? policy(next, via) : DefaultRedirectPolicy(next, via);
    // Tested before anything is drained or closed, because this response goes to the caller with
    // its body unread.
    if (perr == ErrUseLastResponse()) return res;
    // Drop a short redirect body, so the connection stays usable, then close it.
    if (resp.content_length < 0 || resp.content_length <= kRedirectDrain) {
      std::string sink(kRedirectDrain, '\0');
      size_t got = 0;
      while (got < sink.size()) {
        io::IoResult r = resp.body->Read(std::as_writable_bytes(std::span(sink.data() + got, sink.size() - got)));
        got += r.n;
        if (r.err) break;
      }
    }
    resp.body->Close().Ignore();
    if (perr) return NewURLError(original_method, next.url, perr);
    if (next.body) {
      // The next request's wrapper reads from the same reader as the one just sent, so the reader
      // has to return to its starting position first.
      auto* s = dynamic_cast<io::Seeker*>(original_body.get());
      if (!s || !s->Seek(original_start, io::kSeekStart).ok()) return res;
    }
    req = std::move(next);
  }
}


// Takes the request as it stands, so defaults appear if Do has added them, as it has by the time
// the hook runs. When the URL does not parse, the target is the raw URL and the host comes from
// the header alone.
std::string RequestHead(const Request& req) {
  std::string target = req.url;
  std::string host;
  if (Result<Url> u = ParseUrl(req.url); u.ok()) {
    target = u->path_query;
    host = HostLine(req, *u);
  } else {
    host = req.header.Get("Host");
  }
  std::string out = req.method + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + host + "\r\n";
  for (const auto& [k, vals] : req.header) {
    // Host was written above and the framing line follows below, so entries for them would appear
    // twice or contradict the real ones.
    if (k == "Host" || IsFramingHeader(k)) continue;
    for (const std::string& v : vals) out += k + ": " + v + "\r\n";
  }
  if (req.close && !req.header.Has("Connection")) out += "Connection: close\r\n";
  if (std::string f = FramingLine(req); !f.empty()) out += f + "\r\n";
  out += "\r\n";
  return out;
}

std::string ResponseHead(const Response& resp) {
  std::string out = resp.proto + " " + resp.status + "\r\n";
  for (const auto& [k, vals] : resp.header) {
    for (const std::string& v : vals) out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  return out;
}

Result<std::string> BufferBody(Request& req) {
  if (!req.body) return std::string();
  // content_length is left alone, so a body of unknown length is still sent chunked after
  // buffering.
  auto [data, err] = Slurp(*req.body, req.content_length);
  // The data is copied because the same text is also returned. Storing err makes a later reader
  // meet the same failure after the same bytes.
  req.body = std::make_unique<MemBody>(data, err);
  if (err) return err;
  return data;
}

Result<std::string> BufferBody(Response& resp) {
  if (!resp.body) return std::string();
  auto [data, err] = Slurp(*resp.body, -1);
  // Closed once its content is in memory, which releases the connection before the caller reads
  // the replacement.
  resp.body->Close().Ignore();
  resp.body = std::make_unique<MemBody>(data, err);
  if (err) return err;
  return data;
}

}  // namespace zorvex::httpclient

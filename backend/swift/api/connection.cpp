// The connection: errors, status maps, transports, timers, authentication and the request engine.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <map>
#include <thread>
#include <variant>

#include "fs/fspath/fspath.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/http/header.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"
#include "backend/swift/api/internal.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api {

// ---------------------------------------------------------------------------------------------
// Errors

zorvex::Error newError(int status, std::string text) {
  // The api::Error is held behind a shared pointer, which lets StatusOf find it again through
  // errors::As.
  return zorvex::Error(std::make_shared<api::Error>(status, std::move(text)));
}

// Gives 0 for errors that are not an api::Error. Some that are also carry 0, such as a failed
// environment variable, so 0 means "no HTTP status".
int StatusOf(const zorvex::Error& err) {
  const api::Error* e = errors::As<api::Error>(err);
  return e ? e->StatusCode : 0;
}

namespace {
// Fixed values live for the whole process (never destroyed, so comparisons in exit handlers work).
const zorvex::Error& Fixed(int code, const char* text) {
  // The object is leaked on purpose; the function-local static reference in each caller makes this
  // run once for each value.
  return *new zorvex::Error(newError(code, text));
}
}  // namespace

zorvex::Error ErrNotModified() { static const zorvex::Error& e = Fixed(304, "Not Modified"); return e; }
zorvex::Error ErrBadRequest() { static const zorvex::Error& e = Fixed(400, "Bad Request"); return e; }
zorvex::Error ErrAuthorizationFailed() { static const zorvex::Error& e = Fixed(401, "Authorization Failed"); return e; }
zorvex::Error ErrContainerNotFound() { static const zorvex::Error& e = Fixed(404, "Container Not Found"); return e; }
zorvex::Error ErrContainerNotEmpty() { static const zorvex::Error& e = Fixed(409, "Container Not Empty"); return e; }
zorvex::Error ErrObjectNotFound() { static const zorvex::Error& e = Fixed(404, "Object Not Found"); return e; }
zorvex::Error ErrObjectCorrupted() { static const zorvex::Error& e = Fixed(422, "Object Corrupted"); return e; }
zorvex::Error ErrTimeout() {
  static const zorvex::Error& e = Fixed(408, "Timeout when reading or writing data");
  return e;
}
zorvex::Error ErrForbidden() { static const zorvex::Error& e = Fixed(403, "Operation forbidden"); return e; }
zorvex::Error ErrTooLargeObject() { static const zorvex::Error& e = Fixed(413, "Too Large Object"); return e; }
zorvex::Error ErrRateLimit() { static const zorvex::Error& e = Fixed(498, "Rate Limit"); return e; }
zorvex::Error ErrTooManyRequests() { static const zorvex::Error& e = Fixed(429, "TooManyRequests"); return e; }
zorvex::Error ErrNotLargeObject() {
  static const zorvex::Error& e = *new zorvex::Error(errors::New("Not a large object"));
  return e;
}
zorvex::Error ErrSLONotSupported() {
  static const zorvex::Error& e = *new zorvex::Error(errors::New("SLO not supported"));
  return e;
}

// authenticate compares its result with the 401 and 400 values of this map to decide on a second
// attempt.
const errorMap& authErrors() {
  static const errorMap& m = *new errorMap{
      {400, ErrBadRequest()}, {401, ErrAuthorizationFailed()}, {403, ErrForbidden()}};
  return m;
}
const errorMap& containerErrors() {
  // There is no 401 here nor in objectErrors: Call answers it by authenticating again while
  // retries are left, and after that parseHeaders makes a plain HTTP error of it. The same status
  // can mean different things in the two maps, as 404 does.
  static const errorMap& m = *new errorMap{{400, ErrBadRequest()},
                                           {403, ErrForbidden()},
                                           {404, ErrContainerNotFound()},
                                           {409, ErrContainerNotEmpty()},
                                           {498, ErrRateLimit()}};
  return m;
}
const errorMap& objectErrors() {
  static const errorMap& m = *new errorMap{{304, ErrNotModified()},    {400, ErrBadRequest()},
                                           {403, ErrForbidden()},      {404, ErrObjectNotFound()},
                                           {413, ErrTooLargeObject()}, {422, ErrObjectCorrupted()},
                                           {429, ErrTooManyRequests()}, {498, ErrRateLimit()}};
  return m;
}

// ---------------------------------------------------------------------------------------------
// Transports

namespace {

// Fits an httpclient::Client to the Transport interface. The client is shared, so it lives as long
// as any transport or other owner holds it.
class ClientTransportImpl final : public Transport {
 public:
  explicit ClientTransportImpl(std::shared_ptr<httpclient::Client> c) : c_(std::move(c)) {}
  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    return c_->Do(ctx, std::move(req));
  }
  void CloseIdleConnections() const override { c_->CloseIdleConnections(); }

 private:
  std::shared_ptr<httpclient::Client> c_;
};

// Idle time-outs are the library's own timers; the client's are set far out of their way.
httpclient::Options DefaultClientOptions() {
  httpclient::Options o;
  // Longer than the default ConnectTimeout of 10 seconds, so that with default options the timer
  // started by Call or authenticate ends a slow connect first.
  o.connect_timeout = std::chrono::seconds(60);
  o.idle_timeout = std::chrono::nanoseconds(0);
  o.expect_continue_timeout = std::chrono::seconds(5);
  o.max_idle_per_host = 512;
  o.max_idle = 1024;
  o.disable_compression = true;
  return o;
}

}  // namespace

std::shared_ptr<Transport> ClientTransport(std::shared_ptr<httpclient::Client> client) {
  return std::make_shared<ClientTransportImpl>(std::move(client));
}

std::shared_ptr<Transport> DefaultTransport() {
  // One transport for the whole process, made on first use and never destroyed. If making the
  // client failed, the pointer would stay null, which Call and authenticate report as "no
  // transport".
  static const std::shared_ptr<Transport>& t = *[] {
    Result<std::shared_ptr<httpclient::Client>> c = httpclient::Client::New(DefaultClientOptions());
    // The default options name no files, so making the client cannot fail; stay usable anyway.
    auto* p = new std::shared_ptr<Transport>();
    if (c.ok()) *p = ClientTransport(*c);
    return p;
  }();
  return t;
}

// ---------------------------------------------------------------------------------------------
// Timers

namespace internal {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Shared between the Timer and its scheduled calls. Those hold it weakly, so a call that comes
// after the Timer is gone finds nothing and returns.
struct Timer::State {
  std::function<void()> fn;
  std::mutex run_mu;  // held while fn runs; taken before mu
  std::mutex mu;
  // Under mu:
  bool fired = false;
  bool stopped = false;
  uint64_t arming = 0;      // which Reset the pending call belongs to
  Executor::Timer pending;  // on the executor's timer

  // The call of one arming: fn runs unless the timer was stopped, disarmed or armed again since.
  static void Fire(const std::weak_ptr<State>& weak, uint64_t arming) {
    auto s = weak.lock();
    if (!s) return;
    // Taken before the check below and kept until fn returns. Stop and Disarm mark the state first
    // and then take run_mu, so they either keep fn from starting or wait until it has ended.
    std::unique_lock run(s->run_mu);
    {
      std::lock_guard lk(s->mu);
      // Cancelling may come too late for a call that has already begun; the arming number catches
      // it. After two Resets the current number is 2, and a late call with number 1 returns here.
      if (s->stopped || s->fired || s->arming != arming) return;
      // Set before fn runs: once fn has cancelled a request, the thread woken by that must already
      // see Fired() as true.
      s->fired = true;
    }
    // fn runs without mu but with run_mu held, so it may ask Fired() but must not call Stop or
    // Disarm, which would wait for themselves.
    s->fn();
  }
};

Timer::Timer(std::function<void()> fn) : s_(std::make_shared<State>()) { s_->fn = std::move(fn); }

// After this no fn is running or can start, so what fn refers to may be destroyed next.
Timer::~Timer() { Stop(); }

// Arms the timer or moves its deadline to d from now. It does nothing once the timer has fired or
// been stopped: a timer fires at most once in its life.
void Timer::Reset(std::chrono::nanoseconds d) {
  std::lock_guard lk(s_->mu);
  if (s_->fired || s_->stopped) return;
  const uint64_t arming = ++s_->arming;
  s_->pending = Executor::Default().After(std::chrono::duration_cast<Clock::duration>(d),
                                          [weak = std::weak_ptr<State>(s_), arming] { State::Fire(weak, arming); });
}

// Ends the timer for good. True means that fn has not run and will not; false means that it has
// fired, and fn has finished by the time this returns.
bool Timer::Stop() {
  bool not_fired;
  {
    std::lock_guard lk(s_->mu);
    s_->pending.Cancel();
    ++s_->arming;
    s_->stopped = true;
    not_fired = !s_->fired;
  }
  // Waits for an fn that is running.
  std::unique_lock run(s_->run_mu);
  return not_fired;
}

bool Timer::Fired() const {
  std::lock_guard lk(s_->mu);
  return s_->fired;
}

// Like Stop, but leaves the timer usable: a later Reset arms it again unless it has fired.
// TimeoutReader relies on this to use one timer for many reads.
bool Timer::Disarm() {
  bool not_fired;
  {
    std::lock_guard lk(s_->mu);
    s_->pending.Cancel();
    ++s_->arming;
    // Read under mu together with the new arming number, so no call can fire between the answer
    // and the disarming.
    not_fired = !s_->fired;
  }
  std::unique_lock run(s_->run_mu);
  return not_fired;
}

// ---------------------------------------------------------------------------------------------
// Wire helpers

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Writes the high four bits and then the low four: a space, 0x20, becomes "%20".
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

using strings::QueryEscape;

}  // namespace

// Gives -1 for a character that is no hex digit, which ParseTarget tests for before it combines
// two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a header name is an HTTP token.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// A value may not break the header's line (CR, LF) nor hold NUL or other control bytes but tab.
bool ValidHeaderValue(std::string_view v) {
  // The bytes are taken as unsigned, so those of UTF-8 text, 0x80 and above, pass. As signed
  // values they would be negative and count as control bytes.
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// A zero expiry means that none is known, and the token is used until the server refuses it.
// Otherwise at least kExpiryMargin must be left, so that a token does not run out while a request
// is on its way.
bool tokenFresh(const Time& expires, const Time& now) {
  if (expires.IsZero()) return true;
  return expires.Sub(now) >= kExpiryMargin;
}

std::string cleanPath(std::string_view path) {
  return fspath::Clean(path);
}

// Takes a decoded path: '%' itself is escaped, so text that is already escaped would be escaped
// twice. Slashes stay as separators, "a b?c" becomes "a%20b%3Fc", and bytes outside ASCII are
// escaped one by one.
std::string urlPathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (unsigned char c : path) {
    if (Unreserved(c) || std::string_view("@$&+,/:;=").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Repeats the key for each of its values, so "a" with 1 and 2 gives "a=1&a=2". A key with no
// values adds nothing, which is why Call tests the result before it appends a '?'.
std::string encodeQuery(const Values& values) {
  std::string out;
  for (const auto& [k, vs] : values) {
    const std::string key = QueryEscape(k);
    for (const std::string& v : vs) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

// Keeps the first value of each header under its canonical name, so look-ups do not depend on how
// the server wrote the name.
Headers readHeaders(const httpclient::Response& resp) {
  Headers h;
  for (const auto& [k, vs] : resp.header) {
    if (!vs.empty()) h[http::CanonicalHeaderKey(k)] = vs.front();
  }
  return h;
}

// Reads what is left before closing, since an HTTP/1.1 connection can carry another response only
// after this one has been read to its end. Read errors are dropped; a close error goes to slot if
// that is still empty.
void drainAndClose(io::ReadCloser* body, zorvex::Error* slot) {
  if (body == nullptr) return;
  std::string buf(32 * 1024, '\0');
  for (;;) {
    io::IoResult r = body->Read(io::AsWritableBytes(buf));
    if (r.err || r.n == 0) break;
  }
  checkClose(body, slot);
}

void checkClose(io::Closer* c, zorvex::Error* slot) {
  if (c == nullptr) return;
  zorvex::Error err = c->Close();
  // The first error wins, so a failing close does not hide the reason that led to it.
  if (slot != nullptr && !*slot && err) *slot = err;
}

// Splits the body into lines, carrying an unfinished line over from one read to the next. Empty
// lines are kept as empty items, and a '\r' before the line end is removed. On a read error the
// result holds the complete lines so far together with the error.
Listing<std::string> readLines(httpclient::Response& resp) {
  Listing<std::string> out;
  std::string buf(kReadLinesBuffer, '\0');
  std::string line;
  bool pending = false;  // a line has started
  zorvex::Error err;
  for (;;) {
    io::IoResult r = resp.body->Read(io::AsWritableBytes(buf));
    for (size_t i = 0; i < r.n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.items.push_back(std::move(line));
        line.clear();
        pending = false;
      } else {
        line += c;
        pending = true;
      }
    }
    if (r.err) {
      // The end of the body is the normal way out and not an error for the caller.
      if (r.err != io::ErrEOF()) err = r.err;
      break;
    }
    if (r.n == 0) continue;
  }
  // A last line without a line end still counts, but after a read error it may be cut short and is
  // left out.
  if (pending && !err) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.items.push_back(std::move(line));
  }
  drainAndClose(resp.body.get(), &err);
  out.err = err;
  return out;
}

namespace {

// The length of the first JSON value of text (after leading white space), or the whole text when
// it does not end where a value could; the parser then reports what is wrong.
size_t FirstValueEnd(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  if (i == text.size()) return text.size();
  // A number or a word such as true has no closing mark, so it ends at the first white space,
  // comma or closing bracket: "12 34" gives 2.
  if (text[i] != '{' && text[i] != '[' && text[i] != '"') {
    while (i < text.size() && std::string_view(" \t\r\n,]}").find(text[i]) == std::string_view::npos) ++i;
    return i;
  }
  int depth = 0;
  bool in_string = false;
  // Brackets count only outside strings, and both kinds share one depth, since matching them is
  // left to the parser. For {"a":1} followed by other text the depth returns to 0 at index 6, and
  // the result is 7.
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return text.size();
}

}  // namespace

// Parses only the first JSON value and ignores what follows it. The body is drained and closed in
// each case, and out is written only when the parse succeeds. A close error can still be returned
// after out has been set.
zorvex::Error readJson(httpclient::Response& resp, jsonw::Json& out) {
  zorvex::Error err;
  Result<std::string> all = io::ReadAll(*resp.body);
  if (!all.ok()) {
    err = all.error();
  } else {
    std::string_view text = *all;
    Result<jsonw::Json> v = jsonw::Parse(text.substr(0, FirstValueEnd(text)));
    if (v.ok()) {
      out = std::move(*v);
    } else {
      err = v.error();
    }
  }
  drainAndClose(resp.body.get(), &err);
  return err;
}

// Turns the status into an error. The map is asked first, so an entry there takes precedence even
// over the 2xx range. With an error the body has been drained and closed; with success it is still
// open and belongs to the caller.
zorvex::Error parseHeaders(httpclient::Response& resp, const errorMap* m) {
  if (m != nullptr) {
    if (auto it = m->find(resp.status_code); it != m->end()) {
      drainAndClose(resp.body.get(), nullptr);
      return it->second;
    }
  }
  if (resp.status_code >= 200 && resp.status_code <= 299) return zorvex::Error();
  drainAndClose(resp.body.get(), nullptr);
  return newError(resp.status_code, gofmt::Sprintf("HTTP Error: %d: %s", resp.status_code, resp.status));
}

// Does for a status given as text what parseHeaders does for a response: "404 Not Found" splits
// into 404 and "Not Found". Without a leading number in int range the code stays 0 and the whole
// text becomes the message.
zorvex::Error parseResponseStatus(std::string_view status, const errorMap& m) {
  int code = 0;
  std::string message(status);
  if (size_t sp = status.find(' '); sp != std::string_view::npos) {
    Result<int64_t> n = strconv::Atoi(status.substr(0, sp));
    if (n.ok() && *n >= std::numeric_limits<int>::min() && *n <= std::numeric_limits<int>::max()) {
      code = static_cast<int>(*n);
      message = std::string(status.substr(sp + 1));
    }
  }
  if (auto it = m.find(code); it != m.end()) return it->second;
  if (code >= 200 && code <= 299) return zorvex::Error();
  return newError(code, message);
}

// "Expect: 100-continue" lets the server refuse the request before the body is sent. A length of
// -1 marks it as unknown, so the body needs a transfer encoding that does not state the size up
// front.
void AddExpectAndTransferEncoding(httpclient::Request& req, bool has_content_length) {
  if (req.body != nullptr) {
    req.header.Add("Expect", "100-continue");
    if (!has_content_length) req.content_length = -1;
  }
}

// Gives 64 bits; ApplyEnvironment checks the range before it narrows the value to int.
Result<int64_t> envInt(std::string_view s) { return strconv::Atoi(s); }

Result<std::chrono::nanoseconds> envDuration(std::string_view s) {
  std::string msg;
  std::optional<Nanoseconds> d = ParseStdDuration(s, &msg);
  if (!d) return errors::New(msg.empty() ? gofmt::Sprintf("time: invalid duration %q", s) : msg);
  return *d;
}

// Accepts just the spellings listed, so "yes" or "on" is a syntax error and not false.
Result<bool> envBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return strconv::SyntaxError("ParseBool", s);
}

// Splits a URL into the scheme and authority as written, the decoded path and the raw query; a
// fragment is dropped. Callers add to the path in decoded form and escape it once with
// urlPathEscape when they put the URL together again.
Result<SplitUrl> ParseTarget(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return errors::Errorf("parse %q: missing protocol scheme", url);
  }
  SplitUrl out;
  size_t auth_end = url.find_first_of("/?#", scheme_end + 3);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  out.prefix = std::string(url.substr(0, auth_end));
  std::string_view rest = url.substr(auth_end);
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view raw_path = rest;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    raw_path = rest.substr(0, q);
    out.query = std::string(rest.substr(q + 1));
    // Tells an empty query after a '?' from no query at all, so the '?' can be put back.
    out.has_query = true;
  }
  for (size_t i = 0; i < raw_path.size(); ++i) {
    if (raw_path[i] == '%') {
      // Two digits must follow the '%': in "a%2" it stands at index 1, and 1 + 2 reaches the size
      // of 3, so the URL is refused.
      if (i + 2 >= raw_path.size()) {
        return errors::Errorf("parse %q: invalid URL escape %q", url, raw_path.substr(i));
      }
      const int hi = HexDigit(raw_path[i + 1]);
      const int lo = HexDigit(raw_path[i + 2]);
      if (hi < 0 || lo < 0) return errors::Errorf("parse %q: invalid URL escape %q", url, raw_path.substr(i, 3));
      // "%20" gives 2 * 16 + 0 = 32, a space.
      out.path += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out.path += raw_path[i];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Body wrappers

namespace {

// Request body: each portion of up to 1 MiB pushes the request's timer `timeout` ahead.
class WatchdogReader final : public io::Reader {
 public:
  WatchdogReader(io::Reader& r, std::shared_ptr<Timer> timer, std::chrono::nanoseconds timeout)
      : r_(r), timer_(std::move(timer)), timeout_(timeout) {}

  io::IoResult Read(std::span<std::byte> p) override {
    size_t n = 0;
    while (n < p.size()) {
      // Once the timer has fired, Reset does nothing, so a late read cannot bring a cancelled
      // request back to life.
      timer_->Reset(timeout_);
      const size_t want = std::min(kWatchdogChunkSize, p.size() - n);
      io::IoResult r = r_.Read(p.subspan(n, want));
      n += r.n;
      // A short read does not end the loop; only an empty one, an error or a full p does. Bytes
      // read before an error are still reported with it.
      if (r.n == 0 || r.err) return {n, r.err};
    }
    // Gives the transport a full timeout to send the portion just read before it asks for the
    // next.
    timer_->Reset(timeout_);
    return {n, zorvex::Error()};
  }

 private:
  io::Reader& r_;
  std::shared_ptr<Timer> timer_;
  std::chrono::nanoseconds timeout_;
};

// Response body: each read must finish within `timeout`, else the request is cancelled and the
// read gives ErrTimeout.
class TimeoutReader final : public io::ReadCloser {
 public:
  TimeoutReader(std::unique_ptr<io::ReadCloser> r, std::chrono::nanoseconds timeout, CancelFunc cancel)
      : r_(std::move(r)), timeout_(timeout), cancel_(std::move(cancel)), timer_([c = cancel_] { c(); }) {}
  ~TimeoutReader() override {
    if (!closed_) Close().Ignore();
  }

  io::IoResult Read(std::span<std::byte> p) override {
    // After Close the timer is stopped for good, so a read goes straight to the inner reader,
    // which decides what a closed body gives.
    if (closed_) return r_->Read(p);
    timer_.Reset(timeout_);
    io::IoResult r = r_->Read(p);
    // False means that the deadline passed during the read and the request was cancelled, so what
    // r holds is dropped. As a fired timer cannot be armed again, later reads before Close end
    // here as well.
    if (!timer_.Disarm()) return {0, ErrTimeout()};
    return r;
  }

  zorvex::Error Close() override {
    if (closed_) return r_->Close();
    closed_ = true;
    timer_.Stop();
    zorvex::Error err = r_->Close();
    // Cancelled only after the body is closed. This also releases the request context, which Call
    // left open for this reader.
    cancel_();
    return err;
  }

 private:
  std::unique_ptr<io::ReadCloser> r_;
  std::chrono::nanoseconds timeout_;
  CancelFunc cancel_;
  Timer timer_;
  bool closed_ = false;
};

}  // namespace

}  // namespace internal
}  // namespace zorvex::backend::swift::api

// ---------------------------------------------------------------------------------------------
// The connection

namespace zorvex::backend::swift::api {

using internal::Timer;

struct Connection::Internals {};
struct Connection::UrlAndToken {
  std::string url;
  std::string token;
};

namespace {

// The options with their zero values replaced by the defaults.
ConnectionOptions WithDefaults(ConnectionOptions o) {
  if (o.UserAgent.empty()) o.UserAgent = std::string(internal::kDefaultUserAgent);
  // Zero stands for "not set", so retries are turned off with a negative number: Call retries only
  // while the count is above 0.
  if (o.Retries == 0) o.Retries = 3;
  if (o.ConnectTimeout.count() == 0) o.ConnectTimeout = std::chrono::seconds(10);
  if (o.Timeout.count() == 0) o.Timeout = std::chrono::seconds(60);
  if (!o.Transport) o.Transport = DefaultTransport();
  return o;
}

}  // namespace

// A storage URL and token given in the options are used as they are, so no exchange is needed
// until the token is refused or found stale. The other members are copied from opt_, so opt_ must
// be declared before them in the class.
Connection::Connection(ConnectionOptions opt)
    : opt_(WithDefaults(std::move(opt))),
      storageUrl_(opt_.StorageUrl),
      authToken_(opt_.AuthToken),
      auth_(opt_.Auth),
      in_(std::make_unique<Internals>()) {}
Connection::~Connection() = default;

namespace {

bool GetOrHead(std::string_view op) { return op == "GET" || op == "HEAD"; }

// Runs one exchange under the timer: a timer that fired first cancels it and makes it ErrTimeout.
Result<httpclient::Response> doTimeoutRequest(Timer& timer, const Transport& transport, const Context& rctx,
                                              httpclient::Request req) {
  Result<httpclient::Response> r = transport.Do(rctx, std::move(req));
  // A response that arrived together with the timeout is closed and dropped, because its context
  // has been cancelled and its body can no longer be relied on.
  if (timer.Fired()) {
    if (r.ok() && r->body) r->body->Close().Ignore();
    return ErrTimeout();
  }
  return r;
}

// The whole of a duration's text for a field of the environment table.
using EnvField = std::variant<std::string*, int*, std::chrono::nanoseconds*, bool*>;

}  // namespace

// Must be called with authLock held, as it reads three fields that have to belong together.
bool Connection::authenticated() {
  if (storageUrl_.empty() || authToken_.empty()) return false;
  return internal::tokenFresh(expires_, Time::Now());
}

// Runs the exchange and stores the URL, token and expiry. The caller must hold authLock. The
// authenticator is handed this connection meanwhile; the ones in auth.cpp read only its Options().
zorvex::Error Connection::authenticate(const Context& ctx) {
  if (!opt_.Transport) return errors::New("swift: no transport");
  opt_.Transport->CloseIdleConnections();
  // The destructor closes idle connections again on each way out, errors included, so later calls
  // do not pick up one left by the exchange.
  struct CloseIdle {
    const api::Transport& t;
    ~CloseIdle() { t.CloseIdleConnections(); }
  } close_idle{*opt_.Transport};

  // Kept for the life of the connection, so that version 2 remembers which credential form was
  // accepted.
  if (!auth_) {
    ZX_ASSIGN_OR_RETURN(auth_, newAuth(opt_));
  }
  for (int attempt = 0; attempt < 2; ++attempt) {
    ZX_ASSIGN_OR_RETURN(std::optional<httpclient::Request> req, auth_->Request(ctx, *this));
    // An authenticator may have nothing to send; its URL and token are then read directly below.
    if (!req) break;
    auto [rctx, cancel] = WithCancel(ctx);
    Timer timer([c = cancel] { c(); });
    timer.Reset(opt_.ConnectTimeout);
    Result<httpclient::Response> res = doTimeoutRequest(timer, *opt_.Transport, rctx, std::move(*req));
    if (!res.ok()) {
      cancel();
      return res.error();
    }
    zorvex::Error err = internal::parseHeaders(*res, &authErrors());
    if (err) {
      cancel();
      // One more attempt after a 400 or 401, which lets version 2 try its other credential form.
      // Other errors, and the second refusal, are returned.
      if ((err == ErrAuthorizationFailed() || err == ErrBadRequest()) && attempt == 0) continue;
      return err;
    }
    err = auth_->Response(ctx, *res);
    internal::drainAndClose(res->body.get(), &err);
    // The timer runs until here, so ConnectTimeout also covers reading and decoding the response
    // body.
    timer.Stop();
    cancel();
    if (err) return err;
    break;
  }
  auto* custom = dynamic_cast<CustomEndpointAuthenticator*>(auth_.get());
  // An explicit EndpointType takes precedence over Internal, but only for authenticators that can
  // choose an endpoint by type.
  if (custom != nullptr && !opt_.EndpointType.empty()) {
    storageUrl_ = custom->StorageUrlForEndpoint(opt_.EndpointType);
  } else {
    storageUrl_ = auth_->StorageUrl(opt_.Internal);
  }
  authToken_ = auth_->Token();
  auto* exp = dynamic_cast<Expireser*>(auth_.get());
  // Authenticators that know no expiry give the zero time, which tokenFresh accepts.
  expires_ = exp != nullptr ? exp->Expires() : Time();
  if (!authenticated()) return newError(0, "Response didn't have storage url and auth token");
  return zorvex::Error();
}

zorvex::Error Connection::Authenticate(const Context& ctx) {
  std::unique_lock lk(authLock);
  return authenticate(ctx);
}

bool Connection::Authenticated() {
  std::unique_lock lk(authLock);
  return authenticated();
}

// Empty fields are enough to make authenticated() false, so the next call runs the exchange again.
void Connection::UnAuthenticate() {
  std::unique_lock lk(authLock);
  storageUrl_.clear();
  authToken_.clear();
}

std::string Connection::GetStorageUrl() {
  std::unique_lock lk(authLock);
  return storageUrl_;
}

std::string Connection::GetAuthToken() {
  std::unique_lock lk(authLock);
  return authToken_;
}

Time Connection::GetExpires() {
  std::unique_lock lk(authLock);
  return expires_;
}

// Gives the URL and token for one attempt and authenticates first if needed. The lock is held
// throughout, so of several calls that find the token stale one runs the exchange and the others
// then find it renewed. on_reauth gives the new URL, as a new exchange may have moved the storage.
Result<Connection::UrlAndToken> Connection::getUrlAndAuthToken(const Context& ctx, std::string target_url,
                                                                const std::function<Result<std::string>()>& on_reauth) {
  std::unique_lock lk(authLock);
  if (!authenticated()) {
    ZX_RETURN_IF_ERROR(authenticate(ctx));
    if (on_reauth) {
      ZX_ASSIGN_OR_RETURN(target_url, on_reauth());
    }
  }
  return UrlAndToken{std::move(target_url), authToken_};
}

// Sends one request, in as many attempts as the retry count allows. On success without NoResponse
// the body stays open and the caller must close it; otherwise it has been drained and closed.
CallResult Connection::Call(const Context& ctx, std::string target_url, RequestOpts p) {
  int retries = p.Retries != 0 ? p.Retries : opt_.Retries;
  const std::shared_ptr<const api::Transport>& transport = opt_.Transport;
  const std::string& user_agent = opt_.UserAgent;
  const std::chrono::nanoseconds connect_timeout = opt_.ConnectTimeout, timeout = opt_.Timeout;
  CallResult out;
  if (!transport) {
    out.err = errors::New("swift: no transport");
    return out;
  }
  // Caller headers are checked before anything is sent.
  int64_t content_length = -1;
  bool has_content_length = false;
  for (const auto& [k, v] : p.Headers) {
    if (k == "Content-Length") {
      // The length goes into the request's own field and not among the headers, so it is taken out
      // here and skipped again when the headers are copied.
      Result<int64_t> n = strconv::ParseInt(v);
      if (!n.ok()) {
        out.err = errors::Errorf("Invalid %q header %q: %v", k, v, n.error());
        return out;
      }
      content_length = *n;
      has_content_length = true;
      continue;
    }
    if (!internal::ValidHeaderName(k)) {
      out.err = errors::Errorf("invalid header field name %q", k);
      return out;
    }
    if (!internal::ValidHeaderValue(v)) {
      out.err = errors::Errorf("invalid header field value for %q", k);
      return out;
    }
  }
  for (;;) {
    // Asked for on each pass, so that after a 401 the next attempt gets a new token and, through
    // OnReAuth, a new URL.
    Result<UrlAndToken> ut = getUrlAndAuthToken(ctx, std::move(target_url), p.OnReAuth);
    if (!ut.ok()) {
      out.err = ut.error();
      return out;
    }
    target_url = ut->url;
    Result<internal::SplitUrl> u = internal::ParseTarget(target_url);
    if (!u.ok()) {
      out.err = u.error();
      return out;
    }
    std::string path = u->path;
    // Container and object names are added in decoded form and escaped with the rest below. An
    // object name without a container is ignored.
    if (!p.Container.empty()) {
      path += "/" + p.Container;
      if (!p.ObjectName.empty()) path += "/" + p.ObjectName;
    }
    httpclient::Request req;
    req.method = p.Operation;
    req.url = u->prefix + internal::urlPathEscape(path);
    // Parameters, when given, replace the URL's own query, even if they turn out empty.
    if (p.Parameters) {
      const std::string q = internal::encodeQuery(*p.Parameters);
      if (!q.empty()) req.url += "?" + q;
    } else if (u->has_query) {
      req.url += "?" + u->query;
    }

    auto [rctx, cancel] = WithCancel(ctx);
    auto timer = std::make_shared<Timer>([c = cancel] { c(); });
    // ConnectTimeout covers everything up to the response headers; each portion of a body read by
    // WatchdogReader moves the deadline on by timeout.
    timer->Reset(connect_timeout);
    if (p.Body != nullptr) {
      req.body = std::make_unique<internal::WatchdogReader>(*p.Body, timer, timeout);
      req.content_length = has_content_length ? content_length : -1;
    }
    // A read of a pipe body blocks the transfer until the writer writes, so a timer or a caller
    // that ends the request must end that read too (ObjectCreate's writer then sees the error).
    std::optional<std::stop_callback<std::function<void()>>> unblock_pipe;
    if (auto* pipe = dynamic_cast<io::PipeReader*>(p.Body)) {
      unblock_pipe.emplace(rctx.Done(), std::function<void()>([pipe] { pipe->CloseWithError(ErrTimeout()).Ignore(); }));
    }
    for (const auto& [k, v] : p.Headers) {
      if (k != "Content-Length") req.header.Add(http::CanonicalHeaderKey(k), v);
    }
    req.header.Add("User-Agent", user_agent);
    req.header.Add("X-Auth-Token", ut->token);
    internal::AddExpectAndTransferEncoding(req, has_content_length);

    Result<httpclient::Response> res = doTimeoutRequest(*timer, *transport, rctx, std::move(req));
    // Stopped before the response is used, since this timer firing later would cancel the request
    // while its body is being read. TimeoutReader brings its own.
    timer->Stop();
    if (!res.ok()) {
      cancel();
      // Other methods are not repeated after a transport error, because the store may already have
      // acted on them. Both kinds of retry draw on the same count: 3 retries allow four attempts
      // in all.
      if (GetOrHead(p.Operation) && retries > 0) {
        --retries;
        continue;
      }
      out.err = res.error();
      return out;
    }
    if (res->status_code == 401 && retries > 0) {
      internal::drainAndClose(res->body.get(), nullptr);
      cancel();
      // Drops the refused token, without which getUrlAndAuthToken would hand it out again on the
      // next pass.
      UnAuthenticate();
      --retries;
      continue;
    }
    // Read before the status is judged, so the caller gets the headers of a failed request too.
    out.headers = internal::readHeaders(*res);
    out.err = internal::parseHeaders(*res, p.ErrorMap);
    if (!out.err) {
      if (p.NoResponse) {
        internal::drainAndClose(res->body.get(), &out.err);
        cancel();
      } else {
        // cancel passes to the reader, which calls it on Close or destruction; calling it here
        // would cut off the body.
        res->body = std::make_unique<internal::TimeoutReader>(std::move(res->body), timeout, cancel);
      }
    } else {
      cancel();
    }
    out.resp = std::move(*res);
    return out;
  }
}

// Calls with the current storage URL. That may still be empty on a connection that has not
// authenticated; OnReAuth then supplies the new one.
CallResult Connection::storage(const Context& ctx, RequestOpts opts) {
  std::string url;
  {
    std::unique_lock lk(authLock);
    url = storageUrl_;
  }
  // Runs under the lock, inside getUrlAndAuthToken.
  opts.OnReAuth = [this]() -> Result<std::string> { return storageUrl_; };
  return Call(ctx, std::move(url), std::move(opts));
}

// Fetches the server's description of its features and caches it in swiftInfo. The request goes
// straight to the transport, without a token or retries.
Result<SwiftInfo> Connection::QueryInfo(const Context& ctx) {
  std::string storage_url;
  const std::shared_ptr<const api::Transport>& transport = opt_.Transport;
  {
    std::unique_lock lk(authLock);
    storage_url = storageUrl_;
  }
  ZX_ASSIGN_OR_RETURN(internal::SplitUrl u, internal::ParseTarget(storage_url));
  httpclient::Request req;
  req.method = "GET";
  // The info document lies beside the version part of the path: "/v1/AUTH_x/../../info" is cleaned
  // to "/info".
  req.url = u.prefix + internal::urlPathEscape(internal::cleanPath(u.path + "/../../info"));
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, transport->Do(ctx, std::move(req)));
  if (resp.status_code != 200) {
    internal::drainAndClose(resp.body.get(), nullptr);
    return errors::Errorf("Invalid status code for info request: %d", resp.status_code);
  }
  SwiftInfo info;
  ZX_RETURN_IF_ERROR(internal::readJson(resp, info.doc));
  if (!info.doc.is_object()) return errors::New("json: cannot unmarshal info into an object");
  std::unique_lock lk(authLock);
  swiftInfo = info;
  return info;
}

// The lock is released before the request is sent, so two first callers may both fetch the
// document; the later answer replaces the earlier.
Result<SwiftInfo> Connection::cachedQueryInfo(const Context& ctx) {
  {
    std::unique_lock lk(authLock);
    if (swiftInfo) return *swiftInfo;
  }
  return QueryInfo(ctx);
}

bool SwiftInfo::SupportsBulkDelete() const { return doc.is_object() && doc.contains("bulk_delete"); }
bool SwiftInfo::SupportsSLO() const { return doc.is_object() && doc.contains("slo"); }
// Without an "slo" section the minimum is 1, and with one that lacks a numeric "min_segment_size"
// it is 0.
int64_t SwiftInfo::SLOMinSegmentSize() const {
  if (!doc.is_object()) return 1;
  auto it = doc.find("slo");
  if (it == doc.end() || !it->is_object()) return 1;
  auto m = it->find("min_segment_size");
  if (m == it->end() || !m->is_number()) return 0;
  return static_cast<int64_t>(m->get<double>());
}

// Fills the fields that are still unset from the environment. It has to run before a Connection is
// made from the options, since the constructor takes its own copy and fills in the defaults there.
zorvex::Error ConnectionOptions::ApplyEnvironment() {
  struct Row {
    const char* name;
    EnvField field;
  };
  // Where two rows share a field, the first that sets it wins: OS_TENANT_NAME before
  // OS_PROJECT_NAME, and OS_PASSWORD before ST_KEY.
  const Row rows[] = {
      {"OS_USER_DOMAIN_NAME", &Domain},
      {"OS_USER_DOMAIN_ID", &DomainId},
      {"OS_USERNAME", &UserName},
      {"OS_USER_ID", &UserId},
      {"OS_PASSWORD", &ApiKey},
      {"OS_APPLICATION_CREDENTIAL_ID", &ApplicationCredentialId},
      {"OS_APPLICATION_CREDENTIAL_NAME", &ApplicationCredentialName},
      {"OS_APPLICATION_CREDENTIAL_SECRET", &ApplicationCredentialSecret},
      {"OS_AUTH_URL", &AuthUrl},
      {"VELBRIN_RETRIES", &Retries},
      {"VELBRIN_USER_AGENT", &UserAgent},
      {"VELBRIN_CONNECT_TIMEOUT", &ConnectTimeout},
      {"VELBRIN_TIMEOUT", &Timeout},
      {"OS_REGION_NAME", &Region},
      {"ST_AUTH_VERSION", &AuthVersion},
      {"VELBRIN_INTERNAL", &Internal},
      {"OS_TENANT_NAME", &Tenant},
      {"OS_PROJECT_NAME", &Tenant},
      {"OS_TENANT_ID", &TenantId},
      {"OS_ENDPOINT_TYPE", &EndpointType},
      {"OS_PROJECT_DOMAIN_NAME", &TenantDomain},
      {"OS_PROJECT_DOMAIN_ID", &TenantDomainId},
      {"OS_TRUST_ID", &TrustId},
      {"OS_STORAGE_URL", &StorageUrl},
      {"OS_AUTH_TOKEN", &AuthToken},
      {"ST_KEY", &ApiKey},
      {"ST_USER", &UserName},
      {"ST_AUTH", &AuthUrl},
  };
  for (const Row& row : rows) {
    const char* raw = std::getenv(row.name);
    // A variable set to empty text counts as not set, so it is no syntax error for numbers and
    // durations.
    if (raw == nullptr || *raw == '\0') continue;
    const std::string_view val(raw);
    zorvex::Error err;
    std::visit(
        [&](auto* f) {
          using T = std::remove_pointer_t<decltype(f)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (f->empty()) *f = std::string(val);
          } else if constexpr (std::is_same_v<T, int>) {
            // A field that already has a value is skipped before the text is parsed, so a bad
            // variable does no harm when it is not needed.
            if (*f != 0) return;
            Result<int64_t> n = internal::envInt(val);
            if (n.ok() && (*n < std::numeric_limits<int>::min() || *n > std::numeric_limits<int>::max())) {
              n = strconv::RangeError("Atoi", val);
            }
            if (!n.ok()) {
              err = n.error();
              return;
            }
            *f = static_cast<int>(*n);
          } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
            if (f->count() != 0) return;
            Result<std::chrono::nanoseconds> d = internal::envDuration(val);
            if (!d.ok()) {
              err = d.error();
              return;
            }
            *f = *d;
          } else if constexpr (std::is_same_v<T, bool>) {
            // false cannot be told from "not set", so the environment can turn on a flag that the
            // caller left at false.
            if (*f) return;
            Result<bool> b = internal::envBool(val);
            if (!b.ok()) {
              err = b.error();
              return;
            }
            *f = *b;
          }
        },
        row.field);
    // Stops at the first bad value; the fields filled by earlier rows keep what they were given.
    if (err) return newError(0, gofmt::Sprintf("failed to read env var %q: %v", row.name, err));
  }
  return zorvex::Error();
}

}  // namespace zorvex::backend::swift::api

/*
 * Sends HTTP requests through pooled clients that share one set of hooks, and masks declared
 * secrets in what is logged. Transport::Build checks the certificate settings and fills a
 * TransportState; Send asks ClientFor for a client, whose hooks lead back to OnRequest and
 * OnResponse for rate limiting, headers, dumps and the clock check. Dump text is masked unless
 * auth dumping is on, and a failed exchange has the URL in its error masked. The rate limiter, the
 * declared secrets, the cookie jar and the transport from NewTransport are shared by the whole
 * process. Secrets must be declared before text that holds them is logged.
 */
#include "fs/fshttp/fshttp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "fs/fshttp/fshttp_internal.h"
#include "fs/log.h"
#include "lib/httpclient/tls.h"
#include "lib/stdlog/stdlog.h"
#include "lib/timeutil/calendar.h"

namespace zorvex::fshttp {

namespace internal {

// Shared by all requests of one Transport, on many threads. settings, base, dump and user_agent
// are written only while Build sets the state up and are read without a lock afterwards; the other
// data members are guarded by the mutex declared above them.
struct TransportState {
  // Where the settings read at dial time come from (the caller's record, or the published ones).
  std::function<std::shared_ptr<const fs::ConfigInfo>()> settings;
  httpclient::Options base;  // everything but the settings read at dial time
  fs::DumpFlags dump;
  std::string user_agent;

  std::mutex filter_mu;
  RequestFilter filter;

  // The connection pools, rebuilt when a setting read at dial time has changed.
  std::mutex pools_mu;
  std::chrono::nanoseconds connect_timeout{0}, timeout{0};
  std::vector<uint8_t> bind_addr;
  std::shared_ptr<httpclient::Client> plain, jar;

  std::shared_mutex checked_mu;
  std::unordered_set<std::string> checked;

  // Keeps the lines of one dump together.
  std::mutex dump_mu;

  bool Dumping() const {
    return dump.Has(fs::DumpFlags::DumpHeaders | fs::DumpFlags::DumpBodies | fs::DumpFlags::DumpRequests |
                    fs::DumpFlags::DumpResponses | fs::DumpFlags::DumpAuth);
  }

  Result<std::shared_ptr<httpclient::Client>> ClientFor(bool cookies);
  Error OnRequest(const Context& ctx, httpclient::Request& req);
  void OnResponse(const httpclient::Request& req, Result<httpclient::Response>& res);
  void DumpRequest(httpclient::Request& req);
  void DumpResponse(const httpclient::Request& req, Result<httpclient::Response>& res);
  void CheckServerTime(const httpclient::Request& req, const httpclient::Response& resp);
};

}  // namespace internal

namespace {

using internal::TransportState;

const std::string kSeparatorReq(60, '>');
const std::string kSeparatorResp(60, '<');

std::string IPText(const std::vector<uint8_t>& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ip.size() == 4 && inet_ntop(AF_INET, ip.data(), buf, sizeof buf)) return buf;
  if (ip.size() == 16 && inet_ntop(AF_INET6, ip.data(), buf, sizeof buf)) return buf;
  return std::string();
}

std::atomic<std::shared_ptr<rate::Limiter>>& Bucket() {
  // Created on first use and never destroyed, so threads still sending while the program exits
  // find it valid. The atomic pointer lets the limiter be swapped while requests load it; a
  // request already waiting holds its own reference.
  static auto* b = new std::atomic<std::shared_ptr<rate::Limiter>>();
  return *b;
}

}  // namespace

namespace internal {

// Hands out the client for one kind of request, building it on demand. The caller gets its own
// reference, so an exchange under way on an old client goes on after that client is dropped here.
Result<std::shared_ptr<httpclient::Client>> TransportState::ClientFor(bool cookies) {
  const std::shared_ptr<const fs::ConfigInfo> ci = settings();
  std::lock_guard lock(pools_mu);
  // Both clients carry these three values, so a change in one, say a connect timeout going from 60
  // s to 10 s, drops both; each is rebuilt at its next use.
  if (connect_timeout != ci->ConnectTimeout || timeout != ci->Timeout || bind_addr != ci->BindAddr) {
    connect_timeout = ci->ConnectTimeout;
    timeout = ci->Timeout;
    bind_addr = ci->BindAddr;
    plain.reset();
    jar.reset();
  }
  std::shared_ptr<httpclient::Client>& slot = cookies ? jar : plain;
  if (!slot) {
    httpclient::Options o = base;
    o.connect_timeout = connect_timeout;
    o.idle_timeout = timeout;
    o.bind_address = IPText(bind_addr);
    // The jar lives outside the client, so cookies survive a rebuild.
    if (cookies) o.cookie_jar = fshttp::CookieJar();
    ZX_ASSIGN_OR_RETURN(slot, httpclient::Client::New(std::move(o)));
  }
  return slot;
}

// The order counts: the limiter comes first so that the request waits before any work is done, the
// filter runs after the user agent is set and may override it, and the dump comes last so that it
// shows the request as the filter left it.
Error TransportState::OnRequest(const Context& ctx, httpclient::Request& req) {
  if (std::shared_ptr<rate::Limiter> limiter = TokenBucket()) {
    if (Error err = limiter->Wait(ctx)) fs::Errorf(nullptr, "HTTP token bucket error: %v", err);
  }
  if (user_agent.empty()) {
    req.header.Del("User-Agent");
  } else {
    req.header.Set("User-Agent", user_agent);
  }
  RequestFilter f;
  {
    std::lock_guard lock(filter_mu);
    // Copied under the lock and called outside it, so a slow filter holds nobody up and a filter
    // that calls SetRequestFilter does not deadlock.
    f = filter;
  }
  if (f) f(req);
  if (Dumping() && fs::LogLevelEnabled(fs::LogLevelDebug)) DumpRequest(req);
  return Error();
}

void TransportState::OnResponse(const httpclient::Request& req, Result<httpclient::Response>& res) {
  if (Dumping() && fs::LogLevelEnabled(fs::LogLevelDebug)) DumpResponse(req, res);
  if (res.ok()) CheckServerTime(req, *res);
}

// What a dump shows in place of a body that carries a secret.
constexpr std::string_view kSecretBody = "<body not shown: it carries a secret; --dump auth shows it>\n";

void TransportState::DumpRequest(httpclient::Request& req) {
  std::string text = httpclient::RequestHead(req);
  if (dump.Has(fs::DumpFlags::DumpBodies | fs::DumpFlags::DumpRequests)) {
    if (req.secret && !dump.Has(fs::DumpFlags::DumpAuth)) {
      text += kSecretBody;
    } else {
      // The body is replaced by an in-memory copy, so it is still sent in full. On a read error the
      // copy ends with that error and the request fails with it; the dump shows no body then.
      Result<std::string> body = httpclient::BufferBody(req);
      if (body.ok()) text += *body;
    }
  }
  if (!dump.Has(fs::DumpFlags::DumpAuth)) text = CleanAuths(std::move(text));
  // Taken only for the log calls; the text is built before, so reading a large body does not block
  // other dumps.
  std::lock_guard lock(dump_mu);
  fs::Debugf(nullptr, "%s", kSeparatorReq);
  fs::Debugf(nullptr, "%s (req %p)", "HTTP REQUEST", static_cast<const void*>(&req));
  fs::Debugf(nullptr, "%s", text);
  fs::Debugf(nullptr, "%s", kSeparatorReq);
}

void TransportState::DumpResponse(const httpclient::Request& req, Result<httpclient::Response>& res) {
  std::string text;
  if (!res.ok()) {
    text = gofmt::Sprintf("Error: %v", res.error());
    if (!dump.Has(fs::DumpFlags::DumpAuth)) text = MaskSecretQuery(std::move(text));
  } else {
    text = httpclient::ResponseHead(*res);
    if (dump.Has(fs::DumpFlags::DumpBodies | fs::DumpFlags::DumpResponses)) {
      if (req.secret && !dump.Has(fs::DumpFlags::DumpAuth)) {
        text += kSecretBody;
      } else {
        // The caller reads the same bytes from the in-memory copy afterwards.
        Result<std::string> body = httpclient::BufferBody(*res);
        if (body.ok()) text += *body;
      }
    }
    if (!dump.Has(fs::DumpFlags::DumpAuth)) text = CleanAuths(std::move(text));
  }
  std::lock_guard lock(dump_mu);
  fs::Debugf(nullptr, "%s", kSeparatorResp);
  fs::Debugf(nullptr, "%s (req %p)", "HTTP RESPONSE", static_cast<const void*>(&req));
  fs::Debugf(nullptr, "%s", text);
  fs::Debugf(nullptr, "%s", kSeparatorResp);
}

// Compares clocks until a host has given one readable date. A response with no Date, or one that
// cannot be parsed, leaves the host unrecorded, so the next response is tried. Two threads may get
// past the shared lock together; the set absorbs the second insert, but the warning may repeat.
void TransportState::CheckServerTime(const httpclient::Request& req, const httpclient::Response& resp) {
  std::string host = req.header.Get("Host");
  if (host.empty()) host = URLHost(req.url);
  {
    std::shared_lock lock(checked_mu);
    if (checked.contains(host)) return;
  }
  const std::string date = resp.header.Get("Date");
  if (date.empty()) return;
  Result<Time> server_time = ParseHTTPDate(date);
  if (!server_time.ok()) {
    fs::Debugf(nullptr, "Couldn't parse Date: from server %s: %q: %v", host, date, server_time.error());
    return;
  }
  // Positive when this computer is ahead: 12:06 here against 12:00 there is 6 minutes, which is
  // logged; exactly 5 minutes is not.
  const Nanoseconds dt = Time::Now().Sub(*server_time);
  constexpr Nanoseconds kWindow = std::chrono::minutes(5);
  if (dt > kWindow || dt < -kWindow) {
    fs::Logf(nullptr, "Time may be set wrong - time from %q is %v different from this computer", host, dt);
  }
  std::unique_lock lock(checked_mu);
  checked.insert(host);
}

}  // namespace internal

namespace {

struct SecretQueryKeys {
  std::shared_mutex mu;
  std::vector<std::string> keys{"X-Amz-Signature", "X-Amz-Security-Token"};
  std::vector<std::string> values;
  std::vector<std::string> markers;  // each also in its JSON form, "\/" for "/"
};

SecretQueryKeys& QueryKeys() {
  static auto* k = new SecretQueryKeys();
  return *k;
}

}  // namespace

void AddSecretQueryKeys(std::initializer_list<std::string_view> keys) {
  SecretQueryKeys& k = QueryKeys();
  std::unique_lock lock(k.mu);
  for (std::string_view key : keys) {
    if (std::find(k.keys.begin(), k.keys.end(), key) == k.keys.end()) k.keys.emplace_back(key);
  }
}

void AddSecretValue(std::string_view value) {
  // Values are replaced wherever they occur, so a very short one would also blot out ordinary
  // text.
  if (value.size() < 8) return;
  SecretQueryKeys& k = QueryKeys();
  std::unique_lock lock(k.mu);
  if (std::find(k.values.begin(), k.values.end(), value) == k.values.end()) k.values.emplace_back(value);
}

void AddSecretPathMarker(std::string_view marker) {
  if (marker.empty()) return;
  std::string escaped;
  // "/s/" also becomes "\/s\/", the form it takes in JSON that escapes slashes. A marker without a
  // slash gives the same text twice, and the check below keeps one.
  for (char c : marker) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  SecretQueryKeys& k = QueryKeys();
  std::unique_lock lock(k.mu);
  for (std::string form : {std::string(marker), escaped}) {
    if (std::find(k.markers.begin(), k.markers.end(), form) == k.markers.end()) k.markers.push_back(std::move(form));
  }
}

namespace {
// text with every declared secret value, and what follows every declared path marker, replaced by
// "XXXX"; the caller holds the lock.
void maskValuesLocked(const SecretQueryKeys& k, std::string& text) {
  for (const std::string& value : k.values) {
    for (size_t at = text.find(value); at != std::string::npos; at = text.find(value, at + 4)) {
      text.replace(at, value.size(), "XXXX");
    }
  }
  for (const std::string& marker : k.markers) {
    for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
      const size_t v = at + marker.size();
      // With marker "/s/", "/s/abc123/file" becomes "/s/XXXX/file". The backslash is in the set so
      // that a JSON-escaped slash also ends the value. An empty value is left as it is.
      size_t end = text.find_first_of("/?#& \"'\\\r\n", v);
      if (end == std::string::npos) end = text.size();
      if (end > v) text.replace(v, end - v, "XXXX");
    }
  }
}
}  // namespace

// Masks declared values and marked path parts first, then the values of declared query keys:
// "?a=1&X-Amz-Signature=abc&b=2" ends as "?a=1&X-Amz-Signature=XXXX&b=2". It takes the shared lock
// itself, so the caller must not hold it.
std::string MaskSecretQuery(std::string text) {
  SecretQueryKeys& k = QueryKeys();
  std::shared_lock lock(k.mu);
  maskValuesLocked(k, text);
  for (const std::string& key : k.keys) {
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      const size_t v = at + key.size();
      // The key must be a whole parameter name, right after ? or & and right before =.
      // "?My-X-Amz-Signature=1" is passed over because a hyphen comes before the match. Testing at
      // for 0 first keeps text[at - 1] in range.
      if (at == 0 || (text[at - 1] != '?' && text[at - 1] != '&') || v >= text.size() || text[v] != '=') continue;
      size_t end = text.find_first_of("&# \"'\r\n", v + 1);
      if (end == std::string::npos) end = text.size();
      text.replace(v + 1, end - v - 1, "XXXX");
    }
  }
  return text;
}

namespace internal {

std::string CleanAuths(std::string dump) {
  {
    // Declared values may stand anywhere: in the path of the request line, in a body.
    SecretQueryKeys& k = QueryKeys();
    // Released at the end of this block, because MaskSecretQuery below locks the same mutex and a
    // thread may not lock a shared_mutex it already holds.
    std::shared_lock lock(k.mu);
    maskValuesLocked(k, dump);
  }
  // Cookies carry sign-in sessions (a document site's FedAuth and rtFa) as much as tokens do.
  static constexpr std::string_view kPrefixes[] = {"Authorization: ", "X-Auth-Token: ", "Cookie: ", "Set-Cookie: ",
                                                   "X-Amz-Security-Token: ", "X-Auth-Key: ", "X-Storage-Token: ",
                                                   "X-Subject-Token: "};
  // A presigned or shared-access URL carries its signature (and any session token or key) in the
  // query of the request line.
  {
    const size_t eol = std::min(dump.find('\n'), dump.size());
    dump = MaskSecretQuery(dump.substr(0, eol)) + dump.substr(eol);
  }
  // Only header lines are looked at: up to the blank line that ends the head, or the whole text.
  size_t head_end = dump.find("\r\n\r\n");
  // Adding 2 keeps the last header's own line ending inside the head and stops the loop at the
  // blank line. Edits below that change the length move head_end too, or the loop would run into
  // the body or stop short.
  head_end = head_end == std::string::npos ? dump.size() : head_end + 2;
  size_t pos = 0;
  while (pos < head_end) {
    // A redirect or a new upload session may point at a URL that carries a declared key.
    std::string name = dump.substr(pos, 10);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "location: ") {
      const size_t nl = std::min(dump.find('\n', pos), dump.size());
      const std::string masked = MaskSecretQuery(dump.substr(pos, nl - pos));
      head_end = head_end + masked.size() - (nl - pos);
      dump.replace(pos, nl - pos, masked);
    }
    for (std::string_view prefix : kPrefixes) {
      if (dump.compare(pos, prefix.size(), prefix) != 0) continue;
      size_t i = pos + prefix.size();
      // At most 4 characters become X and the rest of the line is cut: "Authorization: Bearer abc"
      // ends as "Authorization: XXXX". The carriage return goes too; the newline stays, as the
      // search for the next line needs it.
      for (int n = 0; n < 4 && i < dump.size() && dump[i] != '\n'; ++n, ++i) dump[i] = 'X';
      size_t nl = dump.find('\n', i);
      size_t cut = (nl == std::string::npos ? dump.size() : nl) - i;
      dump.erase(i, cut);
      head_end -= std::min(cut, head_end - i);
      break;
    }
    size_t nl = dump.find('\n', pos);
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return dump;
}

namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A cursor over the date text; each Take* consumes on success.
struct DateScanner {
  std::string_view s;
  // Once false it stays false: after the first mismatch the later calls consume nothing and the
  // number readers return 0. A layout can thus be read as a straight run of calls and judged once
  // at the end.
  bool ok = true;

  void Lit(std::string_view lit) {
    if (ok && s.starts_with(lit)) {
      s.remove_prefix(lit.size());
    } else {
      ok = false;
    }
  }
  int Digits(size_t n, bool space_pad = false) {
    if (!ok || s.size() < n) return ok = false, 0;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[i];
      if (space_pad && i == 0 && c == ' ' && n > 1) continue;
      if (!std::isdigit(static_cast<unsigned char>(c))) return ok = false, 0;
      v = v * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return v;
  }
  // A short (three letters) or full day name.
  void Day(bool full) {
    if (!ok) return;
    for (const char* d : kDays) {
      // The name is only matched, not compared with the date. In short form "Sunday" loses just
      // "Sun", and the separator expected next then fails on "day".
      std::string_view name = full ? std::string_view(d) : std::string_view(d, 3);
      if (s.starts_with(name)) {
        s.remove_prefix(name.size());
        return;
      }
    }
    ok = false;
  }
  int Month() {
    if (!ok) return 0;
    for (int m = 0; m < 12; ++m) {
      if (s.starts_with(kMonths[m])) {
        s.remove_prefix(3);
        return m + 1;
      }
    }
    return ok = false, 0;
  }
};

}  // namespace

// Tries three layouts in turn, each on a fresh scanner, and takes one only when the whole text was
// consumed. Sun, 06 Nov 1994 08:49:37 GMT comes to 9075 days and 31777 seconds, which is
// 784111777.
Result<Time> ParseHTTPDate(std::string_view text) {
  struct Fields {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
  };
  auto clock = [](DateScanner& sc, Fields& f) {
    f.hour = sc.Digits(2);
    sc.Lit(":");
    f.minute = sc.Digits(2);
    sc.Lit(":");
    f.second = sc.Digits(2);
  };
  std::optional<Fields> got;
  {  // Sun, 06 Nov 1994 08:49:37 GMT
    DateScanner sc{text};
    Fields f;
    sc.Day(false);
    sc.Lit(", ");
    f.day = sc.Digits(2);
    sc.Lit(" ");
    f.month = sc.Month();
    sc.Lit(" ");
    f.year = sc.Digits(4);
    sc.Lit(" ");
    clock(sc, f);
    sc.Lit(" GMT");
    if (sc.ok && sc.s.empty()) got = f;
  }
  if (!got) {  // Sunday, 06-Nov-94 08:49:37 GMT
    DateScanner sc{text};
    Fields f;
    sc.Day(true);
    sc.Lit(", ");
    f.day = sc.Digits(2);
    sc.Lit("-");
    f.month = sc.Month();
    sc.Lit("-");
    int yy = sc.Digits(2);
    // 94 gives 1994, 69 gives 1969 and 68 gives 2068.
    f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
    sc.Lit(" ");
    clock(sc, f);
    sc.Lit(" GMT");
    if (sc.ok && sc.s.empty()) got = f;
  }
  if (!got) {  // Sun Nov  6 08:49:37 1994
    DateScanner sc{text};
    Fields f;
    sc.Day(false);
    sc.Lit(" ");
    f.month = sc.Month();
    sc.Lit(" ");
    f.day = sc.Digits(2, true);
    sc.Lit(" ");
    clock(sc, f);
    sc.Lit(" ");
    f.year = sc.Digits(4);
    if (sc.ok && sc.s.empty()) got = f;
  }
  if (!got) return Errorf("parsing time %q as an HTTP date: unknown form", text);
  const Fields& f = *got;
  // The scanner checks only for digits, so ranges are checked here; the month is already 1 to 12.
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 60)
    return Errorf("parsing time %q as an HTTP date: value out of range", text);
  const int64_t secs = DaysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
  return Time::Unix(secs);
}

std::string URLHost(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string();
  std::string_view rest = url.substr(scheme + 3);
  // The path is cut off before the user part is looked for, so an @ in a path is not taken for its
  // end: "u:p@host:8443/a@b" after the scheme gives "host:8443".
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return std::string(rest);
}

std::shared_ptr<rate::Limiter> TokenBucket() { return Bucket().load(); }

std::shared_ptr<rate::Limiter> SetTokenBucket(std::shared_ptr<rate::Limiter> limiter) {
  return Bucket().exchange(std::move(limiter));
}

}  // namespace internal

Result<std::shared_ptr<Transport>> Transport::Build(const fs::ConfigInfo& ci) {
  // Not owned: the caller keeps the record alive for as long as the transport.
  const std::shared_ptr<const fs::ConfigInfo> held(std::shared_ptr<const fs::ConfigInfo>(), &ci);
  return Build(ci, [held] { return held; });
}

// Certificates, pool sizes, dump flags and the user agent are taken from ci now and stay fixed;
// the connect and idle timeouts and the bind address come from dial_settings at each request.
Result<std::shared_ptr<Transport>> Transport::Build(const fs::ConfigInfo& ci, SettingsSource dial_settings) {
  if (ci.ClientCert.empty() != ci.ClientKey.empty())
    return errors::New("Both --client-cert and --client-key must be set");
  if (!ci.ClientCert.empty()) {
    if (Error err = httpclient::CheckClientCertificate(ci.ClientCert, ci.ClientKey))
      return errors::Wrap(err, "Failed to load --client-cert/--client-key pair");
  }
  if (!ci.CaCert.empty()) {
    if (Error err = httpclient::CheckCAFile(ci.CaCert)) {
      if (err == httpclient::ErrNoCertificates()) return errors::New("Failed to add certificates from --ca-cert");
      return errors::Wrap(err, "Failed to read --ca-cert");
    }
  }

  auto s = std::make_shared<TransportState>();
  s->settings = std::move(dial_settings);
  s->dump = ci.Dump;
  s->user_agent = ci.UserAgent;
  httpclient::Options& o = s->base;
  // With 8 checkers and 4 transfers this is 13, which allows 26 idle connections per host and 52
  // in all.
  const int per = std::max(0, ci.Checkers + ci.Transfers + 1);
  o.max_idle_per_host = 2 * per;
  o.max_idle = 4 * per;
  o.idle_conn_timeout = std::chrono::seconds(60);
  o.expect_continue_timeout = ci.ConnectTimeout;
  o.insecure_skip_verify = ci.InsecureSkipVerify;
  o.ca_file = ci.CaCert;
  o.client_cert = ci.ClientCert;
  o.client_key = ci.ClientKey;
  o.disable_compression = ci.NoGzip;
  o.user_agent.clear();  // set by the request hook, replacing the caller's
  TransportState* raw = s.get();  // the state outlives every exchange sent through it
  // The hooks hold a plain pointer because they are stored in base, inside the state itself; an
  // owning pointer would form a cycle and the state would never be freed.
  o.on_request = [raw](const Context& ctx, httpclient::Request& req) { return raw->OnRequest(ctx, req); };
  o.on_response = [raw](const Context&, const httpclient::Request& req, Result<httpclient::Response>& res) {
    raw->OnResponse(req, res);
  };
  // Build the first pool now, so that settings the HTTP client refuses are reported here.
  ZX_RETURN_IF_ERROR(s->ClientFor(false).error());
  return std::shared_ptr<Transport>(new Transport(std::move(s)));
}

Transport::~Transport() = default;

void Transport::SetRequestFilter(RequestFilter filter) {
  std::lock_guard lock(s_->filter_mu);
  s_->filter = std::move(filter);
}

Result<httpclient::Response> Transport::RoundTrip(const Context& ctx, httpclient::Request req) const {
  req.redirect = httpclient::NoRedirects();
  return Send(ctx, std::move(req), false);
}

Result<httpclient::Response> Transport::Send(const Context& ctx, httpclient::Request req, bool cookies) const {
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<httpclient::Client> client, s_->ClientFor(cookies));
  Result<httpclient::Response> res = client->Do(ctx, std::move(req));
  if (!res.ok()) {
    // The error names the URL: without the credentials its query may carry.
    if (const auto* u = dynamic_cast<const httpclient::URLError*>(res.error().node())) {
      std::string masked = MaskSecretQuery(u->url());
      if (masked != u->url()) {
        return Error(std::make_shared<httpclient::URLError>(u->op(), std::move(masked), u->err()));
      }
    }
  }
  return res;
}

void Transport::CloseIdleConnections() const {
  std::lock_guard lock(s_->pools_mu);
  if (s_->plain) s_->plain->CloseIdleConnections();
  if (s_->jar) s_->jar->CloseIdleConnections();
}

fs::DumpFlags Transport::dump() const { return s_->dump; }
const std::string& Transport::user_agent() const { return s_->user_agent; }

// The first call decides: its ci fixes all but the dial settings, which are read from the
// published configuration, and later calls get the same transport whatever they pass. A failed
// build must end the process in FatalLine, since t is used right after.
std::shared_ptr<Transport> NewTransport(const fs::ConfigInfo& ci) {
  static std::once_flag once;
  static std::shared_ptr<Transport>* shared = nullptr;
  std::call_once(once, [&ci] {
    Result<std::shared_ptr<Transport>> t = Transport::Build(ci, [] { return fs::GetConfig(); });
    if (!t.ok()) stdlog::FatalLine(t.error().Message());
    shared = new std::shared_ptr<Transport>(std::move(*t));
  });
  return *shared;
}

std::shared_ptr<Client> NewClient(const fs::ConfigInfo& ci) {
  return std::make_shared<Client>(NewTransport(ci), ci.Cookie);
}

const std::shared_ptr<httpclient::CookieJar>& CookieJar() {
  static auto* jar = new std::shared_ptr<httpclient::CookieJar>(httpclient::CookieJar::New());
  return *jar;
}

std::shared_ptr<rate::Limiter> NewHTTPTokenBucket(const fs::ConfigInfo& ci) {
  if (!(ci.TPSLimit > 0)) return nullptr;
  const int burst = std::max(1, ci.TPSLimitBurst);
  auto limiter = std::make_shared<rate::Limiter>(ci.TPSLimit, burst);
  fs::Infof(nullptr, "Starting HTTP transaction limiter: max %g transactions/s with burst %d", ci.TPSLimit, burst);
  return limiter;
}

void StartHTTPTokenBucket() {
  static std::once_flag once;
  // The configuration is read at the first call only; with no limit set then, the bucket is left
  // as it was.
  std::call_once(once, [] {
    if (auto limiter = NewHTTPTokenBucket(*fs::GetConfig())) internal::SetTokenBucket(std::move(limiter));
  });
}

}  // namespace zorvex::fshttp

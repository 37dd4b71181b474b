/*
 * Runs a loopback HTTP or HTTPS server inside the test process and answers from routes and faults
 * the test has scripted. Start gets the certificates, binds a port and builds a matching client.
 * After that, Serve takes each request through body reading, route matching, call numbering and
 * fault lookup to the handler, whose Reply it writes out. The call number links the parts: it
 * selects the fault, and it appears in the log entry. mu_ guards the route list, counters, faults
 * and log, while the contents of a Route are read without it.
 */
#include "fs/fstest/standin/standin.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "fs/config_info.h"
#include "fs/open_options.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strings/strings.h"
#include "lib/httpserver/response.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::standin {

namespace {

// ---- Test certificates ----

struct KeyDeleter {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertDeleter {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using Cert = std::unique_ptr<X509, CertDeleter>;

Error SslError(std::string_view what) { return Errorf("standin: test certificates: %s failed", what); }

// Builds one extension from OpenSSL's textual form and appends it. X509_add_ext stores a copy, so
// ext is freed here whether or not the add worked.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  // The subject certificate is passed in because "hash" is computed from its public key, so the
  // key must already be set on cert.
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// Issues a certificate for key. With null issuer and issuer_key it is self-signed; the two must be
// given together, or the issuer name and the signature would belong to different keys. Signing
// comes last because the signature covers all the fields set before it.
Result<Cert> MakeCert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert c(X509_new());
  if (!c) return SslError("X509_new");
  // X.509 versions are stored from zero, so 2 means version 3, the one that allows extensions.
  X509_set_version(c.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c.get()), serial);
  // Both times are relative to now: valid from one hour ago until 24 hours ahead.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 86400);
  X509_set_pubkey(c.get(), key);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("zorvex stand-in"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate takes its issuer name from its own subject, so the subject must be
  // filled in before this point.
  X509* iss = issuer ? issuer : c.get();
  X509_set_issuer_name(c.get(), X509_get_subject_name(iss));
  bool ok = true;
  if (ca) {
    ok = ok && AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    ok = ok && AddExt(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    ok = ok && AddExt(c.get(), iss, NID_basic_constraints, "critical,CA:FALSE");
    ok = ok && AddExt(c.get(), iss, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    ok = ok && AddExt(c.get(), iss, NID_ext_key_usage, "serverAuth");
  }
  ok = ok && AddExt(c.get(), iss, NID_subject_key_identifier, "hash");
  if (!ok) return SslError("adding certificate extensions");
  // X509_sign returns the signature's size, so zero is the failure value.
  if (X509_sign(c.get(), issuer_key ? issuer_key : key, EVP_sha256()) == 0) return SslError("X509_sign");
  return c;
}

template <class F>
Error WritePem(const std::string& path, F write) {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return Errorf("standin: test certificates: cannot create %q", path);
  bool ok = write(f);
  // Buffered bytes may reach the disk only at close, so a failing fclose counts as a failed write.
  if (std::fclose(f) != 0) ok = false;
  if (!ok) return Errorf("standin: test certificates: cannot write %q", path);
  return Error();
}

testutil::TempDir* g_cert_dir = nullptr;  // removed at exit

// The CA signs itself and then the server certificate. Its private key is not written to a file,
// so nothing more can be signed by this CA once the function returns.
Result<TestCertificates> MakeTestCerts() {
  g_cert_dir = new testutil::TempDir("standin");
  // Only the process that made them removes them: a child forked by a death test exits through
  // the same handlers while its parent still serves with these files.
  static const pid_t owner = ::getpid();
  // atexit takes a plain function pointer, so the lambda can't capture; that is why owner is
  // static.
  std::atexit([] {
    if (::getpid() == owner) delete g_cert_dir;
  });
  const std::string tmpl = g_cert_dir->path();
  Key ca_key(EVP_EC_gen("P-256"));
  Key srv_key(EVP_EC_gen("P-256"));
  if (!ca_key || !srv_key) return SslError("EVP_EC_gen");
  ZX_ASSIGN_OR_RETURN(Cert ca, MakeCert(ca_key.get(), "zorvex stand-in test CA", 1, nullptr, nullptr, true));
  ZX_ASSIGN_OR_RETURN(Cert srv, MakeCert(srv_key.get(), "127.0.0.1", 2, ca.get(), ca_key.get(), false));
  TestCertificates t{tmpl + "/ca.pem", tmpl + "/server.pem", tmpl + "/server.key"};
  ZX_RETURN_IF_ERROR(WritePem(t.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()) == 1; }));
  ZX_RETURN_IF_ERROR(WritePem(t.cert_file, [&](FILE* f) { return PEM_write_X509(f, srv.get()) == 1; }));
  ZX_RETURN_IF_ERROR(WritePem(t.key_file, [&](FILE* f) {
    // The null cipher writes the key unencrypted, so loading it needs no passphrase.
    return PEM_write_PrivateKey(f, srv_key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }));
  return t;
}

// ---- Matching ----

std::vector<std::string> SplitPath(std::string_view p) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    // Empty pieces are dropped, so "/v1//a/" and "v1/a" both give {"v1", "a"}. Patterns and
    // request paths are both split here, so extra slashes make no difference to matching.
    if (j > i) out.emplace_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Callers check first that the name is present; a present but empty value still fits "*".
bool ValueFits(const std::string& want, const std::string& got) { return want == "*" || want == got; }

std::string Sha256Hex(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; i++) {
    // High half first, so byte 0x3f becomes "3f" and the whole digest 64 characters.
    s += d[out[i] >> 4];
    s += d[out[i] & 15];
  }
  return s;
}

// Closes the connection without an answer (or cuts the answer where it stands).
using DropConnection = httpserver::AbortConnection;

}  // namespace

Result<TestCertificates> TestCerts() {
  static std::mutex mu;
  static std::optional<Result<TestCertificates>> made;
  std::lock_guard<std::mutex> l(mu);
  // The lock is held while the files are made, so concurrent first callers wait for one set. An
  // error is stored as well: later calls return it without trying again.
  if (!made) made.emplace(MakeTestCerts());
  return *made;
}

Error TrustTestCA() {
  ZX_ASSIGN_OR_RETURN(TestCertificates t, TestCerts());
  fs::ConfigEdit edit = fs::EditConfig();
  if (!edit->CaCert.empty() && edit->CaCert != t.ca_file) {
    // Copied before the edit is discarded, because the message still needs the value.
    const std::string set = edit->CaCert;
    edit.Discard();
    return Errorf("standin: --ca-cert is already set to %q", set);
  }
  edit->CaCert = t.ca_file;
  return Error();
}

bool IsSecretName(std::string_view name) {
  const std::string n = strings::ToLowerASCII(name);
  if (n == "token" || n == "code" || n == "key" || n == "sig" || n == "sid") return true;
  // Tested before the paging exception below, so "session_page_token" is secret through "session"
  // although it also contains "page".
  for (const char* part : {"auth", "cookie", "secret", "password", "passwd", "apikey", "api_key", "api-key",
                           "signature", "session"})
    if (n.find(part) != std::string::npos) return true;
  // Paging and sync tokens are positions, not secrets.
  if (n.find("token") != std::string::npos) {
    // "nextPageToken" is lower-cased and contains "page", so it stays readable in the log;
    // "access_token" contains none of these and is masked.
    for (const char* pos : {"page", "next", "continu", "cursor", "sync"})
      if (n.find(pos) != std::string::npos) return false;
    return true;
  }
  return false;
}

// ---- Reply ----

void Reply::JSON(int s, const jsonw::Json& j) {
  status = s;
  header.Set("Content-Type", "application/json");
  body = jsonw::Marshal(j).value_or("null");
  // BodySize and Serve prefer a blob to body, so one left from an earlier call would hide the new
  // text.
  blob.reset();
}

void Reply::Text(int s, std::string text, std::string content_type) {
  status = s;
  header.Set("Content-Type", std::move(content_type));
  body = std::move(text);
  blob.reset();
}

void Reply::Blob(std::shared_ptr<const std::string> b, std::string_view range) {
  // Read before b is moved from on the next line.
  const int64_t size = static_cast<int64_t>(b->size());
  blob = std::move(b);
  body.clear();
  status = 200;
  offset = 0;
  length = size;
  header.Set("Accept-Ranges", "bytes");
  if (range.empty()) return;
  auto bad = [&] {
    status = 416;
    header.Set("Content-Range", gofmt::Sprintf("bytes */%d", size));
    // body was cleared above, so without the blob BodySize is 0 and the 416 has headers only.
    blob.reset();
    length = -1;
  };
  // The program's own Range parser: one or no range, "bytes=" only.
  Result<fs::RangeOption> asked = fs::ParseRangeOption(range);
  // A range that can't be parsed, or that has neither bound, is answered 416 rather than ignored.
  if (!asked.ok() || (asked->Start < 0 && asked->End < 0)) return bad();
  int64_t start = 0, end = size - 1;
  if (asked->Start < 0) {
    // In the "-n" form End holds the count. For a 10-byte blob "-3" gives start 7 and end 9, so
    // length 3 and "bytes 7-9/10"; a count above the size serves the whole blob.
    start = std::max<int64_t>(0, size - asked->End);  // the last End bytes
  } else {
    start = asked->Start;
    // An end past the last byte is pulled back: "4-99" on 10 bytes serves 4 to 9.
    if (asked->End >= 0) end = std::min(end, asked->End);
  }
  // An empty blob ends here for every range, since start is at least 0 and size is 0.
  if (start >= size || end < start) return bad();
  status = 206;
  offset = start;
  length = end - start + 1;
  header.Set("Content-Range", gofmt::Sprintf("bytes %d-%d/%d", start, end, size));
}

int64_t Reply::BodySize() const {
  if (blob) return length >= 0 ? length : static_cast<int64_t>(blob->size()) - offset;
  return static_cast<int64_t>(body.size());
}

jsonw::Json Call::BodyJSON() const {
  jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
  // An unparsable body arrives as a discarded value and is handed on as a default Json.
  return j.is_discarded() ? jsonw::Json() : j;
}

std::map<std::string, std::string> Call::BodyForm() const {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : httpserver::ParseQuery(body).values)
    if (!v.empty()) out.emplace(k, v.front());
  return out;
}

// ---- Route ----

Route& Route::Query(std::string key, std::string value) {
  // Matchers add up and Serve requires all of them; a second call with the same key adds a
  // condition and doesn't replace the first.
  query_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Route& Route::Header(std::string key, std::string value) {
  header_.emplace_back(std::move(key), std::move(value));
  return *this;
}
Route& Route::Body(std::function<bool(const std::string&)> pred) {
  body_.push_back(std::move(pred));
  return *this;
}
Route& Route::BodyContains(std::string text) {
  // The closure owns its copy of the text, since the route outlives the caller's argument.
  return Body([t = std::move(text)](const std::string& b) { return b.find(t) != std::string::npos; });
}
Route& Route::Handle(HandlerFn fn) {
  fn_ = std::move(fn);
  return *this;
}

// ---- Faults ----

Fault Fault::TooManyRequests(int s, std::string body) {
  Fault f = Status(429, std::move(body));
  f.header.Set("Retry-After", std::to_string(s));
  return f;
}
Fault Fault::ExpiredToken(std::string body) { return Status(401, std::move(body)); }
Fault Fault::Forbidden(std::string reason) { return Status(403, std::move(reason)); }
// Setting status makes Serve answer without running the handler, so the request has no effect on
// what the handler would change.
Fault Fault::Status(int s, std::string body) {
  Fault f;
  f.status = s;
  f.body = std::move(body);
  return f;
}
Fault Fault::Delay(std::chrono::nanoseconds d) {
  Fault f;
  f.delay = d;
  return f;
}
Fault Fault::Drop() {
  Fault f;
  f.drop = true;
  return f;
}
Fault Fault::LoseAnswer() {
  Fault f;
  f.lose_answer = true;
  return f;
}
// Zero sends the headers and no body bytes; a negative n leaves the answer uncut.
Fault Fault::CutAfter(int64_t n) {
  Fault f;
  f.cut_after = n;
  return f;
}
Fault Fault::WrongLength(int64_t delta) {
  Fault f;
  f.length_delta = delta;
  return f;
}

// ---- Standin ----

Standin::Standin(Options o) : options_(std::move(o)) {}

Standin::~Standin() {
  // The server's handler holds a raw pointer to this object, so it has to stop before the other
  // members are destroyed. server_ is null when Start failed before the server came up.
  if (server_) server_->Shutdown(std::chrono::nanoseconds::zero());
  server_.reset();
}

Result<std::unique_ptr<Standin>> Standin::Start(Options options) {
  std::unique_ptr<Standin> s(new Standin(std::move(options)));
  httpserver::Options so;
  // Port 0 lets the system choose a free port, which is read back below.
  so.addresses = {"127.0.0.1:0"};
  so.max_handlers = s->options_.max_handlers;
  // The raw pointer stays good after Start returns: moving the unique_ptr doesn't move the
  // Standin.
  so.handler = [p = s.get()](httpserver::Request& req, httpserver::ResponseWriter& w) { p->Serve(req, w); };
  so.error_log = [](const std::string& line) {
    // Dropped connections are scripted; nothing else is logged by the server for a stand-in.
    (void)line;
  };
  const auto gci_snapshot = fs::GetConfig(); const auto& gci = *gci_snapshot;
  // A copy of its own, so the changes below don't reach the global configuration.
  s->ci_ = std::make_unique<fs::ConfigInfo>(gci);
  if (!s->options_.plain_http) {
    ZX_ASSIGN_OR_RETURN(TestCertificates t, TestCerts());
    so.cert_file = t.cert_file;
    so.key_file = t.key_file;
    s->ci_->CaCert = t.ca_file;
  }
  // Forced off even when the global configuration turns it on, so the client still checks the
  // certificate.
  s->ci_->InsecureSkipVerify = false;
  ZX_ASSIGN_OR_RETURN(s->server_, httpserver::Server::Start(std::move(so)));
  const std::string& addr = s->server_->addresses().front();
  s->port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
  s->url_ = (s->options_.plain_http ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(s->port_);
  // CaCert and InsecureSkipVerify must be settled in ci_ before the transport is built from it. An
  // error here destroys s, which stops the running server.
  ZX_ASSIGN_OR_RETURN(auto transport, fshttp::Transport::Build(*s->ci_));
  s->client_ = std::make_shared<fshttp::Client>(std::move(transport), false);
  return s;
}

Route& Standin::AddRoute(std::string name, std::string method, std::string pattern) {
  // Held by pointer, so the returned reference survives when routes_ grows and moves its elements.
  // Two routes with one name would share a counter and a fault table.
  auto r = std::make_unique<standin::Route>();
  r->name_ = std::move(name);
  r->method_ = std::move(method);
  r->segments_ = SplitPath(pattern);
  std::lock_guard<std::mutex> l(mu_);
  routes_.push_back(std::move(r));
  return *routes_.back();
}

void Standin::AddFault(const std::string& route, int call, standin::Fault fault, int n) {
  std::lock_guard<std::mutex> l(mu_);
  // With call 2 and n 3 the fault applies to calls 2, 3 and 4; an n below 1 counts as 1. A later
  // script for the same call replaces the earlier one.
  for (int i = 0; i < std::max(n, 1); i++) faults_[route][call + i] = fault;
}

void Standin::ClearFaults() {
  std::lock_guard<std::mutex> l(mu_);
  // Counters are kept, so faults added afterwards need numbers above the current Count to take
  // effect.
  faults_.clear();
}

int Standin::Count(const std::string& route) const {
  std::lock_guard<std::mutex> l(mu_);
  // The counter rises before the handler runs, so a call can be counted here while its log entry
  // is still to come.
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<LogEntry> Standin::Log() const {
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}

std::vector<LogEntry> Standin::Log(const std::string& route) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<LogEntry> out;
  for (const auto& e : log_)
    if (e.route == route) out.push_back(e);
  return out;
}

void Standin::ClearLog() {
  std::lock_guard<std::mutex> l(mu_);
  log_.clear();
}

Standin::Hosts Standin::ServiceHosts() const {
  // The values fill Hosts by position, so their order must follow the fields of the struct.
  return {url_ + "/api", url_ + "/upload", url_ + "/download", url_ + "/oauth/authorize", url_ + "/oauth/token"};
}

void Standin::Serve(httpserver::Request& req, httpserver::ResponseWriter& w) {
  LogEntry entry;
  entry.method = req.method();
  entry.path = req.path();
  {
    std::string q;
    // This masked text is for the log only; matchers and handlers see the real values through req.
    for (const auto& [k, vs] : req.query()) {
      for (const auto& v : vs) {
        if (!q.empty()) q += '&';
        q += k + "=" + (IsSecretName(k) ? std::string("XXXX") : v);
      }
    }
    entry.query = std::move(q);
  }
  for (const auto& [k, vs] : req.header().all())
    if (!vs.empty()) entry.headers[http::CanonicalHeaderKey(k)] = IsSecretName(k) ? "XXXX" : vs.front();

  // Moves entry into the log, so each way out of Serve calls it once and after the last change to
  // entry.
  auto finish_log = [&](int status) {
    entry.status = status;
    std::lock_guard<std::mutex> l(mu_);
    log_.push_back(std::move(entry));
    // Trims from the front: with max_log 10000, the 10001st entry pushes out the oldest.
    if (log_.size() > options_.max_log) log_.erase(log_.begin(), log_.begin() + (log_.size() - options_.max_log));
  };

  Call call;
  call.req = &req;
  // A declared length over the limit is refused before any of the body is read.
  if (req.content_length() > options_.max_body_bytes) {
    finish_log(413);
    httpserver::WriteError(w, "standin: request body too large", 413);
    return;
  }
  {
    // Chunked bodies declare no length: the bound is kept while reading.
    std::string body;
    std::string buf(64 << 10, '\0');
    Error err;
    for (;;) {
      io::IoResult r = req.body().Read({reinterpret_cast<std::byte*>(buf.data()), buf.size()});
      // Appended before the error is looked at, so bytes delivered together with the end of the
      // body are kept. A body of exactly max_body_bytes passes.
      body.append(buf.data(), r.n);
      if (static_cast<int64_t>(body.size()) > options_.max_body_bytes) {
        finish_log(413);
        httpserver::WriteError(w, "standin: request body too large", 413);
        return;
      }
      if (r.err) {
        if (r.err != io::ErrEOF()) err = r.err;
        break;
      }
    }
    if (err) {
      finish_log(400);
      httpserver::WriteError(w, "standin: reading the request body: " + err.Message(), 400);
      return;
    }
    call.body = std::move(body);
  }
  // Requests refused above are logged with size 0 and an empty hash.
  entry.body_size = static_cast<int64_t>(call.body.size());
  entry.body_sha256 = Sha256Hex(call.body);

  // Routes are set up before requests arrive (see AddRoute), so the list is read without the lock
  // except for its size.
  size_t nroutes;
  {
    std::lock_guard<std::mutex> l(mu_);
    nroutes = routes_.size();
  }
  const standin::Route* match = nullptr;
  const std::vector<std::string> segs = SplitPath(req.path());
  for (size_t ri = 0; ri < nroutes && match == nullptr; ri++) {
    const standin::Route* r;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The lock covers the vector, which may reallocate; the Route it points to stays in place
      // and can be used after unlocking.
      r = routes_[ri].get();
    }
    if (r->method_ != "*" && r->method_ != req.method()) continue;
    // Fresh for each route, so captures from a route that fails later on don't reach the handler.
    std::map<std::string, std::string> vars;
    bool ok = true;
    size_t i = 0;
    for (; i < r->segments_.size() && ok; i++) {
      const std::string& p = r->segments_[i];
      if (p == "*" && i + 1 == r->segments_.size()) {
        std::string rest;
        for (size_t j = i; j < segs.size(); j++) rest += (rest.empty() ? "" : "/") + segs[j];
        vars["*"] = rest;
        i = segs.size();
        break;
      }
      if (i >= segs.size()) {
        ok = false;
      } else if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
        vars[p.substr(1, p.size() - 2)] = segs[i];
      } else if (p != segs[i]) {
        ok = false;
      }
    }
    // Rejects paths longer than the pattern: two segments against three leave i at 2.
    if (!ok || i != segs.size()) continue;
    for (const auto& [k, v] : r->query_) {
      auto it = req.query().find(k);
      // Only the first value of a repeated parameter is compared.
      if (it == req.query().end() || it->second.empty() || !ValueFits(v, it->second.front())) ok = false;
    }
    for (const auto& [k, v] : r->header_)
      if (!req.header().Has(k) || !ValueFits(v, req.header().Get(k))) ok = false;
    for (const auto& pred : r->body_)
      if (!pred(call.body)) ok = false;
    if (!ok) continue;
    match = r;
    call.vars = std::move(vars);
  }

  if (match == nullptr) {
    finish_log(404);
    httpserver::WriteError(w, gofmt::Sprintf("standin: no route for %s %s", req.method(), req.path()), 404);
    return;
  }

  std::optional<standin::Fault> fault;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Counting and fault lookup share one lock, so concurrent calls get different numbers and a
    // fault goes to exactly the call it was scripted for. The fault is copied out, so ClearFaults
    // can't pull it away mid-request.
    call.number = ++counts_[match->name_];
    auto fr = faults_.find(match->name_);
    if (fr != faults_.end()) {
      auto fc = fr->second.find(call.number);
      if (fc != fr->second.end()) fault = fc->second;
    }
  }
  call.route = match->name_;
  entry.route = match->name_;
  entry.number = call.number;
  entry.faulted = fault.has_value();

  // Fault fields act in the order of the code: delay, drop, status, then those that need the
  // handler to have run. A delay combined with a status therefore waits and then sends that
  // status.
  if (fault && fault->delay.count() > 0) {
    if (req.context().SleepFor(fault->delay)) {
      finish_log(0);
      throw DropConnection{};
    }
  }
  if (fault && fault->drop) {
    finish_log(0);
    throw DropConnection{};
  }
  if (fault && fault->status) {
    for (const auto& [k, vs] : fault->header.all())
      for (const auto& v : vs) w.header().Add(k, v);
    if (!w.header().Has("Content-Type")) w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.header().Set("Content-Length", std::to_string(fault->body.size()));
    w.WriteHeader(*fault->status);
    w.WriteString(fault->body).Ignore();
    finish_log(*fault->status);
    return;
  }

  if (match->fn_) match->fn_(call);
  // Checked after the handler, so its changes stand although the client sees only a broken
  // connection.
  if (fault && fault->lose_answer) {
    finish_log(0);
    throw DropConnection{};
  }
  Reply& rep = call.reply;
  const int64_t size = rep.BodySize();
  int64_t send = size;
  int64_t declared = size;
  // For a 100-byte body and cut_after 10, Content-Length stays 100 and 10 bytes are sent.
  if (fault && fault->cut_after >= 0) send = std::min(size, fault->cut_after);
  if (fault && fault->length_delta != 0) {
    // For a 100-byte body, +5 declares 105 and sends 100, while -30 declares and sends 70. The
    // result can't go below 0, and it overrides a cut_after set on the same fault.
    declared = std::max<int64_t>(0, size + fault->length_delta);
    send = std::min(size, declared);
  }
  for (const auto& [k, vs] : rep.header.all())
    for (const auto& v : vs) w.header().Add(k, v);
  // HTTP gives these statuses no body, so neither a computed length nor data is sent for them.
  const bool bodyless = rep.status < 200 || rep.status == 204 || rep.status == 304;
  // A HEAD answer may declare the length of the body a GET would get (a forwarded answer does).
  const bool head_length = req.method() == "HEAD" && size == 0 && rep.header.Has("Content-Length");
  // Set replaces a length the handler put in its headers, except for a HEAD reply with an empty
  // body, where the handler's value stands.
  if (!bodyless && !head_length) w.header().Set("Content-Length", std::to_string(declared));
  w.WriteHeader(rep.status);
  // Logged before the body is written, so a client that has read a non-empty body to its end finds
  // the entry in Log.
  finish_log(rep.status);
  if (bodyless || req.method() == "HEAD") return;
  // offset applies only to a blob; text is sent from its start.
  const char* data = rep.blob ? rep.blob->data() + rep.offset : rep.body.data();
  // Large blobs go out in pieces so the writer never buffers them whole.
  constexpr int64_t kPiece = 1 << 20;
  for (int64_t done = 0; done < send;) {
    int64_t n = std::min(kPiece, send - done);
    // A failed write ends the answer quietly; the log already holds the status that was sent.
    if (w.Write({reinterpret_cast<const std::byte*>(data + done), static_cast<size_t>(n)}).err) return;
    done += n;
  }
}

}  // namespace zorvex::standin

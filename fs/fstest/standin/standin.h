#pragma once
// The stand-in kit: a local HTTPS (or plain HTTP) server on 127.0.0.1 and a free port that a cloud
// backend's tests point the backend at, so that they speak the service's wire records without the
// service. A backend's stand-in is only its routes and records; this kit gives the rest: routing
// by method and path pattern with query, header and body matchers, a request log with secrets
// masked, counters per route, scripted faults per route and call number, a shared in-memory
// object/folder store (store.h) and an OAuth 2 token endpoint (oauth.h).
//
//   auto s = standin::Standin::Start({}).value();            // HTTPS, test CA made at start
//   s->AddRoute("list", "GET", "/v1/folders/{id}/items")
//       .Query("limit", "*")
//       .Handle([&](standin::Call& c) { c.reply.JSON(200, ...); });
//   s->AddFault("list", 2, standin::Fault::TooManyRequests(1));  // the 2nd call gets a 429
//   auto client = s->HTTPClient();                            // trusts the test CA, checks on
//   ... rest::NewClient(client)->SetRoot(s->URL() + "/v1") ...
//   EXPECT_EQ(s->Count("list"), 2);
//
// TLS: one test CA and one server certificate for 127.0.0.1 (and "localhost") are made with
// OpenSSL once per process, in a temporary directory removed at exit, and shared by every
// stand-in of the process, because the program's shared transport reads its CA setting
// (ConfigInfo::CaCert, "--ca-cert") once. TrustTestCA() puts the CA into GetConfig() so the
// shared transport the backend under test builds trusts the stand-in; certificate checks stay on.
//
// Routes are tried in the order added; the first whose method, pattern and matchers all fit
// handles the request. Unmatched requests get 404 with the body "standin: no route for METHOD
// PATH" and are logged with the route name "" so tests see what the backend asked for.
//
// Thread-safety: faults may be added and the log and counters read from any thread while requests
// are served; routes are set up before (see AddRoute). Handlers run on the server's handler
// threads, concurrently.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/server.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::standin {

// The files of the process's test CA and server certificate (PEM).
struct TestCertificates {
  std::string ca_file;    // the CA certificate: what clients trust
  std::string cert_file;  // the server certificate (SAN IP:127.0.0.1, DNS:localhost)
  std::string key_file;   // its private key
};
// Makes them on first call (P-256 keys, valid for a day); later calls return the same files.
// Errors: "standin: test certificates: <what OpenSSL or the file system said>".
Result<TestCertificates> TestCerts();

// Sets GetConfig()->CaCert to the test CA, so that the shared transport (fshttp::NewTransport),
// once built, trusts stand-ins. Call before anything builds the shared transport (it reads the
// setting once); an earlier, different CaCert is an error
// ("standin: --ca-cert is already set to %q"). Idempotent.
Error TrustTestCA();

// What a stand-in answers: a status, headers and a body. The body is either text or a shared,
// immutable blob served from offset for length bytes (ranged reads of stored objects, no copy).
struct Reply {
  int status = 200;
  http::Header header;
  std::string body;
  std::shared_ptr<const std::string> blob;
  int64_t offset = 0;
  int64_t length = -1;  // with blob: -1 to its end

  // Status and JSON body with "Content-Type: application/json".
  void JSON(int status, const jsonw::Json& j);
  // Status and text body with the given content type.
  void Text(int status, std::string text, std::string content_type = "text/plain; charset=utf-8");
  // Serves blob (200), or the part a "Range: bytes=..." header asks for (206 with Content-Range;
  // 416 when it lies outside). Forms: "a-b", "a-", "-n"; one range only.
  void Blob(std::shared_ptr<const std::string> blob, std::string_view range_header = {});
  // The size of the body this reply sends.
  int64_t BodySize() const;
};

// One request as a handler sees it, with its whole body already read (bounded by
// Options::max_body_bytes), the values captured from the path pattern, and the reply to fill.
struct Call {
  httpserver::Request* req = nullptr;
  std::string route;                         // the name of the route that matched
  int number = 0;                            // its call number on that route, from 1
  std::map<std::string, std::string> vars;   // "{id}" captures, "*" for a trailing wildcard
  std::string body;
  Reply reply;

  std::string Var(const std::string& k) const {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  }
  std::string Query(std::string_view k) const { return req->QueryValue(k); }
  std::string Header(std::string_view k) const { return req->header().Get(k); }
  // The body parsed as JSON; a null value when it is not JSON.
  jsonw::Json BodyJSON() const;
  // The body parsed as a form ("a=1&b=2"), first values.
  std::map<std::string, std::string> BodyForm() const;
};

using HandlerFn = std::function<void(Call&)>;

// A route: a method ("*" for any), a path pattern and matchers. Pattern segments are literal
// text, "{name}" (one segment, captured, percent-decoded) or a final "*" (the rest of the path,
// captured as "*"). Built by Standin::Route and changed in place until the handler is set.
class Route {
 public:
  // The query parameter must be present; value "*" takes any value, otherwise it must be equal.
  Route& Query(std::string key, std::string value);
  // The header must be present; as for Query.
  Route& Header(std::string key, std::string value);
  // The body must satisfy pred.
  Route& Body(std::function<bool(const std::string&)> pred);
  // The body must contain text.
  Route& BodyContains(std::string text);
  // What the route answers. Without a handler a matched route answers 200 with no body.
  Route& Handle(HandlerFn fn);

 private:
  friend class Standin;
  std::string name_, method_;
  std::vector<std::string> segments_;
  std::vector<std::pair<std::string, std::string>> query_, header_;
  std::vector<std::function<bool(const std::string&)>> body_;
  HandlerFn fn_;
};

// A scripted fault: what one call of a route gets instead of (or before) its normal answer.
struct Fault {
  // A status with a body (and headers) in place of the answer.
  std::optional<int> status;
  std::string body;
  http::Header header;
  // A wait before anything else happens (the normal answer follows unless another field is set).
  std::chrono::nanoseconds delay{0};
  // The connection is closed without an answer.
  bool drop = false;
  // The request is handled (what it does is done), then the connection is closed before any of
  // the answer is sent: an answer lost on the way back.
  bool lose_answer = false;
  // The normal answer is sent with its full Content-Length but only this many body bytes, then the
  // connection is closed.
  int64_t cut_after = -1;
  // The normal answer's Content-Length is off by this much: above zero the body falls short of it
  // (the connection is then closed), below zero only the declared, shorter body is sent, a
  // well-framed answer shorter than the record it belongs to.
  int64_t length_delta = 0;

  // 429 with "Retry-After: <seconds>" and body "rate limit exceeded".
  static Fault TooManyRequests(int retry_after_seconds, std::string body = "rate limit exceeded");
  // 401 with body "expired token" (or the service's own words).
  static Fault ExpiredToken(std::string body = "expired token");
  // 403 with the reason as body.
  static Fault Forbidden(std::string reason);
  // Any status (500, 503 …) with a body.
  static Fault Status(int status, std::string body = {});
  static Fault Delay(std::chrono::nanoseconds d);
  static Fault Drop();
  static Fault LoseAnswer();
  static Fault CutAfter(int64_t n);
  static Fault WrongLength(int64_t delta);
};

// One logged request.
struct LogEntry {
  std::string route;   // the route that matched; empty when none did
  int number = 0;      // its call number on that route
  std::string method;
  std::string path;    // decoded
  std::string query;   // "a=1&b=2" in key order, secret values replaced by "XXXX"
  std::map<std::string, std::string> headers;  // canonical names, first values, secrets "XXXX"
  int64_t body_size = 0;
  std::string body_sha256;  // lower-case hex of the request body
  int status = 0;           // what was answered (0 for a dropped connection)
  bool faulted = false;     // a scripted fault applied
};

// Whether a header or parameter name carries a secret, compared without letter case: names
// containing "auth" (Authorization, X-Auth-Token), "cookie", "secret", "password", "passwd",
// "apikey", "api_key", "api-key", "signature" or "session"; names equal to "token", "code", "key",
// "sig" or "sid" (a session ID); other names containing "token" unless they name a position ("page", "next",
// "continu", "cursor", "sync": page_token, nextPageToken).
bool IsSecretName(std::string_view name);

struct Options {
  bool plain_http = false;  // serve plain HTTP instead of HTTPS
  int64_t max_body_bytes = 64 << 20;  // larger request bodies are answered 413
  int max_handlers = 32;
  // The most log entries kept (oldest dropped first); counters are never dropped.
  size_t max_log = 10000;
};

class Standin {
 public:
  // Starts a server on 127.0.0.1 and a free port. Errors: TestCerts's, the server's.
  static Result<std::unique_ptr<Standin>> Start(Options options);
  // Stops the server; requests in progress are cut.
  ~Standin();
  Standin(const Standin&) = delete;
  Standin& operator=(const Standin&) = delete;

  // "https://127.0.0.1:PORT" (or http).
  const std::string& URL() const { return url_; }
  int Port() const { return port_; }
  bool TLS() const { return !options_.plain_http; }

  // Adds a route named name (names must be unique; counters and faults use them). The returned
  // reference stays valid for the stand-in's life. Add and finish routes (matchers, Handle) before
  // requests are sent that could reach them: routes are read without a lock while serving.
  standin::Route& AddRoute(std::string name, std::string method, std::string pattern);

  // Scripts fault for call number call (from 1) of the named route, and for n-1 more calls after it.
  void AddFault(const std::string& route, int call, standin::Fault fault, int n = 1);
  // Removes every scripted fault.
  void ClearFaults();

  // Calls of the route so far (faulted ones included).
  int Count(const std::string& route) const;
  // A copy of the log, oldest first.
  std::vector<LogEntry> Log() const;
  // The log entries of one route.
  std::vector<LogEntry> Log(const std::string& route) const;
  void ClearLog();

  // An HTTP client for this stand-in: a transport of its own, built from a copy of GetConfig()
  // with the test CA as CaCert (checks on). For tests of the kit and of clients that take a Doer.
  std::shared_ptr<fshttp::Client> HTTPClient() const { return client_; }

  // The service hosts a backend's implementation settings point at in a test: every one is this
  // stand-in, under a path prefix of its own so routes can tell them apart.
  struct Hosts {
    std::string api;       // URL()+"/api"
    std::string upload;    // URL()+"/upload"
    std::string download;  // URL()+"/download"
    std::string auth;      // URL()+"/oauth/authorize"
    std::string token;     // URL()+"/oauth/token"
  };
  Hosts ServiceHosts() const;

 private:
  struct Faults;
  explicit Standin(Options o);
  void Serve(httpserver::Request& req, httpserver::ResponseWriter& w);

  Options options_;
  std::string url_;
  int port_ = 0;
  std::unique_ptr<fs::ConfigInfo> ci_;
  std::shared_ptr<fshttp::Client> client_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<standin::Route>> routes_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::map<int, standin::Fault>> faults_;
  std::vector<LogEntry> log_;
  std::unique_ptr<httpserver::Server> server_;  // last: stopped first
};

}  // namespace zorvex::standin

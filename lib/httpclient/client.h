#pragma once
// The program's HTTP/1.1 client.
//
// A `Client` sends `Request`s and returns `Response`s whose bodies stream from the connection while
// the caller reads them. It speaks HTTP/1.1 only (over TLS for https), keeps idle connections for
// reuse, follows redirects under a policy, and lets two hooks see every request before it is sent
// and every response (or failure) after it arrives, including each step of a redirect chain.
//
// Errors of `Do` name the method and the URL: `Get "http://127.0.0.1:1/x": dial tcp 127.0.0.1:1:
// connect: connection refused`. The cause stays reachable: refused and reset connections carry
// `errors::Errno(ECONNREFUSED)` / `errors::Errno(ECONNRESET)`, time-outs answer Timeout() true, and a
// context that ends first gives its own error (`ErrCanceled`, `ErrDeadlineExceeded`).
//
// Thread-safety: a `Client` is used by many threads at once; `Request` and `Response` are plain
// values owned by one thread at a time; a response body is read by one thread at a time (not
// necessarily the one that called `Do`).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "lib/http/status.h"
#include "lib/httpclient/proxy.h"
#include "lib/io/io.h"

namespace zorvex::httpclient {

namespace internal {
class Share;
struct ClientState;
}  // namespace internal

struct Request;

// Decides about one redirect. `next` is the request about to be sent (its method, URL, header and
// body may be changed); `via` holds the requests already sent, oldest first (their bodies are gone).
// No error: follow. ErrUseLastResponse(): stop and return the redirect response itself, body unread,
// with no error. Any other error: `Do` fails with it (wrapped with the method and the next URL).
using RedirectPolicy = std::function<Error(Request& next, const std::vector<Request>& via)>;

// "use last response": a redirect policy's way to stop at the redirect response.
Error ErrUseLastResponse();
// A policy that never follows a redirect: the redirect response is returned as it is.
RedirectPolicy NoRedirects();
// The default policy: follow at most 10 redirects, then fail with "stopped after 10 redirects".
Error DefaultRedirectPolicy(Request& next, const std::vector<Request>& via);

struct Request {
  // Empty means GET.
  std::string method = "GET";
  // Absolute http or https URL, already escaped. Sent as given: dot segments and double slashes
  // in the path are kept.
  std::string url;
  // Sent as given, each value on its own line; an empty value is sent as an empty value. A "Host"
  // entry replaces the URL's host on the wire. "Content-Length" and "Transfer-Encoding" entries are
  // ignored: the framing comes from `body` and `content_length`.
  http::Header header;
  // The request body, read while the request is sent; none for no body. When it is also an
  // io::Seeker it can be sent again (after a 307/308 redirect or when a kept-alive connection turns
  // out to be dead), rewound to where it stood when `Do` was called.
  std::unique_ptr<io::Reader> body;
  // With a body: its length (exactly that many bytes are sent; a body that ends early fails the
  // request with "http: ContentLength=N with Body length M"), or -1 when unknown, which sends the
  // body chunked. Without a body it is ignored; POST, PUT and PATCH without a body send
  // "Content-Length: 0".
  int64_t content_length = -1;
  // Ask the server to close the connection after this exchange, and do not reuse it.
  bool close = false;
  // The bodies of this exchange carry secrets (a password, a security token): request and response
  // dumps leave them out unless auth dumps are asked for.
  bool secret = false;
  // When set, replaces the client's redirect policy for this request.
  RedirectPolicy redirect;
};

struct Response {
  int status_code = 0;
  // The status code and its reason phrase, "404 Not Found"; the standard phrase when the server
  // sent none.
  std::string status;
  // "HTTP/1.1" or "HTTP/1.0".
  std::string proto;
  // As received, each line once (trailers are not included). When the client decompressed the
  // body itself, "Content-Encoding" and "Content-Length" are removed.
  http::Header header;
  // From "Content-Length", or -1 when unknown (chunked, until close, or decompressed).
  int64_t content_length = -1;
  // True when the client asked for gzip itself and decompresses the body transparently.
  bool uncompressed = false;
  // The URL of the request that produced this response (after redirects).
  std::string url;
  // The method of that request.
  std::string method;
  // Never null. Streams from the connection; ends with io::ErrEOF. A body that stops short gives
  // io::ErrUnexpectedEOF, a stalled one a time-out, a cancelled context its error. Close frees the
  // connection (kept for reuse when the body was read to its end); reading after Close gives
  // ErrBodyClosed(). Destroying the body closes it.
  std::unique_ptr<io::ReadCloser> body;
};

// "http: read on closed response body".
Error ErrBodyClosed();
// "i/o timeout": no data moved within the idle time-out, or the connection could not be set up in
// time. Timeout() and Temporary() true. Reached through the returned error's causes.
Error ErrIOTimeout();

// The error of `Do`: "Op \"URL\": cause", Op being the method with only its first letter upper case
// ("Get", "Put"). Timeout() and Temporary() answer for the first cause that offers them.
class URLError : public ErrorNode {
 public:
  URLError(std::string op, std::string url, Error err) : op_(std::move(op)), url_(std::move(url)), err_(std::move(err)) {}
  std::string Message() const override;
  Error Next() const override { return err_; }
  std::optional<bool> Timeout() const override;
  std::optional<bool> Temporary() const override;
  const std::string& op() const { return op_; }
  const std::string& url() const { return url_; }
  const Error& err() const { return err_; }

 private:
  std::string op_, url_;
  Error err_;
};

// A cookie store following RFC 6265 with the public-suffix list (no cookie is accepted for a public
// suffix). Every client given the same jar shares its cookies. Thread-safe.
class CookieJar {
 public:
  static std::shared_ptr<CookieJar> New();
  const std::shared_ptr<internal::Share>& share() const { return share_; }

 private:
  explicit CookieJar(std::shared_ptr<internal::Share> s) : share_(std::move(s)) {}
  std::shared_ptr<internal::Share> share_;
};

// Called with each request just before it is sent (each step of a redirect chain too), in the
// thread that called `Do`, after the client's defaults (User-Agent, Accept-Encoding) were added. It
// may change the request or wait (honouring ctx); an error ends `Do` with it. The body may be
// replaced (BufferBody does so to log it); RequestHead shows the request as it will be sent.
using RequestHook = std::function<Error(const Context& ctx, Request& req)>;
// Called after each exchange with the request that was sent (its body already handed to the
// transfer) and the response, body unread, or the error. It may replace the response body
// (BufferBody does so to log it) or the result.
using ResponseHook = std::function<void(const Context& ctx, const Request& req, Result<Response>& res)>;

struct Options {
  // Limit on setting up a connection, TLS handshake included; 0 for none.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(60);
  // An exchange on which no byte moves for this long, once its connection is set up, fails with a
  // time-out (waiting for the response headers included; time in which the caller does not read
  // the body does not count). 0 for none.
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(5);
  // How long a request with "Expect: 100-continue" waits for the interim response before sending
  // its body anyway. The client never adds that header itself.
  std::chrono::nanoseconds expect_continue_timeout = std::chrono::seconds(1);

  // TLS. Server certificates are checked against the system's roots unless `ca_file` names a PEM
  // file, whose certificates then replace them; `insecure_skip_verify` turns checking off.
  bool insecure_skip_verify = false;
  std::string ca_file;
  // A PEM certificate and its PEM key, offered as the only client certificate; both or neither.
  std::string client_cert;
  std::string client_key;

  // Proxies. When not set, ProxyConfig::FromEnvironment() is read when the client is made. An empty
  // ProxyConfig connects directly.
  std::optional<ProxyConfig> proxy;
  // Cookies are kept and sent only when a jar is given.
  std::shared_ptr<CookieJar> cookie_jar;
  // Local IP address for outgoing connections (any port); empty for the system's choice.
  std::string bind_address;
  // Unless set, requests without their own "Accept-Encoding" (and without "Range", and not HEAD)
  // ask for gzip, and gzip responses are decompressed transparently.
  bool disable_compression = false;
  // Null: DefaultRedirectPolicy.
  RedirectPolicy redirect;
  // Sent as "User-Agent" by requests that have none; empty sends none.
  std::string user_agent;

  RequestHook on_request;
  ResponseHook on_response;

  // Idle connections kept for reuse, per host and in all, and how long one may stay idle.
  int max_idle_per_host = 26;
  int max_idle = 52;
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(60);
};

class Client {
 public:
  // Checks the options (TLS files through CheckCAFile and CheckClientCertificate, whose errors are
  // returned as they are; the bind address must be an IP address).
  static Result<std::shared_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns once the final response's headers have arrived (1xx responses are
  // skipped; redirects are followed as the policy says). The caller must close or destroy the body.
  // ctx governs the whole exchange, body included. A non-2xx status is not an error.
  Result<Response> Do(const Context& ctx, Request req) const;

  // Closes the connections kept for reuse; connections in use are not affected.
  void CloseIdleConnections() const;

  const Options& options() const;

 private:
  explicit Client(std::shared_ptr<internal::ClientState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::ClientState> s_;
};

// The reason phrase of a status code (shared with the rest of the program).
using http::StatusText;

// The request line and headers as `Do` sends them for req: "PUT /path?q HTTP/1.1", "Host", the
// header entries, the framing header ("Content-Length: N" or "Transfer-Encoding: chunked"), each
// line ending in CRLF, then an empty line. Cookies from a jar are added later and not shown.
std::string RequestHead(const Request& req);
// The status line and headers: "HTTP/1.1 200 OK", the header entries, then an empty line.
std::string ResponseHead(const Response& resp);

// Read the whole body into memory and put an in-memory body with the same bytes in its place, so
// that it can be logged and still sent or read. A request body of known length is read up to that
// length. On a read error the new body gives the bytes read and then that error, and the error is
// returned. No body gives an empty text.
Result<std::string> BufferBody(Request& req);
Result<std::string> BufferBody(Response& resp);

}  // namespace zorvex::httpclient

#pragma once
// The program's HTTP transport: one per process, built from the global settings, through which
// every backend that speaks HTTP sends its requests.
//
//   std::shared_ptr<fshttp::Client> client = fshttp::NewClient(*fs::GetConfig());
//   Result<httpclient::Response> resp = client->Do(ctx, std::move(req));
//
// The transport applies the connect and I/O time-outs (--contimeout, --timeout), the local bind
// address (--bind), the TLS options (--no-check-certificate, --ca-cert, --client-cert,
// --client-key), the idle-connection limits and the proxy from the environment (HTTP_PROXY,
// HTTPS_PROXY, NO_PROXY, also in lower case). For every request, each step of a redirect chain
// included, it:
//   1. waits for the transaction-rate limiter (--tpslimit) when one was started;
//   2. sets "User-Agent" to --user-agent, replacing the caller's value;
//   3. calls the request filter, when one is installed;
//   4. with --dump headers, bodies, requests, responses or auth, writes the request to the log at
//      DEBUG (the body too with bodies or requests; the values of "Authorization",
//      "X-Auth-Token", "X-Auth-Key", "X-Storage-Token", "X-Subject-Token", "Cookie" and "Set-Cookie"
//      are hidden unless auth is given), then the response or the error (the body
//      too with bodies or responses);
//   5. after a successful exchange, warns once per host (NOTICE) when the server's "Date" is more
//      than five minutes away from the local clock.
// It speaks HTTP/1.1 only (over TLS for https) and asks for gzip unless --no-gzip-encoding.
//
// Anything that sends requests is a `Doer`: the program's `Client`, or a wrapper around one (one
// that adds authorisation, say). The REST client and the OAuth client take a `Doer`.
//
// Thread-safety: everything here may be used from many threads at once. The request filter runs
// in the thread that sends the request.
#include <functional>
#include <memory>
#include <string>

#include "fs/config_info.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/rate/rate.h"

namespace zorvex::fshttp {

// Sends a request and returns the final response (redirects followed as its policy says, or as
// the request's own `redirect` says). A status outside 2xx is not an error. The caller closes the
// response body.
class Doer {
 public:
  virtual ~Doer() = default;
  virtual Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const = 0;
};

// A Doer made of a function, for wrappers and tests.
class DoerFunc : public Doer {
 public:
  using Func = std::function<Result<httpclient::Response>(const Context&, httpclient::Request)>;
  explicit DoerFunc(Func f) : f_(std::move(f)) {}
  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    return f_(ctx, std::move(req));
  }

 private:
  Func f_;
};

// Declares query parameters whose values are credentials (a shared-access signature's "sig", an
// API key, a session id), as the backends that send them do at registration. Dumps without "auth"
// show "XXXX" in place of their values in the request line, and the errors of requests sent
// through the transport name the URL with them masked. Declared from the start: "X-Amz-Signature"
// and "X-Amz-Security-Token" (presigned URLs). Names match exactly. Thread-safe.
void AddSecretQueryKeys(std::initializer_list<std::string_view> keys);

// Declares a credential's value that travels outside query keys and headers (a session ID that a
// service takes in URL paths and request bodies): dumps without "auth" show "XXXX" in its place
// wherever it stands (request lines, headers and bodies), and so do the errors of requests sent
// through the transport. Values shorter than 8 bytes are not taken (they would mask ordinary
// text). Values stay declared for the process's life. Thread-safe.
void AddSecretValue(std::string_view value);

// Declares a path element after which a credential stands (a temporary link's "/templink/"):
// dumps without "auth" show "XXXX" for the text after it, up to the next "/", "?", "#", "&",
// blank, quote, backslash or line end, wherever it stands (request lines, headers and bodies, also
// with its slashes escaped as "\/" in JSON), and so do the errors of requests sent through the
// transport. Markers stay declared for the process's life. Thread-safe.
void AddSecretPathMarker(std::string_view marker);

// text (a URL, a request line, an error message) with the value of every declared query key that
// follows a "?" or "&" replaced by "XXXX", up to the next "&", "#", blank, quote or line end, and
// every declared secret value and the text after every declared path marker replaced by "XXXX".
std::string MaskSecretQuery(std::string text);

// Called with every request the transport sends, after the User-Agent is set and before it is
// dumped and sent; it may change the request.
using RequestFilter = std::function<void(httpclient::Request& req)>;

namespace internal {
struct TransportState;
}

class Transport {
 public:
  // A transport of its own, built from ci as NewTransport builds the shared one; for tools and
  // tests that need settings of their own. ci is read again whenever a connection setting may have
  // changed (ConnectTimeout, BindAddr, Timeout: changes of these reach new connections, the rest
  // stays as built), so it must outlive the transport, and the caller changes it only while no
  // request is under way.
  // Errors (the program stops with them when the shared transport is built):
  //   "Both --client-cert and --client-key must be set"
  //   "Failed to load --client-cert/--client-key pair: %v"
  //   "Failed to read --ca-cert: %v"
  //   "Failed to add certificates from --ca-cert"
  static Result<std::shared_ptr<Transport>> Build(const fs::ConfigInfo& ci);
  // As Build, with the settings read at dial time taken from dial_settings() (called once per
  // request, from any thread) rather than from ci; ci is only read during the call.
  using SettingsSource = std::function<std::shared_ptr<const fs::ConfigInfo>()>;
  static Result<std::shared_ptr<Transport>> Build(const fs::ConfigInfo& ci, SettingsSource dial_settings);

  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Installs the request filter (replacing an earlier one; an empty function removes it). The
  // shared transport is shared by every client, so its filter sees every request of the process.
  void SetRequestFilter(RequestFilter filter);

  // One exchange through the transport (the steps above): a redirect is returned as it is.
  Result<httpclient::Response> RoundTrip(const Context& ctx, httpclient::Request req) const;

  // Sends req through the transport, following redirects as req.redirect says (the standard
  // policy, at most 10, when it has none); each step goes through the steps above. With cookies
  // set, the process-wide cookie jar keeps and sends cookies.
  Result<httpclient::Response> Send(const Context& ctx, httpclient::Request req, bool cookies) const;

  // Closes the idle connections kept for reuse.
  void CloseIdleConnections() const;

  // As built: --dump and --user-agent.
  fs::DumpFlags dump() const;
  const std::string& user_agent() const;

 private:
  explicit Transport(std::shared_ptr<internal::TransportState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::TransportState> s_;
};

// The process-wide transport. The first call builds it from ci (bad certificate settings stop the
// program with exit status 1 and one of the messages of Transport::Build); every later call
// returns the same transport and ignores its argument. Its settings read at dial time
// (ConnectTimeout, BindAddr, Timeout) are those published at that moment (fs::GetConfig()), so
// later changes reach new connections. Pass the settings in force (*fs::GetConfig()).
std::shared_ptr<Transport> NewTransport(const fs::ConfigInfo& ci);

// The program's HTTP client: sends through a transport, with the process-wide cookie jar when
// made with cookies. It follows redirects by the standard policy and sets no overall time limit.
class Client : public Doer {
 public:
  Client(std::shared_ptr<Transport> transport, bool cookies)
      : transport_(std::move(transport)), cookies_(cookies) {}
  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    return transport_->Send(ctx, std::move(req), cookies_);
  }
  const std::shared_ptr<Transport>& transport() const { return transport_; }
  bool cookies() const { return cookies_; }

 private:
  std::shared_ptr<Transport> transport_;
  bool cookies_;
};

// A client over NewTransport(ci), with the process-wide cookie jar when ci.Cookie (--use-cookies)
// is set.
std::shared_ptr<Client> NewClient(const fs::ConfigInfo& ci);

// The process-wide cookie jar (RFC 6265, no cookies for public suffixes).
const std::shared_ptr<httpclient::CookieJar>& CookieJar();

// Starts the transaction-rate limiter from the settings in force (fs::GetConfig()), once; called when the configuration is
// first loaded. With TPSLimit (--tpslimit) above 0 it limits every request of the process to that
// rate with a burst of TPSLimitBurst (--tpslimit-burst; below 1 counts as 1) and logs at INFO
// "Starting HTTP transaction limiter: max %g transactions/s with burst %d". Otherwise, and on
// later calls, it does nothing.
void StartHTTPTokenBucket();

// The limiter StartHTTPTokenBucket makes from ci, with its log line; none when TPSLimit is not
// above 0.
std::shared_ptr<rate::Limiter> NewHTTPTokenBucket(const fs::ConfigInfo& ci);

}  // namespace zorvex::fshttp

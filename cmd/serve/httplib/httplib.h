#pragma once
// The HTTP server of the remote-control server and of the HTTP-based servers: a settings record
// turned into a listening server with optional TLS (TLS 1.2 at least), optional client
// certificates, a base URL under which everything is served, and optional HTTP basic
// authentication (an htpasswd file, one user and password, or a hook of the caller's).
//
//   auto s = httplib::NewServer(handler, &opt);   // ends the process on settings that cannot work
//   if (auto err = s->Serve()) ...                // "start server failed: ..."
//   fs::Logf(nullptr, "Serving on %s", s->URL());
//   s->Wait();                                    // until Close
//
// Inside the handler: `auto [path, ok] = s->Path(w, r); if (!ok) return;` strips the base URL;
// `r.context().ValueAs<std::string>(httplib::ContextUserKey)` is the authenticated user, and
// `r.context().Value(httplib::ContextAuthKey)` what the Auth hook returned.
//
// Mapping onto the underlying server (lib/httpserver): ServerReadTimeout and ServerWriteTimeout
// are idle time-outs there (the longest wait for the next byte of a request body, or for the
// client to take the next bytes of a response), not limits on a whole request or response;
// MaxHeaderBytes limits the request line and header fields exactly (a longer header gets 431);
// 0 or less means the underlying server's default (1 MiB). A request header must arrive within
// 10 s, and a kept-alive connection may wait 60 s for its next request.
//
// Thread-safety: a Server's accessors may be called from any thread; Serve once, Close from any
// thread (also from a handler), Wait from any number of threads. Handlers run concurrently.
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <utility>

#include "cmd/serve/httplib/serve/data.h"
#include "fs/config/httpflags/options.h"
#include "lib/errors/errors.h"
#include "lib/httpserver/server.h"

namespace zorvex::httplib {

// The request-context keys: the authenticated user name (std::string), and the value the Auth
// hook returned (std::any's content as the hook made it).
inline constexpr char ContextUserKey[] = "zorvex.httplib.user";
inline constexpr char ContextAuthKey[] = "zorvex.httplib.auth";

namespace httplib_internal {
class Authenticator;
}  // namespace httplib_internal

class Server {
 public:
  // Checks the settings and builds the server; nothing listens yet. Errors (the texts the process
  // stops with in NewServer): "Need both -cert and -key to use SSL", "Can't use --client-ca without
  // --cert and --key", "Failed to read client certificate authority: ...", "Can't parse client
  // certificate authority", and the template's error.
  static Result<std::unique_ptr<Server>> New(httpserver::Handler handler, const Options* opt);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on ListenAddr (an empty host: every address) and serves in the background. Errors,
  // after which nothing listens: "start server failed: " and the cause (an address that cannot be
  // bound, a certificate or key file that cannot be loaded, a second call, a call after Close).
  Error Serve();
  // Blocks until Close has run (at once when it has).
  void Wait();
  // Closes the listener and every connection at once (requests in progress are cancelled) and
  // releases Wait. Later calls do nothing. From a handler it returns at once.
  void Close();

  // "http://HOST:PORT/BASEURL/" ("https" with TLS): the bound address once serving, ListenAddr
  // before.
  std::string URL() const;
  bool UsingAuth() const { return using_auth_; }

  // The request path without the base URL: (path, true) when there is no base URL or the path
  // starts with BaseURL + "/" (the result then starts with "/"); otherwise replies 404 and gives
  // (the path, false).
  std::pair<std::string, bool> Path(httpserver::ResponseWriter& w, const httpserver::Request& r) const;

  // The settings, BaseURL normalised ("", or "/" and the prefix without outer slashes).
  const Options Opt;
  // The directory-listing template "index".
  const serve::TemplatePtr HTMLTemplate;

 private:
  Server(Options opt, serve::TemplatePtr tmpl);
  void Handle(httpserver::Request& r, httpserver::ResponseWriter& w);

  httpserver::Handler handler_;
  std::shared_ptr<httplib_internal::Authenticator> auth_;
  bool using_auth_ = false;
  bool use_ssl_ = false;

  mutable std::mutex mu_;
  std::condition_variable closed_cv_;
  bool serving_ = false;
  bool closed_ = false;
  std::unique_ptr<httpserver::Server> server_;
};

// Server::New, ending the process (exit status 1, one line through the standard line logger) on
// settings that cannot work. opt == nullptr means DefaultHTTPOptions().
std::unique_ptr<Server> NewServer(httpserver::Handler handler, const Options* opt = nullptr);

// Reads the "Authorization" header: exactly "Basic", one blank and the base64 (standard alphabet,
// padded) of "user:password". Gives ok false for a missing header, another scheme (the case
// counts), bad base64 or no ":".
struct BasicCredentials {
  std::string user;
  std::string password;
  bool ok = false;
};
BasicCredentials parseAuthorization(const httpserver::Request& r);

}  // namespace zorvex::httplib

#pragma once
// The remote-control server: runs registered remote-control calls over HTTP and, when asked,
// serves remotes' files, a local directory or the browser GUI.
//
//   auto started = rcserver::Start(rcflags::RCFlagsOpt());   // nothing without --rc
//   if (!started.ok()) stdlog::Fatalf("Failed to start remote control: %v", started.error());
//
// Requests (every path, after the base URL is removed and then every leading "/"; the rest is the
// call path):
//   - every reply carries "Access-Control-Allow-Origin" (AccessControlAllowOrigin, else the
//     server's URL; "*" logs a warning per request), "Access-Control-Allow-Methods: POST, OPTIONS,
//     GET, HEAD" and "Access-Control-Allow-Headers: authorization, Content-Type";
//   - POST runs the call of the call path. Parameters: the URL's query parameters, with the body's
//     fields for "Content-Type: application/x-www-form-urlencoded" (a query value wins over a body
//     value of the same key; the last value of a key counts; texts), or the body's JSON object for
//     "Content-Type: application/json" (its keys replace query keys; its values keep their JSON
//     kinds). Other content types (also "application/json; charset=utf-8") leave the body unread.
//     "_async" (a boolean) starts the call as a background job and answers {"jobid": N} at once;
//     otherwise the call runs under the request's context (a client that goes away cancels it)
//     and the reply header "x-zorvex-jobid" names its job. The result is written as JSON in the
//     remote-control form ("Content-Type: application/json"), an empty object for none;
//   - OPTIONS: 200 with no body; GET and HEAD: "[remote:]path" and "*" with Serve (a directory
//     page for a path that is empty or ends in "/", else the file; "*" and "" list the configured
//     remotes), else the file handler (Files, else the browser GUI directory with WebUI), else
//     404 "Not Found"; other methods: 405. Serving remotes needs authentication as the calls that
//     need it do: without it (and without NoAuth) those GETs get 403;
// A request whose "Host" header is not allowed (HostAllowed) is refused with 403 before anything
// runs, on every path: a page whose own name was made to resolve to this machine (DNS rebinding)
// must not reach the server. A request without the header passes.
// A request carrying an "Origin" header that is neither the server's own (URL(), or the configured
// listening address) nor AccessControlAllowOrigin (unless that is "*") is refused with 403 before
// anything runs: a web page of another site must not drive the server. Requests without the header
// (programs, the rc command) are unaffected.
// Error replies are JSON objects {"error": message, "input": parameters or null, "path": call
// path, "status": code}, logged at ERROR "rc: %q: error: %v". Statuses: 400 unreadable input or a
// parameter error (the call's error itself an ErrParamNotFound or ErrParamInvalid), 403 a call
// that needs authentication on a server without it (unless NoAuth), 404 an unknown call, and any
// error whose innermost cause is "directory not found" or "object not found", 405 other methods,
// 500 failed calls.
//
// Paths under "/debug/pprof/" go to the profiling pages instead (router.h).
//
// Thread-safety: requests are handled concurrently, each on its own thread; the handler only
// reads the server's copy of the settings, the call registry and the remote cache.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/rcserver/router.h"
#include "cmd/serve/httplib/httplib.h"
#include "fs/rc/params.h"
#include "fs/rc/rcflags/rcflags.h"
#include "lib/errors/errors.h"
#include "lib/httpserver/server.h"

namespace zorvex::rcserver {

class Server {
 public:
  // Builds the server from a copy of opt; nothing listens yet. Chooses the file handler: Files
  // (NOTICE "Serving files from %q"; with WebUI also NOTICE "--rc-files overrides --rc-web-gui
  // command"), else with WebUI the browser GUI directory (WebGUIBuildDir), else none. Errors:
  // those of the HTTP server library's settings check.
  static Result<std::unique_ptr<Server>> New(const rcflags::Options& opt);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens and serves on the server's own threads; a listening failure is returned unchanged.
  // Then NOTICE "Serving remote control on %s" with URL(), and with a file handler the browser is
  // opened at URL() (with BasicUser and BasicPass both set, carrying them as user information and
  // the query parameter "login_token", the padded URL-safe base64 of "user:password"; never
  // logged). Error "invalid serving URL: ..." when that URL does not parse.
  Error Serve();
  // Blocks until Close has run.
  void Wait();
  // Stops listening and cuts every connection; releases Wait. Later calls do nothing.
  void Close();

  // "http://HOST:PORT/BASEURL/" ("https" with TLS), with the bound address once serving.
  std::string URL() const;
  // The HTTP server underneath.
  httplib::Server& HTTPServer() { return *http_; }
  bool HasFileHandler() const { return static_cast<bool>(files_); }

  // The handler of every path outside "/debug/pprof/" (the request rules above).
  void handler(httpserver::Request& r, httpserver::ResponseWriter& w);

  // Whether a request with this "Origin" header may be served: AccessControlAllowOrigin is "*",
  // or the origin is that of AccessControlAllowOrigin, of URL() or of the configured listening
  // address (compared without regard to letter case, default ports left out).
  bool OriginAllowed(std::string_view origin) const;
  // (An origin whose host is a name of AllowHosts is the server's own as well.)

  // Whether a request with this "Host" header may be served: its host (port not compared, letter
  // case ignored) is an IP address literal, "localhost", the host of the configured listening
  // address or of URL(), or a name of AllowHosts (entries may hold several names separated by
  // commas, each with or without a port).
  bool HostAllowed(std::string_view host_header) const;

 private:
  explicit Server(const rcflags::Options& opt);
  void handlePost(httpserver::Request& r, httpserver::ResponseWriter& w, const std::string& path);
  void handleGet(httpserver::Request& r, httpserver::ResponseWriter& w, const std::string& path);
  void serveRemote(httpserver::Request& r, httpserver::ResponseWriter& w, const std::string& path,
                   const std::string& fs_name, const std::string& fs_path);
  void serveRemotes(httpserver::Request& r, httpserver::ResponseWriter& w);
  // Whether calls and served remotes that need authentication are refused: no NoAuth and no
  // authentication configured.
  bool ServingNeedsAuth() const;

  const rcflags::Options opt_;
  std::unique_ptr<httplib::Server> http_;
  httpserver::Handler files_;  // empty: no file handler
  std::atomic<bool> serving_{false};  // url_ is set
  std::string url_;                   // URL() once serving
  Router router_;
};

// Gives opt to the job table (jobs::SetOpt; opt must live for the rest of the process, as
// RCFlagsOpt() does). Without Enabled: no server and no error. Otherwise checks the settings
// (rcflags::CheckSecurity), builds the server and calls Serve, returning the server and Serve's
// error. A started server is also kept by the process, so it serves until the process ends even
// when the caller drops its reference.
Result<std::shared_ptr<Server>> Start(const rcflags::Options& opt);

// The browser GUI's directory: config::CacheDir() and "webgui". The unpacked release is its
// "current" sub-directory; the server serves "current/build" (WebGUIBuildDir).
std::string WebGUIDir();
std::string WebGUIBuildDir();

// The error reply (see the top of this file): logs, adjusts status, writes the JSON error object.
// in == nullptr writes "input": null.
void writeError(const std::string& path, const rc::Params* in, httpserver::ResponseWriter& w, const Error& err,
                int status);

// The status an error reply gets for err when the proposed one is status.
int errorStatus(const Error& err, int status);

}  // namespace zorvex::rcserver

#pragma once
// `zorvex serve restic remote:path`: restic's REST backend protocol (version 2 only) over the
// shared HTTP server, or with --stdio over HTTP/2 (prior knowledge, no TLS) on standard input and
// output. Works on the Fs directly: every request is one remote operation.
//
// Protocol (paths relative to the base URL):
//   path ending "/": GET lists the objects below it (the first "Accept" must be
//     "application/vnd.x.restic.rest.v2", else 400 "Restic v2 API required"; a JSON array of
//     {"name","size"}, base names, "[]" for a missing directory); POST with ?create=true makes
//     the repository and its data, index, keys, locks and snapshots directories (else 400);
//     other methods 405.
//   other paths: GET/HEAD read the object (404 when missing, ranges through serve::Object), POST
//     stores the body (RcatSize; 500 on failure), DELETE removes it (404 when missing); other
//     methods 405.
//   data files are stored two levels deep (data/3f/3f9c…, see makeRemote) and listed flat.
// Policies: --append-only (POST over an existing object 403; DELETE outside a "locks" directory
// 403); --private-repos (a request must carry an authenticated user and lie below "/<user>/",
// else 403; with --stdio nobody is authenticated, so everything is refused).
// A path with a "." or ".." element is answered 400 before anything else looks at it, in both
// modes, so no request reaches outside the served remote or another user's repository.
// Every reply, errors included, carries "Accept-Ranges: bytes" and "Server: zorvex/<version>".
// Error replies are the status's reason phrase and a newline.
//
// Thread-safety: requests run concurrently and share only the Fs and the settings.
#include <memory>
#include <string>

#include "cmd/serve/httplib/httplib.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace zorvex::cmd::serve::restic {

// The command's settings (--stdio, --append-only, --private-repos).
struct Options {
  bool Stdio = false;
  bool AppendOnly = false;
  bool PrivateRepos = false;
};
Options& Opt();

// The command "restic remote:path"; made on first use, never destroyed.
command::Command& Command();

class server {
 public:
  // Builds the router and the HTTP server (ending the process on settings that cannot work).
  server(fs::FsPtr f, const httplib::Options* opt, Options settings);
  // Stops the HTTP server first and waits for its handlers, which use the rest of the server.
  ~server() { srv_.reset(); }
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Starts listening; the HTTP server's error unchanged. On success NOTICE "Serving restic REST
  // API on %s".
  Error Serve();
  void Wait() { srv_->Wait(); }
  void Close() { srv_->Close(); }
  std::string URL() const { return srv_->URL(); }

  // The whole protocol for one request (also the handler of the HTTP/2 connection with --stdio).
  void handler(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  void serveObject(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote);
  void postObject(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote);
  void deleteObject(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote);
  void listObjects(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote);
  void createRepo(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote);

  std::unique_ptr<httplib::Server> srv_;
  fs::FsPtr f_;
  Options opt_;
};

// The remote path of a request path: outer "/" trimmed; a last element of two or more characters
// directly below a directory named "data" gets its first two characters as an extra directory
// (/repo/data/3f9c… -> repo/data/3f/3f9c…; /data/ab -> data/ab/ab; /config, /data/ and
// /mydata/ab12 unchanged apart from the trimming).
std::string makeRemote(const std::string& path);

// Whether a request path has an element "." or "..".
bool hasDotElement(const std::string& path);

// Serves HTTP/2 with prior knowledge on one connection made of the two file descriptors (read,
// write) with handler for every request, until the peer closes it. Requests run one after
// another in the order their streams complete; each request body is collected first (the bodies
// held for all open streams together at most max_body bytes: a stream that would pass it is
// answered 413; a request header of more than 1 MiB resets its stream) and each reply is sent once
// the handler has returned.
// Errors: protocol failures of the connection ("http2: ..."), read and write errors.
Error ServeHTTP2(int in_fd, int out_fd, const httpserver::Handler& handler, int64_t max_body);

}  // namespace zorvex::cmd::serve::restic

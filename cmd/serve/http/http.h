#pragma once
// `zorvex serve http remote:path`: serves one remote read-only over HTTP or HTTPS through a VFS.
// A path ending in "/" is answered with an HTML listing of that directory, any other path with the
// file's contents (conditional requests and byte ranges through httpserver::ServeContent). Only GET and
// HEAD are served; every other method gets 405 "Method not allowed". Every GET and HEAD reply,
// errors included, carries "Accept-Ranges: bytes" and "Server: zorvex/<version>".
//
// Replies (plain-text bodies through httpserver::WriteError; 500s through serve::Error, which
// logs at ERROR and counts the error):
//   directory missing 404 "Directory not found"; directory path naming a file 404 "Not a
//   directory"; lookup or listing failure 500 "Failed to list directory."; file missing 404 "File
//   not found" (INFO "<client>: File not found"); file path naming a directory 404 "Not a file";
//   a file being written with no object yet 404 "Can't open file being written"; other lookup
//   failure 500 "Failed to find file."; open failure 500 "Failed to open file.".
// The router in front (httplib::NewBaseURLRouter) redirects unclean paths and the bare base URL
// (301) and answers 404 "404 page not found" outside the base URL.
//
// Thread-safety: a server serves any number of requests at once; it keeps no per-request state.
#include <memory>
#include <string>

#include "cmd/serve/httplib/httplib.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"
#include "vfs/vfs.h"

namespace zorvex::cmd::serve::http_ {

// The command "http remote:path" with the HTTP server flags (option block "http") and the VFS
// flags; made on first use, never destroyed.
command::Command& Command();

class server {
 public:
  // Builds the router, the HTTP server (ending the process on settings that cannot work, as
  // httplib::NewServer does) and the VFS over f with the process-wide VFS options.
  server(fs::FsPtr f, const httplib::Options* opt);
  // Stops the HTTP server first and waits for its handlers, which use the rest of the server.
  ~server() { srv_.reset(); }
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Starts listening; the HTTP server's error unchanged. On success NOTICE "Serving on %s".
  Error Serve();
  void Wait() { srv_->Wait(); }
  void Close() { srv_->Close(); }
  std::string URL() const { return srv_->URL(); }

  // Answers one request below the base URL.
  void handler(httpserver::Request& r, httpserver::ResponseWriter& w);

  const vfs::VFSPtr& VFS() const { return vfs_; }

 private:
  void serveDir(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& dir_remote);
  void serveFile(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote);

  std::unique_ptr<httplib::Server> srv_;
  fs::FsPtr f_;
  vfs::VFSPtr vfs_;
};

// A server made as the command makes it (tests).
std::unique_ptr<server> newServer(fs::FsPtr f, const httplib::Options* opt);

}  // namespace zorvex::cmd::serve::http_

/*
 * Serves a remote over HTTP through a VFS, read-only. The command builds a server, starts it and
 * then waits for it to end. Requests come through the base URL router to handler, which refuses
 * methods other than GET and HEAD, takes the remote path from the URL and lets a trailing slash
 * choose between a directory listing and a file. Both of these look the path up in the shared VFS
 * and send an error reply, before any content, if that fails.
 */
#include "cmd/serve/http/http.h"

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/serve/httplib/router.h"
#include "lib/httpserver/content.h"
#include "cmd/serve/httplib/serve/dir.h"
#include "cmd/serve/httplib/serve/serve.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config/httpflags/httpflags.h"
#include "fs/dir.h"
#include "fs/log.h"
#include "fs/version_text.h"
#include "vfs/dir.h"
#include "vfs/errors.h"
#include "vfs/file.h"
#include "vfs/vfsflags/vfsflags.h"

namespace zorvex::cmd::serve::http_ {
namespace {

constexpr const char* kIntro = R"(zorvex serve http implements a basic web server to serve the remote
over HTTP. This can be viewed in a web browser or you can make a remote of type http read from it.

You can use the filter flags (e.g. --include, --exclude) to control what is served.

The server will log errors. Use -v to see access logs.

--bwlimit will be respected for file transfers. Use --stats to control the stats printing.

### Server options

Use --addr to specify which IP address and port the server should listen on, e.g. --addr
1.2.3.4:8000 or --addr :8080 to listen to all IPs. By default it only listens on localhost.

If you set --addr to listen on a public or LAN accessible IP address then using authentication
is advised.

--server-read-timeout and --server-write-timeout control the timeouts on the server. Note that
this is the total time for a transfer.

--max-header-bytes controls the maximum number of bytes the server will accept in the HTTP
header.

--baseurl controls the URL prefix that zorvex serves from. By default zorvex will serve from the
root. If you used --baseurl "/zorvex" then zorvex would serve from a URL starting with "/zorvex/".

#### SSL/TLS

By default this will serve over http. If you want you can serve over https. You will need to
supply the --cert and --key flags. If you wish to do client side certificate validation then you
will need to supply --client-ca also.

--cert should be either a PEM encoded certificate or a concatenation of that with the CA
certificate. --key should be the PEM encoded private key and --client-ca should be the PEM
encoded client certificate authority certificate.

#### Authentication

By default this will serve files without needing a login.

You can either use an htpasswd file which can take lots of users, or set a single username and
password with the --user and --pass flags.

Use --htpasswd /path/to/htpasswd to provide an htpasswd file. This is in standard apache format
and supports MD5, SHA1 and BCrypt for basic authentication. Bcrypt is recommended.

Use --realm to set the authentication realm.
)";

// Built on first use and then shared by later requests; initialisation of a function-local static
// is thread-safe, which matters as requests run at once.
const std::string& ServerHeader() {
  static const std::string v = "zorvex/" + std::string(fs::kVersion);
  return v;
}

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, true, c, [&]() -> Error {
    // The server lives inside the callback, so leaving it, by a failed Serve or after Wait, runs
    // the destructor that stops the HTTP server.
    auto s = newServer(f, &httplib::HTTPFlagsOpt());
    ZX_RETURN_IF_ERROR(s->Serve());
    s->Wait();
    return Error();
  });
}

}  // namespace

command::Command& Command() {
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "http remote:path",
        .Short = "Serve the remote over HTTP.",
        .Long = std::string(kIntro) + "\n" + std::string(vfs::VFSHelp),
        .Annotations = {{kLongRunningAnnotation, "true"}},
        .Run = RunCommand,
    });
    httplib::httpflags::AddFlags(cmd->Flags());
    vfs::vfsflags::AddFlags(cmd->Flags());
    return cmd;
  }();
  return *c;
}

server::server(fs::FsPtr f, const httplib::Options* opt) : f_(std::move(f)) {
  vfs_ = vfs::New(f_, &vfs::vfsflags::VFSFlagsOpt());
  // The router needs the normalised base URL, which the HTTP server works out: build the server
  // around a handler that looks the router up once it exists.
  auto router = std::make_shared<httpserver::Handler>();
  // The lambda holds its own reference to the shared handler slot, still empty here. It is filled
  // just below, within the constructor, so it is set before Serve can be called and a request
  // arrive.
  srv_ = httplib::NewServer([router](httpserver::Request& r, httpserver::ResponseWriter& w) { (*router)(r, w); },
                            opt);
  *router = httplib::NewBaseURLRouter(srv_->Opt.BaseURL,
                                      [this](httpserver::Request& r, httpserver::ResponseWriter& w) { handler(r, w); });
}

std::unique_ptr<server> newServer(fs::FsPtr f, const httplib::Options* opt) {
  return std::make_unique<server>(std::move(f), opt);
}

Error server::Serve() {
  ZX_RETURN_IF_ERROR(srv_->Serve());
  fs::Logf(f_, "Serving on %s", srv_->URL());
  return Error();
}

void server::handler(httpserver::Request& r, httpserver::ResponseWriter& w) {
  // Runs before the two headers below are set, so a 405 reply carries neither Accept-Ranges nor
  // Server.
  if (r.method() != "GET" && r.method() != "HEAD") {
    httpserver::WriteError(w, "Method not allowed", 405);
    return;
  }
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Server", ServerHeader());
  auto [url_path, ok] = srv_->Path(w, r);
  if (!ok) return;
  const bool is_dir = url_path.ends_with("/");
  // Trims the slashes at both ends for the VFS lookup: "/dir/sub/" has b = 1 and e = 7, giving
  // "dir/sub". For "/" nothing but slashes is found and remote stays empty, which names the root.
  size_t b = url_path.find_first_not_of('/');
  std::string remote;
  if (b != std::string::npos) {
    size_t e = url_path.find_last_not_of('/');
    remote = url_path.substr(b, e - b + 1);
  }
  if (is_dir) {
    serveDir(w, r, remote);
  } else {
    serveFile(w, r, remote);
  }
}

void server::serveDir(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& dir_remote) {
  const Context& ctx = r.context();
  auto node = vfs_->Stat(ctx, dir_remote);
  if (!node.ok()) {
    if (node.error() == vfs::ENOENT_()) {
      httpserver::WriteError(w, "Directory not found", 404);
    } else {
      httplib::serve::Error(dir_remote, w, "Failed to list directory", node.error());
    }
    return;
  }
  auto dir = std::dynamic_pointer_cast<vfs::Dir>(*node);
  if (!(*node)->IsDir() || !dir) {
    httpserver::WriteError(w, "Not a directory", 404);
    return;
  }
  // The whole listing is read before the page is begun, so a failure here can still be answered
  // with a 500.
  auto entries = dir->ReadDirAll(ctx);
  if (!entries.ok()) {
    httplib::serve::Error(dir_remote, w, "Failed to list directory", entries.error());
    return;
  }
  auto page = httplib::serve::NewDirectory(dir_remote, srv_->HTMLTemplate);
  for (const vfs::NodePtr& child : *entries) page.AddEntry(child->Path(), child->IsDir());
  page.Serve(w, r);
}

void server::serveFile(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote) {
  const Context& ctx = r.context();
  auto node = vfs_->Stat(ctx, remote);
  if (!node.ok()) {
    if (node.error() == vfs::ENOENT_()) {
      fs::Infof(remote, "%s: File not found", r.remote_addr());
      httpserver::WriteError(w, "File not found", 404);
    } else {
      httplib::serve::Error(remote, w, "Failed to find file", node.error());
    }
    return;
  }
  auto file = std::dynamic_pointer_cast<vfs::File>(*node);
  if (!(*node)->IsFile() || !file) {
    httpserver::WriteError(w, "Not a file", 404);
    return;
  }
  // A null result means the entry has no remote object yet, as for a file still being written;
  // MimeType and NewTransfer below need one.
  auto obj = std::dynamic_pointer_cast<fs::Object>(file->DirEntry());
  if (!obj) {
    httpserver::WriteError(w, "Can't open file being written", 404);
    return;
  }
  auto& h = w.header();
  // Meant for the HEAD reply, which ends before ServeContent; a GET removes it again, since a
  // range reply is shorter than the file.
  h.Set("Content-Length", std::to_string(file->Size()));
  const std::string mime = fs::MimeType(ctx, *obj);
  const size_t slash = remote.rfind('/');
  // Looks for a dot in the last path element only: in "v1.2/readme" the search starts at index 5
  // and finds none. A leading dot counts as an extension too, as in ".profile".
  const bool has_ext = remote.find('.', slash == std::string::npos ? 0 : slash + 1) != std::string::npos;
  // Unknown types of names without an extension are left to the content routine's guess.
  if (!(mime == "application/octet-stream" && !has_ext)) h.Set("Content-Type", mime);
  // Answered from metadata without opening the file, so Range and If-Modified-Since headers have
  // no effect on a HEAD.
  if (r.method() == "HEAD") {
    w.WriteHeader(200);
    return;
  }
  auto opened = file->Open(ctx, O_RDONLY);
  if (!opened.ok()) {
    // Both describe the file and would be wrong for the error text sent instead.
    h.Del("Content-Length");
    h.Del("Content-Type");
    httplib::serve::Error(remote, w, "Failed to open file", opened.error());
    return;
  }
  vfs::HandlePtr handle = *opened;
  // Started only after a successful open, so HEAD requests and failed opens are not counted as
  // transfers.
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransfer(*obj);
  // The content routine sets the length of what it actually sends.
  h.Del("Content-Length");
  // The handle must stay open until this returns, as the content is read from it. An error is only
  // logged, because the status and part of the body may already have gone out.
  Error err = httpserver::ServeContent(w, r, remote, file->ModTime(), *handle);
  if (err) fs::Debugf(remote, "Didn't finish serving: %v", err);
  tr->Done(Error());
  if (Error cerr = handle->Close()) fs::Errorf(remote, "Failed to close file: %v", cerr);
}

}  // namespace zorvex::cmd::serve::http_

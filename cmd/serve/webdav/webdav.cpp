/*
 * Serves a VFS over WebDAV and defines the command that does it. The command picks the entity-tag
 * hash, builds the server, starts it and waits. A request enters through handler, which resolves
 * its path and either renders an HTML listing or passes the request to the WebDAV handler, which
 * calls back into the same object as its file system. Those calls first find the VFS of the
 * request, either the one built at start or the one the login left in the request context, and
 * wrap its nodes and handles in small adapters.
 */
#include "cmd/serve/webdav/webdav.h"

#include <fcntl.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/serve/httplib/router.h"
#include "cmd/serve/httplib/serve/dir.h"
#include "cmd/serve/httplib/serve/serve.h"
#include "cmd/serve/proxy/proxyflags/proxyflags.h"
#include "fs/config/flags/flags.h"
#include "fs/config/httpflags/httpflags.h"
#include "fs/dir.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"
#include "vfs/dir.h"
#include "vfs/errors.h"
#include "vfs/file.h"
#include "vfs/vfsflags/vfsflags.h"

namespace zorvex::cmd::serve::webdav {
namespace {

constexpr const char* kIntro = R"(zorvex serve webdav implements a basic webdav server to serve the
remote over HTTP via the webdav protocol. This can be viewed with a webdav client, through a web
browser, or you can make a remote of type webdav to read and write it.

### Webdav options

#### --etag-hash

This controls the ETag header. Without this flag the ETag will be based on the ModTime and Size
of the object.

If this flag is set to "auto" then zorvex will choose the first supported hash on the backend or
you can use a named hash such as "MD5" or "SHA-1".

Use "zorvex hashsum" to see the full list.

### Server options

Use --addr to specify which IP address and port the server should listen on, e.g. --addr
1.2.3.4:8000 or --addr :8080 to listen to all IPs. By default it only listens on localhost.

If you set --addr to listen on a public or LAN accessible IP address then using authentication
is advised.

--server-read-timeout and --server-write-timeout control the timeouts on the server.

--max-header-bytes controls the maximum number of bytes the server will accept in the HTTP
header.

--baseurl controls the URL prefix that zorvex serves from. By default zorvex will serve from the
root. If you used --baseurl "/zorvex" then zorvex would serve from a URL starting with "/zorvex/".

#### SSL/TLS

By default this will serve over http. If you want you can serve over https. You will need to
supply the --cert and --key flags. If you wish to do client side certificate validation then you
will need to supply --client-ca also.

#### Authentication

By default this will serve files without needing a login.

You can either use an htpasswd file which can take lots of users, or set a single username and
password with the --user and --pass flags.

Use --htpasswd /path/to/htpasswd to provide an htpasswd file. This is in standard apache format
and supports MD5, SHA1 and BCrypt for basic authentication. Bcrypt is recommended.

Use --realm to set the authentication realm.
)";

Time ModTimeOf(const vfs::NodePtr& n) { return n->ModTime(); }

// A VFS node as the handler's file record. It shares ownership of the node but holds the server by
// plain pointer, so it must not outlive the server.
class FileInfo final : public davhandler::FileInfo {
 public:
  FileInfo(vfs::NodePtr n, const WebDAV* s) : n_(std::move(n)), s_(s) {}
  std::string Name() const override { return n_->Name(); }
  int64_t Size() const override { return n_->Size(); }
  bool IsDir() const override { return n_->IsDir(); }
  Time ModTime() const override { return ModTimeOf(n_); }

  Result<std::string> ETag(const Context& ctx) override {
    hash::Type t = s_->etag.type;
    // With the proxy each login may have a remote with different hashes, so the type is asked of
    // the node's own remote here and not once at start.
    if (s_->etag.auto_per_remote && n_->VFS() != nullptr) t = n_->VFS()->Fs()->Hashes().GetOne();
    if (t == hash::None) return davhandler::ErrNotImplemented();
    // The cast gives null for a missing entry and for one that is not an object, such as a
    // directory. These cases, like a failed or empty hash, all end in ErrNotImplemented, so a
    // hashing error is never reported as such.
    auto o = std::dynamic_pointer_cast<fs::Object>(n_->DirEntry());
    if (!o) return davhandler::ErrNotImplemented();
    auto h = o->Hash(ctx, t);
    if (!h.ok() || h->empty()) return davhandler::ErrNotImplemented();
    return "\"" + *h + "\"";
  }

  Result<std::string> ContentType(const Context& ctx) override {
    fs::DirEntryPtr e = n_->DirEntry();
    if (auto o = std::dynamic_pointer_cast<fs::Object>(e)) return fs::MimeType(ctx, *o);
    // IsDir also catches a directory node whose entry is null or of another type. Only a node that
    // is neither an object nor a directory reaches the error log and the generic type.
    if (std::dynamic_pointer_cast<fs::Directory>(e) || n_->IsDir()) return std::string("inode/directory");
    fs::Errorf(n_->Path(), "Expecting fs.Object or fs.Directory, got %T", e ? "unknown entry" : "nil");
    return std::string("application/octet-stream");
  }

 private:
  vfs::NodePtr n_;
  const WebDAV* s_;
};

// A VFS handle as the handler's file: its directory entries and stat as the handler's records,
// and its operations under the context of the request that opened it (a request cancelled ends
// what the remote does for it).
// A read handle that offers its file (io::FileSource) offers it on, so GET sends from it.
class Handle final : public davhandler::File, public io::FileSource {
 public:
  // src_ points into the handle that h_ owns and is null when that handle offers no file. h_ has
  // to stay declared before src_, since members are initialised in declaration order and src_ is
  // computed from h_.
  Handle(vfs::HandlePtr h, Context ctx, const WebDAV* s)
      : h_(std::move(h)), ctx_(std::move(ctx)), s_(s), src_(dynamic_cast<io::FileSource*>(h_.get())) {}
  // -1 means no descriptor, and a cancelled request gets it as well as a handle without a file.
  int SourceFd() override { return src_ != nullptr && !ctx_.Cancelled() ? src_->SourceFd() : -1; }
  Result<int64_t> BeginMove(int64_t want) override {
    if (src_ == nullptr) return errors::New("no file to move bytes from");
    // Checked again here because the request can be cancelled between SourceFd and this call.
    ZX_RETURN_IF_ERROR(ctx_.Err());
    return src_->BeginMove(want);
  }
  // Unlike BeginMove this does not look at the context: a move that began before a cancellation
  // still has its bytes counted.
  void Moved(int64_t n) override {
    if (src_ != nullptr) src_->Moved(n);
  }
  io::IoResult Read(std::span<std::byte> p) override { return h_->Read(ctx_, p); }
  Result<int64_t> Seek(int64_t off, int whence) override { return h_->Seek(ctx_, off, whence); }
  io::IoResult Write(std::span<const std::byte> p) override { return h_->Write(ctx_, p); }
  Error Close() override { return h_->Close(ctx_); }
  Error Abort() override { return h_->Abort(ctx_); }
  Result<std::vector<davhandler::FileInfoPtr>> Readdir(int count) override {
    ZX_ASSIGN_OR_RETURN(auto nodes, h_->Readdir(ctx_, count));
    std::vector<davhandler::FileInfoPtr> out;
    out.reserve(nodes.size());
    for (auto& n : nodes) out.push_back(std::make_shared<FileInfo>(n, s_));
    return out;
  }
  Result<davhandler::FileInfoPtr> Stat() override {
    ZX_ASSIGN_OR_RETURN(auto n, h_->Stat());
    return davhandler::FileInfoPtr(std::make_shared<FileInfo>(n, s_));
  }

 private:
  vfs::HandlePtr h_;
  const Context ctx_;
  const WebDAV* s_;
  io::FileSource* const src_;
};

// Takes exactly one argument, the remote, or none with an authentication proxy. In that case f
// stays null, which the calls below read as "the remote comes with the login".
void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  fs::FsPtr f;
  // A local copy whose address goes to WebDAV::New through the lambda, so it has to live until Run
  // returns.
  const proxy::Options popt = proxy::proxyflags::ProxyFlagsOpt();
  if (!popt.AuthProxy.empty()) {
    CheckArgs(0, 0, c, args);
  } else {
    CheckArgs(1, 1, c, args);
    f = NewFsSrc(args);
  }
  Run(false, false, c, [&]() -> Error {
    // Done before the server exists, so an unknown hash name fails the command without anything
    // listening.
    ZX_ASSIGN_OR_RETURN(ETagChoice etag, chooseETagHash(WebDAVFlags().etag_hash, f));
    ZX_ASSIGN_OR_RETURN(auto s, WebDAV::New(f, &httplib::HTTPFlagsOpt(), etag, WebDAVFlags().disable_dir_list,
                                            popt.AuthProxy.empty() ? nullptr : &popt));
    ZX_RETURN_IF_ERROR(s->serve());
    // Blocks until the server ends. s is destroyed when the lambda returns, so without this the
    // server would stop right after starting.
    s->Wait();
    return Error();
  });
}

}  // namespace

Settings& WebDAVFlags() {
  // Command() gives the flag set pointers to these fields, so the object must keep its address; as
  // it is never freed, they also stay valid during static destruction.
  static auto* s = new Settings();
  return *s;
}

Result<ETagChoice> chooseETagHash(const std::string& flag, const fs::FsPtr& f) {
  ETagChoice c;
  if (flag == "auto") {
    // Without a remote there is nothing to ask for its hashes yet, so the choice is left to
    // FileInfo::ETag for each node.
    if (f) {
      c.type = f->Hashes().GetOne();
    } else {
      c.auto_per_remote = true;
    }
  } else if (!flag.empty()) {
    hash::Type t = hash::None;
    ZX_RETURN_IF_ERROR(t.Set(flag));
    c.type = t;
  }
  // With auto_per_remote the type is still None at this point, so nothing is logged.
  if (c.type != hash::None) fs::Debugf(f, "Using hash %v for ETag", c.type.String());
  return c;
}

command::Command& Command() {
  // The lambda runs once, so each flag is added a single time however often Command is called.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "webdav remote:path",
        .Short = "Serve remote:path over webdav.",
        .Long = std::string(kIntro) + "\n" + std::string(vfs::VFSHelp) + "\n" + std::string(proxy::Help),
        .Annotations = {{kLongRunningAnnotation, "true"}},
        .Run = RunCommand,
    });
    httplib::httpflags::AddFlags(cmd->Flags());
    vfs::vfsflags::AddFlags(cmd->Flags());
    proxy::proxyflags::AddFlags(cmd->Flags());
    // Parsing writes straight into WebDAVFlags(), which RunCommand reads afterwards.
    envflags::StringVarP(cmd->Flags(), &WebDAVFlags().etag_hash, "etag-hash", "", "",
                         "Which hash to use for the ETag, or auto or blank for off");
    envflags::BoolVarP(cmd->Flags(), &WebDAVFlags().disable_dir_list, "disable-dir-list", "", false,
                       "Disable HTML directory list on GET request for a directory");
    return cmd;
  }();
  return *c;
}

WebDAV::WebDAV(fs::FsPtr f, ETagChoice e, bool disable_dir_list)
    : etag(e), f_(std::move(f)), disable_dir_list_(disable_dir_list) {}

Result<std::unique_ptr<WebDAV>> WebDAV::New(fs::FsPtr f, const httplib::Options* opt, ETagChoice etag,
                                            bool disable_dir_list, const proxy::Options* proxy_opt) {
  // On the heap from the start, so its address stays the same when the caller takes over the
  // pointer. The HTTP callback and webdavhandler_.FS below both keep that address.
  std::unique_ptr<WebDAV> s(new WebDAV(std::move(f), etag, disable_dir_list));
  // A copy, since Auth may be set on it and the caller's options must not change.
  httplib::Options o = opt ? *opt : httplib::DefaultHTTPOptions();
  if (proxy_opt != nullptr) {
    ZX_ASSIGN_OR_RETURN(s->proxy_, proxy::New(*proxy_opt));
    // The login callback holds its own copy of the proxy pointer and so does not depend on s.
    auto p = s->proxy_;
    o.Auth = [p](const std::string& user, const std::string& pass) -> Result<std::any> {
      auto r = p->Call(user, pass);
      if (r.err) return r.err;
      // The VFS travels inside a std::any that getVFS later casts to vfs::VFSPtr. The stored type
      // must be exactly that one, or each request of a login would fail there.
      return std::any(r.vfs);
    };
  } else {
    // A set vfs_ is what tells getVFS that there is one VFS for all requests; with the proxy it
    // stays null.
    s->vfs_ = vfs::New(s->f_, &vfs::vfsflags::VFSFlagsOpt());
  }
  WebDAV* self = s.get();
  s->srv_ = httplib::NewServer([self](httpserver::Request& r, httpserver::ResponseWriter& w) { self->handler(r, w); },
                               &o);
  // Has to follow NewServer, because the prefix is read back from the server's options.
  s->webdavhandler_.Prefix = s->srv_->Opt.BaseURL;
  s->webdavhandler_.FS = self;
  s->webdavhandler_.Locks = davhandler::NewMemLS();
  s->webdavhandler_.Logger = [](const httpserver::Request& r, const Error&) {
    fs::Infof(r.path(), "%s from %s", r.method(), r.remote_addr());
  };
  return s;
}

Error WebDAV::serve() {
  ZX_RETURN_IF_ERROR(srv_->Serve());
  // The URL is read only after Serve succeeded: with port 0 the real port is not known before the
  // socket listens.
  fs::Logf(f_, "WebDav Server started on %s", srv_->URL());
  return Error();
}

void WebDAV::handler(httpserver::Request& r, httpserver::ResponseWriter& w) {
  // Path is given the writer as well, so when it reports false the request ends here with nothing
  // more written.
  auto [raw_path, ok] = srv_->Path(w, r);
  if (!ok) return;
  // "." and ".." elements are resolved inside the served tree, never above it.
  const std::string url_path = httplib::CleanRequestPath(raw_path);
  // The trailing slash is noted before it is trimmed off. "/dir/sub/" gives is_dir true and remote
  // "dir/sub"; "/" has no other character, so remote stays empty, which names the root.
  const bool is_dir = url_path.ends_with("/");
  std::string remote;
  if (size_t b = url_path.find_first_not_of('/'); b != std::string::npos) {
    remote = url_path.substr(b, url_path.find_last_not_of('/') - b + 1);
  }
  if (!disable_dir_list_ && is_dir && (r.method() == "GET" || r.method() == "HEAD")) {
    serveDir(w, r, remote);
    return;
  }
  // The trimmed name serves the listing only. The WebDAV handler gets the request itself and finds
  // the name on its own.
  webdavhandler_.ServeHTTP(r, w);
}

// Finds the VFS, looks up the node, reads its entries and renders them, answering and returning at
// the first step that fails.
void WebDAV::serveDir(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& dir_remote) {
  const Context& ctx = r.context();
  auto v = getVFS(ctx);
  if (!v.ok()) {
    fs::Errorf(nullptr, "Failed to serve directory: %v", v.error());
    httpserver::WriteError(w, "Root directory not found", 404);
    return;
  }
  auto node = (*v)->Stat(ctx, dir_remote);
  if (!node.ok()) {
    if (node.error() == vfs::ENOENT_()) {
      httpserver::WriteError(w, "Directory not found", 404);
    } else {
      httplib::serve::Error(dir_remote, w, "Failed to list directory", node.error());
    }
    return;
  }
  // Stat succeeds for files too, so this cast is what tells "/hello.txt/" from a real directory.
  auto dir = std::dynamic_pointer_cast<vfs::Dir>(*node);
  if (!dir) {
    httpserver::WriteError(w, "Not a directory", 404);
    return;
  }
  // The entries are read in full before the page is begun, so a failure can still be answered with
  // an error status.
  auto entries = dir->ReadDirAll(ctx);
  if (!entries.ok()) {
    httplib::serve::Error(dir_remote, w, "Failed to list directory", entries.error());
    return;
  }
  auto page = httplib::serve::NewDirectory(dir_remote, srv_->HTMLTemplate);
  for (const vfs::NodePtr& child : *entries) page.AddEntry(child->Path(), child->IsDir());
  page.Serve(w, r);
}

Result<vfs::VFSPtr> WebDAV::getVFS(const Context& ctx) {
  // Set in New, before serving, and not changed afterwards, so concurrent requests read it without
  // a lock.
  if (vfs_) return vfs_;
  const std::any* v = ctx.Value(httplib::ContextAuthKey);
  if (v == nullptr || !v->has_value()) return errors::New("no VFS found in context");
  // The pointer form of any_cast gives null for another type instead of throwing. A null VFS of
  // the right type also falls through to the error below.
  if (const auto* p = std::any_cast<vfs::VFSPtr>(v); p != nullptr && *p) return *p;
  return errors::New(gofmt::Sprintf("context value is not VFS: %#v", std::string(v->type().name())));
}

Error WebDAV::Mkdir(const Context& ctx, const std::string& name, uint32_t) {
  ZX_ASSIGN_OR_RETURN(vfs::VFSPtr v, getVFS(ctx));
  // Splits the name into its parent directory and last element, so only that last element is made.
  // The permission argument is ignored.
  ZX_ASSIGN_OR_RETURN(auto pl, v->StatParent(ctx, name));
  return pl.dir->Mkdir(ctx, pl.leaf).error();
}

Result<davhandler::FilePtr> WebDAV::OpenFile(const Context& ctx, const std::string& name, int flags,
                                             uint32_t perm) {
  ZX_ASSIGN_OR_RETURN(vfs::VFSPtr v, getVFS(ctx));
  // A truncating open is a PUT or the target of a COPY: the whole file, replaced at its end only.
  if ((flags & O_TRUNC) != 0) flags |= vfs::O_WHOLE;
  ZX_ASSIGN_OR_RETURN(vfs::HandlePtr h, v->OpenFile(ctx, name, flags, perm));
  return davhandler::FilePtr(std::make_unique<Handle>(std::move(h), ctx, this));
}

Error WebDAV::RemoveAll(const Context& ctx, const std::string& name) {
  ZX_ASSIGN_OR_RETURN(vfs::VFSPtr v, getVFS(ctx));
  // A name that does not exist is an error from this lookup, not a silent success.
  ZX_ASSIGN_OR_RETURN(vfs::NodePtr n, v->Stat(ctx, name));
  return n->RemoveAll(ctx);
}

Error WebDAV::Rename(const Context& ctx, const std::string& old_name, const std::string& new_name) {
  ZX_ASSIGN_OR_RETURN(vfs::VFSPtr v, getVFS(ctx));
  return v->Rename(ctx, old_name, new_name);
}

Result<davhandler::FileInfoPtr> WebDAV::Stat(const Context& ctx, const std::string& name) {
  ZX_ASSIGN_OR_RETURN(vfs::VFSPtr v, getVFS(ctx));
  ZX_ASSIGN_OR_RETURN(vfs::NodePtr n, v->Stat(ctx, name));
  // The record reads size and time from the node when asked, so it is a live view and not a
  // snapshot taken here.
  return davhandler::FileInfoPtr(std::make_shared<FileInfo>(n, this));
}

}  // namespace zorvex::cmd::serve::webdav

#pragma once
// `zorvex serve webdav remote:path`: serves a remote over HTTP with WebDAV (davhandler), through a
// VFS, or with --auth-proxy a remote per login made by the authentication proxy.
//
// A GET or HEAD of a path ending in "/" gets the HTML listing of that directory (unless
// --disable-dir-list): 404 "Root directory not found" without a VFS for the request, 404
// "Directory not found", 404 "Not a directory", 500 "Failed to list directory." for other errors.
// Everything else goes to the WebDAV handler over the file-system interface below. Entity tags
// are the --etag-hash of each file between double quotes when one is chosen and the file has it,
// else the handler's modification-time-and-size tag; content types are the objects' MIME types
// ("inode/directory" for directories).
//
// Thread-safety: a server serves any number of requests at once; the settings are fixed before
// serving.
#include <memory>
#include <string>

#include "cmd/serve/httplib/httplib.h"
#include "cmd/serve/proxy/proxy.h"
#include "cmd/serve/webdav/davhandler/davhandler.h"
#include "fs/hash/hash.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "vfs/vfs.h"

namespace zorvex::cmd::serve::webdav {

// The command "webdav remote:path"; made on first use, never destroyed.
command::Command& Command();

// The settings of the command's own flags.
struct Settings {
  std::string etag_hash;  // --etag-hash: "", "auto" or a hash name
  bool disable_dir_list = false;
};
Settings& WebDAVFlags();

// The entity-tag hash chosen before serving: None for "" and for "auto" on a remote without
// hashes (or with the proxy, where "auto" picks GetOne of each user's remote when asked); the
// error "Unknown hash type %q" for an unknown name.
struct ETagChoice {
  hash::Type type = hash::None;
  bool auto_per_remote = false;
};
Result<ETagChoice> chooseETagHash(const std::string& flag, const fs::FsPtr& f);

class WebDAV final : public davhandler::FileSystem {
 public:
  // f is null with the proxy (made from proxyflags::ProxyFlagsOpt); the HTTP server ends the
  // process on settings that cannot work (as httplib::NewServer does). Error: the proxy's.
  static Result<std::unique_ptr<WebDAV>> New(fs::FsPtr f, const httplib::Options* opt, ETagChoice etag,
                                             bool disable_dir_list, const proxy::Options* proxy_opt = nullptr);
  ~WebDAV() override { srv_.reset(); }

  // Starts listening (the HTTP server's error unchanged); NOTICE "WebDav Server started on %s".
  Error serve();
  void Wait() { srv_->Wait(); }
  void Close() { srv_->Close(); }
  std::string URL() const { return srv_->URL(); }

  void handler(httpserver::Request& r, httpserver::ResponseWriter& w);
  // The request's VFS: the one VFS, or the proxy's from ContextAuthKey. Errors "no VFS found in
  // context", "context value is not VFS: %#v".
  Result<vfs::VFSPtr> getVFS(const Context& ctx);

  Error Mkdir(const Context& ctx, const std::string& name, uint32_t perm) override;
  Result<davhandler::FilePtr> OpenFile(const Context& ctx, const std::string& name, int flags,
                                       uint32_t perm) override;
  Error RemoveAll(const Context& ctx, const std::string& name) override;
  Error Rename(const Context& ctx, const std::string& old_name, const std::string& new_name) override;
  Result<davhandler::FileInfoPtr> Stat(const Context& ctx, const std::string& name) override;

  const ETagChoice etag;

 private:
  WebDAV(fs::FsPtr f, ETagChoice etag, bool disable_dir_list);
  void serveDir(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& dir_remote);

  std::unique_ptr<httplib::Server> srv_;
  fs::FsPtr f_;
  vfs::VFSPtr vfs_;
  davhandler::Handler webdavhandler_;
  proxy::ProxyPtr proxy_;
  bool disable_dir_list_ = false;
};

}  // namespace zorvex::cmd::serve::webdav

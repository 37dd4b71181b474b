#pragma once
// `zorvex serve ftp remote:path`: serves one remote over FTP through a VFS, or with --auth-proxy
// (and no remote) each login the remote the authentication proxy makes for it. The protocol is
// ftpserver's; this package supplies its host: one Driver per connection over the connection's
// VFS, the login check and the log lines.
//
// Logins: without a proxy the user name must be --user and the password --pass (an empty --pass
// accepts any password); a refusal logs INFO "login failed: bad credentials". With a proxy the
// proxy's Call decides ("proxy login failed: %v" at INFO on a refusal) and the connection's
// driver, filed under the connection's ID until then, gets the user's VFS.
//
// Read-only anonymous service: with an empty --pass, no proxy and an --addr that is not a loopback
// address, anyone could log in, so the remote is served read-only (NOTICE on start says how to
// allow writes); on a loopback address every login may write.
//
// Driver errors (the library turns them into 550 replies): "Directory not found", "Not a
// directory", "Not a file", "File not found", "A dir has the same name"; the VFS's own otherwise.
// Uploads replace a file only when complete: the file is opened truncating, and an upload whose
// data connection breaks is dropped (the old file stays as it was).
//
// Thread-safety: the server serves any number of connections at once; a driver serialises its
// connection's operations.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "cmd/serve/ftp/ftpserver/ftpserver.h"
#include "cmd/serve/proxy/proxy.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "vfs/vfs.h"

namespace zorvex::cmd::serve::ftp {

struct Options {
  std::string ListenAddr = "localhost:2121";
  std::string PublicIP;
  std::string PassivePorts = "30000-32000";
  std::string BasicUser = "anonymous";
  std::string BasicPass;
};

// The process-wide options bound to the flags (option block "ftp").
Options& FTPFlagsOpt();

// The command "ftp remote:path"; made on first use, never destroyed.
command::Command& Command();

class Driver;

class server : public ftpserver::Host, public ftpserver::Logger {
 public:
  server(fs::FsPtr f, const Options& opt);
  ~server() override;

  // NOTICE "Serving FTP on %s", then accepts until close; the listener's error.
  Error serve();
  // Listens (after newServer); serve calls it when not done yet.
  Error listen();
  // NOTICE "Stopping FTP on %s" and ends every connection.
  void close();
  int Port() const { return srv_->Port(); }
  bool ReadOnly() const { return read_only_; }
  size_t PendingCount() const;

  // ftpserver::Host
  std::unique_ptr<ftpserver::Driver> NewDriver() override;
  std::pair<bool, Error> CheckPasswd(const std::string& id, const std::string& user, const std::string& pass) override;
  void ConnectionEnded(const std::string& id, bool logged_in) override;
  // ftpserver::Logger
  void Print(const std::string& id, const std::string& message) override;
  void PrintCommand(const std::string& id, const std::string& command, const std::string& params) override;
  void PrintResponse(const std::string& id, int code, const std::string& message) override;

 private:
  friend class Driver;
  friend Result<std::unique_ptr<server>> newServer(fs::FsPtr f, const Options& opt);
  std::string where() const;

  fs::FsPtr f_;
  Options opt_;
  std::string host_;
  int port_ = 0;
  vfs::VFSPtr vfs_;
  proxy::ProxyPtr proxy_;
  bool read_only_ = false;
  bool listening_ = false;
  std::unique_ptr<ftpserver::Server> srv_;
  mutable std::mutex pendingMu_;
  std::map<std::string, Driver*> pending_;
};

// Checks --addr ("Failed to parse host:port") and makes the server; with a non-empty AuthProxy
// of the process-wide proxy options a Proxy and no VFS (f must then be null).
Result<std::unique_ptr<server>> newServer(fs::FsPtr f, const Options& opt);

// Whether host names only loopback addresses ("localhost", 127.0.0.0/8, ::1); an empty host means
// every address and is not.
bool IsLoopbackHost(const std::string& host);

}  // namespace zorvex::cmd::serve::ftp

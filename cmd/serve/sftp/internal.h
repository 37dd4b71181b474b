#pragma once
// What the two halves of `serve sftp` share: sftp.cpp (the command, keys, start and stop) and
// connection.cpp (accepting, logins, and each connection's channels).
#define WITH_SERVER
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

#include "cmd/serve/sftp/sftp.h"
#include "lib/connlimit/connlimit.h"

namespace zorvex::cmd::serve::sftp {

struct server::Impl {
  server* s = nullptr;
  std::set<std::string> keys;
  ssh_bind bind = nullptr;
  int listen_fd = -1;
  std::string addr;
  std::atomic<bool> closed{false};
  // Connections still logging in: a few per source, cut after kLoginTimeoutSeconds.
  connlimit::Gate gate{connlimit::Gate::Options{.per_source = kMaxLoginsPerSource,
                                                .total = kMaxLogins,
                                                .timeout = std::chrono::seconds(kLoginTimeoutSeconds)}};
  std::mutex mu;
  std::condition_variable cv;
  bool wait_done = false;
  int tasks = 0;     // the accept loop and the connections running
  int sessions = 0;  // connections past their login

  ~Impl() {
    if (bind) ssh_bind_free(bind);
  }

  void TaskEnd() {
    std::lock_guard l(mu);
    --tasks;
    cv.notify_all();
  }

  void AcceptLoop();
  void Connection(int fd, std::string what, connlimit::Gate::Ticket ticket);
  // Runs the user authentication; *vfs_key is the proxy's key of a proxy login.
  bool Authenticate(ssh_session session, const std::string& what, std::string* vfs_key);
  vfs::VFSPtr getVFS(const std::string& what, bool proxy_login, const std::string& vfs_key);
};

namespace internal {

// The wire form of a public key ("" when it cannot be encoded).
std::string KeyBlob(ssh_key key);
// "serve sftp REMOTE->LOCAL", the object of a connection's log lines.
std::string describeConn(int fd);

}  // namespace internal
}  // namespace zorvex::cmd::serve::sftp

#pragma once
// Real peers for tests: a free port on 127.0.0.1, whether a port there accepts connections, and
// one server process started by the test and stopped by its pid.
//
//   testutil::Server s;
//   const int port = testutil::FreePort();
//   if (!s.Start({"/usr/sbin/nginx", "-c", conf}, port)) GTEST_SKIP() << "nginx: " << s.LogText();
//
// The server runs in a session (and process group) of its own, its id the server's pid, so that
// stopping it ends the per-connection processes it forked as well; the test process adopts the
// orphaned ones (a subreaper) and reaps them. Its standard output and error go to a log file; when
// the test has failed by the time the server stops, the end of that log is printed with the test's
// output.
//
// Thread-safety: a Server belongs to one test.
#include <sys/types.h>

#include <csignal>
#include <functional>

#include <optional>
#include <string>
#include <vector>

#include "lib/process/process.h"
#include "lib/testutil/files.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::testutil {

// A port on 127.0.0.1 that was free a moment ago and that no other process was handed by this
// function (each one handed out stays claimed until the process ends).
int FreePort();
// Whether a TCP connection to 127.0.0.1:port is accepted.
bool PortOpen(int port);

class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { Stop(); }

  // Runs argv (argv[0] a path, or a name looked up in PATH), its output appended to log (a file
  // of the server's own when empty), and waits up to 60 s for port to accept connections. False
  // when the program is not installed, when it ended before listening, or after the wait (it is
  // stopped then); LogText() tells why.
  bool Start(const std::vector<std::string>& argv, int port, const std::string& log = "");
  // The same for a peer that does not listen on a port: ready() says when it is up (a socket
  // file there, a line in its log).
  bool StartUntil(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                  const std::string& log = "");
  // Ends the server (SIGTERM to its group) and waits for it and what it forked.
  void Stop() { End(SIGTERM); }
  // Ends the server at once (SIGKILL), as a crash or a pulled plug would.
  void Kill() { End(SIGKILL); }

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& log_path() const { return log_; }
  // What the server wrote so far (the last 64 KiB).
  std::string LogText() const;

 private:
  void End(int sig);
  void PrintLogIfFailed();

  std::optional<TempDir> own_;  // holds the log when the caller named none
  std::string log_;
  std::string program_;
  process::Child child_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zorvex::testutil

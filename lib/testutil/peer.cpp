#include "lib/testutil/peer.h"

#include <arpa/inet.h>
#ifdef ZORVEX_TESTUTIL_GTEST
#include <gtest/gtest.h>
#endif
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace zorvex::testutil {

namespace {

// Tests run side by side in processes of their own, and a port is free only until its server
// binds it: two processes handed the same port would start two servers on it, one of which
// fails while the other answers both tests. So a port handed out is also claimed, by a lock on
// a file named after it, held until this process ends; other processes pass it over.
bool claimPort(int port) {
  // Open to every user, so that test runs of several users share the claims: chmod rather than
  // the umask, which is the whole process's and would widen the files of other threads meanwhile.
  static const std::string dir = [] {
    std::string d = "/tmp/zorvex-test-ports";
    if (::mkdir(d.c_str(), 01777) == 0) ::chmod(d.c_str(), 01777);
    return d;
  }();
  const std::string path = dir + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd >= 0) (void)::fchmod(fd, 0666);
  if (fd < 0) return true;  // no place for claims: the kernel's choice stands alone
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  return true;  // the descriptor stays open, and the claim with it, until the process ends
}

int kernelPort() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

}  // namespace

int FreePort() {
  int port = kernelPort();
  for (int i = 0; i < 100 && !claimPort(port); ++i) port = kernelPort();
  return port;
}

bool PortOpen(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

bool Server::Start(const std::vector<std::string>& argv, int port, const std::string& log) {
  const bool up = StartUntil(argv, [port] { return PortOpen(port); }, log);
  port_ = port;
  return up;
}

bool Server::StartUntil(const std::vector<std::string>& argv, const std::function<bool()>& ready,
                        const std::string& log) {
  Stop();
  port_ = 0;
  if (argv.empty()) return false;
  program_ = argv[0];
  log_ = log;
  if (log_.empty()) {
    own_.emplace("peer-log");
    log_ = *own_ / "server.log";
  }
  const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  process::Options opt;
  opt.argv = argv;
  opt.stdout_fd = fd;
  opt.stderr_fd = fd;
  opt.new_session = true;
  auto started = process::Start(opt);
  ::close(fd);
  if (!started.ok()) {
    std::ofstream(log_, std::ios::app) << started.error().Message() << "\n";
    return false;
  }
  child_ = std::move(*started);
  pid_ = child_.Pid();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    if (child_.TryWait().has_value()) {
      pid_ = -1;
      child_ = process::Child();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
  return false;
}

std::string Server::LogText() const {
  std::string text = ReadFile(log_);
  constexpr size_t kTail = 64 << 10;
  return text.size() > kTail ? text.substr(text.size() - kTail) : text;
}

void Server::PrintLogIfFailed() {
#ifdef ZORVEX_TESTUTIL_GTEST
  if (log_.empty() || !::testing::Test::HasFailure()) return;
  const std::string text = LogText();
  if (text.empty()) return;
  std::fprintf(stderr, "--- output of %s (pid %d, port %d) ---\n%s\n--- end of output ---\n", program_.c_str(),
               static_cast<int>(pid_), port_, text.c_str());
#endif
}

void Server::End(int sig) {
  if (pid_ <= 0) return;
  PrintLogIfFailed();
  ::kill(-pid_, sig);
  (void)child_.Wait();
  // The sessions of the group, adopted by this process once their parent is gone.
  int status = 0;
  for (int i = 0; i < 250; ++i) {
    const pid_t r = ::waitpid(-pid_, &status, WNOHANG);
    if (r < 0) break;
    if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  child_ = process::Child();
  pid_ = -1;
}

}  // namespace zorvex::testutil

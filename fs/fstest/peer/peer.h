#pragma once
// Real peers for tests (tests only): a free port on 127.0.0.1, whether a port accepts connections,
// temporary directories removed with their content, and one server process (with what it forks)
// started by the test and stopped by its pid.
//
//   peer::TempDir dir("webdav");
//   peer::Server s;
//   if (!s.Start({"/usr/sbin/nginx", "-c", conf}, port)) GTEST_SKIP() << "nginx is not installed";
//
// Thread-safety: a Server or TempDir belongs to one test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace zorvex::fstest::peer {

inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

inline bool PortOpen(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A temporary directory removed with everything in it when the object goes; readable by all, so
// that servers that drop root's privileges can serve it.
// (mode 0777 for servers that must also write into it).
class TempDir {
 public:
  explicit TempDir(const std::string& name = "peer", mode_t mode = 0755) {
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zorvex-" + name + "-test-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    ::chmod(path_.c_str(), mode);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One server process in a process group of its own (its id the server's pid), so that stopping
// it ends the per-session processes it forked as well; the test process adopts orphaned sessions
// (a subreaper) and Stop reaps them. Empty pid when the program is not installed or did not start
// listening.
class Server {
 public:
  Server() = default;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  ~Server() { Stop(); }

  // Runs argv (argv[0] an absolute path), its output appended to log (thrown away when empty), and
  // waits up to 20 s for the port to accept connections.
  bool Start(const std::vector<std::string>& argv, int port, const std::string& log = "") {
    port_ = port;
    if (::access(argv[0].c_str(), X_OK) != 0) return false;
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int fd = log.empty() ? ::open("/dev/null", O_RDWR) : ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    for (int i = 0; i < 400; ++i) {
      if (PortOpen(port)) return true;
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    return false;
  }
  void Stop() { End(SIGTERM); }
  // Ends the server at once (SIGKILL), as a crash or a pulled plug would.
  void Kill() { End(SIGKILL); }
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void End(int sig) {
    if (pid_ <= 0) return;
    ::kill(-pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The sessions of the group, adopted by this process once their parent is gone.
    for (int i = 0; i < 100; ++i) {
      pid_t r = ::waitpid(-pid_, &status, WNOHANG);
      if (r < 0) break;
      if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace zorvex::fstest::peer

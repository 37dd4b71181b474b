#pragma once
// The s3 backend's test peer: s3rver (npm, pinned 3.7.1) on 127.0.0.1 and a free port, over a
// temporary directory, started as a child process and stopped by its pid. It is looked for in
// $ZORVEX_NPM_DIR (default ~/.cache/zorvex-npm, where scripts/deps.sh --test installs it).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "backend/s3/api/credentials.h"
#include "fs/fstest/peer/peer.h"
#include "backend/s3/s3.h"
#include "fs/config/configmap/configmap.h"
#include "lib/context/context.h"

namespace zorvex::backend::s3::testing {

using fstest::peer::FreePort;
using fstest::peer::PortOpen;

inline std::string S3rverPath() {
  const char* dir = std::getenv("ZORVEX_NPM_DIR");
  std::string base = dir && *dir ? dir : std::string(std::getenv("HOME") ? std::getenv("HOME") : "") + "/.cache/zorvex-npm";
  return base + "/node_modules/.bin/s3rver";
}

// The metadata services are never asked from a test: both providers are turned off.
inline void NoMetadataServices() {
  api::SetInstanceMetadataEndpoint("");
  api::SetContainerEndpoint("");
}

class S3rver {
 public:
  S3rver() = default;
  S3rver(const S3rver&) = delete;
  S3rver& operator=(const S3rver&) = delete;
  ~S3rver() { Stop(); }

  // Empty when it started; otherwise why not (the test then skips).
  std::string Start(const std::vector<std::string>& extra = {}) {
    const std::string bin = S3rverPath();
    if (::access(bin.c_str(), X_OK) != 0) return "s3rver is not installed at " + bin + " (run scripts/deps.sh --test)";
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/zorvex-s3rver-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return "mkdtemp failed";
    dir_ = tmpl;
    port_ = FreePort();
    std::vector<std::string> argv = {bin, "-d", dir_, "-a", "127.0.0.1", "-p", std::to_string(port_), "--silent"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    if (pid_ == 0) {
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    for (int i = 0; i < 600; ++i) {
      if (PortOpen(port_)) return "";
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return "s3rver exited at start";
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    Stop();
    return "s3rver did not start listening";
  }
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
      dir_.clear();
    }
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const std::string& dir() const { return dir_; }

  // The settings of a remote on this server, with more settings added.
  std::shared_ptr<configmap::Simple> Settings(std::map<std::string, std::string> more = {}) const {
    std::map<std::string, std::string> m = {{"provider", "Other"},
                                            {"access_key_id", "S3RVER"},
                                            {"secret_access_key", "S3RVER"},
                                            {"endpoint", Endpoint()}};
    for (auto& [k, v] : more) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace zorvex::backend::s3::testing

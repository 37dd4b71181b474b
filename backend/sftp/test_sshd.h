#pragma once
// A real OpenSSH server for the sftp backend's tests: sshd started through the peer harness
// (lib/testutil) with its own configuration and host key on 127.0.0.1 and a free port
// (`sshd -D -e -f CONFIG`), stopped by its pid.
//
// The account: as root, a user made for the run (home in the temporary directory, a password set
// by hash, no PAM) and removed with userdel when the server stops; otherwise the current user
// with keys only (password() is then empty and the password tests skip). Public-key logins use
// an authorized-keys file in the temporary directory (StrictModes off), so nobody's real
// ~/.ssh is read or written. PATH of the account's commands starts with bin/, where tests put
// shims.
//
// The client side lives in client_home() (used as $HOME by the tests): .ssh/known_hosts from
// ssh-keyscan, PEM keys from `ssh-keygen -m PEM`.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/testutil/peer.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::sftp::testing {

// Runs a shell command line; its exit status (or -1). Output goes to out when given.
inline int Sh(const std::string& cmd, std::string* out = nullptr) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int st = ::pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteAll(const std::string& path, const std::string& data, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
  }
  ::chmod(path.c_str(), mode);
}

using testutil::FreePort;
using testutil::PortOpen;

class Sshd {
 public:
  // Starts the server; error() says what failed.
  explicit Sshd(const std::string& extra_config = "") {
    dir_ = tmp_.path();
    home_ = dir_ + "/home";
    client_ = dir_ + "/client";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(client_ + "/.ssh");
    std::filesystem::create_directories(dir_ + "/bin");
    std::string out;
    if (Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/host_key", &out) != 0 ||
        Sh("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/other_host_key", &out) != 0 ||
        Sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C plain -f " + client_ + "/.ssh/id_rsa", &out) != 0 ||
        Sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N secret -C enc -f " + client_ + "/.ssh/id_enc", &out) != 0 ||
        Sh("ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C stranger -f " + client_ + "/.ssh/id_stranger", &out) != 0) {
      error_ = "ssh-keygen: " + out;
      return;
    }
    WriteAll(dir_ + "/authorized_keys",
             ReadAll(client_ + "/.ssh/id_rsa.pub") + ReadAll(client_ + "/.ssh/id_enc.pub"));
    if (::geteuid() == 0) {
      user_ = "zvxsftp" + std::to_string(::getpid());
      password_ = "pw-" + std::to_string(::getpid()) + "-x";
      std::string hash;
      if (Sh("openssl passwd -6 " + password_, &hash) != 0) {
        error_ = "openssl passwd: " + hash;
        return;
      }
      while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
      int rc = -1;
      for (int i = 0; i < 50 && (rc = Sh("useradd -M -N -s /bin/sh -d " + home_ + " -p '" + hash + "' " + user_, &out)) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (rc != 0) {
        error_ = "useradd: " + out;
        user_.clear();
        return;
      }
      made_user_ = true;
      Sh("chown " + user_ + " " + home_);
      std::filesystem::create_directories("/run/sshd");
    } else {
      user_ = std::getenv("USER") != nullptr ? std::getenv("USER") : "";
      home_ = dir_ + "/home";
    }
    port_ = FreePort();
    const std::string sshd_path = std::filesystem::exists("/usr/sbin/sshd") ? "/usr/sbin/sshd" : "sshd";
    WriteAll(dir_ + "/sshd_config",
             "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + dir_ +
                 "/host_key\nPidFile none\nAuthorizedKeysFile " + dir_ +
                 "/authorized_keys\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\nUsePAM no\n"
                 "StrictModes no\nPermitRootLogin yes\nSubsystem sftp internal-sftp\nSetEnv PATH=" +
                 dir_ + "/bin:/usr/bin:/bin\nAllowUsers " + user_ +
                 "\nMaxStartups 200\nMaxSessions 200\nLogLevel INFO\n" + extra_config);
    if (!server_.Start({sshd_path, "-D", "-e", "-f", dir_ + "/sshd_config"}, port_, dir_ + "/sshd.log")) {
      error_ = "sshd did not start: " + ReadAll(dir_ + "/sshd.log");
      return;
    }
    std::string keys;
    if (Sh("ssh-keyscan -t ed25519 -p " + std::to_string(port_) + " 127.0.0.1 2>/dev/null", &keys) != 0 ||
        keys.find("ssh-ed25519") == std::string::npos) {
      error_ = "ssh-keyscan: " + keys;
      return;
    }
    plain_known_hosts_ = FilterKeyLines(keys);
    std::string hashed;
    Sh("ssh-keyscan -H -t ed25519 -p " + std::to_string(port_) + " 127.0.0.1 2>/dev/null", &hashed);
    hashed_known_hosts_ = FilterKeyLines(hashed);
    const std::string other = ReadAll(dir_ + "/other_host_key.pub");
    wrong_known_hosts_ = "[127.0.0.1]:" + std::to_string(port_) + " " + other.substr(0, other.rfind(' ')) + "\n";
    UseKnownHosts(plain_known_hosts_);
  }

  ~Sshd() {
    // The sessions' processes first: an account with processes is not removed.
    for (pid_t p : Descendants()) ::kill(p, SIGKILL);
    server_.Stop();
    if (made_user_) {
      // useradd and userdel of parallel test processes take turns on the account files' lock.
      for (int i = 0; i < 50 && Sh("userdel -f " + user_) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }

  const std::string& error() const { return error_; }
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& dir() const { return dir_; }
  // The account's home: the login directory of its sessions.
  const std::string& home() const { return home_; }
  const std::string& client_home() const { return client_; }
  const std::string& plain_known_hosts() const { return plain_known_hosts_; }
  const std::string& hashed_known_hosts() const { return hashed_known_hosts_; }
  const std::string& wrong_known_hosts() const { return wrong_known_hosts_; }
  pid_t pid() const { return server_.pid(); }

  // The known_hosts lines of plain_known_hosts() once more for another port of this server (one
  // that extra_config opened).
  std::string KnownHostsFor(int port) const {
    const std::string main = "[127.0.0.1]:" + std::to_string(port_) + " ";
    const std::string other = "[127.0.0.1]:" + std::to_string(port) + " ";
    std::string out;
    std::istringstream in(plain_known_hosts_);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(main)) out += other + line.substr(main.size()) + "\n";
    }
    return out;
  }

  void UseKnownHosts(const std::string& text) { WriteAll(client_ + "/.ssh/known_hosts", text, 0600); }

  // The per-connection processes sshd forked, and theirs.
  std::vector<pid_t> Descendants() const {
    std::vector<pid_t> out = ChildrenOf(server_.pid());
    for (size_t i = 0; i < out.size(); ++i) {
      for (pid_t c : ChildrenOf(out[i])) out.push_back(c);
    }
    return out;
  }

  // One per open connection.
  size_t Connections() const { return ChildrenOf(server_.pid()).size(); }

 private:
  static std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent* e = ::readdir(d)) {
      const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
      if (p <= 0) continue;
      const std::string stat = ReadAll("/proc/" + std::string(e->d_name) + "/stat");
      const size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      std::string state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == parent) out.push_back(p);
    }
    ::closedir(d);
    return out;
  }

  static std::string FilterKeyLines(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
      if (!line.empty() && line[0] != '#') out += line + "\n";
    }
    return out;
  }

  testutil::TempDir tmp_{"sftp", 0755};
  testutil::Server server_;
  std::string error_, dir_, home_, client_, user_, password_;
  std::string plain_known_hosts_, hashed_known_hosts_, wrong_known_hosts_;
  bool made_user_ = false;
  int port_ = 0;
};

// ssh-agent -D -a SOCKET, started through the peer harness and stopped by its pid.
class Agent {
 public:
  explicit Agent(const std::string& dir) : socket_(dir + "/agent.sock") {
    ::unlink(socket_.c_str());
    server_.StartUntil({"ssh-agent", "-D", "-a", socket_}, [&] { return std::filesystem::exists(socket_); },
                       dir + "/agent.log");
  }
  ~Agent() {
    server_.Stop();
    ::unlink(socket_.c_str());
  }
  bool Add(const std::string& key_file) { return Sh("SSH_AUTH_SOCK=" + socket_ + " ssh-add -q " + key_file) == 0; }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  testutil::Server server_;
};

}  // namespace zorvex::backend::sftp::testing

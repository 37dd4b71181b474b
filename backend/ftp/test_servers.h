#pragma once
// Test peers of the ftp backend: real servers (vsftpd, pyftpdlib) started as child processes on
// 127.0.0.1 and free ports and stopped by pid, lftp as a second client, and an in-process stand-in
// whose answers a test scripts (for servers that hang, cut or misbehave).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/fstest/peer/peer.h"

namespace zorvex::backend::ftp::testing {

using fstest::peer::FreePort;

// A run of free ports for passive data connections, well away from the ephemeral ones.
inline int FreePortRange(int count) {
  for (int tries = 0; tries < 200; ++tries) {
    int base = 20000 + (::getpid() * 97 + tries * 131) % 9000;
    bool ok = true;
    for (int p = base; p < base + count && ok; ++p) {
      int s = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(p));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(s);
    }
    if (ok) return base;
  }
  return 40000;
}

using fstest::peer::PortOpen;

using fstest::peer::WriteFile;

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs argv, returns its exit status (and its output in *out when given).
inline int Run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::dup2(pipefd[1], 2);
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A temporary directory removed with everything in it when the object goes; writable by all, so
// that servers that drop root's privileges can write into it.
struct TempDir : fstest::peer::TempDir {
  TempDir() : fstest::peer::TempDir("ftp", 0777) {}
};

using fstest::peer::Server;

// A CA and a server certificate for 127.0.0.1 signed by it, made with the openssl program.
struct TestCerts {
  std::string ca, cert, key;
};
inline bool MakeCerts(const std::string& dir, TestCerts& out) {
  out = {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string o = "/usr/bin/openssl";
  WriteFile(dir + "/ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
  return Run({o, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=zorvex test CA", "-keyout",
              dir + "/ca.key", "-out", out.ca}) == 0 &&
         Run({o, "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", out.key, "-out",
              dir + "/server.csr"}) == 0 &&
         Run({o, "x509", "-req", "-in", dir + "/server.csr", "-CA", out.ca, "-CAkey", dir + "/ca.key", "-CAcreateserial",
              "-days", "2", "-extfile", dir + "/ext.cnf", "-out", out.cert}) == 0;
}

// vsftpd serving root to the anonymous account (as the system's "ftp" user), on 127.0.0.1; with
// certs, implicit TLS on every connection. vsftpd will not serve a writable top directory: root is
// made read-only and its folder "pub" writable by all, so tests work below "pub".
inline bool StartVsftpd(Server& s, const std::string& root, const std::string& work, const TestCerts* certs = nullptr) {
  int port = FreePort();
  std::filesystem::create_directories(root + "/pub");
  ::chmod(root.c_str(), 0555);
  ::chmod((root + "/pub").c_str(), 0777);
  int pasv = FreePortRange(40);
  std::filesystem::create_directories(work + "/empty");
  ::chmod((work + "/empty").c_str(), 0555);
  std::string conf = "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
                     "\nbackground=NO\nrun_as_launching_user=NO\nseccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
                     "anonymous_enable=YES\nno_anon_password=YES\nlocal_enable=NO\nwrite_enable=YES\n"
                     "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\nanon_other_write_enable=YES\n"
                     "anon_world_readable_only=NO\nanon_umask=022\nallow_writeable_chroot=YES\nftp_username=ftp\n"
                     "anon_root=" + root + "\nsecure_chroot_dir=" + work + "/empty\nforce_dot_files=YES\n"
                     "pasv_enable=YES\npasv_address=127.0.0.1\npasv_min_port=" + std::to_string(pasv) +
                     "\npasv_max_port=" + std::to_string(pasv + 39) +
                     "\nmax_clients=200\nmax_per_ip=200\nuse_localtime=NO\nxferlog_enable=NO\n"
                     "vsftpd_log_file=" + work + "/vsftpd.log\nlog_ftp_protocol=YES\ndual_log_enable=NO\n"
                     "data_connection_timeout=60\nidle_session_timeout=600\n";
  if (certs != nullptr) {
    conf += "ssl_enable=YES\nimplicit_ssl=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
            "rsa_cert_file=" + certs->cert + "\nrsa_private_key_file=" + certs->key + "\n";
  }
  WriteFile(work + "/vsftpd.conf", conf);
  return s.Start({"/usr/sbin/vsftpd", work + "/vsftpd.conf"}, port, work + "/vsftpd.out");
}

// pyftpdlib (MLSD, other LIST habits) serving root to user "zx" with password "zxpass".
// Its passive data ports are left to the kernel: given a range, its threaded server lets two
// sessions pick one port at once, and the loser's control connection is dropped.
inline bool StartPyftpd(Server& s, const std::string& root, const std::string& work) {
  int port = FreePort();
  WriteFile(work + "/pyftpd.py",
            "import sys, logging\n"
            "from pyftpdlib.authorizers import DummyAuthorizer\n"
            "from pyftpdlib.handlers import FTPHandler\n"
            "from pyftpdlib.servers import ThreadedFTPServer\n"
            "logging.basicConfig(level=logging.WARNING)\n"
            "a = DummyAuthorizer()\n"
            "a.add_user('zx', 'zxpass', sys.argv[2], perm='elradfmwMT')\n"
            "class H(FTPHandler):\n"
            "    use_gmt_times = True\n"
            "H.authorizer = a\n"
            "srv = ThreadedFTPServer(('127.0.0.1', int(sys.argv[1])), H)\n"
            "srv.max_cons = 256\n"
            "srv.serve_forever()\n");
  return s.Start({"/usr/bin/python3", work + "/pyftpd.py", std::to_string(port), root}, port,
                 work + "/pyftpd.out");
}

// lftp running commands against 127.0.0.1:port as user (no TLS unless url_scheme is "ftps").
inline int Lftp(int port, const std::string& user, const std::string& pass, const std::string& commands,
                std::string* out = nullptr, const std::string& scheme = "ftp") {
  std::string settings =
      "set ftp:ssl-allow " + std::string(scheme == "ftps" ? "yes" : "no") +
      "; set ssl:verify-certificate no; set net:max-retries 1; set net:timeout 20; set cmd:fail-exit yes; ";
  return Run({"/usr/bin/lftp", "-u", user + "," + pass, "-e", settings + commands + "; bye",
              scheme + "://127.0.0.1:" + std::to_string(port)},
             out);
}

// ---- The in-process stand-in ----

// An FTP server in this process whose sessions answer from a small in-memory tree of files at the
// login directory, and whose answers a test can take over per command. Every command line is
// logged (PASS masked).
class Standin {
 public:
  // A session's side of the conversation, for hooks.
  class Session {
   public:
    explicit Session(int fd) : fd_(fd) {}
    void Reply(const std::string& line) { Send(line + "\r\n"); }
    void Send(const std::string& raw) { ::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL); }
    // Accepts the data connection of the last EPSV; -1 when there is none.
    int AcceptData() {
      if (data_listen_ < 0) return -1;
      int fd = ::accept(data_listen_, nullptr, nullptr);
      ::close(data_listen_);
      data_listen_ = -1;
      return fd;
    }
    int fd() const { return fd_; }
    uint64_t rest = 0;
    int data_listen_ = -1;

   private:
    int fd_;
  };
  // Returns true when it answered the command itself.
  using Hook = std::function<bool(Session& s, const std::string& verb, const std::string& arg)>;

  Standin() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~Standin() {
    stopping_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    for (auto& t : sessions_) t.join();
  }

  int port() const { return port_; }
  std::map<std::string, std::string> files;  // name at the login directory -> content; set before use
  void SetHook(Hook h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  int Count(const std::string& verb) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : log_) n += l == verb || l.starts_with(verb + " ");
    return n;
  }
  int connections() const { return connections_; }
  // Ends every open session from the server's side, as an idle time-out does ("421 Timeout.").
  void DropSessions() {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) {
      ::send(fd, "421 Timeout.\r\n", 14, MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Sleeps up to d, less when the stand-in stops.
  void Sleep(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopping_.load(); });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      ++connections_;
      open_fds_.push_back(fd);
      sessions_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    Session s(fd);
    s.Reply("220 stand-in ready");
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t nl;
      while ((nl = buf.find("\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
          CloseSession(fd);
          return;
        }
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 2);
      std::string verb = line.substr(0, line.find(' '));
      std::string arg = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
      Hook hook;
      {
        std::lock_guard lock(mu_);
        log_.push_back(verb == "PASS" ? "PASS ***" : line);
        hook = hook_;
      }
      if (hook && hook(s, verb, arg)) continue;
      if (!Default(s, verb, arg)) {
        CloseSession(fd);
        return;
      }
    }
  }

  void CloseSession(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    ::close(fd);
  }

  bool Default(Session& s, const std::string& verb, const std::string& arg) {
    if (verb == "USER") {
      s.Reply("331 password please");
    } else if (verb == "PASS") {
      s.Reply("230 logged in");
    } else if (verb == "TYPE" || verb == "NOOP" || verb == "OPTS") {
      s.Reply("200 ok");
    } else if (verb == "FEAT") {
      s.Reply("211-Features:\r\n EPSV\r\n REST STREAM\r\n211 End");
    } else if (verb == "EPSV") {
      int l = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
      ::listen(l, 1);
      socklen_t len = sizeof a;
      ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
      s.data_listen_ = l;
      s.Reply("229 Entering Extended Passive Mode (|||" + std::to_string(ntohs(a.sin_port)) + "|)");
    } else if (verb == "REST") {
      s.rest = std::stoull(arg);
      s.Reply("350 restarting");
    } else if (verb == "LIST") {
      int d = s.AcceptData();
      s.Reply("150 here it comes");
      if (arg.empty() || arg == ".") {
        for (const auto& [name, content] : files) {
          std::string l = "-rw-r--r-- 1 u g " + std::to_string(content.size()) + " Jan 02 2024 " + name + "\r\n";
          ::send(d, l.data(), l.size(), MSG_NOSIGNAL);
        }
      }
      ::close(d);
      s.Reply("226 done");
    } else if (verb == "RETR") {
      auto it = files.find(arg);
      if (it == files.end()) {
        if (s.data_listen_ >= 0) ::close(s.data_listen_);
        s.data_listen_ = -1;
        s.Reply("550 no such file");
        return true;
      }
      int d = s.AcceptData();
      s.Reply("150 sending");
      std::string part = s.rest < it->second.size() ? it->second.substr(s.rest) : "";
      s.rest = 0;
      ::send(d, part.data(), part.size(), MSG_NOSIGNAL);
      ::close(d);
      s.Reply("226 sent");
    } else if (verb == "QUIT") {
      s.Reply("221 bye");
      return false;
    } else {
      s.Reply("502 not here");
    }
    return true;
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::thread> sessions_;
  std::vector<int> open_fds_;
  std::vector<std::string> log_;
  Hook hook_;
};

}  // namespace zorvex::backend::ftp::testing

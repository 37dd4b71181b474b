#include "cmd/serve/ftp/ftpserver/ftpserver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "fs/fspath/fspath.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/filemove.h"
#include "lib/io/nosigpipe.h"
#include "lib/strconv/strconv.h"

namespace zorvex::ftpserver {
namespace {

constexpr size_t kMaxLine = 4096;
// A download's buffer: what is read from the file and not yet taken by the client.
constexpr size_t kRetrBufSize = 256 << 10;
constexpr int kMaxLoginFailures = 3;  // then the connection is closed

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void SetTimeouts(int fd, std::chrono::seconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(t.count());
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Whether a failed sendfile met the file rather than the connection.
bool IsFileErrno(const Error& err) {
  const int code = errors::ErrnoOf(err);
  return code == EIO || code == EBADF || code == EOVERFLOW || code == ENOMEM || code == EFAULT;
}

// The numeric host of a socket address (no port).
std::string HostOf(const sockaddr_storage& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, buf, sizeof buf);
  } else if (a.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6&>(a);
    if (IN6_IS_ADDR_V4MAPPED(&a6.sin6_addr)) {
      inet_ntop(AF_INET, &a6.sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6.sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

// The client's address as log lines show it: "host:port" ("[host]:port" for IPv6).
std::string AddrOf(const sockaddr_storage& a) {
  int port = 0;
  if (a.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  std::string host = HostOf(a);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return gofmt::Sprintf("%s:%d", host, port);
}

std::string ModTimeText(Time t) { return t.UTC().Format("%Y%m%d%H%M%S"); }

std::string MLSDFacts(const FileInfo& fi) {
  return gofmt::Sprintf("type=%s;size=%d;modify=%s;UNIX.mode=0%o;", fi.dir ? "dir" : "file", fi.size,
                        ModTimeText(fi.mod_time), fi.mode & 0777);
}

// Reads a data connection for an upload; remembers whether it failed (not its orderly end).
class SocketReader : public io::Reader {
 public:
  // aborted(grace): whether the transfer is to end unstored, waiting up to grace for the news (at
  // the data connection's end).
  SocketReader(std::function<int()> open, std::function<bool(std::chrono::microseconds)> aborted)
      : open_(std::move(open)), aborted_(std::move(aborted)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (fd_ >= 0 && aborted_(std::chrono::microseconds(0))) return fail(errors::New("transfer aborted by the client"));
    if (fd_ < 0) {
      if (opened_) return {0, failed_ ? err_ : io::ErrEOF()};
      opened_ = true;
      fd_ = open_();
      started_ = std::chrono::steady_clock::now();
      if (fd_ < 0) {
        failed_ = true;
        err_ = errors::New("data connection not opened");
        return {0, err_};
      }
    }
    for (;;) {
      ssize_t r = ::recv(fd_, p.data(), p.size(), 0);
      if (r > 0) {
        total_ += r;
        return {static_cast<size_t>(r), Error()};
      }
      // A client that aborts closes the data connection too: its end is then no complete upload.
      // A client that was killed closes both connections at once, the data connection possibly
      // first: the control connection's end may come a moment after. It is waited for a tenth of
      // the transfer's time (at most 20 ms), which costs a quick upload of a small file nothing.
      if (r == 0) {
        const auto grace = std::min<std::chrono::microseconds>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started_) / 10,
            std::chrono::milliseconds(20));
        return aborted_(grace) ? fail(errors::New("transfer aborted by the client")) : io::IoResult{0, io::ErrEOF()};
      }
      if (errno == EINTR) continue;
      failed_ = true;
      err_ = errno == EAGAIN || errno == EWOULDBLOCK ? errors::New("data connection timed out")
                                                     : errors::Errno(errno);
      return {0, err_};
    }
  }
  io::IoResult fail(Error err) {
    failed_ = true;
    err_ = std::move(err);
    return {0, err_};
  }
  bool opened() const { return opened_; }
  bool failed() const { return failed_; }
  int fd() const { return fd_; }
  int64_t total() const { return total_; }

 private:
  std::function<int()> open_;
  std::function<bool(std::chrono::microseconds)> aborted_;
  bool opened_ = false;
  bool failed_ = false;
  Error err_;
  int fd_ = -1;
  std::chrono::steady_clock::time_point started_;
  int64_t total_ = 0;
};

}  // namespace

Result<std::pair<int, int>> ParsePortRange(const std::string& s) {
  auto bad = [&] { return errors::Errorf("invalid passive port range %q", s); };
  auto num = [](std::string_view t) -> int {
    if (t.empty() || t.size() > 5) return -1;
    int v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return -1;
      v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 65535 ? v : -1;
  };
  size_t dash = s.find('-');
  int lo = num(std::string_view(s).substr(0, dash));
  int hi = dash == std::string::npos ? lo : num(std::string_view(s).substr(dash + 1));
  if (lo < 0 || hi < 0 || lo > hi) return bad();
  return std::pair<int, int>{lo, hi};
}

std::string ResolvePath(const std::string& cwd, const std::string& arg) {
  return "/" + fspath::Confine(!arg.empty() && arg[0] == '/' ? arg : cwd + "/" + arg);
}

std::string ListLine(const FileInfo& fi, Time now) {
  std::string perm = fi.dir ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int b = 0; b < 9; ++b) perm += (fi.mode & (0400u >> b)) != 0 ? rwx[b] : '-';
  const int64_t age = now.UnixSec() - fi.mod_time.UnixSec();
  const Time t = fi.mod_time.UTC();
  std::string when = (age > 180LL * 86400 || age < -180LL * 86400) ? t.Format("%b %e  %Y") : t.Format("%b %e %H:%M");
  return gofmt::Sprintf("%s 1 %s %s %12d %s %s", perm, fi.owner.empty() ? "ftp" : fi.owner,
                        fi.group.empty() ? "ftp" : fi.group, fi.size, when, fi.name);
}

// ---- one control connection ----

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server* s, int fd, connlimit::Gate::Ticket ticket) : s_(s), fd_(fd), ticket_(ticket) {
    char buf[32];
    snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(this)));
    id_ = buf;
    socklen_t l = sizeof peer_;
    getpeername(fd_, reinterpret_cast<sockaddr*>(&peer_), &l);
    l = sizeof local_;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &l);
    // Clients send ABOR's last byte as urgent data: keep it in the stream.
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  }
  ~Conn() { closePassive(); }
  bool LoggedIn() const { return logged_in_; }

  // On an executor task: greets the client and serves it (see Drive).
  void Start() {
    driver_ = s_->host_->NewDriver();
    driver_->Init(id_);
    SetTimeouts(fd_, s_->opt_.login_timeout);  // for the replies; idle_timeout once logged in
    reply(220, s_->opt_.welcome);
    login_deadline_ = std::chrono::steady_clock::now() + s_->opt_.login_timeout;
    Drive();
  }

 private:
  // On an executor task: serves commands (and a download in progress) until the connection must
  // wait on its client; it is then parked with the server and this returns, the thread free. The
  // resumption comes back here. At the connection's end, Finish.
  void Drive() {
    std::string line;
    for (;;) {
      if (retr_) {
        if (!pumpRetr()) return;  // parked
        continue;
      }
      if (quit_) return Finish();
      if (!logged_in_ && std::chrono::steady_clock::now() >= login_deadline_) {
        // The whole login has one deadline, however busy the client keeps the connection.
        reply(421, "Login timed out");
        return Finish();
      }
      int r = takeLine(line);
      if (r == 0) {
        reply(500, "Line too long");
        return Finish();
      }
      if (r == 1) {
        if (!logged_in_) s_->gate_.Heard(ticket_);
        const bool was_logged_in = logged_in_;
        handle(line);
        if (logged_in_ && !was_logged_in) SetTimeouts(fd_, s_->opt_.idle_timeout);
        continue;
      }
      char tmp[4096];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return Finish();
      // Nothing to do until the client sends: no thread waits for it.
      auto deadline = logged_in_ ? std::chrono::steady_clock::now() + s_->opt_.idle_timeout : login_deadline_;
      s_->park({.fd = fd_, .events = POLLIN, .deadline = deadline, .resume = [self = shared_from_this()](bool timed_out) {
                  if (timed_out && self->logged_in_) return self->Finish();  // idle for too long
                  self->Drive();
                }});
      return;
    }
  }

  // The connection's end: once, from its last task. What belongs to the host goes first: the
  // server (and the host) may be gone as soon as delConn has counted the connection out.
  void Finish() {
    s_->host_->ConnectionEnded(id_, logged_in_);
    retr_.reset();
    driver_.reset();
    closePassive();
    s_->gate_.Leave(ticket_);  // before the descriptor closes
    if (logged_in_) {
      std::lock_guard l(s_->mu_);
      --s_->sessions_;
    }
    s_->delConn(fd_);
  }

  // 1 with a line from the buffer, 0 for a line too long, -1 when no whole line is there.
  int takeLine(std::string& line) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line.size() > kMaxLine ? 0 : 1;
    }
    return buf_.size() > kMaxLine ? 0 : -1;
  }

  // Whether the client has sent ABOR while a transfer runs (without waiting). Other commands that
  // come meanwhile stay in the buffer for their turn.
  // A control connection the client has closed (or that broke) ends the transfer the same way: an
  // upload is stored only while the client can still be told it was.
  bool abortRequested() {
    if (aborted_) return true;
    while (buf_.size() < 4 * kMaxLine) {
      pollfd p{fd_, POLLIN | POLLRDHUP, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      char tmp[1024];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) {
        buf_.append(tmp, static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) break;
      s_->logger_->Print(id_, "control connection closed during the transfer: aborted");
      quit_ = true;
      aborted_ = true;
      return true;
    }
    size_t start = 0;
    for (size_t nl; (nl = buf_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = buf_.substr(start, nl - start);
      size_t b = 0;
      while (b < line.size() && !std::isalpha(static_cast<unsigned char>(line[b]))) ++b;
      if (Upper(line.substr(b, 4)) == "ABOR") {
        buf_.erase(start, nl + 1 - start);
        s_->logger_->PrintCommand(id_, "ABOR", "");
        aborted_ = true;
        return true;
      }
    }
    return false;
  }

  // The replies to an ABOR that ended a transfer.
  void replyAborted() {
    aborted_ = false;
    reply(426, "Connection closed; transfer aborted");
    reply(226, "ABOR successful");
  }

  void reply(int code, const std::string& text) {
    s_->logger_->PrintResponse(id_, code, text);
    std::string out;
    size_t nl = text.find('\n');
    if (nl == std::string::npos) {
      out = gofmt::Sprintf("%d %s\r\n", code, text);
    } else {
      // Multi-line: the first line and the last carry the code; the lines between start with a blank.
      size_t i = 0;
      std::vector<std::string> lines;
      while (i <= text.size()) {
        size_t j = text.find('\n', i);
        if (j == std::string::npos) j = text.size();
        lines.push_back(text.substr(i, j - i));
        i = j + 1;
      }
      for (size_t k = 0; k < lines.size(); ++k) {
        if (k == 0) {
          out += gofmt::Sprintf("%d-%s\r\n", code, lines[k]);
        } else if (k + 1 == lines.size()) {
          out += gofmt::Sprintf("%d %s\r\n", code, lines[k]);
        } else {
          out += " " + lines[k] + "\r\n";
        }
      }
    }
    if (!SendAll(fd_, out.data(), out.size())) quit_ = true;
  }

  void replyErr(int code, const Error& err) { reply(code, err.Message()); }

  static std::string Quote(const std::string& p) {
    std::string out;
    for (char c : p) {
      out += c;
      if (c == '"') out += '"';
    }
    return out;
  }

  void closePassive() {
    if (pasv_fd_ >= 0) ::close(pasv_fd_);
    pasv_fd_ = -1;
  }

  // Listens on a free port of the passive range at the control connection's own address.
  int openPassive() {
    closePassive();
    const auto [lo, hi] = s_->passive_;
    const uint32_t span = static_cast<uint32_t>(hi - lo + 1);
    const uint32_t start = s_->next_passive_.fetch_add(1);
    for (uint32_t k = 0; k < span; ++k) {
      const int port = lo + static_cast<int>((start + k) % span);
      sockaddr_storage a = local_;
      socklen_t alen = a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
      if (a.ss_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6&>(a).sin6_port = htons(static_cast<uint16_t>(port));
      } else {
        reinterpret_cast<sockaddr_in&>(a).sin_port = htons(static_cast<uint16_t>(port));
      }
      int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), alen) == 0 && ::listen(fd, 4) == 0) {
        pasv_fd_ = fd;
        return port;
      }
      ::close(fd);
    }
    return -1;
  }

  // Accepts the data connection of the last PASV/EPSV from the control connection's peer; -1 on
  // time-out. The listener is closed either way.
  int acceptData() {
    if (pasv_fd_ < 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + s_->opt_.data_timeout;
    const std::string want = HostOf(peer_);
    int got = -1;
    while (got < 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{pasv_fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      sockaddr_storage from{};
      socklen_t l = sizeof from;
      int fd = ::accept4(pasv_fd_, reinterpret_cast<sockaddr*>(&from), &l, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (HostOf(from) != want) {
        s_->logger_->Print(id_, gofmt::Sprintf("data connection from %s refused: the control connection is from %s",
                                               HostOf(from), want));
        ::close(fd);
        continue;
      }
      got = fd;
    }
    closePassive();
    if (got >= 0) {
      SetTimeouts(got, s_->opt_.data_timeout);
      int one = 1;
      setsockopt(got, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return got;
  }

  // 150, then the data connection; on failure 425 and -1.
  int startData(const char* what) {
    reply(150, gofmt::Sprintf("Opening data connection for %s", what));
    int fd = acceptData();
    if (fd < 0) reply(425, "Can't open data connection");
    return fd;
  }

  bool needPassive() {
    if (pasv_fd_ >= 0) return true;
    reply(425, "Use PASV or EPSV first");
    return false;
  }

  void sendText(const std::string& text, const char* what) {
    int fd = startData(what);
    if (fd < 0) return;
    bool ok = SendAll(fd, text.data(), text.size());
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    if (ok) {
      reply(226, gofmt::Sprintf("Closing data connection, sent %d bytes", text.size()));
    } else {
      reply(426, "Connection closed; transfer aborted");
    }
  }

  void handle(const std::string& line) {
    // Clients may put telnet interrupt bytes before ABOR.
    size_t b = 0;
    while (b < line.size() && !std::isalpha(static_cast<unsigned char>(line[b]))) ++b;
    // The command word ends at a blank: a space, or a tab some clients send.
    size_t sp = line.find_first_of(" \t", b);
    std::string cmd = Upper(line.substr(b, sp == std::string::npos ? std::string::npos : sp - b));
    std::string arg = sp == std::string::npos ? "" : line.substr(sp + 1);
    // Whatever follows a word that starts as PASS may be a password: it never reaches the log.
    if (cmd.starts_with("PASS")) {
      s_->logger_->PrintCommand(id_, "PASS", "");
    } else {
      s_->logger_->PrintCommand(id_, cmd, arg);
    }
    if (cmd != "RNTO") rename_from_.reset();
    // Names and credentials are C strings below: one with a NUL byte would stand for its start.
    if (arg.find('\0') != std::string::npos) return reply(501, "Syntax error in parameters or arguments");
    static const std::set<std::string> kBeforeLogin = {"USER", "PASS", "QUIT", "SYST", "FEAT", "NOOP", "OPTS"};
    if (cmd.empty()) return reply(500, "Syntax error, command unrecognized");
    if (!logged_in_ && kBeforeLogin.count(cmd) == 0) {
      static const std::set<std::string> kKnown = {"PWD", "XPWD", "CWD", "XCWD", "CDUP", "XCUP", "TYPE", "MODE",
                                                   "STRU", "PASV", "EPSV", "PORT", "EPRT", "LIST", "NLST", "MLSD",
                                                   "MLST", "SIZE", "MDTM", "REST", "RETR", "STOR", "APPE", "DELE",
                                                   "MKD", "XMKD", "RMD", "XRMD", "RNFR", "RNTO", "ABOR", "ALLO"};
      if (kKnown.count(cmd) != 0) return reply(530, "Not logged in");
      return reply(502, "Command not implemented");
    }
    if (cmd == "USER") {
      if (arg.empty()) return reply(501, "Missing user name");
      if (logged_in_) return reply(503, "Already logged in");
      user_ = arg;
      have_user_ = true;
      return reply(331, "User name ok, password required");
    }
    if (cmd == "PASS") {
      if (logged_in_) return reply(503, "Already logged in");
      if (!have_user_) return reply(503, "Login with USER first");
      auto [ok, err] = s_->host_->CheckPasswd(id_, user_, arg);
      if (err) return replyErr(550, err);
      if (!ok) {
        have_user_ = false;
        reply(530, "Incorrect password, not logged in");
        if (++failed_logins_ >= kMaxLoginFailures) {
          reply(421, "Too many failed logins");
          quit_ = true;
        }
        return;
      }
      if (!s_->startSession(ticket_)) {
        reply(421, "Too many connections, try again later");
        quit_ = true;
        return;
      }
      logged_in_ = true;
      return reply(230, "Password ok, continue");
    }
    if (cmd == "QUIT") {
      reply(221, "Goodbye");
      quit_ = true;
      return;
    }
    if (cmd == "SYST") return reply(215, "UNIX Type: L8");
    if (cmd == "NOOP") return reply(200, "OK");
    if (cmd == "FEAT") {
      return reply(211,
                   "Extensions supported:\nUTF8\nSIZE\nMDTM\nREST STREAM\nEPSV\nPASV\n"
                   "MLST type*;size*;modify*;UNIX.mode*;\nEnd");
    }
    if (cmd == "OPTS") {
      std::string u = Upper(arg);
      if (u == "UTF8 ON" || u == "UTF8") return reply(200, "UTF8 mode enabled");
      if (u.starts_with("MLST")) return reply(200, "MLST OPTS type;size;modify;UNIX.mode;");
      return reply(501, "Option not understood");
    }
    if (cmd == "PWD" || cmd == "XPWD") return reply(257, "\"" + Quote(cwd_) + "\" is the current directory");
    if (cmd == "CWD" || cmd == "XCWD" || cmd == "CDUP" || cmd == "XCUP") {
      const bool up = cmd == "CDUP" || cmd == "XCUP";
      if (!up && arg.empty()) return reply(501, "Missing directory");
      std::string p = ResolvePath(cwd_, up ? ".." : arg);
      if (Error err = driver_->ChangeDir(p)) return replyErr(550, err);
      cwd_ = p;
      return reply(250, "Directory changed to " + p);
    }
    if (cmd == "TYPE") {
      std::string u = Upper(arg);
      if (u == "I" || u == "L 8" || u == "L8") return reply(200, "Type set to binary");
      if (u == "A" || u == "A N") return reply(200, "Type set to ASCII");
      return reply(501, "Unknown type " + arg);
    }
    if (cmd == "MODE") return Upper(arg) == "S" ? reply(200, "Mode set to stream") : reply(501, "Unsupported mode");
    if (cmd == "STRU") return Upper(arg) == "F" ? reply(200, "Structure set to file") : reply(501, "Unsupported structure");
    if (cmd == "ALLO") return reply(202, "Not needed");
    if (cmd == "PORT" || cmd == "EPRT") return reply(502, "Active mode is not supported: use PASV or EPSV");
    if (cmd == "PASV" || cmd == "EPSV") {
      if (cmd == "EPSV" && Upper(arg) == "ALL") return reply(200, "EPSV ALL ok");
      int port = openPassive();
      if (port < 0) return reply(425, "Can't open passive connection");
      if (cmd == "EPSV") return reply(229, gofmt::Sprintf("Entering Extended Passive Mode (|||%d|)", port));
      std::string ip = !s_->opt_.public_ip.empty() ? s_->opt_.public_ip : HostOf(local_);
      in_addr a4{};
      if (inet_pton(AF_INET, ip.c_str(), &a4) != 1) {
        closePassive();
        return reply(425, "PASV needs an IPv4 address: use EPSV");
      }
      std::string h = ip;
      std::replace(h.begin(), h.end(), '.', ',');
      return reply(227, gofmt::Sprintf("Entering Passive Mode (%s,%d,%d)", h, port >> 8, port & 255));
    }
    if (cmd == "LIST" || cmd == "NLST" || cmd == "MLSD") {
      // LIST's options ("-la") are not paths.
      std::string a = arg;
      while (cmd != "MLSD" && a.starts_with("-")) {
        size_t e = a.find(' ');
        a = e == std::string::npos ? "" : a.substr(e + 1);
      }
      std::string p = ResolvePath(cwd_, a);
      if (!needPassive()) return;
      std::string text;
      const Time now = Time::Now();
      Error err = driver_->ListDir(p, [&](const FileInfo& fi) -> Error {
        if (cmd == "LIST") {
          text += ListLine(fi, now) + "\r\n";
        } else if (cmd == "NLST") {
          text += fi.name + "\r\n";
        } else {
          text += MLSDFacts(fi) + " " + fi.name + "\r\n";
        }
        return Error();
      });
      if (err) {
        closePassive();
        return replyErr(550, err);
      }
      return sendText(text, "file list");
    }
    if (cmd == "MLST" || cmd == "SIZE" || cmd == "MDTM") {
      std::string p = ResolvePath(cwd_, arg);
      if (cmd != "MLST" && arg.empty()) return reply(501, "Missing path");
      auto fi = driver_->Stat(p);
      if (!fi.ok()) return replyErr(550, fi.error());
      if (cmd == "MLST") return reply(250, "File details\n" + MLSDFacts(*fi) + " " + p + "\nEnd");
      if (cmd == "MDTM") return reply(213, ModTimeText(fi->mod_time));
      if (fi->dir) return reply(550, p + ": is a directory");
      return reply(213, std::to_string(fi->size));
    }
    if (cmd == "REST") {
      auto v = strconv::ParseInt(arg);
      if (!v.ok() || *v < 0) return reply(501, "Invalid restart position " + arg);
      rest_ = *v;
      return reply(350, gofmt::Sprintf("Restarting at %d. Send STOR or RETR", rest_));
    }
    if (cmd == "RETR") {
      const int64_t offset = std::exchange(rest_, 0);
      if (arg.empty()) return reply(501, "Missing path");
      std::string p = ResolvePath(cwd_, arg);
      if (!needPassive()) return;
      auto dl = driver_->GetFile(p, offset);
      if (!dl.ok()) {
        closePassive();
        return replyErr(550, dl.error());
      }
      return retr(*dl, offset);
    }
    if (cmd == "STOR" || cmd == "APPE") {
      int64_t offset = std::exchange(rest_, 0);
      if (arg.empty()) return reply(501, "Missing path");
      std::string p = ResolvePath(cwd_, arg);
      if (!needPassive()) return;
      bool append = cmd == "APPE";
      auto fi = driver_->Stat(p);
      if (fi.ok() && fi->dir) {
        closePassive();
        return reply(550, "A dir has the same name");
      }
      if (offset > 0) {
        // A resumed upload: only from the stored file's end, which is an append.
        if (!fi.ok() || fi->size != offset) {
          closePassive();
          return reply(554, "Restart position must be the file's size");
        }
        append = true;
      }
      return stor(p, append);
    }
    if (cmd == "DELE" || cmd == "RMD" || cmd == "XRMD" || cmd == "MKD" || cmd == "XMKD") {
      if (arg.empty()) return reply(501, "Missing path");
      std::string p = ResolvePath(cwd_, arg);
      if (p == "/") return reply(550, "Not allowed on the root");
      if (cmd == "DELE") {
        if (Error err = driver_->DeleteFile(p)) return replyErr(550, err);
        return reply(250, "File deleted");
      }
      if (cmd == "MKD" || cmd == "XMKD") {
        if (Error err = driver_->MakeDir(p)) return replyErr(550, err);
        return reply(257, "\"" + Quote(p) + "\" directory created");
      }
      if (Error err = driver_->DeleteDir(p)) return replyErr(550, err);
      return reply(250, "Directory deleted");
    }
    if (cmd == "RNFR") {
      if (arg.empty()) return reply(501, "Missing path");
      std::string p = ResolvePath(cwd_, arg);
      auto fi = driver_->Stat(p);
      if (!fi.ok()) return replyErr(550, fi.error());
      rename_from_ = p;
      return reply(350, "Requested file action pending further information");
    }
    if (cmd == "RNTO") {
      if (!rename_from_) return reply(503, "Send RNFR first");
      std::string from = *std::exchange(rename_from_, std::nullopt);
      if (arg.empty()) return reply(501, "Missing path");
      if (Error err = driver_->Rename(from, ResolvePath(cwd_, arg))) return replyErr(550, err);
      return reply(250, "File renamed");
    }
    if (cmd == "ABOR") {
      // Transfers run on this task, so none is in progress when ABOR is read.
      closePassive();
      return reply(226, "ABOR successful");
    }
    reply(502, "Command not implemented");
  }

  // A download in progress: what was read from the file and not yet sent, and how it ends.
  struct Retr {
    Driver::Download dl;
    int fd = -1;
    std::vector<std::byte> buf;
    size_t pos = 0, len = 0;  // the bytes of buf still to send
    int64_t sent = 0;
    bool eof = false;  // the file has given its last bytes (or failed: err)
    Error err;
    // A reader that offers its file has the kernel send it, no copy through this process, all but
    // the last io::kHeldBack bytes: those are read into buf, the source asked once more, and only
    // then sent, so a file changed or cut while it goes out ends the download short (as
    // io::MoveFileBytes does for a sender that may block).
    io::FileSource* file = nullptr;
    int file_fd = -1;
    int64_t by_kernel = 0;  // bytes still to go from the file inside the kernel
    int64_t held = 0;       // the end, still to be read into buf
    int64_t granted = 0;    // of the piece the source allowed, not yet sent
  };

  // Opens the data connection; the transfer itself runs in Drive (pumpRetr).
  void retr(Driver::Download& dl, int64_t offset) {
    int fd = startData("file transfer");
    if (fd < 0) {
      dl.reader->Close().Ignore();
      return;
    }
    retr_ = std::make_unique<Retr>();
    Retr& x = *retr_;
    x.dl = std::move(dl);
    x.fd = fd;
    x.buf.resize(kRetrBufSize);
    x.file = dynamic_cast<io::FileSource*>(x.dl.reader.get());
    x.file_fd = x.file != nullptr ? x.file->SourceFd() : -1;
    if (x.file_fd >= 0) {
      const int64_t length = std::max<int64_t>(x.dl.size - offset, 0);
      x.held = std::min(length, io::kHeldBack);
      x.by_kernel = length - x.held;
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) x.file_fd = -1;
    }
  }

  // The file's part of a download (see Retr): false while it goes on, true once the rest is up to
  // the buffer (the end in it, or an error in err with eof set).
  bool pumpFile(Retr& x) {
    auto fail = [&](Error err) {
      x.err = std::move(err);
      x.eof = true;
      x.file_fd = -1;
      return true;
    };
    if (x.by_kernel > 0) {
      if (x.granted == 0) {
        Result<int64_t> n = x.file->BeginMove(std::min(io::kMovePiece, x.by_kernel));
        if (!n.ok()) return fail(n.error());
        x.granted = std::clamp<int64_t>(*n, 1, std::min(io::kMovePiece, x.by_kernel));
      }
      return false;
    }
    // The end: read, checked, then sent from the buffer.
    size_t got = 0;
    const off_t at = ::lseek(x.file_fd, 0, SEEK_CUR);
    if (at < 0) return fail(errors::Errno(errno));
    while (got < static_cast<size_t>(x.held)) {
      const ssize_t n = ::pread(x.file_fd, x.buf.data() + got, static_cast<size_t>(x.held) - got, at + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(errors::Errno(errno));
      if (n == 0) return fail(io::ErrUnexpectedEOF());
      got += static_cast<size_t>(n);
    }
    for (int64_t checked = 0; checked < x.held;) {
      Result<int64_t> n = x.file->BeginMove(x.held - checked);
      if (!n.ok()) return fail(n.error());
      const int64_t piece = std::clamp<int64_t>(*n, 1, x.held - checked);
      ::lseek(x.file_fd, at + static_cast<off_t>(checked + piece), SEEK_SET);
      x.file->Moved(piece);
      checked += piece;
    }
    x.pos = 0;
    x.len = static_cast<size_t>(x.held);
    x.eof = true;
    x.file_fd = -1;
    return true;
  }

  // Parks the connection until the data connection has room (or the control connection has
  // something to say); false, for pumpRetr to return.
  bool parkRetr(Retr& x) {
    // The control connection is watched too (ABOR, or its end), while there is room to take
    // what it sends.
    const bool watch_control = buf_.size() < 4 * kMaxLine;
    s_->park({.fd = x.fd,
              .events = POLLOUT,
              .fd2 = watch_control ? fd_ : -1,
              .events2 = static_cast<short>(POLLIN | POLLRDHUP),
              .deadline = std::chrono::steady_clock::now() + s_->opt_.data_timeout,
              .resume = [self = shared_from_this()](bool timed_out) {
                if (timed_out) {
                  self->s_->logger_->Print(
                      self->id_, gofmt::Sprintf("data connection of %s took no bytes for %ds: transfer aborted",
                                                AddrOf(self->peer_), self->s_->opt_.data_timeout.count()));
                  self->endRetr(true);
                }
                self->Drive();
              }});
    return false;
  }

  // Sends the download on while the client takes it: true once it has ended (and been answered),
  // false when the data connection is full and the connection was parked until it has room (or
  // the control connection has something to say).
  bool pumpRetr() {
    Retr& x = *retr_;
    for (;;) {
      if (abortRequested()) return endRetr(false);
      if (x.file_fd >= 0) {
        if (!pumpFile(x)) {
          ssize_t w;
          int e = 0;
          {
            io::NoSigpipe no_sigpipe;  // sendfile has no MSG_NOSIGNAL
            w = ::sendfile(x.fd, x.file_fd, nullptr, static_cast<size_t>(x.granted));
            e = errno;
          }
          if (w > 0) {
            x.file->Moved(w);
            x.granted -= w;
            x.by_kernel -= w;
            x.sent += w;
            continue;
          }
          if (w == 0) {
            x.err = io::ErrUnexpectedEOF();
            x.eof = true;
            x.file_fd = -1;
            continue;
          }
          if (e == EINTR) continue;
          if (e == EAGAIN || e == EWOULDBLOCK) return parkRetr(x);
          if (e == EINVAL || e == ENOSYS) {
            // The kernel cannot send from this file: the reader goes on from the file's offset.
            x.file_fd = -1;
            continue;
          }
          const Error err = errors::Errno(e);
          if (!IsFileErrno(err)) return endRetr(true);
          x.err = err;
          x.eof = true;
          x.file_fd = -1;
        }
        continue;
      }
      if (x.pos == x.len) {
        if (x.eof) return endRetr(false);
        io::IoResult r = x.dl.reader->Read(x.buf);
        x.pos = 0;
        x.len = r.n;
        if (r.err) {
          if (r.err != io::ErrEOF()) x.err = r.err;
          x.eof = true;
        }
        continue;
      }
      ssize_t w = ::send(x.fd, x.buf.data() + x.pos, x.len - x.pos, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (w > 0) {
        x.pos += static_cast<size_t>(w);
        x.sent += w;
        continue;
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return parkRetr(x);
      return endRetr(true);
    }
  }

  // Ends the download: closes both ends and answers. net_fail: the data connection failed.
  bool endRetr(bool net_fail) {
    std::unique_ptr<Retr> x = std::move(retr_);
    Error cerr = x->dl.reader->Close();
    ::shutdown(x->fd, SHUT_WR);
    ::close(x->fd);
    if (aborted_ || (net_fail && abortRequested())) {
      replyAborted();
    } else if (net_fail) {
      reply(426, "Connection closed; transfer aborted");
    } else if (x->err) {
      replyErr(551, x->err);
    } else {
      (void)cerr;
      reply(226, gofmt::Sprintf("Closing data connection, sent %d bytes", x->sent));
    }
    return true;
  }

  void stor(const std::string& p, bool append) {
    bool no_conn = false;
    SocketReader data(
        [&]() -> int {
          int fd = startData("file transfer");
          if (fd < 0) no_conn = true;
          return fd;
        },
        [this](std::chrono::microseconds grace) {
          if (grace.count() > 0 && !abortRequested()) {
            // Only the control connection's end (or a command) ends the wait.
            pollfd p{fd_, POLLIN | POLLRDHUP, 0};
            const timespec ts{static_cast<time_t>(grace.count() / 1'000'000), static_cast<long>(grace.count() % 1'000'000) * 1000};
            ::ppoll(&p, 1, &ts, nullptr);
          }
          return abortRequested();
        });
    Result<int64_t> n = driver_->PutFile(p, data, append);
    if (data.fd() >= 0) ::close(data.fd());
    closePassive();
    if (no_conn) return;  // 425 went out already
    if (aborted_) return replyAborted();
    if (!n.ok()) {
      if (data.failed()) return reply(426, "Connection closed; transfer aborted: " + n.error().Message());
      return replyErr(550, n.error());
    }
    if (!data.opened()) {
      // The driver stored nothing from the connection (it never read): still take the connection.
      char tmp[1];
      data.Read(std::span<std::byte>(reinterpret_cast<std::byte*>(tmp), 0)).err.Ignore();
    }
    reply(226, gofmt::Sprintf("Closing data connection, received %d bytes", *n));
  }

  Server* s_;
  int fd_;
  std::string id_;
  sockaddr_storage peer_{};
  sockaddr_storage local_{};
  std::unique_ptr<Driver> driver_;
  std::string buf_;
  std::string user_;
  bool have_user_ = false;
  bool logged_in_ = false;
  connlimit::Gate::Ticket ticket_;
  bool quit_ = false;
  std::string cwd_ = "/";
  int pasv_fd_ = -1;
  int64_t rest_ = 0;
  std::optional<std::string> rename_from_;
  bool aborted_ = false;  // an ABOR read during the current transfer
  int failed_logins_ = 0;
  std::chrono::steady_clock::time_point login_deadline_;
  std::unique_ptr<Retr> retr_;  // the download in progress
};

// ---- the server ----

Server::Server(Options opt, Host* host, Logger* logger)
    : opt_(std::move(opt)),
      host_(host),
      logger_(logger),
      gate_(connlimit::Gate::Options{.per_source = opt_.logins_per_source,
                                     .total = opt_.max_logins,
                                     .timeout = opt_.login_timeout}) {}

Server::~Server() {
  Shutdown();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

Error Server::Listen() {
  ZX_ASSIGN_OR_RETURN(passive_, ParsePortRange(opt_.passive_ports));
  const std::string address = opt_.host + ":" + std::to_string(opt_.port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = std::to_string(opt_.port);
  int rc = getaddrinfo(opt_.host.empty() ? nullptr : opt_.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return errors::Errorf("listen tcp %s: %s", address, gai_strerror(rc));
  Error last = errors::Errorf("listen tcp %s: no address", address);
  // With every address wanted, prefer the IPv6 wildcard (it takes IPv4 too).
  std::vector<addrinfo*> order;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) order.push_back(ai);
  if (opt_.host.empty()) {
    std::stable_sort(order.begin(), order.end(),
                     [](addrinfo* a, addrinfo* b) { return a->ai_family == AF_INET6 && b->ai_family != AF_INET6; });
  }
  for (addrinfo* ai : order) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errors::Wrapf(errors::Errno(errno), "listen tcp %s", address);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6) {
      int zero = 0;
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      last = errors::Wrapf(errors::Errno(errno), "listen tcp %s", address);
      ::close(fd);
      continue;
    }
    listen_fd_ = fd;
    break;
  }
  freeaddrinfo(res);
  if (listen_fd_ < 0) return last;
  sockaddr_storage a{};
  socklen_t l = sizeof a;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &l);
  port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                                        : reinterpret_cast<sockaddr_in&>(a).sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return errors::Wrapf(errors::Errno(errno), "listen tcp %s", address);
  return Error();
}

int Server::Connections() const {
  std::lock_guard l(mu_);
  return static_cast<int>(conns_.size());
}

bool Server::addConn(int fd) {
  std::lock_guard l(mu_);
  // Sessions and connections still logging in are bounded apart; this bounds the descriptors.
  if (stopping_ || static_cast<int>(conns_.size()) >= opt_.max_connections + opt_.max_logins) return false;
  conns_.insert(fd);
  ++running_;
  return true;
}

bool Server::startSession(connlimit::Gate::Ticket ticket) {
  gate_.Leave(ticket);
  std::lock_guard l(mu_);
  if (sessions_ >= opt_.max_connections) return false;
  ++sessions_;
  return true;
}

void Server::delConn(int fd) {
  std::lock_guard l(mu_);
  conns_.erase(fd);
  ::close(fd);
  --running_;
  cv_.notify_all();
}

void Server::serveConn(int fd, connlimit::Gate::Ticket ticket) {
  std::make_shared<Conn>(this, fd, ticket)->Start();
}

void Server::park(Parked p) {
  {
    std::lock_guard l(park_mu_);
    if (!stopping_) {
      parked_.push_back(std::move(p));
      p.resume = nullptr;
    }
  }
  if (p.resume) {
    // The accept loop has ended: the connection goes on at once and finds its socket shut.
    std::vector<std::pair<Parked, bool>> due;
    due.emplace_back(std::move(p), true);
    return resume(std::move(due));
  }
  char c = 0;
  (void)::write(wake_[1], &c, 1);
}

void Server::resume(std::vector<std::pair<Parked, bool>> due) {
  for (auto& [p, timed_out] : due) {
    auto fn = [resume = std::move(p.resume), t = timed_out] { resume(t); };
    if (Error err = Executor::Default().Submit(fn)) fn();
  }
}

Error Server::Serve() {
  if (listen_fd_ < 0) return errors::New("ftp server: Serve before Listen");
  Error result;
  std::vector<pollfd> p;
  std::vector<Parked> watched;
  while (!stopping_) {
    // The listener, the wake-up pipe, and each parked connection's descriptors.
    {
      std::lock_guard l(park_mu_);
      for (auto& w : parked_) watched.push_back(std::move(w));
      parked_.clear();
    }
    p.assign({{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}});
    auto now = std::chrono::steady_clock::now();
    auto next = now + std::chrono::seconds(1);
    for (const Parked& w : watched) {
      p.push_back({w.fd, w.events, 0});
      p.push_back({w.fd2, w.events2, 0});  // a negative descriptor is ignored by poll
      next = std::min(next, w.deadline);
    }
    int wait_ms = static_cast<int>(std::max<int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
    int r = ::poll(p.data(), p.size(), wait_ms);
    gate_.Expire();
    if (r < 0) {
      if (errno == EINTR) continue;
      result = errors::Wrapf(errors::Errno(errno), "ftp server: poll");
      break;
    }
    if ((p[1].revents & POLLIN) != 0) {
      char drain[256];
      while (::read(wake_[0], drain, sizeof drain) == static_cast<ssize_t>(sizeof drain)) {
      }
      if (stopping_) break;
    }
    {
      // Connections whose client is ready, or whose time ran out, go on as tasks.
      std::vector<std::pair<Parked, bool>> due;
      now = std::chrono::steady_clock::now();
      size_t keep = 0;
      for (size_t i = 0; i < watched.size(); ++i) {
        const bool ready = p[2 + 2 * i].revents != 0 || p[3 + 2 * i].revents != 0;
        if (ready || now >= watched[i].deadline) {
          due.emplace_back(std::move(watched[i]), !ready);
        } else {
          if (keep != i) watched[keep] = std::move(watched[i]);
          ++keep;
        }
      }
      watched.resize(keep);
      resume(std::move(due));
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors or a connection that went away: go on serving the others.
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (!addConn(fd)) {
      SetTimeouts(fd, std::chrono::seconds(5));
      const std::string msg = "421 Too many connections, try again later\r\n";
      SendAll(fd, msg.data(), msg.size());
      ::close(fd);
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Admitted at once; past the bounds on logins the oldest waiting one is cut instead.
    connlimit::Gate::Ticket ticket = gate_.Admit(fd, connlimit::PeerAddress(fd));
    // A service per connection, bounded by addConn's count; Serve and Shutdown wait for them.
    if (Error err = Executor::Default().Submit([this, fd, ticket] { serveConn(fd, ticket); })) {
      logger_->Print("", gofmt::Sprintf("can't serve connection: %v", err));
      gate_.Leave(ticket);
      delConn(fd);
    }
  }
  stopping_ = true;
  std::unique_lock l(mu_);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  l.unlock();
  {
    // The parked connections go on, find their sockets shut and end.
    std::vector<std::pair<Parked, bool>> due;
    std::lock_guard pl(park_mu_);
    for (auto& w : parked_) watched.push_back(std::move(w));
    parked_.clear();
    for (auto& w : watched) due.emplace_back(std::move(w), true);
    watched.clear();
    resume(std::move(due));
  }
  l.lock();
  cv_.wait(l, [&] { return running_ == 0; });
  return result;
}

void Server::Shutdown() {
  bool was = stopping_.exchange(true);
  if (!was && wake_[1] >= 0) {
    char c = 1;
    (void)::write(wake_[1], &c, 1);
  }
  std::unique_lock l(mu_);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
  cv_.wait(l, [&] { return running_ == 0; });
}

}  // namespace zorvex::ftpserver

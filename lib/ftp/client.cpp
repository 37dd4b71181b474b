#include "lib/ftp/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "lib/gofmt/gofmt.h"
#include "lib/io/nosigpipe.h"

namespace zorvex::ftp {
namespace {

class TimeoutError final : public ErrorNode {
 public:
  explicit TimeoutError(std::string op) : op_(std::move(op)) {}
  std::string Message() const override { return op_ + ": i/o timeout"; }
  std::optional<bool> Timeout() const override { return true; }
  std::optional<bool> Temporary() const override { return true; }

 private:
  std::string op_;
};

Error NewTimeout(std::string op) { return Error(std::make_shared<TimeoutError>(std::move(op))); }

std::string SSLErrorText() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

void SetTimeouts(int fd, std::chrono::nanoseconds t) {
  timeval tv{};
  if (t.count() > 0) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(t).count();
    if (us == 0) us = 1;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
  }
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One TLS client context per trust setting, made once: loading the system's certificates is too
// slow to repeat for every connection.
Result<SSL_CTX*> ClientContext(const TLSConfig& cfg) {
  static std::mutex mu;
  static auto* contexts = new std::map<std::pair<bool, std::string>, SSL_CTX*>();
  std::lock_guard lock(mu);
  auto key = std::make_pair(cfg.skip_verify, cfg.ca_file);
  if (auto it = contexts->find(key); it != contexts->end()) return it->second;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return errors::Errorf("tls: %s", SSLErrorText());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Data connections resume the control connection's session, as servers may insist; each
  // connection hands its session on itself, so there is no cache.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (!cfg.skip_verify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
    if (!cfg.ca_file.empty() && SSL_CTX_load_verify_locations(ctx, cfg.ca_file.c_str(), nullptr) != 1) {
      std::string why = SSLErrorText();
      SSL_CTX_free(ctx);
      return errors::Errorf("tls: can't load CA file %q: %s", cfg.ca_file, why);
    }
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  }
  (*contexts)[key] = ctx;
  return ctx;
}

using io::NoSigpipe;

bool IsIPLiteral(const std::string& host) {
  in6_addr a6{};
  in_addr a4{};
  return ::inet_pton(AF_INET, host.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// A connected socket, plain or TLS. Reads and writes block for at most the idle time-out.
class Socket {
 public:
  Socket(int fd, std::string what) : fd_(fd), what_(std::move(what)) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { CloseNow(); }

  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

  // TLS client handshake within timeout, then the idle time-out for what follows. resume: a
  // session to offer (the control connection's), or null.
  Error Handshake(const TLSConfig& cfg, SSL_SESSION* resume, std::chrono::nanoseconds timeout,
                  std::chrono::nanoseconds idle) {
    ZX_ASSIGN_OR_RETURN(SSL_CTX * ctx, ClientContext(cfg));
    ssl_ = SSL_new(ctx);
    if (ssl_ == nullptr) return errors::Errorf("tls: %s", SSLErrorText());
    SSL_set_fd(ssl_, fd_);
    SSL_set_mode(ssl_, SSL_MODE_AUTO_RETRY);
    if (!cfg.server_name.empty()) {
      if (IsIPLiteral(cfg.server_name)) {
        if (!cfg.skip_verify) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), cfg.server_name.c_str());
      } else {
        SSL_set_tlsext_host_name(ssl_, cfg.server_name.c_str());
        if (!cfg.skip_verify) SSL_set1_host(ssl_, cfg.server_name.c_str());
      }
    }
    if (resume != nullptr) {
      // A copy: OpenSSL marks a TLS 1.3 session used once as spent, and every data connection of
      // this control connection must be able to resume it.
      SSL_SESSION* copy = SSL_SESSION_dup(resume);
      if (copy != nullptr) {
        SSL_set_session(ssl_, copy);
        SSL_SESSION_free(copy);
      }
    }
    SetTimeouts(fd_, timeout);
    ERR_clear_error();
    NoSigpipe guard;
    int rc = SSL_connect(ssl_);
    if (rc != 1) {
      int e = errno;
      long verify = SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK) {
        return errors::Errorf("tls: failed to verify certificate: %s", X509_verify_cert_error_string(verify));
      }
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_SYSCALL && (e == EAGAIN || e == EWOULDBLOCK)) {
        return NewTimeout("tls handshake");
      }
      return errors::Errorf("tls handshake: %s", SSLErrorText());
    }
    SetTimeouts(fd_, idle);
    return Error();
  }

  // At least one byte, or io::ErrEOF at the end, or an error.
  io::IoResult Read(std::span<std::byte> p) {
    if (p.empty()) return {0, Error()};
    if (fd_ < 0) return {0, io::ErrClosedPipe()};
    if (ssl_ != nullptr) {
      ERR_clear_error();
      NoSigpipe guard;  // a read may answer the peer (alerts, key updates)
      int n = SSL_read(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 30)));
      if (n > 0) return {static_cast<size_t>(n), Error()};
      int e = errno;
      int code = SSL_get_error(ssl_, n);
      if (code == SSL_ERROR_ZERO_RETURN) return {0, io::ErrEOF()};
      if (code == SSL_ERROR_SYSCALL) {
        if (e == EAGAIN || e == EWOULDBLOCK) return {0, NewTimeout("read " + what_)};
        // A peer that closes without close_notify: the end of a data connection for many servers.
        if (ERR_peek_error() == 0 && (n == 0 || e == 0)) return {0, io::ErrEOF()};
        if (e != 0) return {0, errors::Wrapf(errors::Errno(e), "read %s", what_)};
      }
      if (code == SSL_ERROR_SSL) {
        // OpenSSL 3 reports an end without close_notify this way.
        unsigned long err = ERR_peek_error();
        if (ERR_GET_REASON(err) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return {0, io::ErrEOF()};
        }
      }
      return {0, errors::Errorf("read %s: tls: %s", what_, SSLErrorText())};
    }
    for (;;) {
      ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), Error()};
      if (n == 0) return {0, io::ErrEOF()};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return {0, NewTimeout("read " + what_)};
      return {0, errors::Wrapf(errors::Errno(errno), "read %s", what_)};
    }
  }

  Error WriteAll(std::span<const std::byte> p) {
    if (fd_ < 0) return io::ErrClosedPipe();
    std::optional<NoSigpipe> guard;
    if (ssl_ != nullptr) guard.emplace();
    while (!p.empty()) {
      if (ssl_ != nullptr) {
        ERR_clear_error();
        int n = SSL_write(ssl_, p.data(), static_cast<int>(std::min<size_t>(p.size(), 1 << 30)));
        if (n > 0) {
          p = p.subspan(static_cast<size_t>(n));
          continue;
        }
        int e = errno;
        if (SSL_get_error(ssl_, n) == SSL_ERROR_SYSCALL && (e == EAGAIN || e == EWOULDBLOCK)) {
          return NewTimeout("write " + what_);
        }
        if (e != 0) return errors::Wrapf(errors::Errno(e), "write %s", what_);
        return errors::Errorf("write %s: tls: %s", what_, SSLErrorText());
      }
      ssize_t n = ::send(fd_, p.data(), p.size(), MSG_NOSIGNAL);
      if (n > 0) {
        p = p.subspan(static_cast<size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return NewTimeout("write " + what_);
      return errors::Wrapf(errors::Errno(n < 0 ? errno : EPIPE), "write %s", what_);
    }
    return Error();
  }

  // Ends the TLS session politely (our close_notify), so a server that insists on it sees a clean
  // end of an upload.
  void TLSShutdown() {
    if (ssl_ != nullptr && fd_ >= 0) {
      ERR_clear_error();
      NoSigpipe guard;
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
  }

  // Ends an upload so that the server reads every byte: our close_notify over TLS, then our half
  // of the connection, then whatever the server still sends (TLS session tickets, its own
  // close_notify) until it closes. Closing with unread bytes would reset the connection and the
  // server could lose the file's end.
  void LingeringClose() {
    TLSShutdown();
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_WR);
      char buf[16 * 1024];
      for (size_t total = 0; total < (4u << 20);) {
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
    }
    CloseNow();
  }

  void Shutdown() {
    int fd = fd_;
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  void CloseNow() {
    if (ssl_ != nullptr) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_;
  std::string what_;
  SSL* ssl_ = nullptr;
};

struct HostAndPort {
  std::string host;
  std::string port;
};

Result<HostAndPort> SplitHostPort(std::string_view address) {
  HostAndPort hp;
  if (address.starts_with("[")) {
    size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return errors::Errorf("address %s: missing port in address", address);
    }
    hp.host = std::string(address.substr(1, close - 1));
    hp.port = std::string(address.substr(close + 2));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return errors::Errorf("address %s: missing port in address", address);
    hp.host = std::string(address.substr(0, colon));
    hp.port = std::string(address.substr(colon + 1));
  }
  return hp;
}

// A TCP connection to host:port within timeout, from local (when set).
Result<std::unique_ptr<Socket>> DialTCP(std::string_view address, std::chrono::nanoseconds timeout,
                                        const std::vector<uint8_t>& local, const std::string& what) {
  ZX_ASSIGN_OR_RETURN(HostAndPort hp, SplitHostPort(address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (local.size() == 4) hints.ai_family = AF_INET;
  if (local.size() == 16) hints.ai_family = AF_INET6;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(hp.host.c_str(), hp.port.c_str(), &hints, &res); rc != 0) {
    return errors::Errorf("dial tcp %s: lookup %s: %s", address, hp.host, ::gai_strerror(rc));
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last = errors::Errorf("dial tcp %s: no addresses", address);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = errors::Wrapf(errors::Errno(errno), "dial tcp %s: socket", address);
      continue;
    }
    if (!local.empty()) {
      sockaddr_storage sa{};
      socklen_t len = 0;
      if (local.size() == 4) {
        auto* a = reinterpret_cast<sockaddr_in*>(&sa);
        a->sin_family = AF_INET;
        std::memcpy(&a->sin_addr, local.data(), 4);
        len = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
        a->sin6_family = AF_INET6;
        std::memcpy(&a->sin6_addr, local.data(), 16);
        len = sizeof *a;
      }
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
        last = errors::Wrapf(errors::Errno(errno), "dial tcp %s: bind", address);
        ::close(fd);
        continue;
      }
    }
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      int wait_ms = -1;
      if (timeout.count() > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
      }
      pollfd pfd{fd, POLLOUT, 0};
      int pr;
      do {
        pr = ::poll(&pfd, 1, wait_ms);
      } while (pr < 0 && errno == EINTR);
      if (pr == 0) {
        ::close(fd);
        ::freeaddrinfo(res);
        return NewTimeout(gofmt::Sprintf("dial tcp %s", address));
      }
      socklen_t len = sizeof err;
      if (pr < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
      last = errors::Wrapf(errors::Errno(err), "dial tcp %s: connect", address);
      ::close(fd);
      continue;
    }
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::freeaddrinfo(res);
    return std::make_unique<Socket>(fd, what);
  }
  ::freeaddrinfo(res);
  return last;
}

// The numeric address of the peer of fd ("127.0.0.1", "::1").
std::string PeerHost(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&sa)->sin_addr, buf, sizeof buf);
    return buf;
  }
  ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// The longest control or listing line we take; a server sending more is broken or hostile.
constexpr size_t kMaxLine = 64 * 1024;
// The most lines of one multi-line reply.
constexpr size_t kMaxReplyLines = 10000;

class Conn;

class Retr final : public RetrStream {
 public:
  Retr(Conn* c, std::unique_ptr<Socket> data) : c_(c), data_(std::move(data)) {}
  ~Retr() override;
  io::IoResult Read(std::span<std::byte> p) override {
    if (closed_) return {0, io::ErrClosedPipe()};
    if (eof_) return {0, io::ErrEOF()};
    io::IoResult r = data_->Read(p);
    if (r.err == io::ErrEOF()) eof_ = true;
    return r;
  }
  bool AtEOF() const override { return eof_; }
  Error Close() override;

 private:
  Conn* c_;
  std::unique_ptr<Socket> data_;
  bool eof_ = false;
  bool closed_ = false;
};

class Conn final : public ServerConn {
 public:
  Conn(std::unique_ptr<Socket> s, DialOptions opt) : ctrl_(std::move(s)), opt_(std::move(opt)) {
    peer_ = PeerHost(ctrl_->fd());
  }
  ~Conn() override {
    Shutdown();
    ctrl_->CloseNow();
  }

  Error Greeting() {
    for (;;) {
      ZX_ASSIGN_OR_RETURN(Reply r, ReadReply());
      if (r.code == 120) continue;
      if (r.code != 220) return NewReplyError(r);
      return Error();
    }
  }

  Error Login(const Context& ctx, std::string_view user, std::string_view pass) override {
    ZX_ASSIGN_OR_RETURN(Reply r, Send(gofmt::Sprintf("USER %s", user)));
    if (r.code == 331) {
      ZX_ASSIGN_OR_RETURN(r, Send(gofmt::Sprintf("PASS %s", pass)));
    }
    if (r.code != 230 && r.code != 202) return NewReplyError(r);
    ZX_RETURN_IF_ERROR(Expect(ctx, 200, "TYPE I"));
    if (opt_.tls.enabled) {
      ZX_RETURN_IF_ERROR(Expect(ctx, 200, "PBSZ 0"));
      ZX_RETURN_IF_ERROR(Expect(ctx, 200, "PROT P"));
    }
    Result<Reply> feat = Send("FEAT");
    if (!feat.ok()) return feat.error();
    if (feat->code == 211) features_ = ParseFeatures(feat->message);
    // RFC 3659 servers announce MLSD as part of "MLST"; a lone "MLSD" line is an older habit.
    use_mlsd_ = features_.contains("MLST") || features_.contains("MLSD");
    if (features_.contains("UTF8")) {
      Result<Reply> u = Send("OPTS UTF8 ON");
      if (!u.ok()) return u.error();
    }
    return Error();
  }

  Result<std::vector<Entry>> List(const Context&, std::string_view path) override {
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<Socket> data, OpenData());
    std::string verb = use_mlsd_ ? "MLSD" : "LIST";
    // A server reads an argument of LIST that starts with "-" as ls options ("-la", "-R x"); the
    // same path with "./" in front names the directory whatever its name.
    std::string arg(path);
    if (arg.starts_with("-")) arg = "./" + arg;
    std::string line = arg.empty() ? verb : gofmt::Sprintf("%s %s", verb, arg);
    ZX_RETURN_IF_ERROR(StartTransfer(line, *data));
    // Read the whole listing, then the final reply, before judging a line: the connection stays
    // in step with the server whatever the lines hold.
    std::vector<Entry> out;
    Error parse_err;
    Error read_err;
    Time now = Time::Now();
    std::string pending;
    std::vector<std::byte> buf(64 * 1024);
    auto take = [&](std::string_view l) {
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (parse_err) return;
      Result<std::optional<Entry>> e = use_mlsd_ ? ParseMLSDLine(l) : ParseListLine(l, now);
      if (!e.ok()) {
        parse_err = e.error();
        return;
      }
      if (!e->has_value()) return;
      Entry& entry = **e;
      if (entry.type == EntryType::Folder && (entry.name == "." || entry.name == "..")) return;
      out.push_back(std::move(entry));
    };
    for (;;) {
      io::IoResult r = data->Read(buf);
      pending.append(reinterpret_cast<const char*>(buf.data()), r.n);
      size_t start = 0;
      for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
        take(std::string_view(pending).substr(start, nl - start));
      }
      pending.erase(0, start);
      if (pending.size() > kMaxLine) {
        read_err = errors::Errorf("listing line longer than %d bytes", kMaxLine);
        break;
      }
      if (r.err == io::ErrEOF()) break;
      if (r.err) {
        read_err = r.err;
        break;
      }
    }
    if (!read_err && !pending.empty()) take(pending);
    data->CloseNow();
    Error fin = FinalReply();
    if (read_err) return read_err;
    if (fin) return fin;
    if (parse_err) return parse_err;
    return out;
  }

  Error Expect(const Context& ctx, int expect, std::string_view line) {
    Result<Reply> r = Cmd(ctx, expect, line);
    return r.ok() ? Error() : r.error();
  }

  Result<Reply> Cmd(const Context&, int expect, std::string_view line) override {
    ZX_ASSIGN_OR_RETURN(Reply r, Send(line));
    if (r.code != expect) return NewReplyError(r);
    return r;
  }

  Error Rename(const Context&, std::string_view from, std::string_view to) override {
    ZX_ASSIGN_OR_RETURN(Reply r, Send(gofmt::Sprintf("RNFR %s", from)));
    if (r.code != 350) return NewReplyError(r);
    ZX_ASSIGN_OR_RETURN(r, Send(gofmt::Sprintf("RNTO %s", to)));
    if (r.code != 250) return NewReplyError(r);
    return Error();
  }

  Result<std::unique_ptr<RetrStream>> Retr(const Context&, std::string_view path, uint64_t offset) override {
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<Socket> data, OpenData());
    if (offset > 0) {
      ZX_ASSIGN_OR_RETURN(Reply r, Send(gofmt::Sprintf("REST %d", offset)));
      if (r.code != 350) return NewReplyError(r);
    }
    ZX_RETURN_IF_ERROR(StartTransfer(gofmt::Sprintf("RETR %s", path), *data));
    return std::unique_ptr<RetrStream>(std::make_unique<class Retr>(this, std::move(data)));
  }

  Error Stor(const Context&, std::string_view path, io::Reader& src) override {
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<Socket> data, OpenData());
    ZX_RETURN_IF_ERROR(StartTransfer(gofmt::Sprintf("STOR %s", path), *data));
    Error src_err, write_err;
    // The data connection as a writer that remembers its own failure, so a copy's error can be
    // told apart from the source's.
    struct DataWriter final : io::Writer {
      explicit DataWriter(Socket& s) : sock(s) {}
      io::IoResult Write(std::span<const std::byte> p) override {
        if (Error e = sock.WriteAll(p)) {
          err = e;
          return {0, e};
        }
        return {p.size(), Error()};
      }
      Socket& sock;
      Error err;
    } out(*data);
    if (io::WriterTo* wt = io::AsWriterTo(src)) {
      // A read-ahead source writes out of its own buffers: one copy less.
      io::WriteToResult r = wt->WriteTo(out);
      if (out.err) {
        write_err = out.err;
      } else if (r.err && r.err != io::ErrEOF()) {
        src_err = r.err;
      }
    } else {
      std::vector<std::byte> buf(256 * 1024);
      for (;;) {
        io::IoResult r = src.Read(buf);
        if (r.n > 0 && out.Write(std::span(buf).first(r.n)).err) {
          write_err = out.err;
          break;
        }
        if (r.err == io::ErrEOF()) break;
        if (r.err) {
          src_err = r.err;
          break;
        }
      }
    }
    if (!src_err && !write_err) {
      data->LingeringClose();
    } else {
      data->CloseNow();
    }
    Error fin = FinalReply();
    if (src_err) return src_err;
    // The server's own reason (a full disk, say) says more than the broken pipe it caused.
    if (write_err) return AsReplyError(fin) != nullptr ? fin : write_err;
    return fin;
  }

  Error Quit(const Context&) override {
    Result<Reply> r = Send("QUIT");
    Shutdown();
    ctrl_->CloseNow();
    if (!r.ok()) return r.error();
    if (r->code != 221) return NewReplyError(*r);
    return Error();
  }

  void Shutdown() override {
    ctrl_->Shutdown();
    std::lock_guard lock(data_mu_);
    if (data_ != nullptr) data_->Shutdown();
  }

  const std::map<std::string, std::string>& Features() const override { return features_; }

  bool Broken() override {
    if (ctrl_->fd() < 0 || rpos_ < rbuf_.size()) return true;
    pollfd pfd{ctrl_->fd(), POLLIN | POLLRDHUP, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    return rc != 0;
  }

  // The final reply of a transfer: 226 or 250 (some servers) is success.
  Error FinalReply() {
    ZX_ASSIGN_OR_RETURN(Reply r, ReadReply());
    if (r.code != 226 && r.code != 250) return NewReplyError(r);
    return Error();
  }

  void SetIdleTimeout() { SetTimeouts(ctrl_->fd(), opt_.idle_timeout); }

  void SetData(Socket* s) {
    std::lock_guard lock(data_mu_);
    data_ = s;
  }

 private:
  Result<Reply> Send(std::string_view line) {
    // A line break inside a name would end the command there and make the rest another command.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
      // Only the verb: the rest may be a password.
      return errors::Errorf("ftp: refusing to send a command with a line break or NUL: %s",
                            line.substr(0, line.find(' ')));
    }
    std::string wire(line);
    wire += "\r\n";
    ZX_RETURN_IF_ERROR(ctrl_->WriteAll(std::as_bytes(std::span(wire))));
    return ReadReply();
  }

  Result<std::string> ReadLine() {
    for (;;) {
      if (size_t nl = rbuf_.find('\n', rpos_); nl != std::string::npos) {
        std::string line = rbuf_.substr(rpos_, nl - rpos_);
        rpos_ = nl + 1;
        if (rpos_ == rbuf_.size()) {
          rbuf_.clear();
          rpos_ = 0;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (rbuf_.size() - rpos_ > kMaxLine) return errors::Errorf("reply line longer than %d bytes", kMaxLine);
      if (rpos_ > 0) {
        rbuf_.erase(0, rpos_);
        rpos_ = 0;
      }
      std::byte buf[4096];
      io::IoResult r = ctrl_->Read(buf);
      rbuf_.append(reinterpret_cast<const char*>(buf), r.n);
      if (r.err == io::ErrEOF() && r.n == 0) return errors::New("connection closed by the server");
      if (r.err && r.err != io::ErrEOF()) return r.err;
    }
  }

  Result<Reply> ReadReply() {
    ReplyParser p;
    for (;;) {
      ZX_ASSIGN_OR_RETURN(std::string line, ReadLine());
      ZX_ASSIGN_OR_RETURN(std::optional<Reply> r, p.Feed(line));
      if (r) return std::move(*r);
      if (p.pending_lines() > kMaxReplyLines) return errors::Errorf("reply longer than %d lines", kMaxReplyLines);
    }
  }

  // A passive data connection: EPSV, or PASV once EPSV was refused. The data connection always
  // goes to the control connection's peer: a PASV address is not trusted (a server, or anyone
  // between, could name another host).
  Result<std::unique_ptr<Socket>> OpenData() {
    int port = 0;
    if (!no_epsv_) {
      ZX_ASSIGN_OR_RETURN(Reply r, Send("EPSV"));
      if (r.code == 229) {
        ZX_ASSIGN_OR_RETURN(port, ParseEPSV(r.message));
      } else if (r.code >= 500) {
        no_epsv_ = true;
      } else {
        return NewReplyError(r);
      }
    }
    if (no_epsv_) {
      ZX_ASSIGN_OR_RETURN(Reply r, Send("PASV"));
      if (r.code != 227) return NewReplyError(r);
      ZX_ASSIGN_OR_RETURN(HostPort hp, ParsePASV(r.message));
      port = hp.port;
    }
    std::string host = peer_.find(':') != std::string::npos ? "[" + peer_ + "]" : peer_;
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<Socket> s, DialTCP(gofmt::Sprintf("%s:%d", host, port), opt_.connect_timeout,
                                                            opt_.local_addr, "data connection"));
    SetTimeouts(s->fd(), opt_.idle_timeout);
    return s;
  }

  // Sends the command of a transfer over the data connection and expects the preliminary 1xx
  // reply; then, over TLS, the data connection's handshake (servers start it after that reply).
  Error StartTransfer(const std::string& line, Socket& data) {
    ZX_ASSIGN_OR_RETURN(Reply r, Send(line));
    if (r.code < 100 || r.code > 199) return NewReplyError(r);
    if (opt_.tls.enabled) {
      SSL_SESSION* session = SSL_get1_session(ctrl_->ssl());
      SetData(&data);
      Error err = data.Handshake(opt_.tls, session, opt_.connect_timeout, opt_.idle_timeout);
      SetData(nullptr);
      if (session != nullptr) SSL_SESSION_free(session);
      if (err) {
        data.CloseNow();
        // The server gives up on the transfer; take its reply so the connection stays in step.
        FinalReply().Ignore();
        return err;
      }
    }
    return Error();
  }

  std::unique_ptr<Socket> ctrl_;
  DialOptions opt_;
  std::string peer_;
  std::string rbuf_;
  size_t rpos_ = 0;
  bool no_epsv_ = false;
  bool use_mlsd_ = false;
  std::map<std::string, std::string> features_;
  std::mutex data_mu_;
  Socket* data_ = nullptr;  // a data connection in use, for Shutdown

  friend class ::zorvex::ftp::Retr;
};

Retr::~Retr() {
  if (!closed_) {
    c_->SetData(nullptr);
    data_->CloseNow();
  }
}

Error Retr::Close() {
  if (closed_) return io::ErrClosedPipe();
  closed_ = true;
  if (eof_) data_->TLSShutdown();
  c_->SetData(nullptr);
  data_->CloseNow();
  return c_->FinalReply();
}

}  // namespace

Result<std::unique_ptr<ServerConn>> Dial(const Context& ctx, std::string_view address, const DialOptions& opt) {
  if (ctx.Done().stop_requested()) return errors::Errorf("dial tcp %s: %v", address, ctx.Err());
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<Socket> s,
                      DialTCP(address, opt.connect_timeout, opt.local_addr, "control connection"));
  if (opt.tls.enabled) {
    ZX_RETURN_IF_ERROR(s->Handshake(opt.tls, nullptr, opt.connect_timeout, opt.idle_timeout));
  } else {
    SetTimeouts(s->fd(), opt.connect_timeout.count() > 0 ? opt.connect_timeout : opt.idle_timeout);
  }
  auto c = std::make_unique<Conn>(std::move(s), opt);
  ZX_RETURN_IF_ERROR(c->Greeting());
  c->SetIdleTimeout();
  return std::unique_ptr<ServerConn>(std::move(c));
}

}  // namespace zorvex::ftp

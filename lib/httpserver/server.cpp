// The only translation unit that sees Asio and Beast. Asio accepts connections and watches idle
// ones; Beast parses request headers. Everything else runs on the handler's thread with plain
// non-blocking socket calls (and OpenSSL on the same descriptor), each wait bounded by poll, so a
// handler can block on the body or the client without tying up the I/O threads.
#include "lib/httpserver/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "lib/executor/executor.h"
#include "lib/io/nosigpipe.h"
#include "lib/httpserver/transport.h"
#include "lib/sslinit/sslinit.h"

namespace zorvex::httpserver {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::generic::stream_protocol, Strand>;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol, Strand>;
using Timer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, Strand>;

constexpr size_t kInitialBuffer = 16 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
// How long a handler thread waits on its kept-alive connection for the next request before it
// hands the connection back to the I/O threads. A busy client's next request usually comes within
// this time, and serving it straight away saves the trip through the I/O threads' event loop and
// the hand-over to a handler thread (several thread wake-ups per request).
constexpr int kNextRequestWaitMs = 5;
constexpr auto kWatchDelay = std::chrono::milliseconds(20);
constexpr int kDefaultMaxHandlers = 128;
constexpr int kDefaultMaxConnections = 2048;
// A request body up to this size is read whole before the request takes a handler thread, as its
// header is: a client that declares a small body and sends it slowly holds no thread.
constexpr size_t kSmallBody = 64 * 1024;
// While requests wait for a handler thread, a handler that has waited this long on a client that
// neither sends nor takes bytes loses its connection, so that the thread serves another request.
constexpr auto kStallGrace = std::chrono::milliseconds(300);
constexpr auto kShedInterval = std::chrono::milliseconds(50);
constexpr int kDefaultMaxStalled = 32;
constexpr auto kDefaultStallTimeout = std::chrono::seconds(10);

thread_local bool t_handler_thread = false;

// Internal conditions of the connection's reads, compared by identity.
const Error& ErrWouldBlock() {
  static const Error e = errors::New("would block");
  return e;
}
const Error& ErrBufferFull() {
  static const Error e = errors::New("buffer full");
  return e;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

Clock::time_point After(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return Clock::time_point::max();
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
}

// Waits until fd is ready for events or the deadline passes (ErrTimeout). Errors and hang-ups
// count as ready: the next call on the descriptor reports them.
Error WaitFd(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    int ms = -1;
    if (deadline != Clock::time_point::max()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return ErrTimeout();
      ms = static_cast<int>(std::min<int64_t>(left + 1, 1 << 30));
    }
    struct pollfd p = {fd, events, 0};
    int rc = poll(&p, 1, ms);
    if (rc > 0) return Error();
    if (rc == 0) {
      if (deadline != Clock::time_point::max() && Clock::now() >= deadline) return ErrTimeout();
      continue;
    }
    if (errno != EINTR) return errors::Errno(errno);
  }
}

std::string OpenSslError() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

std::string SockaddrString(const sockaddr* sa, socklen_t len, bool local) {
  char host[INET6_ADDRSTRLEN] = {0};
  switch (sa->sa_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      return gofmt::Sprintf("%s:%d", host, ntohs(in->sin_port));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      return gofmt::Sprintf("[%s]:%d", host, ntohs(in6->sin6_port));
    }
    case AF_UNIX: {
      if (!local) return "unix";
      auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      size_t n = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      std::string path(un->sun_path, strnlen(un->sun_path, n));
      return "unix:" + path;
    }
  }
  return "unknown";
}

std::string PeerString(int fd, bool local) {
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int rc = local ? getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return "unknown";
  return SockaddrString(reinterpret_cast<sockaddr*>(&ss), len, local);
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether the request line ends in "HTTP/<digits>.<digits>", so that a bad version is an unsupported
// one rather than a garbled line.
bool LooksLikeVersion(std::span<const std::byte> b) {
  std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
  s = s.substr(0, s.find("\r\n"));
  s = s.substr(s.rfind(' ') == std::string_view::npos ? 0 : s.rfind(' ') + 1);
  if (!s.starts_with("HTTP/")) return false;
  s.remove_prefix(5);
  size_t dot = s.find('.');
  if (dot == 0 || dot == std::string_view::npos || dot + 1 == s.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (i != dot && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// The whole response to a request that is not handled: the status, a short text and the close.
std::string ErrorResponse(int code, std::string_view detail) {
  std::string text = StatusText(code);
  std::string body = gofmt::Sprintf("%d %s", code, text);
  if (!detail.empty()) body += gofmt::Sprintf(": %s", detail);
  return gofmt::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
      code, text, body.size(), body);
}

// A client's text as a log line shows it: at most 200 bytes.
std::string Shorten(std::string_view s) {
  constexpr size_t kMax = 200;
  if (s.size() <= kMax) return std::string(s);
  return gofmt::Sprintf("%s... (%d bytes)", s.substr(0, kMax), s.size());
}

// While a handler runs on an executor thread: it counts as a handler thread (see Server::Shutdown),
// and a write to a connection the peer has closed fails with EPIPE instead of ending the process
// (OpenSSL and sendfile offer no per-call way to say so).
class HandlerScope {
 public:
  HandlerScope() : was_handler_(t_handler_thread) { t_handler_thread = true; }
  ~HandlerScope() { t_handler_thread = was_handler_; }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  bool was_handler_;
  io::NoSigpipe no_sigpipe_;
};

// Handlers run as executor tasks: at most max_running at once, and requests beyond them wait in a
// queue of at most max_queued. A task serves its request and then those that queued meanwhile, so
// a queued request needs no further thread. The first task while none runs is urgent (it never
// waits behind other work of the executor); the others are admitted with TrySubmit, and one the
// executor will not take waits here for a running task when there is room.
//
// Under a flood (more requests waiting than handlers run) the newest waiting request is served
// first: the ones that have waited longest are the likeliest to come from clients that stalled or
// gave up, and a client that has just come is answered at once. When the queue is full a new
// request still gets in and the one that has waited longest is refused in its place (its refuse
// function is called), so that a flood already waiting never keeps a newcomer out.
class Handlers {
 public:
  enum class Admit { kRun, kQueued, kFull, kNoThread };

  void Configure(zorvex::Executor* executor, size_t max_running, size_t max_queued) {
    executor_ = executor;
    max_running_ = std::max<size_t>(max_running, 1);
    max_queued_ = max_queued;
  }

  // Takes fn unless the handlers are full (every task busy and max_queued is 0: kFull) or no task
  // can run it (none runs and the executor gives none: kNoThread, the reason in *start_err); fn is
  // dropped then. When the executor refuses a task but others run, fn waits for one of them
  // (kQueued, the reason in *start_err when a thread could not be started). A request pushed out
  // of a full queue gets its refuse call, on this thread, after the queue's lock is let go.
  Admit Submit(std::function<void()> fn, std::function<void()> refuse, Error* start_err) {
    std::unique_lock<std::mutex> l(mu_);
    if (running_ < max_running_) {
      const bool urgent = running_ == 0;
      ++running_;
      ++starting_;
      l.unlock();
      auto task = [this, fn]() mutable { Run(std::move(fn)); };
      Error err = urgent ? executor_->Submit(std::move(task), /*urgent=*/true) : executor_->TrySubmit(std::move(task));
      if (!err) return Admit::kRun;
      l.lock();
      --running_;
      --starting_;
      if (!errors::Is(err, zorvex::Executor::ErrFull()) && start_err) *start_err = err;
      if (running_ == 0) {
        idle_.notify_all();
        if (errors::Is(err, zorvex::Executor::ErrFull())) return Admit::kFull;
        return Admit::kNoThread;
      }
    }
    if (max_queued_ == 0) return Admit::kFull;
    std::function<void()> pushed_out;
    if (queue_.size() >= max_queued_) {
      pushed_out = std::move(queue_.front().refuse);
      queue_.pop_front();
    }
    queue_.push_back({std::move(fn), std::move(refuse)});
    l.unlock();
    if (pushed_out) pushed_out();
    return Admit::kQueued;
  }

  // Waits until no task runs.
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    idle_.wait(l, [&] { return running_ == 0; });
  }

  // Requests waiting for a handler: queued here or in the executor's queue.
  size_t queued() {
    std::lock_guard<std::mutex> l(mu_);
    return queue_.size() + starting_;
  }

 private:
  struct Waiting {
    std::function<void()> run;
    std::function<void()> refuse;
  };

  void Run(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> l(mu_);
      --starting_;
    }
    HandlerScope scope;
    for (;;) {
      fn();
      fn = nullptr;
      std::lock_guard<std::mutex> l(mu_);
      if (queue_.empty()) {
        if (--running_ == 0) idle_.notify_all();
        return;
      }
      if (queue_.size() > max_running_) {
        fn = std::move(queue_.back().run);
        queue_.pop_back();
      } else {
        fn = std::move(queue_.front().run);
        queue_.pop_front();
      }
    }
  }

  zorvex::Executor* executor_ = nullptr;
  std::mutex mu_;
  std::condition_variable idle_;
  std::deque<Waiting> queue_;
  size_t running_ = 0;   // tasks handed to the executor and not ended
  size_t starting_ = 0;  // of those, the ones that have not begun
  size_t max_running_ = 1;
  size_t max_queued_ = 0;
};

// The connection's bytes: a read buffer in front of the socket (or of the TLS session over it).
class SocketTransport : public internal::Transport {
 public:
  int fd = -1;
  SSL* ssl = nullptr;
  std::chrono::nanoseconds read_idle{0};
  std::chrono::nanoseconds write_idle{0};
  Clock::time_point read_deadline = Clock::time_point::max();
  size_t cap = kInitialBuffer;  // how far the buffer may grow
  // Set by TryReadMore: reads give ErrWouldBlock instead of waiting; want_write tells that TLS
  // waits for the socket to take bytes rather than to give some.
  bool no_wait = false;
  bool want_write = false;
  // Since when (steady clock, in nanoseconds) a handler waits on the peer to send or to take
  // bytes; 0 while it does not.
  std::atomic<int64_t> peer_wait_since{0};
  // Counts the handlers waiting on their peers (the server's count); on_peer_wait runs as one
  // more begins to wait, with the new count.
  std::atomic<int>* peer_waiters = nullptr;
  std::function<void(int)> on_peer_wait;

  size_t buffered() const { return end_ - start_; }
  bool HasPending() const { return buffered() > 0 || (ssl && SSL_pending(ssl) > 0); }
  std::span<const std::byte> Buffered() const { return {buf_.data() + start_, buffered()}; }

  // After a request: give back a buffer that grew for a large header.
  void Trim() {
    if (buf_.size() > 4 * kInitialBuffer && buffered() <= kInitialBuffer) {
      std::vector<std::byte> b(kInitialBuffer);
      std::memcpy(b.data(), buf_.data() + start_, buffered());
      end_ = buffered();
      start_ = 0;
      buf_.swap(b);
    }
  }

  // ReadMore without waiting: ErrWouldBlock when nothing can be read now.
  Error TryReadMore() {
    no_wait = true;
    want_write = false;
    Error e = ReadMore();
    no_wait = false;
    return e;
  }

  // Reads once more into the buffer. ErrEOF, ErrTimeout, a socket or TLS error, or
  // ErrBufferFull when it cannot grow past cap.
  Error ReadMore() {
    if (buf_.empty()) buf_.resize(kInitialBuffer);
    if (end_ == buf_.size()) {
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, buffered());
        end_ -= start_;
        start_ = 0;
      } else if (buf_.size() < cap) {
        buf_.resize(std::min(cap, buf_.size() * 2));
      } else {
        return ErrBufferFull();
      }
    }
    auto r = RawRead(buf_.data() + end_, buf_.size() - end_);
    end_ += r.n;
    return r.n > 0 ? Error() : r.err;
  }

  io::IoResult ReadSome(std::span<std::byte> p) override {
    if (p.empty()) return {0, Error()};
    if (buffered() == 0) {
      if (p.size() >= 8192) return RawRead(p.data(), p.size());
      if (Error e = ReadMore()) return {0, e};
    }
    size_t n = std::min(p.size(), buffered());
    std::memcpy(p.data(), buf_.data() + start_, n);
    Consume(n);
    return {n, Error()};
  }

  Result<std::span<const std::byte>> Peek(size_t min) override {
    while (buffered() < min) ZX_RETURN_IF_ERROR(ReadMore());
    return Buffered();
  }

  void Consume(size_t n) override {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }

  Error Write(std::span<const std::span<const std::byte>> parts) override {
    return ssl ? TlsWrite(parts) : PlainWrite(parts);
  }

  bool ZeroCopy() const override { return ssl == nullptr; }

  io::IoResult SendFile(int file, int64_t offset, int64_t length) override {
    off_t off = offset;
    int64_t sent = 0;
    while (sent < length) {
      size_t want = static_cast<size_t>(std::min<int64_t>(length - sent, 1 << 30));
      ssize_t n = ::sendfile(fd, file, &off, want);
      if (n > 0) {
        sent += n;
        continue;
      }
      if (n == 0) return {static_cast<size_t>(sent), io::ErrUnexpectedEOF()};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (Error e = PeerWait(POLLOUT, After(write_idle))) return {static_cast<size_t>(sent), e};
        continue;
      }
      if ((errno == EINVAL || errno == ENOSYS) && sent == 0) return CopyFile(file, offset, length);
      return {static_cast<size_t>(sent), errors::Errno(errno)};
    }
    return {static_cast<size_t>(sent), Error()};
  }

  // One read from the peer, waiting as the time-outs allow.
  io::IoResult RawRead(std::byte* p, size_t n) {
    for (;;) {
      Clock::time_point deadline = read_deadline;
      if (ssl) {
        size_t got = 0;
        ERR_clear_error();
        int rc = SSL_read_ex(ssl, p, n, &got);
        if (rc == 1) return {got, Error()};
        int saved = errno;
        switch (SSL_get_error(ssl, rc)) {
          case SSL_ERROR_WANT_READ:
            if (no_wait) return {0, ErrWouldBlock()};
            if (Error e = PeerWait(POLLIN, std::min(deadline, After(read_idle)))) return {0, e};
            continue;
          case SSL_ERROR_WANT_WRITE:
            if (no_wait) {
              want_write = true;
              return {0, ErrWouldBlock()};
            }
            if (Error e = PeerWait(POLLOUT, After(write_idle))) return {0, e};
            continue;
          case SSL_ERROR_ZERO_RETURN:
            return {0, io::ErrEOF()};
          case SSL_ERROR_SYSCALL:
            return {0, saved ? errors::Errno(saved) : io::ErrEOF()};
          default:
            return {0, errors::New("tls: " + OpenSslError())};
        }
      }
      ssize_t r = recv(fd, p, n, 0);
      if (r > 0) return {static_cast<size_t>(r), Error()};
      if (r == 0) return {0, io::ErrEOF()};
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (no_wait) return {0, ErrWouldBlock()};
        if (Error e = PeerWait(POLLIN, std::min(deadline, After(read_idle)))) return {0, e};
        continue;
      }
      return {0, errors::Errno(errno)};
    }
  }

 private:
  // WaitFd on the connection, marked as a wait on the peer (see peer_wait_since).
  Error PeerWait(short events, Clock::time_point deadline) {
    peer_wait_since.store(std::max<int64_t>(NowNs(), 1));
    if (peer_waiters) {
      int n = peer_waiters->fetch_add(1) + 1;
      if (on_peer_wait) on_peer_wait(n);
    }
    Error e = WaitFd(fd, events, deadline);
    if (peer_waiters) peer_waiters->fetch_sub(1);
    peer_wait_since.store(0);
    return e;
  }

  Error PlainWrite(std::span<const std::span<const std::byte>> parts) {
    constexpr size_t kMaxParts = 16;
    iovec iov[kMaxParts];
    size_t n = 0;
    for (const auto& p : parts) {
      if (p.empty()) continue;
      if (n == kMaxParts) {
        ZX_RETURN_IF_ERROR(SendAll(iov, n));
        n = 0;
      }
      iov[n].iov_base = const_cast<std::byte*>(p.data());
      iov[n].iov_len = p.size();
      ++n;
    }
    return n ? SendAll(iov, n) : Error();
  }

  Error SendAll(iovec* iov, size_t n) {
    while (n > 0) {
      msghdr msg = {};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          ZX_RETURN_IF_ERROR(PeerWait(POLLOUT, After(write_idle)));
          continue;
        }
        return errors::Errno(errno);
      }
      size_t left = static_cast<size_t>(w);
      while (n > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        ++iov;
        --n;
      }
      if (n > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return Error();
  }

  // Small parts are gathered so that they travel in one TLS record.
  Error TlsWrite(std::span<const std::span<const std::byte>> parts) {
    constexpr size_t kRecord = 16 * 1024;
    for (const auto& p : parts) {
      if (p.size() < kRecord && staging_.size() + p.size() <= kRecord) {
        staging_.append(reinterpret_cast<const char*>(p.data()), p.size());
        continue;
      }
      ZX_RETURN_IF_ERROR(FlushStaging());
      if (p.size() < kRecord) {
        staging_.append(reinterpret_cast<const char*>(p.data()), p.size());
      } else {
        ZX_RETURN_IF_ERROR(SslWriteAll(p.data(), p.size()));
      }
    }
    return FlushStaging();
  }

  Error FlushStaging() {
    if (staging_.empty()) return Error();
    Error e = SslWriteAll(reinterpret_cast<const std::byte*>(staging_.data()), staging_.size());
    staging_.clear();
    return e;
  }

  Error SslWriteAll(const std::byte* p, size_t n) {
    while (n > 0) {
      size_t w = 0;
      ERR_clear_error();
      int rc = SSL_write_ex(ssl, p, n, &w);
      if (rc == 1) {
        p += w;
        n -= w;
        continue;
      }
      int saved = errno;
      switch (SSL_get_error(ssl, rc)) {
        case SSL_ERROR_WANT_WRITE:
          ZX_RETURN_IF_ERROR(PeerWait(POLLOUT, After(write_idle)));
          continue;
        case SSL_ERROR_WANT_READ:
          ZX_RETURN_IF_ERROR(PeerWait(POLLIN, After(read_idle)));
          continue;
        case SSL_ERROR_SYSCALL:
          return saved ? errors::Errno(saved) : errors::Errno(EPIPE);
        default:
          return errors::New("tls: " + OpenSslError());
      }
    }
    return Error();
  }

  io::IoResult CopyFile(int file, int64_t offset, int64_t length) {
    constexpr size_t kChunk = 256 * 1024;
    std::unique_ptr<std::byte[]> buf(new std::byte[kChunk]);
    int64_t done = 0;
    while (done < length) {
      ssize_t n = pread(file, buf.get(), static_cast<size_t>(std::min<int64_t>(length - done, kChunk)), offset + done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {static_cast<size_t>(done), errors::Wrap(errors::Errno(errno), "read file")};
      }
      if (n == 0) return {static_cast<size_t>(done), io::ErrUnexpectedEOF()};
      std::span<const std::byte> part(buf.get(), static_cast<size_t>(n));
      if (Error e = Write({&part, 1})) return {static_cast<size_t>(done), e};
      done += n;
    }
    return {static_cast<size_t>(done), Error()};
  }

  std::vector<std::byte> buf_;
  size_t start_ = 0, end_ = 0;
  std::string staging_;
};

}  // namespace

namespace internal {
class Connection;
}  // namespace internal
using internal::Connection;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct Listener {
    explicit Listener(asio::io_context& io) : acceptor(asio::make_strand(io)), retry(acceptor.get_executor()) {}
    Acceptor acceptor;
    Timer retry;
    bool tcp = true;
    std::string unix_path;
    int backoff_ms = 0;
  };

  // Declared first so that it goes last: every I/O object below belongs to it.
  asio::io_context io;
  Options opt;
  SSL_CTX* ssl_ctx = nullptr;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::string> addresses;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  zorvex::Executor* executor = nullptr;
  // The I/O loops, each a service of the executor.
  std::vector<zorvex::Executor::Service> io_loops;
  Handlers handlers;

  // Watches for clients that leave while their handler runs, armed in batches: a handler still
  // running kWatchDelay after its request was read gets its connection watched. Most handlers are
  // done long before, and arming a watch for each request costs two trips through the event loop.
  std::mutex watch_mu;
  std::vector<std::pair<std::weak_ptr<Connection>, uint64_t>> watch_pending;
  bool watch_timer_armed = false;
  asio::steady_timer watch_timer{io};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> conns;
  size_t live = 0;
  std::atomic<bool> closing{false};
  bool shutdown_started = false;
  bool shutdown_done = false;
  // A shutdown asked for by a handler when no thread could be started to run it: the next Wait
  // (or the destructor) finishes it.
  std::optional<std::chrono::nanoseconds> deferred_shutdown;
  std::atomic<int64_t> last_limited_log{0};
  static constexpr int kRefusalLogBurst = 20;
  std::mutex refusal_log_mu;
  int64_t refusal_log_second = 0;
  int refusal_log_count = 0;
  uint64_t refusal_log_dropped = 0;

  // Shedding stalled clients while requests wait for a thread, or while more than max_stalled
  // handlers wait on their clients: one tick at a time is armed.
  std::atomic<bool> shed_armed{false};
  std::atomic<int> peer_waiters{0};  // handlers waiting on their clients now
  asio::steady_timer shed_timer{io};

  ~Impl();
  void Log(const std::string& line) {
    if (opt.error_log) opt.error_log(line);
  }
  // Log for conditions a flood of clients can cause: at most one line a second.
  void LogLimited(const std::string& line) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    int64_t last = last_limited_log.load();
    if (now > last && last_limited_log.compare_exchange_strong(last, now)) Log(line);
  }
  // Log for refused requests: each names its client, at most kRefusalLogBurst lines a second;
  // the next line after a quiet second tells how many were left out.
  void LogRefusal(const std::string& line) {
    int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
    std::unique_lock<std::mutex> l(refusal_log_mu);
    if (now != refusal_log_second) {
      refusal_log_second = now;
      refusal_log_count = 0;
    }
    if (++refusal_log_count > kRefusalLogBurst) {
      ++refusal_log_dropped;
      return;
    }
    uint64_t dropped = std::exchange(refusal_log_dropped, 0);
    l.unlock();
    if (dropped) Log(gofmt::Sprintf("http: %d more refused requests were not logged", dropped));
    Log(line);
  }
  Error SetUpTls();
  Error Listen(const std::string& address);
  Error Run();
  void Accept(Listener* l);
  void OnAccept(Listener* l, Socket s);
  std::vector<std::shared_ptr<Connection>> Snapshot();
  void Shutdown(std::chrono::nanoseconds grace);
  // From a handler that could not start a thread for Shutdown: stops serving now and leaves the
  // rest of the shutdown to the next Wait or the destructor.
  void BeginDeferredShutdown(std::chrono::nanoseconds grace);
  // From any thread: watch c for request seq once the delay has passed (if it still runs then).
  void DeferWatch(std::shared_ptr<Connection> c, uint64_t seq);
  void FireWatches();
  // From any thread when a request found every handler thread busy: frees the threads held by
  // stalled clients, now and every kShedInterval while requests wait.
  void OnPressure();
  void ShedTick();
  void ShedStalled();
  int MaxStalled() const { return opt.max_stalled > 0 ? opt.max_stalled : kDefaultMaxStalled; }
};

namespace internal {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // kIdle: the I/O threads own the connection (waiting for a request, reading its header, or
  // ending it); kActive: a handler thread has it (waiting for one, or serving); kClosed: done.
  enum class State { kIdle, kActive, kClosed };
  enum class Next { kKeepAlive, kClose, kLinger };
  // kFailed: the parser threw (out of memory, say): the request gets 500.
  enum class Header { kNeedMore, kDone, kBad, kTooBig, kFailed };

  Connection(Server::Impl* srv, Socket sock, SSL* ssl)
      : srv_(srv), sock_(std::move(sock)), timer_(sock_.get_executor()) {
    tr_.fd = sock_.native_handle();
    tr_.ssl = ssl;
    base_cap_ = tr_.cap = srv->opt.max_header_bytes + 4096;
    tr_.peer_waiters = &srv->peer_waiters;
    tr_.on_peer_wait = [srv](int n) {
      if (n > srv->MaxStalled()) srv->OnPressure();
    };
    remote_ = PeerString(tr_.fd, false);
    local_ = PeerString(tr_.fd, true);
    NewParser();
  }
  ~Connection() {
    if (tr_.ssl) SSL_free(tr_.ssl);
  }

  Strand exec() { return sock_.get_executor(); }

  // On the strand: waits for the next request, closing after timeout. With started, part of the
  // request (or of the TLS handshake) has come already and timeout is the header's time.
  void StartWait(std::chrono::nanoseconds timeout, bool started) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ != State::kIdle) return;
    }
    waiting_ = true;
    started_ = started;
    ArmTimer(timeout);
    WaitSocket(Socket::wait_read);
  }

  // On the strand: closes the connection if the I/O threads own it.
  void CloseIdle() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ != State::kIdle) return;
      state_ = State::kClosed;
    }
    waiting_ = false;
    CloseSocket();
  }

  // From any thread, at the end of a shutdown's grace: breaks off whatever the connection does.
  void Cut() {
    std::lock_guard<std::mutex> l(mu_);
    cut_ = true;
    if (state_ == State::kActive) {
      // Cancel first: a handler woken by the failing read then finds its context done.
      if (cancel_req_) cancel_req_();
      ::shutdown(tr_.fd, SHUT_RDWR);
    } else if (state_ == State::kIdle) {
      asio::post(sock_.get_executor(), [self = shared_from_this()] { self->CloseIdle(); });
    }
  }

  // On a handler thread: serves requests (the first one's header is in the parser) until the
  // connection goes idle or closes. Whatever serving throws ends the connection, never the
  // handler thread's task.
  void Run() {
    try {
      ServeAll();
    } catch (const std::exception& e) {
      srv_->Log(gofmt::Sprintf("http: serving %s failed: %s; closed the connection", remote_, e.what()));
      Close(false);
    } catch (...) {
      srv_->Log(gofmt::Sprintf("http: serving %s failed; closed the connection", remote_));
      Close(false);
    }
  }

 private:
  void ServeAll() {
    for (;;) {
      Next next = ServeOne();
      if (next != Next::kKeepAlive) return Close(next == Next::kLinger);
      tr_.Trim();
      NewParser();
      Header h = ParseBuffered();
      if (h == Header::kNeedMore && (tr_.HasPending() || NextRequestSoon())) {
        // Only a header that is here already is served on this thread: one that is still on its
        // way is read by the I/O threads, so a slow client holds no handler thread.
        if (!ReadAvailable(h)) return Close(false);
      }
      if (h == Header::kDone && SmallBodyPending()) {
        // The same for a small body.
        if (!ReadBodyAvailable()) return Close(false);
        body_pending_ = tr_.buffered() < body_need_;
      }
      if (h != Header::kNeedMore) header_ = h;
      if (h != Header::kNeedMore && !body_pending_) continue;
      bool idle = false;
      {
        std::lock_guard<std::mutex> l(mu_);
        if (!srv_->closing && !cut_) {
          state_ = State::kIdle;
          idle = true;
        }
      }
      if (!idle) return Close(false);
      bool started = body_pending_ || parser_->got_some() || tr_.buffered() > 0;
      auto timeout = started ? srv_->opt.header_timeout : srv_->opt.idle_timeout;
      asio::post(sock_.get_executor(),
                 [self = shared_from_this(), timeout, started] { self->StartWait(timeout, started); });
      return;
    }
  }

  void NewParser() {
    tr_.cap = base_cap_;
    body_need_ = 0;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->opt.max_header_bytes, UINT32_MAX)));
    // The body is read by our own reader; the limit only has to let every declared size through.
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    header_ec_ = {};
    bad_version_ = false;
  }

  // Feeds the buffered bytes to the parser.
  Header ParseBuffered() {
    for (;;) {
      auto b = tr_.Buffered();
      if (!parser_->got_some()) {
        // Blank lines before a request are allowed.
        size_t skip = 0;
        while (skip < b.size() && (b[skip] == std::byte{'\r'} || b[skip] == std::byte{'\n'})) ++skip;
        tr_.Consume(skip);
        b = tr_.Buffered();
      }
      if (b.empty()) return Header::kNeedMore;
      boost::system::error_code ec;
      size_t n = 0;
      try {
        n = parser_->put(asio::const_buffer(b.data(), b.size()), ec);
      } catch (const std::length_error&) {
        // The parser keeps each field in at most 64 KiB, whatever the header limit.
        return Header::kTooBig;
      } catch (const std::exception& e) {
        header_failure_ = e.what();
        return Header::kFailed;
      }
      tr_.Consume(n);
      if (!ec && parser_->is_header_done()) return Header::kDone;
      if (ec && ec != bhttp::error::need_more) {
        header_ec_ = ec;
        bad_version_ = ec == bhttp::error::bad_version && LooksLikeVersion(b);
        return Header::kBad;
      }
      if (!ec && n > 0) continue;
      return Header::kNeedMore;
    }
  }

  // Reads and parses what the peer has sent, without waiting. False when the peer has gone (or
  // the read failed); else h tells how far the header got.
  bool ReadAvailable(Header& h) {
    while (h == Header::kNeedMore) {
      Error e = tr_.TryReadMore();
      if (e == ErrWouldBlock()) return true;
      if (e == ErrBufferFull()) {
        h = Header::kTooBig;
        return true;
      }
      if (e) return false;
      h = ParseBuffered();
    }
    return true;
  }

  // On the strand: the timer for the current wait; when it fires the connection closes.
  void ArmTimer(std::chrono::nanoseconds d) {
    uint64_t gen = ++timer_gen_;
    if (d <= std::chrono::nanoseconds::zero()) {
      timer_.cancel();
      return;
    }
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (ec || gen != self->timer_gen_ || !self->waiting_) return;
      if (self->tr_.ssl && !self->handshaken_ && self->started_)
        self->srv_->Log(gofmt::Sprintf("http: TLS handshake error from %s: %v", self->remote_, ErrTimeout()));
      self->CloseIdle();
    });
  }

  // On the strand: Advance once the socket is ready for `what`.
  void WaitSocket(Socket::wait_type what) {
    uint64_t gen = ++socket_gen_;
    sock_.async_wait(what, [self = shared_from_this(), gen](const boost::system::error_code& ec) {
      if (gen != self->socket_gen_ || !self->waiting_) return;
      if (ec) return self->CloseIdle();
      self->Advance();
    });
  }

  // On the strand, when the socket is ready: the TLS handshake and the request header as far as
  // the bytes that have come allow, never waiting. A complete (or bad) header goes to a handler.
  // Whatever this throws ends the connection, never the I/O loop.
  void Advance() {
    try {
      AdvanceSteps();
    } catch (const std::exception& e) {
      srv_->Log(gofmt::Sprintf("http: reading a request from %s failed: %s; closed the connection", remote_, e.what()));
      CloseIdle();  // unless a handler has it by now
    } catch (...) {
      srv_->Log(gofmt::Sprintf("http: reading a request from %s failed; closed the connection", remote_));
      CloseIdle();
    }
  }

  void AdvanceSteps() {
    if (refused_) return Drain();
    if (!started_) {
      started_ = true;
      ArmTimer(srv_->opt.header_timeout);
    }
    if (tr_.ssl && !handshaken_) {
      ERR_clear_error();
      int rc = SSL_do_handshake(tr_.ssl);
      if (rc != 1) {
        int saved = errno;
        int err = SSL_get_error(tr_.ssl, rc);
        if (err == SSL_ERROR_WANT_READ) return WaitSocket(Socket::wait_read);
        if (err == SSL_ERROR_WANT_WRITE) return WaitSocket(Socket::wait_write);
        Error e = err == SSL_ERROR_SYSCALL ? (saved ? errors::Errno(saved) : io::ErrEOF()) : errors::New(OpenSslError());
        srv_->Log(gofmt::Sprintf("http: TLS handshake error from %s: %v", remote_, e));
        return CloseIdle();
      }
      handshaken_ = true;
      CollectTlsInfo();
    }
    if (!body_pending_) {
      Header h = ParseBuffered();
      if (!ReadAvailable(h)) return CloseIdle();
      if (h == Header::kNeedMore) return WaitSocket(tr_.want_write ? Socket::wait_write : Socket::wait_read);
      header_ = h;
      if (h != Header::kDone || !SmallBodyPending()) return Dispatch();
      body_pending_ = true;
    }
    if (!ReadBodyAvailable()) return CloseIdle();
    if (tr_.buffered() < body_need_) return WaitSocket(tr_.want_write ? Socket::wait_write : Socket::wait_read);
    body_pending_ = false;
    Dispatch();
  }

  // With a complete header in the parser: whether the request declares a small body (kSmallBody)
  // that has not all come yet, to be read before a handler takes the request. Not when the client
  // waits for "100 Continue" before it sends the body, nor for chunked bodies.
  bool SmallBodyPending() {
    if (parser_->chunked()) return false;
    auto cl = parser_->content_length();
    if (!cl || *cl == 0 || *cl > kSmallBody) return false;
    if (parser_->get().count(bhttp::field::expect) > 0) return false;
    if (tr_.buffered() >= *cl) return false;
    body_need_ = static_cast<size_t>(*cl);
    tr_.cap = std::max(tr_.cap, body_need_ + kInitialBuffer);
    return true;
  }

  // Reads what the peer has sent of the small body, without waiting. False when the peer has gone
  // or the read failed.
  bool ReadBodyAvailable() {
    while (tr_.buffered() < body_need_) {
      Error e = tr_.TryReadMore();
      if (e == ErrWouldBlock()) return true;
      if (e) return false;
    }
    return true;
  }

  // On the strand: hands the connection with its request header to a handler thread, or refuses
  // the request when the handlers and their queue are full.
  void Dispatch() {
    waiting_ = false;
    ++timer_gen_;
    timer_.cancel();
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ != State::kIdle) return;
      if (srv_->closing) {
        state_ = State::kClosed;
        CloseSocket();
        return;
      }
      state_ = State::kActive;
    }
    Error start_err;
    auto admit = srv_->handlers.Submit(
        [self = shared_from_this()] { self->Run(); },
        [self = shared_from_this()] { asio::post(self->exec(), [self] { self->RefusePushedOut(); }); }, &start_err);
    if (admit == Handlers::Admit::kQueued || admit == Handlers::Admit::kFull) srv_->OnPressure();
    if (admit == Handlers::Admit::kRun || admit == Handlers::Admit::kQueued) {
      if (start_err) srv_->LogLimited(gofmt::Sprintf("http: %v; the request from %s waits for a busy handler", start_err, remote_));
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      state_ = State::kIdle;
    }
    if (admit == Handlers::Admit::kFull) {
      srv_->LogLimited(gofmt::Sprintf("http: too many requests in progress; refused a request from %s", remote_));
    } else {
      srv_->LogLimited(gofmt::Sprintf("http: %v; refused a request from %s", start_err, remote_));
    }
    Refuse();
  }

  // On the strand: the request waited for a handler and was pushed out of the full queue by a
  // newer one.
  void RefusePushedOut() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ != State::kActive) return;
      state_ = State::kIdle;
    }
    srv_->LogLimited(gofmt::Sprintf("http: too many requests in progress; refused a request from %s, the one that had waited longest",
                                    remote_));
    Refuse();
  }

  // On the strand: answers 503 without waiting for the client, then lets it read the answer
  // before the close (see Close).
  void Refuse() {
    std::string msg = ErrorResponse(503, "");
    const char* p = msg.data();
    size_t n = msg.size();
    if (tr_.ssl) {
      size_t w = 0;
      ERR_clear_error();
      if (SSL_write_ex(tr_.ssl, p, n, &w) == 1) SSL_shutdown(tr_.ssl);
    } else {
      (void)send(tr_.fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::shutdown(tr_.fd, SHUT_WR);
    refused_ = true;
    waiting_ = true;
    ArmTimer(kLingerTime);
    WaitSocket(Socket::wait_read);
  }

  // On the strand, after Refuse: drops what the client sends until it closes its side.
  void Drain() {
    char scratch[4096];
    for (;;) {
      ssize_t n = recv(tr_.fd, scratch, sizeof scratch, MSG_DONTWAIT);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return WaitSocket(Socket::wait_read);
      return CloseIdle();
    }
  }

  // On the handler thread, between requests: whether the next request (or the client's end) comes
  // within kNextRequestWaitMs. Not while the server shuts down or the connection is being cut.
  bool NextRequestSoon() {
    if (srv_->closing.load()) return false;
    struct pollfd p = {tr_.fd, POLLIN, 0};
    int rc;
    do {
      rc = poll(&p, 1, kNextRequestWaitMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return false;
    std::lock_guard<std::mutex> l(mu_);
    return !cut_ && !srv_->closing.load();
  }

  void CloseSocket() {
    boost::system::error_code ec;
    timer_.cancel();
    sock_.close(ec);
  }

  // On the handler thread: ends the connection. With linger the peer gets our side's end first and
  // a moment to read the response before unread input would turn the close into a reset.
  void Close(bool linger) {
    if (tr_.ssl && handshaken_) {
      ERR_clear_error();
      SSL_shutdown(tr_.ssl);
    }
    if (linger) {
      ::shutdown(tr_.fd, SHUT_WR);
      auto deadline = Clock::now() + kLingerTime;
      char scratch[16 * 1024];
      for (;;) {
        ssize_t n = recv(tr_.fd, scratch, sizeof scratch, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) break;
        if (WaitFd(tr_.fd, POLLIN, deadline)) break;
      }
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      state_ = State::kClosed;
    }
    asio::post(sock_.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

  void CollectTlsInfo() {
    TlsInfo info;
    info.version = SSL_get_version(tr_.ssl);
    if (const SSL_CIPHER* c = SSL_get_current_cipher(tr_.ssl)) info.cipher = SSL_CIPHER_get_name(c);
    if (const char* sni = SSL_get_servername(tr_.ssl, TLSEXT_NAMETYPE_host_name)) info.server_name = sni;
    const unsigned char* alpn = nullptr;
    unsigned alpn_len = 0;
    SSL_get0_alpn_selected(tr_.ssl, &alpn, &alpn_len);
    if (alpn) info.alpn.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    if (X509* cert = SSL_get1_peer_certificate(tr_.ssl)) {
      PeerCertificate pc;
      auto name = [](X509_NAME* n) {
        BIO* b = BIO_new(BIO_s_mem());
        X509_NAME_print_ex(b, n, 0, XN_FLAG_RFC2253);
        char* data = nullptr;
        long len = BIO_get_mem_data(b, &data);
        std::string s(data, static_cast<size_t>(len));
        BIO_free(b);
        return s;
      };
      pc.subject = name(X509_get_subject_name(cert));
      pc.issuer = name(X509_get_issuer_name(cert));
      if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert), nullptr)) {
        if (char* hex = BN_bn2hex(bn)) {
          pc.serial = hex;
          OPENSSL_free(hex);
        }
        BN_free(bn);
      }
      BIO* b = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(b, cert);
      char* data = nullptr;
      long len = BIO_get_mem_data(b, &data);
      pc.pem.assign(data, static_cast<size_t>(len));
      BIO_free(b);
      X509_free(cert);
      info.peer = std::move(pc);
    }
    tls_ = std::move(info);
  }

  // Answers a request that cannot be handled, and asks for the connection to close.
  Next Reject(int code, std::string_view detail = {}) {
    std::string line = gofmt::Sprintf("http: refused a request from %s: %d %s", remote_, code, StatusText(code));
    if (!detail.empty()) line += gofmt::Sprintf(": %s", Shorten(detail));
    srv_->LogRefusal(line);
    std::string msg = ErrorResponse(code, detail);
    std::span<const std::byte> part = io::AsBytes(msg);
    tr_.write_idle = srv_->opt.write_timeout;
    tr_.Write({&part, 1}).Ignore();
    return Next::kLinger;
  }

  Next ServeOne() {
    const Options& opt = srv_->opt;
    // The header was read before this thread took the connection (Advance, Run).
    Header got = header_;
    header_ = Header::kNeedMore;
    if (got == Header::kTooBig) return Reject(431);
    if (got == Header::kFailed) return Reject(500, header_failure_);
    if (got == Header::kBad) {
      if (header_ec_ == bhttp::error::header_limit) return Reject(431);
      if (bad_version_) return Reject(505);
      return Reject(400, header_ec_.message());
    }
    tr_.read_deadline = Clock::time_point::max();
    tr_.read_idle = opt.read_timeout;
    tr_.write_idle = opt.write_timeout;

    auto& parser = *parser_;

    const auto& msg = parser.get();
    unsigned version = msg.version();  // 10 or 11: the parser takes no other
    auto made = Request::New(std::string(msg.method_string()), std::string(msg.target()));
    if (!made.ok()) return Reject(400, made.error().Message());
    Request req = std::move(*made);
    req.set_proto(1, static_cast<int>(version % 10));
    for (const auto& f : msg) req.header().Add(std::string(f.name_string()), std::string(f.value()));
    const http::Header& h = req.header();
    const auto* hosts = h.Values("Host");
    if (version == 11 && !hosts) return Reject(400, "missing required Host header");
    if (hosts && hosts->size() > 1) return Reject(400, "too many Host headers");
    if (const auto* te = h.Values("Transfer-Encoding")) {
      if (te->size() != 1 || !IEquals(Trim((*te)[0]), "chunked")) return Reject(501, "unsupported transfer encoding");
      if (h.Has("Content-Length")) return Reject(400, "both Transfer-Encoding and Content-Length");
    }
    auto kind = internal::BodyReader::Kind::kNone;
    int64_t length = 0;
    if (parser.chunked()) {
      kind = internal::BodyReader::Kind::kChunked;
      length = -1;
    } else if (auto cl = parser.content_length(); cl && *cl > 0) {
      if (*cl > static_cast<std::uint64_t>(std::numeric_limits<int64_t>::max())) return Reject(400, "bad Content-Length");
      kind = internal::BodyReader::Kind::kLength;
      length = static_cast<int64_t>(*cl);
    }
    bool expect_continue = false;
    if (std::string expect = h.Get("Expect"); !expect.empty() && version >= 11) {
      if (!IEquals(Trim(expect), "100-continue")) return Reject(417);
      expect_continue = kind != internal::BodyReader::Kind::kNone;
    }

    internal::BodyReader body(&tr_, kind, length);
    req.set_body(&body);
    req.set_content_length(length);
    req.set_remote_addr(remote_);
    req.set_local_addr(local_);
    req.set_tls(tls_);
    auto [ctx, cancel] = WithCancel(Context());
    req.set_context(ctx);
    uint64_t seq;
    {
      std::lock_guard<std::mutex> l(mu_);
      seq = ++seq_;
      cancel_req_ = cancel;
      if (cut_) cancel();
    }
    ResponseWriter::Exchange ex;
    ex.head = req.method() == "HEAD";
    ex.proto_minor = static_cast<int>(version % 10);
    ex.keep_alive = parser.keep_alive() && opt.keep_alive;
    ex.expect_continue = expect_continue;
    ex.body = &body;
    Server::Impl* srv = srv_;
    ex.closing = [srv] { return srv->closing.load(); };
    ResponseWriter w(&tr_, std::move(ex));
    if (expect_continue) body.set_before_first_read([&w] { w.WriteContinue(); });
    if (body.done()) {
      Watch(seq);
    } else {
      body.set_on_done([this, seq] { Watch(seq); });
    }

    bool threw = false;
    bool aborted = false;
    try {
      opt.handler(req, w);
    } catch (const AbortConnection&) {
      aborted = true;
    } catch (const std::exception& e) {
      threw = true;
      srv_->Log(gofmt::Sprintf("http: handler for %s %s from %s threw: %s", req.method(), Shorten(req.target()), remote_,
                               e.what()));
    } catch (...) {
      threw = true;
      srv_->Log(gofmt::Sprintf("http: handler for %s %s from %s threw", req.method(), Shorten(req.target()), remote_));
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      cancel_req_ = nullptr;
    }
    cancel();
    Unwatch();
    if (aborted) return Next::kClose;
    if (threw) {
      // The client still gets an answer when none has gone out; else the response breaks off.
      if (!w.committed()) {
        tr_.write_idle = opt.write_timeout;
        std::string msg = ErrorResponse(500, "");
        std::span<const std::byte> part = io::AsBytes(msg);
        tr_.Write({&part, 1}).Ignore();
        return Next::kLinger;
      }
      return body.done() ? Next::kClose : Next::kLinger;
    }
    Error err = w.Finish();
    if (body.failed()) {
      srv_->LogRefusal(gofmt::Sprintf("http: the request body of %s %s from %s failed: %v", req.method(),
                                      Shorten(req.path()), remote_, body.error()));
    } else if (!body.done()) {
      srv_->LogRefusal(gofmt::Sprintf("http: closed the connection of %s: the body of %s %s was left unread", remote_,
                                      req.method(), Shorten(req.path())));
    }
    if (err || !w.keep_alive() || !body.done()) return body.done() ? Next::kClose : Next::kLinger;
    return Next::kKeepAlive;
  }

  // Once a request's body has been read, a readable socket with nothing to read means the client
  // has gone: the request's context is cancelled so that its handler can stop early.
  void Watch(uint64_t seq) {
    if (tr_.HasPending()) return;
    srv_->DeferWatch(shared_from_this(), seq);
  }

 public:
  // Since when the handler waits on the client (0: it does not).
  int64_t PeerWaitSince() const { return tr_.peer_wait_since.load(); }

  // From any thread: cuts the connection if its handler still waits on the client since `since`.
  bool Shed(int64_t since) {
    std::lock_guard<std::mutex> l(mu_);
    if (state_ != State::kActive || cut_ || tr_.peer_wait_since.load() != since) return false;
    cut_ = true;
    if (cancel_req_) cancel_req_();
    ::shutdown(tr_.fd, SHUT_RDWR);
    return true;
  }

  const std::string& remote() const { return remote_; }

  // On the strand: starts watching for the client's end while request seq still runs.
  void ArmWatch(uint64_t seq) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (state_ != State::kActive || seq != seq_ || !cancel_req_) return;
      armed_ = true;
    }
    watching_ = true;
    sock_.async_wait(Socket::wait_read, [self = shared_from_this(), seq](const boost::system::error_code& ec) {
      if (ec || !self->watching_) return;
      self->watching_ = false;
      char c;
      ssize_t n = recv(self->tr_.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n > 0) return;  // the next request arrived early: nothing more to learn
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->ArmWatch(seq);
        return;
      }
      std::lock_guard<std::mutex> l(self->mu_);
      if (seq == self->seq_ && self->cancel_req_) self->cancel_req_();
    });
  }

 private:
  // After the handler, once cancel_req_ is cleared (so no watch can be armed any more).
  void Unwatch() {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!armed_) return;
      armed_ = false;
    }
    asio::post(sock_.get_executor(), [self = shared_from_this()] {
      if (!self->watching_) return;
      self->watching_ = false;
      boost::system::error_code ec;
      self->sock_.cancel(ec);
    });
  }

  Server::Impl* srv_;
  Socket sock_;
  Timer timer_;
  SocketTransport tr_;
  std::string remote_, local_;
  bool handshaken_ = false;
  std::optional<TlsInfo> tls_;
  // The request header being read: on the strand while the I/O threads own the connection, on
  // the handler thread while it does (the hand-over between them is ordered by the post).
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  Header header_ = Header::kNeedMore;  // how the header read ended, for ServeOne
  // A small body being read before the request goes to a handler (SmallBodyPending), and its size.
  bool body_pending_ = false;
  size_t body_need_ = 0;
  size_t base_cap_ = 0;
  boost::system::error_code header_ec_;
  bool bad_version_ = false;
  std::string header_failure_;  // what the parser threw (kFailed)

  std::mutex mu_;
  State state_ = State::kIdle;
  bool cut_ = false;
  uint64_t seq_ = 0;
  CancelFunc cancel_req_;
  bool armed_ = false;  // ArmWatch decided to watch the current request

  // Touched only on the strand.
  bool waiting_ = false;   // a wait of StartWait, Advance or Refuse is in force
  bool started_ = false;   // part of the request has come: the header's time runs
  bool refused_ = false;   // answered 503, draining before the close
  uint64_t timer_gen_ = 0, socket_gen_ = 0;  // the current timer and socket waits
  bool watching_ = false;
};

}  // namespace internal

Server::Impl::~Impl() {
  for (auto& l : listeners) {
    boost::system::error_code ec;
    l->acceptor.close(ec);
    if (!l->unix_path.empty()) ::unlink(l->unix_path.c_str());
  }
  if (ssl_ctx) SSL_CTX_free(ssl_ctx);
}

namespace {

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  static const unsigned char kHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHttp11, sizeof kHttp11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Error Server::Impl::SetUpTls() {
  bool cert = !opt.cert_file.empty(), key = !opt.key_file.empty();
  if (cert != key) return errors::New("tls: both a certificate file and a key file are needed");
  if (!cert) {
    if (!opt.client_ca_file.empty()) return errors::New("tls: a client CA file needs a certificate file and a key file");
    return Error();
  }
  sslinit::KeepStateAtExit();
  ERR_clear_error();
  ssl_ctx = SSL_CTX_new(TLS_server_method());
  if (!ssl_ctx) return errors::New("tls: " + OpenSslError());
  SSL_CTX_set_min_proto_version(ssl_ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ssl_ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ssl_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (SSL_CTX_use_certificate_chain_file(ssl_ctx, opt.cert_file.c_str()) != 1)
    return Errorf("tls: failed to load certificate %q: %s", opt.cert_file, OpenSslError());
  if (SSL_CTX_use_PrivateKey_file(ssl_ctx, opt.key_file.c_str(), SSL_FILETYPE_PEM) != 1) {
    unsigned long last = ERR_peek_last_error();
    if (ERR_GET_LIB(last) == ERR_LIB_X509 && ERR_GET_REASON(last) == X509_R_KEY_VALUES_MISMATCH) {
      ERR_clear_error();
      return Errorf("tls: key %q does not match certificate %q", opt.key_file, opt.cert_file);
    }
    return Errorf("tls: failed to load key %q: %s", opt.key_file, OpenSslError());
  }
  if (SSL_CTX_check_private_key(ssl_ctx) != 1)
    return Errorf("tls: key %q does not match certificate %q", opt.key_file, opt.cert_file);
  SSL_CTX_set_alpn_select_cb(ssl_ctx, SelectAlpn, nullptr);
  if (!opt.client_ca_file.empty()) {
    if (::access(opt.client_ca_file.c_str(), R_OK) != 0)
      return Errorf("tls: failed to read client CA file %q: %v", opt.client_ca_file, errors::Errno(errno));
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(opt.client_ca_file.c_str());
    if (!names || sk_X509_NAME_num(names) == 0) {
      if (names) sk_X509_NAME_pop_free(names, X509_NAME_free);
      ERR_clear_error();
      return Errorf("tls: no certificates found in client CA file %q", opt.client_ca_file);
    }
    if (SSL_CTX_load_verify_locations(ssl_ctx, opt.client_ca_file.c_str(), nullptr) != 1) {
      sk_X509_NAME_pop_free(names, X509_NAME_free);
      return Errorf("tls: failed to load client CA file %q: %s", opt.client_ca_file, OpenSslError());
    }
    SSL_CTX_set_client_CA_list(ssl_ctx, names);
    SSL_CTX_set_verify(ssl_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    static const unsigned char kSessionContext[] = "httpserver";
    SSL_CTX_set_session_id_context(ssl_ctx, kSessionContext, sizeof kSessionContext - 1);
  }
  return Error();
}

Error Server::Impl::Listen(const std::string& address) {
  auto l = std::make_unique<Listener>(io);
  boost::system::error_code ec;
  asio::generic::stream_protocol::endpoint ep;
  std::string shown;  // the address as errors name it
  std::string net = "tcp";
  bool dual_stack = false;
  unsigned short any_port = 0;
  if (address.starts_with("unix:")) {
    net = "unix";
    l->tcp = false;
    std::string path = address.substr(5);
    shown = path;
    if (path.empty()) return Errorf("address %q: missing socket path", address);
    if (path.size() >= sizeof(sockaddr_un::sun_path))
      return errors::Wrap(errors::Wrap(errors::Errno(EINVAL), "bind"), "listen unix " + path);
    ep = asio::generic::stream_protocol::endpoint(asio::local::stream_protocol::endpoint(path));
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return Errorf("address %q: missing port in address", address);
    std::string host = address.substr(0, colon);
    std::string port = address.substr(colon + 1);
    if (host.starts_with("[")) {
      if (!host.ends_with("]")) return Errorf("address %q: missing ']' in address", address);
      host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
      return Errorf("address %q: too many colons in address", address);
    }
    int port_num = 0;
    bool port_ok = !port.empty() && port.size() <= 5;
    for (char c : port) port_ok = port_ok && c >= '0' && c <= '9';
    if (port_ok) port_num = std::stoi(port);
    if (!port_ok || port_num > 65535) return Errorf("address %q: invalid port %q", address, port);
    asio::ip::tcp::endpoint tep;
    if (host.empty()) {
      tep = asio::ip::tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port_num));
      dual_stack = true;
      any_port = static_cast<unsigned short>(port_num);
    } else if (auto a = asio::ip::make_address(host, ec); !ec) {
      tep = asio::ip::tcp::endpoint(a, static_cast<unsigned short>(port_num));
    } else {
      asio::ip::tcp::resolver resolver(io);
      auto results = resolver.resolve(host, port, ec);
      if (ec || results.empty())
        return Errorf("listen tcp %s: lookup %s: %s", address, host, ec ? ec.message() : std::string("no such host"));
      tep = results.begin()->endpoint();
      for (const auto& r : results) {
        if (r.endpoint().address().is_v4()) {
          tep = r.endpoint();
          break;
        }
      }
    }
    ep = asio::generic::stream_protocol::endpoint(tep);
    shown = tep.address().is_v6() ? gofmt::Sprintf("[%s]:%d", tep.address().to_string(), tep.port())
                                  : gofmt::Sprintf("%s:%d", tep.address().to_string(), tep.port());
    if (host.empty()) shown = address;
  }
  auto fail = [&](const char* op) {
    return errors::Wrap(errors::Wrap(errors::Errno(ec.value()), op), gofmt::Sprintf("listen %s %s", net, shown));
  };
  l->acceptor.open(ep.protocol(), ec);
  if (ec && dual_stack) {
    // No IPv6 here: every IPv4 address will do.
    auto tep = asio::ip::tcp::endpoint(asio::ip::address_v4::any(), any_port);
    ep = asio::generic::stream_protocol::endpoint(tep);
    dual_stack = false;
    ec.clear();
    l->acceptor.open(ep.protocol(), ec);
  }
  if (ec) return fail("socket");
  int fd = l->acceptor.native_handle();
  int one = 1, zero = 0;
  if (l->tcp) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (dual_stack) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  l->acceptor.bind(ep, ec);
  if (ec) return fail("bind");
  if (!l->tcp) l->unix_path = shown;
  l->acceptor.listen(SOMAXCONN, ec);
  if (ec) return fail("listen");
  addresses.push_back(SockaddrString(static_cast<const sockaddr*>(l->acceptor.local_endpoint().data()),
                                     static_cast<socklen_t>(l->acceptor.local_endpoint().size()), true));
  listeners.push_back(std::move(l));
  return Error();
}

Error Server::Impl::Run() {
  executor = opt.executor != nullptr ? opt.executor : &zorvex::Executor::Default();
  handlers.Configure(executor, static_cast<size_t>(opt.max_handlers > 0 ? opt.max_handlers : kDefaultMaxHandlers),
                     static_cast<size_t>(std::max(opt.max_queued, 0)));
  work.emplace(io.get_executor());
  int n = opt.io_threads > 0 ? opt.io_threads : 2;
  for (int i = 0; i < n; ++i) {
    // The loops run the TLS handshakes, which write with write() (session tickets go out after
    // the client's last message, when the client may already be gone): SIGPIPE stays blocked.
    auto loop = executor->StartService("zx-http-io", [this](std::stop_token) {
      io::NoSigpipe no_sigpipe;
      // A handler of the loop that throws (each guards itself; this is the last resort) costs
      // what it was doing, never the loop: run carries on with the rest.
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          Log(gofmt::Sprintf("http: I/O loop: %s", e.what()));
        } catch (...) {
          Log("http: I/O loop: unknown exception");
        }
      }
    });
    if (!loop.ok()) {
      work.reset();
      io.stop();
      io_loops.clear();  // each waits for its loop to return
      return errors::Wrap(loop.error(), "http server");
    }
    io_loops.push_back(std::move(*loop));
  }
  for (auto& l : listeners) {
    Listener* lp = l.get();
    asio::post(lp->acceptor.get_executor(), [this, lp] { Accept(lp); });
  }
  return Error();
}

void Server::Impl::Accept(Listener* l) {
  l->acceptor.async_accept(asio::make_strand(io), [this, l](const boost::system::error_code& ec, Socket s) {
    if (ec == asio::error::operation_aborted || closing) return;
    if (ec) {
      if (ec == asio::error::connection_aborted) return Accept(l);
      // Out of descriptors or memory: try again a little later, as the condition may pass.
      l->backoff_ms = l->backoff_ms ? std::min(l->backoff_ms * 2, 1000) : 5;
      Log(gofmt::Sprintf("http: Accept error: %s; retrying in %dms", ec.message(), l->backoff_ms));
      l->retry.expires_after(std::chrono::milliseconds(l->backoff_ms));
      l->retry.async_wait([this, l](const boost::system::error_code& e) {
        if (!e && !closing) Accept(l);
      });
      return;
    }
    l->backoff_ms = 0;
    OnAccept(l, std::move(s));
    Accept(l);
  });
}

void Server::Impl::OnAccept(Listener* l, Socket s) {
  boost::system::error_code ec;
  s.non_blocking(true, ec);
  if (ec) return;
  int fd = s.native_handle();
  if (l->tcp) {
    int one = 1, idle = 15;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  }
  SSL* ssl = nullptr;
  if (ssl_ctx) {
    ssl = SSL_new(ssl_ctx);
    if (!ssl || SSL_set_fd(ssl, fd) != 1) {
      if (ssl) SSL_free(ssl);
      Log("http: TLS set-up failed: " + OpenSslError());
      return;
    }
    SSL_set_accept_state(ssl);
  }
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> g(mu);
    if (closing) {
      if (ssl) SSL_free(ssl);
      return;
    }
    if (live >= static_cast<size_t>(opt.max_connections > 0 ? opt.max_connections : kDefaultMaxConnections)) {
      // Closed before anything is read or allocated for it: the client sees the connection end.
      if (ssl) SSL_free(ssl);
      LogLimited(gofmt::Sprintf("http: too many connections; closed a new one from %s", PeerString(fd, false)));
      return;
    }
    auto* c = new Connection(this, std::move(s), ssl);
    conn = std::shared_ptr<Connection>(c, [this](Connection* c) {
      {
        std::lock_guard<std::mutex> g(mu);
        conns.erase(c);
      }
      delete c;
      std::lock_guard<std::mutex> g(mu);
      if (--live == 0) cv.notify_all();
    });
    conns[c] = conn;
    ++live;
  }
  auto first = opt.header_timeout;
  asio::post(conn->exec(), [conn, first] { conn->StartWait(first, false); });
}

void Server::Impl::DeferWatch(std::shared_ptr<Connection> c, uint64_t seq) {
  {
    std::lock_guard<std::mutex> g(watch_mu);
    watch_pending.emplace_back(c, seq);
    if (watch_timer_armed) return;
    watch_timer_armed = true;
  }
  asio::post(io, [this] {
    watch_timer.expires_after(kWatchDelay);
    watch_timer.async_wait([this](const boost::system::error_code&) { FireWatches(); });
  });
}

void Server::Impl::FireWatches() {
  std::vector<std::pair<std::weak_ptr<Connection>, uint64_t>> due;
  {
    std::lock_guard<std::mutex> g(watch_mu);
    due.swap(watch_pending);
    watch_timer_armed = false;
  }
  for (auto& [w, seq] : due) {
    if (auto c = w.lock()) asio::post(c->exec(), [c, seq = seq] { c->ArmWatch(seq); });
  }
}

void Server::Impl::OnPressure() {
  if (shed_armed.exchange(true)) return;
  asio::post(io, [this] { ShedTick(); });
}

void Server::Impl::ShedTick() {
  ShedStalled();
  shed_armed.store(false);
  if (closing || (handlers.queued() == 0 && peer_waiters.load() <= MaxStalled()) || shed_armed.exchange(true)) return;
  shed_timer.expires_after(kShedInterval);
  shed_timer.async_wait([this](const boost::system::error_code& ec) {
    if (ec || closing) {
      shed_armed.store(false);
      return;
    }
    ShedTick();
  });
}

void Server::Impl::ShedStalled() {
  const size_t want = handlers.queued();
  const size_t max_stalled = static_cast<size_t>(MaxStalled());
  if (want == 0 && static_cast<size_t>(peer_waiters.load()) <= max_stalled) return;
  const int64_t now = NowNs();
  const int64_t grace = std::chrono::duration_cast<std::chrono::nanoseconds>(kStallGrace).count();
  const auto timeout = opt.stall_timeout > std::chrono::nanoseconds::zero() ? opt.stall_timeout
                                                                            : std::chrono::nanoseconds(kDefaultStallTimeout);
  const int64_t long_stall = timeout.count();
  std::vector<std::pair<int64_t, std::shared_ptr<Connection>>> stalled;
  size_t past_grace = 0, long_stalled = 0;
  for (auto& c : Snapshot()) {
    int64_t since = c->PeerWaitSince();
    if (since == 0 || now - since < std::min(grace, long_stall)) continue;
    if (now - since >= grace) ++past_grace;
    if (now - since >= long_stall) ++long_stalled;
    stalled.emplace_back(since, std::move(c));
  }
  // Requests waiting take the threads of clients stalled past the grace; past max_stalled, clients
  // stalled longer than the stall timeout lose theirs anyway, the longest stalled first.
  const size_t for_queue = std::min(want, past_grace);
  const size_t for_bound = long_stalled > max_stalled ? long_stalled - max_stalled : 0;
  const size_t n = std::max(for_queue, for_bound);
  std::partial_sort(stalled.begin(), stalled.begin() + static_cast<std::ptrdiff_t>(n), stalled.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
  for (size_t i = 0; i < n; ++i) {
    if (!stalled[i].second->Shed(stalled[i].first)) continue;
    const int64_t ms = (now - stalled[i].first) / 1000000;
    if (i < for_queue) {
      LogLimited(gofmt::Sprintf("http: every handler is busy; closed the connection of %s, stalled for %dms",
                                stalled[i].second->remote(), ms));
    } else {
      LogRefusal(gofmt::Sprintf("http: closed the connection of %s: it took no bytes for %dms while %d other clients stalled",
                                stalled[i].second->remote(), ms, stalled.size() - 1));
    }
  }
}

std::vector<std::shared_ptr<Connection>> Server::Impl::Snapshot() {
  std::vector<std::shared_ptr<Connection>> out;
  std::lock_guard<std::mutex> g(mu);
  for (auto& [_, w] : conns)
    if (auto c = w.lock()) out.push_back(std::move(c));
  return out;
}

void Server::Impl::Shutdown(std::chrono::nanoseconds grace) {
  {
    std::unique_lock<std::mutex> l(mu);
    if (shutdown_started) {
      cv.wait(l, [&] { return shutdown_done; });
      return;
    }
    shutdown_started = true;
    closing = true;
  }
  std::vector<std::future<void>> closed;
  for (auto& l : listeners) {
    auto done = std::make_shared<std::promise<void>>();
    closed.push_back(done->get_future());
    Listener* lp = l.get();
    asio::post(lp->acceptor.get_executor(), [lp, done] {
      boost::system::error_code ec;
      lp->acceptor.close(ec);
      lp->retry.cancel();
      done->set_value();
    });
  }
  for (auto& f : closed) f.wait();
  for (auto& l : listeners) {
    if (!l->unix_path.empty()) ::unlink(l->unix_path.c_str());
    l->unix_path.clear();
  }
  for (auto& c : Snapshot()) asio::post(c->exec(), [c] { c->CloseIdle(); });
  std::unique_lock<std::mutex> l(mu);
  if (!cv.wait_for(l, grace, [&] { return live == 0; })) {
    l.unlock();
    for (auto& c : Snapshot()) c->Cut();
    l.lock();
    cv.wait(l, [&] { return live == 0; });
  }
  l.unlock();
  work.reset();
  io.stop();
  io_loops.clear();  // each waits for its loop to return
  handlers.Wait();
  l.lock();
  shutdown_done = true;
  cv.notify_all();
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->Shutdown(std::chrono::nanoseconds::zero()); }

Result<std::unique_ptr<Server>> Server::Start(Options options) {
  if (!options.handler) return errors::New("http server: no handler");
  if (options.addresses.empty()) return errors::New("http server: no address to listen on");
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  ZX_RETURN_IF_ERROR(impl->SetUpTls());
  for (const std::string& a : impl->opt.addresses) ZX_RETURN_IF_ERROR(impl->Listen(a));
  ZX_RETURN_IF_ERROR(impl->Run());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

const std::vector<std::string>& Server::addresses() const { return impl_->addresses; }

bool Server::tls() const { return impl_->ssl_ctx != nullptr; }

void Server::Shutdown(std::chrono::nanoseconds grace) {
  if (t_handler_thread) {
    // Shutdown waits for every handler, this one included: it runs as a task of its own, which at
    // worst waits for this handler's thread.
    Error err = impl_->executor->Submit([impl = impl_, grace] { impl->Shutdown(grace); });
    if (!err) return;
    impl_->Log(gofmt::Sprintf("http: %v; the shutdown is finished by the next Wait", err));
    impl_->BeginDeferredShutdown(grace);
    return;
  }
  impl_->Shutdown(grace);
}

void Server::Impl::BeginDeferredShutdown(std::chrono::nanoseconds grace) {
  {
    std::lock_guard<std::mutex> g(mu);
    if (shutdown_started || deferred_shutdown) return;
    deferred_shutdown = grace;
    closing = true;
  }
  // New connections are no longer served; the listeners close when the shutdown runs.
  for (auto& c : Snapshot()) asio::post(c->exec(), [c] { c->CloseIdle(); });
  cv.notify_all();
}

void Server::Wait() {
  std::unique_lock<std::mutex> l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->shutdown_done || (impl_->deferred_shutdown && !impl_->shutdown_started); });
  if (impl_->shutdown_done) return;
  auto grace = *impl_->deferred_shutdown;
  l.unlock();
  impl_->Shutdown(grace);
}

}  // namespace zorvex::httpserver

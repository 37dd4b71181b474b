/*
 * Opens TCP connections within a time limit and gives them deadlines that can move while they are
 * in use. Dial splits the address, looks the host up and tries each result through ConnectOne
 * until one connects, the limit passes or the context ends; the socket then belongs to a TCPConn.
 * The socket is non-blocking: reads and writes try the system call first and go to WaitFor only
 * when it would block. TimeoutConn sits around another Conn and pushes the deadline forward after
 * each transfer that moved bytes. That one deadline serves both directions.
 */
#include "fs/fshttp/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stop_token>

#include "lib/httpclient/client.h"

namespace zorvex::fshttp {
namespace {

using Clock = Conn::Clock;

std::string AddrText(const sockaddr_storage& sa) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (sa.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&sa);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  if (sa.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&sa);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  return "?";
}

std::string SockName(int fd, bool peer) {
  sockaddr_storage sa = {};
  socklen_t len = sizeof sa;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return rc == 0 ? AddrText(sa) : "?";
}

// Milliseconds for poll until deadline (rounded up), -1 for none, 0 when it has passed.
int PollMs(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  auto left = *deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounding up matters, since 0 means the deadline has passed: 0.4 ms left gives 1, not 0. Longer
  // waits are cut to 1,000,000 ms; poll then returns early with nothing ready, and the callers
  // loop and work out the rest afresh.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

// Owns the descriptor from construction and closes it only in the destructor. Both addresses are
// stored as text at the start, because the peer's can no longer be asked for once the connection
// is gone, while errors still name it.
class TCPConn : public Conn {
 public:
  explicit TCPConn(int fd) : fd_(fd), local_(SockName(fd, false)), remote_(SockName(fd, true)) {}
  ~TCPConn() override { ::close(fd_); }

  io::IoResult Read(std::span<std::byte> p) override {
    // recv with a zero-length buffer returns 0, which would look like the end of the stream.
    if (p.empty()) return {};
    for (;;) {
      if (closed_) return {0, io::ErrClosedPipe()};
      ssize_t n = ::recv(fd_, p.data(), p.size(), 0);
      if (n > 0) return {static_cast<size_t>(n), Error()};
      // Close's shutdown also makes recv return 0. closed_ is set before the shutdown, so a reader
      // woken by it sees the flag and reports the closed pipe, not an end of stream from the peer.
      if (n == 0) return {0, closed_ ? io::ErrClosedPipe() : io::ErrEOF()};
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, OpError("read", errors::Errno(errno))};
      if (Error e = WaitFor(POLLIN, "read")) return {0, e};
    }
  }

  io::IoResult Write(std::span<const std::byte> p) override {
    size_t done = 0;
    while (done < p.size()) {
      if (closed_) return {done, io::ErrClosedPipe()};
      // MSG_NOSIGNAL makes a send on a broken connection fail with EPIPE instead of raising
      // SIGPIPE, which by default ends the process. A short send is normal: if 4 of 10 bytes are
      // taken, the next round sends the other 6.
      ssize_t n = ::send(fd_, p.data() + done, p.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return {done, OpError("write", errors::Errno(errno))};
      if (Error e = WaitFor(POLLOUT, "write")) return {done, e};
    }
    return {done, Error()};
  }

  Error Close() override {
    if (closed_.exchange(true)) return io::ErrClosedPipe();
    // Wakes reads and writes waiting in poll; the descriptor itself is released with the object,
    // so no other thread can find it reused under its feet.
    ::shutdown(fd_, SHUT_RDWR);
    return Error();
  }

  Error SetDeadline(std::optional<Clock::time_point> deadline) override {
    if (closed_) return io::ErrClosedPipe();
    // 0 stands for no deadline, so a real time point is kept at 1 or above. A thread already in
    // poll is not woken by the change; it sees the new value when its present wait ends.
    deadline_ns_ = deadline ? std::max<int64_t>(1, deadline->time_since_epoch().count()) : 0;
    return Error();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  int fd() const override { return fd_; }

 private:
  std::optional<Clock::time_point> Deadline() const {
    int64_t ns = deadline_ns_;
    if (ns == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(ns));
  }

  Error OpError(const char* op, Error cause) const {
    return errors::Wrap(std::move(cause), std::string(op) + " tcp " + local_ + "->" + remote_);
  }

  // Waits until the socket is ready for events or the deadline passes. The deadline is read again
  // after each wait, as another thread may have moved it.
  Error WaitFor(short events, const char* op) {
    for (;;) {
      // Reached only after recv or send found nothing to do, so a passed deadline does not fail a
      // transfer that can go ahead at once.
      int ms = PollMs(Deadline());
      if (ms == 0) return OpError(op, httpclient::ErrIOTimeout());
      pollfd pfd{fd_, events, 0};
      int rc = ::poll(&pfd, 1, ms);
      if (rc > 0) return Error();
      if (rc < 0 && errno != EINTR) return OpError(op, errors::Errno(errno));
    }
  }

  int fd_;
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> deadline_ns_{0};
  std::string local_, remote_;
};

// Turns the deadline into a limit on idle time: with 250 ms and a byte every 80 ms, the deadline
// keeps moving ahead. A write also buys time for a read waiting on another thread, whose WaitFor
// finds the new deadline when the old one runs out.
class TimeoutConn : public Conn {
 public:
  TimeoutConn(std::unique_ptr<Conn> inner, std::chrono::nanoseconds timeout)
      : inner_(std::move(inner)), timeout_(timeout) {}

  Error Nudge() {
    if (timeout_ == std::chrono::nanoseconds::zero()) return Error();
    return inner_->SetDeadline(Clock::now() + timeout_);
  }

  io::IoResult Read(std::span<std::byte> p) override {
    io::IoResult r = inner_->Read(p);
    // End of stream, a failure or an empty transfer leaves the deadline alone. If moving it fails,
    // r.n still counts the bytes that went through, so callers must look at both fields.
    if (r.n > 0 && !r.err) r.err = Nudge();
    return r;
  }
  io::IoResult Write(std::span<const std::byte> p) override {
    io::IoResult r = inner_->Write(p);
    if (r.n > 0 && !r.err) r.err = Nudge();
    return r;
  }
  Error Close() override { return inner_->Close(); }
  Error SetDeadline(std::optional<Clock::time_point> d) override { return inner_->SetDeadline(d); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  int fd() const override { return inner_->fd(); }

 private:
  std::unique_ptr<Conn> inner_;
  std::chrono::nanoseconds timeout_;
};

struct HostPort {
  std::string host, port;
};

Result<HostPort> SplitHostPort(std::string_view address) {
  auto missing = [&](const char* why) { return Errorf("address %s: %s", address, why); };
  if (!address.empty() && address.front() == '[') {
    size_t end = address.find(']');
    if (end == std::string_view::npos) return missing("missing ']' in address");
    if (end + 1 >= address.size() || address[end + 1] != ':') return missing("missing port in address");
    return HostPort{std::string(address.substr(1, end - 1)), std::string(address.substr(end + 2))};
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return missing("missing port in address");
  // An IPv6 literal without brackets ends up here: in "::1:22" the first colon is at 0 and the
  // last at 3, so where the port starts is ambiguous.
  if (address.find(':') != colon) return missing("too many colons in address");
  return HostPort{std::string(address.substr(0, colon)), std::string(address.substr(colon + 1))};
}

// The bind address as a socket address of its family; an IPv4-mapped IPv6 address counts as IPv4.
std::optional<sockaddr_storage> LocalSockaddr(const std::vector<uint8_t>& ip) {
  // The port stays 0 from this initialisation, which lets the system pick a free one.
  sockaddr_storage sa = {};
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  const uint8_t* v4 = nullptr;
  if (ip.size() == 4) v4 = ip.data();
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) v4 = ip.data() + 12;
  if (v4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&sa);
    a->sin_family = AF_INET;
    std::memcpy(&a->sin_addr, v4, 4);
    return sa;
  }
  if (ip.size() == 16) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&sa);
    a->sin6_family = AF_INET6;
    std::memcpy(&a->sin6_addr, ip.data(), 16);
    return sa;
  }
  return std::nullopt;
}

// Connects one socket to one address, waiting until the deadline or ctx's end.
Result<int> ConnectOne(const Context& ctx, const addrinfo& ai, const std::optional<sockaddr_storage>& local,
                       std::optional<Clock::time_point> deadline, std::chrono::nanoseconds keep_alive) {
  // SOCK_NONBLOCK lets connect return at once, so that the wait can be bounded below. SOCK_CLOEXEC
  // keeps the socket out of programs started with exec.
  int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return errors::Wrap(errors::Errno(errno), "socket");
  // Failures past this point go through here so that the socket is closed. The error made from
  // errno is evaluated before the close, which could change errno. An empty op adds no step name,
  // so the message reads "dial tcp ...: i/o timeout".
  auto fail = [fd](std::string_view op, Error e) -> Result<int> {
    ::close(fd);
    return op.empty() ? e : errors::Wrap(std::move(e), op);
  };
  if (local) {
    socklen_t len = local->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*local), len) != 0) return fail("bind", errors::Errno(errno));
  }
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return fail("connect", errors::Errno(errno));
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail("eventfd", errors::Errno(errno));
    {
      // If the context has already ended, the callback runs right here in the constructor, and the
      // wake descriptor is readable before the first poll.
      std::stop_callback cb(ctx.Done(), [wake] {
        uint64_t one = 1;
        (void)!::write(wake, &one, sizeof one);
      });
      for (;;) {
        int ms = PollMs(deadline);
        if (ms == 0) {
          ::close(wake);
          return fail("", httpclient::ErrIOTimeout());
        }
        pollfd pfds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
        int rc = ::poll(pfds, 2, ms);
        if (rc < 0 && errno == EINTR) continue;
        if (rc < 0) {
          int e = errno;
          ::close(wake);
          return fail("poll", errors::Errno(e));
        }
        // Looked at before the socket, so a cancellation wins when both are ready.
        if (pfds[1].revents != 0) {
          ::close(wake);
          return fail("", ctx.Err() ? ctx.Err() : ErrCanceled());
        }
        if (pfds[0].revents != 0) break;
      }
    }
    ::close(wake);
    // Writable only means the attempt is over. SO_ERROR tells whether it worked: 0 for a
    // connection, otherwise an errno such as ECONNREFUSED.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
    if (soerr != 0) return fail("connect", errors::Errno(soerr));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keep_alive > std::chrono::nanoseconds::zero()) {
    int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(keep_alive).count()));
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  return fd;
}

}  // namespace

Result<std::unique_ptr<Conn>> Dialer::Dial(const Context& ctx, std::string_view network,
                                           std::string_view address) const {
  const std::string op = "dial " + std::string(network) + " " + std::string(address);
  int family = AF_UNSPEC;
  if (network == "tcp4") {
    family = AF_INET;
  } else if (network == "tcp6") {
    family = AF_INET6;
  } else if (network != "tcp") {
    return errors::Wrap(Errorf("unknown network %s", network), op);
  }
  std::optional<sockaddr_storage> local;
  if (!local_addr.empty()) {
    local = LocalSockaddr(local_addr);
    if (!local) return errors::Wrap(Errorf("invalid local address of %d bytes", local_addr.size()), op);
    if (family != AF_UNSPEC && family != local->ss_family) return errors::Wrap(errors::New("mismatched local address type"), op);
    // Narrows the lookup to addresses this socket can reach: with an IPv4 bind address, network
    // "tcp" yields IPv4 results only.
    family = local->ss_family;
  }
  if (Error e = ctx.Err()) return errors::Wrap(e, op);
  Result<HostPort> hp = SplitHostPort(address);
  if (!hp.ok()) return errors::Wrap(hp.error(), op);

  std::optional<Clock::time_point> deadline;
  if (timeout > std::chrono::nanoseconds::zero()) deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
  // The earlier limit wins: a 60 s timeout under a context with 20 s left gives 20 s. It is fixed
  // before the lookup, so time spent there leaves less for connecting.
  if (auto d = ctx.Deadline(); d && (!deadline || *d < *deadline)) deadline = *d;

  addrinfo hints = {};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string host = hp->host.empty() ? (family == AF_INET6 ? "::1" : "127.0.0.1") : hp->host;
  int rc = ::getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0) {
    Error cause = rc == EAI_SYSTEM ? errors::Errno(errno) : errors::New(gai_strerror(rc));
    return errors::Wrap(errors::Wrap(cause, "lookup " + host), op);
  }
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);

  Error first;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    Result<int> fd = ConnectOne(ctx, *ai, local, deadline, keep_alive);
    if (fd.ok()) return std::unique_ptr<Conn>(std::make_unique<TCPConn>(*fd));
    if (!first) first = fd.error();
    // A time-out or a cancellation covers every address left.
    if (ctx.Err() || (deadline && Clock::now() >= *deadline)) break;
  }
  if (!first) first = errors::New("no suitable address found");
  return errors::Wrap(first, op);
}

Dialer NewDialer(const fs::ConfigInfo& ci) {
  Dialer d;
  d.timeout = ci.ConnectTimeout;
  d.keep_alive = std::chrono::seconds(30);
  d.local_addr = ci.BindAddr;
  return d;
}

TimeoutConnResult NewTimeoutConn(std::unique_ptr<Conn> conn, std::chrono::nanoseconds timeout) {
  auto tc = std::make_unique<TimeoutConn>(std::move(conn), timeout);
  Error err = tc->Nudge();
  return {std::move(tc), std::move(err)};
}

Result<std::unique_ptr<Conn>> DialTimeout(const Context& ctx, std::string_view network, std::string_view address,
                                          const fs::ConfigInfo& ci) {
  const std::chrono::nanoseconds timeout = ci.Timeout;
  ZX_ASSIGN_OR_RETURN(auto conn, NewDialer(ci).Dial(ctx, network, address));
  TimeoutConnResult r = NewTimeoutConn(std::move(conn), timeout);
  if (r.err) return r.err;
  return std::move(r.conn);
}

}  // namespace zorvex::fshttp

/*
 * Tests dialing and the idle time limit against real sockets on the loopback interface. The tests
 * give Listener a function that plays the peer, dial its address and check the bytes, errors or
 * elapsed time seen by the client. Objects captured by that function must be declared before the
 * Listener, whose destructor waits for its threads. Several tests rest on short sleeps, so their
 * time bounds leave some slack.
 */
#include "fs/fshttp/dialer.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "fs/fserrors/fserrors.h"

namespace zorvex::fshttp {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A TCP listener on 127.0.0.1 and a free port; each accepted connection is handed to serve on a
// thread of its own.
class Listener {
 public:
  explicit Listener(std::function<void(int fd)> serve) : serve_(std::move(serve)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    // bind was given port 0, so the port the system picked has to be read back.
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, when fd_ and port_ are set. The members declared after thread_ are ready too,
    // as all of them are constructed before this body runs.
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        workers_.emplace_back([this, c] {
          serve_(c);
          close(c);
        });
      }
    });
  }
  ~Listener() {
    // shutdown makes the blocked accept return an error, which ends the loop. The accept thread is
    // joined before workers_ is walked, as until then it may still add to it.
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
    for (auto& w : workers_) w.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::function<void(int)> serve_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
};

// Makes a single Read of up to 64 bytes, so it returns what has arrived rather than waiting for
// more.
std::string ReadSome(Conn& c, io::IoResult* res = nullptr) {
  std::string buf(64, '\0');
  io::IoResult r = c.Read(io::AsWritableBytes(buf));
  if (res) *res = r;
  return buf.substr(0, r.n);
}

TEST(Dialer, ConnectsAndMovesBytes) {
  Listener l([](int fd) {
    char buf[16];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n > 0) send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
  });
  fs::ConfigInfo ci = fs::NewConfig();
  auto conn = DialTimeout(Context(), "tcp", l.Address(), ci);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_EQ((*conn)->RemoteAddr(), l.Address());
  EXPECT_THAT((*conn)->LocalAddr(), ::testing::StartsWith("127.0.0.1:"));
  ASSERT_FALSE((*conn)->Write(io::AsBytes("ping")).err);
  EXPECT_EQ(ReadSome(**conn), "ping");
  io::IoResult r;
  // The peer closes its end once serve returns, so after the echo the next read finds the end of
  // the stream.
  ReadSome(**conn, &r);
  EXPECT_EQ(r.err, io::ErrEOF());
  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ((*conn)->Close(), io::ErrClosedPipe());
}

TEST(Dialer, BindsTheLocalAddress) {
  std::atomic<bool> done{false};
  std::string peer;
  Listener l([&](int fd) {
    sockaddr_in a = {};
    socklen_t len = sizeof a;
    getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    char buf[INET_ADDRSTRLEN];
    peer = inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    done = true;
  });
  fs::ConfigInfo ci = fs::NewConfig();
  ci.BindAddr = {127, 0, 0, 3};
  Dialer d = NewDialer(ci);
  EXPECT_EQ(d.timeout, ci.ConnectTimeout);
  EXPECT_EQ(d.keep_alive, 30s);
  auto conn = d.Dial(Context(), "tcp", l.Address());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_THAT((*conn)->LocalAddr(), ::testing::StartsWith("127.0.0.3:"));
  io::IoResult r;
  ReadSome(**conn, &r);  // until the peer closes
  // The peer closes only after its function has returned, so the end of the read means done and
  // peer are set.
  EXPECT_TRUE(done);
  EXPECT_EQ(peer, "127.0.0.3");
  // An IPv4 local address cannot reach an IPv6 peer.
  auto v6 = d.Dial(Context(), "tcp6", "[::1]:1");
  // The families are compared before any lookup or connect, so nothing needs to listen on that
  // port.
  ASSERT_FALSE(v6.ok());
  EXPECT_EQ(v6.error().Message(), "dial tcp6 [::1]:1: mismatched local address type");
}

TEST(Dialer, Errors) {
  int port;
  {
    Listener l([](int) {});
    port = std::stoi(l.Address().substr(10));
  }
  const std::string closed = "127.0.0.1:" + std::to_string(port);
  auto refused = Dialer{}.Dial(Context(), "tcp", closed);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "dial tcp " + closed + ": connect: connection refused");
  EXPECT_EQ(errors::ErrnoOf(refused.error()), ECONNREFUSED);
  EXPECT_TRUE(fserrors::ShouldRetry(refused.error()));

  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"udp", "127.0.0.1:1", "dial udp 127.0.0.1:1: unknown network udp"},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"tcp", "[::1", "dial tcp [::1: address [::1: missing ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = Dialer{}.Dial(Context(), c.network, c.address);
    ASSERT_FALSE(r.ok()) << c.address;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // Dial checks the context before it looks the address up, so the refusal this port would give
  // does not show.
  auto cancelled = Dialer{}.Dial(ctx, "tcp", closed);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(), "dial tcp " + closed + ": context canceled");
}

// The peer writes a byte every 80 ms, five times, then waits before closing.
void Trickle(int fd) {
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(80ms);
    send(fd, "x", 1, MSG_NOSIGNAL);
  }
  // Longer than the 250 ms limit of the test below, so that its time-out comes before the end of
  // the stream.
  std::this_thread::sleep_for(350ms);
}

TEST(Dialer, IdleTimeoutCountsFromTheLastByte) {
  Listener l(Trickle);
  fs::ConfigInfo ci = fs::NewConfig();
  ci.Timeout = 250ms;
  auto conn = DialTimeout(Context(), "tcp", l.Address(), ci);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  // 400 ms of trickling in all, but never 250 ms without a byte.
  std::string got;
  io::IoResult r;
  while (got.size() < 5) {
    got += ReadSome(**conn, &r);
    ASSERT_FALSE(r.err) << r.err.Message();
  }
  auto start = std::chrono::steady_clock::now();
  ReadSome(**conn, &r);
  ASSERT_TRUE(r.err);
  // The limit runs from the last byte read, slightly before start, so the bound is below the full
  // 250 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_THAT(r.err.Message(), HasSubstr("i/o timeout"));
  EXPECT_TRUE(fserrors::Cause(r.err).retriable);
}

TEST(Dialer, ZeroTimeoutSetsNoDeadline) {
  Listener l([](int fd) {
    std::this_thread::sleep_for(400ms);
    send(fd, "late", 4, MSG_NOSIGNAL);
  });
  fs::ConfigInfo ci = fs::NewConfig();
  ci.Timeout = 0s;
  auto conn = DialTimeout(Context(), "tcp", l.Address(), ci);
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  io::IoResult r;
  EXPECT_EQ(ReadSome(**conn, &r), "late");
  EXPECT_FALSE(r.err);
}

TEST(Dialer, CloseWakesAWaitingRead) {
  // The peer stays silent for 4 s: a read that Close did not wake would last that long.
  Listener l([](int) { std::this_thread::sleep_for(4s); });
  auto conn = Dialer{}.Dial(Context(), "tcp", l.Address());
  ASSERT_TRUE(conn.ok());
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    (*conn)->Close().Ignore();
  });
  auto start = std::chrono::steady_clock::now();
  io::IoResult r;
  ReadSome(**conn, &r);
  closer.join();
  EXPECT_EQ(r.err, io::ErrClosedPipe());
  // The read ends soon after the 100 ms sleep. The test as a whole takes longer, since the
  // Listener's destructor waits out the peer's 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

}  // namespace
}  // namespace zorvex::fshttp

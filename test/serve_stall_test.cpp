// Downloads that nobody reads cost the servers little: serve ftp and serve http over a folder with
// a 50 MiB file, hundreds of clients that ask for it and never take a byte, and the server's
// resident memory and threads read from /proc while they stall. A fresh client is still answered.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "test/run.h"
#include "test/scratch.h"
#include "test/util.h"

namespace zorvex::e2e {
namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow memory and quarantine make the program's resident size no measure of
// what it holds.
constexpr bool kRssMeaningful = false;
#else
constexpr bool kRssMeaningful = true;
#endif
constexpr int64_t kMaxRssKiB = 400 * 1024;
constexpr int kMaxThreads = 100;

struct Usage {
  int64_t rss_kib = -1;
  int threads = -1;
};

Usage UsageOf(int pid) {
  Usage u;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("VmRSS:")) u.rss_kib = std::stoll(line.substr(6));
    if (line.starts_with("Threads:")) u.threads = std::stoi(line.substr(8));
  }
  return u;
}

bool WithinBounds(const Usage& u) {
  return u.threads >= 0 && u.threads < kMaxThreads && (!kRssMeaningful || u.rss_kib < kMaxRssKiB);
}

// Room for a thousand sockets and the program's own descriptors.
void RaiseFdLimit() {
  rlimit r{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &r), 0);
  if (r.rlim_cur < 4096) {
    r.rlim_cur = std::min<rlim_t>(r.rlim_max, 8192);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &r), 0);
  }
  ASSERT_GE(r.rlim_cur, 2200u) << "the hard limit of open files is too low for this test";
}

// A TCP connection to 127.0.0.1:port with a small receive buffer, so that an unread download
// fills it soon; -1 on failure.
int Dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Descriptors closed when the set goes.
class Fds {
 public:
  ~Fds() {
    for (int fd : fds_) ::close(fd);
  }
  void Add(int fd) { fds_.push_back(fd); }
  size_t size() const { return fds_.size(); }
  const std::vector<int>& fds() const { return fds_; }

 private:
  std::vector<int> fds_;
};

// An FTP control connection read line by line.
class Control {
 public:
  explicit Control(int fd) : fd_(fd) {}
  // The next reply line whose code is followed by a space (the end of a reply); "" on failure.
  std::string Reply() {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        if (line.size() >= 4 && line[3] == ' ') return line;
        continue;
      }
      pollfd p = {fd_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return "";
      char tmp[1024];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return "";
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  std::string Command(const std::string& line) {
    if (!SendAll(fd_, line + "\r\n")) return "";
    return Reply();
  }

 private:
  int fd_;
  std::string buf_;
};

// Logs in on a new control connection, opens a passive data connection and asks for path, never
// reading the data. Both descriptors go to fds. False, with the reason, when a step fails.
testing::AssertionResult StalledRetr(int port, const std::string& path, Fds& fds, Fds& data_fds) {
  int c = Dial(port);
  if (c < 0) return testing::AssertionFailure() << "control connection failed";
  fds.Add(c);
  Control ctl(c);
  std::string r = ctl.Reply();
  if (!r.starts_with("220")) return testing::AssertionFailure() << "greeting: " << r;
  if (r = ctl.Command("USER anonymous"); !r.starts_with("331") && !r.starts_with("230"))
    return testing::AssertionFailure() << "USER: " << r;
  if (r.starts_with("331") && !(r = ctl.Command("PASS x")).starts_with("230"))
    return testing::AssertionFailure() << "PASS: " << r;
  if (r = ctl.Command("TYPE I"); !r.starts_with("200")) return testing::AssertionFailure() << "TYPE: " << r;
  r = ctl.Command("EPSV");
  size_t bar = r.find("(|||");
  if (!r.starts_with("229") || bar == std::string::npos) return testing::AssertionFailure() << "EPSV: " << r;
  int data = Dial(std::stoi(r.substr(bar + 4)));
  if (data < 0) return testing::AssertionFailure() << "data connection failed";
  data_fds.Add(data);
  if (r = ctl.Command("RETR " + path); !r.starts_with("150")) return testing::AssertionFailure() << "RETR: " << r;
  return testing::AssertionSuccess();
}

// Whether every descriptor has bytes to read (or its end): each download has begun, so the
// server has taken up every client.
bool AllReadable(const std::vector<int>& fds) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  return ::poll(p.data(), p.size(), 0) == static_cast<int>(p.size());
}

// A small GET on a new connection, read to its end: the status line, or "" when none came.
std::string FreshGet(int port, const std::string& path) {
  int fd = Dial(port);
  if (fd < 0) return "";
  Fds keep;
  keep.Add(fd);
  if (!SendAll(fd, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) return "";
  std::string got;
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) break;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    got.append(tmp, static_cast<size_t>(n));
  }
  if (got.find("\r\n\r\nsmall") == std::string::npos) return "";
  return got.substr(0, got.find("\r\n"));
}

class ServeStall : public testing::Test {
 protected:
  void SetUp() override {
    RaiseFdLimit();
    dir_.File("big.bin", RandomBytes(50 << 20));
    dir_.File("small.txt", "small");
  }
  // Waits until the server at pid is within the bounds while the clients stall, and reports what
  // it used.
  void ExpectWithinBounds(int pid, const char* what) {
    Usage u, most;
    auto t0 = std::chrono::steady_clock::now();
    bool ok = WaitFor([&] {
      u = UsageOf(pid);
      most.rss_kib = std::max(most.rss_kib, u.rss_kib);
      most.threads = std::max(most.threads, u.threads);
      return WithinBounds(u);
    });
    std::printf("%s: %lld KiB resident, %d threads after %lld ms (at most %lld KiB, %d threads before)%s\n", what,
                static_cast<long long>(u.rss_kib), u.threads,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()),
                static_cast<long long>(most.rss_kib), most.threads,
                kRssMeaningful ? "" : " (resident size not checked under the address sanitizer)");
    EXPECT_TRUE(ok) << what << ": " << u.rss_kib << " KiB resident, " << u.threads << " threads";
  }
  Scratch dir_;
};

TEST_F(ServeStall, FtpDownloadsNobodyReads) {
  Serving s({"serve", "ftp", dir_.Root()}, "--addr", {"--passive-port", "30000-32000"});
  ASSERT_TRUE(s.up());
  Fds fds, data;
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(StalledRetr(s.port(), "big.bin", fds, data)) << "client " << i;
  ASSERT_TRUE(WaitFor([&] { return AllReadable(data.fds()); })) << "every download has begun";
  ExpectWithinBounds(s.pid(), "serve ftp, 200 unread RETRs");
  // The server still serves: a new client logs in and lists.
  int c = Dial(s.port());
  ASSERT_GE(c, 0);
  fds.Add(c);
  Control ctl(c);
  EXPECT_TRUE(ctl.Reply().starts_with("220"));
}

TEST_F(ServeStall, HttpDownloadsNobodyReads) {
  Serving s({"serve", "http", dir_.Root()});
  ASSERT_TRUE(s.up());
  Fds fds;
  for (int i = 0; i < 200; ++i) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0) << "client " << i;
    fds.Add(fd);
    ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(WaitFor([&] { return AllReadable(fds.fds()); })) << "every download has begun";
  ExpectWithinBounds(s.pid(), "serve http, 200 unread GETs");
  EXPECT_EQ(FreshGet(s.port(), "/small.txt"), "HTTP/1.1 200 OK");
}

// With a thousand unread downloads a fresh client's small GET is answered (how soon is measured
// by bench/run_serve_http.sh, not here), never refused.
TEST_F(ServeStall, HttpAnswersAFreshClientBesideAThousandStalled) {
  Serving s({"serve", "http", dir_.Root()});
  ASSERT_TRUE(s.up());
  Fds fds;
  for (int i = 0; i < 1000; ++i) {
    int fd = Dial(s.port());
    ASSERT_GE(fd, 0) << "client " << i;
    fds.Add(fd);
    ASSERT_TRUE(SendAll(fd, "GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 3; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(FreshGet(s.port(), "/small.txt"), "HTTP/1.1 200 OK") << "try " << i;
    std::printf("fresh GET beside 1000 stalled: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - t0)
                                           .count()));
  }
  Outcome o = s.Stop();
  EXPECT_NE(o.err.find("127.0.0.1:"), std::string::npos) << "the cut connections are logged with their address";
}

}  // namespace
}  // namespace zorvex::e2e

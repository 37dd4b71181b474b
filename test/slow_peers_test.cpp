// The HTTP servers under floods of clients that stall: a normal client is still answered at once,
// by rcd, serve http and serve webdav. Every server runs on 127.0.0.1 and a free port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test/run.h"
#include "test/scratch.h"

namespace zorvex::e2e {
namespace {

using namespace std::chrono_literals;

// Connections that each send `request` and then neither send nor read anything more, until the
// flood goes.
class Flood {
 public:
  Flood(int port, int n, const std::string& request) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = {};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A small receive buffer: an unread response fills it soon.
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        ADD_FAILURE() << "flood connection " << i << " failed";
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  ~Flood() {
    for (int fd : fds_) ::close(fd);
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

 private:
  std::vector<int> fds_;
};

struct Answer {
  std::string code;
  std::chrono::milliseconds took;
};

// A normal client's request with curl: its status and how long it took.
Answer Normal(const std::vector<std::string>& args) {
  std::vector<std::string> cmd = {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "30"};
  cmd.insert(cmd.end(), args.begin(), args.end());
  auto t0 = std::chrono::steady_clock::now();
  Outcome o = Program(cmd);
  return {o.out, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)};
}

struct Server {
  const char* name;
  std::vector<std::string> args;  // before the served directory
  std::string addr_flag;
  std::string slow_body;     // a request line and fields for a request with a small body
  std::vector<std::string> normal;  // curl's arguments after the URL
};

// 300 clients declare a 100-byte body and send one byte; 130 ask for a 50 MiB file and never read
// it. Either flood would hold every handler of the server for the read or write time-out (an
// hour); a normal client is answered while it lasts, well within the bound below even on a loaded
// machine.
TEST(SlowPeers, ANormalClientIsAnsweredDuringFloods) {
  if (Program({"sh", "-c", "command -v curl"}).status != 0) GTEST_SKIP() << "curl is not installed";
  ::setenv("BROWSER", "true", 1);  // rcd serving files opens a browser
  Scratch dir;
  dir.File("big.bin", std::string(50 << 20, 'z'));
  dir.File("small.txt", "small");
  const Server servers[] = {
      {"rcd", {"rcd", "--rc-serve"}, "--rc-addr", "POST /rc/noop HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n",
       {"-X", "POST", "-H", "Content-Type: application/json", "-d", "{}"}},
      {"serve http", {"serve", "http"}, "--addr", "POST /small.txt HTTP/1.1\r\nHost: x\r\n", {}},
      {"serve webdav", {"serve", "webdav"}, "--addr", "PUT /upload.txt HTTP/1.1\r\nHost: x\r\n", {}},
  };
  for (const Server& srv : servers) {
    std::vector<std::string> args = srv.args;
    args.push_back(dir.Root());
    Serving s(args, srv.addr_flag);
    ASSERT_TRUE(s.up()) << srv.name;
    const std::string small_url = s.URL() + (std::string(srv.name) == "rcd" ? "/rc/noop" : "/small.txt");
    const std::string big = std::string("GET /big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    struct Kind {
      const char* what;
      int clients;
      std::string request;
    } kinds[] = {
        {"stalled small bodies", 300, srv.slow_body + "Content-Length: 100\r\n\r\n{"},
        {"unread large responses", 130, big},
    };
    for (const Kind& k : kinds) {
      Flood flood(s.port(), k.clients, k.request);
      std::this_thread::sleep_for(1s);  // the flood takes what it can before the client comes
      for (int i = 0; i < 3; ++i) {
        std::vector<std::string> call = {small_url};
        call.insert(call.end(), srv.normal.begin(), srv.normal.end());
        Answer a = Normal(call);
        EXPECT_EQ(a.code, "200") << srv.name << ", " << k.what;
        EXPECT_LT(a.took, 8s) << srv.name << ", " << k.what << ": " << a.took.count() << " ms";
      }
    }
  }
}

}  // namespace
}  // namespace zorvex::e2e

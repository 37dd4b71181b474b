// The server's bounds: threads, connections and queued requests under floods of clients, and
// thread starts the system refuses.
#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpserver/server.h"
#include "lib/httpserver/test_util.h"
#include "lib/gofmt/gofmt.h"
#include "lib/testutil/wait.h"
#include "lib/executor/executor.h"

namespace zorvex::httpserver {
namespace {

using testing::Client;
using testing::PortOf;
using testing::RawConn;
using testing::StartServer;
using namespace std::chrono_literals;

size_t ThreadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

int64_t RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6));
  return 0;
}

std::string Url(const Server& s, std::string_view path = "/") {
  return "http://" + s.addresses()[0] + std::string(path);
}

void Ok(Request&, ResponseWriter& w) { w.WriteString("ok").Ignore(); }

TEST(Bounds, SlowHeadersHoldNoThreadsWhileOthersAreServed) {
  auto srv = StartServer(Ok, [](Options& o) {
    o.max_handlers = 4;
    o.max_queued = 4;
    o.header_timeout = 120s;
  });
  ASSERT_TRUE(srv);
  Client client;
  ASSERT_EQ(client.Do({.url = Url(*srv)}).status, 200);
  const size_t threads_before = ThreadCount();
  const int64_t rss_before = RssKiB();
  // Each sends part of a header and stalls: a thread per connection would make 300 of them.
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 300; ++i) {
    slow.push_back(std::make_unique<RawConn>(PortOf(*srv)));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->Send("GET /slow HTTP/1.1\r\nHost: x\r\nX-Part: "));
  }
  size_t most = 0;
  for (int i = 0; i < 20; ++i) {
    auto r = Client().Do({.url = Url(*srv, "/n")});
    EXPECT_EQ(r.status, 200) << i;
    EXPECT_EQ(r.body, "ok") << i;
    most = std::max(most, ThreadCount());
  }
  // The handler pool's 4 and slack for the client library; nothing near one per connection.
  EXPECT_LE(most, threads_before + 4 + 4);
  EXPECT_LT(RssKiB() - rss_before, 64 * 1024) << "KiB more after the flood";
  for (auto& c : slow) EXPECT_FALSE(c->closed());
  srv->Shutdown(0s);
  for (auto& c : slow) EXPECT_TRUE(c->WaitClosed());
}

// Echoes the body's size; /big answers 64 MiB, more than any socket buffer holds.
void EchoOrBig(Request& r, ResponseWriter& w) {
  if (r.path() == "/big") {
    const std::string chunk(1 << 20, 'b');
    for (int i = 0; i < 64; ++i)
      if (w.WriteString(chunk)) return;
    return;
  }
  std::string body(static_cast<size_t>(std::max<int64_t>(r.content_length(), 0)), '\0');
  auto got = io::ReadFull(r.body(), io::AsWritableBytes(body));
  w.WriteString(got.err ? "short" : body).Ignore();
}

// Clients that stall, each in its own way, while a normal client is served. A slow or stalled
// client costs a connection, not a handler: without that, the four handlers would wait an hour.
TEST(Bounds, StalledBodiesAndUnreadResponsesHoldNoHandlers) {
  auto srv = StartServer(EchoOrBig, [](Options& o) {
    o.max_handlers = 4;
    o.max_queued = 64;
    o.header_timeout = 120s;
  });
  ASSERT_TRUE(srv);
  const size_t threads_before = ThreadCount();
  struct Flood {
    const char* name;
    std::string request;
  } floods[] = {
      {"a small body, one byte of it sent", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nx"},
      {"a large response never read", "GET /big HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const Flood& f : floods) {
    std::vector<std::unique_ptr<RawConn>> flood;
    // Four times the handlers: those that wait behind the stalled ones cost a normal client a
    // few rounds of shedding.
    for (int i = 0; i < 16; ++i) {
      flood.push_back(std::make_unique<RawConn>(PortOf(*srv)));
      ASSERT_TRUE(flood.back()->Send(f.request)) << f.name;
    }
    for (int i = 0; i < 5; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = Client().Do({.url = Url(*srv, "/n")});
      EXPECT_EQ(r.status, 200) << f.name;
      // The stall would last an hour; a few seconds leave room for a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s) << f.name;
    }
    EXPECT_LE(ThreadCount(), threads_before + 4 + 4) << f.name;
  }
  // A small body that comes in pieces, twice on one connection, is still served whole.
  RawConn conn(PortOf(*srv));
  for (std::string part : {"hello", "HELLO"}) {
    conn.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n" + part);
    std::this_thread::sleep_for(50ms);
    conn.Send(part);
    EXPECT_NE(conn.ReadUntil(part + part, 20s).find(part + part), std::string::npos) << conn.got();
  }
}

// With nobody else waiting, at most max_stalled handlers wait on clients that take nothing: past
// the stall time-out the longest stalled lose their connections, each logged with its address,
// and the ones left are served whole.
TEST(Bounds, StalledDownloadsPastTheBoundLoseTheirConnections) {
  std::mutex mu;
  std::vector<std::string> log;
  auto srv = StartServer(EchoOrBig, [&](Options& o) {
    o.max_handlers = 16;
    o.max_stalled = 2;
    o.stall_timeout = 200ms;
    o.error_log = [&](const std::string& s) {
      std::lock_guard<std::mutex> l(mu);
      log.push_back(s);
    };
  });
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 8; ++i) {
    conns.push_back(std::make_unique<RawConn>(PortOf(*srv)));
    ASSERT_TRUE(conns.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  auto cut = [&](int port) {
    std::lock_guard<std::mutex> l(mu);
    int n = 0;
    for (const auto& line : log) {
      if (line.find("took no bytes") == std::string::npos) continue;
      if (port == 0 || line.find(gofmt::Sprintf("127.0.0.1:%d:", port)) != std::string::npos) ++n;
    }
    return n;
  };
  ASSERT_TRUE(testutil::WaitFor([&] { return cut(0) >= 6; })) << cut(0);
  int served = 0;
  for (auto& c : conns) {
    if (cut(c->LocalPort()) > 0) continue;
    // 64 MiB of body and its chunk framing.
    int64_t total = 0;
    char buf[1 << 16];
    for (;;) {
      pollfd p = {c->fd(), POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      ssize_t n = recv(c->fd(), buf, sizeof buf, 0);
      if (n <= 0) break;
      total += n;
      if (total > (64 << 20) && std::string_view(buf, static_cast<size_t>(n)).ends_with("0\r\n\r\n")) break;
    }
    EXPECT_GT(total, 64 << 20);
    ++served;
  }
  EXPECT_EQ(served, 2);
  EXPECT_EQ(cut(0), 6);
}

TEST(Bounds, SlowHeadersAreClosedAfterTheHeaderTime) {
  auto srv = StartServer(Ok, [](Options& o) {
    o.max_handlers = 2;
    o.header_timeout = 300ms;
  });
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < 50; ++i) {
    slow.push_back(std::make_unique<RawConn>(PortOf(*srv)));
    slow.back()->Send("GET / HTTP/1.1\r\nHost");
  }
  for (auto& c : slow) {
    EXPECT_TRUE(c->WaitClosed(20s));
    EXPECT_EQ(c->got(), "");
  }
  // A keep-alive client that starts its next header and stalls is closed too, after its answer.
  RawConn conn(PortOf(*srv));
  conn.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHo");
  EXPECT_TRUE(conn.WaitClosed(20s));
  EXPECT_EQ(testing::Count(conn.got(), "HTTP/1.1 200 OK"), 1u) << conn.got();
}

// A handler that blocks on /block until released.
struct Gate {
  std::promise<void> entered;
  std::promise<void> release_p;
  std::shared_future<void> release;
  std::atomic<int> blocked{0};
  Gate() : release(release_p.get_future().share()) {}
  Handler handler() {
    return [this](Request& r, ResponseWriter& w) {
      if (r.path() == "/block" && blocked++ == 0) {
        entered.set_value();
        release.wait();
      }
      w.WriteString("ok").Ignore();
    };
  }
};

TEST(Bounds, RequestsPastTheQueueGet503AndTheServerGoesOn) {
  Gate gate;
  std::vector<std::string> log;
  std::mutex mu;
  auto srv = StartServer(gate.handler(), [&](Options& o) {
    o.max_handlers = 1;
    o.max_queued = 1;
    o.error_log = [&](const std::string& s) {
      std::lock_guard<std::mutex> l(mu);
      log.push_back(s);
    };
  });
  ASSERT_TRUE(srv);
  RawConn a(PortOf(*srv));
  a.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(gate.entered.get_future().wait_for(20s), std::future_status::ready);
  // The only thread is busy: one of these waits in the queue, the other is refused.
  RawConn b(PortOf(*srv)), c(PortOf(*srv));
  b.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  c.Send("GET /c HTTP/1.1\r\nHost: x\r\n\r\n");
  auto refused = [](RawConn& x) {
    return x.got().starts_with("HTTP/1.1 503 Service Unavailable\r\n") && x.closed();
  };
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!refused(b) && !refused(c) && std::chrono::steady_clock::now() < deadline) {
    b.ReadUntil("\r\n\r\n", 50ms);
    c.ReadUntil("\r\n\r\n", 50ms);
    if (b.got().find("503") != std::string::npos) b.WaitClosed();
    if (c.got().find("503") != std::string::npos) c.WaitClosed();
  }
  ASSERT_TRUE(refused(b) != refused(c)) << "b: " << b.got() << "\nc: " << c.got();
  RawConn& queued = refused(b) ? c : b;
  EXPECT_NE((refused(b) ? b : c).got().find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(queued.got(), "");
  gate.release_p.set_value();
  EXPECT_NE(a.ReadUntil("ok").find("200 OK"), std::string::npos) << a.got();
  EXPECT_NE(queued.ReadUntil("ok").find("200 OK"), std::string::npos) << queued.got();
  EXPECT_EQ(Client().Do({.url = Url(*srv)}).status, 200);
  srv->Shutdown(0s);
  std::lock_guard<std::mutex> l(mu);
  ASSERT_FALSE(log.empty());
  EXPECT_TRUE(log[0].starts_with("http: too many requests in progress; refused a request from 127.0.0.1:")) << log[0];
}

// Under a flood (more requests waiting than handlers) the newest waiting request is served first,
// and a full queue takes a newcomer in and refuses the request that has waited longest.
TEST(Bounds, AFloodWaitingLetsTheNewestInFirst) {
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  auto srv = StartServer(
      [&](Request& r, ResponseWriter& w) {
        if (r.path() == "/block") {
          entered.set_value();
          released.wait();
        } else {
          std::lock_guard<std::mutex> l(mu);
          order.push_back(r.path());
        }
        w.WriteString("ok").Ignore();
      },
      [&](Options& o) {
        o.max_handlers = 1;
        o.max_queued = 3;
      });
  ASSERT_TRUE(srv);
  RawConn blocker(PortOf(*srv));
  blocker.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(entered.get_future().wait_for(20s), std::future_status::ready);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 1; i <= 4; ++i) {
    waiting.push_back(std::make_unique<RawConn>(PortOf(*srv)));
    waiting.back()->Send(gofmt::Sprintf("GET /r%d HTTP/1.1\r\nHost: x\r\n\r\n", i));
    if (i == 4) break;
    // Each is queued before the next comes (the server gives no sign of it but the order).
    std::this_thread::sleep_for(50ms);
  }
  // /r1 waited longest when /r4 found the queue full.
  EXPECT_TRUE(waiting[0]->ReadUntil("\r\n\r\n", 20s).starts_with("HTTP/1.1 503 Service Unavailable\r\n"))
      << waiting[0]->got();
  release.set_value();
  for (int i = 1; i < 4; ++i) EXPECT_NE(waiting[i]->ReadUntil("ok", 20s).find("200 OK"), std::string::npos);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"/r4", "/r3", "/r2"}));
}

TEST(Bounds, ConnectionsPastTheLimitAreClosedAtOnce) {
  auto srv = StartServer(Ok, [](Options& o) {
    o.max_connections = 3;
    o.header_timeout = 120s;
  });
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConn>(PortOf(*srv)));
  RawConn extra(PortOf(*srv));
  EXPECT_TRUE(extra.WaitClosed(20s));
  EXPECT_EQ(extra.got(), "");
  for (auto& c : held) EXPECT_FALSE(c->closed());
  held.clear();
  // Once they have gone (the server notices asynchronously) there is room again.
  bool served = false;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; !served && std::chrono::steady_clock::now() < deadline;) {
    served = Client().Do({.url = Url(*srv)}).status == 200;
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
}

// An executor whose thread starts fail, as on a system without room for one more thread, while
// fail is set.
struct FaultyExecutor {
  std::atomic<bool> fail{false};
  Executor executor{Executor::Options{.idle = 50ms, .start_thread = [this](std::function<void()> fn) -> Error {
    if (fail) return Executor::ThreadStartError(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)));
    std::thread(std::move(fn)).detach();
    return Error();
  }}};
};

TEST(Bounds, RefusedThreadStartsNeitherAbortNorHang) {
  // Outlives the servers below: they run on it.
  FaultyExecutor faults;
  {
    faults.fail = true;
    Options o;
    o.addresses = {"127.0.0.1:0"};
    o.handler = Ok;
    o.executor = &faults.executor;
    auto s = Server::Start(std::move(o));
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().Message().starts_with("http server: cannot start a thread: ")) << s.error().Message();
    faults.fail = false;
  }

  Server* self = nullptr;
  std::vector<std::string> log;
  std::mutex mu;
  auto srv = StartServer(
      [&](Request& r, ResponseWriter& w) {
        if (r.path() == "/quit") {
          faults.fail = true;
          self->Shutdown(5s);
        }
        w.WriteString("ok").Ignore();
      },
      [&](Options& o) {
        o.executor = &faults.executor;
        o.error_log = [&](const std::string& s) {
          std::lock_guard<std::mutex> l(mu);
          log.push_back(s);
        };
      });
  ASSERT_TRUE(srv);
  self = srv.get();
  // No handler runs and no thread can be started for one: the request is refused. (The executor's
  // idle threads retire first: a thread of its own may not serve it.)
  ASSERT_TRUE([&] {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (faults.executor.Threads() == 0) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  faults.fail = true;
  RawConn first(PortOf(*srv));
  first.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(first.WaitClosed(20s));
  EXPECT_TRUE(first.got().starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << first.got();
  {
    std::lock_guard<std::mutex> l(mu);
    ASSERT_FALSE(log.empty());
    EXPECT_TRUE(log[0].starts_with("http: cannot start a thread: ")) << log[0];
  }
  faults.fail = false;
  EXPECT_EQ(Client().Do({.url = Url(*srv)}).body, "ok");
  // A handler's Shutdown while no thread can be started: the shutdown runs once the handler's
  // thread is free, and Wait returns.
  EXPECT_EQ(Client().Do({.url = Url(*srv, "/quit")}).body, "ok");
  auto waited = std::async(std::launch::async, [&] { srv->Wait(); });
  EXPECT_EQ(waited.wait_for(20s), std::future_status::ready);
  faults.fail = false;
  EXPECT_NE(Client().Do({.url = Url(*srv)}).code, CURLE_OK);
  srv.reset();
}

// Handlers are executor tasks: a server takes no more of them than max_handlers however many
// requests come at once, the others wait in its queue, and none is lost.
TEST(Bounds, HandlersRunAsBoundedExecutorTasks) {
  Executor executor(Executor::Options{.idle = 50ms});
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, most = 0;
  auto srv = StartServer(
      [&](Request&, ResponseWriter& w) {
        {
          std::unique_lock<std::mutex> l(mu);
          most = std::max(most, ++running);
          cv.notify_all();
          // The first ones wait until max_handlers run together, so the bound is reached.
          cv.wait_for(l, 20s, [&] { return most >= 3; });
          --running;
        }
        w.WriteString("ok").Ignore();
      },
      [&](Options& o) {
        o.executor = &executor;
        o.max_handlers = 3;
        o.max_queued = 64;
      });
  ASSERT_TRUE(srv);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 24; ++i) {
    conns.push_back(std::make_unique<RawConn>(PortOf(*srv)));
    ASSERT_TRUE(conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  for (auto& c : conns) EXPECT_NE(c->ReadUntil("ok", 20s).find("200 OK"), std::string::npos) << c->got();
  {
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(most, 3);
  }
  // The I/O loops are services of the executor, and end with the server.
  EXPECT_EQ(executor.Services(), 2);
  srv.reset();
  EXPECT_EQ(executor.Services(), 0);
}

}  // namespace
}  // namespace zorvex::httpserver

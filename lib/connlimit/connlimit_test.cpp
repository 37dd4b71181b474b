#include "lib/connlimit/connlimit.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace zorvex::connlimit {
namespace {

// A socket pair: the gate cuts one end, the test reads the other's end of stream.
struct Pair {
  int fd[2] = {-1, -1};
  Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~Pair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // Whether fd[0] was shut down: the peer reads the end of the stream at once.
  bool Cut() const {
    char c;
    return ::recv(fd[1], &c, 1, MSG_DONTWAIT) == 0;
  }
};

TEST(Gate, CutsTheOldestOfASourceThenOfAll) {
  Gate g(Gate::Options{.per_source = 2, .total = 3, .timeout = std::chrono::seconds(10)});
  std::vector<Pair> p(6);
  auto now = Gate::Clock::now();
  g.Admit(p[0].fd[0], "a", now);
  g.Admit(p[1].fd[0], "a", now);
  EXPECT_EQ(g.Waiting(), 2);
  g.Admit(p[2].fd[0], "a", now);  // a third from "a" cuts its oldest
  EXPECT_TRUE(p[0].Cut());
  EXPECT_FALSE(p[1].Cut());
  EXPECT_FALSE(p[2].Cut());
  g.Admit(p[3].fd[0], "b", now);  // now 3 in all
  g.Admit(p[4].fd[0], "c", now);  // past the total: the oldest of all goes
  EXPECT_TRUE(p[1].Cut());
  EXPECT_EQ(g.Waiting(), 3);
  EXPECT_EQ(g.Cut(), 2);
}

TEST(Gate, SilentConnectionsGoFirst) {
  Gate g(Gate::Options{.per_source = 3, .total = 4, .timeout = std::chrono::seconds(10)});
  std::vector<Pair> p(7);
  auto now = Gate::Clock::now();
  auto t0 = g.Admit(p[0].fd[0], "a", now);
  g.Admit(p[1].fd[0], "a", now);
  g.Heard(t0);  // a client in the middle of its login
  g.Admit(p[2].fd[0], "a", now);
  g.Admit(p[3].fd[0], "a", now);  // past the source's bound: the oldest silent one goes
  EXPECT_FALSE(p[0].Cut());
  EXPECT_TRUE(p[1].Cut());
  auto t4 = g.Admit(p[4].fd[0], "b", now);
  g.Admit(p[5].fd[0], "c", now);  // past the total: the oldest silent one of all
  EXPECT_FALSE(p[0].Cut());
  EXPECT_TRUE(p[2].Cut());
  // Left: 0 (heard), 3, 4 (heard), 5.
  g.Heard(t4);
  g.Admit(p[6].fd[0], "d", now);
  EXPECT_TRUE(p[3].Cut());
  EXPECT_FALSE(p[4].Cut());
  EXPECT_EQ(g.Waiting(), 4);

  // With every one heard from, the oldest goes.
  Gate h(Gate::Options{.per_source = 5, .total = 2, .timeout = std::chrono::seconds(10)});
  Pair a, b, c;
  h.Heard(h.Admit(a.fd[0], "x", now));
  h.Heard(h.Admit(b.fd[0], "y", now));
  h.Admit(c.fd[0], "z", now);
  EXPECT_TRUE(a.Cut());
  EXPECT_FALSE(b.Cut());
}

TEST(Gate, LeftConnectionsAreNeverCut) {
  Gate g(Gate::Options{.per_source = 1, .total = 10, .timeout = std::chrono::seconds(5)});
  Pair a, b, c;
  auto now = Gate::Clock::now();
  auto ta = g.Admit(a.fd[0], "x", now);
  EXPECT_TRUE(g.Leave(ta));
  EXPECT_FALSE(g.Leave(ta)) << "twice is harmless";
  auto tb = g.Admit(b.fd[0], "x", now);
  EXPECT_FALSE(a.Cut()) << "a connection that logged in is not counted";
  EXPECT_EQ(g.Expire(now + std::chrono::seconds(4)), 0);
  g.Admit(c.fd[0], "y", now + std::chrono::seconds(4));
  EXPECT_EQ(g.Expire(now + std::chrono::seconds(5)), 1);
  EXPECT_TRUE(b.Cut());
  EXPECT_FALSE(g.Leave(tb)) << "a connection the gate cut";
  EXPECT_FALSE(c.Cut());
  EXPECT_FALSE(a.Cut());
  EXPECT_EQ(g.Waiting(), 1);
}

}  // namespace
}  // namespace zorvex::connlimit

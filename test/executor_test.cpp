// Concurrency settings far beyond what threads the system would give: every concurrent task runs on
// one bounded executor, so --transfers and --checkers only bound how many tasks run at once and a
// huge value is no cause for a crash, from the command line or through the remote-control server.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "test/run.h"
#include "test/util.h"
#include "test/scratch.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A small tree of a few directories, with files in each.
void SmallTree(const Scratch& s, const std::string& root) {
  for (int i = 0; i < 60; i++) {
    s.File(root + "/d" + std::to_string(i % 6) + "/e" + std::to_string(i % 2) + "/f" + std::to_string(i),
           "content " + std::to_string(i) + "\n");
  }
}

TEST(Executor, HugeTransfersAndCheckersOnTheCommandLine) {
  Scratch s;
  SmallTree(s, "src");
  s.File("dst/stale", "to be deleted");
  s.File("src/d0/e0/f0", "changed\n");
  const std::vector<std::string> huge = {"--retries", "1", "--transfers", "40000", "--checkers", "40000"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), huge.begin(), huge.end());
    return Zorvex(args);
  };

  Outcome sync = run({"sync", s.Path("src"), s.Path("dst")});
  ASSERT_EQ(sync.status, 0) << sync.err;
  EXPECT_FALSE(s.Exists("dst/stale"));
  EXPECT_EQ(s.Read("dst/d0/e0/f0"), "changed\n");
  EXPECT_EQ(s.Read("dst/d5/e1/f59"), "content 59\n");

  // The other commands that run pools of checkers or transfers.
  Outcome check = run({"check", s.Path("src"), s.Path("dst")});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.err, HasSubstr("60 matching files"));
  Outcome sums = run({"md5sum", s.Path("dst")});
  EXPECT_EQ(sums.status, 0) << sums.err;
  EXPECT_EQ(std::count(sums.out.begin(), sums.out.end(), '\n'), 60) << sums.out;
  Outcome del = run({"delete", s.Path("dst/d1")});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_FALSE(s.Exists("dst/d1/e1/f1"));
  for (const Outcome* o : {&sync, &check, &sums, &del}) {
    EXPECT_THAT(o->err, Not(HasSubstr("system_error")));
    EXPECT_THAT(o->err, Not(HasSubstr("thread")));
  }
}

TEST(Executor, HugeTransfersAndCheckersThroughTheRemoteControl) {
  Scratch s;
  SmallTree(s, "src");
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  Started rcd = Start({"rcd", "--rc-addr", "127.0.0.1:" + std::to_string(port), "--rc-no-auth"}, {});
  bool up = false;
  for (int i = 0; i < 500 && !up; i++) {
    up = Zorvex({"rc", "--url", url, "rc/noop"}).status == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << "rcd never answered";

  Outcome set = Zorvex({"rc", "--url", url, "options/set", "--json", R"({"main": {"Transfers": 40000, "Checkers": 40000}})"});
  ASSERT_EQ(set.status, 0) << set.err << set.out;
  Outcome sync = Zorvex({"rc", "--url", url, "sync/sync", "srcFs=" + s.Path("src"), "dstFs=" + s.Path("dst")});
  EXPECT_EQ(sync.status, 0) << sync.err << sync.out;
  EXPECT_THAT(sync.out + sync.err, Not(HasSubstr("system_error")));
  EXPECT_EQ(s.Read("dst/d5/e1/f59"), "content 59\n");
  // The server is still there.
  EXPECT_EQ(Zorvex({"rc", "--url", url, "rc/noop"}).status, 0);
}

}  // namespace
}  // namespace zorvex::e2e

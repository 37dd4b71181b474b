#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "lib/testutil/peer.h"
#include "lib/testutil/readers.h"
#include "lib/testutil/tempdir.h"
#include "lib/testutil/wait.h"

namespace zorvex::testutil {
namespace {

namespace stdfs = std::filesystem;

TEST(TempDir, IsMadeUnderTMPDIRAndGoesWithEverythingInIt) {
  TempDir base("base");
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", base.path().c_str(), 1);
  std::string path;
  {
    TempDir dir("probe");
    path = dir.path();
    EXPECT_EQ(stdfs::path(path).parent_path(), base.path());
    EXPECT_EQ(stdfs::path(path).filename().string().rfind("zorvex-probe-", 0), 0u);
    WriteFile(dir / "a/b/c.txt", "x");
    // A directory the test locked up goes too.
    ASSERT_EQ(::chmod((dir / "a/b").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "a").c_str(), 0500), 0);
  }
  if (old != nullptr) {
    ::setenv("TMPDIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  EXPECT_FALSE(stdfs::exists(path));
  // A moved directory is removed once, by its new owner.
  TempDir first("moved");
  const std::string moved = first.path();
  {
    TempDir second = std::move(first);
    EXPECT_TRUE(first.path().empty());
    EXPECT_EQ(second.path(), moved);
  }
  EXPECT_FALSE(stdfs::exists(moved));
}

// A port stays claimed once handed out: this process never gets it twice (the kernel alone
// often repeats one among a few hundred), and another process never gets it while this one lives.
TEST(FreePort, APortHandedOutIsNotHandedOutAgain) {
  std::set<int> mine;
  for (int i = 0; i < 400; ++i) EXPECT_TRUE(mine.insert(FreePort()).second) << "handed out twice";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    int clashes = 0;
    for (int i = 0; i < 400; ++i) clashes += static_cast<int>(mine.count(FreePort()));
    [[maybe_unused]] ssize_t n = ::write(fds[1], &clashes, sizeof clashes);
    ::_exit(0);
  }
  ::close(fds[1]);
  int clashes = -1;
  EXPECT_EQ(::read(fds[0], &clashes, sizeof clashes), static_cast<ssize_t>(sizeof clashes));
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(clashes, 0) << "another process was handed a port this one holds";
}

TEST(Server, StartsListensAndStopsWithWhatItForked) {
  const int port = FreePort();
  TempDir dir("server");
  Server s;
  // The shell forks a child that would outlive it, then becomes the server.
  ASSERT_TRUE(s.Start({"/bin/sh", "-c",
                       "sleep 300 & echo $! > " + (dir / "child") + "; exec python3 -m http.server " +
                           std::to_string(port) + " --bind 127.0.0.1"},
                      port))
      << s.LogText();
  EXPECT_TRUE(s.running());
  EXPECT_TRUE(PortOpen(port));
  const pid_t child = std::atoi(ReadFile(dir / "child").c_str());
  ASSERT_GT(child, 0);
  EXPECT_EQ(::kill(child, 0), 0);
  s.Stop();
  EXPECT_FALSE(s.running());
  EXPECT_NE(::kill(child, 0), 0);  // ended and reaped with its group
  EXPECT_TRUE(WaitFor([&] { return !PortOpen(port); }));
}

TEST(Server, APeerThatEndsOrIsMissingIsNotStarted) {
  Server s;
  const int port = FreePort();
  EXPECT_FALSE(s.Start({"/bin/sh", "-c", "echo cannot listen >&2; exit 3"}, port));
  EXPECT_FALSE(s.running());
  EXPECT_NE(s.LogText().find("cannot listen"), std::string::npos);
  EXPECT_FALSE(s.Start({"/nonexistent/zorvex-peer"}, port));
  EXPECT_FALSE(s.running());
}

TEST(Server, APeerWithoutAPortIsUpWhenItSaysSo) {
  TempDir dir("until");
  const std::string ready = dir / "ready";
  Server s;
  ASSERT_TRUE(s.StartUntil({"/bin/sh", "-c", "sleep 0.2; touch " + ready + "; exec sleep 300"},
                           [&] { return stdfs::exists(ready); }));
  EXPECT_TRUE(s.running());
  const pid_t pid = s.pid();
  s.Stop();
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(s.StartUntil({"/bin/sh", "-c", "exit 1"}, [] { return false; }));
}

// In a child process of its own, so that the failure it records on purpose stays there.
TEST(ServerDeathTest, ShowsItsOutputWhenTheTestHasFailed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const int port = FreePort();
        Server s;
        if (!s.Start({"/bin/sh", "-c",
                      "echo peer-says-hello; exec python3 -m http.server " + std::to_string(port) +
                          " --bind 127.0.0.1"},
                     port)) {
          std::exit(2);
        }
        ADD_FAILURE() << "on purpose";
        s.Stop();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), ::testing::HasSubstr("peer-says-hello"));
}

TEST(WaitFor, HoldsOnceTheConditionDoesAndGivesUpAtTheDeadline) {
  int asked = 0;
  EXPECT_TRUE(WaitFor([&] { return ++asked == 3; }, std::chrono::seconds(30), std::chrono::milliseconds(1)));
  EXPECT_EQ(asked, 3);
  EXPECT_FALSE(WaitFor([] { return false; }, std::chrono::milliseconds(20)));
}

// Every good byte in order through a small buffer, then the one error on each later read, with
// no end of stream in between.
TEST(FailingReader, GivesItsBytesThenTheSameErrorOnEveryRead) {
  const Error broke = errors::New("source broke");
  const struct {
    const char* name;
    std::shared_ptr<FailingReader> in;
    std::string want;
    std::string err;
  } cases[] = {
      {"text", std::make_shared<FailingReader>("abcdefg", broke), "abcdefg", "source broke"},
      {"count", std::make_shared<FailingReader>(5), "xxxxx", "injected read failure"},
      {"nothing", std::make_shared<FailingReader>(0, broke), "", "source broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    std::byte buf[3];
    io::IoResult r;
    for (int i = 0; i < 100 && !(r = c.in->Read(buf)).err; i++) got.append(reinterpret_cast<const char*>(buf), r.n);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(r.n, 0u);
    EXPECT_EQ(r.err.Message(), c.err);
    EXPECT_EQ(c.in->Read(buf).err, r.err) << "a later read fails the same way";
  }
  FailingReader same("", broke);
  EXPECT_EQ(same.Read({}).err, broke) << "the error given is the caller's own";
}

}  // namespace
}  // namespace zorvex::testutil

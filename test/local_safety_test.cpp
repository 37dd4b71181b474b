// What the program may touch on the local disk, tried as a user (or an attacker) would: symbolic
// links in the destination, directory links that lead out of it, temporary files left by a
// killed run, and link loops followed with --copy-links.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "test/run.h"
#include "test/util.h"
#include "test/scratch.h"

namespace zorvex::e2e {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the program with one attempt, so that failures come back at once.
Outcome Once(std::vector<std::string> args) {
  args.insert(args.begin(), {"--retries", "1"});
  return Zorvex(args);
}

// Runs the program with one attempt, killed when it is still running after limit: a run that
// would never end fails the test instead of hanging it.
Outcome Bounded(std::vector<std::string> args, std::chrono::seconds limit) {
  args.insert(args.begin(), {"--retries", "1"});
  Started run = Start(args, {});
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock<std::mutex> l(mu);
    if (!cv.wait_for(l, limit, [&] { return done; })) run.Signal(SIGKILL);
  });
  Outcome o = run.Wait();
  {
    std::lock_guard<std::mutex> l(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  return o;
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool IsRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// The temporary files (".NAME.<16 hex>.partial") directly in dir.
std::set<std::string> Partials(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".") && name.ends_with(".partial")) out.insert(name);
  }
  return out;
}

// Waits (bounded) until a temporary file shows up in dir; its name, or "" when none came.
std::string AwaitPartial(const std::string& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::set<std::string> p = Partials(dir); !p.empty()) return *p.begin();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return "";
}

TEST(LocalSafety, LinksInTheDestinationAreReplacedNotWrittenThrough) {
  for (const bool follow : {false, true}) {
    SCOPED_TRACE(follow ? "-L" : "links not followed");
    Scratch s;
    s.File("src/f.txt", "the new content");
    s.File("src/sub/g.txt", "g");
    s.File("outside/target.txt", "precious");
    s.Dir("dst/sub");
    Link("../outside/target.txt", s.Path("dst/f.txt"));
    Link("../../outside/g.txt", s.Path("dst/sub/g.txt"));  // dangling: its target must not be made
    std::vector<std::string> args = {"sync", s.Path("src"), s.Path("dst")};
    // With -L a dangling link is a listing error of its own; the link to a file is followed.
    if (follow) {
      args.push_back("-L");
      ASSERT_EQ(::unlink(s.Path("dst/sub/g.txt").c_str()), 0);
      Link("../../outside/target.txt", s.Path("dst/sub/g.txt"));
    }
    Outcome o = Once(args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, Not(HasSubstr("corrupted on transfer")));
    EXPECT_EQ(s.Read("outside/target.txt"), "precious");
    EXPECT_FALSE(s.Exists("outside/g.txt"));
    EXPECT_TRUE(IsRegular(s.Path("dst/f.txt")));
    EXPECT_TRUE(IsRegular(s.Path("dst/sub/g.txt")));
    EXPECT_EQ(s.Read("dst/f.txt"), "the new content");
    EXPECT_EQ(s.Read("dst/sub/g.txt"), "g");
    EXPECT_EQ(Scratch(s.Path("outside")).Tree(), std::set<std::string>{"target.txt"});

    // Single files the same way.
    Link("../outside/target.txt", s.Path("dst/one.txt"));
    std::vector<std::string> one = {"copyto", s.Path("src/f.txt"), s.Path("dst/one.txt")};
    if (follow) one.push_back("-L");
    o = Once(one);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(s.Read("outside/target.txt"), "precious");
    EXPECT_TRUE(IsRegular(s.Path("dst/one.txt")));
  }
}

TEST(LocalSafety, NothingOutsideTheDestinationIsChangedThroughDirectoryLinks) {
  struct Case {
    std::string name;
    std::vector<std::string> args;  // SRC and DST stand for the two trees
  } cases[] = {
      {"sync -L", {"sync", "SRC", "DST", "-L"}},
      {"sync", {"sync", "SRC", "DST"}},
      {"copy", {"copy", "SRC", "DST"}},
      {"move -L", {"move", "SRC", "DST", "-L"}},
      {"delete -L", {"delete", "DST", "-L"}},
      {"rmdirs -L", {"rmdirs", "DST", "-L"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch s;
    s.File("src/a.txt", "a");
    s.File("src/b.txt", "b");
    s.File("src/sub/c.txt", "c");
    s.Dir("src/empty");
    s.Dir("dst");
    s.File("dst/own.txt", "own");
    // dst/sub leads to the source itself, dst/elsewhere to a tree of its own.
    Link("../src", s.Path("dst/sub"));
    s.File("elsewhere/e.txt", "e");
    Link("../elsewhere", s.Path("dst/elsewhere"));
    Scratch src(s.Path("src")), elsewhere(s.Path("elsewhere"));
    const auto src_before = src.Contents();
    const auto src_tree = src.Tree();
    const auto elsewhere_tree = elsewhere.Tree();

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "SRC" ? s.Path("src") : a == "DST" ? s.Path("dst") : a);
    Outcome o = Once(args);
    EXPECT_NE(o.status, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("not following symlink"));
    if (c.args[0] != "move") {
      EXPECT_EQ(src.Contents(), src_before);
      EXPECT_EQ(src.Tree(), src_tree);
    } else {
      // Moved or still there, but nothing lost.
      const auto at_dst = Scratch(s.Path("dst")).Contents();
      for (const auto& [file, content] : src_before) {
        const bool kept = src.Contents().contains(file) || (at_dst.contains(file) && at_dst.at(file) == content);
        EXPECT_TRUE(kept) << file;
      }
    }
    EXPECT_EQ(elsewhere.Tree(), elsewhere_tree);
    EXPECT_TRUE(IsLink(s.Path("dst/sub")));
    EXPECT_TRUE(IsLink(s.Path("dst/elsewhere")));
  }
}

TEST(LocalSafety, ListingsChangeNothingAndARerunClearsAKilledRunsLeftOver) {
  Scratch s;
  s.File("src/big.bin", RandomBytes(4 << 20, 1));
  s.File("other/x.txt", "x");
  Started run = Start({"copy", "--bwlimit", "256k", s.Path("src"), s.Path("dst")}, {});
  const std::string partial = AwaitPartial(s.Path("dst"));
  ASSERT_NE(partial, "") << "no temporary file appeared";
  run.Signal(SIGKILL);
  ASSERT_EQ(run.Wait().status, 128 + SIGKILL);
  ASSERT_TRUE(s.Exists("dst/" + partial));
  const std::string half = s.Read("dst/" + partial);

  // Every listing leaves it where it is, and shows it.
  const std::vector<std::vector<std::string>> listings = {
      {"ls", s.Path("dst")},
      {"lsf", s.Path("dst")},
      {"lsl", s.Path("dst")},
      {"size", s.Path("dst")},
      {"md5sum", s.Path("dst")},
      {"tree", "-a", s.Path("dst")},
      {"check", s.Path("src"), s.Path("dst")},
      {"check", s.Path("dst"), s.Path("src")},
      {"copy", s.Path("other"), s.Path("dst")},
      {"copy", s.Path("dst"), s.Path("copied")},
  };
  for (const auto& args : listings) {
    Outcome o = Once(args);
    EXPECT_TRUE(s.Exists("dst/" + partial)) << ::testing::PrintToString(args) << o.err;
    if (args[0] == "lsf" || args[0] == "ls" || args[0] == "tree") {
      EXPECT_THAT(o.out, HasSubstr(partial)) << ::testing::PrintToString(args);
    }
  }
  // Compared without printing: megabytes of binary would be shown on failure.
  EXPECT_TRUE(s.Read("dst/" + partial) == half);
  // As a source it is a file like any other.
  EXPECT_TRUE(s.Read("copied/" + partial) == half);

  // The next transfer of the same name finds it unlocked and clears it away.
  Outcome again = Once({"copy", s.Path("src"), s.Path("dst")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(s.Read("dst/big.bin") == s.Read("src/big.bin"));
  EXPECT_EQ(Partials(s.Path("dst")), std::set<std::string>{});
  EXPECT_EQ(s.Read("dst/x.txt"), "x");
}

TEST(LocalSafety, AnInterruptedWriterRemovesItsTemporaryFile) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig);
    Scratch s;
    s.File("src/big.bin", RandomBytes(4 << 20, 2));
    Started run = Start({"copy", "--bwlimit", "256k", s.Path("src"), s.Path("dst")}, {});
    ASSERT_NE(AwaitPartial(s.Path("dst")), "") << "no temporary file appeared";
    run.Signal(sig);
    Outcome o = run.Wait();
    EXPECT_EQ(o.status, 128 + sig) << o.err;
    EXPECT_EQ(Partials(s.Path("dst")), std::set<std::string>{});
    EXPECT_FALSE(s.Exists("dst/big.bin"));
  }
}

TEST(LocalSafety, CopyLinksStopsAtLinkLoops) {
  Scratch s;
  s.File("src/d/f.txt", "f");
  s.File("src/top.txt", "t");
  Link("..", s.Path("src/d/up"));
  Link(".", s.Path("src/d/self"));
  const std::string loop = s.Path("src/d/up");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"lsf", "-R", "-L", s.Path("src")},
        std::vector<std::string>{"copy", "-L", s.Path("src"), s.Path("dst")}}) {
    SCOPED_TRACE(args[0]);
    Outcome o = Bounded(args, std::chrono::seconds(120));
    ASSERT_NE(o.status, 128 + SIGKILL) << "still running after two minutes";
    EXPECT_NE(o.status, 0) << o.err;
    const std::string message = "Listing error: symlink loop: \"" + loop + "\" leads back to \"" + s.Path("src") + "\"";
    size_t n = 0;
    for (size_t at = o.err.find(message); at != std::string::npos; at = o.err.find(message, at + 1)) n++;
    EXPECT_EQ(n, 1u) << o.err;
    EXPECT_THAT(o.err, HasSubstr("symlink loop: \"" + s.Path("src/d/self") + "\""));
    if (args[0] == "lsf") {
      std::set<std::string> lines;
      for (size_t at = 0, nl; (nl = o.out.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.insert(o.out.substr(at, nl - at));
      }
      EXPECT_EQ(lines, (std::set<std::string>{"d/", "d/f.txt", "top.txt"})) << o.out;
    } else {
      EXPECT_EQ(Scratch(s.Path("dst")).Tree(), (std::set<std::string>{"d/", "d/f.txt", "top.txt"}));
    }
  }
}

}  // namespace
}  // namespace zorvex::e2e

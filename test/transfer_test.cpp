// The commands that move data (copy, copyto, move, sync, copyurl, rcat) and cat, run as a user
// runs them on real directory trees: large trees, empty directories, awkward names, files that
// change or cannot be read, a destination that fills up, a run killed halfway, and bad input.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/httpserver/test_util.h"
#include "test/run.h"
#include "test/util.h"
#include "test/scratch.h"

namespace zorvex::e2e {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int kNobody = 65534;

// Runs the program with one attempt, so that failures come back at once.
Outcome Once(std::vector<std::string> args, RunOptions opts = {}) {
  args.insert(args.begin(), {"--retries", "1"});
  return ZorvexWith(args, opts);
}

// Whether a name is one of the temporary files a write goes through before it is renamed into
// place.
bool IsTemporary(const std::string& rel) {
  const std::string leaf = stdfs::path(rel).filename().string();
  return leaf.ends_with(".partial");
}

// The differences between two trees (files with their content, and directories), at most a few,
// one per line; empty when the trees are the same.
std::string TreeDiff(const Scratch& want, const Scratch& got) {
  std::string out;
  int shown = 0;
  auto note = [&](const std::string& line) {
    if (shown++ < 10) out += line + "\n";
  };
  const std::set<std::string> want_tree = want.Tree(), got_tree = got.Tree();
  for (const std::string& p : want_tree) {
    if (!got_tree.contains(p)) note("missing: " + p);
  }
  for (const std::string& p : got_tree) {
    if (!want_tree.contains(p)) note("extra: " + p);
  }
  const auto want_files = want.Contents(), got_files = got.Contents();
  for (const auto& [p, content] : want_files) {
    auto it = got_files.find(p);
    if (it != got_files.end() && it->second != content) note("different content: " + p);
  }
  if (shown > 10) out += std::to_string(shown - 10) + " more\n";
  return out;
}

// Runs the program as an unprivileged user, so that permission bits apply: as this process when
// it is not root, else as nobody (the trees given are handed to nobody first). Empty when that is
// not possible here.
std::optional<RunOptions> Unprivileged(const std::vector<const Scratch*>& trees) {
  RunOptions opts;
  if (::geteuid() != 0) return opts;
  for (const Scratch* t : trees) t->Chown(kNobody);
  opts.uid = kNobody;
  if (ZorvexWith({"version"}, opts).status != 0) return std::nullopt;
  return opts;
}

TEST(Transfer, TenThousandFilesThenNothingLeftToDo) {
  Scratch s;
  for (int i = 0; i < 10000; i++) {
    s.File("src/d" + std::to_string(i % 50) + "/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
  }
  Scratch src(s.Path("src")), dst(s.Path("dst"));
  Outcome o = Once({"copy", src.Root(), dst.Root()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(TreeDiff(src, dst), "");

  // A second run finds everything in place: nothing is copied and nothing deleted.
  Outcome again = Once({"sync", "-v", src.Root(), dst.Root()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_THAT(again.err, Not(HasSubstr("Copied")));
  EXPECT_THAT(again.err, Not(HasSubstr("Deleted")));
  EXPECT_EQ(TreeDiff(src, dst), "");
}

TEST(Transfer, EmptySourceDirectories) {
  const std::set<std::string> files_only = {"e/", "e/f.txt"};
  const std::set<std::string> everything = {"a/", "a/b/", "a/b/c/", "d/", "e/", "e/f.txt"};
  const std::set<std::string> dirs_left = {"a/", "a/b/", "a/b/c/", "d/", "e/"};
  struct Case {
    std::vector<std::string> flags;
    std::set<std::string> dst, src;
  } cases[] = {
      {{"copy"}, files_only, everything},
      {{"copy", "--create-empty-src-dirs"}, everything, everything},
      {{"sync"}, files_only, everything},
      {{"sync", "--create-empty-src-dirs"}, everything, everything},
      {{"move"}, files_only, dirs_left},
      {{"move", "--create-empty-src-dirs"}, everything, dirs_left},
      {{"move", "--delete-empty-src-dirs"}, files_only, {}},
      {{"move", "--create-empty-src-dirs", "--delete-empty-src-dirs"}, everything, {}},
      {{"copyto"}, files_only, everything},
      {{"moveto"}, files_only, dirs_left},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.flags);
    Scratch s;
    s.Dir("src/a/b/c");
    s.Dir("src/d");
    s.File("src/e/f.txt", "f");
    // An existing destination, so that move goes file by file.
    s.Dir("dst");
    std::vector<std::string> args = c.flags;
    args.push_back(s.Path("src"));
    args.push_back(s.Path("dst"));
    Outcome o = Once(args);
    ASSERT_EQ(o.status, 0) << name << o.err;
    EXPECT_EQ(Scratch(s.Path("dst")).Tree(), c.dst) << name;
    EXPECT_EQ(Scratch(s.Path("src")).Tree(), c.src) << name;
  }
}

TEST(Transfer, NamesDifferingInCaseOrNormalisation) {
  const std::string nfc = "caf\xc3\xa9.txt", nfd = "cafe\xcc\x81.txt";
  {
    // The local disk tells the names apart: both arrive, each with its own content.
    Scratch s;
    s.File("src/Readme.txt", "upper");
    s.File("src/readme.txt", "lower");
    Outcome o = Once({"copy", s.Path("src"), s.Path("dst")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(TreeDiff(Scratch(s.Path("src")), Scratch(s.Path("dst"))), "");
  }
  {
    // The same name in two normal forms is one file: the destination's is updated in place,
    // nothing is added or deleted, and a second run has nothing to do.
    Scratch s;
    s.File("src/" + nfd, "new");
    s.File("dst/" + nfc, "old");
    s.SetMTime("dst/" + nfc, s.MTime("src/" + nfd) - 3600);
    Outcome o = Once({"sync", s.Path("src"), s.Path("dst")});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Scratch(s.Path("dst")).Contents(), (std::map<std::string, std::string>{{nfc, "new"}}));
    Outcome again = Once({"sync", "-v", s.Path("src"), s.Path("dst")});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_THAT(again.err, Not(HasSubstr("Copied")));
    EXPECT_THAT(again.err, Not(HasSubstr("Deleted")));
  }
  {
    // Both forms in the source: one is taken, the other reported, and the one taken keeps its
    // own name and content.
    Scratch s;
    s.File("src/" + nfc, "composed");
    s.File("src/" + nfd, "decomposed");
    Outcome o = Once({"copy", s.Path("src"), s.Path("dst")});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_THAT(o.err, HasSubstr("Duplicate object found in source - ignoring"));
    const auto got = Scratch(s.Path("dst")).Contents();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.begin()->second, s.Read("src/" + got.begin()->first));
  }
}

TEST(Transfer, FileGrowingWhileItIsCopied) {
  Scratch s;
  s.File("src/steady.txt", "steady");
  s.File("src/growing.log", RandomBytes(4 << 20, 1));
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    std::ofstream out(s.Path("src/growing.log"), std::ios::binary | std::ios::app);
    while (!stop) {
      out << "another line\n" << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Slowed down, so that the file grows while it is read.
  Outcome o = Once({"copy", "--bwlimit", "1M", s.Path("src"), s.Path("dst")});
  stop = true;
  writer.join();
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("can't copy - source file is being updated"));
  // The complete file arrived; of the growing one nothing is left, not even a temporary file.
  EXPECT_EQ(Scratch(s.Path("dst")).Tree(), (std::set<std::string>{"steady.txt"}));

  // Once it has stopped growing, it is copied.
  Outcome again = Once({"copy", s.Path("src"), s.Path("dst")});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(TreeDiff(Scratch(s.Path("src")), Scratch(s.Path("dst"))), "");
}

TEST(Transfer, UnreadableSourcesStopTheDeletions) {
  Scratch src, dst;
  src.File("ok.txt", "ok");
  src.File("secret.txt", "secret");
  src.File("locked/inner.txt", "new inner");
  dst.File("extra.txt", "only at the destination");
  dst.File("locked/inner.txt", "old inner");
  dst.File("locked/other.txt", "only at the destination");
  dst.Dir("stale");
  std::optional<RunOptions> opts = Unprivileged({&src, &dst});
  if (!opts) GTEST_SKIP() << "cannot run as an unprivileged user here";
  ASSERT_EQ(::chmod(src.Path("secret.txt").c_str(), 0), 0);
  ASSERT_EQ(::chmod(src.Path("locked").c_str(), 0), 0);

  Outcome o = Once({"sync", src.Root(), dst.Root()}, *opts);
  ::chmod(src.Path("locked").c_str(), 0755);
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("secret.txt"));
  EXPECT_THAT(o.err, HasSubstr("permission denied"));
  EXPECT_THAT(o.err, HasSubstr("error reading source directory"));
  EXPECT_THAT(o.err, HasSubstr("not deleting files as there were IO errors"));
  EXPECT_EQ(dst.Contents(), (std::map<std::string, std::string>{
                                {"extra.txt", "only at the destination"},
                                {"locked/inner.txt", "old inner"},
                                {"locked/other.txt", "only at the destination"},
                                {"ok.txt", "ok"},
                            }));
  EXPECT_TRUE(dst.Exists("stale"));

  // A move that has to copy takes what it can read and leaves the rest where it was. (A rename
  // needs no read permission: that moves everything it can reach.)
  Scratch moved;
  if (::geteuid() == 0) moved.Chown(kNobody);
  ASSERT_EQ(::chmod(src.Path("locked").c_str(), 0), 0);
  Outcome m = Once({"move", "--disable", "Move,DirMove", "--delete-empty-src-dirs", src.Root(), moved.Root()}, *opts);
  ::chmod(src.Path("locked").c_str(), 0755);
  EXPECT_NE(m.status, 0);
  EXPECT_EQ(moved.Contents(), (std::map<std::string, std::string>{{"ok.txt", "ok"}}));
  ::chmod(src.Path("secret.txt").c_str(), 0644);
  EXPECT_EQ(src.Contents(), (std::map<std::string, std::string>{{"locked/inner.txt", "new inner"},
                                                                 {"secret.txt", "secret"}}));
}

TEST(Transfer, DestinationThatFillsUp) {
  Scratch s;
  s.Dir("full");
  if (::mount("tmpfs", s.Path("full").c_str(), "tmpfs", 0, "size=2m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{s.Path("full")};
  for (int i = 0; i < 4; i++) s.File("src/f" + std::to_string(i) + ".bin", RandomBytes(900 << 10, i));

  Outcome o = Once({"copy", "--transfers", "1", s.Path("src"), s.Path("full")});
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("no space left on device"));
  // What arrived is complete; nothing half written is left.
  const auto got = Scratch(s.Path("full")).Contents();
  EXPECT_LT(got.size(), 4u);
  for (const auto& [name, content] : got) {
    EXPECT_FALSE(IsTemporary(name)) << name;
    EXPECT_EQ(content, s.Read("src/" + name)) << name;
  }
}

TEST(Transfer, KilledHalfwayThenRunAgain) {
  struct Case {
    std::vector<std::string> first;  // the run that is killed
    std::vector<std::string> rerun;
    int signal = SIGKILL;
  } cases[] = {
      {{"copy"}, {"copy"}},
      {{"copy"}, {"sync"}},
      {{"sync"}, {"sync"}},
      // Without renames, a move copies and then deletes each file, so there is a halfway.
      {{"move", "--disable", "Move,DirMove"}, {"move"}},
      // Stopped rather than killed: it clears its temporary files away itself.
      {{"copy"}, {"copy"}, SIGTERM},
  };
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.first) + " then " + ::testing::PrintToString(c.rerun) +
                             (c.signal == SIGTERM ? " (SIGTERM)" : "");
    const bool move = c.first[0] == "move";
    Scratch s;
    for (int i = 0; i < 30; i++) {
      s.File("src/part" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".bin", RandomBytes(256 << 10, i));
    }
    s.File("src/big.bin", RandomBytes(8 << 20, 99));
    s.File("dst/part0/stale.bin", "only at the destination");
    const Scratch src(s.Path("src")), dst(s.Path("dst"));
    const auto before = src.Contents();

    std::vector<std::string> args = c.first;
    args.insert(args.end(), {"--bwlimit", "2M", "--transfers", "2", src.Root(), dst.Root()});
    Started run = Start(args, {});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    auto arrived = [&] {
      std::error_code ec;
      int n = 0;
      for (auto it = stdfs::recursive_directory_iterator(dst.Root(), ec); !ec && it != stdfs::end(it);
           it.increment(ec)) {
        if (it->is_regular_file() && !IsTemporary(it->path().string())) n++;
      }
      return n;
    };
    while (arrived() < 6 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    run.Signal(c.signal);
    Outcome killed = run.Wait();
    ASSERT_EQ(killed.status, 128 + c.signal) << name << killed.err;
    if (c.signal == SIGTERM) {
      for (const std::string& p : dst.Tree()) EXPECT_FALSE(IsTemporary(p)) << name << ": " << p;
    }

    // Nothing outside the two trees was touched. What is there under a real name is whole, and
    // every file is still somewhere.
    for (const std::string& p : s.Tree()) {
      EXPECT_TRUE(p == "src/" || p == "dst/" || p.starts_with("src/") || p.starts_with("dst/")) << name << ": " << p;
    }
    const auto at_src = src.Contents(), at_dst = dst.Contents();
    if (!move) {
      EXPECT_EQ(at_src, before) << name;
    }
    for (const auto& [file, content] : at_src) EXPECT_EQ(content, before.at(file)) << name << ": " << file;
    for (const auto& [file, content] : at_dst) {
      if (IsTemporary(file) || file == "part0/stale.bin") continue;
      EXPECT_EQ(content, before.at(file)) << name << ": " << file;
    }
    for (const auto& [file, content] : before) {
      EXPECT_TRUE(at_src.contains(file) || at_dst.contains(file)) << name << ": lost " << file;
    }

    args = c.rerun;
    args.insert(args.end(), {src.Root(), dst.Root()});
    Outcome again = Once(args);
    EXPECT_EQ(again.status, 0) << name << again.err;
    auto want = before;
    if (c.rerun[0] != "sync") want["part0/stale.bin"] = "only at the destination";
    EXPECT_EQ(dst.Contents(), want) << name;
    for (const std::string& p : dst.Tree()) EXPECT_FALSE(IsTemporary(p)) << name << ": " << p;
    if (move) {
      EXPECT_THAT(src.Contents(), IsEmpty()) << name;
    }
  }
}

TEST(Transfer, BadInput) {
  Scratch s;
  s.File("src/a.txt", "a");
  s.File("src/sub/b.txt", "b");
  s.File("file.txt", "a file");
  // Another way to the source.
  ASSERT_EQ(::symlink(s.Path("src").c_str(), s.Path("link").c_str()), 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  } cases[] = {
      {{"copy", s.Path("missing"), s.Path("out")}, 3, "directory not found"},
      {{"sync", s.Path("missing"), s.Path("out")}, 3, "directory not found"},
      {{"sync", s.Path("src"), s.Path("src/inside")}, 7, "can't sync or move files on overlapping remotes"},
      {{"move", s.Path("src"), s.Path("src/inside")}, 7, "can't sync or move files on overlapping remotes"},
      {{"sync", s.Path("src/inside"), s.Path("src")}, 7, "can't sync or move files on overlapping remotes"},
      {{"sync", s.Path("src"), s.Path("link/inside")}, 7, "can't sync or move files on overlapping remotes"},
      {{"sync", "--delete-before", s.Path("link/sub"), s.Path("src")}, 7,
       "can't sync or move files on overlapping remotes"},
      {{"move", s.Path("link/sub"), s.Path("src")}, 7, "can't sync or move files on overlapping remotes"},
      {{"copy", s.Path("src"), s.Path("file.txt")}, 1,
       "Failed to create file system for \"" + s.Path("file.txt") + "\": is a file not a directory"},
      {{"sync", s.Path("src"), s.Path("file.txt")}, 1,
       "Failed to create file system for \"" + s.Path("file.txt") + "\": is a file not a directory"},
      {{"copyto", s.Path("src"), s.Path("file.txt")}, 1,
       "Source doesn't exist or is a directory and destination is a file"},
      {{"copyto", s.Path("src/a.txt"), s.Path("out") + "/"}, 1, "\"" + s.Path("out") + "/\" is a directory"},
      {{"rcat", s.Path("out") + "/"}, 1, "\"" + s.Path("out") + "/\" is a directory"},
  };
  const std::set<std::string> tree = s.Tree();
  for (const Case& c : cases) {
    const std::string name = ::testing::PrintToString(c.args);
    RunOptions opts;
    if (c.args[0] == "rcat") opts.stdin_path = s.Path("file.txt");
    Outcome o = Once(c.args, opts);
    EXPECT_EQ(o.status, c.status) << name << o.err;
    EXPECT_THAT(o.err, HasSubstr(c.message)) << name;
    EXPECT_EQ(s.Tree(), tree) << name;  // nothing made, nothing changed
  }
}

TEST(Cat, RangesAndConflictingFlags) {
  Scratch s;
  s.File("digits.txt", "0123456789");
  const std::string file = s.Path("digits.txt");
  struct Case {
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {{}, "0123456789"},
      {{"--head", "3"}, "012"},
      {{"--tail", "3"}, "789"},
      {{"--offset", "2", "--count", "3"}, "234"},
      {{"--offset", "-1", "--count", "1"}, "9"},
      {{"--offset", "7"}, "789"},
      {{"--count", "0"}, ""},
      {{"--discard"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"cat"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back(file);
    Outcome o = Once(args);
    EXPECT_EQ(o.status, 0) << ::testing::PrintToString(c.flags) << o.err;
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.flags);
  }

  // A directory: every file, each whole.
  s.File("dir/one.txt", "one\n");
  s.File("dir/sub/two.txt", "two\n");
  Outcome all = Once({"cat", s.Path("dir")});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(all.out == "one\ntwo\n" || all.out == "two\none\n") << all.out;

  // Two ways of choosing the range at once are refused, before the arguments are counted.
  const std::vector<std::vector<std::string>> conflicting = {
      {"--head", "1", "--tail", "1", file},
      {"--head", "1", "--offset", "2", file},
      {"--tail", "2", "--count", "0", file},
      {"--head", "1", "--tail", "1"},
  };
  for (const auto& flags : conflicting) {
    std::vector<std::string> args = {"cat"};
    args.insert(args.end(), flags.begin(), flags.end());
    Outcome o = Once(args);
    EXPECT_EQ(o.status, 1) << ::testing::PrintToString(flags);
    EXPECT_THAT(o.err, HasSubstr("Can only use one of  --head, --tail or --offset with --count"))
        << ::testing::PrintToString(flags);
    EXPECT_EQ(o.out, "");
  }
}

TEST(Copyurl, DownloadsToTheFileNamed) {
  std::atomic<int> requests = 0, flaky = 0;
  const std::string body = RandomBytes(300 << 10, 7);
  auto server = httpserver::testing::StartServer([&](httpserver::Request& req, httpserver::ResponseWriter& w) {
    requests++;
    if (req.path() == "/flaky" && flaky++ == 0) {
      w.WriteHeader(500);
      return;
    }
    if (req.path() != "/data.bin" && req.path() != "/flaky") {
      w.WriteHeader(404);
      return;
    }
    w.WriteString(body).Ignore();
  });
  ASSERT_NE(server, nullptr);
  const std::string base = "http://" + server->addresses().at(0);
  Scratch s;

  Outcome o = Once({"copyurl", base + "/data.bin", s.Path("dst/sub/data.bin")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Read("dst/sub/data.bin"), body);

  Outcome missing = Once({"copyurl", base + "/missing", s.Path("dst/missing.bin")});
  EXPECT_NE(missing.status, 0);
  EXPECT_THAT(missing.err, HasSubstr("CopyURL failed: 404 Not Found"));
  EXPECT_FALSE(s.Exists("dst/missing.bin"));

  // A failed download is tried again.
  Outcome retried = Zorvex({"copyurl", "--retries", "3", base + "/flaky", s.Path("dst/flaky.bin")});
  EXPECT_EQ(retried.status, 0) << retried.err;
  EXPECT_THAT(retried.err, HasSubstr("Attempt 1/3 failed"));
  EXPECT_EQ(s.Read("dst/flaky.bin"), body);

  // No file name: refused before anything is fetched.
  const int before = requests;
  Outcome dir = Once({"copyurl", base + "/data.bin", s.Path("dst") + "/"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_THAT(dir.err, HasSubstr("\"" + s.Path("dst") + "/\" is a directory"));
  EXPECT_EQ(requests, before);
}

TEST(Rcat, StoresStandardInput) {
  Scratch s;
  const std::vector<std::string> inputs = {"", "hello\n", RandomBytes(3 << 20, 3)};  // the last is streamed
  for (size_t i = 0; i < inputs.size(); i++) {
    const std::string name = "in" + std::to_string(i);
    s.File(name, inputs[i]);
    const int64_t start = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch()).count();
    RunOptions opts;
    opts.stdin_path = s.Path(name);
    Outcome o = Once({"rcat", s.Path("dst/" + name)}, opts);
    const int64_t end = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_EQ(o.status, 0) << i << o.err;
    EXPECT_EQ(s.Read("dst/" + name), inputs[i]) << i;
    EXPECT_GE(s.MTime("dst/" + name), start) << i;
    EXPECT_LE(s.MTime("dst/" + name), end) << i;
  }

  // Replacing a file that is there.
  RunOptions opts;
  opts.stdin_path = s.Path("in1");
  s.File("dst/old.txt", "old content that is longer");
  EXPECT_EQ(Once({"rcat", s.Path("dst/old.txt")}, opts).status, 0);
  EXPECT_EQ(s.Read("dst/old.txt"), "hello\n");

  // A failed upload is not tried again: its input is gone.
  s.Dir("dst/a-directory");
  Outcome once = ZorvexWith({"rcat", "--retries", "3", s.Path("dst/a-directory")}, opts);
  EXPECT_NE(once.status, 0);
  EXPECT_THAT(once.err, Not(HasSubstr("Attempt 1/3")));
  EXPECT_THAT(once.err, HasSubstr("Failed to rcat"));
}

TEST(Rcat, RefusesATerminal) {
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
  Scratch s;
  RunOptions opts;
  opts.stdin_path = name;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"rcat", s.Path("out.txt")},
                                               std::vector<std::string>{"rcat"}}) {
    Outcome o = Once(args, opts);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr("nothing to read from standard input (stdin)."));
  }
  EXPECT_EQ(s.Tree(), std::set<std::string>{});
  ::close(master);
  ::close(slave);
}

}  // namespace
}  // namespace zorvex::e2e

// Whole-tree runs between real directory trees on the local disk.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "backend/local/local.h"
#include "fs/accounting/stats.h"
#include "fs/config_info.h"
#include "fs/filter/filter.h"
#include "fs/log.h"
#include "fs/sync/sync.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::sync {
namespace {

namespace stdfs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// Fixture that gives each test fresh src and dst directories under one temporary directory, plus a
// statistics group of its own. The tests change process-wide state (log sink, configuration), so
// TearDown must put back what SetUp saved or later tests would inherit it.
class LocalSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the whole configuration is kept, not a pointer to it, so changes made by a test
    // can be undone.
    saved_config_ = *fs::GetConfig();
    saved_log_ = fs::SetLogPrint([](fs::LogLevel, std::string_view) {});
    stdfs::create_directories(base_ / "src");
    stdfs::create_directories(base_ / "dst");
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The group name carries the test's name, for example
    // "local.MoveBetweenTreesWithServerSideMoves", so that counters of different tests never mix.
    ctx_ = accounting::WithStatsGroup(Context(), std::string("local.") + info->name());
    accounting::Stats(ctx_)->ResetCounters();
  }
  void TearDown() override {
    fs::SetLogPrint(saved_log_);
    fs::SetConfig(saved_config_);
  }

  // Builds a backend on one side of the tree. A failure is reported by EXPECT only, so the caller
  // still goes on with whatever fs came back.
  fs::FsPtr Remote(const std::string& side) {
    auto r = backend::local::NewFsFromOptions("local", (base_ / side).string(), backend::local::Options{});
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }

  // Creates missing parent directories first, since an ofstream cannot open a file in a directory
  // that does not exist.
  void Write(const std::string& side, const Tree& files) {
    for (const auto& [path, content] : files) {
      stdfs::path p = base_ / side / path;
      stdfs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << content;
    }
  }

  // Collects regular files only, keyed by the path relative to the side's root. Empty directories
  // are invisible here and need IsDir to be checked.
  Tree Read(const std::string& side) {
    Tree out;
    const stdfs::path root = base_ / side;
    for (const auto& e : stdfs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out[stdfs::relative(e.path(), root).string()] = ss.str();
    }
    return out;
  }

  bool IsDir(const std::string& side, const std::string& path) { return stdfs::is_directory(base_ / side / path); }

  Context ctx_;
  // Must stay declared before base_, whose initializer calls tmp_.path(); members are initialized
  // in the order of their declaration.
  testutil::TempDir tmp_{"sync-test"};
  stdfs::path base_ = tmp_.path();

 private:
  fs::ConfigInfo saved_config_;
  fs::LogPrintFunc saved_log_;
};

// Builds count files spread over nested directories by remainders, so runs are repeatable. With
// tag "v" and size 64, i = 27 gives "top2/mid10/f27", holding "v27:" filled up to 64 bytes with
// 'b'. Two calls with different tags produce the same paths with different contents.
Tree Generated(int count, const std::string& tag, size_t size) {
  Tree t;
  for (int i = 0; i < count; ++i) {
    std::string content = tag + std::to_string(i) + ":";
    content.resize(size, static_cast<char>('a' + i % 26));
    t["top" + std::to_string(i % 5) + "/mid" + std::to_string(i % 17) + "/f" + std::to_string(i)] = content;
  }
  return t;
}

TEST_F(LocalSyncTest, SyncsATreeOfThousandsOfFiles) {
  Tree src = Generated(1200, "v", 64);
  src["caf\xc3\xa9.txt"] = "same";  // NFC on the source, NFD on the destination
  Write("src", src);
  stdfs::create_directories(base_ / "src" / "empty" / "nested" / "deeper");
  // These 600 paths also exist in the source, but with 80 bytes instead of 64 and another tag, so
  // each must be replaced; the other 600 source files are new.
  Tree dst = Generated(600, "old", 80);
  dst["cafe\xcc\x81.txt"] = "same";
  dst["stale/x"] = "gone";
  Write("dst", dst);
  stdfs::create_directories(base_ / "dst" / "stale" / "empty");

  ASSERT_FALSE(Sync(ctx_, Remote("dst"), Remote("src"), /*copyEmptySrcDirs=*/true));

  // Everything comes from the source except the accented name: the run matched the two spellings
  // and transferred nothing for it, so the old name remains.
  Tree want = src;
  // The destination kept its own spelling of the name the source spells otherwise.
  want.erase("caf\xc3\xa9.txt");
  want["cafe\xcc\x81.txt"] = "same";
  EXPECT_EQ(Read("dst"), want);
  EXPECT_TRUE(IsDir("dst", "empty/nested/deeper"));
  // The stale directory held a file and an empty subdirectory, so its removal shows that files go
  // first and directories follow from the deepest up.
  EXPECT_FALSE(stdfs::exists(base_ / "dst" / "stale"));

  // A second run has nothing left to do.
  accounting::Stats(ctx_)->ResetCounters();
  ASSERT_FALSE(Sync(ctx_, Remote("dst"), Remote("src"), true));
  EXPECT_EQ(accounting::Stats(ctx_)->GetTransfers(), 0);
  EXPECT_EQ(accounting::Stats(ctx_)->GetDeletes(), 0);
}

TEST_F(LocalSyncTest, FailedWriteKeepsEveryDestinationFile) {
  // The source has a directory where the destination has a file of that name: nothing can be
  // written below it, and the run must then delete nothing.
  Write("src", {{"block/inside", "x"}, {"ok", "1"}});
  Write("dst", {{"block", "a file"}, {"extra", "e"}});
  Error err = Sync(ctx_, Remote("dst"), Remote("src"), false);
  // The clash on "block" is an error of the run but not a fatal one, so "ok" is still copied while
  // "extra" survives.
  EXPECT_TRUE(err);
  EXPECT_EQ(Read("dst"), (Tree{{"block", "a file"}, {"extra", "e"}, {"ok", "1"}}));
}

TEST_F(LocalSyncTest, CancelledRunLeavesOldOrCompleteFilesAndRerunFinishes) {
  // Old and new contents differ in size (4096 and 8192 bytes) and in tag, so a half-written file
  // could match neither map.
  const Tree want = Generated(1200, "new", 8192);
  const Tree old = Generated(1200, "old", 4096);
  Write("src", want);
  Write("dst", old);
  auto [c, cancel] = WithCancel(ctx_);
  // Cancels the run once 150 transfers are counted. The stop token ends the polling should Sync
  // return before that number is reached, otherwise join would hang.
  std::jthread canceller([&, cancel = cancel](std::stop_token stop) {
    while (!stop.stop_requested() && accounting::Stats(ctx_)->GetTransfers() < 150) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    cancel();
  });
  Error err = Sync(c, Remote("dst"), Remote("src"), false);
  canceller.request_stop();
  canceller.join();
  EXPECT_TRUE(err);
  const Tree got = Read("dst");
  int replaced = 0;
  for (const auto& [path, content] : got) {
    // A path outside the expected set, such as a leftover temporary file, fails here, before at()
    // could throw.
    ASSERT_EQ(want.count(path), 1u) << path;
    if (content == want.at(path)) {
      ++replaced;
    } else {
      EXPECT_EQ(content, old.at(path)) << path;
    }
  }
  EXPECT_EQ(got.size(), old.size());  // none lost
  // At least one file must still be old, which proves that the cancellation really cut the run
  // short.
  EXPECT_LT(replaced, static_cast<int>(want.size()));

  accounting::Stats(ctx_)->ResetCounters();
  // The rerun takes ctx_ and not c, because c stays cancelled for good.
  ASSERT_FALSE(Sync(ctx_, Remote("dst"), Remote("src"), false));
  EXPECT_EQ(Read("dst"), want);
}

TEST_F(LocalSyncTest, MoveBetweenTreesWithServerSideMoves) {
  Write("src", Generated(300, "m", 16));
  stdfs::create_directories(base_ / "src" / "hollow" / "inside");
  // Taken before the move, which empties the source.
  const Tree want = Read("src");
  ASSERT_FALSE(MoveDir(ctx_, Remote("dst/moved"), Remote("src"), /*deleteEmptySrcDirs=*/true, true));
  EXPECT_EQ(Read("dst/moved"), want);
  EXPECT_TRUE(IsDir("dst/moved", "hollow/inside"));
}

}  // namespace
}  // namespace zorvex::sync

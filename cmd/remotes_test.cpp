/*
 * Checks how remote strings turn into remotes, leaves and filter changes, using a backend held in
 * memory. The functions under test share process-wide state: the registered backends, the cache of
 * remotes and the active filter. The fixture therefore resets these before each test and writes
 * one file to look up. Failures end the process, so they are checked as death tests, which run in
 * a child process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/cache/cache.h"
#include "fs/filter/filter.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"

namespace zorvex::cmd {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;

// Remotes of the in-memory backend ":memory:", holding dir/file.txt.
class Remotes : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style the child starts the test binary anew and runs the test, SetUp included, up to
    // the death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    membackend::Register();
    membackend::Reset();
    // A remote cached by an earlier test would otherwise be handed out again.
    cache::Clear();
    filter::SetActiveFilter(filter::mustNewFilter());
    // Writing the object needs the concrete type; the cast gives null if the cache returned
    // another kind of remote.
    auto root = std::dynamic_pointer_cast<memfs::MemFs>(cache::Get(ctx_, ":memory:").fs);
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(root->WriteObject(ctx_, "dir/file.txt", "hello", Time::Now()).ok());
  }
  Context ctx_;
};

TEST_F(Remotes, FileStringsGiveTheDirectoryAndTheLeaf) {
  FsAndLeaf file = NewFsFile(":memory:dir/file.txt");
  EXPECT_EQ(file.fs->Root(), "dir");
  EXPECT_EQ(file.leaf, "file.txt");
  FsAndLeaf dir = NewFsFile(":memory:dir");
  EXPECT_EQ(dir.fs->Root(), "dir");
  EXPECT_EQ(dir.leaf, "");
  EXPECT_EQ(NewFsFile(":memory:dir").fs, dir.fs) << "the same string gives the same remote";

  // NewFsFile has run three times by now without touching the filter, so the change seen below
  // comes from newFsFileAddFilter.
  EXPECT_TRUE(filter::ActiveFilter()->InActive());
  FsAndLeaf src = newFsFileAddFilter(":memory:dir/file.txt");
  EXPECT_EQ(src.leaf, "file.txt");
  ASSERT_TRUE(filter::ActiveFilter()->HaveFilesFrom());
  EXPECT_TRUE(filter::ActiveFilter()->Files()->contains("file.txt"));
}

TEST_F(Remotes, SourceAndDestinationFiles) {
  SrcDstFiles to_file = NewFsSrcDstFiles({":memory:dir/file.txt", ":memory:out/new.txt"});
  EXPECT_EQ(to_file.srcFileName, "file.txt");
  EXPECT_EQ(to_file.dst->Root(), "out");
  EXPECT_EQ(to_file.dstFileName, "new.txt");

  // The call above limited the active filter to file.txt. A fresh one is also what the last check
  // of this test relies on.
  filter::SetActiveFilter(filter::mustNewFilter());
  // The same destination string as above, now with a directory source: it is no longer split, so
  // the root is "out/new.txt".
  SrcDstFiles to_dir = NewFsSrcDstFiles({":memory:dir", ":memory:out/new.txt"});
  EXPECT_EQ(to_dir.srcFileName, "");
  EXPECT_EQ(to_dir.dst->Root(), "out/new.txt");
  EXPECT_EQ(to_dir.dstFileName, "");

  FsAndLeaf dst = NewFsDstFile({":memory:up/load.bin"});
  EXPECT_EQ(dst.fs->Root(), "up");
  EXPECT_EQ(dst.leaf, "load.bin");

  SrcFileDst sfd = NewFsSrcFileDst({":memory:dir/file.txt", ":memory:other"});
  EXPECT_EQ(sfd.srcFileName, "file.txt");
  EXPECT_EQ(sfd.dst->Root(), "other");
  EXPECT_TRUE(filter::ActiveFilter()->InActive()) << "NewFsSrcFileDst leaves the filter alone";
}

TEST_F(Remotes, FailuresAreFatal) {
  EXPECT_EXIT(NewFsFile(":nonesuch:x"), ExitedWithCode(1),
              HasSubstr("Failed to create file system for \":nonesuch:x\": didn't find backend called \"nonesuch\""));
  // NewFsFile accepts this very string; a caller that wants a directory must not.
  EXPECT_EXIT(newFsDir(":memory:dir/file.txt"), ExitedWithCode(1),
              HasSubstr("Failed to create file system for \":memory:dir/file.txt\": is a file not a directory"));
  EXPECT_EXIT(NewFsDstFile({":memory:dir/"}), ExitedWithCode(1), HasSubstr("\":memory:dir/\" is a directory"));
  EXPECT_EXIT(NewFsSrcDstFiles({":memory:dir/file.txt", ":memory:out/"}), ExitedWithCode(1),
              HasSubstr("\":memory:out/\" is a directory"));
  EXPECT_EXIT(NewFsSrcDstFiles({":memory:dir", ":memory:dir/file.txt"}), ExitedWithCode(1),
              HasSubstr("Source doesn't exist or is a directory and destination is a file"));
  // The expected text stops at the colon: only the wording kept for destinations matters here.
  EXPECT_EXIT(NewFsSrcDstFiles({":memory:dir", ":nonesuch:x"}), ExitedWithCode(1),
              HasSubstr("Failed to create file system for destination \":nonesuch:x\": "));
  // The filter is set inside the death statement, so the change stays in the child process.
  EXPECT_EXIT(
      {
        filter::SetActiveFilter(filter::NewFilter(filter::Opt{.ExcludeRule = {"*.bak"}}).value());
        NewFsSrc({":memory:dir/file.txt"});
      },
      ExitedWithCode(1), HasSubstr("Can't limit to single files when using filters: :memory:dir/file.txt"));
}

}  // namespace
}  // namespace zorvex::cmd

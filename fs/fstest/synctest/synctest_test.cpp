#include "fs/fstest/synctest/synctest.h"

#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/fstest/memfs/memfs.h"
#include "fs/operations/check.h"
#include "lib/context/context.h"

namespace zorvex::synctest {
namespace {

// Remotes on one in-memory store (or a new store each time: a remote that loses what it was
// sent), with the uploads of all of them counted.
class Memory {
 public:
  explicit Memory(bool forgets) : forgets_(forgets) {}
  fs::FsPtr Make() {
    std::lock_guard<std::mutex> l(mu_);
    if (forgets_ || !store_) store_ = memfs::NewStore();
    auto f = memfs::New({.root = "there", .store = store_});
    made_.push_back(f);
    return f;
  }
  int64_t Uploads() {
    std::lock_guard<std::mutex> l(mu_);
    int64_t n = 0;
    for (const auto& f : made_) n += f->Calls(memfs::Op::kPut) + f->Calls(memfs::Op::kUpdate);
    return n;
  }

 private:
  const bool forgets_;
  std::mutex mu_;
  std::shared_ptr<memfs::Store> store_;
  std::vector<memfs::MemFsPtr> made_;
};

TEST(SyncThereAndBack, MemoryRemoteKeepsTheTree) {
  Memory m(false);
  int checked = 0;
  SyncThereAndBack({.name = "synctest",
                    .remote = [&] { return m.Make(); },
                    .tree = DefaultTree(2, 3, {{"a b/caf\xC3\xA9 #1.txt", "x"}, {"deep/er/still/z", "zz"}}),
                    .uploads = [&] { return m.Uploads(); },
                    .check = [&](const fs::FsPtr& remote, const fs::FsPtr& tree) {
                      checked++;
                      EXPECT_FALSE(operations::CheckDownload(Context(), remote, tree, false));
                    }});
  EXPECT_EQ(m.Uploads(), 9);
  EXPECT_EQ(checked, 1);
}

// A remote that finds nothing of what it was sent: the second sync sends it all again and the
// way back finds no tree, and the helper says both.
TEST(SyncThereAndBack, RemoteThatForgetsFails) {
  Memory m(true);
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    SyncThereAndBack({.name = "synctest",
                      .remote = [&] { return m.Make(); },
                      .tree = DefaultTree(1, 2),
                      .uploads = [&] { return m.Uploads(); }});
  }
  std::vector<std::string> failures;
  for (int i = 0; i < results.size(); i++) failures.push_back(results.GetTestPartResult(i).message());
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_THAT(failures[0], testing::HasSubstr("uploads of the second sync"));
  EXPECT_THAT(failures[1], testing::HasSubstr("sync back: directory not found"));
}

}  // namespace
}  // namespace zorvex::synctest

/*
 * Writes a caller's list of files to a temporary directory, opens that directory as a local file
 * system, and uses it as the reference for both comparisons: the remote after the first sync, and
 * the second local directory after the sync back. The tree builders only produce the list; nothing
 * touches the disk until the helper runs. A full run asks the maker for three remotes, so what the
 * first one stored must live in the service behind them, not in the remote object.
 */
#include "fs/fstest/synctest/synctest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>

#include "backend/local/local.h"
#include "fs/config/configmap/configmap.h"
#include "fs/operations/check.h"
#include "fs/sync/sync.h"
#include "lib/context/context.h"
#include "lib/gofmt/gofmt.h"
#include "lib/testutil/files.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::synctest {

Tree TreeOf(int dirs, int files, const std::function<std::string(int d, int i)>& path, const Tree& extra) {
  Tree t;
  for (int d = 0; d < dirs; d++) {
    for (int i = 0; i < files; i++) t.push_back({path(d, i), gofmt::Sprintf("content %d %d", d, i)});
  }
  t.insert(t.end(), extra.begin(), extra.end());
  return t;
}

Tree DefaultTree(int dirs, int files, const Tree& extra) {
  // Both formats take d and then i, so parity changes only the folder: d=1, i=2 gives "d1/f2" and
  // i=3 gives "d1/sub/f3".
  Tree t = TreeOf(dirs, files, [](int d, int i) { return gofmt::Sprintf(i % 2 ? "d%d/sub/f%d" : "d%d/f%d", d, i); });
  t.push_back({"empty", ""});
  t.insert(t.end(), extra.begin(), extra.end());
  return t;
}

void SyncThereAndBack(const Options& o) {
  ASSERT_TRUE(o.remote) << "no remote maker";
  const testutil::TempDir base(o.name);
  const std::string src = base / "src", back = base / "back";
  std::filesystem::create_directories(src);
  std::filesystem::create_directories(back);
  for (const File& f : o.tree) testutil::WriteFile(src + "/" + f.path, f.content);
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "local"}});
  fs::NewFsResult l = backend::local::NewFs(Context(), "src", src, m);
  ASSERT_FALSE(l.err) << l.err.Message();
  fs::NewFsResult b = backend::local::NewFs(Context(), "back", back, m);
  ASSERT_FALSE(b.err) << b.err.Message();
  auto count = [&]() -> int64_t { return o.uploads ? o.uploads() : 0; };

  // Taken as a baseline, so uploads counted before this call do not matter.
  const int64_t before = count();
  fs::FsPtr there = o.remote();
  ASSERT_TRUE(there);
  Error err = sync::Sync(Context(), there, l.fs, false);
  ASSERT_FALSE(err) << "sync there: " << err.Message();
  if (o.uploads) {
    // The default counts list entries, so paths in the tree must be distinct. DefaultTree(2, 3)
    // with two extras expects 6 + 1 + 2 = 9.
    EXPECT_EQ(count() - before, o.first_uploads.value_or(static_cast<int64_t>(o.tree.size())))
        << "uploads of the first sync";
  }
  err = operations::CheckFn(Context(), there, l.fs, operations::checkIdentical, false);
  EXPECT_FALSE(err) << "the remote against the tree: " << err.Message();
  // Runs before the count for the second sync is taken, so uploads made by the check itself are
  // not held against that sync.
  if (o.check) o.check(there, l.fs);

  // A fresh remote finds everything in place: nothing is sent again.
  const int64_t sent = count();
  err = sync::Sync(Context(), o.remote(), l.fs, false);
  ASSERT_FALSE(err) << "sync again: " << err.Message();
  if (o.uploads) {
    EXPECT_EQ(count(), sent) << "uploads of the second sync";
  }

  // The way back gives the same tree.
  err = sync::Sync(Context(), b.fs, o.remote(), false);
  ASSERT_FALSE(err) << "sync back: " << err.Message();
  err = operations::CheckFn(Context(), b.fs, l.fs, operations::checkIdentical, false);
  EXPECT_FALSE(err) << "the tree brought back against the tree: " << err.Message();
}

}  // namespace zorvex::synctest

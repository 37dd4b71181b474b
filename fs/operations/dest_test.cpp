/*
 * Checks the compare and copy directories both directly and through CopyFile, the single-file
 * copy. Files are placed in memory remotes, and the tests then look at contents, log lines and the
 * number of calls a remote received, which shows where the data came from. Fixture supplies source
 * and destination; further directories are fetched by name through the same cache that the tested
 * code uses.
 */
#include "fs/operations/dest.h"

#include <gtest/gtest.h>

#include "fs/cache/cache.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/operations/move.h"
#include "fs/operations/test_helpers.h"

namespace zorvex::operations {
namespace {

using testing::Content;
using testing::kT1;
using testing::kT2;
using testing::Put;

// Starts with an empty cache, so remotes from an earlier fixture are not reused. The cache is
// cleared again in the destructor body, which runs while the sandbox and config file still exist.
struct Fixture {
  testing::Sandbox sandbox;
  membackend::ScopedConfigFile config{{
      {"mem", {{"type", "memory"}}},
      {"cmp", {{"type", "memory"}}},
      {"nocopy", {{"type", "memory"}, {"disable", "copy"}}},
  }};
  memfs::MemFsPtr fsrc, fdst;
  Fixture() {
    membackend::Register();
    membackend::Reset();
    cache::Clear();
    fsrc = Get("mem:src");
    fdst = Get("mem:dst");
  }
  ~Fixture() { cache::Clear(); }
  // Because GetCompareDest and GetCopyDest also ask the cache, a test and the tested code share
  // one remote per path: files put and errors injected here are seen there. The result is null if
  // the remote is not a MemFs.
  memfs::MemFsPtr Get(const std::string& remote) {
    fs::NewFsResult r = cache::Get(sandbox.ctx(), remote);
    EXPECT_FALSE(r.err) << remote << ": " << r.err.Message();
    return std::dynamic_pointer_cast<memfs::MemFs>(r.fs);
  }
  const Context& ctx() const { return sandbox.ctx(); }
};

TEST(CompareDestTest, EqualFilesAreNotTransferred) {
  Fixture x;
  auto cmp = x.Get("cmp:dir");
  fs::EditConfig()->CompareDest = "cmp:dir";
  fs::EditConfig()->CopyDest = "mem:copy";  // ignored while --compare-dest is set
  auto copydir = x.Get("mem:copy");
  Put(copydir, "a", "same", kT1);
  Put(x.fsrc, "a", "same", kT1);
  Put(cmp, "a", "same", kT1);
  ASSERT_FALSE(CopyFile(x.ctx(), x.fdst, x.fsrc, "a", "a"));
  EXPECT_EQ(Content(x.fdst, "a"), "<missing>");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "a: Destination found in --compare-dest, skipping"));
  // No look-up at all in the copy directory proves that --compare-dest took over completely,
  // although an equal file was waiting there.
  EXPECT_EQ(copydir->Calls(memfs::Op::kNewObject), 0);

  // Equal size and another time: without a common hash nothing proves the contents equal, so
  // the file is transferred; with one it is skipped. Either way the compare directory's time
  // stays as it is.
  auto src_b = Put(x.fsrc, "b", "same", kT2);
  // Sizes match but times are kT2 and kT1, so the hash decides. The expected result is false for
  // the CRC32 directory and true for the MD5 one.
  for (hash::Set hashes : {hash::Set(hash::CRC32), hash::Set(hash::MD5)}) {
    SCOPED_TRACE(hashes.String());
    auto dir = memfs::New({.name = "cmp", .hashes = hashes});
    auto in_dir = Put(dir, "b", "same", kT1);
    // With no destination object, the path to look up is taken from src_b.
    auto r = compareDest(x.ctx(), nullptr, src_b, dir);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, hashes == hash::Set(hash::MD5));
    EXPECT_EQ(in_dir->ModTime(x.ctx()), kT1);
  }

  // A missing file is no error; a failed look-up is.
  auto missing = Put(x.fsrc, "m", "m");
  EXPECT_FALSE(*compareDest(x.ctx(), nullptr, missing, cmp));
  cmp->InjectError(memfs::Op::kNewObject, errors::New("offline"), 1);
  EXPECT_EQ(compareDest(x.ctx(), nullptr, missing, cmp).error().Message(), "offline");
}

TEST(CompareDestTest, BrokenSettingIsFatal) {
  Fixture x;
  fs::EditConfig()->CompareDest = "nosuch:dir";
  Put(x.fsrc, "a", "a");
  auto r = GetCompareDest(x.ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message().rfind("Failed to make fs for --compare-dest \"nosuch:dir\": ", 0), 0u);
  EXPECT_TRUE(fserrors::IsFatalError(r.error()));
  // The same broken setting must also stop a whole file copy, before anything is written to the
  // destination.
  Error err = CopyFile(x.ctx(), x.fdst, x.fsrc, "a", "a");
  EXPECT_TRUE(fserrors::IsFatalError(err));
  EXPECT_EQ(Content(x.fdst, "a"), "<missing>");
}

// The nocopy:dir row fails as another remote because that check comes first against mem:dst. To
// reach the check for server-side copy, the last part puts the destination on nocopy as well.
TEST(CopyDestTest, Checks) {
  struct Case {
    std::string setting, want;
  } cases[] = {
      {"cmp:dir", "parameter to --copy-dest has to be on the same remote as destination"},
      {"nocopy:dir", "parameter to --copy-dest has to be on the same remote as destination"},
      {"nosuch:dir", "Failed to make fs for --copy-dest \"nosuch:dir\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    Fixture x;
    fs::EditConfig()->CopyDest = c.setting;
    auto r = GetCopyDest(x.ctx(), x.fdst);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want);
    EXPECT_TRUE(fserrors::IsFatalError(r.error()));
  }
  Fixture x;
  fs::EditConfig()->CopyDest = "nocopy:dir";
  auto nocopy_dst = x.Get("nocopy:dst");
  auto r = GetCopyDest(x.ctx(), nocopy_dst);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "can't use --copy-dest on a remote which doesn't support server side copy");
}

TEST(CopyDestTest, CopiesFromTheCopyDirectoryOnTheServer) {
  Fixture x;
  fs::EditConfig()->CopyDest = "mem:copy";
  fs::EditConfig()->BackupDir = "mem:backup";
  auto copydir = x.Get("mem:copy");
  auto backup = x.Get("mem:backup");
  Put(x.fsrc, "a", "current", kT2);
  Put(copydir, "a", "current", kT2);
  Put(x.fdst, "a", "old", kT1);
  // The copy directory equals the source and the destination does not, so "old" is first moved to
  // mem:backup and "current" is then copied from mem:copy.
  ASSERT_FALSE(CopyFile(x.ctx(), x.fdst, x.fsrc, "a", "a")) << x.sandbox.Dump();
  EXPECT_EQ(Content(x.fdst, "a"), "current");
  EXPECT_EQ(Content(backup, "a"), "old");
  // The source was never opened, so its contents cannot have been uploaded.
  EXPECT_EQ(x.fsrc->Calls(memfs::Op::kOpen), 0);
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "a: Destination found in --copy-dest, using server side copy"));
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "Copied (server side copy)"));

  // The destination already equals the source: nothing is copied, whatever the copy directory holds.
  x.sandbox.ClearLines();
  // The destination now equals the source, so this second run ends at the comparison with the
  // destination and makes no copy.
  ASSERT_FALSE(CopyFile(x.ctx(), x.fdst, x.fsrc, "a", "a"));
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "a: Unchanged skipping"));
  EXPECT_FALSE(x.sandbox.Logged(fs::LogLevelInfo, "Copied"));

  // Not in the copy directory, or different there: the normal transfer.
  Put(x.fsrc, "b", "bbb", kT2);
  Put(copydir, "b", "other", kT2);
  Put(x.fsrc, "c", "ccc", kT2);
  // For b the two files differ in size, 3 bytes against 5, which logs the "not found" line; c is
  // missing from the copy directory. Both answers are false and lead to the normal transfer.
  ASSERT_FALSE(CopyFile(x.ctx(), x.fdst, x.fsrc, "b", "b"));
  ASSERT_FALSE(CopyFile(x.ctx(), x.fdst, x.fsrc, "c", "c"));
  EXPECT_EQ(Content(x.fdst, "b"), "bbb");
  EXPECT_EQ(Content(x.fdst, "c"), "ccc");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "b: Destination not found in --copy-dest"));
}

TEST(CopyDestTest, FailedCopyFallsBackToTheNormalTransfer) {
  Fixture x;
  fs::EditConfig()->CopyDest = "mem:copy";
  fs::EditConfig()->BackupDir = "mem:backup";
  auto copydir = x.Get("mem:copy");
  auto backup = x.Get("mem:backup");
  Put(x.fsrc, "a", "current", kT2);
  Put(copydir, "a", "current", kT2);
  auto old = Put(x.fdst, "a", "old", kT1);
  // Injected on the destination remote, since that is the one asked to perform the copy.
  x.fdst->InjectError(memfs::Op::kCopy, errors::New("copy refused"), 1);

  // A separate variable, because copyDest takes it by reference and resets it once the old file
  // has been moved away.
  fs::ObjectPtr dst = old;
  auto src = x.fsrc->NewObject(x.ctx(), "a").value();
  auto r = copyDest(x.ctx(), x.fdst, dst, src, copydir, backup);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  // The old destination went to the backup directory; the caller must not use it any more.
  EXPECT_EQ(dst, nullptr);
  EXPECT_EQ(Content(backup, "a"), "old");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelError, "a: Destination found in --copy-dest, error copying"));

  // Through the single-file copy: the file still arrives.
  Put(x.fdst, "a", "old", kT1);
  // The first part used up the injected error and moved the old file away, so both are set up
  // again.
  x.fdst->InjectError(memfs::Op::kCopy, errors::New("copy refused"), 1);
  ASSERT_FALSE(CopyFile(x.ctx(), x.fdst, x.fsrc, "a", "a")) << x.sandbox.Dump();
  EXPECT_EQ(Content(x.fdst, "a"), "current");
}

}  // namespace
}  // namespace zorvex::operations

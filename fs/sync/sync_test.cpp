/*
 * Runs whole copies, syncs, moves and directory renames between in-memory remotes and checks the
 * trees, call counts, statistics and log lines they leave. A typical test seeds a source and a
 * destination, sets global options, hooks or injected faults, makes the run on the calling thread
 * and then compares path-to-content maps. The fixture gives each test its own statistics group and
 * log capture, and puts the process-wide configuration, filter and hooks back afterwards. Those
 * globals are shared, so they must be changed before a run starts and not while it is going on.
 */
#include "fs/sync/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/accounting/stats.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "lib/executor/executor.h"
#include "fs/fserrors/fserrors.h"
#include "fs/cache/cache.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"
#include "fs/sync/dirs_internal.h"
#include "lib/executor/executor.h"

namespace zorvex::sync {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

using Tree = std::map<std::string, std::string>;  // path → content

// Write stamps files with kOld unless told otherwise, so both sides usually carry equal times.
// Files meant to count as changed under one name therefore differ in length too, as "new content"
// (11 bytes) does from "old" (3).
const Time kOld = Time::Unix(1000);
const Time kNew = Time::Unix(2000);

// Every call returns a copy of one error object, so a test can inject it in one place and compare
// the result of a run with it by ==. The object is never freed, which keeps it valid during static
// destruction.
Error Boom() {
  static const Error* e = new Error(errors::New("boom"));
  return *e;
}

// Reduces a remote to its files: modification times are dropped and directories do not show. Tests
// that care about directories look at Dirs() as well.
Tree Contents(const memfs::MemFsPtr& f) {
  Tree out;
  for (const auto& e : f->Files()) out[e.path] = e.content;
  return out;
}

// The threads of this process, less the process-wide helpers that live as long as the process
// once started (named "zx-pool-…"; they are no leak of a run).
int ThreadCount() {
  // Counts the entries of /proc/self/task, so it works on Linux only. A thread whose name cannot
  // be read leaves name empty and is counted.
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("zx-pool-")) ++n;
  }
  return n;
}

// Isolates each test from the process-wide state it edits: SetUp saves the configuration, filter,
// error counter and log printer, and TearDown restores them. Tests may therefore change settings
// freely without undoing them, but other global state, such as the remote cache or the executor's
// thread cap, has to be reset by the test itself.
class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copies the settings by value, because EditConfig changes them in place and a saved pointer
    // would follow the edits.
    saved_config_ = *fs::GetConfig();
    saved_filter_ = filter::ActiveFilter();
    saved_count_ = fs::CountError;
    // The printer can be called from the worker threads of a run, hence the lock. It captures
    // this, so it must be uninstalled before the fixture is destroyed.
    saved_log_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(level.String() + " " + std::string(text));
    });
    // Errors reported through the global hook are dropped by default. A test that needs them
    // counted installs a hook of its own.
    fs::CountError = [](const Error&) {};
    fs::EditConfig()->LogLevel = fs::LogLevelInfo;
    // Each test counts in a statistics group of its own.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Suite and test name together make the group unique, for example
    // "SyncTest.IdenticalTreeDoesNothing". A repeat of the test in the same process gets the same
    // name, which is why the counters are zeroed below.
    group_ = std::string(info->test_suite_name()) + "." + info->name();
    ctx_ = accounting::WithStatsGroup(Context(), group_);
    Stats()->ResetCounters();
    src_ = memfs::New({.name = "src"});
    dst_ = memfs::New({.name = "dst"});
  }
  void TearDown() override {
    // Goes first so that nothing logged during the rest of the teardown reaches the callback that
    // refers to this fixture.
    fs::SetLogPrint(saved_log_);
    fs::CountError = saved_count_;
    filter::SetActiveFilter(saved_filter_);
    fs::SetConfig(saved_config_);
  }

  // The ASSERT leaves only this helper, not the calling test: after a bad rule the test goes on
  // with the earlier filter, already marked as failed.
  void UseFilter(const filter::Opt& opt) {
    auto f = filter::NewFilter(opt);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    filter::SetActiveFilter(*f);
  }

  // Seeds a remote directly, without a run. It stops at the first file that cannot be written, and
  // the calling test continues with the files written so far.
  static void Write(const memfs::MemFsPtr& f, const Tree& files, Time t = kOld) {
    for (const auto& [path, content] : files) ASSERT_TRUE(f->WriteObject(Context(), path, content, t).ok()) << path;
  }

  accounting::StatsInfoPtr Stats() { return accounting::Stats(ctx_); }

  // Returns a copy taken under the lock, so callers can search it while other threads still log.
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }
  // Counts matching lines, not occurrences: a line that holds the text twice adds one.
  int LogCount(const std::string& text) {
    int n = 0;
    for (const auto& l : LogLines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  Context ctx_;
  std::string group_;
  memfs::MemFsPtr src_;
  memfs::MemFsPtr dst_;

 private:
  fs::ConfigInfo saved_config_;
  std::shared_ptr<filter::Filter> saved_filter_;
  fs::CountErrorFunc saved_count_;
  fs::LogPrintFunc saved_log_;
  // Guards log_, which the log callback appends to from whichever thread is logging.
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// ---- Copy, sync and the deletion modes ----

TEST_F(SyncTest, CopyTransfersNewAndChangedAndDeletesNothing) {
  Write(src_, {{"same", "s"}, {"changed", "new content"}, {"new", "n"}, {"dir/deep/file", "d"}});
  Write(dst_, {{"same", "s"}, {"changed", "old"}, {"extra", "e"}});
  ASSERT_FALSE(CopyDir(ctx_, dst_, src_, false));
  EXPECT_EQ(Contents(dst_), (Tree{{"same", "s"}, {"changed", "new content"}, {"new", "n"}, {"dir/deep/file", "d"},
                                  {"extra", "e"}}));
  // The three are changed, new and dir/deep/file; same is equal on both sides and extra exists
  // only at the destination.
  EXPECT_EQ(Stats()->GetTransfers(), 3);
  EXPECT_EQ(Stats()->GetDeletes(), 0);
}

TEST_F(SyncTest, IdenticalTreeDoesNothing) {
  const Tree files{{"a", "1"}, {"b/c", "2"}};
  Write(src_, files);
  Write(dst_, files);
  // The calls are zeroed after the seeding, so the sum at the end covers the sync alone.
  dst_->ResetCalls();
  ASSERT_FALSE(Sync(ctx_, dst_, src_, false));
  EXPECT_EQ(Stats()->GetTransfers(), 0);
  EXPECT_EQ(Stats()->GetDeletes(), 0);
  // One check for each file present on both sides: a and b/c.
  EXPECT_EQ(Stats()->GetChecks(), 2);
  EXPECT_EQ(dst_->Calls(memfs::Op::kPut) + dst_->Calls(memfs::Op::kUpdate) + dst_->Calls(memfs::Op::kRemove), 0);
}

TEST_F(SyncTest, EveryDeleteModeMakesTheTreesEqual) {
  for (fs::DeleteMode mode : {fs::DeleteModeBefore, fs::DeleteModeDuring, fs::DeleteModeAfter}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // Each mode needs fresh remotes, since the round before leaves its two trees equal and would
    // give the next nothing to do.
    auto src = memfs::New({.name = "src"});
    auto dst = memfs::New({.name = "dst"});
    Write(src, {{"keep", "k"}, {"a/new", "n"}, {"a/b/changed", "new"}});
    Write(dst, {{"keep", "k"}, {"extra", "x"}, {"a/b/changed", "older"}, {"a/b/gone", "g"}, {"gone/deep/x", "y"}});
    fs::EditConfig()->DeleteMode = mode;
    ASSERT_FALSE(Sync(ctx_, dst, src, false));
    // Covers an unchanged, a new, a changed and two surplus files at once. gone/deep/x also leaves
    // two nested directories to clear, gone/deep and then gone.
    EXPECT_EQ(Contents(dst), Contents(src));
    // Directories emptied by the deletions go too.
    EXPECT_THAT(dst->Dirs(), UnorderedElementsAre("a", "a/b"));
  }
}

TEST_F(SyncTest, DeleteBeforeDeletesBeforeTransferring) {
  Write(src_, {{"new", "n"}});
  Write(dst_, {{"extra", "x"}});
  fs::EditConfig()->DeleteMode = fs::DeleteModeBefore;
  std::vector<std::string> order;
  std::mutex mu;
  // The hook sees each operation before the test inspects order, possibly from several threads, so
  // it locks. Returning an empty Error lets the operation go ahead.
  dst_->SetHook([&](memfs::Op op, const std::string& path) {
    std::lock_guard<std::mutex> lock(mu);
    if (op == memfs::Op::kRemove || op == memfs::Op::kPut) order.push_back(std::string(memfs::OpName(op)) + " " + path);
    return Error();
  });
  ASSERT_FALSE(Sync(ctx_, dst_, src_, false));
  // The file names are unrelated, so only the two passes of this mode, deletion first and transfer
  // second, fix the order.
  EXPECT_THAT(order, ElementsAre("Remove extra", "Put new"));
}

// The promise a sync keeps: no destination file is deleted when the run had any error.
TEST_F(SyncTest, NoDeletionsAfterAnError) {
  struct Case {
    const char* name;
    fs::DeleteMode mode;
    bool ignore_errors;
    bool list_error;  // a source directory that cannot be listed, instead of a failing upload
  };
  // An unlistable source directory is the dangerous case: dir/x and dir/stale both look absent
  // from the source although only dir/stale is. In the "before" case the deletion pass itself
  // meets the error, and with ignore_errors the deletions happen but the run still returns the
  // error.
  const std::vector<Case> cases = {
      {"after, failed upload", fs::DeleteModeAfter, false, false},
      {"after, unlistable source directory", fs::DeleteModeAfter, false, true},
      {"before, unlistable source directory", fs::DeleteModeBefore, false, true},
      {"after with --ignore-errors", fs::DeleteModeAfter, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = memfs::New({.name = "src"});
    auto dst = memfs::New({.name = "dst"});
    Write(src, {{"ok", "1"}, {"bad", "2"}, {"dir/x", "3"}});
    Write(dst, {{"extra", "e"}, {"dir/x", "3"}, {"dir/stale", "s"}});
    if (c.list_error) {
      src->SetHook([](memfs::Op op, const std::string& path) {
        return op == memfs::Op::kList && path == "dir" ? Boom() : Error();
      });
    } else {
      // bad is missing at the destination, so its transfer is a Put and this hook fails it. ok
      // still goes through, so the run has one failure among successes.
      dst->SetHook([](memfs::Op op, const std::string& path) {
        return op == memfs::Op::kPut && path == "bad" ? Boom() : Error();
      });
    }
    fs::EditConfig()->DeleteMode = c.mode;
    fs::EditConfig()->IgnoreErrors = c.ignore_errors;
    // All cases share the test's statistics group, so errors and deletions counted in one would
    // carry over into the next.
    Stats()->ResetCounters();
    Error err = Sync(ctx_, dst, src, false);
    EXPECT_EQ(err, Boom()) << err.Message();
    const Tree got = Contents(dst);
    if (c.ignore_errors) {
      EXPECT_EQ(got.count("extra"), 0u);
      EXPECT_EQ(got.count("dir/stale"), 0u);
    } else {
      EXPECT_EQ(got.count("extra"), 1u);
      EXPECT_EQ(got.count("dir/stale"), 1u);
      EXPECT_EQ(Stats()->GetDeletes(), 0);
    }
  }
  // The log is not cleared between cases, so this asks only that the message came at least once
  // over the whole loop.
  EXPECT_GE(LogCount("ERROR dst:: not deleting files as there were IO errors"), 1);
}

TEST_F(SyncTest, DeleteDuringStopsDeletingOnceAnErrorIsCounted) {
  fs::EditConfig()->DeleteMode = fs::DeleteModeDuring;
  // With several checkers a deletion could be under way before the listing error is counted; a
  // single one keeps the outcome from depending on timing.
  fs::EditConfig()->Checkers = 1;
  // The first directory cannot be listed; the files to delete lie in directories walked after it.
  Write(src_, {{"a/x", "1"}, {"b/y", "2"}});
  Write(dst_, {{"b/y", "2"}, {"b/stale", "s"}, {"c/stale", "s"}});
  src_->SetHook([](memfs::Op op, const std::string& path) {
    return op == memfs::Op::kList && path == "a" ? Boom() : Error();
  });
  // Takes the place of the no-op from SetUp, so errors reported through the global hook land in
  // the statistics group of this run.
  fs::CountError = [this](const Error& err) { Stats()->Error(err); };
  Error err = Sync(ctx_, dst_, src_, false);
  EXPECT_EQ(err, Boom());
  // Each count is 0 or 1, so the sum is 2 only when both stale files survived.
  EXPECT_EQ(Contents(dst_).count("b/stale") + Contents(dst_).count("c/stale"), 2u);
}

TEST_F(SyncTest, MaxDeleteDuringIsFatalAndCancelsOnce) {
  fs::EditConfig()->DeleteMode = fs::DeleteModeDuring;
  fs::EditConfig()->MaxDelete = 1;
  // The source is empty, so all four files are due for deletion. The limit lets one go and the
  // next attempt is fatal, which leaves 4 - 1 = 3 files.
  Write(dst_, {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  Error err = Sync(ctx_, dst_, src_, false);
  EXPECT_TRUE(fserrors::IsFatalError(err)) << err.Message();
  // Several tasks may run into the limit together; the message must still appear exactly once.
  EXPECT_EQ(LogCount("Cancelling sync due to fatal error"), 1);
  EXPECT_EQ(Contents(dst_).size(), 3u);
}

// ---- Moves ----

TEST_F(SyncTest, MoveRemovesSourcesAndIdenticalFiles) {
  Write(src_, {{"new", "n"}, {"same", "s"}, {"dir/sub/f", "f"}});
  Write(dst_, {{"same", "s"}, {"other", "o"}});
  // This directory never held a file, so it shows that removal covers directories that were empty
  // from the start as well as those emptied by the moves.
  ASSERT_FALSE(src_->Mkdir(ctx_, "dir/empty"));
  dst_->ResetCalls();
  ASSERT_FALSE(moveDir(ctx_, dst_, src_, /*deleteEmptySrcDirs=*/true, false));
  EXPECT_EQ(Contents(dst_), (Tree{{"new", "n"}, {"same", "s"}, {"dir/sub/f", "f"}, {"other", "o"}}));
  EXPECT_THAT(Contents(src_), IsEmpty());
  // Every source directory whose files were moved is gone; the root stays.
  EXPECT_THAT(src_->Dirs(), IsEmpty());
  // The identical file was not transferred, only removed from the source.
  EXPECT_EQ(Stats()->GetTransfers(), 2);
}

TEST_F(SyncTest, MoveDirUsesOneServerSideMove) {
  // The remotes share a name and a store and differ only in root, which is what makes a
  // server-side move between them possible. Remotes with separate stores would go file by file.
  auto store = memfs::NewStore();
  auto src = memfs::New({.name = "mem", .root = "from", .store = store});
  auto dst = memfs::New({.name = "mem", .root = "to", .store = store});
  Write(src, {{"a", "1"}, {"b/c", "2"}});
  ASSERT_FALSE(MoveDir(ctx_, dst, src, false, false));
  EXPECT_EQ(dst->Calls(memfs::Op::kDirMove), 1);
  EXPECT_EQ(dst->Calls(memfs::Op::kMove) + dst->Calls(memfs::Op::kPut), 0);
  EXPECT_EQ(Contents(dst), (Tree{{"a", "1"}, {"b/c", "2"}}));
  EXPECT_THAT(LogLines(), Contains("INFO mem:to: Server side directory move succeeded"));
}

// Checks which answers of the server lead to the file-by-file move and which end the run. An empty
// inject means that no fault is set.
TEST_F(SyncTest, MoveDirFallsBackOrGoesFileByFile) {
  struct Case {
    const char* name;
    Error inject;     // DirMove's answer
    bool filter;      // a filter in force
    bool want_fallback;
  };
  const std::vector<Case> cases = {
      {"server cannot", fs::ErrorCantDirMove(), false, true},
      {"destination exists", fs::ErrorDirExists(), false, true},
      {"filter active", Error(), true, true},
      {"other error ends it", Boom(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set in every round, even to an empty filter, so that the exclusion of the third case does
    // not stay in force for the fourth.
    UseFilter(c.filter ? filter::Opt{.ExcludeRule = {"*.tmp"}} : filter::Opt{});
    auto store = memfs::NewStore();
    auto src = memfs::New({.name = "mem", .root = "from", .store = store});
    auto dst = memfs::New({.name = "mem", .root = "to", .store = store});
    Write(src, {{"a", "1"}, {"b/c", "2"}, {"x.tmp", "t"}});
    if (c.inject) dst->InjectError(memfs::Op::kDirMove, c.inject);
    Error err = MoveDir(ctx_, dst, src, false, false);
    if (c.want_fallback) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(Contents(dst).count("a") + Contents(dst).count("b/c"), 2u);
      // Without a filter x.tmp moves with the rest, so 0 are left; with the filter the run does
      // not see it and 1 remains.
      EXPECT_EQ(Contents(src).count("x.tmp"), c.filter ? 1u : 0u);  // an excluded file stays
      // An attempt that fails with the injected error still counts as one call. With a filter the
      // directory move is not even tried, as it would take the excluded file along.
      EXPECT_EQ(dst->Calls(memfs::Op::kDirMove), c.filter ? 0 : 1);
    } else {
      EXPECT_EQ(err, Boom());
      // An unexpected error must not start the file-by-file move, so nothing may have reached the
      // destination.
      EXPECT_THAT(Contents(dst), IsEmpty());
    }
  }
}

TEST_F(SyncTest, MoveDirDryRunOnlySaysSo) {
  auto store = memfs::NewStore();
  auto src = memfs::New({.name = "mem", .root = "from", .store = store});
  auto dst = memfs::New({.name = "mem", .root = "to", .store = store});
  Write(src, {{"a", "1"}});
  fs::EditConfig()->DryRun = true;
  ASSERT_FALSE(MoveDir(ctx_, dst, src, false, false));
  EXPECT_THAT(LogLines(), Contains("NOTICE mem:to: Not doing server side directory move as --dry-run"));
  EXPECT_EQ(Contents(src), (Tree{{"a", "1"}}));
  EXPECT_EQ(dst->Calls(memfs::Op::kDirMove), 0);
}

// ---- Set-up refusals and adjustments ----

TEST_F(SyncTest, OverlappingRemotes) {
  auto store = memfs::NewStore();
  auto outer = memfs::New({.name = "mem", .root = "a", .store = store});
  auto inner = memfs::New({.name = "mem", .root = "a/b", .store = store});
  Write(outer, {{"x", "1"}});
  // The unary plus turns each captureless lambda into a plain function pointer. Without it every
  // lambda has its own type and the braced list could not be deduced.
  for (auto* run : {+[](const Context& c, const fs::FsPtr& d, const fs::FsPtr& s) { return Sync(c, d, s, false); },
                    +[](const Context& c, const fs::FsPtr& d, const fs::FsPtr& s) { return MoveDir(c, d, s, false, false); },
                    +[](const Context& c, const fs::FsPtr& d, const fs::FsPtr& s) { return moveDir(c, d, s, false, false); }}) {
    outer->ResetCalls();
    Error err = run(ctx_, inner, outer);
    EXPECT_TRUE(errors::Is(err, fs::ErrorOverlapping())) << err.Message();
    EXPECT_TRUE(fserrors::IsFatalError(err));
    // The refusal has to come before any work: the source is neither listed nor moved as a
    // directory.
    EXPECT_EQ(outer->Calls(memfs::Op::kList) + outer->Calls(memfs::Op::kListR) + outer->Calls(memfs::Op::kDirMove), 0);
  }
  // Copy between them runs.
  EXPECT_FALSE(CopyDir(ctx_, inner, outer, false));
}

TEST_F(SyncTest, SameRemoteIsNothingToDo) {
  auto store = memfs::NewStore();
  // Two separate objects for the same place: sameness has to be found from what they describe, not
  // from pointer equality.
  auto a = memfs::New({.name = "mem", .root = "x", .store = store});
  auto b = memfs::New({.name = "mem", .root = "x", .store = store});
  Write(a, {{"f", "1"}});
  EXPECT_FALSE(CopyDir(ctx_, b, a, false));
  EXPECT_FALSE(MoveDir(ctx_, b, a, false, false));
  EXPECT_EQ(LogCount("Nothing to do as source and destination are the same"), 2);
  // The move matters most here: treated as an ordinary run, f would be "identical at the
  // destination" and removed from the source, which is its only copy.
  EXPECT_EQ(Contents(a), (Tree{{"f", "1"}}));
}

TEST_F(SyncTest, FatalSetUpErrors) {
  // The true is DoMove, which conflicts with any delete mode; the two flags after it concern empty
  // directories.
  Error err = runSyncCopyMove(ctx_, dst_, src_, fs::DeleteModeAfter, true, false, false);
  EXPECT_EQ(err.Message(), "can't delete and move at the same time");
  EXPECT_TRUE(fserrors::IsFatalError(err));

  fs::EditConfig()->TrackRenames = true;
  fs::EditConfig()->DeleteMode = fs::DeleteModeBefore;
  // keep has no counterpart in the source, so any deletion pass that started would remove it. Its
  // survival shows that the refusal came first.
  Write(dst_, {{"keep", "k"}});
  err = Sync(ctx_, dst_, src_, false);
  EXPECT_EQ(err.Message(), "can't use --delete-before with --track-renames");
  EXPECT_TRUE(fserrors::IsFatalError(err));
  EXPECT_EQ(Contents(dst_).size(), 1u);
}

TEST_F(SyncTest, NoTraverseIsIgnoredBySync) {
  // A sync has to list the destination to find extra, so the option cannot be honoured there. The
  // run carries on with an ERROR line instead of failing.
  fs::EditConfig()->NoTraverse = true;
  Write(src_, {{"a", "1"}});
  Write(dst_, {{"extra", "e"}});
  ASSERT_FALSE(Sync(ctx_, dst_, src_, false));
  EXPECT_THAT(LogLines(), Contains("ERROR Ignoring --no-traverse with sync"));
  EXPECT_EQ(Contents(dst_), (Tree{{"a", "1"}}));

  // Copy keeps it: the destination is never listed.
  dst_->ResetCalls();
  Write(src_, {{"b", "2"}});
  ASSERT_FALSE(CopyDir(ctx_, dst_, src_, false));
  EXPECT_EQ(dst_->Calls(memfs::Op::kList) + dst_->Calls(memfs::Op::kListR), 0);
  EXPECT_EQ(Contents(dst_), (Tree{{"a", "1"}, {"b", "2"}}));
}

TEST_F(SyncTest, TrackRenamesIgnoredByCopy) {
  fs::EditConfig()->TrackRenames = true;
  auto store = memfs::NewStore();
  auto src = memfs::New({.name = "mem", .root = "s", .store = store});
  auto dst = memfs::New({.name = "mem", .root = "d", .store = store});
  Write(src, {{"a", "1"}});
  ASSERT_FALSE(CopyDir(ctx_, dst, src, false));
  EXPECT_THAT(LogLines(), Contains("ERROR mem:d: Ignoring --track-renames as it doesn't work with copy or move, only sync"));
  EXPECT_EQ(Contents(dst), (Tree{{"a", "1"}}));
}

TEST_F(SyncTest, TrackRenamesMovesInsteadOfUploading) {
  fs::EditConfig()->TrackRenames = true;
  // renamed/new-name has the same content as both old-name and twin: one is moved into place and
  // the other deleted. was and changed-and-renamed are both 5 bytes but differ in content, so
  // equal size alone must not count as a rename.
  Write(src_, {{"renamed/new-name", "the content"}, {"changed-and-renamed", "other"}, {"same", "s"}});
  Write(dst_, {{"old-name", "the content"}, {"was", "othe!"}, {"same", "s"}, {"twin", "the content"}});
  dst_->ResetCalls();
  ASSERT_FALSE(Sync(ctx_, dst_, src_, false));
  EXPECT_EQ(Contents(dst_), Contents(src_));
  EXPECT_EQ(dst_->Calls(memfs::Op::kMove), 1);
  EXPECT_EQ(dst_->Calls(memfs::Op::kPut), 1);  // only the file whose content changed too
  EXPECT_EQ(LogCount("Renamed from"), 1);
}

TEST_F(SyncTest, TrackRenamesHashesOnlySizesThatCouldMatch) {
  fs::EditConfig()->TrackRenames = true;
  fs::EditConfig()->IgnoreChecksum = true;  // no hash after the uploads, so only renames hash
  // Only "new-name" (11 bytes) and "old-name" (11 bytes) can be a rename of each other: no other
  // file has a size found on the other side, so no other file is hashed on either side.
  Write(src_, {{"new-name", "the content"}, {"src-only", "12345"}, {"src-big", std::string(1000, 's')}});
  Write(dst_, {{"old-name", "the content"}, {"dst-only", "123"}, {"dst-big", std::string(999, 'd')}});
  src_->ResetCalls();
  dst_->ResetCalls();
  ASSERT_FALSE(Sync(ctx_, dst_, src_, false));
  EXPECT_EQ(Contents(dst_), Contents(src_));
  EXPECT_EQ(dst_->Calls(memfs::Op::kMove), 1);
  // One hash on each side, for the 11-byte pair. The sizes 5 and 1000 in the source and 3 and 999
  // at the destination match nothing.
  EXPECT_EQ(src_->Calls(memfs::Op::kHash), 1);
  EXPECT_EQ(dst_->Calls(memfs::Op::kHash), 1);
}

TEST_F(SyncTest, ImmutableRefusesChangedFiles) {
  fs::EditConfig()->Immutable = true;
  Write(src_, {{"f", "new!"}, {"n", "n"}});
  Write(dst_, {{"f", "old"}});
  Error err = CopyDir(ctx_, dst_, src_, false);
  EXPECT_EQ(err, fs::ErrorImmutableModified());
  // The refusal concerns f alone: the run returns an error, yet the new file n is still copied.
  EXPECT_EQ(Contents(dst_), (Tree{{"f", "old"}, {"n", "n"}}));
  EXPECT_THAT(LogLines(), Contains("ERROR f: Source and destination exist but do not match: immutable file modified"));
}

TEST_F(SyncTest, BackupDirReceivesReplacedAndDeletedFiles) {
  // The backup directory is found through the remote cache, so the destination comes from there
  // too: remotes of one configuration name share their data.
  membackend::Register();
  // Defines the remote name "mem" for the length of this test, so that "mem:dst" and "mem:backup"
  // resolve to in-memory remotes of one configuration.
  membackend::ScopedConfigFile config({{"mem", {{"type", "memory"}}}});
  auto made = cache::Get(ctx_, "mem:dst");
  ASSERT_FALSE(made.err) << made.err.Message();
  // The cache hands out the general interface; inspecting files and injecting faults needs the
  // concrete type.
  auto dst = std::dynamic_pointer_cast<memfs::MemFs>(made.fs);
  ASSERT_TRUE(dst);
  Write(src_, {{"f", "new!"}, {"same", "s"}});
  Write(dst, {{"f", "old"}, {"same", "s"}, {"gone", "g"}});
  fs::EditConfig()->BackupDir = "mem:backup";
  ASSERT_FALSE(Sync(ctx_, dst, src_, false));
  EXPECT_EQ(Contents(dst), (Tree{{"f", "new!"}, {"same", "s"}}));
  auto backup = std::dynamic_pointer_cast<memfs::MemFs>(cache::Get(ctx_, "mem:backup").fs);
  ASSERT_TRUE(backup);
  // The backup holds the old content of f and the deleted file gone. same was not touched, so it
  // is not there.
  EXPECT_EQ(Contents(backup), (Tree{{"f", "old"}, {"gone", "g"}}));

  // When the old file cannot be moved away, the new one is not copied over it.
  Write(src_, {{"f", "newer!"}}, kNew);
  // The fault is set on both remotes, so the test does not depend on which of them is asked to do
  // the move.
  backup->InjectError(memfs::Op::kMove, Boom(), -1);
  dst->InjectError(memfs::Op::kMove, Boom(), -1);
  Error err = Sync(ctx_, dst, src_, false);
  EXPECT_TRUE(err);
  EXPECT_EQ(Contents(dst).at("f"), "new!");
  // The cache and the memory backend belong to the process and TearDown does not reset them, so
  // their data would otherwise reach later tests.
  cache::Clear();
  membackend::Reset();
}

// ---- Directories ----

TEST_F(SyncTest, CreateEmptySourceDirectories) {
  // The line checked below is logged at DEBUG, which the INFO level from SetUp would hold back.
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  Write(src_, {{"a/file", "1"}});
  ASSERT_FALSE(src_->Mkdir(ctx_, "a/empty"));
  ASSERT_FALSE(src_->Mkdir(ctx_, "top/nested/empty"));
  ASSERT_FALSE(CopyDir(ctx_, dst_, src_, true));
  EXPECT_THAT(dst_->Dirs(), UnorderedElementsAre("a", "a/empty", "top", "top/nested", "top/nested/empty"));
  // Five directories exist at the end but only two are counted, a/empty and top/nested/empty. a is
  // needed for its file, and top and top/nested appear as parents.
  EXPECT_THAT(LogLines(), Contains("DEBUG dst:: copied 2 directories"));

  auto plain = memfs::New({.name = "plain"});
  ASSERT_FALSE(CopyDir(ctx_, plain, src_, false));
  EXPECT_THAT(plain->Dirs(), ElementsAre("a"));
}

TEST_F(SyncTest, EmptiedDestinationDirectories) {
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  UseFilter(filter::Opt{.ExcludeRule = {"*.keep"}});
  Write(src_, {{"stay/f", "1"}});
  // Two outcomes side by side: gone and gone/a lose their only file and are removed, while held
  // loses y but keeps a file that the filter hides from the run.
  Write(dst_, {{"stay/f", "1"}, {"gone/a/b", "x"}, {"held/x.keep", "k"}, {"held/y", "y"}});
  ASSERT_FALSE(Sync(ctx_, dst_, src_, false));
  // held keeps its excluded file and so stays; only a DEBUG line says it could not be removed.
  EXPECT_THAT(dst_->Dirs(), UnorderedElementsAre("stay", "held"));
  EXPECT_THAT(LogLines(), Contains(HasSubstr("held: Failed to Rmdir")));

  // A destination that cannot hold empty directories has none recorded, so none is removed.
  auto flat = memfs::New({.name = "flat"});
  flat->Features()->CanHaveEmptyDirectories = false;
  Write(flat, {{"old/x", "x"}});
  flat->ResetCalls();
  ASSERT_FALSE(Sync(ctx_, flat, src_, false));
  EXPECT_EQ(flat->Calls(memfs::Op::kRmdir), 0);
}

TEST_F(SyncTest, DeleteEmptyDirectoriesGoesDeepestFirstAndRespectsErrors) {
  for (const char* d : {"a", "a/b", "a/b/c", "a-b"}) ASSERT_FALSE(dst_->Mkdir(ctx_, d));
  std::map<std::string, fs::DirEntryPtr> dirs;
  for (const char* d : {"a", "a/b", "a/b/c", "a-b"}) dirs[d] = fs::NewDir(d, Time());
  std::vector<std::string> order;
  dst_->SetHook([&](memfs::Op op, const std::string& path) {
    if (op == memfs::Op::kRmdir) order.push_back(path);
    return Error();
  });
  // A single error counted in the group makes the call refuse before its first Rmdir, so order
  // stays empty until the errors are reset.
  Stats()->Error(Boom());
  EXPECT_EQ(deleteEmptyDirectories(ctx_, dst_, dirs), fs::ErrorNotDeletingDirs());
  EXPECT_THAT(order, IsEmpty());
  Stats()->ResetErrors();
  EXPECT_FALSE(deleteEmptyDirectories(ctx_, dst_, dirs));
  // This is reverse string order. A parent is a prefix of its children and sorts before them, so
  // going backwards removes children first. "a-b" sorts before "a/b" because '-' is less than '/',
  // which puts it between a/b and a here.
  EXPECT_THAT(order, ElementsAre("a/b/c", "a/b", "a-b", "a"));
  EXPECT_THAT(dst_->Dirs(), IsEmpty());
}

TEST_F(SyncTest, DirMoveFileByFile) {
  // Turning off the directory move of the remote forces the path that makes directories, moves
  // objects and removes the old directories.
  auto f = memfs::New({.name = "mem", .dir_move = false});
  Write(f, {{"from/a", "1"}, {"from/sub/b", "2"}, {"from/sub/deeper/c", "3"}});
  ASSERT_FALSE(f->Mkdir(ctx_, "from/empty"));
  ASSERT_FALSE(DirMove(ctx_, f, "from", "to/here"));
  EXPECT_EQ(Contents(f), (Tree{{"to/here/a", "1"}, {"to/here/sub/b", "2"}, {"to/here/sub/deeper/c", "3"}}));
  // from/empty holds no object to carry it over, so it shows that directories are made in their
  // own right. None of the old directories may be left.
  EXPECT_THAT(f->Dirs(), UnorderedElementsAre("to", "to/here", "to/here/empty", "to/here/sub", "to/here/sub/deeper"));
}

TEST_F(SyncTest, DirMoveStopsAtAFailedMove) {
  fs::EditConfig()->Transfers = 1;
  auto f = memfs::New({.name = "mem", .dir_move = false});
  Tree files;
  for (int i = 0; i < 50; ++i) files["from/f" + std::to_string(i)] = "x";
  Write(f, files);
  f->InjectError(memfs::Op::kMove, errors::New("refused"));
  Error err = DirMove(ctx_, f, "from", "to");
  EXPECT_THAT(err.Message(), HasSubstr("RenameDir renames: "));
  // The old directory is still there because the failed phase ends the operation before any
  // directory is removed.
  EXPECT_THAT(f->Dirs(), Contains("from"));
  int left = 0;
  for (const auto& [path, content] : Contents(f)) left += path.starts_with("from/") ? 1 : 0;
  // Leaves room for a few moves around the failure: with one transfer task, more than 40 of the 50
  // files must not have been moved.
  EXPECT_GT(left, 40);
}

// ---- Trees, faults and cancellation ----

Tree BigTree(int dirs, int files_per_dir, const std::string& tag) {
  Tree t;
  for (int d = 0; d < dirs; ++d) {
    for (int i = 0; i < files_per_dir; ++i) {
      t["d" + std::to_string(d % 7) + "/s" + std::to_string(d) + "/f" + std::to_string(i)] =
          tag + std::to_string(d * 1000 + i);
    }
  }
  return t;
}

TEST_F(SyncTest, ThousandsOfFilesThroughASmallBacklog) {
  fs::EditConfig()->MaxBacklog = 3;
  const Tree want = BigTree(60, 50, "v");
  Write(src_, want);
  // Half the destination is stale, some is extra.
  Tree stale = BigTree(30, 50, "old");
  stale["extra/deep/file"] = "e";
  Write(dst_, stale);
  ASSERT_FALSE(Sync(ctx_, dst_, src_, false));
  EXPECT_EQ(Contents(dst_), want);
  // 60 * 50 = 3000 files, all of them transferred: 1500 replace stale ones, which are two bytes
  // longer ("old0" against "v0"), and 1500 are new.
  EXPECT_EQ(Stats()->GetTransfers(), 3000);
}

// Checkers feed transfers (and deleters) through small queues while the walk feeds the checkers:
// on an executor held to one thread every stage still gets its turn, and a huge --transfers or
// --checkers costs no thread of its own.
TEST_F(SyncTest, PipelineOnAnExecutorAtItsCap) {
  Executor& ex = Executor::Default();
  // The default executor is shared by the whole process, so its cap is remembered here and
  // restored at the end.
  const int saved_cap = ex.MaxThreads();
  ex.SetMaxThreads(1);
  fs::EditConfig()->MaxBacklog = 2;
  struct Case {
    fs::DeleteMode mode;
    bool move;
    int checkers, transfers;
  };
  // The first case has more tasks than the single thread can run at once, the second asks for
  // 40000 of each kind, and the third sends a move through the same stages.
  for (const Case& c : {Case{fs::DeleteModeDuring, false, 8, 4}, Case{fs::DeleteModeAfter, false, 40000, 40000},
                        Case{fs::DeleteModeOff, true, 3, 2}}) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.mode) << " move=" << c.move << " checkers=" << c.checkers);
    fs::EditConfig()->Checkers = c.checkers;
    fs::EditConfig()->Transfers = c.transfers;
    auto src = memfs::New({.name = "src"});
    auto dst = memfs::New({.name = "dst"});
    const Tree want = BigTree(12, 10, "v");
    Write(src, want);
    Tree stale = BigTree(6, 10, "old");
    stale["extra/deep/file"] = "e";
    Write(dst, stale);
    if (c.move) {
      ASSERT_FALSE(MoveDir(ctx_, dst, src, false, false));
      // The trees are not compared after a move: it deletes nothing at the destination, so
      // extra/deep/file stays there.
      EXPECT_THAT(Contents(src), IsEmpty());
    } else {
      fs::EditConfig()->DeleteMode = c.mode;
      ASSERT_FALSE(Sync(ctx_, dst, src, false));
      EXPECT_EQ(Contents(dst), want);
    }
    // Every task of the run has ended; what may be left in the executor's queue are the turns of
    // groups whose tasks were taken by other turns, a few per group, which find nothing to do.
    for (int i = 0; i < 1000 && ex.Queued() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ex.Queued(), 0);
  }
  ex.SetMaxThreads(saved_cap);
}

TEST_F(SyncTest, FailingDestinationThenRerunFinishes) {
  const Tree want = BigTree(10, 20, "v");
  Write(src_, want);
  Tree old = BigTree(10, 20, "old");
  old["extra"] = "e";
  Write(dst_, old);
  // Both ways of writing a file are made to fail, so every one of the 200 replacements fails
  // however it is carried out.
  dst_->InjectError(memfs::Op::kPut, fserrors::RetryErrorText("disk full"), -1);
  dst_->InjectError(memfs::Op::kUpdate, fserrors::RetryErrorText("disk full"), -1);
  // The injected error is a retryable one, so a low limit keeps the attempts per file few.
  fs::EditConfig()->LowLevelRetries = 2;
  Error err = Sync(ctx_, dst_, src_, false);
  EXPECT_THAT(err.Message(), HasSubstr("disk full"));
  EXPECT_EQ(Contents(dst_), old);  // nothing half written, nothing deleted

  dst_->ClearFaults();
  // The errors of the first run are counted in this group. Left there, they would stop the second
  // run from deleting extra.
  Stats()->ResetCounters();
  ASSERT_FALSE(Sync(ctx_, dst_, src_, false));
  EXPECT_EQ(Contents(dst_), want);
}

TEST_F(SyncTest, CancellationMidwayStopsEverything) {
  const Tree want = BigTree(40, 25, "new content ");
  Write(src_, want);
  const Tree old = BigTree(40, 25, "old ");
  Write(dst_, old);
  // Source files are read slowly enough that the cancel lands in the middle of the run.
  auto [c, cancel] = WithCancel(ctx_);
  std::atomic<int> opened{0};
  // cancel is a structured binding, so it goes into the lambda as a copy by init-capture. The
  // atomic increment yields 100 exactly once, so only one thread cancels, with about a tenth of
  // the 1000 files opened.
  src_->SetHook([&, cancel = cancel](memfs::Op op, const std::string&) {
    if (op == memfs::Op::kOpen && ++opened == 100) cancel();
    return Error();
  });
  // ThreadSanitizer starts a thread of its own at the process's first thread start: have it
  // started before the count.
  std::thread([] {}).join();
  // The executor's one timer thread lives as long as the process once anything (a deadline, the
  // statistics) has set a timer: have it started too.
  (void)Executor::Default().After(std::chrono::nanoseconds(0), [] {});
  const int threads_before = ThreadCount();
  Error err = Sync(c, dst_, src_, false);
  EXPECT_TRUE(err) << "a cancelled run must not succeed";
  // A run must end all its threads before it returns, also when cancelled. The count leaves out
  // pool threads, which outlive runs.
  EXPECT_EQ(ThreadCount(), threads_before);
  const Tree got = Contents(dst_);
  int replaced = 0;
  // Each file must hold either its complete new content or its complete old content; anything else
  // would be a partly written file.
  for (const auto& [path, content] : got) {
    ASSERT_TRUE(want.count(path) == 1) << path;
    if (content == want.at(path)) {
      ++replaced;
    } else {
      EXPECT_EQ(content, old.at(path)) << path;
    }
  }
  // Both trees have the same 1000 paths, so a cancelled run may neither lose nor add a file.
  EXPECT_EQ(got.size(), old.size());
  EXPECT_LT(replaced, static_cast<int>(want.size()));

  // Running it again finishes the job.
  src_->SetHook(nullptr);
  Stats()->ResetCounters();
  // Uses ctx_ and not c, which stays cancelled for good.
  ASSERT_FALSE(Sync(ctx_, dst_, src_, false));
  EXPECT_EQ(Contents(dst_), want);
}

TEST_F(SyncTest, CaseAndNormalisationDifferencesAreTheSameFile) {
  auto ci = memfs::New({.name = "ci", .case_insensitive = true});
  // The second name is the same word spelled two ways: here an e followed by a combining accent,
  // at the destination a single accented character. Compared byte by byte, both files would look
  // missing on one side and surplus on the other.
  Write(src_, {{"Photos/IMG.JPG", "p"}, {"cafe\xcc\x81", "c"}});
  Write(ci, {{"photos/img.jpg", "p"}, {"caf\xc3\xa9", "c"}});
  ci->ResetCalls();
  ASSERT_FALSE(Sync(ctx_, ci, src_, false));
  EXPECT_EQ(ci->Calls(memfs::Op::kPut) + ci->Calls(memfs::Op::kRemove), 0);
  // The destination keeps its own spelling of the names: a match does not rename the file.
  EXPECT_EQ(Contents(ci), (Tree{{"photos/img.jpg", "p"}, {"caf\xc3\xa9", "c"}}));
}

}  // namespace
}  // namespace zorvex::sync

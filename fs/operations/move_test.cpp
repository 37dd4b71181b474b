/*
 * Tests moves and single-file copies against in-memory remotes, checking file contents together
 * with log lines, operation counts and statistics. Errors are injected into single operations to
 * show which side survives a failure. Fixture builds its remotes directly, with two roots on one
 * store for server-side moves and a separately named remote for the copy path. CacheFixture
 * obtains them by name through the cache, because the backup option is given as a remote string.
 * Several tests reuse their files from one step to the next, so the order of the steps matters.
 */
#include "fs/operations/move.h"

#include <gtest/gtest.h>

#include "fs/cache/cache.h"
#include "fs/errors.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/operations/test_helpers.h"

namespace zorvex::operations {
namespace {

using testing::Content;
using testing::kT1;
using testing::Put;

// Returns the stored spelling of each path, which shows a change of letter case that a look-up on
// a case-insensitive remote would hide.
std::vector<std::string> Paths(const memfs::MemFsPtr& f) {
  std::vector<std::string> out;
  for (const auto& e : f->Files()) out.push_back(e.path);
  return out;
}

// fsrc and fdst share the name "mem" and one store, so Move between them is server-side. other has
// its own name and store, which sends Move through Copy and a delete.
struct Fixture {
  testing::Sandbox sandbox;
  std::shared_ptr<memfs::Store> store = memfs::NewStore();
  memfs::MemFsPtr fsrc = memfs::New({.name = "mem", .root = "src", .store = store});
  memfs::MemFsPtr fdst = memfs::New({.name = "mem", .root = "dst", .store = store});
  memfs::MemFsPtr other = memfs::New({.name = "other"});
  const Context& ctx() const { return sandbox.ctx(); }
};

// Follows the three outcomes of the server-side call in turn: success, a final error, and the
// switch to copying.
TEST(MoveTest, ServerSide) {
  Fixture x;
  auto src = Put(x.fsrc, "a", "new");
  auto dst = Put(x.fdst, "a", "old");
  auto r = Move(x.ctx(), x.fdst, dst, "a", src);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Content(x.fdst, "a"), "new");
  EXPECT_TRUE(Paths(x.fsrc).empty());
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "a: Moved (server side)"));
  // The different destination went first, through the counted deletion.
  EXPECT_EQ(x.sandbox.stats()->GetDeletes(), 1);
  EXPECT_EQ(x.fdst->Calls(memfs::Op::kMove), 1);

  // A failure other than "can't move" is the result; the source stays.
  auto b = Put(x.fsrc, "b", "b");
  x.fdst->InjectError(memfs::Op::kMove, errors::New("locked"), 1);
  // Leaves "b" at the source, and the next step relies on that by moving the same object again.
  EXPECT_EQ(Move(x.ctx(), x.fdst, nullptr, "b", b).error().Message(), "locked");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelError, "b: Couldn't move: locked"));
  EXPECT_EQ(Content(x.fsrc, "b"), "b");

  // "Can't move" switches to copying and deleting.
  x.fdst->InjectError(memfs::Op::kMove, fs::ErrorCantMove(), 1);
  ASSERT_TRUE(Move(x.ctx(), x.fdst, nullptr, "b", b).ok());
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "b: Can't move, switching to copy"));
  EXPECT_EQ(Content(x.fdst, "b"), "b");
  EXPECT_EQ(Content(x.fsrc, "b"), "<missing>");
}

TEST(MoveTest, ByCopyDeletesTheSourceOnlyAfterTheCopy) {
  Fixture x;
  auto src = Put(x.fsrc, "a", "data");
  // Makes the upload fail, so the move has to stop before its delete.
  x.other->InjectError(memfs::Op::kPut, errors::New("disk full"), 1);
  auto failed = Move(x.ctx(), x.other, nullptr, "a", src);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelError, "a: Not deleting source as copy failed: disk full"));
  EXPECT_EQ(Content(x.fsrc, "a"), "data");

  // The injected failure is used up, so the same call now succeeds with the source object that
  // survived.
  ASSERT_TRUE(Move(x.ctx(), x.other, nullptr, "a", src).ok());
  EXPECT_EQ(Content(x.other, "a"), "data");
  EXPECT_EQ(Content(x.fsrc, "a"), "<missing>");

  // The copy succeeded but the source cannot go: the error is the deletion's.
  auto c = Put(x.fsrc, "c", "c");
  x.fsrc->InjectError(memfs::Op::kRemove, errors::New("read-only"), 1);
  // Both copies exist afterwards: the data arrived, but the result reports the failed removal.
  EXPECT_EQ(Move(x.ctx(), x.other, nullptr, "c", c).error().Message(), "read-only");
  EXPECT_EQ(Content(x.other, "c"), "c");
}

TEST(MoveTest, DryRunChangesNothing) {
  Fixture x;
  fs::EditConfig()->DryRun = true;
  auto src = Put(x.fsrc, "a", "new");
  auto dst = Put(x.fdst, "a", "old");
  // One destination would take the server-side path and the other the copy path; both must stop at
  // the same early return.
  for (const memfs::MemFsPtr& f : {x.fdst, x.other}) {
    auto r = Move(x.ctx(), f, dst, "a", src);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, dst);
  }
  EXPECT_EQ(Content(x.fsrc, "a"), "new");
  EXPECT_EQ(Content(x.fdst, "a"), "old");
  EXPECT_EQ(x.sandbox.Count(fs::LogLevelNotice, "a: Not moving as --dry-run"), 2);
  // Each dry-run Move still opens and finishes a checking record, hence one check per destination.
  EXPECT_EQ(x.sandbox.stats()->GetChecks(), 2);
}

TEST(MoveTest, SameObject) {
  Fixture x;
  auto ci_store = memfs::NewStore(true);
  auto ci_a = memfs::New({.name = "ci", .root = "Dir", .store = ci_store, .case_insensitive = true});
  auto ci_b = memfs::New({.name = "ci", .root = "dir", .store = ci_store, .case_insensitive = true});
  // Has no root, so its "src/f" and the "f" of fsrc both join to "src/f".
  auto top = memfs::New({.name = "mem", .store = x.store});
  auto a = Put(x.fsrc, "f", "x");
  EXPECT_TRUE(SameObject(*a, *a));
  EXPECT_TRUE(SameObject(*a, *Put(top, "src/f", "x")));
  EXPECT_FALSE(SameObject(*a, *Put(x.fdst, "f", "x")));
  // The joined path is "src/f" here too, so only the differing remote makes the result false.
  EXPECT_FALSE(SameObject(*a, *Put(x.other, "src/f", "x")));
  // "Dir/File" and "dir/file" agree once both are in lower case; root and name take part alike.
  EXPECT_TRUE(SameObject(*Put(ci_a, "File", "x"), *Put(ci_b, "file", "x")));
  EXPECT_TRUE(CanServerSideMove(*x.fdst));
  EXPECT_FALSE(CanServerSideMove(*memfs::New({.copy = false, .move = false})));
}

TEST(MoveTest, ServerSideMoveOntoItselfUnderAnotherCase) {
  testing::Sandbox sandbox;
  auto store = memfs::NewStore(true);
  auto f = memfs::New({.name = "ci", .store = store, .case_insensitive = true});
  auto a = Put(f, "a.txt", "data");
  // Looks the file up under another spelling, giving a second object for the same stored file.
  auto same = f->NewObject(sandbox.ctx(), "A.TXT");
  ASSERT_TRUE(same.ok());
  // The destination is the source itself: it must not be deleted first.
  ASSERT_TRUE(Move(sandbox.ctx(), f, *same, "a.txt", a).ok());
  EXPECT_EQ(Content(f, "a.txt"), "data");
  EXPECT_EQ(sandbox.stats()->GetDeletes(), 0);
}

TEST(MoveFileTest, OntoItselfDoesNothing) {
  Fixture x;
  Put(x.fsrc, "a", "x");
  auto top = memfs::New({.name = "mem", .store = x.store});
  // "src/a" from the top and "a" under "src" are one place. Without the early return, the move
  // round could delete the file as its own identical destination.
  for (bool copy : {true, false}) {
    ASSERT_FALSE(moveOrCopyFile(x.ctx(), top, x.fsrc, "src/a", "a", copy));
  }
  EXPECT_EQ(Content(x.fsrc, "a"), "x");
  EXPECT_EQ(x.sandbox.Count(fs::LogLevelDebug, "don't need to copy/move src/a, it is already at target location"), 2);
  // The paths differ here, so the call gets as far as the source look-up, whose error comes back
  // unwrapped.
  EXPECT_EQ(MoveFile(x.ctx(), x.fdst, x.fsrc, "b", "missing"), fs::ErrorObjectNotFound());
}

TEST(MoveFileTest, CaseChangeOnACaseInsensitiveRemote) {
  testing::Sandbox sandbox;
  auto store = memfs::NewStore(true);
  auto f = memfs::New({.name = "ci", .store = store, .case_insensitive = true});
  Put(f, "a.txt", "data");
  // A copy finds the destination to be the same file and leaves it.
  ASSERT_FALSE(CopyFile(sandbox.ctx(), f, f, "A.txt", "a.txt"));
  EXPECT_EQ(Paths(f), (std::vector<std::string>{"a.txt"}));
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelDebug, "Unchanged skipping"));

  // Under --dry-run nothing changes.
  fs::EditConfig()->DryRun = true;
  ASSERT_FALSE(MoveFile(sandbox.ctx(), f, f, "A.txt", "a.txt"));
  EXPECT_EQ(Paths(f), (std::vector<std::string>{"a.txt"}));
  // The first Move returns a null object under dry run, and the rename ends there without starting
  // the second.
  EXPECT_EQ(f->Calls(memfs::Op::kMove), 0);

  // A move goes through a temporary name.
  fs::EditConfig()->DryRun = false;
  ASSERT_FALSE(MoveFile(sandbox.ctx(), f, f, "A.txt", "a.txt"));
  EXPECT_EQ(Paths(f), (std::vector<std::string>{"A.txt"}));
  EXPECT_EQ(Content(f, "A.txt"), "data");
  // One move from "a.txt" to the temporary name and one from there to "A.txt".
  EXPECT_EQ(f->Calls(memfs::Op::kMove), 2);
  bool via_tmp = false;
  for (const auto& [level, text] : sandbox.Lines()) {
    // The suffix is random, so only the prefix is searched for. It is 18 characters long, and at
    // least 8 more must follow it in the line.
    const size_t at = text.find("A.txt-zorvex-move-");
    if (at != std::string::npos && text.size() >= at + 18 + 8) via_tmp = true;
  }
  EXPECT_TRUE(via_tmp) << sandbox.Dump();
}

TEST(MoveFileTest, IdenticalDestination) {
  Fixture x;
  auto src = Put(x.fsrc, "a", "same", kT1);
  // Same content and same time as the source, so the transfer decision finds nothing to do even
  // though the names differ.
  Put(x.other, "b", "same", kT1);
  // A copy leaves both; a move deletes the source and transfers nothing.
  ASSERT_FALSE(CopyFile(x.ctx(), x.other, x.fsrc, "b", "a"));
  EXPECT_EQ(Content(x.fsrc, "a"), "same");
  fs::EditConfig()->DryRun = true;
  // The dry run is honoured by the deletion here, as no transfer is needed and Move is not called.
  ASSERT_FALSE(MoveFile(x.ctx(), x.other, x.fsrc, "b", "a"));
  EXPECT_EQ(Content(x.fsrc, "a"), "same");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelNotice, "a: Not deleting as --dry-run"));
  fs::EditConfig()->DryRun = false;
  ASSERT_FALSE(MoveFile(x.ctx(), x.other, x.fsrc, "b", "a"));
  EXPECT_EQ(Content(x.fsrc, "a"), "<missing>");
  EXPECT_EQ(x.other->Calls(memfs::Op::kPut), 1);  // the fixture's own
  // Deleting the source of an identical file is recorded as a check, not as a transfer.
  EXPECT_EQ(x.sandbox.stats()->GetTransfers(), 0);
  EXPECT_GE(x.sandbox.stats()->GetChecks(), 3);
}

TEST(MoveFileTest, ChangedFileIsTransferred) {
  Fixture x;
  // Differs from "b" in content, length and time, so the copy is needed.
  Put(x.fsrc, "a", "new content", testing::kT2);
  Put(x.other, "b", "old", kT1);
  ASSERT_FALSE(CopyFile(x.ctx(), x.other, x.fsrc, "b", "a"));
  EXPECT_EQ(Content(x.other, "b"), "new content");
  // "c" does not exist yet, so this covers an empty destination. The earlier copy left the source
  // in place for it.
  ASSERT_FALSE(MoveFile(x.ctx(), x.other, x.fsrc, "c", "a"));
  EXPECT_EQ(Content(x.other, "c"), "new content");
  EXPECT_EQ(Content(x.fsrc, "a"), "<missing>");
}

// Defines "mem" in a configuration file so that "mem:..." strings resolve. The cache is cleared at
// both ends so that remotes do not carry over between tests; the destructor body does it while the
// configuration still exists.
struct CacheFixture {
  testing::Sandbox sandbox;
  membackend::ScopedConfigFile config{{{"mem", {{"type", "memory"}}}}};
  CacheFixture() {
    membackend::Register();
    membackend::Reset();
    cache::Clear();
  }
  ~CacheFixture() { cache::Clear(); }
  // The cast yields null if the cached remote is not a MemFs, and a failed look-up is reported
  // together with the remote's name.
  memfs::MemFsPtr Get(const std::string& remote) {
    fs::NewFsResult r = cache::Get(sandbox.ctx(), remote);
    EXPECT_FALSE(r.err) << remote << ": " << r.err.Message();
    return std::dynamic_pointer_cast<memfs::MemFs>(r.fs);
  }
};

TEST(MoveFileTest, BackupDirAndSuffix) {
  CacheFixture x;
  auto fsrc = x.Get("mem:src");
  auto fdst = x.Get("mem:dst");
  // The operation finds the backup directory by the string alone; this handle lets the test look
  // into the same place.
  auto backup = x.Get("mem:backup");
  Put(fsrc, "f.txt", "new content", testing::kT2);
  Put(fdst, "f.txt", "old", kT1);
  fs::EditConfig()->BackupDir = "mem:backup";
  ASSERT_FALSE(CopyFile(x.sandbox.ctx(), fdst, fsrc, "f.txt", "f.txt")) << x.sandbox.Dump();
  // The old file is moved out first and the new one then written to the free name, so both
  // versions can be checked.
  EXPECT_EQ(Content(backup, "f.txt"), "old");
  EXPECT_EQ(Content(fdst, "f.txt"), "new content");

  // --suffix alone on a single file renames the replaced file beside the new one.
  fs::EditConfig()->BackupDir = "";
  fs::EditConfig()->Suffix = ".bak";
  Put(fsrc, "g.txt", "newer", testing::kT2);
  Put(fdst, "g.txt", "older", kT1);
  ASSERT_FALSE(CopyFile(x.sandbox.ctx(), fdst, fsrc, "g.txt", "g.txt"));
  // The name is "g.txt" with ".bak" appended, in the destination's own directory.
  EXPECT_EQ(Content(fdst, "g.txt.bak"), "older");
  EXPECT_EQ(Content(fdst, "g.txt"), "newer");

  // An unusable backup directory stops the operation before anything changes.
  fs::EditConfig()->BackupDir = "mem:dst";
  // Cleared so that only the backup directory is in effect; it now equals the destination, which
  // is refused.
  fs::EditConfig()->Suffix = "";
  Error err = CopyFile(x.sandbox.ctx(), fdst, fsrc, "g.txt", "g.txt");
  EXPECT_EQ(err.Message(),
            "creating Fs for --backup-dir failed: destination and parameter to --backup-dir mustn't be the same");
  EXPECT_EQ(Content(fdst, "g.txt"), "newer");
}

}  // namespace
}  // namespace zorvex::operations

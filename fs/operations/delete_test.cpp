/*
 * Exercises deletion and its backup variants against in-memory remotes. Options are set through
 * fs::EditConfig(), and an operation is judged by its returned error, the files left behind, and
 * the counters and log lines gathered by a Sandbox. An Error tests as true when something failed,
 * so ASSERT_FALSE on a call means it must succeed. InjectError makes a given number of remote
 * calls fail.
 */
#include "fs/operations/delete.h"

#include <gtest/gtest.h>

#include <thread>

#include "fs/cache/cache.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/operations/test_helpers.h"

namespace zorvex::operations {
namespace {

using testing::Content;
using testing::Put;

// The suffix goes at the end, or before the last dot of the last path element when the extension
// is kept. So archive.tar.gz splits before .gz, the dot in dir.d/README is ignored as part of a
// directory, and .profile counts as all extension, which puts the suffix in front of it.
TEST(DeleteTest, SuffixName) {
  testing::Sandbox sandbox;
  struct Case {
    std::string suffix;
    bool keep_extension;
    std::string remote, want;
  } cases[] = {
      {"", false, "dir/file.txt", "dir/file.txt"},
      {".bak", false, "dir/file.txt", "dir/file.txt.bak"},
      {"-old", true, "dir/file.txt", "dir/file-old.txt"},
      {"-old", true, "archive.tar.gz", "archive.tar-old.gz"},
      {"-old", true, "dir.d/README", "dir.d/README-old"},
      {"-old", true, "home/.profile", "home/-old.profile"},
  };
  for (const Case& c : cases) {
    fs::EditConfig()->Suffix = c.suffix;
    fs::EditConfig()->SuffixKeepExtension = c.keep_extension;
    EXPECT_EQ(SuffixName(c.remote), c.want) << c.suffix << " " << c.remote;
  }
}

TEST(DeleteTest, DeleteFileCountsAndLogs) {
  testing::Sandbox sandbox;
  auto f = memfs::New();
  auto o = Put(f, "a", "x");
  ASSERT_FALSE(DeleteFile(sandbox.ctx(), o));
  EXPECT_EQ(Content(f, "a"), "<missing>");
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelInfo, "a: Deleted"));
  EXPECT_EQ(sandbox.stats()->GetDeletes(), 1);
  EXPECT_EQ(sandbox.stats()->GetChecks(), 1);

  // A failed removal is counted, logged and returned.
  auto b = Put(f, "b", "x");
  // The error is used up by one removal, so b survives this call and is still there for the dry
  // run below.
  f->InjectError(memfs::Op::kRemove, errors::New("read-only"), 1);
  EXPECT_EQ(DeleteFile(sandbox.ctx(), b).Message(), "read-only");
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelError, "b: Couldn't delete: read-only"));
  EXPECT_EQ(sandbox.counted(), 1);
  EXPECT_EQ(sandbox.stats()->GetErrors(), 1);

  // --dry-run: nothing is deleted, but the attempt is counted.
  fs::EditConfig()->DryRun = true;
  ASSERT_FALSE(DeleteFile(sandbox.ctx(), b));
  EXPECT_EQ(Content(f, "b"), "x");
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelNotice, "b: Not deleting as --dry-run"));
  // The statistic counts attempts: a removed, b refused by the remote, b held back by the dry run.
  // The "Deleted" line was logged for the first alone.
  EXPECT_EQ(sandbox.stats()->GetDeletes(), 3);
  EXPECT_EQ(sandbox.Count(fs::LogLevelInfo, "Deleted"), 1);
}

TEST(DeleteTest, MaxDeleteIsNeverPassed) {
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    // A new sandbox per round keeps the two "Deleted" lines of the first round out of the count
    // for the second.
    testing::Sandbox sandbox;
    fs::EditConfig()->MaxDelete = 2;
    fs::EditConfig()->Transfers = workers;
    auto f = memfs::New();
    // With room for one object and 20 to send against a limit of 2, the producer can still be
    // sending when the workers give up.
    fs::ObjectsChan queue(1);
    // The producer hands over more than the workers will take: it must not hang once they stop.
    std::jthread producer([&] {
      for (int i = 0; i < 20; i++) queue.Send(Put(f, "file" + std::to_string(i), "x"));
      queue.Close();
    });
    Error err = DeleteFiles(sandbox.ctx(), queue);
    producer.join();
    ASSERT_TRUE(err);
    EXPECT_TRUE(fserrors::IsFatalError(err));
    EXPECT_EQ(f->Calls(memfs::Op::kRemove), 2);
    EXPECT_EQ(sandbox.Count(fs::LogLevelInfo, "Deleted"), 2);
    // A worker stops at its first fatal error, so failures equal workers: two files are deleted,
    // then one worker reports 1 failure and four report 4. The text has no singular form, hence "1
    // files".
    EXPECT_EQ(err.Message(), "failed to delete " + std::to_string(workers) + " files") << sandbox.Dump();
    EXPECT_TRUE(sandbox.Logged(fs::LogLevelError, "Got fatal error on delete: --max-delete threshold reached"));
  }
}

// Zero is a real limit, not a way to switch the limit off: the first deletion is already refused.
TEST(DeleteTest, MaxDeleteZeroRefusesTheFirst) {
  testing::Sandbox sandbox;
  fs::EditConfig()->MaxDelete = 0;
  auto f = memfs::New();
  Error err = DeleteFile(sandbox.ctx(), Put(f, "a", "x"));
  EXPECT_EQ(err.Message(), "--max-delete threshold reached");
  EXPECT_TRUE(fserrors::IsFatalError(err));
  EXPECT_EQ(Content(f, "a"), "x");
}

TEST(DeleteTest, DeleteFilesGoesOnAfterOrdinaryFailures) {
  testing::Sandbox sandbox;
  auto f = memfs::New();
  // The capacity must hold all five objects, because they are sent on this thread before
  // DeleteFiles starts to read.
  fs::ObjectsChan queue(10);
  for (int i = 0; i < 5; i++) ASSERT_TRUE(queue.Send(Put(f, "file" + std::to_string(i), "x")));
  queue.Close();
  // Which two removals fail depends on the order of the workers, so the checks count files instead
  // of naming them: of 5, 3 go and 2 remain.
  f->InjectError(memfs::Op::kRemove, errors::New("busy"), 2);
  Error err = DeleteFiles(sandbox.ctx(), queue);
  EXPECT_EQ(err.Message(), "failed to delete 2 files");
  EXPECT_FALSE(fserrors::IsFatalError(err));
  EXPECT_EQ(f->Files().size(), 2u);
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelInfo, "Waiting for deletions to finish"));

  fs::ObjectsChan empty;
  empty.Close();
  EXPECT_FALSE(DeleteFiles(sandbox.ctx(), empty));
}

// Provides configured remotes and an empty remote cache. The destructor body runs before the
// members are destroyed, so cached remotes are dropped while the sandbox and config file still
// exist.
struct BackupFixture {
  testing::Sandbox sandbox;
  // The nomove remote loses both move and copy, because either one would do for a backup
  // directory.
  membackend::ScopedConfigFile config{{
      {"mem", {{"type", "memory"}}},
      {"other", {{"type", "memory"}}},
      {"nomove", {{"type", "memory"}, {"disable", "move,copy"}}},
  }};
  BackupFixture() {
    membackend::Register();
    membackend::Reset();
    cache::Clear();
  }
  ~BackupFixture() { cache::Clear(); }
  fs::FsPtr Get(const std::string& remote) {
    fs::NewFsResult r = cache::Get(sandbox.ctx(), remote);
    EXPECT_FALSE(r.err) << remote << ": " << r.err.Message();
    return r.fs;
  }
};

// For a directory operation the backup directory must not overlap the source or the destination.
// For a single file the table rejects the same directory, unless a suffix is set: f and f.bak can
// then lie side by side in mem:dst.
TEST(DeleteTest, BackupDirChecks) {
  struct Case {
    std::string name;
    std::string backup_dir, suffix;
    std::string dst, src;
    std::string file;  // the single file, empty for a directory operation
    std::string want;  // the error, empty when the backup remote is usable
  };
  const std::vector<Case> cases = {
      {"suffix without backup dir on a directory", "", ".bak", "mem:dst", "mem:src", "",
       "--suffix must be used with a file or with --backup-dir"},
      {"suffix on a file", "", ".bak", "mem:dst", "mem:src", "f", ""},
      {"other remote", "other:backup", "", "mem:dst", "mem:src", "",
       "parameter to --backup-dir has to be on the same remote as destination"},
      {"inside the destination", "mem:dst/old", "", "mem:dst", "mem:src", "",
       "destination and parameter to --backup-dir mustn't overlap"},
      {"inside the source", "mem:src/old", "", "mem:dst", "mem:src", "",
       "source and parameter to --backup-dir mustn't overlap"},
      {"beside", "mem:old", "", "mem:dst", "mem:src", "", ""},
      {"the destination's directory", "mem:dst", "", "mem:dst", "mem:src", "f",
       "destination and parameter to --backup-dir mustn't be the same"},
      {"the source's directory", "mem:src", "", "mem:dst", "mem:src", "f",
       "source and parameter to --backup-dir mustn't be the same"},
      {"the destination's directory with a suffix", "mem:dst", ".bak", "mem:dst", "mem:src", "f", ""},
      {"no server-side move", "nomove:old", "", "nomove:dst",
       "mem:src", "", "can't use --backup-dir on a remote which doesn't support server side move or copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupFixture x;
    fs::EditConfig()->BackupDir = c.backup_dir;
    fs::EditConfig()->Suffix = c.suffix;
    auto fdst = x.Get(c.dst);
    auto fsrc = x.Get(c.src);
    ASSERT_TRUE(fdst && fsrc);
    Result<fs::FsPtr> r = BackupDir(x.sandbox.ctx(), fdst, fsrc, c.file);
    if (c.want.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().Message();
      // With a suffix alone the backup stays beside the original, so the destination remote itself
      // must come back.
      if (c.backup_dir.empty() && r.ok()) {
        EXPECT_EQ(*r, fdst);
      }
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_TRUE(fserrors::IsFatalError(r.error()));
  }
  BackupFixture x;
  fs::EditConfig()->BackupDir = "nosuchremote:x";
  Result<fs::FsPtr> bad = BackupDir(x.sandbox.ctx(), x.Get("mem:dst"), nullptr, "");
  ASSERT_FALSE(bad.ok());
  // Searching backwards from position 0 makes this a prefix test; the wording of the cause is left
  // open.
  EXPECT_EQ(bad.error().Message().rfind("Failed to make fs for --backup-dir \"nosuchremote:x\": ", 0), 0u);
  EXPECT_TRUE(fserrors::IsFatalError(bad.error()));
}

TEST(DeleteTest, DeletingIntoTheBackupDirReplacesTheOldBackup) {
  BackupFixture x;
  fs::EditConfig()->Suffix = "-old";
  fs::EditConfig()->SuffixKeepExtension = true;
  auto fdst = std::dynamic_pointer_cast<memfs::MemFs>(x.Get("mem:dst"));
  auto backup = std::dynamic_pointer_cast<memfs::MemFs>(x.Get("mem:backup"));
  // This is the name the deleted file will take: dir/file.txt with -old before its extension. The
  // move has to replace it instead of failing.
  Put(backup, "dir/file-old.txt", "older backup");
  auto o = Put(fdst, "dir/file.txt", "current");
  ASSERT_FALSE(DeleteFileWithBackupDir(x.sandbox.ctx(), o, backup));
  EXPECT_EQ(Content(fdst, "dir/file.txt"), "<missing>");
  EXPECT_EQ(Content(backup, "dir/file-old.txt"), "current");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "dir/file.txt: Moved into backup dir"));

  fs::EditConfig()->DryRun = true;
  auto p = Put(fdst, "other.txt", "x");
  ASSERT_FALSE(DeleteFileWithBackupDir(x.sandbox.ctx(), p, backup));
  EXPECT_EQ(Content(fdst, "other.txt"), "x");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelNotice, "other.txt: Not moving into backup dir as --dry-run"));
}

}  // namespace
}  // namespace zorvex::operations

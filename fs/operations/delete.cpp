/*
 * Removes objects from a remote, or moves them into a backup location, while keeping count against
 * the deletion limit. The single-object and queue functions without a backup remote forward to
 * their counterparts with a null one, and the queue's workers call DeleteFileWithBackupDir for
 * each object, so limit, dry run and logging are decided in one place. BackupDir chooses and
 * checks the remote that callers pass in; MoveBackupDir uses it, naming the target through
 * SuffixName. Errors marked fatal tell a worker to stop, while others let it go on with the next
 * object.
 */
#include "fs/operations/delete.h"

#include <atomic>
#include <vector>

#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/operations/copy.h"
#include "fs/operations/move.h"
#include "lib/concurrency/taskgroup.h"

namespace zorvex::operations {

namespace {

// The hook is tested first because calling an unset one would fail.
void CountError(const Error& err) {
  if (fs::CountError) fs::CountError(err);
}

Error Fatal(Error err) { return fserrors::FatalError(std::move(err)); }

}  // namespace

std::string SuffixName(const std::string& remote) {
  const auto ci = fs::GetConfig();
  if (ci->Suffix.empty()) return remote;
  if (!ci->SuffixKeepExtension) return remote + ci->Suffix;
  const size_t leaf = remote.find_last_of('/');
  const size_t dot = remote.find_last_of('.');
  // A dot before the last slash belongs to a directory, not to an extension: with the suffix
  // "-old", "dir.d/file" becomes "dir.d/file-old", not "dir-old.d/file".
  if (dot == std::string::npos || (leaf != std::string::npos && dot < leaf)) return remote + ci->Suffix;
  return remote.substr(0, dot) + ci->Suffix + remote.substr(dot);
}

Error DeleteFileWithBackupDir(const Context& ctx, const fs::ObjectPtr& dst, const fs::FsPtr& backup_dir) {
  const auto ci = fs::GetConfig();
  accounting::StatsInfoPtr stats = accounting::Stats(ctx);
  accounting::TransferPtr tr = stats->NewCheckingTransfer(*dst);
  // The work sits in a lambda so that each of its returns passes through the one tr->Done below,
  // which closes the record opened above.
  auto run = [&]() -> Error {
    const int64_t deletes = stats->Deletes(1);
    // With a limit of 2 the third attempt counts 3 and is refused; a limit of 0 refuses the first,
    // and a negative one switches the check off. Because this comes before the dry-run test, a dry
    // run stops at the same point as a real one.
    if (ci->MaxDelete >= 0 && deletes > ci->MaxDelete) return Fatal(errors::New("--max-delete threshold reached"));
    const bool backup = backup_dir != nullptr;
    const char* action = backup ? "move into backup dir" : "delete";
    const char* done = backup ? "Moved into backup dir" : "Deleted";
    const char* acting = backup ? "moving into backup dir" : "deleting";
    if (ci->DryRun) {
      fs::Logf(dst, "Not %s as --dry-run", acting);
      return Error();
    }
    Error err = backup ? MoveBackupDir(ctx, backup_dir, dst) : dst->Remove(ctx);
    if (err) {
      CountError(err);
      fs::Errorf(dst, "Couldn't %s: %v", action, err);
      return err;
    }
    fs::Infof(dst, "%s", done);
    return Error();
  };
  Error err = run();
  tr->Done(err);
  return err;
}

Error DeleteFile(const Context& ctx, const fs::ObjectPtr& dst) { return DeleteFileWithBackupDir(ctx, dst, nullptr); }

Error DeleteFilesWithBackupDir(const Context& ctx, fs::ObjectsChan& to_be_deleted, const fs::FsPtr& backup_dir) {
  std::atomic<int64_t> errors{0};
  std::atomic<int64_t> fatal_errors{0};
  // At least one worker is needed, or nobody would take objects from the queue.
  const int workers = std::max(fs::GetConfig()->Transfers, 1);
  fs::Infof(nullptr, "Waiting for deletions to finish");
  Error start_err = RunWorkers(ctx, workers, [&] {
    while (std::optional<fs::ObjectPtr> o = to_be_deleted.Recv(ctx)) {
      if (*o == nullptr) continue;
      Error err = DeleteFileWithBackupDir(ctx, *o, backup_dir);
      if (!err) continue;
      errors++;
      // Only this worker stops here. After the --max-delete limit, the others are refused at their
      // own next object, since each attempt adds to the shared count. An ordinary failure is
      // counted and the loop goes on.
      if (fserrors::IsFatalError(err)) {
        fs::Errorf(nullptr, "Got fatal error on delete: %s", err);
        fatal_errors++;
        return;
      }
    }
  });
  // Every worker has stopped. Closing the queue releases a producer that would otherwise wait
  // for ever to hand over the objects nobody takes any more; what is left in it stays undeleted.
  to_be_deleted.Close();
  if (start_err) {
    // Nothing was deleted: the queue's files are left as they are.
    fs::Errorf(nullptr, "Couldn't delete: %v", start_err);
    return Fatal(start_err);
  }
  if (errors > 0) {
    // The single errors were logged as they happened, so only their number is returned. Five
    // failures with one fatal among them give "failed to delete 5 files", marked fatal.
    Error err = errors::Errorf("failed to delete %d files", errors.load());
    return fatal_errors > 0 ? Fatal(err) : err;
  }
  // Workers stopped by cancellation may have met no failure at all, so the context is asked before
  // success is reported. Failed deletions take precedence over it.
  if (Error err = ctx.Err()) return err;
  return Error();
}

Error DeleteFiles(const Context& ctx, fs::ObjectsChan& to_be_deleted) {
  return DeleteFilesWithBackupDir(ctx, to_be_deleted, nullptr);
}

Result<fs::FsPtr> BackupDir(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc,
                            const std::string& src_file_name) {
  const auto ci = fs::GetConfig();
  fs::FsPtr backup;
  if (!ci->BackupDir.empty()) {
    fs::NewFsResult made = cache::Get(ctx, ci->BackupDir);
    if (made.err || made.fs == nullptr) {
      return Fatal(errors::Errorf("Failed to make fs for --backup-dir %q: %v", ci->BackupDir,
                                  made.err ? made.err : errors::New("no remote")));
    }
    backup = made.fs;
    if (!SameConfig(*fdst, *backup)) {
      return Fatal(errors::New("parameter to --backup-dir has to be on the same remote as destination"));
    }
    // A directory operation walks whole trees, so any overlap is refused. For a single file only
    // the very same directory matters, and even that is allowed with a suffix, because the backup
    // then gets a different name from the file.
    if (src_file_name.empty()) {
      if (Overlapping(*fdst, *backup)) {
        return Fatal(errors::New("destination and parameter to --backup-dir mustn't overlap"));
      }
      if (fsrc && Overlapping(*fsrc, *backup)) {
        return Fatal(errors::New("source and parameter to --backup-dir mustn't overlap"));
      }
    } else if (ci->Suffix.empty()) {
      if (SameDir(*fdst, *backup)) {
        return Fatal(errors::New("destination and parameter to --backup-dir mustn't be the same"));
      }
      if (fsrc && SameDir(*fsrc, *backup)) {
        return Fatal(errors::New("source and parameter to --backup-dir mustn't be the same"));
      }
    }
  } else {
    if (src_file_name.empty()) return Fatal(errors::New("--suffix must be used with a file or with --backup-dir"));
    backup = fdst;
  }
  // Reached on both paths, so with --suffix alone it is the destination itself that must be able
  // to move or copy on the server side.
  if (!CanServerSideMove(*backup)) {
    return Fatal(errors::New("can't use --backup-dir on a remote which doesn't support server side move or copy"));
  }
  return backup;
}

Error MoveBackupDir(const Context& ctx, const fs::FsPtr& backup_dir, const fs::ObjectPtr& dst) {
  const std::string target = SuffixName(dst->Remote());
  fs::ObjectPtr overwritten;
  // The object already at the target is handed to Move as the one to replace; it stays null when
  // the look-up yields none.
  if (auto found = backup_dir->NewObject(ctx, target); found.ok()) overwritten = std::move(found).value();
  return Move(ctx, backup_dir, overwritten, target, dst).error();
}

}  // namespace zorvex::operations

#pragma once
// Deleting objects, one at a time or as a stream handed over on a queue, and the alternative that
// --backup-dir and --suffix ask for: moving the object, under the same relative path and with the
// suffix added to its name, into a backup location instead.
//
// Every deletion of the program goes through DeleteFileWithBackupDir, so --max-delete, --dry-run,
// --backup-dir and --suffix apply alike. Each attempt adds 1 to the deletion counter of the
// context's statistics group before the limit is tested (also under --dry-run and when refused),
// so the limit holds across every worker and caller sharing the group.
//
// Settings read: MaxDelete, DryRun, BackupDir, Suffix, SuffixKeepExtension, Transfers.
//
// Thread-safety: every function may be called from many tasks at once.
#include <string>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::operations {

// The remote path with --suffix applied: unchanged without a suffix; the suffix appended; or,
// with --suffix-keep-extension, put before the extension of the last path element (from its last
// dot on: "file.txt" → "file-old.txt", "archive.tar.gz" → "archive.tar-old.gz", ".profile" →
// "-old.profile").
std::string SuffixName(const std::string& remote);

// Deletes dst, or moves it into backup_dir when one is given (MoveBackupDir). Opens a checking
// record for dst in the context's statistics group. Errors: "--max-delete threshold reached",
// marked fatal, when the group's deletions pass --max-delete (nothing is deleted); the removal's
// or move's error, counted and logged at ERROR ("Couldn't delete: %v" / "Couldn't move into
// backup dir: %v"). Under --dry-run logs "Not deleting as --dry-run" (or "Not moving into backup
// dir as --dry-run") at NOTICE and changes nothing.
Error DeleteFileWithBackupDir(const Context& ctx, const fs::ObjectPtr& dst, const fs::FsPtr& backup_dir);

// DeleteFileWithBackupDir without a backup remote.
Error DeleteFile(const Context& ctx, const fs::ObjectPtr& dst);

// Deletes (or moves into backup_dir) every object received from the queue until it is closed,
// with --transfers workers (tasks on the executor). A worker that meets a fatal error (such as the --max-delete limit)
// stops taking objects; once every worker has stopped, the queue is closed from this side so
// that a producer still sending is released at once (its Send fails) instead of waiting on a full
// queue, and the objects left in it are not deleted. Returns "failed to delete %d files" (the
// number of failures; marked fatal when one was fatal) when any deletion failed, the context's
// error when it was cancelled before the queue was drained, else no error. When no worker can be
// started for want of a thread, nothing is deleted and the error is that, marked fatal.
Error DeleteFilesWithBackupDir(const Context& ctx, fs::ObjectsChan& to_be_deleted, const fs::FsPtr& backup_dir);

// DeleteFilesWithBackupDir without a backup remote.
Error DeleteFiles(const Context& ctx, fs::ObjectsChan& to_be_deleted);

// The remote that receives the backups of one operation on fdst (from fsrc, which may be null),
// after checking it. src_file_name is the source file of a single-file operation, empty for a
// directory operation. With --backup-dir: that remote from the remote cache, which must be on
// fdst's configuration, must not overlap fdst nor fsrc (directory operation), and must not be
// fdst's or fsrc's very directory (single-file operation without --suffix). With only --suffix
// (single-file operation): fdst itself, so the old file is renamed beside the new one. The
// remote must be able to move or copy on the server side. Every error is marked fatal:
// "Failed to make fs for --backup-dir %q: %v", "parameter to --backup-dir has to be on the same
// remote as destination", "destination and parameter to --backup-dir mustn't overlap", "source
// and parameter to --backup-dir mustn't overlap", "destination and parameter to --backup-dir
// mustn't be the same", "source and parameter to --backup-dir mustn't be the same", "--suffix
// must be used with a file or with --backup-dir", "can't use --backup-dir on a remote which
// doesn't support server side move or copy".
Result<fs::FsPtr> BackupDir(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc,
                            const std::string& src_file_name);

// Moves dst into backup_dir under SuffixName of its remote path (the backup mirrors the
// destination's layout), replacing an object already there.
Error MoveBackupDir(const Context& ctx, const fs::FsPtr& backup_dir, const fs::ObjectPtr& dst);

}  // namespace zorvex::operations

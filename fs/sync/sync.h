#pragma once
// The whole-tree transfers: make a destination directory tree like a source tree.
//
//   CopyDir  transfer what is new or changed; delete nothing.
//   Sync     as CopyDir, and delete from the destination what is not in the source, before, during
//            or after the transfers (--delete-before/-during/-after; after by default).
//   MoveDir  as CopyDir, and remove each source file once it is at the destination; with one
//            server-side directory move where the remotes allow it.
//   DirMove  renames one directory of a remote to another path of the same remote.
//
// A run walks both trees with the directory matcher (fs/march), passes the files present on both
// sides to --checkers checker tasks, which apply the transfer decision, and the files that need
// a transfer (and those present only in the source) to --transfers transfer tasks. The stages are
// joined by queues bounded by --max-backlog, so memory does not grow with the size of the tree.
// Every stage is a task group on the process-wide executor (lib/concurrency): a huge --checkers
// or --transfers costs no thread of its own, and a stage that cannot be started at all for want
// of a thread is a fatal error of the run ("cannot start a thread: …"), which then deletes nothing.
// Statistics go to the statistics group of the context.
//
// Safety of the destination:
//   - When the run met any error (or any error was counted in its statistics group) no file and no
//     directory is deleted from the destination after the transfers ("not deleting files as there
//     were IO errors", "not deleting directories as there were IO errors"), unless --ignore-errors;
//     deletion during the transfers stops at the first error in the same way.
//   - Sync and move refuse overlapping remotes (fs::ErrorOverlapping(), fatal) before listing
//     anything.
//   - A fatal error (--max-delete reached, the transfer limit …) cancels the run at once
//     ("Cancelling sync due to fatal error: %v").
//   - Each file is written by the copy operation, which verifies size and hash and removes a copy
//     that fails; an interrupted run leaves every file as it was or complete, and running it again
//     finishes the job.
//
// Result: no error when everything succeeded; otherwise the last error of the highest class met,
// fatal before other errors before errors marked not to be retried, so the command frame can
// choose its retry and exit status from it.
//
// Thread-safety: the functions may be called from any thread; each call runs one independent run
// and returns only after every thread it started has ended. They read the global settings and the
// active filter, which must not change while they run.
#include <string>

#include "fs/config_info.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::sync {

// Makes fdst like fsrc, deleting with the global --delete-* mode. With copyEmptySrcDirs the source
// directories that hold nothing are made on the destination too. Every sync removes the destination
// directories that its deletions left empty (where the destination can hold empty directories).
Error Sync(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool copyEmptySrcDirs);

// Copies what is new or changed from fsrc to fdst; deletes nothing.
Error CopyDir(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool copyEmptySrcDirs);

// Moves the tree of fsrc to fdst. When fdst offers DirMove, both share a configuration and no filter
// is active, one server-side directory move does it all (with --dry-run: a NOTICE and nothing else);
// when the server answers that it cannot (fs::ErrorCantDirMove(), fs::ErrorDirExists()), and
// otherwise, the files are moved one by one, and identical files already at the destination are
// removed from the source. With deleteEmptySrcDirs the source directories left empty are removed
// afterwards (never the source root). Same remote and root on both sides: ERROR "Nothing to do as
// source and destination are the same" and no error. Overlapping roots: fs::ErrorOverlapping().
Error MoveDir(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool deleteEmptySrcDirs,
              bool copyEmptySrcDirs);

// Renames directory srcRemote of f to dstRemote (paths relative to f's root). With f's DirMove
// that is one call; otherwise the directories are made under the new path, the objects moved
// with --transfers threads and the old directories removed, deepest first. Errors, each stopping
// at the first failure of its phase: "RenameDir tree walk: …", "RenameDir mkdir: …",
// "RenameDir renames: …" (objects already moved stay moved, the old directories stay),
// "RenameDir rmdir: …". Cancelling ctx stops the moves at the next object.
Error DirMove(const Context& ctx, const fs::FsPtr& f, const std::string& srcRemote, const std::string& dstRemote);

// ---- Internal steps, exposed for the tests and the remote-control calls ----

// The file-by-file move of MoveDir.
Error moveDir(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool deleteEmptySrcDirs,
              bool copyEmptySrcDirs);

// One whole run in the given mode. Fatal errors before anything is done: a delete mode with
// DoMove ("can't delete and move at the same time"), DeleteModeBefore with --track-renames
// ("can't use --delete-before with --track-renames"). DeleteModeBefore runs a deletion-only pass
// (DeleteModeOnly) first and, when that succeeded, a transfer pass (DeleteModeOff).
Error runSyncCopyMove(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, fs::DeleteMode deleteMode,
                      bool DoMove, bool deleteEmptySrcDirs, bool copyEmptySrcDirs);

}  // namespace zorvex::sync

#pragma once
// Moving one object, and the single-file forms of copy and move that commands use when they name
// one file on each side.
//
// Move uses the destination remote's server-side Move when the two remotes allow it, else Copy
// (copy.h) followed by deleting the source. CopyFile and MoveFile find both objects, handle a
// change of letter case on a case-insensitive remote, apply --backup-dir / --suffix,
// --compare-dest and --copy-dest, ask the transfer decision (decision.h) and then copy or move.
//
// Thread-safety: Move may run in many tasks at once, like Copy. CopyFile and MoveFile run in the
// caller's task.
#include <string>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::operations {

// Moves src to remote (relative to fdst's root); dst is the object already there, or null.
// Returns the new object; under --dry-run dst itself (possibly null), having logged "Not moving as
// --dry-run" and changed nothing. A server-side move first deletes a dst that is a different
// object (through DeleteFile, so --max-delete applies). When the move falls back to copying, the
// source is deleted only after the copy succeeded; the error is then the deletion's. Opens a
// checking record for src in the context's statistics group.
Result<fs::ObjectPtr> Move(const Context& ctx, const fs::FsPtr& fdst, const fs::ObjectPtr& dst,
                           const std::string& remote, const fs::ObjectPtr& src);

// Whether fdst can move or copy on the server side (its Features have Move or Copy).
bool CanServerSideMove(fs::Fs& fdst);

// Whether a and b are the same object: their remotes share a configuration and the paths of the
// roots joined with the objects' paths are equal (in lower case when b's remote is
// case-insensitive).
bool SameObject(fs::Object& a, fs::Object& b);

// Copies the file src_file_name of fsrc to dst_file_name of fdst (both relative to their roots),
// transferring only when the transfer decision asks for it. Nothing happens when both name the
// same place. The source's look-up error is returned unchanged (fs::ErrorObjectNotFound() when
// it does not exist).
Error CopyFile(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, const std::string& dst_file_name,
               const std::string& src_file_name);

// As CopyFile, but moves: the source is deleted also when the destination already holds the same
// file. On a case-insensitive remote a new name that differs only in letter case goes through a
// temporary name (the new name + "-zorvex-move-" + 8 random characters).
Error MoveFile(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, const std::string& dst_file_name,
               const std::string& src_file_name);

// ---- Used by the other operations of this package ----

// CopyFile (copy true) and MoveFile (copy false).
Error moveOrCopyFile(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc,
                     const std::string& dst_file_name, const std::string& src_file_name, bool copy);

}  // namespace zorvex::operations

#pragma once
// The compare and copy directories, consulted for each file before the transfer decision:
//   --compare-dest DIR: a file that exists in DIR at the same path and equals the source is not
//     transferred at all (DIR is never written to);
//   --copy-dest DIR: such a file is copied into the destination on the server side from DIR
//     instead of being uploaded from the source.
// When both are set only --compare-dest is used. The directories come from the process-wide cache
// of remotes, so every caller shares one remote per path.
//
// Thread-safety: every function may be called from many tasks at once.
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::operations {

// The remote of --compare-dest, or the fatal error "Failed to make fs for --compare-dest %q: %v".
Result<fs::FsPtr> GetCompareDest(const Context& ctx);

// The remote of --copy-dest, checked against fdst. Fatal errors: "Failed to make fs for
// --copy-dest %q: %v", "parameter to --copy-dest has to be on the same remote as destination",
// "can't use --copy-dest on a remote which doesn't support server side copy".
Result<fs::FsPtr> GetCopyDest(const Context& ctx, const fs::FsPtr& fdst);

// Consults dir (the remote of --compare-dest or --copy-dest, whichever is in force; null when
// neither is set) for src, whose destination object is dst (null when none). True when no
// transfer is needed any more: the file is in the compare directory, or the destination already
// equals the source, or it was copied from the copy directory. Look-up errors other than
// fs::ErrorObjectNotFound() are returned. A failed copy from the copy directory is logged and
// answered with false, so the caller transfers the file the normal way.
//
// With backup_dir, a destination that differs is moved into it before the copy from the copy
// directory; dst is then reset to null, since the caller's destination object is gone.
Result<bool> CompareOrCopyDest(const Context& ctx, const fs::FsPtr& fdst, fs::ObjectPtr& dst,
                               const fs::ObjectPtr& src, const fs::FsPtr& dir, const fs::FsPtr& backup_dir);

// ---- Used by the other operations of this package ----

Result<bool> compareDest(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src,
                         const fs::FsPtr& compare_dir);
Result<bool> copyDest(const Context& ctx, const fs::FsPtr& fdst, fs::ObjectPtr& dst, const fs::ObjectPtr& src,
                      const fs::FsPtr& copy_dir, const fs::FsPtr& backup_dir);

}  // namespace zorvex::operations

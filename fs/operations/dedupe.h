#pragma once
// Deduplication: resolving several objects (or directories) of one path in one directory, which
// some remotes allow.
//
//   Error err = operations::Deduplicate(ctx, f, operations::DeduplicateMode::Newest);
//
// First the duplicate directories are merged (through the remote's MergeDirs, repeatedly until a
// search finds none; once under --dry-run). Then every object below the root is listed (the
// filter not applied, down to --max-depth) and grouped by path. For every path with more than one
// object the copies with the same content hash (the remote's first hash kind) are deleted but one,
// and what remains is resolved by the mode: ask the user, leave them, keep one (the first, the
// newest, the oldest, the first of the largest size) and delete the others, or rename each copy to
// a name of its own ("file.jpg" to "file-1.jpg", "file-2.jpg" …). Paths are handled in byte order.
//
// Deletions go through DeleteFile, so --dry-run and --max-delete apply and each is counted in the
// context's statistics group; renames use the remote's server-side Move (logged instead under
// --dry-run). A failed deletion, hash read, look-up or rename is logged and counted and the run
// goes on with the next object.
//
// The interactive mode writes to standard output and reads its answers through config::ReadLine.
//
// Thread-safety: one call runs on the calling thread (the listing has workers of its own); the
// interactive mode must not run beside another dialog on the same terminal.
#include <string>
#include <string_view>
#include <vector>

#include "fs/hash/hash.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::operations {

// How the remaining copies of one path are resolved. It parses, prints and names its type, so it
// serves as the value of a command-line flag.
class DeduplicateMode {
 public:
  enum Value : int {
    Interactive = 0,  // list them and ask the user (the zero value)
    Skip = 1,         // leave them
    First = 2,        // keep the first, delete the others
    Newest = 3,       // keep the one with the latest modification time
    Oldest = 4,       // keep the one with the earliest modification time
    Rename = 5,       // rename every copy to a distinct name
    Largest = 6,      // keep the first one of the largest size
  };

  constexpr DeduplicateMode() = default;
  constexpr DeduplicateMode(Value v) : v_(v) {}  // NOLINT: a mode is one of the values
  constexpr explicit DeduplicateMode(int v) : v_(v) {}
  constexpr int value() const { return v_; }
  friend constexpr bool operator==(DeduplicateMode, DeduplicateMode) = default;

  // "interactive", "skip", "first", "newest", "oldest", "rename", "largest"; "unknown" otherwise.
  std::string String() const;
  // One of the names in any letter case; otherwise the value is unchanged and the error is
  // "Unknown mode for dedupe %q." with the text given.
  Error Set(std::string_view text);
  std::string Type() const { return "string"; }

 private:
  int v_ = Interactive;
};

// Deduplicates f from its root in the given mode (see the top of this file). Errors: those of the
// directory pass (finding or merging duplicate directories) and of the object listing, returned
// as they are; ErrorDedupeCantMove() when copies are to be renamed but f has no server-side Move
// (nothing of that path has been renamed then). Single failures are not returned.
Error Deduplicate(const Context& ctx, const fs::FsPtr& f, DeduplicateMode mode);

// The cause of the error "Fs <f> doesn't support Move" that a rename meets on a remote without
// server-side Move; find it with errors::Is. The dedupe command ends the process with the
// message of the error it is the cause of.
Error ErrorDedupeCantMove();

// ---- Internal steps, exposed for the tests ----

// The groups of directories below f's root (filter not applied, down to --max-depth) that share a
// path, in byte order of the path. A listing error is wrapped as "find duplicate dirs".
Result<std::vector<std::vector<fs::DirectoryPtr>>> dedupeFindDuplicateDirs(const Context& ctx, const fs::FsPtr& f);

// Merges each group with f's MergeDirs (or only logs under --dry-run), then flushes f's directory
// cache. Errors: "%v: can't merge directories" / "%v: can't flush dir cache" when f lacks
// MergeDirs / DirCacheFlush; a merge error wrapped as "merge duplicate dirs", at once.
Error dedupeMergeDuplicateDirs(const Context& ctx, const fs::FsPtr& f,
                               const std::vector<std::vector<fs::DirectoryPtr>>& groups);

// Deletes all but the first of the objects that share a non-empty hash of kind ht. Returns the
// objects without a usable hash (in their order), then one object per distinct hash (the first
// of each, in the order the hashes were first met).
std::vector<fs::ObjectPtr> dedupeDeleteIdentical(const Context& ctx, hash::Type ht, const std::string& remote,
                                                 const std::vector<fs::ObjectPtr>& objs);

// Deletes every object but objs[keep], then logs "Deleted %d extra copies" at NOTICE on remote.
void dedupeDeleteAllButOne(const Context& ctx, int keep, const std::string& remote,
                           const std::vector<fs::ObjectPtr>& objs);

// Lists the copies on standard output and asks what to do: skip, keep one (asked by number) or
// rename all. Errors: those of dedupeRename.
Error dedupeInteractive(const Context& ctx, const fs::FsPtr& f, hash::Type ht, const std::string& remote,
                        const std::vector<fs::ObjectPtr>& objs);

// Renames the i-th copy (from 0) to the first free name of "base-N.ext" with N from i+1 to i+100.
// Error: ErrorDedupeCantMove() when f has no server-side Move (nothing renamed); other failures
// are logged and counted.
Error dedupeRename(const Context& ctx, const fs::FsPtr& f, const std::string& remote,
                   const std::vector<fs::ObjectPtr>& objs);

}  // namespace zorvex::operations

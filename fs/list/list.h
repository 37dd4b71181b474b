#pragma once
// DirSorted: the listing of one directory as the rest of the program consumes it — filtered by the
// active filter, stripped of entries that do not belong in the directory, and sorted.
//
//   ZX_ASSIGN_OR_RETURN(fs::DirEntries entries, list::DirSorted(ctx, f, false, "photos/2020"));
//
// Thread-safety: DirSorted may be called from any number of threads at once (the walkers do);
// it reads the active filter afresh at each call.
#include <functional>
#include <string>
#include <string_view>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::list {

// Lists directory dir of f ("" is the root) with f's List and returns its entries sorted by path
// (fs::CompareDirEntries; entries that compare equal keep the listing's order, and duplicates
// stay).
//
// Unless include_all, the active filter applies: a listing that holds the filter's exclude-file
// marker object gives an empty list and no error (DEBUG "Excluded" on the directory); an object the
// filter excludes is dropped, and so is a directory its directory rules exclude (DEBUG "Excluded"
// on the entry). Whatever the flag, an entry whose path does not lie directly inside dir is dropped
// with an ERROR line on the entry:
//   "Entry doesn't belong in directory %q (too short) - ignoring"       (not below dir)
//   "Entry doesn't belong in directory %q (same as directory) - ignoring"  (dir itself + "/")
//   "Entry doesn't belong in directory %q (contains subdir) - ignoring"  (deeper than one level)
//
// Errors: List's error as it is (fs::ErrorDirNotFound() for a missing directory); the error of a
// directory decision (looking up a marker object); "unknown object type %T" for an entry that is
// neither an object nor a directory. No entries come with an error.
Result<fs::DirEntries> DirSorted(const Context& ctx, const fs::FsPtr& f, bool include_all, const std::string& dir);

// ---- Internal steps, exposed for the walkers and the tests ----

// Decides about one object / one directory path; a directory decision may fail.
using ObjectTest = std::function<bool(fs::Object& o)>;
using DirectoryTest = std::function<Result<bool>(std::string_view dir)>;

// Filters entries, the listing of directory dir, in place and sorts what is left, as DirSorted
// does after listing: unless include_all, objects go through keep_object and directories through
// keep_dir (whose error ends the call); then the entries outside dir are dropped and the rest is
// sorted. With include_all neither test is called (and either may be empty). On error entries is
// left empty.
Error filterAndSortDir(const Context& ctx, fs::DirEntries& entries, bool include_all, std::string_view dir,
                       const ObjectTest& keep_object, const DirectoryTest& keep_dir);

// The name of the concrete type of entry, as "unknown object type %T" prints it ("<nil>" for none).
std::string EntryTypeName(const fs::DirEntryPtr& entry);

}  // namespace zorvex::list

#pragma once
// The directory steps at the end of a sync run, shared by the engine and its tests.
//
// Thread-safety: both run on the caller's thread, after every worker of the run has stopped.
#include <map>
#include <string>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::sync {

// Makes every directory of dirs on f (--dry-run only logs). A failure is
// logged at ERROR ("Failed to Mkdir: %v") and counted by Mkdir itself, and does not stop the others
// nor become the result: always no error.
Error copyEmptyDirectories(const Context& ctx, const fs::FsPtr& f, const std::map<std::string, fs::DirEntryPtr>& dirs);

// Removes the directories of dirs from f that are empty, each before its parent
// (a directory that still holds something stays, logged at DEBUG only; --dry-run only logs).
// Once the statistics group of ctx has counted an error, and --ignore-errors is off, nothing is
// removed and the result is fs::ErrorNotDeletingDirs() (logged at ERROR); otherwise no error.
Error deleteEmptyDirectories(const Context& ctx, const fs::FsPtr& f, const std::map<std::string, fs::DirEntryPtr>& dirs);

}  // namespace zorvex::sync

#pragma once
// The `lsd` command: "lsd remote:path". Prints the directories of the path, one level deep
// unless -R/--recursive (which lifts any --max-depth) or --max-depth says otherwise:
//   "%12d %13s %9d %s\n"  size, modification time, item count, path
// Not retried; no statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::lsd {

// The command; made on first use, never destroyed.
command::Command& LsdCommand();
// Adds LsdCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::lsd

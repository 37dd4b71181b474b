#pragma once
// The `ls` command: "ls remote:path". Prints the size and path of every object under the path
// (descending into every directory unless --max-depth says otherwise), one per line:
//   "%9d %s\n"
// Not retried; no statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::ls {

// The command; made on first use, never destroyed.
command::Command& LsCommand();
// Adds LsCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::ls

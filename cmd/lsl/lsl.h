#pragma once
// The `lsl` command: "lsl remote:path". Prints the size, modification time (local zone, with
// nanoseconds) and path of every object under the path, descending into every directory unless
// --max-depth says otherwise, one per line:
//   "%9d 2006-01-02 15:04:05.000000000 %s\n"
// Not retried; no statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::lsl {

// The command; made on first use, never destroyed.
command::Command& LslCommand();
// Adds LslCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::lsl

#pragma once
// The `cat` command: "cat remote:path". Writes the content of every file under the path that the
// filter passes (or of the one file the path names) to standard output, each file's bytes as one
// run. Local flags: --head, --tail, --offset with --count, --discard. Not retried; no statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::cat {

// The command; made on first use, never destroyed.
command::Command& CatCommand();
// Adds CatCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::cat

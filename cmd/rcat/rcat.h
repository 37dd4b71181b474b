#pragma once
// The `rcat` command: "rcat remote:path". Reads standard input to its end and stores it as the one
// file the argument names (replacing a file that is there), with the time the upload started as
// its modification time. Standard input that is a terminal (a character device) is fatal:
//   "nothing to read from standard input (stdin)."
// The input cannot be read twice, so the upload is never retried; no statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::rcat {

// The command; made on first use, never destroyed.
command::Command& RcatCommand();
// Adds RcatCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::rcat

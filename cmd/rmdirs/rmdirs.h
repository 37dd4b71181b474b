#pragma once
// The `rmdirs` command: removes the empty directories below a path.
#include "lib/command/command.h"

namespace zorvex::cmd::rmdirs {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::rmdirs

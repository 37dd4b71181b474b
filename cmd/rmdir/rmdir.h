#pragma once
// The `rmdir` command: removes an empty path.
#include "lib/command/command.h"

namespace zorvex::cmd::rmdir {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::rmdir

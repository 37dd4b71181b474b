#pragma once
// The `mkdir` command: makes a path.
#include "lib/command/command.h"

namespace zorvex::cmd::mkdir {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::mkdir

#pragma once
// The `settier` command: moves the objects below a path to another storage tier.
#include "lib/command/command.h"

namespace zorvex::cmd::settier {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::settier

#pragma once
// The `link` command: prints a public link to a file or directory.
#include "lib/command/command.h"

namespace zorvex::cmd::link {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::link

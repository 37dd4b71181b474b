#pragma once
// The `cleanup` command: empties the trash or removes old versions of a remote.
#include "lib/command/command.h"

namespace zorvex::cmd::cleanup {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::cleanup

#pragma once
// The `delete` command: removes every file below a path that the filters pass, keeping the directories.
#include "lib/command/command.h"

namespace zorvex::cmd::delete_ {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::delete_

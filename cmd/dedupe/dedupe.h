#pragma once
// The `dedupe` command: finds files that share a path on remotes allowing that, deletes the
// identical copies and resolves the rest by a mode (asking by default).
#include "lib/command/command.h"

namespace zorvex::cmd::dedupe {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::dedupe

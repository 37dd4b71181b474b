#pragma once
// The `check` command: compares the files of a source and a destination by size and hash (or, with
// --download, by their bytes) and reports every difference, changing neither side.
#include "lib/command/command.h"

namespace zorvex::cmd::check {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::check

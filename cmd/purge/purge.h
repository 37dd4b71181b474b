#pragma once
// The `purge` command: removes a path with all of its contents, whatever the filters say.
#include "lib/command/command.h"

namespace zorvex::cmd::purge {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

}  // namespace zorvex::cmd::purge

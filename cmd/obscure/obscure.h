#pragma once
// The `obscure` command: "obscure password". Prints the obscured form of its argument (a fresh
// one each time) for pasting into the configuration file. Runs inside the frame without retries
// or statistics; a failure of the random source is the fatal end "Obscure failed: %v".
#include "lib/command/command.h"

namespace zorvex::cmd::obscure {

// The command; made on first use, never destroyed.
command::Command& ObscureCommand();
// Adds ObscureCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::obscure

#pragma once
// The `reveal` command (hidden from the help listings): "reveal password". Prints the clear text
// of an obscured password from the configuration file. Runs inside the frame without retries or
// statistics; a text that is not obscured fails there with the revealing error.
#include "lib/command/command.h"

namespace zorvex::cmd::reveal {

// The command; made on first use, never destroyed.
command::Command& RevealCommand();
// Adds RevealCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::reveal

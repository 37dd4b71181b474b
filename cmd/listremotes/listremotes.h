#pragma once
// The `listremotes` command: "listremotes". Prints the names of the remotes of the configuration
// file (and of those defined only by environment variables), sorted, each followed by ":"; with
// --long also the type of each, in a column:
//   a:   s3
//   bbb: local
// Runs outside the frame: no retries, no statistics.
#include <string>
#include <vector>

#include "lib/command/command.h"

namespace zorvex::cmd::listremotes {

// The text for these remote names (sorted here, each listed once); with long each name's type
// from the configuration ("UNKNOWN" when it has none).
std::string Format(std::vector<std::string> names, bool long_form);

// The command; made on first use, never destroyed.
command::Command& ListremotesCommand();
// Adds ListremotesCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::listremotes

#pragma once
// The `move` command: "move source:path dest:path".
//
// Moves the contents of the source directory into the destination directory: files are moved on
// the server where the remote can, otherwise copied and deleted from the source once the copy
// succeeded. A source that names one file moves only that file, under its own name. Local flags:
// --delete-empty-src-dirs, --create-empty-src-dirs. Retried and with statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::move {

// The command; made on first use, never destroyed.
command::Command& MoveCommand();
// Adds MoveCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::move

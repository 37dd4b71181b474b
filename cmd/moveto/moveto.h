#pragma once
// The `moveto` command: "moveto source:path dest:path".
//
// A source that names a file is moved to the file named by the destination argument (a rename
// when both are on the same remote). A source that names a directory is moved as `move` does it
// (without removing or creating empty directories). The source is deleted only after a successful
// transfer. No flags of its own; retried and with statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::moveto {

// The command; made on first use, never destroyed.
command::Command& MovetoCommand();
// Adds MovetoCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::moveto

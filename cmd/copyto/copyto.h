#pragma once
// The `copyto` command: "copyto source:path dest:path".
//
// A source that names a file is copied to the file named by the destination argument (so it can
// take a new name), replacing a different file of that name. A source that names a directory is
// copied as `copy` does it (without empty directories). Unchanged files are not transferred and
// nothing is deleted. No flags of its own; retried and with statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::copyto {

// The command; made on first use, never destroyed.
command::Command& CopytoCommand();
// Adds CopytoCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::copyto

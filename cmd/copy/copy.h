#pragma once
// The `copy` command: "copy source:path dest:path".
//
// Copies the contents of the source directory into the destination directory (made when
// missing), skipping files the destination already holds unchanged and deleting nothing. A source
// that names one file copies only that file into the destination directory, under its own name.
// Local flag: --create-empty-src-dirs. The work is retried (--retries) and the statistics shown.
#include "lib/command/command.h"

namespace zorvex::cmd::copy {

// The command; made on first use, never destroyed.
command::Command& CopyCommand();
// Adds CopyCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::copy

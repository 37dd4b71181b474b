#pragma once
// The `sha1sum` command: "sha1sum remote:path". Prints one line per object under the path (with the
// filters and --max-depth) in the layout of the standard checksum tools: the SHA-1 digest, two
// blanks and the path; "UNSUPPORTED" or "ERROR" in place of a digest the remote lacks or could
// not read. Not retried; no statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::sha1sum {

// The command; made on first use, never destroyed.
command::Command& Sha1sumCommand();
// Adds Sha1sumCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::sha1sum

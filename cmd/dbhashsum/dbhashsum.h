#pragma once
// The `dbhashsum` command: "dbhashsum remote:path". Prints one line per object under the path (with the
// filters and --max-depth) in the layout of the standard checksum tools: the Dropbox content digest, two
// blanks and the path; "UNSUPPORTED" or "ERROR" in place of a digest the remote lacks or could
// not read. Not retried; no statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::dbhashsum {

// The command; made on first use, never destroyed.
command::Command& DbhashsumCommand();
// Adds DbhashsumCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::dbhashsum

#pragma once
// The `md5sum` command: "md5sum remote:path". Prints one line per object under the path (with the
// filters and --max-depth) in the layout of the standard checksum tools: the MD5 digest, two
// blanks and the path; "UNSUPPORTED" or "ERROR" in place of a digest the remote lacks or could
// not read. Not retried; no statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::md5sum {

// The command; made on first use, never destroyed.
command::Command& Md5sumCommand();
// Adds Md5sumCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::md5sum

#pragma once
// The `hashsum` command: "hashsum <hash> remote:path". Prints one line per object under the path
// in the layout of the standard checksum tools, with the digest of the named kind ("MD5",
// "SHA-1", "DropboxHash", "QuickXorHash", "Whirlpool", "CRC-32" or "None", matched exactly).
// Without arguments it lists the supported kinds. Not retried; no statistics.
//
// Argument errors are returned to the command-line parser, which reports them as it reports
// every failed command: "need hash type and remote" for a kind without a remote, "Unknown hash
// type %q" for a name that is not one of the above.
#include <string>

#include "fs/hash/hash.h"
#include "lib/command/command.h"

namespace zorvex::cmd::hashsum {

// "Supported hashes are:" and a line "  * NAME" per supported kind, in bit order.
std::string SupportedList();

// The command; made on first use, never destroyed.
command::Command& HashsumCommand();

// A command of one hash kind, "NAME remote:path" (md5sum, sha1sum, dbhashsum): the listing of
// hashsum with that kind. Never destroyed.
command::Command* NewOneHashCommand(hash::Type kind, std::string use, std::string short_help, std::string long_help);
// Adds HashsumCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::hashsum

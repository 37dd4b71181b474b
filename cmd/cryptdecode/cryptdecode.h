#pragma once
// The `cryptdecode` command: turns encrypted file names into plain ones (or, with --reverse,
// plain names into encrypted ones) with the keys and name settings of a configured crypt remote,
// without making the remote or touching any storage.
#include <string>
#include <vector>

#include "lib/command/command.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::cryptdecode {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

// The output for args (the remote, then the names): one line per name, "NAME \t RESULT\n", where
// RESULT is the decrypted path or "Failed to decrypt" (or, with reverse, the encrypted path).
// Errors: the remote's configuration look-up; "The remote needs to be of type \"crypt\""; those
// of making the cipher.
Result<std::string> cryptDecode(const std::vector<std::string>& args, bool reverse);

}  // namespace zorvex::cmd::cryptdecode

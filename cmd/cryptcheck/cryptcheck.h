#pragma once
// The `cryptcheck` command: checks the files of an encrypted remote against a plain copy of the
// same tree without downloading the stored files. Each plain file is encrypted again with the
// nonce of its stored counterpart, and the hash of that stream is compared with the hash the
// wrapped remote reports for the stored file.
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::cryptcheck {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

// Checks fsrc against the crypt remote fdst with operations::CheckFn, one way when oneway is set.
// Errors: "%s:%s is not a crypt remote" (fdst is another kind of remote), "%s:%s does not support
// any hashes" (the remote under fdst offers none), both before anything is listed; otherwise
// CheckFn's ("%d differences found" …).
Error cryptCheck(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool oneway);

}  // namespace zorvex::cmd::cryptcheck

#pragma once
// The `serve` command group: `zorvex serve <protocol> [opts] <remote>`. It serves nothing itself;
// it holds one subcommand per protocol built into the program, in the order http, webdav, restic,
// dlna, ftp, sftp (those not built are simply absent).
//
// Its own body runs only when no subcommand matched: without arguments it fails with "serve
// requires a protocol, eg 'zorvex serve http remote:'", with any it fails with "unknown
// protocol"; it makes no remote.
//
// Thread-safety: start-up only.
#include "lib/command/command.h"

namespace zorvex::cmd::serve {

// The group's command record with its protocol subcommands; made on first use, never destroyed.
command::Command& Command();
// Adds Command() to the root command.
void Register();

}  // namespace zorvex::cmd::serve

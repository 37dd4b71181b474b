#pragma once
// The `sync` command: "sync source:path dest:path".
//
// Makes the destination directory identical to the source directory, changing only the
// destination: new and changed files are transferred and files the source lacks are deleted,
// before, during or after the transfers as --delete-before/-during/-after say (after by default),
// and never when the run met errors. A source that names one file copies only that file and
// deletes nothing. Local flag: --create-empty-src-dirs. Retried and with statistics.
#include "lib/command/command.h"

namespace zorvex::cmd::sync {

// The command; made on first use, never destroyed.
command::Command& SyncCommand();
// Adds SyncCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::sync

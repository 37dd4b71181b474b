#pragma once
// The `genautocomplete` command and its subcommands `bash` and `zsh`: write the shell completion
// script of the whole command tree (lib/command/doc.h) to a file, by default the system's place
// for it ("/etc/bash_completion.d/zorvex", "/usr/share/zsh/vendor-completions/_zorvex"), or to
// standard output for "-". A file that cannot be created or written ends the process with the
// error as a fatal message (exit status 1). `genautocomplete` alone prints its help.
//
// Thread-safety: runs on the main thread.
#include "lib/command/command.h"

namespace zorvex::cmd::genautocomplete {

// The commands; made on first use, never destroyed.
command::Command& GenautocompleteCommand();
command::Command& BashCommand();
command::Command& ZshCommand();
// Adds GenautocompleteCommand() with its two subcommands to the root command.
void Register();

}  // namespace zorvex::cmd::genautocomplete

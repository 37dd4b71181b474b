#pragma once
// The cachestats command: `zorvex cachestats source:` prints the statistics of the store of a
// cache remote (the source itself, or the remote it directly wraps, such as a cache below an
// encrypting remote) as JSON indented by two spaces. A source that is neither fails with
// "%s: is not a cache remote" (the source's name).
#include "lib/command/command.h"

namespace zorvex::cmd::cachestats {

command::Command& CachestatsCommand();
// Adds the command to the root command.
void Register();

}  // namespace zorvex::cmd::cachestats

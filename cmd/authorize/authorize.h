#pragma once
// The `authorize` command: "authorize <backend> [<client_id> <client_secret>]". Runs the
// backend's configuration step in authorisation-only mode (config::Authorize), so that a machine
// with a browser can obtain the token a headless machine's configuration dialog asks for. Runs
// outside the frame; every failure is a fatal end inside config::Authorize ("Invalid number of
// arguments: %d" for two arguments, "Can't authorize fs %q" for a backend without a
// configuration step).
#include "lib/command/command.h"

namespace zorvex::cmd::authorize {

// The command; made on first use, never destroyed.
command::Command& AuthorizeCommand();
// Adds AuthorizeCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::authorize

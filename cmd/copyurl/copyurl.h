#pragma once
// The `copyurl` command: "copyurl https://example.com dest:path". Downloads the URL (used as
// given) and stores its body as the one file dest:path names, streaming it without a local copy.
// A destination without a file name (a bare "remote:" or a path ending in "/") is fatal before
// anything is downloaded: "%q is a directory". The work is retried (--retries) and the statistics
// shown.
#include "lib/command/command.h"

namespace zorvex::cmd::copyurl {

// The command; made on first use, never destroyed.
command::Command& CopyurlCommand();
// Adds CopyurlCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::copyurl

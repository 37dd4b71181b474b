#pragma once
// The `about` command: "about remote:". Prints the quota and usage of the remote, one line per
// figure it reports, in the order Total, Used, Free, Trashed, Other, Objects:
//   Total:   17G
//   Used:    7.444G
// With --full the figures are written out in full; with --json the usage record is written as
// indented JSON (absent figures left out). Not retried; no statistics.
#include <string>

#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::about {

// The text for u: the lines above (full: decimal numbers), or with json the indented record and a
// line feed.
Result<std::string> Format(const fs::Usage& u, bool full, bool json);

// The usage of f. Errors: "%v doesn't support about" (f) when its features lack About; the call's
// error wrapped as "About call failed".
Result<fs::Usage> GetUsage(const Context& ctx, const fs::FsPtr& f);

// The command; made on first use, never destroyed.
command::Command& AboutCommand();
// Adds AboutCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::about

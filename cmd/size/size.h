#pragma once
// The `size` command: "size remote:path". Counts the objects under the path (with the filters and
// --max-depth) and adds up their sizes:
//   Total objects: 3
//   Total size: 1.500 kBytes (1536 Bytes)
// or with --json one line {"count":3,"bytes":1536}. Not retried; no statistics.
#include <cstdint>
#include <string>

#include "lib/command/command.h"

namespace zorvex::cmd::size {

// The text of the result: the two lines above, or with json the one-line object and a line feed.
std::string Format(int64_t count, int64_t bytes, bool json);

// The command; made on first use, never destroyed.
command::Command& SizeCommand();
// Adds SizeCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::size

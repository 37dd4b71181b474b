#pragma once
// The `cat` command: "cat remote:path". Writes the content of every file under the path that the
// filter passes (or of the one file the path names) to standard output, each file's bytes as one
// run. Local flags: --head, --tail, --offset with --count, --discard. Not retried; no statistics.
#include <cstdint>

#include "lib/command/command.h"

namespace zorvex::cmd::cat {

// The command; made on first use, never destroyed.
command::Command& CatCommand();
// Adds CatCommand() to the root command.
void Register();

// Where to start in each file and how many bytes to write, from the four flags.
struct Range {
  int64_t offset = 0;
  int64_t count = -1;
};
// The range the flags ask for, or nothing (false in ok) when more than one of --head, --tail and
// --offset/--count is used: --offset counts as used when it is not 0 or --count is 0 or more.
struct RangeResult {
  bool ok = true;
  Range range;
};
RangeResult FlagsRange(int64_t head, int64_t tail, int64_t offset, int64_t count);

}  // namespace zorvex::cmd::cat

#pragma once
// Pieces shared by the files of the command-line package.
#include <chrono>
#include <string>
#include <vector>

#include "lib/command/command.h"

namespace zorvex::cmd {

// The global flags of the command line itself (profiling, statistics interval and unit, retries),
// registered on the global flag set, each with its environment default, on first use.
struct FrameFlags {
  std::string* cpuprofile;                  // --cpuprofile
  std::string* memprofile;                  // --memprofile
  std::chrono::nanoseconds* stats;          // --stats (1m; 0 disables)
  std::string* stats_unit;                  // --stats-unit ("bytes")
  int* retries;                             // --retries (3)
  std::chrono::nanoseconds* retries_sleep;  // --retries-sleep (0)
};
const FrameFlags& frameFlags();

// A list of texts as ["a" "b"].
std::string quotedList(const std::vector<std::string>& items);

// Adds the template functions and the usage layout to root, and the help commands `help`,
// `help flags`, `help backends` and `help backend` (help becomes root's help command).
void addHelpCommands(command::Command& root);

// The backend help pages of `help backends` and `help backend NAME`.
void showBackends();
void showBackend(const std::string& name);

}  // namespace zorvex::cmd

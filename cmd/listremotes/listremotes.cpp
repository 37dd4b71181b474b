/*
 * Prints the configured remotes by passing the section names through Format and writing the text
 * in one go. Format depends on the configuration only for the types shown in the long form.
 */
#include "cmd/listremotes/listremotes.h"

#include <algorithm>

#include "cmd/cmd.h"
#include "fs/config/config.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd::listremotes {
namespace {

// Filled in by flag parsing, so it is valid only once RunCommand is called.
bool longForm = false;

constexpr const char* kLong = R"(
Lists all the remotes of the configuration file, and those defined by environment variables.

With --long the type of each remote is shown as well.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(0, 0, c, args);
  if (Error err = io::WriteString(c.OutOrStdout(), Format(config::FileSections(), longForm))) {
    stdlog::Fatalf("Failed to write to output: %v", err);
  }
}

}  // namespace

std::string Format(std::vector<std::string> names, bool long_form) {
  // std::unique drops only neighbouring duplicates, so the sort has to come first.
  std::sort(names.begin(), names.end());
  // A remote named both in the file and by the environment is still one remote.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  size_t width = 1;
  for (const std::string& n : names) width = std::max(width, n.size());
  std::string out;
  for (const std::string& n : names) {
    if (long_form) {
      // The extra one is for the colon. With "a" and "bbb" the width is 3, so names are padded to
      // 4 and "a:" gets two spaces before the separating one.
      out += gofmt::Sprintf("%-*s %s\n", static_cast<int>(width + 1), n + ":", config::FileGet(n, "type", "UNKNOWN"));
    } else {
      out += n + ":\n";
    }
  }
  return out;
}

command::Command& ListremotesCommand() {
  // The initialiser runs once, so the flag is registered only once however often this is called.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "listremotes",
        .Short = "List all the remotes in the config file.",
        .Long = kLong,
        .Run = RunCommand,
    });
    cmd->Flags()->BoolVarP(&longForm, "long", "", false, "Show the type as well as names.");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&ListremotesCommand()); }

}  // namespace zorvex::cmd::listremotes

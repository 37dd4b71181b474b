/*
 * Lists the objects under one path through operations::List. The remote is made before Run starts,
 * and the listing goes to the writer that WriteOutput hands over, so an error from List passes
 * back through WriteOutput to Run.
 */
#include "cmd/ls/ls.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/ls/lshelp/lshelp.h"
#include "fs/operations/listings.h"
#include "lib/context/context.h"

namespace zorvex::cmd::ls {
namespace {

constexpr const char* kLong = R"(
Lists the objects in the source path to standard output in a human readable format with size and
path. Descends into every directory by default.

For example

    $ zorvex ls remote:photos
        60295 2019/beach.jpg
        90613 2019/harbour.jpg
        94467 2020/garden.jpg
        37600 notes.txt
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  // The callback holds c and f by reference, so it must not be kept beyond this call.
  Run(false, false, c, [&]() -> Error {
    return WriteOutput(c, [&](io::Writer& out) { return operations::List(Context::Background(), f, out); });
  });
}

}  // namespace

command::Command& LsCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "ls remote:path",
      .Short = "List the objects in the path with size and path.",
      .Long = std::string(kLong) + lshelp::Help(),
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&LsCommand()); }

}  // namespace zorvex::cmd::ls

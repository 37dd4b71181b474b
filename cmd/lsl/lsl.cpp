/*
 * Builds the lsl command, which opens the remote named by its one argument and has
 * operations::ListLong print the objects. It has no flags of its own and keeps no state besides
 * the command object.
 */
#include "cmd/lsl/lsl.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/ls/lshelp/lshelp.h"
#include "fs/operations/listings.h"
#include "lib/context/context.h"

namespace zorvex::cmd::lsl {
namespace {

// The sample rows are indented by four blanks and then follow the output layout: 60295 has five
// digits and gets four blanks to fill nine columns.
constexpr const char* kLong = R"(
Lists the objects in the source path to standard output in a human readable format with
modification time, size and path. Descends into every directory by default.

For example

    $ zorvex lsl remote:photos
        60295 2019-07-14 10:21:07.118205336 2019/beach.jpg
        90613 2019-07-14 10:25:51.604411972 2019/harbour.jpg
        94467 2020-05-02 16:03:12.290017458 2020/garden.jpg
        37600 2021-01-09 08:47:30.000000000 notes.txt
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    // WriteOutput supplies the writer, so the listing does not need to know where its lines go.
    return WriteOutput(c, [&](io::Writer& out) { return operations::ListLong(Context::Background(), f, out); });
  });
}

}  // namespace

command::Command& LslCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "lsl remote:path",
      .Short = "List the objects in path with modification time, size and path.",
      .Long = std::string(kLong) + ls::lshelp::Help(),
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&LslCommand()); }

}  // namespace zorvex::cmd::lsl

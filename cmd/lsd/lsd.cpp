/*
 * Builds the lsd command and runs it. Making the command binds -R to a variable of this file; once
 * the command line is parsed, RunCommand reads that variable, adjusts the global depth limit,
 * opens the remote and lets operations::ListDir print the directories.
 */
#include "cmd/lsd/lsd.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/ls/lshelp/lshelp.h"
#include "fs/config_info.h"
#include "fs/operations/listings.h"
#include "lib/context/context.h"

namespace zorvex::cmd::lsd {
namespace {

// Bound to -R by LsdCommand and read by RunCommand, so it has its final value only after parsing.
bool recurse = false;

// The sample rows are indented by four blanks and then follow the output layout: 494000 has six
// digits and gets six blanks to fill twelve columns.
constexpr const char* kLong = R"(
Lists the directories in the source path to standard output. Does not descend into
subdirectories unless -R is given.

Each line holds the directory's total size (-1 when the remote does not report it), its
modification time (the time of the listing when the remote does not report it), the number of
objects in it (-1 when the remote does not report it) and its name.

For example

    $ zorvex lsd remote:
          494000 2021-03-11 09:12:40       812 photos
            6512 2021-03-11 09:12:40         3 letters

Or, on a remote that reports neither sizes nor counts

    $ zorvex lsd remote:archive
              -1 2019-10-17 17:41:53        -1 2019
              -1 2020-01-03 14:40:54        -1 2020

To list just the names of the directories, use

    zorvex lsf --dirs-only remote:path
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  // -R means every level, whatever --max-depth says.
  if (recurse) fs::EditConfig()->MaxDepth = 0;
  // Comes after CheckArgs, which asks for exactly one argument, the path opened here.
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    return WriteOutput(c, [&](io::Writer& out) { return operations::ListDir(Context::Background(), f, out); });
  });
}

}  // namespace

command::Command& LsdCommand() {
  // The lambda runs once, on the first call, so the flag is defined once however often the command
  // is asked for.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "lsd remote:path",
        .Short = "List all directories/containers/buckets in the path.",
        .Long = std::string(kLong) + ls::lshelp::Help(),
        .Run = RunCommand,
    });
    cmd->Flags()->BoolVarP(&recurse, "recursive", "R", false, "Recurse into the listing.");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&LsdCommand()); }

}  // namespace zorvex::cmd::lsd

/*
 * Opens the one remote path given and deletes below it through operations::Delete, with the
 * command built once and kept for the process. The argument count is checked first, so a wrong
 * command line ends the run before the path is resolved.
 */
#include "cmd/delete/delete.h"

#include "cmd/cmd.h"
#include "fs/operations/change.h"

namespace zorvex::cmd::delete_ {

command::Command& Cmd() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "delete remote:path",
      .Short = "Remove the contents of path.",
      .Long = R"(Remove every file below the path that the include and exclude filters let
through, so that files can be deleted selectively. The directories stay,
even when they end up empty; "zorvex purge" removes a directory together
with everything in it, and "zorvex rmdirs" the empty directories.

For example, to delete every file of 100 MBytes or more, first look at what
would go, with either of

    zorvex --min-size 100M lsl remote:path
    zorvex --dry-run --min-size 100M delete remote:path

and then delete them with

    zorvex --min-size 100M delete remote:path
)",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            CheckArgs(1, 1, self, args);
            fs::FsPtr fsrc = NewFsSrc(args);
            // The first true allows retries: a new attempt calls Delete again on the same fsrc and
            // meets whatever the last one left.
            cmd::Run(true, false, self, [&] { return operations::Delete(Context(), fsrc); });
          },
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::delete_

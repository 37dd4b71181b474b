/*
 * Builds the command on the first call to Cmd and hangs it on the root command through Register,
 * which gives the command line its way to operations::Purge.
 */
#include "cmd/purge/purge.h"

#include "cmd/cmd.h"
#include "fs/operations/change.h"

namespace zorvex::cmd::purge {

command::Command& Cmd() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "purge remote:path",
      .Short = "Remove the path and all of its contents.",
      .Long = R"(Remove the path together with everything in it. The include and exclude
filters are not looked at: every file and directory below the path goes.
To remove only some of the files, use "zorvex delete", which obeys the
filters.
)",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            // Exactly one argument must be given, since NewFsDir below makes the file system to
            // purge from it.
            CheckArgs(1, 1, self, args);
            fs::FsPtr fdst = NewFsDir(args);
            cmd::Run(true, false, self, [&] { return operations::Purge(Context(), fdst, ""); });
          },
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::purge

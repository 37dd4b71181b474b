/*
 * Defines a command that turns its one argument into a directory remote and hands it to
 * operations::Rmdir within the frame.
 */
#include "cmd/rmdir/rmdir.h"

#include "cmd/cmd.h"
#include "fs/operations/change.h"

namespace zorvex::cmd::rmdir {

command::Command& Cmd() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "rmdir remote:path",
      .Short = "Remove the path if empty.",
      .Long = R"(Remove the path. The path must not hold any objects: use "zorvex purge" to
remove a path together with everything in it.
)",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            CheckArgs(1, 1, self, args);
            // Resolved before Run: a string that names a file or fails to resolve ends the process
            // here.
            fs::FsPtr fdst = NewFsDir(args);
            cmd::Run(true, false, self, [&] { return operations::Rmdir(Context(), fdst, ""); });
          },
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::rmdir

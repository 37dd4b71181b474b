/*
 * Builds the mkdir command, which opens its one argument as a directory and has operations::Mkdir
 * make it.
 */
#include "cmd/mkdir/mkdir.h"

#include "cmd/cmd.h"
#include "fs/operations/change.h"

namespace zorvex::cmd::mkdir {

command::Command& Cmd() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "mkdir remote:path",
      .Short = "Make the path if it doesn't already exist.",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            CheckArgs(1, 1, self, args);
            fs::FsPtr fdst = NewFsDir(args);
            // The empty name means the root of fdst, the path given by the user. The first flag is
            // true here, while the listing commands pass false for both.
            cmd::Run(true, false, self, [&] { return operations::Mkdir(Context(), fdst, ""); });
          },
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::mkdir

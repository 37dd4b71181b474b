/*
 * Passes one remote to operations::CleanUp inside the command frame and adds the command for it to
 * the root.
 */
#include "cmd/cleanup/cleanup.h"

#include "cmd/cmd.h"
#include "fs/operations/change.h"

namespace zorvex::cmd::cleanup {

command::Command& Cmd() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "cleanup remote:path",
      .Short = "Clean up the remote if possible",
      .Long = R"(Empty the trash of the remote, or delete the old versions of its files,
where the remote supports it.
)",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            CheckArgs(1, 1, self, args);
            fs::FsPtr fsrc = NewFsSrc(args);
            // Retrying is on, so a failed clean-up may run again, up to --retries attempts; each
            // attempt gets a new Context but the same remote.
            cmd::Run(true, false, self, [&] { return operations::CleanUp(Context(), fsrc); });
          },
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::cleanup

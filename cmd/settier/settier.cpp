/*
 * Builds a command that checks its two arguments, opens the remote, makes sure it can set tiers
 * and then hands the tier name to operations::SetTier unchanged.
 */
#include "cmd/settier/settier.h"

#include "cmd/cmd.h"
#include "fs/features.h"
#include "fs/operations/change.h"

namespace zorvex::cmd::settier {

command::Command& Cmd() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "settier tier remote:path",
      .Short = "Changes storage class/tier of objects in remote.",
      .Long = R"(Move the objects of the remote to another storage tier or class, where the
remote supports it. Some remotes keep their objects in tiers such as Hot,
Cool and Archive, which differ in price and in how fast the data can be
read. The tier name is passed to the remote as given.

Note that moving an object to some tiers (an archive tier, for example)
makes it unreadable until it has been restored to an online tier again.

To change the tier of a single object

    zorvex settier Hot remote:path/to/file

of the files the filters select

    zorvex --include "*.txt" settier Hot remote:path/dir

or of every file in a directory

    zorvex settier Hot remote:path/dir
)",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            // Has to come first, because args[0] and args[1] are read below without a further
            // length test.
            CheckArgs(2, 2, self, args);
            const std::string tier = args[0];
            // Only args[1] goes in, since args[0] is the tier name and not a path.
            fs::FsPtr fsrc = NewFsSrc({args[1]});
            cmd::Run(false, false, self, [&]() -> Error {
              // SetTier is an optional feature that tests false when the remote lacks it; checking
              // here ends the run with a clear error before operations::SetTier starts.
              if (!fsrc->Features()->SetTier) return errors::Errorf("Remote %s does not support settier", fsrc->Name());
              return operations::SetTier(Context(), fsrc, tier);
            });
          },
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::settier

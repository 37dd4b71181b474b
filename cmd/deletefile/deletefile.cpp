/*
 * Splits the given path into a remote and a leaf name, looks the object up and deletes it. Lookup
 * and deletion both run inside cmd::Run, so a failure of either goes through its retry rules and
 * decides the exit status.
 */
#include "cmd/deletefile/deletefile.h"

#include "cmd/cmd.h"
#include "fs/operations/delete.h"

namespace zorvex::cmd::deletefile {

command::Command& Cmd() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "deletefile remote:path",
      .Short = "Remove a single file from remote.",
      .Long = R"(Remove the single file the path names. Unlike "zorvex delete" it cannot
remove a directory, and it does not look at the include and exclude
filters: a file that exists is always removed.
)",
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            CheckArgs(1, 1, self, args);
            FsAndLeaf file = NewFsFile(args[0]);
            const std::string arg = args[0];
            cmd::Run(true, false, self, [&]() -> Error {
              // With an empty leaf there is no file name to look up, so the attempt fails here
              // before NewObject.
              if (file.leaf.empty()) return errors::Errorf("%s is a directory or doesn't exist", arg);
              const Context ctx;
              ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, file.fs->NewObject(ctx, file.leaf));
              return operations::DeleteFile(ctx, o);
            });
          },
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::deletefile

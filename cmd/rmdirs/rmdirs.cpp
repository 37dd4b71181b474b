/*
 * Defines a command that resolves its argument to a directory remote and passes it to
 * operations::Rmdirs, along with the value of --leave-root. The flag's storage is shared between
 * the parser and the command body.
 */
#include "cmd/rmdirs/rmdirs.h"

#include "cmd/cmd.h"
#include "fs/config/flags/flags.h"
#include "fs/operations/change.h"

namespace zorvex::cmd::rmdirs {

namespace {

// --leave-root
bool& leaveRoot() {
  // Never destroyed, so the address given to the flag stays valid.
  static bool* v = new bool(false);
  return *v;
}

}  // namespace

command::Command& Cmd() {
  // The command and its flag are made together, once; a second call adds no second flag.
  static command::Command* c = [] {
    auto* c = new command::Command(command::CommandInfo{
        .Use = "rmdirs remote:path",
        .Short = "Remove empty directories under the path.",
        .Long = R"(Remove every empty directory below the path, and every directory that holds
nothing but empty directories. The path itself goes too when it ends up
empty, unless --leave-root is given.

This tidies a remote after files were moved or deleted, for instance by
"zorvex delete" or "zorvex move", which leave their directories behind.
)",
        .Run =
            [](command::Command& self, const std::vector<std::string>& args) {
              CheckArgs(1, 1, self, args);
              fs::FsPtr fdst = NewFsDir(args);
              // leaveRoot() is read when the operation runs, after the command line has set it.
              cmd::Run(true, false, self, [&] { return operations::Rmdirs(Context(), fdst, "", leaveRoot()); });
            },
    });
    envflags::BoolVarP(c->Flags(), &leaveRoot(), "leave-root", "", false, "Do not remove root directory if empty");
    return c;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::rmdirs

/*
 * Defines the command that moves a file or a directory's contents and hands the work to the
 * operations and sync libraries. RunCommand splits the arguments into remotes and an optional file
 * name, then picks a single-file move or a directory move inside the function given to Run. The
 * two flags live in variables that the command line parser fills before RunCommand reads them.
 */
#include "cmd/move/move.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/operations/move.h"
#include "fs/sync/sync.h"
#include "lib/context/context.h"

namespace zorvex::cmd::move {
namespace {

// The flags are bound by address in MoveCommand, so these must outlive the command, which is never
// destroyed.
bool deleteEmptySrcDirs = false;
bool createEmptySrcDirs = false;

constexpr const char* kLong = R"(
Moves the contents of the source directory into the destination directory. When the two overlap
and the remote cannot move a whole directory on the server, this is an error.

Without filters, the whole directory is moved on the server where the remote can do that; the
source path no longer exists afterwards.

Otherwise every file that passes the filters is moved on the server where possible, or else
copied (on the server where possible) and then deleted from the source, but only when the copy had
no errors.

With --delete-empty-src-dirs the source directories left empty are removed afterwards.

When moving a few files into a destination that already holds very many, --no-traverse avoids
listing the whole destination.

**Important**: since this can lose data, try the command with --dry-run first to see what it
would do.

Use -P/--progress to see the statistics of the transfer live.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(2, 2, c, args);
  SrcFileDst r = NewFsSrcFileDst(args);
  // Capturing r by reference works because Run is called, and r stays in scope, within this
  // function.
  Run(true, true, c, [&]() -> Error {
    Context ctx = Context::Background();
    // The same name is given for both ends, so a single file keeps its name.
    if (!r.srcFileName.empty()) return operations::MoveFile(ctx, r.dst, r.src, r.srcFileName, r.srcFileName);
    return zorvex::sync::MoveDir(ctx, r.dst, r.src, deleteEmptySrcDirs, createEmptySrcDirs);
  });
}

}  // namespace

command::Command& MoveCommand() {
  // The initialiser runs once, so the flags are bound once however often the command is asked for.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "move source:path dest:path",
        .Short = "Move files from source to dest.",
        .Long = kLong,
        .Run = RunCommand,
    });
    cmd->Flags()->BoolVarP(&deleteEmptySrcDirs, "delete-empty-src-dirs", "", false,
                           "Delete empty source dirs after move");
    cmd->Flags()->BoolVarP(&createEmptySrcDirs, "create-empty-src-dirs", "", false,
                           "Create empty source dirs on destination after move");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&MoveCommand()); }

}  // namespace zorvex::cmd::move

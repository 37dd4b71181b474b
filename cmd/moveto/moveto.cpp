/*
 * Defines the command that moves one file to a named place, or else a directory's contents.
 * RunCommand resolves both arguments to remotes and file names, and an empty source file name
 * selects the directory move. Unlike move, it passes on a separate destination name.
 */
#include "cmd/moveto/moveto.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/operations/move.h"
#include "fs/sync/sync.h"
#include "lib/context/context.h"

namespace zorvex::cmd::moveto {
namespace {

constexpr const char* kLong = R"(
When the source is a file, it is moved to the file named by the destination, which may have a
different name: on one remote this renames the file. A file already at that place is replaced.

When the source is a directory, this behaves exactly as the move command.

So

    zorvex moveto src dst

where src and dst are both paths of the form remote:path moves the file src to dst when src is a
file, and the contents of the directory src into the directory dst otherwise.

Unchanged files are not transferred again (same size and modification time, or the same MD5
checksum). The source is deleted once it has been transferred successfully.

**Important**: since this can lose data, try the command with --dry-run first to see what it
would do.

Use -P/--progress to see the statistics of the transfer live.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(2, 2, c, args);
  SrcDstFiles r = NewFsSrcDstFiles(args);
  Run(true, true, c, [&]() -> Error {
    Context ctx = Context::Background();
    // This command has no flags for empty directories, so both options are fixed to false.
    if (r.srcFileName.empty()) return zorvex::sync::MoveDir(ctx, r.dst, r.src, false, false);
    // The destination name comes before the source name: moving x.txt to y.txt passes "y.txt",
    // then "x.txt".
    return operations::MoveFile(ctx, r.dst, r.src, r.dstFileName, r.srcFileName);
  });
}

}  // namespace

command::Command& MovetoCommand() {
  // Made on the first call and kept for the life of the process, so each caller gets the same
  // object.
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "moveto source:path dest:path",
      .Short = "Move file or directory from source to dest.",
      .Long = kLong,
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&MovetoCommand()); }

}  // namespace zorvex::cmd::moveto

/*
 * Builds the copyto command, which resolves both arguments to a remote plus file name and hands
 * the copying to Run. It differs from copy in that the destination has a file name of its own.
 */
#include "cmd/copyto/copyto.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/operations/move.h"
#include "fs/sync/sync.h"
#include "lib/context/context.h"

namespace zorvex::cmd::copyto {
namespace {

constexpr const char* kLong = R"(
When the source is a file, it is copied to the file named by the destination, which may have a
different name. A file already at that place is replaced, unless it is the same file already.

When the source is a directory, this behaves exactly as the copy command.

So

    zorvex copyto src dst

where src and dst are both paths of the form remote:path copies the file src to dst when src is a
file, and the contents of the directory src into the directory dst otherwise.

Unchanged files are not transferred again (same size and modification time, or the same MD5
checksum) and nothing is deleted at the destination.

Use -P/--progress to see the statistics of the transfer live.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(2, 2, c, args);
  // Resolved before Run, so a retry of the closure works on the same remotes and names.
  SrcDstFiles r = NewFsSrcDstFiles(args);
  Run(true, true, c, [&]() -> Error {
    Context ctx = Context::Background();
    // An empty source name means the source is a directory. The false leaves empty directories
    // uncreated, as there is no flag to ask for them.
    if (r.srcFileName.empty()) return zorvex::sync::CopyDir(ctx, r.dst, r.src, false);
    return operations::CopyFile(ctx, r.dst, r.src, r.dstFileName, r.srcFileName);
  });
}

}  // namespace

command::Command& CopytoCommand() {
  // Without flags to attach, the command can be built in one expression; later calls return the
  // same object.
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "copyto source:path dest:path",
      .Short = "Copy files from source to dest, skipping already copied",
      .Long = kLong,
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&CopytoCommand()); }

}  // namespace zorvex::cmd::copyto

/*
 * Builds the copy command and carries out its run: the arguments are counted, both remotes are
 * resolved, and the copying is handed to Run as a closure that returns its Error. Whether one file
 * or a directory tree is copied depends on the file name found while resolving the source. The
 * flag variable is bound when the command is built and read inside the closure, after parsing.
 */
#include "cmd/copy/copy.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/operations/move.h"
#include "fs/sync/sync.h"
#include "lib/context/context.h"

namespace zorvex::cmd::copy {
namespace {

// The flag parser writes here through a pointer, so the variable must live as long as the command.
// It affects directory copies only.
bool createEmptySrcDirs = false;

constexpr const char* kLong = R"(
Copies the source to the destination. Files that are already at the destination and unchanged
(the same size and modification time, or the same MD5 checksum) are not transferred again, and
nothing at the destination is ever deleted.

What is copied is always the contents of the source directory, never the directory itself: the
files and directories inside source:path end up directly inside dest:path. A destination that does
not exist yet is created. This holds for the source and the destination of every command, as if
each path ended with a slash.

For example, with

    zorvex copy source:sourcepath dest:destpath

and a source directory holding

    sourcepath/one.txt
    sourcepath/two.txt

the destination afterwards holds

    destpath/one.txt
    destpath/two.txt

and not destpath/sourcepath/one.txt.

When copying a few files into a destination that already holds very many, --no-traverse avoids
listing the whole destination. For example, to copy the files changed in the last day:

    zorvex copy --max-age 24h --no-traverse /path/to/src remote:

Use -P/--progress to see the statistics of the transfer live.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(2, 2, c, args);
  SrcFileDst r = NewFsSrcFileDst(args);
  // The work may be retried, so the closure can run more than once; the remotes are made outside
  // it and reused.
  Run(true, true, c, [&]() -> Error {
    Context ctx = Context::Background();
    // The same name is passed for both sides, so a source ending in one.txt becomes one.txt inside
    // the destination. The destination comes first here, unlike on the command line.
    if (!r.srcFileName.empty()) return operations::CopyFile(ctx, r.dst, r.src, r.srcFileName, r.srcFileName);
    return zorvex::sync::CopyDir(ctx, r.dst, r.src, createEmptySrcDirs);
  });
}

}  // namespace

command::Command& CopyCommand() {
  // The initializer runs once, which also keeps the flag from being defined twice on the command.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "copy source:path dest:path",
        .Short = "Copy files from source to dest, skipping already copied",
        .Long = kLong,
        .Run = RunCommand,
    });
    cmd->Flags()->BoolVarP(&createEmptySrcDirs, "create-empty-src-dirs", "", false,
                           "Create empty source dirs on destination after copy");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&CopyCommand()); }

}  // namespace zorvex::cmd::copy

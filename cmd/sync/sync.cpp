/*
 * Runs a sync from a source to a destination path, handling a single source file apart from a
 * directory. NewFsSrcFileDst resolves both arguments, and a non-empty srcFileName in its result
 * sends the run to operations::CopyFile instead of the full sync. The flag variable is bound when
 * the command is built and read when it runs.
 */
#include "cmd/sync/sync.h"

#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/operations/move.h"
#include "fs/sync/sync.h"
#include "lib/context/context.h"

namespace zorvex::cmd::sync {
namespace {

// Affects directory syncs alone; the single-file branch never reads it.
bool createEmptySrcDirs = false;

constexpr const char* kLong = R"(
Makes the destination identical to the source. Only the destination is changed: new and changed
files are transferred (unchanged ones, by size and modification time or by MD5 checksum, are not)
and files at the destination that the source does not have are deleted.

No files are deleted at the destination when there were errors at any point of the run.

What is synced is always the contents of the source directory, never the directory itself: the
files and directories inside source:path end up directly inside dest:path, as with the copy
command.

**Important**: since this can lose data, try the command with --dry-run first to see what it
would copy and delete.

Use -P/--progress to see the statistics of the transfer live.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(2, 2, c, args);
  SrcFileDst r = NewFsSrcFileDst(args);
  // Retried and with statistics, so the lambda may be called again and makes its own context each
  // time.
  Run(true, true, c, [&]() -> Error {
    Context ctx = Context::Background();
    // A single file is copied: nothing else of the destination is looked at, so nothing is deleted.
    if (!r.srcFileName.empty()) return operations::CopyFile(ctx, r.dst, r.src, r.srcFileName, r.srcFileName);
    // The full name is needed: inside zorvex::cmd::sync a plain sync:: finds this command's
    // namespace, not the one that has Sync.
    return zorvex::sync::Sync(ctx, r.dst, r.src, createEmptySrcDirs);
  });
}

}  // namespace

command::Command& SyncCommand() {
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "sync source:path dest:path",
        .Short = "Make source and dest identical, modifying destination only.",
        .Long = kLong,
        .Run = RunCommand,
    });
    cmd->Flags()->BoolVarP(&createEmptySrcDirs, "create-empty-src-dirs", "", false,
                           "Create empty source dirs on destination after sync");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&SyncCommand()); }

}  // namespace zorvex::cmd::sync

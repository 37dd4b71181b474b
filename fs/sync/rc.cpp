/*
 * Registers three remote-control calls that share one handler, told apart by the name each one
 * captured at registration. The handler resolves both remotes and reads the flags before it starts
 * a run, then waits for the run and returns either its error or an empty result.
 */
#include "fs/sync/rc.h"

#include <string>
#include <utility>

#include "fs/rc/getfs.h"
#include "fs/rc/params.h"
#include "fs/sync/sync.h"

namespace zorvex::sync {
namespace {

// The optional boolean under key: false when missing, the getter's error when unreadable.
Result<bool> OptionalBool(const rc::Params& in, std::string_view key) {
  // Only a missing key becomes false; a value that is present but unreadable stays an error, so a
  // typing mistake is not silently taken as false.
  Result<bool> v = in.GetBool(key);
  if (v.ok()) return v;
  if (rc::NotErrParamNotFound(v.error())) return v.error();
  return false;
}

Result<rc::Params> rcSyncCopyMove(const Context& ctx, const rc::Params& in, const std::string& name) {
  fs::NewFsResult src = rc::GetFsNamed(ctx, in, "srcFs");
  if (src.err) return src.err;
  fs::NewFsResult dst = rc::GetFsNamed(ctx, in, "dstFs");
  if (dst.err) return dst.err;
  ZX_ASSIGN_OR_RETURN(bool create_empty_src_dirs, OptionalBool(in, "createEmptySrcDirs"));
  if (name == "copy") {
    ZX_RETURN_IF_ERROR(CopyDir(ctx, dst.fs, src.fs, create_empty_src_dirs));
  } else if (name == "move") {
    // Read only for a move, and before MoveDir starts, so a bad value leaves both sides untouched.
    ZX_ASSIGN_OR_RETURN(bool delete_empty_src_dirs, OptionalBool(in, "deleteEmptySrcDirs"));
    ZX_RETURN_IF_ERROR(MoveDir(ctx, dst.fs, src.fs, delete_empty_src_dirs, create_empty_src_dirs));
  } else {
    // Reached for "sync", the only other name AddCalls registers.
    ZX_RETURN_IF_ERROR(Sync(ctx, dst.fs, src.fs, create_empty_src_dirs));
  }
  return rc::Params();
}

}  // namespace

void AddCalls(rc::Registry& registry) {
  for (const std::string name : {"sync", "copy", "move"}) {
    std::string help = R"(
This takes the following parameters

- srcFs - a remote name string e.g. "drive:src" for the source
- dstFs - a remote name string e.g. "drive:dst" for the destination
)";
    if (name == "move") help += "- deleteEmptySrcDirs - delete empty src directories if set\n";
    help += "\nSee the [" + name + " command](/commands/zorvex_" + name +
            "/) command for more information on the above.\n";
    // The lambda captures name by value because the loop variable is gone by the time a call
    // arrives.
    registry.Add({.Path = "sync/" + name,
                  .Fn = [name](const Context& ctx, rc::Params in) { return rcSyncCopyMove(ctx, in, name); },
                  .Title = name + " a directory from source remote to destination remote",
                  .AuthRequired = true,
                  .Help = std::move(help)});
  }
}

}  // namespace zorvex::sync

#pragma once
// The whole-tree transfers offered as remote-control calls:
//
//   sync/sync   Sync (deleting with the server's --delete-* mode)
//   sync/copy   CopyDir
//   sync/move   MoveDir
//
// Parameters: "srcFs" and "dstFs" (remote strings, required, read in that order),
// "createEmptySrcDirs" (bool, optional: false) and, for sync/move only, "deleteEmptySrcDirs" (bool,
// optional: false). The result is empty; the call's error is the run's. Parameter errors are
// returned before anything runs. The run counts into the statistics group of the call's context
// (the job's) and stops when that context is cancelled. All three require authentication.
//
// Thread-safety: AddCalls may be called from any thread; the calls run concurrently.
#include "fs/rc/registry.h"

namespace zorvex::sync {

// Registers sync/sync, sync/copy and sync/move, in that order, in registry.
void AddCalls(rc::Registry& registry = rc::CallRegistry());

}  // namespace zorvex::sync

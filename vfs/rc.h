#pragma once
// The remote-control calls of a VFS: "vfs/forget" (drop cached listings), "vfs/refresh" (re-read
// directories) and "vfs/poll-interval" (read or change the change-polling interval).
//
// addRC registers the three calls in the process-wide registry (fs/rc/registry.h) bound to one VFS;
// the registry keeps one call per path, so the VFS made last is the one the calls act on. The
// calls hold the VFS weakly: once it is gone they fail with "the VFS of this call no longer
// exists".
//
// Errors (returned as the call's error): "value must be string %q=%v", "unknown key %q",
// "invalid value %q=%v", "interval must be >= 0", a duration parse error wrapped with "parse
// duration", "invalid parameter: %s=%s", "poll-interval is not supported by this remote". In
// "vfs/refresh" the errors of single directories are reported in the result instead.
//
// Thread-safety: the calls run on any request task, concurrently with other users of the VFS,
// through the locking operations of the directory nodes. A "vfs/poll-interval" call with an
// interval blocks until the remote's polling task takes it or the timeout ends.
#include <memory>

#include "fs/rc/registry.h"

namespace zorvex::vfs {

class VFS;

// Registers the three calls for v.
void addRC(const std::shared_ptr<VFS>& v);
// The body of "vfs/poll-interval" for v.
rc::Func rcPollFunc(std::weak_ptr<VFS> v);

}  // namespace zorvex::vfs

#pragma once
// The `mount` command's FUSE layer: mounting a remote through libfuse's low-level interface,
// serving the adapters of fs.h to the kernel, and the loop of a running mount.
//
// A running mount: kernel mount, then the VFS (vfsflags::VFSFlagsOpt()), then the serving tasks,
// then readiness ("READY=1" to systemd when NOTIFY_SOCKET is set, and the report to the parent
// of a background mount). The signals are caught from before the kernel mount on, so one that comes
// while the mount is being set up unmounts it once it serves. SIGHUP flushes the directory cache; SIGINT or SIGTERM shut the VFS down
// and unmount (fusermount3 -u, whose output is the error when it fails, for example when the mount
// point is busy); an unmount from outside ends the mount too. Then "STOPPING=1", and SIGINT and
// SIGTERM get their default effect back. A readiness notice that cannot be sent (NOTIFY_SOCKET
// naming a socket that is not there) unmounts again and fails with "failed to notify systemd".
//
// Node ids: the root is the kernel's root id, every other node its VFS inode number plus one. The
// serving layer keeps each node the kernel knows of, with its lookup count, until the kernel
// forgets it. Open files and directories are numbers in the kernel's file handle, into a table the
// requests take their handle from (shared, for the request's whole length); a release takes it out.
// A flush reaches a file's handle only from the process that opened it.
//
// Thread-safety: Mount runs on the main thread; requests are served by a fixed number of tasks on
// the executor, each reading requests from the kernel and answering them.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/types.h"
#include "lib/errors/errors.h"
#include "vfs/vfs.h"

namespace zorvex::cmd::mount {

// Adds the `mount` command (mountlib::NewMountCommand with "mount" and Mount).
void Register();

// One mount option: a name and, for some, a value.
struct MountOption {
  std::string name;
  std::string value;
  friend bool operator==(const MountOption&, const MountOption&) = default;
};

// The mount options from the mount settings and the VFS flags, in this order: max_readahead
// (--max-read-ahead), subtype "zorvex", fsname (the device), volname; then nonempty, allow_other,
// allow_root, default_permissions, ro, writeback_cache, daemon_timeout (whole seconds) when their
// flags ask for them. Logs at ERROR "-o/--option not supported with this FUSE backend" when
// --option was given and "--fuse-flag not supported with this FUSE backend" when --fuse-flag was;
// their values are not used.
std::vector<MountOption> mountOptions(const std::string& device);

// The "-o" argument libfuse gets from the options: subtype, fsname, allow_other, allow_root,
// default_permissions and ro, comma-joined with "," and "\" in values escaped; the others are
// given to the kernel at initialisation (max_readahead, writeback_cache) or not used on Linux
// (volname, daemon_timeout; nonempty, as the kernel mounts over any directory).
std::string fuseOptionString(const std::vector<MountOption>& options);

// A mounted and serving file system.
struct Mounted {
  vfs::VFSPtr VFS;
  // Called once the serving ends; the serving error (none for an unmount).
  std::function<Error()> waitServe;
  // Waits (a bounded time) for the closes still uploading, unmounts the mount point, then shuts
  // the VFS down; the unmount helper's error. A busy mount point is detached instead (a lazy
  // unmount, no error), what is still open in it served for a bounded time.
  std::function<Error()> unmount;
  // Set by unmount when a detached mount still had open files at the end of that time: the
  // serving never ends by itself.
  std::shared_ptr<bool> abandoned = std::make_shared<bool>(false);
  // Readable (a byte) once the serving has ended.
  int serveDoneFd = -1;
};

// Mounts f on mountpoint and starts serving: DEBUG "Mounting on %q"; libfuse's error when it
// cannot mount (its own message, e.g. for allow_other with allow_root); the VFS is made only once
// the kernel mount exists; returns once the kernel has initialised the connection.
Result<Mounted> mount(const fs::FsPtr& f, const std::string& mountpoint);

// The mount function of the command: mount, signals, readiness, the loop. Errors: "failed to mount
// FUSE fs: %v", "failed to notify systemd: %v", "failed to umount FUSE fs: %v".
Error Mount(fs::FsPtr f, const std::string& mountpoint);

// Runs the system's FUSE unmount helper on mountpoint (with lazy, detaching it even while it is
// busy); its output in the error when it fails.
Error unmountHelper(const std::string& mountpoint, bool lazy = false);

}  // namespace zorvex::cmd::mount

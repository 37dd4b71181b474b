#pragma once
// The frame of the mount command: its flags and the process-wide mount settings they fill, the
// command body (argument and mount point checks, the volume name, background mode) and the helpers
// it uses. The FUSE layer (cmd/mount) gives the frame its mount function through NewMountCommand,
// so this package knows nothing of FUSE.
//
// The command body, given "remote:path /path/to/mountpoint":
//   1. exactly two arguments (cmd::CheckArgs);
//   2. with --daemon, the configuration key is handed on to the background child (fs/config);
//   3. the remote as a directory (cmd::newFsDir);
//   4. a local remote whose root overlaps the mount point is refused;
//   5. --stats given: the periodic statistics run while the body runs;
//   6. unless --allow-non-empty, the mount point must be an empty directory;
//   7. the volume name (see volumeName) is written back into Opt().VolumeName;
//   8. with --daemon, startBackgroundMode: the parent ends here (status 0 only once the child
//      reported that the mount serves);
//   9. the mount function; it returns once the file system is unmounted.
// Failures of steps 4, 6 and 9 write "Fatal error: %v" through the standard line logger and end
// the process with status 1 without the exit handlers.
//
// Thread-safety: the settings are written by flag parsing and by the command body on the main
// thread before the mount function runs; afterwards they are only read.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/sizesuffix.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::mountlib {

// The mount settings, one per flag of the command.
struct Options {
  bool DebugFUSE = false;                                          // --debug-fuse
  bool AllowNonEmpty = false;                                      // --allow-non-empty
  bool AllowRoot = false;                                          // --allow-root
  bool AllowOther = false;                                         // --allow-other
  bool DefaultPermissions = false;                                 // --default-permissions
  bool WritebackCache = false;                                     // --write-back-cache
  fs::SizeSuffix MaxReadAhead = 128 * 1024;                        // --max-read-ahead
  std::chrono::nanoseconds AttrTimeout = std::chrono::seconds(1);  // --attr-timeout
  std::vector<std::string> ExtraOptions;                           // --option, -o
  std::vector<std::string> ExtraFlags;                             // --fuse-flag
  bool Daemon = false;                                             // --daemon
  std::string VolumeName;                                          // --volname
  std::chrono::nanoseconds DaemonTimeout{0};                       // --daemon-timeout
};

// The process-wide mount settings (never destroyed).
Options& Opt();

// Mounts f on mountpoint and returns once it is unmounted; the error of a failed mount or unmount.
using MountFn = std::function<Error(fs::FsPtr f, const std::string& mountpoint)>;

// Makes the command "<word> remote:path /path/to/mountpoint" with the mount flags and the VFS
// flags, adds it to the root command and returns it (owned by the command tree, never destroyed).
// Marked long-running: a signal before the mount serves ends the process with status 0.
command::Command* NewMountCommand(std::string_view word, MountFn mount);

// Refuses a mount point and a directory to be mounted that contain one another:
//   "mount point %q and directory to be mounted %q mustn't overlap" (the canonical paths: symbolic
// links resolved, absolute, with a trailing "/"; a path that cannot be resolved is used as given).
Error checkMountpointOverlap(const std::string& root, const std::string& mountpoint);

// Nothing when mountpoint is an empty directory. Errors:
//   "Can not open: <mountpoint>: <cause>" when it cannot be opened;
//   "Directory is not empty: <mountpoint> If you want to mount it anyway use: --allow-non-empty
//   option" when it holds an entry (hidden ones count), with ": <cause>" when reading it failed
//   (a mount point that is not a directory).
Error checkMountEmpty(const std::string& mountpoint);

// The volume name: given, or when empty name ":" root; then every ":" and "/" becomes a blank and
// Unicode white space is trimmed from both ends ("drive" and "media/films" give "drive media
// films").
std::string volumeName(std::string given, const std::string& name, const std::string& root);

// Background mode. In the parent it starts the same program again with the same arguments and
// environment, in a new session, standard streams on the null device, and a report channel whose
// descriptor the child finds in the environment. The parent then waits (at most
// kDaemonReadyTimeout) until the child reports that the mount serves (ReportReady) or fails: the
// child's log lines up to then come over the channel. The parent removes the configuration key's
// hand-over file (fs/config) when the child has reported, either way. Ready: returns true and the
// parent ends with status 0. Failed (the child ended or timed out; a late child is sent SIGTERM):
// the child's lines are written to standard error, then "Fatal error: %v" with "background mount
// failed" (and the child's exit status or the time-out), status 1. A failure to start the child:
// its error through the standard line logger, status 1.
// In the child it returns false (once it has set up the report channel).
bool startBackgroundMode();

// How long the parent of a background mount waits for its child's report.
inline constexpr std::chrono::seconds kDaemonReadyTimeout{60};

// Called by the mount function once the mount serves: in a background child it tells the waiting
// parent and closes the report channel; elsewhere it does nothing. Safe to call more than once.
void ReportReady();

// Writes "Fatal error: %v" with err through the standard line logger and ends the process with
// status 1 without running the exit handlers.
[[noreturn]] void fatal(const Error& err);

}  // namespace zorvex::cmd::mountlib

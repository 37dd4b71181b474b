/*
 * Runs a mount command either in the foreground or as a parent and child pair. runBody checks the
 * arguments and the mount point, fills in the volume name and calls the mount function it was
 * given. With the daemon flag, parent and child both go through runBody: the parent gets as far as
 * startBackgroundMode, starts the child and waits on a socket, while the child passes through and
 * mounts. The child finds that socket through an environment variable, copies its log lines into
 * it and ends the copying with a mark sent by ReportReady. The settings in Opt and the channel
 * state in Report are shared by the whole process, and setUpChildReport has to run before anything
 * whose failure the parent should show.
 */
#include "cmd/mountlib/mountlib.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/config/config.h"
#include "fs/config/flags/flags.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"
#include "lib/process/process.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"
#include "vfs/options.h"
#include "vfs/vfsflags/vfsflags.h"

// spawnChild copies this list to build the child's environment.
extern char** environ;

namespace zorvex::cmd::mountlib {
namespace {

// The environment variable that tells a background child the descriptor of its report channel.
constexpr const char* kReportFdEnv = "_ZORVEX_DAEMON_REPORT_FD";
// The descriptor the child finds its report channel on.
constexpr int kChildReportFd = 3;
// What the child sends once the mount serves; a NUL byte never occurs in a log line.
constexpr std::string_view kReadyMark{"\0READY\n", 7};

// Works on its own copy of the string, so callers can chain calls by moving the result in, as
// volumeName does.
std::string replaceAll(std::string s, char from, char to) {
  for (char& c : s) {
    if (c == from) c = to;
  }
  return s;
}

// The text is a format string, so a literal percent sign is doubled: "100%%" prints as "100%". The
// VFS help is appended after formatting, so percent signs in it are not taken for verbs.
std::string longHelp(std::string_view w) {
  const std::string word(w);
  return gofmt::Sprintf(R"(
zorvex %s allows Linux, FreeBSD, macOS and Windows to
mount any of zorvex's cloud storage systems as a file system with
FUSE.

First set up your remote using `zorvex config`.  Check it works with `zorvex ls` etc.

Start the mount like this

    zorvex %s remote:path/to/files /path/to/local/mount

Or on Windows like this where X: is an unused drive letter

    zorvex %s remote:path/to/files X:

When the program ends, either via Ctrl+C or receiving a SIGINT or SIGTERM signal,
the mount is automatically stopped.

The umount operation can fail, for example when the mountpoint is busy.
When that happens, it is the user's responsibility to stop the mount manually with

    # Linux
    fusermount -u /path/to/local/mount
    # OS X
    umount /path/to/local/mount

### Installing on Windows

To run zorvex %s on Windows, you will need to
download and install [WinFsp](http://www.secfs.net/winfsp/).

#### Windows caveats

Note that drives created as Administrator are not visible by other
accounts (including the account that was elevated as
Administrator). So if you start a Windows drive from an Administrative
Command Prompt and then try to access the same drive from Explorer
(which does not run as Administrator), you will not be able to see the
new drive.

The easiest way around this is to start the drive from a normal
command prompt. It is also possible to start a drive from the SYSTEM
account so that it is visible to all users.

### Limitations

Without the use of "--vfs-cache-mode" this can only write files
sequentially, it can only seek when reading.  This means that many
applications won't work with their files on a zorvex mount without
"--vfs-cache-mode writes" or "--vfs-cache-mode full".  See the [File
Caching](#file-caching) section for more info.

The bucket based remotes (eg Swift, S3, Google Compute Storage, B2,
Hubic) won't work from the root - you will need to specify a bucket,
or a path within the bucket.  So `swift:` won't work whereas
`swift:bucket` will as will `swift:bucket/path`.
None of these support the concept of directories, so empty
directories will have a tendency to disappear once they fall out of
the directory cache.

Only supported on Linux, FreeBSD, OS X and Windows at the moment.

### zorvex %s vs zorvex sync/copy

File systems expect things to be 100%% reliable, whereas cloud storage
systems are a long way from 100%% reliable. The zorvex sync/copy
commands cope with this with lots of retries.  However zorvex %s
can't use retries in the same way without making local copies of the
uploads. Look at the [file caching](#file-caching)
for solutions to make %s more reliable.

### Attribute caching

You can use the flag --attr-timeout to set the time the kernel caches
the attributes (size, modification time etc) for directory entries.

The default is "1s" which caches files just long enough to avoid
too many callbacks to zorvex from the kernel.

In theory 0s should be the correct value for filesystems which can
change outside the control of the kernel. However this causes quite a
few problems such as
high memory use,
problems serving files with Samba
and excessively long directory listings.

The kernel can cache the info about a file for the time given by
"--attr-timeout". You may see corruption if the remote file changes
length during this window.  It will show up as either a truncated file
or a file with garbage on the end.  With "--attr-timeout 1s" this is
very unlikely but not impossible.  The higher you set "--attr-timeout"
the more likely it is.  The default setting of "1s" is the lowest
setting which mitigates the problems above.

If you set it higher ('10s' or '1m' say) then the kernel will call
back to zorvex less often making it more efficient, however there is
more chance of the corruption issue above.

This is the same as setting the attr_timeout option in mount.fuse.

### Filters

Note that all the zorvex filters can be used to select a subset of the
files to be visible in the mount.

### systemd

When running zorvex %s as a systemd service, it is possible
to use Type=notify. In this case the service will enter the started state
after the mountpoint has been successfully set up.
Units having the zorvex %s service specified as a requirement
will see all files and folders immediately in this mode.

### chunked reading ###

--vfs-read-chunk-size will enable reading the source objects in parts.
This can reduce the used download quota for some remotes by requesting only chunks
from the remote that are actually read at the cost of an increased number of requests.

When --vfs-read-chunk-size-limit is also specified and greater than --vfs-read-chunk-size,
the chunk size for each open file will get doubled for each chunk read, until the
specified value is reached. A value of -1 will disable the limit and the chunk size will
grow indefinitely.

With --vfs-read-chunk-size 100M and --vfs-read-chunk-size-limit 0 the following
parts will be downloaded: 0-100M, 100M-200M, 200M-300M, 300M-400M and so on.
When --vfs-read-chunk-size-limit 500M is specified, the result would be
0-100M, 100M-300M, 300M-700M, 700M-1200M, 1200M-1700M and so on.

Chunked reading will only work with --vfs-cache-mode < full, as the file will always
be copied to the vfs cache before opening with --vfs-cache-mode full.
)",
                        word, word, word, word, word, word, word, word, word, word) +
         std::string(vfs::VFSHelp);
}

// ---- The background child's report channel ----

struct ChildReport {
  // Held by setUpChildReport and ReportReady while they switch the logger's output, so that the
  // descriptor and the saved output change together.
  std::mutex mu;
  // -1 means that no channel is open: in the parent, in a foreground mount, and in the child again
  // after ReportReady.
  int fd = -1;
  std::function<void(std::string_view)> saved;  // the line logger's output before the tee
};

// The object is left allocated for good, so code that still runs while the process exits can lock
// the mutex without meeting a destroyed one.
ChildReport& Report() {
  static ChildReport* r = new ChildReport();
  return *r;
}

// A stream socket may take only part of the data, so the loop drops what was sent and goes on with
// the rest. MSG_NOSIGNAL turns a write to a parent that has gone into an error instead of a
// SIGPIPE that would end the child. On such an error the remaining data is dropped without a word,
// so logging goes on locally.
void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// In a background child: every line of the standard line logger also goes to the parent until
// the mount serves, so that the parent can show why the child failed.
void setUpChildReport() {
  // The variable is read once and then removed, so programs the child starts later do not take
  // themselves for background children. A second call therefore returns here, which lets both
  // runBody and startBackgroundMode call this.
  const char* v = ::getenv(kReportFdEnv);
  if (v == nullptr) return;
  const int fd = std::atoi(v);
  ::unsetenv(kReportFdEnv);
  // Close-on-exec is set again because the descriptor had to survive the exec that started this
  // child. Without it a program started from here would hold the channel open, and the parent
  // would not see it close when the child dies.
  if (fd < 0) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ChildReport& r = Report();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.fd >= 0) return;
  r.fd = fd;
  r.saved = stdlog::GetOutput();
  // The closure gets its own copies of the old output and the descriptor, so writing a line needs
  // neither the shared state nor its mutex.
  auto saved = r.saved;
  stdlog::SetOutput([fd, saved](std::string_view line) {
    saved(line);
    sendAll(fd, line);
  });
}

// Two tests are needed because setUpChildReport removes the variable: before that call the
// variable tells, afterwards the open descriptor does. In runBody the channel is already set up
// when startBackgroundMode asks, so there the second test answers.
bool isChild() { return ::getenv(kReportFdEnv) != nullptr || Report().fd >= 0; }

// The process's own arguments, as the kernel keeps them.
std::vector<std::string> ownArgs() {
  // The kernel ends each argument with a NUL byte. Going from NUL to NUL keeps empty arguments:
  // "a", NUL, NUL, "b", NUL gives "a", "" and "b". If the file cannot be read the list is empty,
  // which spawnChild treats as an error.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// The parent removes the configuration key's hand-over file: the child may have died before
// reading it, and the key must not stay behind in the temporary directory.
void removeKeyHandover() {
  if (const char* path = ::getenv("_ZORVEX_CONFIG_KEY_FILE"); path != nullptr && *path != '\0') {
    // ENOENT is no failure here: the file is already gone, which is all that is wanted. Other
    // errors are logged and do not change the outcome of the mount.
    if (::unlink(path) != 0 && errno != ENOENT) {
      fs::Errorf(nullptr, "failed to remove the configuration key's hand-over file: %v",
                 errors::NewPathError("remove", path, errors::Errno(errno)));
    }
  }
}

// Starts the child; its pid, and in *parent_fd the parent's end of the report channel.
Result<pid_t> spawnChild(int* parent_fd) {
  // sv[0] stays with the parent and sv[1] goes to the child. Both are made close-on-exec, so only
  // the copy placed on kChildReportFd gets into the new program.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return Errorf("failed to make the report channel: %v", errors::Errno(errno));
  }
  std::vector<std::string> args = ownArgs();
  if (args.empty()) {
    ::close(sv[0]);
    ::close(sv[1]);
    return errors::New("failed to read the program's arguments");
  }
  std::vector<std::string> env;
  // An inherited entry for the report descriptor is left out, so that the one added below is the
  // only one and the child cannot pick up a stale number.
  for (char** e = environ; *e != nullptr; e++) {
    if (std::string_view(*e).starts_with(std::string(kReportFdEnv) + "=")) continue;
    env.emplace_back(*e);
  }
  env.push_back(gofmt::Sprintf("%s=%d", kReportFdEnv, kChildReportFd));

  // The child's end is moved above the standard descriptors so that dup2 onto kChildReportFd
  // always makes a new descriptor (which does not keep close-on-exec).
  int child_end = ::fcntl(sv[1], F_DUPFD_CLOEXEC, 10);
  ::close(sv[1]);
  if (child_end < 0) {
    ::close(sv[0]);
    return Errorf("failed to make the report channel: %v", errors::Errno(errno));
  }
  // Starting /proc/self/exe runs the very program that is running now, even if its first argument
  // is a relative name or one found through PATH. The arguments are passed on unchanged, daemon
  // flag included, so the child takes the same way through runBody and only the environment tells
  // it apart.
  Result<process::Child> child =
      process::Start({.argv = std::move(args), .program = "/proc/self/exe", .fds = {{child_end, kChildReportFd}},
                      .new_session = true, .env = std::move(env)});
  ::close(child_end);
  // The parent's copy of the child's end is closed by now, on success and failure alike. If it
  // stayed open, the parent would hold the channel open itself and waitForChild would never read
  // an end of file when the child dies.
  if (!child.ok()) {
    ::close(sv[0]);
    return Errorf("failed to start the background process: %v", child.error().node()->Next());
  }
  *parent_fd = sv[0];
  // The daemon outlives us; waitForChild reaps it only when it fails.
  return child->Release();
}

// Waits for the child's report. Returns nothing when the mount serves; else why it did not, with
// the child's lines in *lines.
Error waitForChild(int fd, pid_t pid, std::string* lines) {
  // The deadline is fixed once on the steady clock, so neither a stream of log lines nor a change
  // of the system time can prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + kDaemonReadyTimeout;
  std::string got;
  while (true) {
    // The search covers everything received so far, since the mark may arrive split over two
    // reads. It also comes before the deadline check, so a mark that came with the last read still
    // counts as success.
    if (got.find(kReadyMark) != std::string::npos) {
      *lines = got.substr(0, got.find(kReadyMark));
      return Error();
    }
    // The cast cuts off fractions, so less than one whole millisecond left counts as zero and ends
    // the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      *lines = got;
      ::kill(pid, SIGTERM);
      return Errorf("background mount failed: no report that the mount serves within %v",
                    std::chrono::nanoseconds(kDaemonReadyTimeout));
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes back to the top, where the deadline check decides.
    if (n <= 0) continue;
    char buf[4096];
    ssize_t r = ::read(fd, buf, sizeof(buf));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      got.append(buf, static_cast<size_t>(r));
      continue;
    }
    // The channel closed without the mark: the child has ended (or closed it while failing).
    *lines = got;
    int status = 0;
    pid_t w = -1;
    // The channel can close shortly before the child can be reaped, so its status is asked for up
    // to 100 times, 50 ms apart, about five seconds in all. waitpid gives 0 while the child still
    // runs; any other result ends the loop. A child that outlasts this gets the plain message
    // without a status.
    for (int i = 0; i < 100; i++) {
      w = ::waitpid(pid, &status, WNOHANG);
      if (w != 0) break;
      ::usleep(50 * 1000);
    }
    if (w == pid && WIFEXITED(status)) {
      return Errorf("background mount failed: exit status %d", WEXITSTATUS(status));
    }
    if (w == pid && WIFSIGNALED(status)) {
      return Errorf("background mount failed: ended by signal %d", WTERMSIG(status));
    }
    return errors::New("background mount failed");
  }
}

void runBody(command::Command& c, const std::vector<std::string>& args, const MountFn& mount) {
  CheckArgs(2, 2, c, args);
  Options& opt = Opt();
  if (opt.Daemon) {
    // This comes before the remote is made, so that log lines about a bad remote or mount point
    // already reach the parent.
    setUpChildReport();
    config::SetPassConfigKeyForDaemonization(true);
  }
  fs::FsPtr f = newFsDir(args[0]);
  const std::string mountpoint = args[1];
  // Only for a local remote is the root a path on this machine that can be compared with the mount
  // point. For other remotes the root is a path in the remote's own storage.
  if (f->Name().empty() || f->Name() == "local") {
    if (Error err = checkMountpointOverlap(f->Root(), mountpoint)) fatal(err);
  }
  StopFunc stop_stats;
  if (ShowStats()) stop_stats = StartStats();
  // Stops the statistics on every return from this function, including the parent's early one
  // below. It holds a reference, so it must be declared after stop_stats: it is then destroyed
  // first, while the function it calls still exists.
  struct StopOnReturn {
    StopFunc& stop;
    ~StopOnReturn() {
      if (stop) stop();
    }
  } stop_on_return{stop_stats};
  if (!opt.AllowNonEmpty) {
    if (Error err = checkMountEmpty(mountpoint)) fatal(err);
  }
  // The child does not inherit this result. It starts from the original flags and works the name
  // out again by the same steps.
  opt.VolumeName = volumeName(opt.VolumeName, f->Name(), f->Root());
  // True is returned only in a parent whose child reported ready, and that parent must not mount
  // as well. The checks above have then run in the parent first, so a mount point that is not
  // empty is refused before a child is started.
  if (opt.Daemon && startBackgroundMode()) return;
  if (Error err = mount(f, mountpoint)) fatal(err);
}

// The result is absolute and ends in "/", which lets checkMountpointOverlap compare whole path
// components by prefix: "/data/" is no prefix of "/database/", whereas "/data" would be one of
// "/database".
std::string canonical(const std::string& path) {
  std::string p = path;
  // realpath fails for a path that does not exist, and p then keeps the text as given. The buffer
  // it returns is malloc'ed and belongs to the caller.
  if (char* real = ::realpath(p.c_str(), nullptr); real != nullptr) {
    p = real;
    std::free(real);
  }
  // Reached with a relative path only when realpath failed. With the working directory "/home/u",
  // a missing "mnt" becomes "/home/u/mnt/" in the end; "." and ".." in such a path stay as they
  // are.
  if (!p.starts_with("/")) {
    if (char* cwd = ::getcwd(nullptr, 0); cwd != nullptr) {
      std::string base = cwd;
      std::free(cwd);
      if (!base.ends_with("/")) base += "/";
      p = base + p;
    }
  }
  if (!p.ends_with("/")) p += "/";
  return p;
}

}  // namespace

// The flags are bound directly to the fields of this one object, so a value parsed from the
// command line and the volume name written by runBody are seen through the same reference.
Options& Opt() {
  static Options* o = new Options();
  return *o;
}

void fatal(const Error& err) { stdlog::Fatalf("Fatal error: %v", err); }

// The mount function is moved into the command's Run closure and so lives as long as the command
// does.
command::Command* NewMountCommand(std::string_view word, MountFn mount) {
  auto* cmd = new command::Command(command::CommandInfo{
      .Use = std::string(word) + " remote:path /path/to/mountpoint",
      .Short = "Mount the remote as file system on a mountpoint.",
      .Long = longHelp(word),
      .Annotations = {{kLongRunningAnnotation, "true"}},
      .Run = [mount = std::move(mount)](command::Command& c,
                                        const std::vector<std::string>& args) { runBody(c, args, mount); },
  });
  // Flags take their defaults from the present contents of Opt(), so the initial values in the
  // struct are the only place to change them. Commands made under different words share these
  // settings.
  Options& o = Opt();
  flags::FlagSet* fl = cmd->Flags();
  envflags::BoolVarP(fl, &o.DebugFUSE, "debug-fuse", "", o.DebugFUSE, "Debug the FUSE internals - needs -v.");
  envflags::BoolVarP(fl, &o.AllowNonEmpty, "allow-non-empty", "", o.AllowNonEmpty,
                     "Allow mounting over a non-empty directory.");
  envflags::BoolVarP(fl, &o.AllowRoot, "allow-root", "", o.AllowRoot, "Allow access to root user.");
  envflags::BoolVarP(fl, &o.AllowOther, "allow-other", "", o.AllowOther, "Allow access to other users.");
  envflags::BoolVarP(fl, &o.DefaultPermissions, "default-permissions", "", o.DefaultPermissions,
                     "Makes kernel enforce access control based on the file mode.");
  envflags::BoolVarP(fl, &o.WritebackCache, "write-back-cache", "", o.WritebackCache,
                     "Makes kernel buffer writes before sending them to zorvex. Without this, writethrough caching "
                     "is used.");
  envflags::FVarP(fl, &o.MaxReadAhead, "max-read-ahead", "",
                  "The number of bytes that can be prefetched for sequential reads.");
  envflags::DurationVarP(fl, &o.AttrTimeout, "attr-timeout", "", o.AttrTimeout,
                         "Time for which file/directory attributes are cached.");
  envflags::StringArrayVarP(fl, &o.ExtraOptions, "option", "o", o.ExtraOptions,
                            "Option for libfuse/WinFsp. Repeat if required.");
  envflags::StringArrayVarP(fl, &o.ExtraFlags, "fuse-flag", "", o.ExtraFlags,
                            "Flags or arguments to be passed direct to libfuse/WinFsp. Repeat if required.");
  envflags::BoolVarP(fl, &o.Daemon, "daemon", "", o.Daemon, "Run mount as a daemon (background mode).");
  envflags::StringVarP(fl, &o.VolumeName, "volname", "", o.VolumeName,
                       "Set the volume name (not supported by all OSes).");
  envflags::DurationVarP(fl, &o.DaemonTimeout, "daemon-timeout", "", o.DaemonTimeout,
                         "Time limit for zorvex to respond to kernel (not supported by all OSes).");
  vfs::vfsflags::AddFlags(fl);
  RootCommand().AddCommand(cmd);
  return cmd;
}

Error checkMountpointOverlap(const std::string& root, const std::string& mountpoint) {
  const std::string a = canonical(mountpoint);
  const std::string b = canonical(root);
  // Both directions are tested, as either may lie inside the other: mount point "/mnt/x/" with
  // root "/mnt/" is refused by the first test, the reverse by the second. Equal paths are refused
  // too.
  if (a.starts_with(b) || b.starts_with(a)) {
    return Errorf("mount point %q and directory to be mounted %q mustn't overlap", a, b);
  }
  return Error();
}

Error checkMountEmpty(const std::string& mountpoint) {
  int fd = ::open(mountpoint.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errors::Wrap(errors::NewPathError("open", mountpoint, errors::Errno(errno)), "Can not open: " + mountpoint);
  }
  const std::string not_empty =
      "Directory is not empty: " + mountpoint + " If you want to mount it anyway use: --allow-non-empty option";
  // On success the stream owns the descriptor, and closedir closes it; only when this fails does
  // the descriptor have to be closed by hand. A regular file gets this far, because opening it for
  // reading works, and fails here as not being a directory.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // The cause is built before the descriptor is closed, because close may overwrite errno.
    Error cause = errors::NewPathError("readdirent", mountpoint, errors::Errno(errno));
    Error result = errors::Wrap(cause, not_empty);
    ::close(fd);
    return result;
  }
  Error result;
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = errors::Wrap(errors::NewPathError("readdirent", mountpoint, errors::Errno(errno)), not_empty);
      break;
    }
    const std::string_view name = e->d_name;
    // Every directory lists these two, so they do not count. The first other name settles the
    // answer and the rest is not read.
    if (name == "." || name == "..") continue;
    result = errors::New(not_empty);
    break;
  }
  // A failure to close is reported only if nothing was found before, so it cannot hide the more
  // useful message.
  if (::closedir(d) != 0 && !result) result = errors::NewPathError("close", mountpoint, errors::Errno(errno));
  return result;
}

// The replacements also apply to a name given by the user: "a/b" becomes "a b". Trimming comes
// last because the replacements can leave blanks at the ends: an empty name with root "/data"
// gives ":/data", then two blanks and "data", and finally "data".
std::string volumeName(std::string given, const std::string& name, const std::string& root) {
  if (given.empty()) given = name + ":" + root;
  given = replaceAll(std::move(given), ':', ' ');
  given = replaceAll(std::move(given), '/', ' ');
  return std::string(strings::TrimUnicodeSpace(given));
}

bool startBackgroundMode() {
  if (isChild()) {
    setUpChildReport();
    return false;
  }
  int fd = -1;
  auto pid = spawnChild(&fd);
  if (!pid.ok()) stdlog::Fatalf("%v", pid.error());
  std::string lines;
  Error err = waitForChild(fd, *pid, &lines);
  ::close(fd);
  // Done only after the wait, since removing the file earlier could take it away before the child
  // has read it.
  removeKeyHandover();
  if (!err) return true;
  // The child's lines are shown only on failure; when the mount serves they are dropped. They are
  // flushed before the fatal message so that the cause comes first.
  if (!lines.empty()) {
    std::fwrite(lines.data(), 1, lines.size(), stderr);
    std::fflush(stderr);
  }
  fatal(err);
}

// Under the lock the first call does the work and sets the descriptor to -1, so later calls return
// at the check.
void ReportReady() {
  ChildReport& r = Report();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.fd < 0) return;
  // The old output is put back before the mark is sent and the descriptor closed. Lines logged
  // from then on no longer go to the channel, whose descriptor number may soon belong to another
  // file.
  stdlog::SetOutput(r.saved);
  sendAll(r.fd, kReadyMark);
  ::close(r.fd);
  r.fd = -1;
}

}  // namespace zorvex::cmd::mountlib

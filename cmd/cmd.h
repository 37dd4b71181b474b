#pragma once
// The command line: the root command, the program's start-up, and the frame every command runs in.
//
// A command package builds its `command::Command` once (a function-local static) and adds it to
// RootCommand() from its registration function, which cmd/all calls before Main. Its run function
// is written against the frame:
//
//   void Run(command::Command& c, const std::vector<std::string>& args) {
//     cmd::CheckArgs(2, 2, c, args);
//     auto [src, dst] = cmd::NewFsSrcDst(args);
//     cmd::Run(true, true, c, [&] { return sync::CopyDir(Context(), dst, src, false); });
//   }
//
// Start-up (Main): the global, filter and remote-control flags are registered on the global flag
// set, every backend option becomes a flag, the parser picks the command, initConfig applies the
// flags (logging, global settings, the active filter, profiling, the statistics unit), and the
// command runs. How the process ends:
//   - a command whose run function returns: the root's post-run hook runs the exit handlers and
//     Main returns (exit status 0);
//   - through resolveExitCode (Run, CheckArgs, runRoot): the exit handlers run, then the process
//     exits with the status of the error's class (0 none, 1 usage and other errors, 2
//     uncategorised, 3 directory not found, 4 file not found, 5 retryable, 6 not to be retried,
//     7 fatal, 8 transfer limit reached);
//   - a fatal end (remote functions, start-up failures, parser errors): one line through the
//     standard line logger and exit status 1 at once, without the exit handlers.
//
// Thread-safety: everything here runs on the main thread, except that the body given to Run may
// start workers of its own and the statistics task of StartStats or the progress display runs
// beside it.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace re2 {
class RE2;
}

namespace zorvex::cmd {

// ---- The root command and start-up ----

// The command at the top of the tree ("zorvex"); every command is added to it. Made on first use,
// never destroyed.
command::Command& RootCommand();

// The program's entry: argv as main received it. Returns after a successful command; every other
// ending exits the process from inside.
void Main(int argc, char** argv);

// Writes the three version lines to standard output:
//   zorvex v1.49.4
//   - os/arch: linux/amd64
//   - compiler: g++ 12.2.0
void ShowVersion();

// Makes one global flag for every option of every registered backend (see the .cpp for the
// naming rules); a name already taken logs "Not adding duplicate flag --%s" at ERROR and is
// skipped. Fills backendFlagNames().
void AddBackendFlags();

// Registers the global, filter and remote-control flags, the root's run function, --version,
// the usage layout, the help commands and initConfig. Called once by Main.
void setupRootCommand(command::Command& root);

// The start-up step after parsing and before the command's code (registered with
// command::OnInitialize): logging, the global settings, the active filter ("Failed to load
// filters: %v"), the remote-control server, --cpuprofile, --memprofile and --stats-unit.
void initConfig();

// The root's run function: --version prints the version; otherwise the root's usage, plus
// "Command not found." on standard error when arguments were given; ends through resolveExitCode.
[[noreturn]] void runRoot(command::Command& cmd, const std::vector<std::string>& args);

// The names (without dashes) of the flags AddBackendFlags made.
std::set<std::string>& backendFlagNames();

// Set by the `flags` help command when given a pattern: both flag sections then list only the
// flags whose names it matches. Null when not set. Owned here.
const re2::RE2* flagsFilterRegexp();

// Set by the documentation generator before it runs `help flags`, which then renders the Markdown
// page of global flags instead of the usage.
extern bool GeneratingDocs;

// The usage layout of every command, and the Markdown page of global flags.
const std::string& usageTemplate();
const std::string& globalFlagsDocTemplate();

// Annotation key of a command whose ordinary end is a signal (a server or a mount): when the
// command runs, SIGINT and SIGTERM end the process with status 0 after the exit handlers.
inline constexpr const char* kLongRunningAnnotation = "zorvex.long-running";

// Annotation key of a command whose arguments may be secrets (passwords to obscure or reveal,
// client secrets): the DEBUG lines that show the command line at start and end then show "***" in
// place of every word that is neither a flag (a word beginning with "-", before any "--") nor one
// of the command's own words, and of the value of every "--name=value", so that a password never
// reaches a log file or the system log. Flag values given as separate words are hidden too, as the
// words alone do not tell them from arguments.
inline constexpr const char* kSecretArgsAnnotation = "zorvex.secret-args";

// The command line as the start and end DEBUG lines show it: the process arguments, with the
// words kSecretArgsAnnotation hides replaced when the command being run carries it, and for every
// command the value of each flag marked Secret (passwords of backends, --rc-pass, --pass, ...)
// replaced by "***", in every form: "--name value", "--name=value", "-x value", "-xvalue",
// "-x=value". An argument "key=value" whose key names a secret (see envflags::IsSecretFlagName)
// or is a backend's secret option (fs::IsSecretOptionName: "key", "sas_url") shows "key=***".
std::vector<std::string> loggedArgs();

// ---- The command frame ----

// The error values of the frame, compared by identity.
Error errorCommandNotFound();     // "command not found", status 1
Error errorUncategorized();       // "uncategorized error", status 2
Error errorNotEnoughArguments();  // "not enough arguments", status 1
Error errorTooManyArguments();    // "too many arguments", status 1

// A command's work: returns nil on success.
using Body = std::function<Error()>;
// Ends a display task and waits until it has written its last output.
using StopFunc = std::function<void()>;

// Remote functions: each turns remote strings as the user typed them ("remote:path", a local path)
// into remotes, through the process-wide remote cache (the same string gives the same remote).
// None returns an error: a failure is counted in the global statistics and ends the process
// fatally (exit status 1, no exit handlers) with
//   "Failed to create file system for %q: %v"
// unless said otherwise below.

// A remote and, when the string named a file, the file's name (the remote is then rooted at the
// file's directory).
struct FsAndLeaf {
  fs::FsPtr fs;
  std::string leaf;
};
struct SrcDst {
  fs::FsPtr src;
  fs::FsPtr dst;
};
struct SrcFileDst {
  fs::FsPtr src;
  std::string srcFileName;  // empty when the source is a directory
  fs::FsPtr dst;
};
struct SrcDstFiles {
  fs::FsPtr src;
  std::string srcFileName;  // empty when the source is a directory
  fs::FsPtr dst;
  std::string dstFileName;  // empty when the source is a directory
};

// The remote for the string; a string naming a file gives the remote of its directory and the
// file's name.
FsAndLeaf NewFsFile(const std::string& remote);
// NewFsFile, and when the string named a file, the active filter is limited to that one file.
// Fatal when filter rules are in force ("Can't limit to single files when using filters: %v") or
// the file cannot be added ("Failed to limit to single file %q: %v").
FsAndLeaf newFsFileAddFilter(const std::string& remote);
// The remote for the string, which must be a directory (a file is an error too).
fs::FsPtr newFsDir(const std::string& remote);
// args[0] through newFsFileAddFilter.
fs::FsPtr NewFsSrc(const std::vector<std::string>& args);
// args[0] through newFsDir.
fs::FsPtr NewFsDir(const std::vector<std::string>& args);
// args[0] through newFsFileAddFilter, args[1] through newFsDir.
SrcDst NewFsSrcDst(const std::vector<std::string>& args);
// args[0] through NewFsFile, args[1] through newFsDir.
SrcFileDst NewFsSrcFileDst(const std::vector<std::string>& args);
// For commands that copy or move to a named file: args[0] through newFsFileAddFilter; a directory
// source makes args[1] the destination directory, a file source makes args[1] the destination
// file (its directory, "." for a bare name, becomes the remote; a name ending in "/" is fatal:
// "%q is a directory"). Fatal when args[1] names a file while the source is not one: "Source
// doesn't exist or is a directory and destination is a file"; other failures: "Failed to create
// file system for destination %q: %v".
SrcDstFiles NewFsSrcDstFiles(const std::vector<std::string>& args);
// args[0] as a destination file: its directory ("." for a bare name) through newFsDir and its
// name. A name ending in "/" is fatal: "%q is a directory".
FsAndLeaf NewFsDstFile(const std::vector<std::string>& args);

// Checks the number of arguments left after the flags. Outside [min, max] it prints the command's
// usage (to its output, standard error by default), then on its error output
//   "Command %s needs %d arguments minimum: you provided %d non flag arguments: %q"
// (or "... maximum ...") and a newline, and ends through resolveExitCode with
// errorNotEnoughArguments / errorTooManyArguments (status 1). Within the bounds it does nothing.
void CheckArgs(int min, int max, command::Command& cmd, const std::vector<std::string>& args);

// Whether --stats was given on the command line (a value from the environment does not count).
bool ShowStats();

// Starts the periodic statistics: every --stats interval the statistics of the global group are
// logged at --stats-log-level (when the log level allows it). With an interval of 0 or less nothing
// is started. The stop function may be called more than once.
StopFunc StartStats();

// The live progress display of --progress: the statistics block of the global group, redrawn in
// place at the bottom of the terminal on standard output every 500ms (every --stats interval when
// --stats was given on the command line), with log lines printed above it (unless logging goes to
// a log file or the system log). The stop function draws the final block, ends it with a line
// feed, restores the previous log output and waits until all that is done.
StopFunc startProgress();

// Runs body, retrying and reporting (the returned error and every error counted in the global
// statistics group while it runs make an attempt fail):
//   - up to --retries attempts (at least one: a value below 1 still runs the body once) while
//     `retry` is set, no fatal error was counted and some counted error may be retried; a
//     retry-after time of a service is waited for; --retries-sleep pauses between attempts;
//   - the statistics are shown periodically when showStats is set or --stats was given, or the
//     progress display with --progress;
//   - on failure "Failed to %s: %v" (or "Failed to %s with %d errors: last error was: %v") through
//     the standard line logger, then resolveExitCode;
//   - the final statistics when showStats is set and there were errors or --stats is positive.
// Returns only when the command succeeded.
void Run(bool retry, bool showStats, command::Command& cmd, const Body& body);

// Runs write with the command's standard output behind a buffer, flushed at the end, as the
// listing commands print. write's error comes first; else a failed flush gives "failed to write
// to output: %v".
Error WriteOutput(command::Command& cmd, const std::function<Error(io::Writer& out)>& write);

// The exit status for an error (see the top of this file).
int exitCode(const Error& err);

// Runs the exit handlers and ends the process with exitCode(err). Never returns.
[[noreturn]] void resolveExitCode(const Error& err);

}  // namespace zorvex::cmd

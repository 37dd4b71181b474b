// The command frame: argument checks, attempts and retries, statistics, exit statuses.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <execinfo.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "cmd/cmd.h"
#include "cmd/cmd_internal.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/atexit/atexit.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/buffered.h"
#include "lib/stdlog/stdlog.h"
#include "lib/timeutil/timeutil.h"

// POSIX leaves declaring this to the program; ListOpenFiles hands it to the child as its
// environment.
extern char** environ;

namespace zorvex::cmd {
namespace {

// The number of threads of the process, from the kernel's view of it.
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // In "Threads:\t12" the label takes eight characters; atoi skips the tab and gives 12. Without
    // such a line or file the result is 0.
    if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// What the stack dump can show without a debugger: every thread's id, name and state, and the
// stack of this thread.
void DumpThreads() {
  std::error_code ec;
  // With ec, a directory that can't be opened gives an empty loop instead of an exception; it is
  // reported after the loop.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string tid = entry.path().filename().string();
    std::string name, state;
    std::ifstream(entry.path() / "comm") >> name;
    std::ifstream status(entry.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      // The white space after "State:" stays in the text, so the format below has no blank after
      // its last colon.
      if (line.starts_with("State:")) state = line.substr(6);
    }
    std::printf("thread %s [%s]:%s\n", tid.c_str(), name.c_str(), state.c_str());
  }
  if (ec) fs::Errorf(nullptr, "Failed to list threads: %v", errors::Errno(ec.value()));
  std::printf("\nstack of the main thread:\n");
  // backtrace_symbols_fd writes straight to descriptor 1, past stdio's buffer, so the heading must
  // be flushed first to appear above the stack.
  std::fflush(stdout);
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 1);
  std::printf("\n");
  std::fflush(stdout);
}

// Runs "lsof -p PID" with the program's own standard output and error.
Error ListOpenFiles() {
  // The child writes to the same descriptors, so text still buffered here would come out after its
  // listing.
  std::fflush(stdout);
  std::fflush(stderr);
  std::string pid = std::to_string(getpid());
  std::vector<char*> argv = {const_cast<char*>("lsof"), const_cast<char*>("-p"), pid.data(), nullptr};
  pid_t child;
  // posix_spawnp returns the error number itself, so rc is used and not errno.
  int rc = posix_spawnp(&child, "lsof", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return errors::Wrap(errors::Errno(rc), "exec: \"lsof\"");
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return errors::Errno(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Errorf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf("signal: %d", WTERMSIG(status));
  return Error();
}

}  // namespace

// Quoting keeps blanks inside an item visible: {"a", "c d"} gives ["a" "c d"], and an empty list
// gives [].
std::string quotedList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i > 0) out += ' ';
    out += gofmt::Quote(items[i]);
  }
  return out + "]";
}

Error errorCommandNotFound() {
  static const Error* e = new Error(errors::New("command not found"));
  return *e;
}
Error errorUncategorized() {
  static const Error* e = new Error(errors::New("uncategorized error"));
  return *e;
}
Error errorNotEnoughArguments() {
  static const Error* e = new Error(errors::New("not enough arguments"));
  return *e;
}
Error errorTooManyArguments() {
  static const Error* e = new Error(errors::New("too many arguments"));
  return *e;
}

// Returns only when min <= n <= max, so callers can rely on at least min arguments afterwards.
// Otherwise it prints the usage and the reason and ends the process, with status 1 in both cases.
void CheckArgs(int min, int max, command::Command& cmd, const std::vector<std::string>& args) {
  const int n = static_cast<int>(args.size());
  if (n < min) {
    cmd.Usage().Ignore();
    cmd.PrintErrf("Command %s needs %d arguments minimum: you provided %d non flag arguments: %s\n", cmd.Name(), min,
                  n, quotedList(args));
    resolveExitCode(errorNotEnoughArguments());
  }
  if (n > max) {
    cmd.Usage().Ignore();
    cmd.PrintErrf("Command %s needs %d arguments maximum: you provided %d non flag arguments: %s\n", cmd.Name(), max,
                  n, quotedList(args));
    resolveExitCode(errorTooManyArguments());
  }
}

bool ShowStats() { return flags::CommandLine().Changed("stats"); }

// Logs the global statistics once per interval on a thread of its own until the returned function
// is called. That function joins the thread, so no tick follows it, and a second call does
// nothing. An interval of zero or less starts no thread.
StopFunc StartStats() {
  const std::chrono::nanoseconds interval = *frameFlags().stats;
  if (interval <= std::chrono::nanoseconds(0)) return [] {};
  struct Task {
    std::mutex mu;
    std::condition_variable_any cv;
    // Declared last so that it is destroyed first: its destructor stops and joins the thread while
    // mu and cv still exist.
    std::jthread thread;
  };
  auto task = std::make_shared<Task>();
  // The thread gets a plain pointer; a shared one would make Task own itself through its thread.
  task->thread = std::jthread([task = task.get(), interval](std::stop_token stop) {
    auto next = std::chrono::steady_clock::now() + interval;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(task->mu);
        // The predicate is always false, so the wait ends at next or on a stop request, which
        // leaves without another log.
        if (task->cv.wait_until(lock, stop, next, [] { return false; }); stop.stop_requested()) return;
      }
      // Counted from the last due time and not from now, so the time Log takes doesn't add up:
      // with 1s, ticks stay due at 1s, 2s, 3s.
      next += interval;
      accounting::GlobalStats()->Log();
    }
  });
  return [task] {
    if (task->thread.joinable()) {
      task->thread.request_stop();
      task->thread.join();
    }
  };
}

// Repeats body while retrying is allowed and may help, and judges an attempt by the global
// statistics as well as by the returned error. On failure it ends the process through
// resolveExitCode and doesn't return; after a success come the final statistics and any requested
// dumps.
void Run(bool retry, bool showStats, command::Command& cmd, const Body& body) {
  showStats = showStats || ShowStats();
  const FrameFlags& ff = frameFlags();
  StopFunc stop = [] {};
  if (fs::GetConfig()->Progress) {
    stop = startProgress();
  } else if (showStats) {
    stop = StartStats();
  }

  accounting::StatsInfoPtr stats = accounting::GlobalStats();
  // A count below 1 would make no attempt at all and report success for work never done.
  const int tries = std::max(*ff.retries, 1);
  Error err;
  for (int attempt = 1; attempt <= tries; attempt++) {
    err = body();
    stats->Error(err);
    Error last_err = stats->GetLastError();
    // Workers can count errors while the body returns none; the last of them then stands for the
    // attempt.
    if (!err) err = last_err;
    if (!retry || !stats->Errored()) {
      if (attempt > 1) fs::Errorf(nullptr, "Attempt %d/%d succeeded", attempt, tries);
      break;
    }
    if (stats->HadFatalError()) {
      fs::Errorf(nullptr, "Fatal error received - not attempting retries");
      break;
    }
    if (!stats->HadRetryError()) {
      fs::Errorf(nullptr, "Can't retry this error - not attempting retries");
      break;
    }
    Time retry_after = stats->RetryAfter();
    if (!retry_after.IsZero()) {
      std::chrono::nanoseconds d = retry_after.Sub(Time::Now());
      if (d > std::chrono::nanoseconds(0)) {
        fs::Logf(nullptr, "Received retry after error - sleeping until %s (%v)", retry_after.RFC3339Nano(), d);
        std::this_thread::sleep_for(d);
      }
    }
    if (last_err) {
      fs::Errorf(nullptr, "Attempt %d/%d failed with %d errors and: %v", attempt, tries, stats->GetErrors(), last_err);
    } else {
      fs::Errorf(nullptr, "Attempt %d/%d failed with %d errors", attempt, tries, stats->GetErrors());
    }
    if (attempt < tries) {
      // The next attempt must be judged on its own errors. After the last attempt the counts stay,
      // as the failure message below reads them.
      stats->ResetErrors();
      if (*ff.retries_sleep > std::chrono::nanoseconds(0)) std::this_thread::sleep_for(*ff.retries_sleep);
    }
  }
  // Stopped before the closing messages, so that no statistics tick falls between them.
  stop();
  if (err) {
    const int64_t n = stats->GetErrors();
    if (n <= 1) {
      stdlog::Printf("Failed to %s: %v", cmd.Name(), err);
    } else {
      stdlog::Printf("Failed to %s with %d errors: last error was: %v", cmd.Name(), n, err);
    }
    resolveExitCode(err);
  }
  if (showStats && (stats->Errored() || *ff.stats > std::chrono::nanoseconds(0))) stats->Log();
  fs::Debugf(nullptr, "%d threads active", ThreadCount());
  const fs::DumpFlags dump = fs::GetConfig()->Dump;
  if (dump.Has(fs::DumpFlags::DumpGoRoutines)) DumpThreads();
  if (dump.Has(fs::DumpFlags::DumpOpenFiles)) {
    if (Error lerr = ListOpenFiles()) fs::Errorf(nullptr, "Failed to list open files: %v", lerr);
  }
  if (stats->Errored()) resolveExitCode(stats->GetLastError());
}

int exitCode(const Error& err) {
  if (!err) return 0;
  // The cause lies beneath the wrapping, so a missing directory wrapped twice still gives 3.
  const Error cause = fserrors::Cause(err).cause;
  if (cause == fs::ErrorDirNotFound()) return 3;
  if (cause == fs::ErrorObjectNotFound()) return 4;
  if (cause == errorUncategorized()) return 2;
  // Asked before the fatal test, since this error is fatal as well and would otherwise give 7.
  if (errors::Is(err, accounting::ErrorMaxTransferLimit())) return 8;
  if (fserrors::ShouldRetry(err)) return 5;
  if (fserrors::IsNoRetryError(err)) return 6;
  if (fserrors::IsFatalError(err)) return 7;
  return 1;
}

// Ends the process even for an empty error, with status 0, so code after a call isn't reached. The
// exit handlers run before that.
void resolveExitCode(const Error& err) {
  atexit::Run();
  std::fflush(stdout);
  std::exit(exitCode(err));
}

Error WriteOutput(command::Command& cmd, const std::function<Error(io::Writer& out)>& write) {
  io::BufferedWriter out(cmd.OutOrStdout());
  Error err = write(out);
  // Flushed even when write failed, so output made before the error can still come out; the error
  // of write takes precedence over that of the flush.
  Error flushed = out.Flush();
  if (err) return err;
  return flushed ? errors::Wrap(flushed, "failed to write to output") : Error();
}

}  // namespace zorvex::cmd

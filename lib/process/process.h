#pragma once
// Child processes: starting a program with its standard streams set, waiting for it, and running
// one to its end with its output collected. The one place the program starts other programs.
//
// Programs are started with posix_spawn: no shell sees the arguments, and descriptors the parent
// opened with O_CLOEXEC (as the program always does) do not reach the child.
//
// Every child started is waited for exactly once: by Child::Wait (or a Child::TryWait that saw
// it end), by Run, or at once by StartDetached, whose program is never our child. A Child that is
// destroyed without having been waited for is killed (SIGKILL) and reaped, so no zombie is left;
// Child::Release gives a child up on purpose.
//
// Thread-safety: the functions may be called from any thread; one Child is used by one thread at a
// time.
#include <sys/types.h>

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::process {

// A standard stream of the child connected to /dev/null.
inline constexpr int kDevNull = -1;
// A standard stream the child shares with the parent.
inline constexpr int kInherit = -2;

struct Options {
  // The arguments; argv[0] is looked up in PATH unless it holds a "/".
  std::vector<std::string> argv;
  // When set, the file run instead of argv[0] (which is then only the name the program sees).
  std::string program;
  // The child's standard input, output and error: kDevNull, kInherit, or a descriptor of the
  // parent that is duplicated onto it (the parent keeps and closes its own copy).
  int stdin_fd = kDevNull;
  int stdout_fd = kDevNull;
  int stderr_fd = kDevNull;
  // More descriptors for the child: {descriptor of the parent, number in the child}.
  std::vector<std::pair<int, int>> fds;
  // The child starts a session of its own (it does not get the terminal's signals).
  bool new_session = false;
  // The environment as "NAME=value" entries; none: the parent's.
  std::optional<std::vector<std::string>> env;
};

// A started child. Movable, not copyable.
class Child {
 public:
  Child() = default;
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t Pid() const { return pid_; }
  // Waits for the child to end and returns its wait status (see StatusError). Once only.
  Result<int> Wait();
  // The wait status when the child has ended, nothing while it runs.
  std::optional<int> TryWait();
  // Sends a signal (while the child has not been waited for).
  Error Kill(int sig);
  // Gives the child up and returns its pid: nothing here kills or waits for it any more (a daemon
  // that outlives this process, or one the caller reaps itself).
  pid_t Release() { return std::exchange(pid_, -1); }

 private:
  pid_t pid_ = -1;
};

// Starts the program. The error names it: "exec: \"name\": <reason>".
Result<Child> Start(const Options& opt);

// Starts a program left to run on its own (a browser): an intermediate child starts it and ends
// at once, so the program is not our child and nothing of ours waits for it.
Error StartDetached(const Options& opt);

// Nothing for a wait status of success (exit status 0); else "exit status N" or "signal: N".
Error StatusError(int status);

struct RunResult {
  std::string out, err;  // what the program wrote to its standard output and error
  int status = 0;        // its wait status
  bool cut = false;      // more than max_output bytes came: the program was killed
};

// Runs the program to its end: input is written to its standard input (then closed), its standard
// output and error are collected. A cancelled context or more than max_output bytes of output kill
// it (SIGKILL); it is always waited for. An error only when it could not be started (or, with the
// context's error, when it was cancelled); its exit status is in the result.
Result<RunResult> Run(const Context& ctx, Options opt, std::string_view input = {},
                      size_t max_output = std::numeric_limits<size_t>::max());

}  // namespace zorvex::process

#pragma once
// Exit handlers: the process-wide list of clean-up functions that must run once before the program
// ends, whether it ends normally or is interrupted.
//
// The command frame calls Run just before it exits with its status. The first Register also starts
// catching SIGINT and SIGTERM (unless IgnoreSignals came first). Signals only request the exit: the
// signal handler writes the signal's number into a pipe, and an ordinary background thread reads
// it, logs "Signal received: interrupt" (or "terminated") at INFO level, calls Run, logs
// "Exiting..." and ends the process with status 128 + the signal number (130, 143), or 0 when
// SetSignalExitStatusZero(true) was called (for the long-running commands whose ordinary end is a
// signal). Further signals do not end the process while the handlers run. A signal takes precedence
// over a normal exit: once one has been received, Run called from any other thread waits for the
// handlers and then never returns, so the process ends with the signal's status.
//
// Thread-safety: every function may be called from any thread. Run holds the handler set's lock
// while the handlers run, so Register and Unregister from other threads wait until they finish.
// A handler may itself call Register, Unregister or Run: a handler registered while Run runs never
// runs, an unregistered one that has not run yet is skipped, and Run returns at once.
#include <functional>
#include <memory>

namespace zorvex::atexit {

// The handle of one registration. Every Register gives a new handle, even for the same function;
// handles compare equal only to copies of themselves. A default handle refers to nothing.
class FnHandle {
 public:
  FnHandle() = default;
  explicit operator bool() const { return fn_ != nullptr; }
  friend bool operator==(const FnHandle&, const FnHandle&) = default;

 private:
  friend FnHandle Register(std::function<void()> fn);
  friend void Unregister(const FnHandle& h);
  explicit FnHandle(std::shared_ptr<const std::function<void()>> fn) : fn_(std::move(fn)) {}
  std::shared_ptr<const std::function<void()>> fn_;
};

// Adds fn to the handlers; the first call in the process also starts the signal catching (unless
// IgnoreSignals came first). An empty function is accepted and does nothing when run.
FnHandle Register(std::function<void()> fn);

// Removes a registration; a handle that is not registered (or is empty) is ignored.
void Unregister(const FnHandle& h);

// Stops the signal catching for good: no later Register starts it, and if it is on, SIGINT and
// SIGTERM get back the disposition they had before (normally their default effect) and the waiting
// thread ends without running anything. Used by the FUSE mount, which handles signals itself.
void IgnoreSignals();

// Runs every registered handler, one after the other in no promised order; only the first call in
// the process does anything. A concurrent second call waits until the first one has finished. A
// handler that throws is logged at ERROR level and the others still run.
void Run();

// When true, the exit after a caught signal has status 0 instead of 128 + the signal number. The
// command frame sets it for the commands whose ordinary end is a signal (rcd, mount, serve).
void SetSignalExitStatusZero(bool zero);

}  // namespace zorvex::atexit

#pragma once
// Executor: the bounded set of threads every concurrent task of the program runs on.
//
// Threads are started on demand up to a cap and retire after a while without work. A task handed
// over while every thread is busy and the cap is reached waits in a queue, in order, until a thread
// is free. An urgent task (the first task of a group that has nothing running, see TaskGroup) is
// never queued behind others: it gets an idle thread or a new one, above the cap if need be, so
// that work which other running tasks wait for always gets a thread. The threads above the cap are
// therefore bounded by the number of task groups alive, not by any count a user gives.
//
// A failed thread start is an error (the system's reason in the message), never an exception.
//
// Thread-safety: every call may come from any thread, also from the executor's own tasks.
// Ownership: `Default()` lives as long as the process; an executor made by a caller (tests) waits
// in its destructor for the tasks it was given.
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "lib/errors/errors.h"

namespace zorvex {

class Executor {
 public:
  // Starts a thread that runs fn; an error when the system cannot. Tests inject failures.
  using StartThreadFn = std::function<Error(std::function<void()> fn)>;
  struct Options {
    int max_threads = DefaultMaxThreads();
    // How long a thread without work waits for more before it ends.
    std::chrono::milliseconds idle = std::chrono::seconds(10);
    StartThreadFn start_thread;  // empty: a detached std::thread
  };

  // The process-wide executor, never destroyed.
  static Executor& Default();
  // The cap of the process-wide executor: 1024 threads, far above what the default settings use
  // (8 checkers, 4 transfers) and far below what the system allows.
  static int DefaultMaxThreads() { return 1024; }

  Executor() : Executor(Options{}) {}
  explicit Executor(Options opt);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs fn on one of the executor's threads. The error of a failed thread start is returned (and
  // fn dropped) only when fn would otherwise have no thread to run on: for an urgent task, or when
  // the executor has no thread at all; else fn waits for a busy thread.
  [[nodiscard]] Error Submit(std::function<void()> fn, bool urgent = false);

  // For tests and statistics: threads alive, threads waiting for work, tasks waiting for a thread.
  int Threads() const;
  int Idle() const;
  int Queued() const;
  int MaxThreads() const;
  // Changes the cap; threads above it end once their task is done.
  void SetMaxThreads(int n);

  // The error for a thread the system would not start.
  static Error ThreadStartError(const std::system_error& e);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zorvex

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
// Admission: `Submit` queues without bound (task groups keep their own queues, so what waits here
// is small); `TrySubmit` refuses with `ErrFull()` once the queue holds `max_queued` tasks, for
// callers that take work from outside (a server's connections) and must say "busy" instead.
// Both limits can change while tasks run (`SetMaxThreads`, `SetMaxQueued`).
//
// Services: `StartService` runs one long-lived function (a signal reader, a watcher, one stream's
// read-ahead) on a thread of its own for as long as it runs. Services are counted apart from the
// cap, so they never take a thread tasks need; the handle stops them through a stop token.
//
// Timer: `After` runs a function at a time, on an executor task. One timer service per executor
// (the process has one, "zx-timer") keeps every pending deadline; the handle cancels it.
//
// A failed thread start is an error (the system's reason in the message), never an exception.
//
// Thread-safety: every call may come from any thread, also from the executor's own tasks. A
// `Service` or `Timer` handle is used by one owner at a time (like any value); different handles
// may be used from different threads at once.
// Ownership: `Default()` lives as long as the process; an executor made by a caller (tests) waits
// in its destructor for the tasks it was given, and drops the timers still pending.
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <system_error>

#include "lib/errors/errors.h"

namespace zorvex {

class Executor {
 public:
  using Clock = std::chrono::steady_clock;
  // Starts a thread that runs fn; an error when the system cannot. Tests inject failures.
  using StartThreadFn = std::function<Error(std::function<void()> fn)>;
  struct Options {
    int max_threads = DefaultMaxThreads();
    // Tasks TrySubmit lets wait for a thread; <= 0 counts as 1.
    int max_queued = DefaultMaxQueued();
    // How long a thread without work waits for more before it ends.
    std::chrono::milliseconds idle = std::chrono::seconds(10);
    StartThreadFn start_thread;  // empty: a detached std::thread
  };

  // A running service. Destroying or reassigning the handle stops the service (see Stop).
  class Service {
   public:
    Service() = default;
    Service(Service&&) noexcept = default;
    Service& operator=(Service&& other) noexcept;
    ~Service() { Stop(); }
    // Asks the service to end (its stop token) and waits until its function has returned. Called
    // from the service's own thread it only asks. Nothing happens on an empty handle.
    void Stop();
    // Asks without waiting.
    void RequestStop();
    // Lets the service run on without the handle: it ends when its function returns (owners that
    // stop it their own way, a closed socket or a flag of theirs, and wait for it themselves).
    void Detach() { s_ = nullptr; }
    // Whether the function has not returned yet.
    bool Running() const;
    explicit operator bool() const { return s_ != nullptr; }

   private:
    friend class Executor;
    struct State;
    std::shared_ptr<State> s_;
  };

  // A pending call of After. Destroying the handle stops it (see Stop); reassigning it only cancels
  // (so an owner may re-arm under its own lock, which a running call may be waiting for). An owner
  // whose call re-arms marks itself stopping under that lock before its handle goes.
  class Timer {
   public:
    Timer() = default;
    Timer(Timer&&) noexcept = default;
    Timer& operator=(Timer&& other) noexcept;
    ~Timer() { Stop(); }
    // Takes the call back if it has not started: true when it will never run. When it has
    // started, waits until it returned (not when called from the call itself) and answers false.
    bool Stop();
    // Takes the call back if it has not started, never waits: true when it will never run.
    bool Cancel();
    explicit operator bool() const { return e_ != nullptr; }

   private:
    friend class Executor;
    struct Entry;
    std::shared_ptr<Entry> e_;
  };

  // The process-wide executor, never destroyed.
  static Executor& Default();
  // The cap of the process-wide executor: 1024 threads, far above what the default settings use
  // (8 checkers, 4 transfers) and far below what the system allows.
  static int DefaultMaxThreads() { return 1024; }
  static int DefaultMaxQueued() { return 4096; }

  Executor() : Executor(Options{}) {}
  explicit Executor(Options opt);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs fn on one of the executor's threads. The error of a failed thread start is returned (and
  // fn dropped) only when fn would otherwise have no thread to run on: for an urgent task, or when
  // the executor has no thread at all; else fn waits for a busy thread.
  [[nodiscard]] Error Submit(std::function<void()> fn, bool urgent = false);
  // As Submit (never urgent), but refuses with ErrFull() (fn dropped) when fn would have to wait
  // in a queue that already holds max_queued tasks.
  [[nodiscard]] Error TrySubmit(std::function<void()> fn);
  // The refusal of TrySubmit: "executor queue is full". Compare with errors::Is.
  static Error ErrFull();

  // Runs fn(stop token) on a thread of its own, named name (the first 15 bytes), until fn returns.
  // The error of a failed thread start, fn not run.
  [[nodiscard]] Result<Service> StartService(std::string name, std::function<void(std::stop_token)> fn);

  // Runs fn on an executor task at deadline (at once when it has passed). Calls due together run in
  // deadline order; a call that never gets a task (no thread can be started) runs on the timer's
  // own thread, so a deadline is late at worst, never lost. An empty handle when the timer service
  // cannot start; fn is then dropped.
  [[nodiscard]] Timer After(Clock::time_point deadline, std::function<void()> fn);
  [[nodiscard]] Timer After(Clock::duration delay, std::function<void()> fn) {
    return After(Clock::now() + delay, std::move(fn));
  }

  // For tests and statistics: threads alive (services apart), threads waiting for work, tasks
  // waiting for a thread, services running (the timer's among them), timers pending.
  int Threads() const;
  int Idle() const;
  int Queued() const;
  int Services() const;
  int Timers() const;
  int MaxThreads() const;
  int MaxQueued() const;
  // Changes the cap; threads above it end once their task is done, and a raised cap starts
  // threads for the tasks waiting.
  void SetMaxThreads(int n);
  // Changes the bound of TrySubmit; tasks already queued stay.
  void SetMaxQueued(int n);

  // The error for a thread the system would not start.
  static Error ThreadStartError(const std::system_error& e);

 private:
  struct State;
  struct TimerQueue;
  std::shared_ptr<State> s_;
};

// Runs fn every period on executor tasks, from period after Start until Stop; a call that is still
// running when the next is due delays it (calls never overlap). Thread-safety: Start and Stop from
// the owner; Stop may be called from fn itself (it then only prevents the next calls).
class Ticker {
 public:
  Ticker() = default;
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  // Starts (or restarts with a new period). False when the timer cannot start.
  bool Start(Executor::Clock::duration period, std::function<void()> fn, Executor* executor = nullptr);
  // Stops, waiting for a running call to end (unless called from it).
  void Stop();
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace zorvex

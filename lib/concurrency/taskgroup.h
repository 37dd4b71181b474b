#pragma once
// Groups of tasks on the executor.
//
// `TaskGroup` runs functions as tasks on an `Executor` (the process-wide one unless given) under a
// shared child context; the first one to return an error cancels that context (so its siblings see
// it at their next wait) and is the error `Wait` returns. A limit bounds how many of the group's
// tasks run at once (--checkers, --transfers): tasks beyond it wait in the group, in order, and
// start as running ones end. The executor's own cap bounds them too, so a limit of 40000 costs
// 40000 queued functions, not 40000 threads.
//
// No starvation: a group with queued tasks and none running always gets a thread (the executor's
// urgent path), and `Wait` runs queued tasks of its group on the waiting thread while the limit
// allows. Tasks may therefore wait on the work of other groups (checkers feeding transfers, a task
// waiting for a nested group) even when the executor is at its cap. A task must not wait for a
// sibling of its own group that may not have started yet (except through `Wait`, from outside).
//
// A thread the system will not start, when the group has nothing else running, is the group's
// error ("cannot start a thread: …"): it cancels the group like a task's error, and the tasks that
// never started are dropped.
//
// `WaitGroup` counts outstanding work.
// Thread-safety: Go, Cancel and Wait may be called from any thread, Go also from the group's own
// tasks; Wait never from one of them.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/executor/executor.h"
#include "lib/context/context.h"

namespace zorvex {

class TaskGroup {
 public:
  using Task = std::function<Error(const Context&)>;
  // limit <= 0: no limit of the group's own (the executor's cap still applies).
  explicit TaskGroup(const Context& parent = Context(), int limit = 0, Executor* executor = nullptr);
  ~TaskGroup();  // waits for the tasks
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context, cancelled on the first error or by Cancel.
  const Context& ctx() const;
  void Go(Task fn);
  // Waits for every task (running queued ones here); the first error, if any. May be called again.
  Error Wait();
  void Cancel();
  // Called once, with the group's first error, on the thread that met it and before the siblings
  // are cancelled. Set it before the first Go.
  void OnError(std::function<void(const Error&)> fn);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// Runs n copies of fn as tasks of one group, at most n at once (and no more than the executor's
// cap), and waits for them: the shape of a pool of workers that take their work from a shared
// queue and end when it is drained. The error is a failed thread start's (the workers that never
// started are dropped; those running finish as usual); fn's own failures are fn's to record.
// n <= 0 counts as 1.
Error RunWorkers(const Context& ctx, int n, const std::function<void()>& fn, Executor* executor = nullptr);

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> l(mu_);
    n_ += n;
  }
  void Done() {
    std::lock_guard<std::mutex> l(mu_);
    if (--n_ <= 0) cv_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return n_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace zorvex

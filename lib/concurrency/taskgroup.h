#pragma once
// Groups of threads.
//
// `TaskGroup` runs functions on threads of their own under a shared child context; the first one
// to return an error cancels that context (so its siblings see it at their next wait) and is the
// error `Wait` returns. `WaitGroup` counts outstanding work.
// Thread-safety: Go and Wait may be called from any thread; Wait once, by the owner.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/context/context.h"

namespace zorvex {

class TaskGroup {
 public:
  explicit TaskGroup(const Context& parent = Context());
  ~TaskGroup();  // waits for the tasks
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The group's context, cancelled on the first error or by Cancel.
  const Context& ctx() const { return ctx_; }
  void Go(std::function<Error(const Context&)> fn);
  // Waits for every task; the first error, if any.
  Error Wait();
  void Cancel() { cancel_(); }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::mutex mu_;
  std::vector<std::jthread> threads_;
  Error first_;
};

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

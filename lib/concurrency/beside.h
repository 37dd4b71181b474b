#pragma once
// RunBeside: a process-wide pool that runs a function beside the task that needs its result, for
// work that is mostly quick but sometimes slow (a digest already known or read from the data; a
// directory listed from the disk or over the network).
//
//   auto t = std::make_shared<RunBeside::Task>();
//   t->fn = [&] { other = Slow(); };
//   RunBeside::Get().Submit(t);
//   mine = AlsoSlow();
//   RunBeside::Get().Finish(t);   // t->fn has run, here or on the pool
//
// Thread-safety: every call may come from any thread; a task is submitted and finished once, by
// its owner. The functions run on the process-wide Executor, at most kMaxThreads at once; one
// watcher thread ("zx-pool-watch") hands them over and lives as long as the process. When no
// thread can be had, callers run their functions themselves.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "lib/executor/executor.h"

namespace zorvex {

// Runs functions beside their callers on a few long-lived threads. A function is handed to a thread
// only once it has waited kDelay without its caller asking for it; a caller that wants it finished
// earlier runs it itself. A quick function (a digest already known) therefore costs no thread and
// no wait for one to be scheduled, while a slow one (a digest read from the data) runs beside the
// caller's own work, started at most about kDelay late.
class RunBeside {
 public:
  using Clock = std::chrono::steady_clock;
  struct Task {
    std::function<void()> fn;
    // Guarded by the pool's mutex.
    Clock::time_point at;
    bool started = false;
    bool done = false;
  };
  using TaskPtr = std::shared_ptr<Task>;

  // Never destroyed: its threads wait for work until the process ends.
  static RunBeside& Get() {
    static RunBeside* pool = new RunBeside;
    return *pool;
  }

  void Submit(const TaskPtr& t) {
    std::lock_guard<std::mutex> l(mu_);
    t->at = Clock::now();
    waiting_.push_back(t);
    last_ = t->at;
    if (!watching_) {
      try {
        std::thread([this] {
          pthread_setname_np(pthread_self(), "zx-pool-watch");
          Watch();
        }).detach();
        watching_ = true;
      } catch (const std::system_error&) {
        // No thread to spare: every caller runs its function itself.
      }
    }
    if (sleeping_) {
      sleeping_ = false;
      watch_.notify_one();
    }
  }

  // Returns once t has run, here when no thread has started it yet.
  void Finish(const TaskPtr& t) {
    std::unique_lock<std::mutex> l(mu_);
    if (!t->started) {
      t->started = true;
      Remove(waiting_, t);
      Remove(ready_, t);
      l.unlock();
      t->fn();
      return;
    }
    done_.wait(l, [&] { return t->done; });
  }

 private:
  static constexpr auto kDelay = std::chrono::milliseconds(1);
  // How long the watcher keeps looking after the last function came before it sleeps until the next.
  static constexpr auto kLinger = std::chrono::milliseconds(50);
  static constexpr int kMaxThreads = 16;

  static void Remove(std::deque<TaskPtr>& q, const TaskPtr& t) {
    if (auto it = std::find(q.begin(), q.end(), t); it != q.end()) q.erase(it);
  }

  // Hands the functions that waited long enough to the workers.
  void Watch() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      const auto now = Clock::now();
      while (!waiting_.empty() && now - waiting_.front()->at >= kDelay) {
        ready_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
        if (runners_ < kMaxThreads && runners_ < static_cast<int>(ready_.size())) {
          ++runners_;
          // Never urgent: a function no thread takes is run by its caller in Finish.
          if (Executor::Default().Submit([this] { Run(); })) --runners_;
        }
      }
      if (waiting_.empty() && now - last_ >= kLinger) {
        sleeping_ = true;
        watch_.wait(l, [&] { return !sleeping_; });
      } else {
        watch_.wait_for(l, kDelay);
      }
    }
  }

  // Runs the handed-over functions until none is left.
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (!ready_.empty()) {
      TaskPtr t = std::move(ready_.front());
      ready_.pop_front();
      t->started = true;
      l.unlock();
      t->fn();
      l.lock();
      t->done = true;
      done_.notify_all();
    }
    --runners_;
  }

  std::mutex mu_;
  std::condition_variable watch_;
  std::condition_variable done_;
  std::deque<TaskPtr> waiting_;  // submitted, in order
  std::deque<TaskPtr> ready_;    // handed to the workers
  Clock::time_point last_;
  bool watching_ = false;
  bool sleeping_ = false;
  int runners_ = 0;  // executor tasks running Run
};

}  // namespace zorvex

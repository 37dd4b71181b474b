#include "lib/concurrency/executor.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zorvex {

struct Executor::State {
  std::chrono::milliseconds idle_time;
  StartThreadFn start_thread;

  mutable std::mutex mu;
  std::condition_variable work;  // work queued, or stopping
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> urgent;
  std::deque<std::function<void()>> normal;
  int max_threads = 1;
  int threads = 0;
  int idle = 0;
  bool stopping = false;

  size_t queued() const { return urgent.size() + normal.size(); }

  // The loop of every thread. It holds the state so that an executor made by a caller may go while
  // its last threads are on their way out.
  static void Work(const std::shared_ptr<State>& s) {
    pthread_setname_np(pthread_self(), "zx-pool-exec");
    std::unique_lock<std::mutex> l(s->mu);
    for (;;) {
      if (s->queued() > 0) {
        auto& q = s->urgent.empty() ? s->normal : s->urgent;
        std::function<void()> fn = std::move(q.front());
        q.pop_front();
        l.unlock();
        fn();
        fn = nullptr;  // what the task held goes before the thread waits again
        l.lock();
        // A thread started above the cap for an urgent task does not stay.
        if (s->threads > s->max_threads && s->urgent.empty()) break;
        continue;
      }
      if (s->stopping) break;
      ++s->idle;
      const bool woken = s->work.wait_for(l, s->idle_time, [&] { return s->queued() > 0 || s->stopping; });
      --s->idle;
      if (!woken) break;  // idle long enough
    }
    --s->threads;
    s->gone.notify_all();
  }
};

Executor& Executor::Default() {
  static Executor* e = new Executor;
  return *e;
}

Executor::Executor(Options opt) : s_(std::make_shared<State>()) {
  s_->max_threads = std::max(1, opt.max_threads);
  s_->idle_time = opt.idle;
  s_->start_thread = std::move(opt.start_thread);
  if (!s_->start_thread) {
    s_->start_thread = [](std::function<void()> fn) -> Error {
      try {
        std::thread(std::move(fn)).detach();
      } catch (const std::system_error& e) {
        return ThreadStartError(e);
      }
      return Error();
    };
  }
}

Executor::~Executor() {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->stopping = true;
  s_->work.notify_all();
  s_->gone.wait(l, [&] { return s_->threads == 0; });
}

Error Executor::ThreadStartError(const std::system_error& e) {
  return errors::New(std::string("cannot start a thread: ") + e.code().message());
}

Error Executor::Submit(std::function<void()> fn, bool urgent) {
  std::unique_lock<std::mutex> l(s_->mu);
  auto& q = urgent ? s_->urgent : s_->normal;
  q.push_back(std::move(fn));
  // Every queued task either has an idle thread that will take it or waits for a busy one.
  if (static_cast<size_t>(s_->idle) >= s_->queued()) {
    s_->work.notify_one();
    return Error();
  }
  if (s_->threads >= s_->max_threads && !urgent) return Error();
  ++s_->threads;
  // Started with the lock held: no thread can take a task before a failure has taken this one
  // back, so it is still the last of its queue then.
  Error err = s_->start_thread([s = s_] { State::Work(s); });
  if (!err) return Error();
  --s_->threads;
  if (!urgent && s_->threads > 0) return Error();  // a busy thread takes it later
  q.pop_back();
  return err;
}

int Executor::Threads() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->threads;
}

int Executor::Idle() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->idle;
}

int Executor::Queued() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return static_cast<int>(s_->queued());
}

int Executor::MaxThreads() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->max_threads;
}

void Executor::SetMaxThreads(int n) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->max_threads = std::max(1, n);
}

}  // namespace zorvex

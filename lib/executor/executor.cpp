#include "lib/executor/executor.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace zorvex {

struct Executor::State {
  std::chrono::milliseconds idle_time;
  StartThreadFn start_thread;
  std::shared_ptr<TimerQueue> timers;

  mutable std::mutex mu;
  // An idle thread waiting for work. Work goes to the one that became idle last, so that under a
  // light, steady trickle of tasks the same few threads take them and the others reach their idle
  // time and end: woken in turn, as one shared condition wakes its waiters, every thread of a
  // burst would be kept alive by the trickle for good.
  struct Waiter {
    std::condition_variable cv;
    bool woken = false;  // handed work (or told to stop)
  };
  std::vector<Waiter*> waiters;  // the idle threads, the last to become idle at the back
  std::condition_variable gone;  // a thread ended
  std::deque<std::function<void()>> urgent;
  std::deque<std::function<void()>> normal;
  int max_threads = 1;
  int max_queued = 1;
  int threads = 0;
  int idle = 0;
  int services = 0;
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
      Waiter me;
      s->waiters.push_back(&me);
      ++s->idle;
      const bool woken = me.cv.wait_for(l, s->idle_time, [&] { return me.woken || s->stopping; });
      --s->idle;
      if (!me.woken) std::erase(s->waiters, &me);
      if (!woken) break;  // idle long enough
    }
    --s->threads;
    s->gone.notify_all();
  }

  // Submit and TrySubmit; l holds mu. bounded: refuse with ErrFull when fn would wait in a full queue.
  static Error Add(const std::shared_ptr<State>& s, std::unique_lock<std::mutex>& l, std::function<void()> fn,
                   bool urgent, bool bounded) {
    const bool has_thread = static_cast<size_t>(s->idle) > s->queued() || urgent || s->threads < s->max_threads;
    if (bounded && !has_thread && s->queued() >= static_cast<size_t>(s->max_queued)) return ErrFull();
    auto& q = urgent ? s->urgent : s->normal;
    q.push_back(std::move(fn));
    // Every queued task either has an idle thread that will take it or waits for a busy one.
    if (static_cast<size_t>(s->idle) >= s->queued()) {
      // Idle threads already woken take the task in their loop when none is left to wake.
      if (!s->waiters.empty()) {
        Waiter* w = s->waiters.back();
        s->waiters.pop_back();
        w->woken = true;
        w->cv.notify_one();
      }
      return Error();
    }
    if (s->threads >= s->max_threads && !urgent) return Error();
    ++s->threads;
    // Started with the lock held: no thread can take a task before a failure has taken this one
    // back, so it is still the last of its queue then.
    Error err = s->start_thread([s] { State::Work(s); });
    if (!err) return Error();
    --s->threads;
    if (!urgent && s->threads > 0) return Error();  // a busy thread takes it later
    q.pop_back();
    (void)l;
    return err;
  }
};

// The pending calls of After and the thread that hands them to tasks when due.
struct Executor::Timer::Entry {
  enum Phase { kPending, kReady, kRunning, kDone, kCancelled };
  std::shared_ptr<TimerQueue> q;  // set once; the queue keeps an entry only while it is pending
  std::function<void()> fn;
  Clock::time_point at;
  uint64_t seq = 0;
  // Guarded by q->mu.
  Phase phase = kPending;
  std::thread::id runner;
};

struct Executor::TimerQueue {
  using Entry = Timer::Entry;
  using Key = std::pair<Clock::time_point, uint64_t>;
  // Tasks running due calls at once; more calls due together wait for one of them.
  static constexpr int kMaxRunners = 8;

  std::weak_ptr<State> exec;
  std::mutex mu;
  std::condition_variable_any wake;  // an earlier deadline came
  std::condition_variable done;      // a call ended
  std::map<Key, std::shared_ptr<Entry>> pending;
  std::deque<std::shared_ptr<Entry>> ready;  // due, waiting for a runner
  uint64_t seq = 0;
  int runners = 0;
  bool stopped = false;
  Service service;  // started by the first After

  // Runs ready calls until none is left; l holds mu.
  void Drain(std::unique_lock<std::mutex>& l) {
    while (!ready.empty()) {
      std::shared_ptr<Entry> e = std::move(ready.front());
      ready.pop_front();
      e->phase = Entry::kRunning;
      e->runner = std::this_thread::get_id();
      std::function<void()> fn = std::move(e->fn);
      l.unlock();
      fn();
      fn = nullptr;
      l.lock();
      e->phase = Entry::kDone;
      done.notify_all();
    }
  }

  void RunTask(const std::shared_ptr<TimerQueue>& self) {
    std::unique_lock<std::mutex> l(mu);
    Drain(l);
    --runners;
    (void)self;
  }

  // Hands the ready calls to tasks; with no task to be had, runs them here.
  void Dispatch(const std::shared_ptr<TimerQueue>& self, std::unique_lock<std::mutex>& l) {
    while (!ready.empty() && runners < kMaxRunners && runners < static_cast<int>(ready.size())) {
      auto s = exec.lock();
      if (!s) return;
      ++runners;
      std::unique_lock<std::mutex> el(s->mu);
      // Urgent: a deadline cancels work, so it must not wait behind the work it cancels.
      Error err = State::Add(s, el, [self] { self->RunTask(self); }, /*urgent=*/true, /*bounded=*/false);
      el.unlock();
      if (!err) continue;
      --runners;
      if (runners == 0) Drain(l);
      return;
    }
  }

  void Loop(const std::shared_ptr<TimerQueue>& self, std::stop_token st) {
    std::unique_lock<std::mutex> l(mu);
    while (!st.stop_requested()) {
      if (pending.empty()) {
        wake.wait(l, st, [&] { return !pending.empty(); });
        continue;
      }
      const Key first = pending.begin()->first;
      if (Clock::now() < first.first) {
        wake.wait_until(l, st, first.first, [&] { return pending.empty() || pending.begin()->first != first; });
        continue;
      }
      const auto now = Clock::now();
      while (!pending.empty() && pending.begin()->first.first <= now) {
        auto e = std::move(pending.begin()->second);
        pending.erase(pending.begin());
        e->phase = Entry::kReady;
        ready.push_back(std::move(e));
      }
      Dispatch(self, l);
    }
  }

  // Drops every call not started and stops the thread.
  void Shutdown() {
    Service svc;
    // What the dropped calls hold goes after the lock (their destructors may use timers).
    std::map<Key, std::shared_ptr<Entry>> dropped_pending;
    std::deque<std::shared_ptr<Entry>> dropped_ready;
    std::vector<std::function<void()>> dropped_fns;
    {
      std::lock_guard<std::mutex> l(mu);
      stopped = true;
      for (auto& [k, e] : pending) {
        e->phase = Entry::kCancelled;
        dropped_fns.push_back(std::move(e->fn));
      }
      for (auto& e : ready) {
        e->phase = Entry::kCancelled;
        dropped_fns.push_back(std::move(e->fn));
      }
      dropped_pending.swap(pending);
      dropped_ready.swap(ready);
      svc = std::move(service);
    }
    svc.Stop();
  }
};

struct Executor::Service::State {
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread::id thread;
};

Executor::Service& Executor::Service::operator=(Service&& other) noexcept {
  if (this != &other) {
    Stop();
    s_ = std::move(other.s_);
  }
  return *this;
}

void Executor::Service::RequestStop() {
  if (s_) s_->stop.request_stop();
}

void Executor::Service::Stop() {
  if (!s_) return;
  s_->stop.request_stop();
  std::unique_lock<std::mutex> l(s_->mu);
  if (s_->thread == std::this_thread::get_id()) return;
  s_->cv.wait(l, [&] { return s_->done; });
}

bool Executor::Service::Running() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> l(s_->mu);
  return !s_->done;
}

Executor::Timer& Executor::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Cancel();
    e_ = std::move(other.e_);
  }
  return *this;
}

bool Executor::Timer::Cancel() {
  if (!e_) return false;
  TimerQueue& q = *e_->q;
  std::function<void()> dropped;  // destroyed after the lock: its captures may use timers
  std::lock_guard<std::mutex> l(q.mu);
  switch (e_->phase) {
    case Entry::kPending:
      q.pending.erase({e_->at, e_->seq});
      break;
    case Entry::kReady:
      if (auto it = std::find(q.ready.begin(), q.ready.end(), e_); it != q.ready.end()) q.ready.erase(it);
      break;
    case Entry::kCancelled:
      return true;
    default:
      return false;
  }
  e_->phase = Entry::kCancelled;
  dropped = std::move(e_->fn);
  return true;
}

bool Executor::Timer::Stop() {
  if (!e_) return false;
  if (Cancel()) return true;
  TimerQueue& q = *e_->q;
  std::unique_lock<std::mutex> l(q.mu);
  if (e_->phase == Entry::kRunning && e_->runner != std::this_thread::get_id()) {
    q.done.wait(l, [&] { return e_->phase == Entry::kDone; });
  }
  return false;
}

Executor& Executor::Default() {
  static Executor* e = new Executor;
  return *e;
}

Executor::Executor(Options opt) : s_(std::make_shared<State>()) {
  s_->max_threads = std::max(1, opt.max_threads);
  s_->max_queued = std::max(1, opt.max_queued);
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
  s_->timers = std::make_shared<TimerQueue>();
  s_->timers->exec = s_;
}

Executor::~Executor() {
  s_->timers->Shutdown();
  std::unique_lock<std::mutex> l(s_->mu);
  s_->stopping = true;
  for (State::Waiter* w : s_->waiters) w->cv.notify_one();
  s_->gone.wait(l, [&] { return s_->threads == 0; });
}

Error Executor::ThreadStartError(const std::system_error& e) {
  return errors::New(std::string("cannot start a thread: ") + e.code().message());
}

Error Executor::ErrFull() {
  static const Error* e = new Error(errors::New("executor queue is full"));
  return *e;
}

Error Executor::Submit(std::function<void()> fn, bool urgent) {
  std::unique_lock<std::mutex> l(s_->mu);
  return State::Add(s_, l, std::move(fn), urgent, /*bounded=*/false);
}

Error Executor::TrySubmit(std::function<void()> fn) {
  std::unique_lock<std::mutex> l(s_->mu);
  return State::Add(s_, l, std::move(fn), /*urgent=*/false, /*bounded=*/true);
}

Result<Executor::Service> Executor::StartService(std::string name, std::function<void(std::stop_token)> fn) {
  auto ss = std::make_shared<Service::State>();
  {
    std::lock_guard<std::mutex> l(s_->mu);
    ++s_->services;
  }
  name.resize(std::min<size_t>(name.size(), 15));
  Error err = s_->start_thread([ss, exec = s_, name = std::move(name), fn = std::move(fn)]() mutable {
    pthread_setname_np(pthread_self(), name.c_str());
    {
      std::lock_guard<std::mutex> l(ss->mu);
      ss->thread = std::this_thread::get_id();
    }
    fn(ss->stop.get_token());
    fn = nullptr;
    {
      std::lock_guard<std::mutex> l(exec->mu);
      --exec->services;
    }
    std::lock_guard<std::mutex> l(ss->mu);
    ss->done = true;
    ss->cv.notify_all();
  });
  if (err) {
    std::lock_guard<std::mutex> l(s_->mu);
    --s_->services;
    return err;
  }
  Service svc;
  svc.s_ = std::move(ss);
  return svc;
}

Executor::Timer Executor::After(Clock::time_point deadline, std::function<void()> fn) {
  auto& q = s_->timers;
  std::unique_lock<std::mutex> l(q->mu);
  if (q->stopped) return Timer();
  if (!q->service) {
    // Started under the lock: a second After waits for the first one's start.
    auto svc = StartService("zx-timer", [q = q](std::stop_token st) { q->Loop(q, st); });
    if (!svc.ok()) return Timer();
    q->service = std::move(*svc);
  }
  auto e = std::make_shared<Timer::Entry>();
  e->q = q;
  e->fn = std::move(fn);
  e->at = deadline;
  e->seq = q->seq++;
  const bool first = q->pending.empty() || TimerQueue::Key{deadline, e->seq} < q->pending.begin()->first;
  q->pending.emplace(TimerQueue::Key{deadline, e->seq}, e);
  if (first) q->wake.notify_all();
  Timer t;
  t.e_ = std::move(e);
  return t;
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

int Executor::Services() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->services;
}

int Executor::Timers() const {
  std::lock_guard<std::mutex> l(s_->timers->mu);
  return static_cast<int>(s_->timers->pending.size() + s_->timers->ready.size());
}

int Executor::MaxThreads() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->max_threads;
}

int Executor::MaxQueued() const {
  std::lock_guard<std::mutex> l(s_->mu);
  return s_->max_queued;
}

void Executor::SetMaxThreads(int n) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->max_threads = std::max(1, n);
  // Tasks that waited for the old cap get threads now.
  int waiting = static_cast<int>(s_->queued()) - s_->idle;
  for (; waiting > 0 && s_->threads < s_->max_threads; --waiting) {
    ++s_->threads;
    if (s_->start_thread([s = s_] { State::Work(s); })) {
      --s_->threads;
      break;
    }
  }
}

void Executor::SetMaxQueued(int n) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->max_queued = std::max(1, n);
}

// Ticker: re-arms one timer after each call.
struct Ticker::State {
  std::mutex mu;
  Executor* executor = nullptr;
  Executor::Clock::duration period{};
  std::function<void()> fn;
  Executor::Timer next;
  bool stopped = true;

  static bool Arm(const std::shared_ptr<State>& s) {
    std::weak_ptr<State> weak = s;
    s->next = s->executor->After(s->period, [weak] {
      auto s = weak.lock();
      if (!s) return;
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> l(s->mu);
        if (s->stopped) return;
        fn = s->fn;
      }
      fn();
      std::lock_guard<std::mutex> l(s->mu);
      if (!s->stopped) Arm(s);
    });
    return static_cast<bool>(s->next);
  }
};

bool Ticker::Start(Executor::Clock::duration period, std::function<void()> fn, Executor* executor) {
  Stop();
  auto s = std::make_shared<State>();
  s->executor = executor != nullptr ? executor : &Executor::Default();
  s->period = period;
  s->fn = std::move(fn);
  s->stopped = false;
  std::lock_guard<std::mutex> l(s->mu);
  if (!State::Arm(s)) return false;
  s_ = s;
  return true;
}

void Ticker::Stop() {
  if (!s_) return;
  Executor::Timer t;
  {
    std::lock_guard<std::mutex> l(s_->mu);
    s_->stopped = true;
    t = std::move(s_->next);
  }
  t.Stop();
}

bool Ticker::Running() const {
  if (!s_) return false;
  std::lock_guard<std::mutex> l(s_->mu);
  return !s_->stopped;
}

}  // namespace zorvex

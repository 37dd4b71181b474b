#include "lib/concurrency/taskgroup.h"

#include <algorithm>
#include <deque>

namespace zorvex {

struct TaskGroup::State : std::enable_shared_from_this<TaskGroup::State> {
  Executor* executor = nullptr;
  int limit = 0;
  Context ctx;
  CancelFunc cancel;
  std::function<void(const Error&)> on_error;

  std::mutex mu;
  std::condition_variable changed;  // a task ended or the queue was dropped
  std::deque<Task> queue;
  int running = 0;
  int tokens = 0;  // turns handed to the executor and not yet begun
  Error first;

  bool room() const { return limit <= 0 || running < limit; }

  // Hands the executor a turn for each queued task the limit lets start. Called with l held;
  // releases it around the hand-over.
  //
  // Turns go on with the next queued task when theirs is done, and Wait takes queued tasks too, so
  // a turn may find nothing left: such turns are cheap but wait in the executor's queue like any
  // other. No more turns are handed over at once than the executor has threads, so that a huge
  // limit does not fill its queue with them.
  void Schedule(std::unique_lock<std::mutex>& l) {
    const int most = executor->MaxThreads();
    while (queue.size() > static_cast<size_t>(tokens) && (limit <= 0 || running + tokens < limit) && tokens < most) {
      // The first turn of a group with nothing running must not wait behind other groups' work.
      const bool urgent = running == 0 && tokens == 0;
      ++tokens;
      l.unlock();
      Error err = executor->Submit([s = shared_from_this()] { s->Turn(); }, urgent);
      l.lock();
      if (!err) continue;
      --tokens;
      if (running == 0 && tokens == 0) {
        // Nothing will run the queued tasks: they are dropped and the group fails.
        queue.clear();
        changed.notify_all();
        Fail(l, err);
      }
      return;
    }
  }

  // Records err as the group's error when it is the first, then cancels the siblings. Called
  // with l held; releases it for the callbacks.
  void Fail(std::unique_lock<std::mutex>& l, const Error& err) {
    if (first) return;
    first = err;
    auto notify = on_error;
    l.unlock();
    if (notify) notify(err);
    cancel();
    l.lock();
  }

  // Runs queued tasks one after another while the limit allows. Called with l held.
  void RunQueued(std::unique_lock<std::mutex>& l) {
    while (!queue.empty() && room()) {
      Task fn = std::move(queue.front());
      queue.pop_front();
      ++running;
      l.unlock();
      Error err = fn(ctx);
      fn = nullptr;
      l.lock();
      --running;
      changed.notify_all();
      if (err) Fail(l, err);
    }
  }

  // One turn on an executor thread: the task it was given for, and any left queued after it.
  void Turn() {
    std::unique_lock<std::mutex> l(mu);
    --tokens;
    RunQueued(l);
    // A turn that found its task taken by another may leave a task without a turn.
    Schedule(l);
  }
};

TaskGroup::TaskGroup(const Context& parent, int limit, Executor* executor) : s_(std::make_shared<State>()) {
  auto [c, cancel] = WithCancel(parent);
  s_->ctx = c;
  s_->cancel = cancel;
  s_->limit = limit;
  s_->executor = executor != nullptr ? executor : &Executor::Default();
}

TaskGroup::~TaskGroup() { Wait().Ignore(); }

const Context& TaskGroup::ctx() const { return s_->ctx; }

void TaskGroup::Cancel() { s_->cancel(); }

void TaskGroup::OnError(std::function<void(const Error&)> fn) {
  std::lock_guard<std::mutex> l(s_->mu);
  s_->on_error = std::move(fn);
}

void TaskGroup::Go(Task fn) {
  std::unique_lock<std::mutex> l(s_->mu);
  s_->queue.push_back(std::move(fn));
  s_->Schedule(l);
}

Error TaskGroup::Wait() {
  std::unique_lock<std::mutex> l(s_->mu);
  for (;;) {
    // Queued tasks the limit lets run are run here rather than waiting for a thread.
    s_->RunQueued(l);
    if (s_->running == 0 && s_->queue.empty()) break;
    s_->changed.wait(l);
  }
  return s_->first;
}

Error RunWorkers(const Context& ctx, int n, const std::function<void()>& fn, Executor* executor) {
  n = std::max(1, n);
  TaskGroup g(ctx, n, executor);
  for (int i = 0; i < n; ++i) {
    g.Go([&fn](const Context&) {
      fn();
      return Error();
    });
  }
  return g.Wait();
}

}  // namespace zorvex

#include "lib/concurrency/taskgroup.h"

namespace zorvex {

TaskGroup::TaskGroup(const Context& parent) {
  auto [c, cancel] = WithCancel(parent);
  ctx_ = c;
  cancel_ = cancel;
}

TaskGroup::~TaskGroup() { Wait().Ignore(); }

void TaskGroup::Go(std::function<Error(const Context&)> fn) {
  std::lock_guard<std::mutex> l(mu_);
  threads_.emplace_back([this, fn = std::move(fn)] {
    Error err = fn(ctx_);
    if (err) {
      {
        std::lock_guard<std::mutex> l2(mu_);
        if (!first_) first_ = err;
      }
      cancel_();
    }
  });
}

Error TaskGroup::Wait() {
  std::vector<std::jthread> ts;
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (threads_.empty()) break;
      ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
    ts.clear();
  }
  std::lock_guard<std::mutex> l(mu_);
  return first_;
}

}  // namespace zorvex

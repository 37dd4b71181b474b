/*
 * Builds the tree of State nodes behind the Context handles and carries cancellation down it. A
 * node owns its parent, while the way down is a stop callback that holds the child weakly, so a
 * parent does not keep a dropped child alive. A cancel function, a deadline timer and a parent's
 * stop all end in the same Cancel, where the first reason recorded wins. Waiters watch the stop
 * token, and Err finds the reason by climbing towards the root.
 */
#include "lib/context/context.h"

#include "lib/executor/executor.h"

namespace zorvex {
namespace context_internal {

struct State {
  std::shared_ptr<State> parent;
  // Cancellable contexts own a stop source; value contexts share their parent's.
  std::shared_ptr<std::stop_source> source;
  std::optional<Context::Clock::time_point> deadline;
  std::optional<std::stop_callback<std::function<void()>>> link;  // parent → this
  std::string key;
  std::any value;
  bool has_value = false;
  // Guards err alone; the other fields are filled in while the context is being made and then read
  // without a lock.
  std::mutex mu;
  Error err;  // why it was cancelled
  // Fires the deadline; going with the context, it takes a deadline no one waits for back.
  Executor::Timer deadline_timer;
};

namespace {

void Cancel(const std::shared_ptr<State>& s, const Error& why) {
  {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->err) return;
    s->err = why;
  }
  // Comes after err is stored, so a waiter woken by the token finds the reason. It runs the
  // children's callbacks on this thread, and they lock this same mu to read err, so holding it
  // here would deadlock.
  s->source->request_stop();
}

std::shared_ptr<State> Root() {
  static auto* root = [] {
    auto s = new std::shared_ptr<State>(std::make_shared<State>());
    (*s)->source = std::make_shared<std::stop_source>(std::nostopstate);
    return s;
  }();
  return *root;
}

}  // namespace

std::shared_ptr<State> NewChild(const std::shared_ptr<State>& parent) {
  auto s = std::make_shared<State>();
  s->parent = parent;
  s->source = std::make_shared<std::stop_source>();
  s->deadline = parent->deadline;
  // The root's source has no stop state, so its children need no link. If the parent is already
  // stopped, emplace runs the callback at once, before NewChild returns.
  if (parent->source->stop_possible()) {
    std::weak_ptr<State> weak = s;
    std::weak_ptr<State> wparent = parent;
    s->link.emplace(parent->source->get_token(), std::function<void()>([weak, wparent] {
                      auto c = weak.lock();
                      auto p = wparent.lock();
                      if (!c) return;
                      Error why;
                      // A value context never holds an err of its own, so the climb passes it to
                      // reach the cancelled ancestor.
                      for (auto q = p; q && !why; q = q->parent) {
                        std::lock_guard<std::mutex> l(q->mu);
                        why = q->err;
                      }
                      Cancel(c, why ? why : ErrCanceled());
                    }));
  }
  return s;
}

}  // namespace context_internal

using context_internal::State;

Error ErrCanceled() {
  static const Error* e = new Error(errors::New("context canceled"));
  return *e;
}

namespace {
class DeadlineError : public ErrorNode {
 public:
  std::string Message() const override { return "context deadline exceeded"; }
  std::optional<bool> Timeout() const override { return true; }
  std::optional<bool> Temporary() const override { return true; }
};
}  // namespace

Error ErrDeadlineExceeded() {
  static const Error* e = new Error(std::make_shared<DeadlineError>());
  return *e;
}

Context::Context() : s_(context_internal::Root()) {}

std::stop_token Context::Done() const { return s_->source->get_token(); }

Error Context::Err() const {
  for (auto s = s_.get(); s; s = s->parent.get()) {
    std::lock_guard<std::mutex> l(s->mu);
    if (s->err) return s->err;
    if (s->source && !s->has_value) break;  // cancellable node: its err covers its ancestors
  }
  // The clock is asked too, so a passed deadline is reported even while its timer has yet to fire
  // and Done() is not stopped.
  if (s_->deadline && Clock::now() >= *s_->deadline) return ErrDeadlineExceeded();
  return Error();
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return s_->deadline; }

const std::any* Context::Value(const std::string& key) const {
  for (auto s = s_.get(); s; s = s->parent.get()) {
    if (s->has_value && s->key == key) return &s->value;
  }
  return nullptr;
}

Error Context::SleepFor(std::chrono::nanoseconds d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> l(mu);
  // The predicate is never true, so a spurious wake-up resumes the wait; only a stop or the end of
  // d finishes it.
  cv.wait_for(l, Done(), d, [] { return false; });
  return Err();
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto s = context_internal::NewChild(parent.s_);
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) context_internal::Cancel(c, ErrCanceled());
  };
  Context ctx(s);
  // Catches a parent whose deadline has passed but whose timer has not fired, so the link has not
  // run. If the link did run, this changes nothing.
  if (auto e = parent.Err()) context_internal::Cancel(s, e);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  auto s = context_internal::NewChild(parent.s_);
  // A deadline no earlier than the parent's needs no timer: the parent's cancellation reaches it.
  const bool own = !s->deadline || deadline < *s->deadline;
  if (own) s->deadline = deadline;
  std::weak_ptr<State> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) context_internal::Cancel(c, ErrCanceled());
  };
  if (auto e = parent.Err()) context_internal::Cancel(s, e);
  else if (Context::Clock::now() >= deadline) context_internal::Cancel(s, ErrDeadlineExceeded());
  else if (own) {
    s->deadline_timer = Executor::Default().After(deadline, [weak] {
      if (auto c = weak.lock()) context_internal::Cancel(c, ErrDeadlineExceeded());
    });
  }
  return {Context(s), cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout) {
  // A zero or negative timeout gives a context that is already cancelled on return.
  return WithDeadline(parent, Context::Clock::now() + timeout);
}

Context WithValue(const Context& parent, std::string key, std::any value) {
  auto s = std::make_shared<State>();
  s->parent = parent.s_;
  // Sharing the source makes Done() the parent's own token, so no link is needed.
  s->source = parent.s_->source;
  s->deadline = parent.s_->deadline;
  s->key = std::move(key);
  s->value = std::move(value);
  s->has_value = true;
  return Context(s);
}

}  // namespace zorvex

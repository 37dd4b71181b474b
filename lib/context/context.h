#pragma once
// Cancellation, deadlines and per-call values, passed first (by const&) to every call that can block.
//
// A `Context` is a cheap handle. Children made with WithCancel/WithTimeout/WithValue are cancelled
// when their parent is. `Done()` gives a std::stop_token that is stopped on cancellation or when the
// deadline passes (the executor's timer fires deadlines), so waits built on it (condition_variable_any,
// `SleepFor`) end promptly. `Err()` says why: `ErrCanceled` or `ErrDeadlineExceeded`.
//
// Thread-safety: every operation may be called from any thread.
#include <any>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "lib/errors/errors.h"

namespace zorvex {

namespace context_internal {
struct State;
}

class Context;
using CancelFunc = std::function<void()>;

// "context canceled".
Error ErrCanceled();
// "context deadline exceeded"; a time-out and temporary.
Error ErrDeadlineExceeded();

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never cancelled, no deadline, no values.
  Context();
  static Context Background() { return Context(); }

  std::stop_token Done() const;
  // No error until cancelled; then ErrCanceled or ErrDeadlineExceeded.
  Error Err() const;
  bool Cancelled() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;

  // A value stored by WithValue under key (here or in an ancestor); nullptr when absent.
  const std::any* Value(const std::string& key) const;
  template <class T>
  const T* ValueAs(const std::string& key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Sleeps for d; returns Err() when cancelled first.
  Error SleepFor(std::chrono::nanoseconds d) const;
  // Waits on cv under lock until pred holds or the context is done; returns false if done first.
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, Done(), std::move(pred));
  }

  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  friend Context WithValue(const Context& parent, std::string key, std::any value);

 private:
  explicit Context(std::shared_ptr<context_internal::State> s) : s_(std::move(s)) {}
  std::shared_ptr<context_internal::State> s_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, std::chrono::nanoseconds timeout);
Context WithValue(const Context& parent, std::string key, std::any value);

}  // namespace zorvex

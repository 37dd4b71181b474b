#pragma once
// A value behind a mutex of its own: the process-wide settings that tests replace while other
// threads read them (a backend's endpoint URLs, a hook that stands in for the system).
//
//   Guarded<Hosts> g_hosts{initialHosts()};
//   const Hosts h = g_hosts.Get();   // a copy: later Sets do not change it
//   g_hosts.Set(std::move(other));
//   g_now.With([](const Clock& now) { return now(); });   // f runs under the lock
//
// Thread-safety: every call may come from any thread. A value replaced by Set is destroyed after
// the lock is released, so a hook's destructor may call back into the same Guarded.
#include <mutex>
#include <utility>

namespace zorvex {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T Get() const {
    std::lock_guard<std::mutex> l(mu_);
    return v_;
  }

  void Set(T v) {
    {
      std::lock_guard<std::mutex> l(mu_);
      std::swap(v_, v);
    }
    // The old value, now in v, is destroyed here, outside the lock.
  }

  // Runs f on the value under the lock and returns what f returns: for a hook whose calls must not
  // overlap, or a replacement that hands back the old value. f must not call this Guarded.
  template <class F>
  auto With(F&& f) {
    std::lock_guard<std::mutex> l(mu_);
    return std::forward<F>(f)(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

}  // namespace zorvex

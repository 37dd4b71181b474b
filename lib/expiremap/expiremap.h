#pragma once
// A map from text keys to values that drops entries not used for a while.
//
// Every lookup that finds an entry, and every store, marks the entry used. An expiry check drops
// the entries last used more than the expiry duration ago (strictly more) and not pinned. The check
// runs on a timer of the expiry interval, which is armed when an entry is marked used and stays
// armed only while entries remain: an empty map has no timer running. So with the defaults (300 s,
// 60 s) an entry lives at least 300 s after its last use and is gone by 360 s.
//
// `Get` makes a missing entry with a creating function, called outside the lock (so it may use the
// map itself); two callers that miss the same key at once both create, and the entry stored last
// stays. An entry keeps the error it was created with, so a value that came with a non-fatal error
// is returned with that error on every hit.
//
// Thread-safety: every operation may be called from any thread; one lock guards the map, and the
// check runs on the executor's timer, armed at the first use and stopped by the destructor.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "lib/executor/executor.h"
#include "lib/errors/errors.h"

namespace zorvex::expiremap {

using Clock = std::chrono::steady_clock;

// What a creating function gives: the value, whether to keep it, and an error. The result is
// stored unless there is an error without ok.
template <class V>
struct Created {
  V value{};
  bool ok = false;
  Error err;
};

// A value with the error it was created with (none for stored values).
template <class V>
struct Got {
  V value{};
  Error err;
};

struct Options {
  std::chrono::nanoseconds expire_duration = std::chrono::seconds(300);
  // Between checks. 0 or less: no timer; entries go only through Expire, Delete or Clear.
  std::chrono::nanoseconds expire_interval = std::chrono::seconds(60);
  // The clock that stamps and ages entries (the timer itself sleeps on the steady clock); the
  // steady clock when empty. Tests use it to age entries without waiting.
  std::function<Clock::time_point()> now;
};

template <class V>
class Cache {
 public:
  using CreateFunc = std::function<Created<V>(const std::string& key)>;

  Cache() : Cache(Options{}) {}
  explicit Cache(Options options) : options_(std::move(options)) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;
  ~Cache() {
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
    }
    timer_.Stop();  // a check running now ends first; none is armed after
  }

  // The entry for key, made with create when missing (see Created for what is stored). Returns
  // the value and error of the entry, or of create when nothing was stored.
  Got<V> Get(const std::string& key, const CreateFunc& create) {
    {
      std::unique_lock lock(mu_);
      if (auto it = entries_.find(key); it != entries_.end()) {
        Used(it->second);
        return {it->second.value, it->second.err};
      }
    }
    Created<V> made = create(key);
    if (made.err && !made.ok) return {std::move(made.value), std::move(made.err)};
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];
    e = Entry{std::move(made.value), std::move(made.err)};
    Used(e);
    return {e.value, e.err};
  }

  // The value stored under key (marking it used), or nothing.
  std::optional<V> GetMaybe(const std::string& key) {
    std::unique_lock lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    Used(it->second);
    return it->second.value;
  }

  // Stores value under key with no error, replacing any entry (and its pins).
  void Put(const std::string& key, V value) {
    std::unique_lock lock(mu_);
    Entry& e = entries_[key];
    e = Entry{std::move(value), Error()};
    Used(e);
  }

  // Removes the entry; false when there was none.
  bool Delete(const std::string& key) {
    std::unique_lock lock(mu_);
    return entries_.erase(key) > 0;
  }

  // A pinned entry never expires; pins are counted. Both mark the entry used; both do nothing for
  // a missing key, and Unpin nothing for an entry without pins.
  void Pin(const std::string& key) {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      ++it->second.pins;
      Used(it->second);
    }
  }
  void Unpin(const std::string& key) {
    std::unique_lock lock(mu_);
    if (auto it = entries_.find(key); it != entries_.end() && it->second.pins > 0) {
      --it->second.pins;
      Used(it->second);
    }
  }

  // Removes every entry. An armed timer stays armed and disarms at its next check.
  void Clear() {
    std::unique_lock lock(mu_);
    entries_.clear();
  }

  size_t Entries() const {
    std::unique_lock lock(mu_);
    return entries_.size();
  }

  // Runs the expiry check now, as the timer does.
  void Expire() {
    std::unique_lock lock(mu_);
    ExpireLocked();
  }

  // Whether the expiry timer is armed.
  bool TimerArmed() const {
    std::unique_lock lock(mu_);
    return armed_;
  }

 private:
  struct Entry {
    V value{};
    Error err;
    Clock::time_point last_used{};
    int pins = 0;
  };

  Clock::time_point Now() const { return options_.now ? options_.now() : Clock::now(); }

  // Under mu_.
  void Used(Entry& e) {
    e.last_used = Now();
    if (armed_ || options_.expire_interval.count() <= 0) return;
    ArmLocked();
  }

  // Under mu_: the next check one interval from now (replacing a pending one).
  void ArmLocked() {
    armed_ = true;
    next_check_ = Clock::now() + options_.expire_interval;
    if (stopping_) return;
    timer_ = Executor::Default().After(next_check_, [this] {
      std::unique_lock lock(mu_);
      if (!stopping_ && armed_ && Clock::now() >= next_check_) ExpireLocked();
    });
  }

  // Under mu_.
  void ExpireLocked() {
    const Clock::time_point now = Now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.pins <= 0 && now - it->second.last_used > options_.expire_duration) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    if (entries_.empty() || options_.expire_interval.count() <= 0) {
      armed_ = false;
    } else {
      ArmLocked();
    }
  }

  const Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  bool armed_ = false;
  Clock::time_point next_check_{};
  bool stopping_ = false;
  Executor::Timer timer_;
};

}  // namespace zorvex::expiremap

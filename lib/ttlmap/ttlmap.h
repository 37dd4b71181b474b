#pragma once
// A map from text keys to values where each entry expires a fixed time after it was stored.
//
// Unlike lib/expiremap, using an entry does not renew it: an entry stored with an expiry of d is
// gone d after the store, however often it is read. Expired entries are never returned; they are
// dropped by `DeleteExpired`, by the background cleaning when the map was made with a positive
// cleaning interval, or when their key is stored again or deleted.
//
// Expiry given to `Set`: zero takes the map's default, below zero never expires. A default
// expiry of zero or below means that entries stored with the default never expire.
//
// Thread-safety: every operation may be called from any thread; one lock guards the map. The
// background cleaning, when asked for, runs on the executor's timer, stopped by the destructor.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

#include "lib/executor/executor.h"

namespace zorvex::ttlmap {

using Clock = std::chrono::steady_clock;

struct Options {
  // Expiry of entries stored with expiry zero; zero or below: they never expire.
  std::chrono::nanoseconds default_expiry{0};
  // Between background cleanings; zero or below: no background cleaning.
  std::chrono::nanoseconds cleanup_interval{0};
  // The clock that stamps and ages entries (the cleaning runs on the steady clock);
  // the steady clock when empty. Tests use it to age entries without waiting.
  std::function<Clock::time_point()> now;
};

template <class V>
class Map {
 public:
  Map() : Map(Options{}) {}
  explicit Map(Options options) : options_(std::move(options)) {
    if (options_.cleanup_interval.count() > 0) {
      cleaner_.Start(options_.cleanup_interval, [this] { DeleteExpired(); });
    }
  }
  Map(const Map&) = delete;
  Map& operator=(const Map&) = delete;
  ~Map() { cleaner_.Stop(); }

  // Stores value under key, replacing any entry; expiry as described above.
  void Set(const std::string& key, V value, std::chrono::nanoseconds expiry = std::chrono::nanoseconds(0)) {
    if (expiry.count() == 0) expiry = options_.default_expiry;
    std::optional<Clock::time_point> until;
    if (expiry.count() > 0) until = Now() + expiry;
    std::lock_guard lock(mu_);
    entries_.insert_or_assign(key, Entry{std::move(value), until});
  }

  // The value under key, or nothing when there is none or it has expired.
  std::optional<V> Get(const std::string& key) const {
    const Clock::time_point now = Now();
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end() || Expired(it->second, now)) return std::nullopt;
    return it->second.value;
  }

  // Removes the entry; false when there was none (expired or not).
  bool Delete(const std::string& key) {
    std::lock_guard lock(mu_);
    return entries_.erase(key) > 0;
  }

  // Removes every expired entry.
  void DeleteExpired() {
    const Clock::time_point now = Now();
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const auto& kv) { return Expired(kv.second, now); });
  }

  // A copy of every entry that has not expired, in key order.
  std::map<std::string, V> Items() const {
    const Clock::time_point now = Now();
    std::map<std::string, V> out;
    std::lock_guard lock(mu_);
    for (const auto& [k, e] : entries_) {
      if (!Expired(e, now)) out.emplace(k, e.value);
    }
    return out;
  }

  // Entries held, expired ones not yet dropped included.
  size_t Size() const {
    std::lock_guard lock(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    V value;
    std::optional<Clock::time_point> until;
  };

  static bool Expired(const Entry& e, Clock::time_point now) { return e.until && now > *e.until; }
  Clock::time_point Now() const { return options_.now ? options_.now() : Clock::now(); }

  const Options options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_;
  Ticker cleaner_;  // last: stopped before the members it uses go
};

}  // namespace zorvex::ttlmap

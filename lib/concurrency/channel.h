#pragma once
// A bounded, closable queue between threads.
//
// Send blocks while the queue is full; Recv blocks while it is empty and open. After Close, Send
// fails and Recv drains what is left and then returns nothing. A capacity of 0 is treated as 1
// (a hand-over of one item). Both wait operations also end when their context is cancelled.
// Thread-safety: every operation may be called from any thread.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "lib/context/context.h"

namespace zorvex {

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 0) : cap_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel was closed (the item is dropped) or ctx was cancelled.
  bool Send(T item, const Context& ctx = Context()) {
    std::unique_lock<std::mutex> l(mu_);
    if (!closed_ && q_.size() >= cap_) {
      ++senders_waiting_;
      const bool ready = not_full_.wait(l, ctx.Done(), [&] { return closed_ || q_.size() < cap_; });
      --senders_waiting_;
      // Cancelled: a wake-up meant for a sender may have come to this one; hand it on.
      if (!ready) {
        if (!closed_ && q_.size() < cap_ && senders_waiting_ > 0) not_full_.notify_one();
        return false;
      }
    }
    if (closed_) return false;
    q_.push_back(std::move(item));
    if (receivers_waiting_ > 0) not_empty_.notify_one();
    return true;
  }
  // Sends without waiting; false when full or closed.
  bool TrySend(T item) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(item));
    if (receivers_waiting_ > 0) not_empty_.notify_one();
    return true;
  }
  // The next item; nothing once closed and drained, or when ctx is cancelled.
  std::optional<T> Recv(const Context& ctx = Context()) {
    std::unique_lock<std::mutex> l(mu_);
    if (!closed_ && q_.empty()) {
      ++receivers_waiting_;
      const bool ready = not_empty_.wait(l, ctx.Done(), [&] { return closed_ || !q_.empty(); });
      --receivers_waiting_;
      if (!ready) {
        if (!q_.empty() && receivers_waiting_ > 0) not_empty_.notify_one();
        return std::nullopt;
      }
    }
    if (q_.empty()) return std::nullopt;
    return take();
  }
  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> l(mu_);
    if (q_.empty()) return std::nullopt;
    return take();
  }
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }
  bool Closed() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  size_t Capacity() const { return cap_; }

 private:
  // Takes the first item, waking one waiting sender for the room made. Called with mu_ held.
  T take() {
    T v = std::move(q_.front());
    q_.pop_front();
    if (senders_waiting_ > 0) not_full_.notify_one();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  // Each side waits on its own condition and is woken one at a time, only when one waits: waking
  // every waiter for each item costs more than the item's hand-over.
  std::condition_variable_any not_full_;
  std::condition_variable_any not_empty_;
  int senders_waiting_ = 0;
  int receivers_waiting_ = 0;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace zorvex

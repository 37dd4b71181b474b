#pragma once
// The process's one reader of SIGHUP: the parts of the program that act on that signal (each cache
// remote wipes its store, a mount flushes its directory cache) join it with Subscribe instead of
// installing handlers of their own, so that they do not replace each other's.
//
//   auto sub = sighup::Subscribe([weak] { if (auto f = weak.lock()) f->Wipe(); });
//   // ... the subscription lasts until sub is destroyed
//
// The first Subscribe in the process installs the signal handler (it stays for the life of the
// process: a SIGHUP no longer ends it) and starts a background thread that reads the handler's
// pipe. On each SIGHUP every subscriber's function is run on an executor task; the calls of one
// subscriber run one after the other, and a signal that comes while an earlier one still waits
// for that subscriber is dropped (one waits at most, as in a channel of capacity 1).
//
// Thread-safety: Subscribe and the destructor of a Subscription may be called from any thread,
// also from inside a subscriber's function. A function that already started when its
// Subscription is destroyed runs to its end; none starts afterwards.
#include <functional>
#include <memory>

namespace zorvex::sighup {

class Subscription {
 public:
  struct State;
  explicit Subscription(std::shared_ptr<State> s) : s_(std::move(s)) {}
  ~Subscription();
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

 private:
  std::shared_ptr<State> s_;
};

// Joins fn to the reader; fn runs once per SIGHUP (see above) while the subscription lives.
std::unique_ptr<Subscription> Subscribe(std::function<void()> fn);

// Runs the subscribers as a SIGHUP would (for tests, and for callers that got the signal another
// way).
void Deliver();

}  // namespace zorvex::sighup

#pragma once
// The pacer: spaces, limits and retries the calls a backend makes to a rate-limited service.
//
// A pacer does three things at once for every call made through it:
//   - it spaces the starts of calls at least the current sleep time apart (the first call of a new
//     pacer starts at once);
//   - it caps how many calls are in flight at once (`MaxConnectionsOption`, default 10; below 1
//     means no cap);
//   - it repeats a call whose function asks to be retried, up to the retry count
//     (`RetriesOption`, default 3 tries).
// After every try its `Calculator` computes the next sleep time from the pacer's `State` (see
// calculators.h): the sleep shrinks while calls succeed and grows while they ask to be retried.
//
//   auto p = pacer::New(pacer::CalculatorOption(pacer::NewDefault(pacer::MinSleep(10ms))));
//   Error err = p->Call(ctx, [&]() -> pacer::PacedResult {
//     auto resp = client.Do(ctx, req);
//     return {ShouldRetry(resp), resp.err};
//   });
//
// Cancellation: every wait of a call (for its turn and for a connection slot) ends when ctx is
// cancelled; the call then returns ctx's error without running the function again. A call whose
// ctx is already cancelled runs nothing.
//
// Thread-safety: any number of threads may use one pacer at once. The function of a call runs on
// the calling thread, with no lock of the pacer held. The options may be changed at any time; a
// changed calculator is used from the next end of a try. Lock order: a call takes its turn, then a
// connection slot, then the pacer's lock for a moment; it never waits while holding the lock.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/concurrency/channel.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/pacer/calculators.h"

namespace zorvex::pacer {

// The outcome of one try: whether it asks to be tried again, and its error (may be none).
struct PacedResult {
  bool retry = false;
  Error err;
};

// The work of one try.
using Paced = std::function<PacedResult()>;
// Runs one try: (try number counted from 1, number of tries allowed, the work).
using InvokerFunc = std::function<PacedResult(int try_number, int tries, const Paced& fn)>;

// Where a pacer reads the time and how it waits. Tests give a clock of their own, to see every
// wait the pacer makes without real time passing; both functions are called without the pacer's
// lock held, from any thread that calls the pacer.
struct ClockHook {
  std::function<std::chrono::steady_clock::time_point()> now;
  // Waits for d (more than zero); returns ctx's error when ctx ends first.
  std::function<Error(const Context& ctx, std::chrono::nanoseconds d)> sleep;
};

// The settings a pacer is built from.
struct Options {
  int maxConnections = 10;
  int retries = 3;
  std::shared_ptr<Calculator> calculator;  // none: a Default with its defaults
  InvokerFunc invoker;                     // none: simply run the function
  ClockHook clock;                         // either function empty: the steady clock, ctx.SleepFor
};

// Changes the settings before the pacer is built.
using Option = std::function<void(Options&)>;
Option CalculatorOption(std::shared_ptr<Calculator> calculator);
Option RetriesOption(int retries);
Option MaxConnectionsOption(int max_connections);
Option InvokerOption(InvokerFunc invoker);
Option ClockOption(ClockHook clock);

class Pacer {
 public:
  // Applies the options in order to the defaults; the initial sleep time is the calculator's
  // answer for the zero State.
  explicit Pacer(std::vector<Option> options = {});
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Runs fn, paced and within the connection cap, up to the retry count while it asks to be
  // retried, and returns the error of the last try made (none when it succeeded). A retry count
  // below 1 still makes one try: work that never ran is never reported as done. Returns ctx's
  // error when ctx is cancelled before or between tries.
  Error Call(const Context& ctx, const Paced& fn);
  // As Call with exactly one try, for work that must not be repeated (an upload whose data cannot
  // be read twice); the try is still paced and counted against the connection cap.
  Error CallNoRetry(const Context& ctx, const Paced& fn);

  // Sets the connection cap (below 1: none). Meant for before calls are in flight; calls already
  // holding a slot of the old cap give it back to the old cap, so for a moment both caps may have
  // calls in flight.
  void SetMaxConnections(int n);
  // Sets the number of tries of later calls.
  void SetRetries(int n);
  // Installs calculator; none installs a new Default with its defaults.
  void SetCalculator(std::shared_ptr<Calculator> calculator);
  // With on, the sleep time spaces the calls of each connection slot rather than all calls: up to
  // the connection cap of calls start together, each slot's next start at least the sleep time
  // after its last one. Once a try makes the sleep time grow above what it is now (the service
  // pushed back: 429, 503, a back-off), calls are spaced across all connections again until it has
  // come back down. Without a cap it changes nothing. Off by default.
  void SetPerConnectionPacing(bool on);
  // Runs fn on the installed calculator while holding the pacer's lock (for example to call its
  // Update). fn must not call the same pacer.
  void ModifyCalculator(const std::function<void(Calculator&)>& fn);

 private:
  // A connection slot, with the earliest time its next call may start when pacing per connection.
  struct Token {
    std::chrono::steady_clock::time_point due{};
  };
  using Clock = std::chrono::steady_clock;

  Error call(const Context& ctx, const Paced& fn, int retries);
  // Waits for this call's turn and a connection slot; on success *conn is the cap the slot was
  // taken from (none when there is no cap).
  // *slot_due is when the slot's next call may start.
  Error beginCall(const Context& ctx, std::shared_ptr<Channel<Token>>* conn, Clock::time_point* slot_due);
  // Waits for ctx or the time t.
  Error waitUntil(const Context& ctx, Clock::time_point t) const;
  // The clock hook's time and wait, or the steady clock's and ctx's.
  Clock::time_point now() const { return clock_.now ? clock_.now() : Clock::now(); }
  Error sleepFor(const Context& ctx, Nanoseconds d) const { return clock_.sleep ? clock_.sleep(ctx, d) : ctx.SleepFor(d); }
  void endCall(const std::shared_ptr<Channel<Token>>& conn, Clock::time_point slot_due, bool retry, const Error& err);

  mutable std::mutex mu_;
  int max_connections_ = 10;
  int retries_ = 3;
  std::shared_ptr<Calculator> calculator_;
  InvokerFunc invoker_;
  ClockHook clock_;  // set once, when built
  State state_;
  // The pacing token: at most one exists, carrying the earliest time the next call may start. A
  // call takes it, waits until that time, and puts it back marked with its own start plus the
  // sleep time, so no per-call timer is needed.
  Channel<Clock::time_point> pacing_{1};
  // When a call's end made the sleep time grow (a retry-after answer, a back-off), the earliest
  // time the next call may start: that end plus the new sleep. The token above was marked at the
  // call's start with the old sleep, so without this the grown sleep would only hold back the
  // call after next, and the immediate retry would go out at once. Guarded by mu_.
  Clock::time_point not_before_{};
  // Pacing per connection (SetPerConnectionPacing), and the sleep time at or below which it holds.
  bool per_connection_ = false;
  Nanoseconds per_connection_sleep_{};
  // One token per call allowed in flight; none when there is no cap.
  std::shared_ptr<Channel<Token>> conn_tokens_;
};

// A new pacer with the options applied in order.
template <class... O>
std::unique_ptr<Pacer> New(O&&... options) {
  return std::make_unique<Pacer>(std::vector<Option>{Option(std::forward<O>(options))...});
}

}  // namespace zorvex::pacer

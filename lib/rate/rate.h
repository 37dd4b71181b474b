#pragma once
// Token-bucket rate limiting.
//
// A `Limiter` has a limit r (events per second) and a burst b: its bucket holds at most b tokens
// and fills at r tokens per second; it starts full. Taking n tokens succeeds at once while the
// bucket holds n, and otherwise at the moment enough have accrued. A request may drive the bucket
// below zero: later requests then wait for it to refill first, so the rate holds over any span.
//
// - `Allow` takes tokens only when they are there now.
// - `Reserve` takes them now or in the future and says how long to wait before acting;
//   `Reservation::Cancel` gives back what a reservation took, as far as later reservations allow.
// - `Wait` blocks until the tokens are there or the context ends.
//
// The limit `kInf` lets every request through at once, whatever the burst. A limit of 0 (or less)
// adds no tokens: only the tokens already in the bucket can be taken.
//
// Times are points of the steady clock; the *At forms take the present moment as an argument (for
// tests and for callers that already read the clock).
//
// Thread-safety: every operation may be called from any thread. A `Reservation` stays valid after
// its `Limiter` is gone (cancelling it then changes nothing anyone sees).
#include <chrono>
#include <limits>
#include <memory>

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::rate {

using Clock = std::chrono::steady_clock;
// Events per second.
using Limit = double;
inline constexpr Limit kInf = std::numeric_limits<double>::infinity();
// The delay of a reservation that can never act.
inline constexpr std::chrono::nanoseconds kInfDuration = std::chrono::nanoseconds::max();

// The limit of one event per interval; kInf for an interval of 0 or less.
Limit Every(std::chrono::nanoseconds interval);

namespace rate_internal {
struct State;
}

class Reservation {
 public:
  // Whether the tokens can be had within the time the request allowed. A reservation that is not
  // OK took nothing.
  bool OK() const { return ok_; }
  // How long to wait before acting; 0 when it may act now, kInfDuration when not OK.
  std::chrono::nanoseconds Delay() const { return DelayFrom(Clock::now()); }
  std::chrono::nanoseconds DelayFrom(Clock::time_point now) const;
  // Gives back the tokens, less those that reservations made after this one have already counted
  // on. Does nothing when not OK, when the limit is kInf or when the time to act has passed.
  void Cancel() { CancelAt(Clock::now()); }
  void CancelAt(Clock::time_point now);

 private:
  friend class Limiter;
  std::shared_ptr<rate_internal::State> state_;
  bool ok_ = false;
  int tokens_ = 0;
  Clock::time_point time_to_act_{};
  Limit limit_ = 0;  // the limit when reserved
};

class Limiter {
 public:
  Limiter(Limit limit, int burst);
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  Limit limit() const;
  int burst() const;
  // The tokens in the bucket now (negative while requests are waiting).
  double Tokens() const { return TokensAt(Clock::now()); }
  double TokensAt(Clock::time_point now) const;

  // Takes n tokens when they are there now; otherwise takes nothing and returns false.
  bool Allow() { return AllowN(Clock::now(), 1); }
  bool AllowN(Clock::time_point now, int n);

  // Takes n tokens now or in the future. Not OK (and nothing taken) only when n exceeds the
  // burst (with a limit other than kInf) or the limit is 0 and the bucket lacks the tokens.
  Reservation Reserve() { return ReserveN(Clock::now(), 1); }
  Reservation ReserveN(Clock::time_point now, int n);

  // Blocks until n tokens are taken. Errors, with nothing taken:
  //   "rate: Wait(n=%d) exceeds limiter's burst %d" (not with kInf);
  //   "rate: Wait(n=%d) would exceed context deadline" when the tokens would come too late;
  //   "rate: Wait(n=%d) would wait forever at a limit of 0";
  //   ctx.Err() when the context ends first (the reservation is then cancelled).
  Error Wait(const Context& ctx) { return WaitN(ctx, 1); }
  Error WaitN(const Context& ctx, int n);

  // Change the limit or the burst from now on; tokens accrued so far are kept (a smaller burst
  // caps them at the next request). Waits already under way keep the delay they were given.
  void SetLimit(Limit limit) { SetLimitAt(Clock::now(), limit); }
  void SetLimitAt(Clock::time_point now, Limit limit);
  void SetBurst(int burst) { SetBurstAt(Clock::now(), burst); }
  void SetBurstAt(Clock::time_point now, int burst);

 private:
  Reservation ReserveAt(Clock::time_point now, int n, std::chrono::nanoseconds max_wait);
  std::shared_ptr<rate_internal::State> state_;
};

}  // namespace zorvex::rate

/*
 * Keeps a token bucket that is refilled lazily: no timer runs, and Advance works out the current
 * balance from the time passed since the last stored update. AllowN, ReserveN and WaitN all go
 * through ReserveAt and differ in the longest wait they accept. A granted reservation shares the
 * bucket's state with its Limiter, so CancelAt can return tokens later. Each read or change of the
 * bucket happens under the state's mutex.
 */
#include "lib/rate/rate.h"

#include <cmath>
#include <mutex>

namespace zorvex::rate {

using std::chrono::nanoseconds;

namespace rate_internal {
// The bucket itself, guarded by mu and kept alive by the Limiter and its reservations together. A
// negative tokens value is debt owed to reservations already granted.
struct State {
  std::mutex mu;
  Limit limit = 0;
  int burst = 0;
  double tokens = 0;
  Clock::time_point last{};        // when tokens was last brought up to date
  Clock::time_point last_event{};  // the latest time to act of any reservation
};
}  // namespace rate_internal

namespace {

using rate_internal::State;

// isinf also accepts negative infinity, which has to count as a limit below zero, hence the sign
// test.
bool IsInf(Limit l) { return std::isinf(l) && l > 0; }

// How long it takes to accrue the tokens; kInfDuration when it never happens.
nanoseconds DurationFromTokens(Limit limit, double tokens) {
  if (tokens <= 0) return nanoseconds(0);
  if (limit <= 0) return kInfDuration;
  const double ns = tokens / limit * 1e9;
  // Checked before the cast, because converting a double beyond the int64_t range is undefined.
  // One token at 10 per second gives 1e8 ns, well inside it.
  if (ns >= static_cast<double>(kInfDuration.count())) return kInfDuration;
  return nanoseconds(static_cast<int64_t>(ns));
}

double TokensFromDuration(Limit limit, nanoseconds d) {
  if (limit <= 0 || d.count() <= 0) return 0;
  return static_cast<double>(d.count()) / 1e9 * limit;
}

struct Advanced {
  Clock::time_point now, last;
  double tokens;
};

// The bucket brought up to now, without storing it. Under s.mu.
Advanced Advance(const State& s, Clock::time_point now) {
  Clock::time_point last = s.last;
  // A caller may have read the clock before another one updated the bucket; the elapsed time then
  // counts as zero instead of negative.
  if (now < last) last = now;
  double tokens = s.tokens;
  if (!IsInf(s.limit)) {
    tokens += TokensFromDuration(s.limit, now - last);
    if (tokens > s.burst) tokens = s.burst;
  }
  return {now, last, tokens};
}

Clock::time_point AddSaturating(Clock::time_point t, nanoseconds d) {
  // Compares with the room left before max, since t + d itself could overflow.
  if (d >= Clock::time_point::max() - t) return Clock::time_point::max();
  return t + d;
}

}  // namespace

Limit Every(nanoseconds interval) {
  if (interval.count() <= 0) return kInf;
  return 1e9 / static_cast<double>(interval.count());
}

nanoseconds Reservation::DelayFrom(Clock::time_point now) const {
  if (!ok_) return kInfDuration;
  if (time_to_act_ <= now) return nanoseconds(0);
  return time_to_act_ - now;
}

void Reservation::CancelAt(Clock::time_point now) {
  if (!ok_ || !state_) return;
  State& s = *state_;
  std::scoped_lock lock(s.mu);
  // tokens_ is 0 both for a request of no tokens and after an earlier cancel that returned some.
  if (IsInf(s.limit) || IsInf(limit_) || tokens_ == 0 || time_to_act_ < now) return;
  // Reservations made after this one were given times to act that count on these tokens: only
  // what they did not count on comes back.
  const double restore = tokens_ - TokensFromDuration(limit_, s.last_event - time_to_act_);
  // At 10 per second, with time to act at 100 ms and the last event at 200 ms, one token yields 1
  // - 0.1 * 10 = 0: nothing to return.
  if (restore <= 0) return;
  Advanced a = Advance(s, now);
  double tokens = a.tokens + restore;
  if (tokens > s.burst) tokens = s.burst;
  s.last = a.now;
  s.tokens = tokens;
  // Cancelling the latest reservation moves last_event back by the time its tokens took: one token
  // at 10 per second takes 200 ms back to 100 ms.
  if (time_to_act_ == s.last_event) {
    const nanoseconds back = DurationFromTokens(limit_, tokens_);
    if (back != kInfDuration && time_to_act_ - back >= now) s.last_event = time_to_act_ - back;
  }
  tokens_ = 0;  // a second Cancel gives nothing back
}

Limiter::Limiter(Limit limit, int burst) : state_(std::make_shared<State>()) {
  state_->limit = limit;
  state_->burst = burst;
  state_->tokens = burst;
  state_->last = Clock::now();
}

Limit Limiter::limit() const {
  std::scoped_lock lock(state_->mu);
  return state_->limit;
}

int Limiter::burst() const {
  std::scoped_lock lock(state_->mu);
  return state_->burst;
}

double Limiter::TokensAt(Clock::time_point now) const {
  std::scoped_lock lock(state_->mu);
  return Advance(*state_, now).tokens;
}

bool Limiter::AllowN(Clock::time_point now, int n) {
  // With a longest wait of 0, only tokens already in the bucket pass.
  return ReserveAt(now, n, nanoseconds(0)).OK();
}

Reservation Limiter::ReserveN(Clock::time_point now, int n) {
  return ReserveAt(now, n, kInfDuration);
}

// Decides and deducts under one lock, so two callers cannot both be granted the same tokens. A
// refusal leaves the balance unchanged.
Reservation Limiter::ReserveAt(Clock::time_point now, int n, nanoseconds max_wait) {
  if (n < 0) n = 0;
  State& s = *state_;
  std::scoped_lock lock(s.mu);
  Reservation r;
  r.state_ = state_;
  r.limit_ = s.limit;
  // With an infinite limit neither the burst nor the balance is looked at, and the bucket stays
  // untouched.
  if (IsInf(s.limit)) {
    r.ok_ = true;
    r.tokens_ = n;
    r.time_to_act_ = now;
    return r;
  }
  Advanced a = Advance(s, now);
  const double tokens = a.tokens - n;
  // The shortfall sets the wait: at 10 per second an empty bucket goes to -1 and waits 100 ms, and
  // the next request goes to -2 and waits 200 ms.
  const nanoseconds wait = tokens < 0 ? DurationFromTokens(s.limit, -tokens) : nanoseconds(0);
  r.ok_ = n <= s.burst && wait != kInfDuration && wait <= max_wait;
  if (!r.ok_) {
    s.last = a.last;
    return r;
  }
  r.tokens_ = n;
  r.time_to_act_ = AddSaturating(a.now, wait);
  s.last = a.now;
  s.tokens = tokens;
  s.last_event = r.time_to_act_;
  return r;
}

// Copies limit and burst and releases the lock at once: ReserveAt locks the same non-recursive
// mutex, and the sleep must not block other callers.
Error Limiter::WaitN(const Context& ctx, int n) {
  Limit limit;
  int burst;
  {
    std::scoped_lock lock(state_->mu);
    limit = state_->limit;
    burst = state_->burst;
  }
  if (n > burst && !IsInf(limit))
    return Errorf("rate: Wait(n=%d) exceeds limiter's burst %d", n, burst);
  ZX_RETURN_IF_ERROR(ctx.Err());
  const Clock::time_point now = Clock::now();
  nanoseconds max_wait = kInfDuration;
  // A deadline already passed allows a wait of 0, so just the tokens present now would do.
  if (auto deadline = ctx.Deadline()) max_wait = *deadline > now ? *deadline - now : nanoseconds(0);
  Reservation r = ReserveAt(now, n, max_wait);
  if (!r.OK()) {
    if (limit <= 0) return Errorf("rate: Wait(n=%d) would wait forever at a limit of 0", n);
    return Errorf("rate: Wait(n=%d) would exceed context deadline", n);
  }
  const nanoseconds delay = r.DelayFrom(now);
  if (delay.count() == 0) return Error();
  if (Error err = ctx.SleepFor(delay)) {
    r.Cancel();
    return err;
  }
  return Error();
}

void Limiter::SetLimitAt(Clock::time_point now, Limit limit) {
  State& s = *state_;
  std::scoped_lock lock(s.mu);
  // Credits the time up to now at the old limit first; otherwise the new limit would be applied to
  // time that passed before the change.
  Advanced a = Advance(s, now);
  s.last = a.now;
  s.tokens = a.tokens;
  s.limit = limit;
}

void Limiter::SetBurstAt(Clock::time_point now, int burst) {
  State& s = *state_;
  std::scoped_lock lock(s.mu);
  // Time before the change fills the bucket only up to the old burst.
  Advanced a = Advance(s, now);
  s.last = a.now;
  s.tokens = a.tokens;
  s.burst = burst;
}

}  // namespace zorvex::rate

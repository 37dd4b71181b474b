#include "lib/pacer/pacer.h"

#include <algorithm>
#include <limits>

namespace zorvex::pacer {
namespace {

PacedResult invoke(int /*try_number*/, int /*tries*/, const Paced& fn) { return fn(); }

// t + d without overflowing the clock (a retry-after span may be huge).
template <class TimePoint>
TimePoint AddSaturating(TimePoint t, Nanoseconds d) {
  if (d <= Nanoseconds::zero()) return t;
  auto limit = TimePoint::max() - t;
  if (d >= limit) return TimePoint::max();
  return t + std::chrono::duration_cast<typename TimePoint::duration>(d);
}

}  // namespace

Option CalculatorOption(std::shared_ptr<Calculator> calculator) {
  return [c = std::move(calculator)](Options& o) { o.calculator = c; };
}
Option RetriesOption(int retries) {
  return [retries](Options& o) { o.retries = retries; };
}
Option MaxConnectionsOption(int max_connections) {
  return [max_connections](Options& o) { o.maxConnections = max_connections; };
}
Option InvokerOption(InvokerFunc invoker) {
  return [f = std::move(invoker)](Options& o) { o.invoker = f; };
}
Option ClockOption(ClockHook clock) {
  return [c = std::move(clock)](Options& o) { o.clock = c; };
}

Pacer::Pacer(std::vector<Option> options) {
  Options opts;
  for (const auto& option : options) {
    if (option) option(opts);
  }
  retries_ = opts.retries;
  if (opts.clock.now && opts.clock.sleep) clock_ = std::move(opts.clock);
  SetCalculator(std::move(opts.calculator));
  {
    std::lock_guard<std::mutex> l(mu_);
    state_.SleepTime = calculator_->Calculate(State{});
  }
  invoker_ = opts.invoker ? std::move(opts.invoker) : InvokerFunc(invoke);
  SetMaxConnections(opts.maxConnections);
  // The token is due at once, so the first call does not wait.
  (void)pacing_.TrySend(Clock::time_point::min());
}

void Pacer::SetMaxConnections(int n) {
  std::lock_guard<std::mutex> l(mu_);
  max_connections_ = n;
  if (n < 1) {
    conn_tokens_.reset();
    return;
  }
  auto tokens = std::make_shared<Channel<Token>>(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) (void)tokens->TrySend(Token{});
  conn_tokens_ = std::move(tokens);
}

void Pacer::SetRetries(int n) {
  std::lock_guard<std::mutex> l(mu_);
  retries_ = n;
}

void Pacer::SetCalculator(std::shared_ptr<Calculator> calculator) {
  if (!calculator) calculator = NewDefault();
  std::lock_guard<std::mutex> l(mu_);
  calculator_ = std::move(calculator);
}

void Pacer::SetPerConnectionPacing(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  per_connection_ = on;
  per_connection_sleep_ = state_.SleepTime;
}

void Pacer::ModifyCalculator(const std::function<void(Calculator&)>& fn) {
  std::lock_guard<std::mutex> l(mu_);
  fn(*calculator_);
}

Error Pacer::Call(const Context& ctx, const Paced& fn) {
  int retries;
  {
    std::lock_guard<std::mutex> l(mu_);
    retries = retries_;
  }
  return call(ctx, fn, retries);
}

Error Pacer::CallNoRetry(const Context& ctx, const Paced& fn) { return call(ctx, fn, 1); }

Error Pacer::call(const Context& ctx, const Paced& fn, int retries) {
  // With no try at all there would be no error to return, and reporting success for work that
  // never ran could lose data; so always make at least one.
  retries = std::max(retries, 1);
  InvokerFunc invoker;
  {
    std::lock_guard<std::mutex> l(mu_);
    invoker = invoker_;
  }
  PacedResult result;
  for (int try_number = 1; try_number <= retries; ++try_number) {
    std::shared_ptr<Channel<Token>> conn;
    Clock::time_point slot_due;
    ZX_RETURN_IF_ERROR(beginCall(ctx, &conn, &slot_due));
    result = invoker(try_number, retries, fn);
    endCall(conn, slot_due, result.retry, result.err);
    if (!result.retry) break;
  }
  return result.err;
}

Error Pacer::waitUntil(const Context& ctx, Clock::time_point t) const {
  const auto n = now();
  return t > n ? sleepFor(ctx, t - n) : Error();
}

Error Pacer::beginCall(const Context& ctx, std::shared_ptr<Channel<Token>>* conn, Clock::time_point* slot_due) {
  // The queues may still hand out a token once ctx is done; a cancelled call must not start.
  if (Error err = ctx.Err()) return err;
  {
    std::shared_ptr<Channel<Token>> tokens;
    bool per_connection = false;
    {
      std::lock_guard<std::mutex> l(mu_);
      tokens = conn_tokens_;
      per_connection = per_connection_ && tokens != nullptr && state_.SleepTime <= per_connection_sleep_;
    }
    if (per_connection) {
      // Each slot keeps its own spacing; the shared token is left alone.
      std::optional<Token> slot = tokens->Recv(ctx);
      if (!slot) return ctx.Err();
      Clock::time_point not_before;
      Nanoseconds sleep;
      {
        std::lock_guard<std::mutex> l(mu_);
        not_before = std::max(not_before_, slot->due);
        sleep = state_.SleepTime;
      }
      if (Error err = waitUntil(ctx, not_before)) {
        (void)tokens->TrySend(*slot);
        return err;
      }
      *slot_due = AddSaturating(now(), sleep);
      *conn = std::move(tokens);
      return Error();
    }
  }
  std::optional<Clock::time_point> due = pacing_.Recv(ctx);
  if (!due) return ctx.Err();
  // Holding the token while waiting for its time keeps every later call waiting behind this one.
  auto t = now();
  if (*due > t) {
    if (Error err = sleepFor(ctx, *due - t)) {
      (void)pacing_.TrySend(*due);
      return err;
    }
  }
  std::shared_ptr<Channel<Token>> tokens;
  {
    std::lock_guard<std::mutex> l(mu_);
    tokens = conn_tokens_;
  }
  if (tokens) {
    // Still holding the pacing token, so no later call starts while this one waits for a slot.
    if (!tokens->Recv(ctx)) {
      (void)pacing_.TrySend(*due);
      return ctx.Err();
    }
  }
  Clock::time_point not_before;
  {
    std::lock_guard<std::mutex> l(mu_);
    not_before = not_before_;
  }
  t = now();
  if (not_before > t) {
    if (Error err = sleepFor(ctx, not_before - t)) {
      (void)pacing_.TrySend(*due);
      if (tokens) (void)tokens->TrySend(Token{});
      return err;
    }
  }
  Nanoseconds sleep;
  {
    std::lock_guard<std::mutex> l(mu_);
    sleep = state_.SleepTime;
  }
  *slot_due = AddSaturating(now(), sleep);
  (void)pacing_.TrySend(*slot_due);
  *conn = std::move(tokens);
  return Error();
}

void Pacer::endCall(const std::shared_ptr<Channel<Token>>& conn, Clock::time_point slot_due, bool retry,
                    const Error& err) {
  // Back to the cap the slot came from, which may have been replaced meanwhile.
  if (conn) (void)conn->TrySend(Token{slot_due});
  const Clock::time_point ended = now();
  std::lock_guard<std::mutex> l(mu_);
  if (retry) {
    if (state_.ConsecutiveRetries < std::numeric_limits<int>::max()) ++state_.ConsecutiveRetries;
  } else {
    state_.ConsecutiveRetries = 0;
  }
  state_.LastError = err;
  const Nanoseconds before = state_.SleepTime;
  state_.SleepTime = calculator_->Calculate(state_);
  if (state_.SleepTime > before) not_before_ = std::max(not_before_, AddSaturating(ended, state_.SleepTime));
}

}  // namespace zorvex::pacer

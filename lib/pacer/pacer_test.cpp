#include "lib/pacer/pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/pacer/tokens.h"

namespace zorvex::pacer {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A pacer that never sleeps, so the tests below see only retries and the connection cap.
std::shared_ptr<Calculator> NoSleep() { return NewDefault(MinSleep(0ns)); }

PacedResult Ok() { return {false, Error()}; }

// Records every state it is given and answers with a fixed sleep.
class Recorder final : public Calculator {
 public:
  Nanoseconds Calculate(const State& state) override {
    states.push_back(state);
    return Nanoseconds(states.size());  // a distinct value per call, to follow SleepTime
  }
  std::vector<State> states;
};

TEST(Pacer, TryLoopUpdatesTheStateAndStopsOnSuccess) {
  auto rec = std::make_shared<Recorder>();
  std::vector<std::pair<int, int>> invoked;
  auto p = New(CalculatorOption(rec), RetriesOption(5),
               InvokerOption([&](int try_number, int tries, const Paced& fn) {
                 invoked.emplace_back(try_number, tries);
                 return fn();
               }));
  ASSERT_EQ(rec->states.size(), 1u);  // the initial sleep, from the zero state
  EXPECT_EQ(rec->states[0].SleepTime, 0ns);
  EXPECT_EQ(rec->states[0].ConsecutiveRetries, 0);

  Error e1 = errors::New("first"), e2 = errors::New("second"), e3 = errors::New("final");
  std::vector<PacedResult> script = {{true, e1}, {true, e2}, {false, e3}, {true, e1}};
  size_t next = 0;
  Error err = p->Call(Context(), [&] { return script[next++]; });
  EXPECT_EQ(err, e3);
  EXPECT_EQ(next, 3u);
  EXPECT_EQ(invoked, (std::vector<std::pair<int, int>>{{1, 5}, {2, 5}, {3, 5}}));

  ASSERT_EQ(rec->states.size(), 4u);
  // Each calculation sees the new retry count and error with the previous sleep.
  struct Want {
    Nanoseconds sleep;
    int retries;
    Error err;
  } want[] = {{1ns, 1, e1}, {2ns, 2, e2}, {3ns, 0, e3}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rec->states[i + 1].SleepTime, want[i].sleep) << i;
    EXPECT_EQ(rec->states[i + 1].ConsecutiveRetries, want[i].retries) << i;
    EXPECT_EQ(rec->states[i + 1].LastError, want[i].err) << i;
  }
}

TEST(Pacer, NumberOfTries) {
  struct Case {
    int retries;
    bool no_retry;
    int want_runs;
  } cases[] = {
      {3, false, 3}, {10, false, 10}, {1, false, 1}, {5, true, 1},
      {0, false, 1},  // never reports success for work that did not run
      {-2, false, 1},
  };
  for (const auto& tc : cases) {
    auto p = New(CalculatorOption(NoSleep()), RetriesOption(tc.retries));
    int runs = 0;
    Error last;
    auto fn = [&]() -> PacedResult {
      ++runs;
      last = errors::New("try " + std::to_string(runs));
      return {true, last};
    };
    Error err = tc.no_retry ? p->CallNoRetry(Context(), fn) : p->Call(Context(), fn);
    EXPECT_EQ(runs, tc.want_runs) << tc.retries << " " << tc.no_retry;
    EXPECT_EQ(err, last) << tc.retries;
  }

  // SetRetries applies to later calls.
  auto p = New(CalculatorOption(NoSleep()));
  int runs = 0;
  (void)p->Call(Context(), [&]() -> PacedResult { return {++runs < 100, Error()}; });
  EXPECT_EQ(runs, 3);
  p->SetRetries(7);
  runs = 0;
  EXPECT_FALSE(p->Call(Context(), [&]() -> PacedResult { return {++runs < 100, Error()}; }));
  EXPECT_EQ(runs, 7);
}

TEST(Pacer, SpacesTheStartsOfCalls) {
  // The first call of a new pacer starts at once, even with a long sleep.
  auto slow = New(CalculatorOption(NewDefault(MinSleep(10s))));
  auto start = Clock::now();
  EXPECT_FALSE(slow->Call(Context(), Ok));
  EXPECT_LT(Clock::now() - start, 2s);
  // The next one has to wait its turn; its context ends first and the work never runs.
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  bool ran = false;
  EXPECT_EQ(slow->Call(ctx, [&] { ran = true; return Ok(); }), ErrDeadlineExceeded());
  EXPECT_FALSE(ran);
  cancel();

  auto p = New(CalculatorOption(NewDefault(MinSleep(15ms))));
  start = Clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(p->Call(Context(), Ok));
  EXPECT_GE(Clock::now() - start, 44ms);  // three gaps of 15 ms
}

// Sleeps 300 ms once a call has asked for a retry, none otherwise (as a retry-after answer does).
class SleepAfterRetry final : public Calculator {
 public:
  Nanoseconds Calculate(const State& state) override { return state.ConsecutiveRetries > 0 ? 300ms : 0ns; }
};

TEST(Pacer, AGrownSleepHoldsBackTheImmediateRetry) {
  auto p = New(CalculatorOption(std::make_shared<SleepAfterRetry>()), RetriesOption(2));
  std::vector<Clock::time_point> starts;
  EXPECT_FALSE(p->Call(Context(), [&] {
    starts.push_back(Clock::now());
    return starts.size() == 1 ? PacedResult{true, errors::New("429")} : Ok();
  }));
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_GE(starts[1] - starts[0], 290ms) << "the retry must wait the sleep its failure asked for";
  // Once the sleep falls back, nothing more is held back.
  auto start = Clock::now();
  EXPECT_FALSE(p->Call(Context(), Ok));
  EXPECT_LT(Clock::now() - start, 5s);
}

// Runs `threads` calls at once, each holding its slot until `meet` calls are in flight together
// (or a second has passed), and returns the most seen in flight at once.
int PeakInFlight(Pacer& p, int threads, int meet) {
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, peak = 0;
  std::vector<std::thread> workers;
  for (int i = 0; i < threads; ++i) {
    workers.emplace_back([&] {
      (void)p.Call(Context(), [&] {
        std::unique_lock<std::mutex> l(mu);
        peak = std::max(peak, ++in_flight);
        cv.notify_all();
        cv.wait_for(l, 1s, [&] { return peak >= meet; });
        --in_flight;
        return Ok();
      });
    });
  }
  for (auto& w : workers) w.join();
  return peak;
}

TEST(Pacer, CapsCallsInFlight) {
  auto capped = New(CalculatorOption(NoSleep()), MaxConnectionsOption(2));
  EXPECT_EQ(PeakInFlight(*capped, 6, 2), 2);
  for (int n : {0, -1}) {
    auto unlimited = New(CalculatorOption(NoSleep()), MaxConnectionsOption(n));
    EXPECT_EQ(PeakInFlight(*unlimited, 6, 6), 6) << n;
  }
  auto lifted = New(CalculatorOption(NoSleep()), MaxConnectionsOption(1));
  lifted->SetMaxConnections(3);
  EXPECT_EQ(PeakInFlight(*lifted, 5, 3), 3);
}

TEST(Pacer, PerConnectionPacingSpacesEachSlotOnItsOwn) {
  // With an hour between calls, only per-slot spacing lets three calls run together.
  auto p = New(CalculatorOption(NewDefault(MinSleep(1h))), MaxConnectionsOption(3));
  p->SetPerConnectionPacing(true);
  std::mutex mu;
  std::condition_variable cv;
  int in_flight = 0, peak = 0;
  std::vector<std::future<Error>> calls;
  for (int i = 0; i < 3; ++i) {
    calls.push_back(std::async(std::launch::async, [&] {
      auto [ctx, cancel] = WithTimeout(Context(), 20s);
      Error err = p->Call(ctx, [&] {
        std::unique_lock<std::mutex> l(mu);
        peak = std::max(peak, ++in_flight);
        cv.notify_all();
        cv.wait_for(l, 20s, [&] { return peak >= 3; });
        --in_flight;
        return Ok();
      });
      cancel();
      return err;
    }));
  }
  for (auto& c : calls) EXPECT_FALSE(c.get());
  EXPECT_EQ(peak, 3);
  // Each slot now waits its hour.
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  bool ran = false;
  EXPECT_EQ(p->Call(ctx, [&] { ran = true; return Ok(); }), ErrDeadlineExceeded());
  EXPECT_FALSE(ran);
  cancel();
}

// No sleep until a call asks for a retry, then an hour (a service that pushed back).
class HourAfterRetry final : public Calculator {
 public:
  Nanoseconds Calculate(const State& state) override { return state.ConsecutiveRetries > 0 ? 1h : 0ns; }
};

TEST(Pacer, PushBackSlowsEveryConnectionWhenPacingPerConnection) {
  auto p = New(CalculatorOption(std::make_shared<HourAfterRetry>()), MaxConnectionsOption(4));
  p->SetPerConnectionPacing(true);
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(p->Call(Context(), Ok));
  EXPECT_TRUE(p->CallNoRetry(Context(), [] { return PacedResult{true, errors::New("429")}; }));
  // Every slot is free, yet none may start before the grown sleep has passed.
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = WithTimeout(Context(), 50ms);
    bool ran = false;
    EXPECT_EQ(p->Call(ctx, [&] { ran = true; return Ok(); }), ErrDeadlineExceeded()) << i;
    EXPECT_FALSE(ran) << i;
    cancel();
  }
}

TEST(Pacer, CancelledWaitForASlotGivesBackTheTurn) {
  auto p = New(CalculatorOption(NoSleep()), MaxConnectionsOption(1));
  std::promise<void> release;
  std::promise<void> started;
  std::thread holder([&] {
    (void)p->Call(Context(), [&] {
      started.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  started.get_future().wait();

  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(10ms);
    cancel();
  });
  bool ran = false;
  EXPECT_EQ(p->Call(ctx, [&] { ran = true; return Ok(); }), ErrCanceled());
  EXPECT_FALSE(ran);
  canceller.join();

  release.set_value();
  holder.join();
  // Neither the turn nor the slot leaked: later calls run.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(p->Call(Context(), Ok));
  // An already cancelled context runs nothing even when its turn and a slot are free.
  EXPECT_EQ(p->CallNoRetry(ctx, [&] { ran = true; return Ok(); }), ErrCanceled());
  EXPECT_FALSE(ran);
}

TEST(Pacer, CancelledBetweenRetriesReturnsTheContextsError) {
  auto p = New(CalculatorOption(NewDefault(MinSleep(10s))), RetriesOption(5));
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  int runs = 0;
  auto start = Clock::now();
  Error err = p->Call(ctx, [&]() -> PacedResult { ++runs; return {true, errors::New("busy")}; });
  EXPECT_EQ(err, ErrDeadlineExceeded());
  EXPECT_EQ(runs, 1);
  EXPECT_LT(Clock::now() - start, 5s);
  cancel();
}

// A clock of the test's own: waits move it on at once and are recorded.
struct FakeClock {
  Clock::time_point t = Clock::time_point() + 1h;
  std::vector<Nanoseconds> waits;
  ClockHook Hook() {
    return {.now = [this] { return t; },
            .sleep = [this](const Context&, Nanoseconds d) {
              waits.push_back(d);
              t += d;
              return Error();
            }};
  }
};

TEST(Pacer, SpacingOnlyWhileTheServicePushesBack) {
  // A calculator whose sleep decays to nothing spaces no calls until a try asks for a retry;
  // then the retry waits (the minimum, or what a Retry-After asks), and the spacing fades away
  // again over the calls that follow. The Default calculator, for contrast, spaces every call.
  struct Case {
    const char* name;
    std::shared_ptr<Calculator> calc;
    size_t waits_before_push_back;
  };
  const Case cases[] = {
      {"decays to nothing", NewS3(MinSleep(10ms), MaxSleep(2s), DecayConstant(2)), 0},
      {"default", NewDefault(MinSleep(10ms), MaxSleep(2s), DecayConstant(2)), 19},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    auto p = New(CalculatorOption(c.calc), RetriesOption(3), ClockOption(clock.Hook()));
    for (int i = 0; i < 20; ++i) ASSERT_FALSE(p->Call(Context(), Ok));
    EXPECT_EQ(clock.waits.size(), c.waits_before_push_back);
    if (c.waits_before_push_back > 0) {
      EXPECT_EQ(clock.waits.back(), 10ms);
    }

    // A 429 without a wait of its own: the retry waits the minimum.
    std::vector<Clock::time_point> starts;
    ASSERT_FALSE(p->Call(Context(), [&] {
      starts.push_back(clock.t);
      return starts.size() == 1 ? PacedResult{true, errors::New("429")} : Ok();
    }));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1] - starts[0], 10ms);

    // A 429 with Retry-After 1 s: the retry waits that long; later calls wait less and less, and
    // once the spacing has decayed no call waits at all.
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(p->Call(Context(), Ok));
    starts.clear();
    ASSERT_FALSE(p->Call(Context(), [&] {
      starts.push_back(clock.t);
      return starts.size() == 1 ? PacedResult{true, RetryAfterError(errors::New("429"), 1s)} : Ok();
    }));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_GE(starts[1] - starts[0], 1s);
    const size_t after_retry = clock.waits.size();
    for (int i = 0; i < 40; ++i) ASSERT_FALSE(p->Call(Context(), Ok));
    for (size_t i = after_retry + 1; i < clock.waits.size(); ++i) EXPECT_LE(clock.waits[i], clock.waits[i - 1]);
    const size_t settled = clock.waits.size();
    for (int i = 0; i < 10; ++i) ASSERT_FALSE(p->Call(Context(), Ok));
    EXPECT_EQ(clock.waits.size() - settled, c.waits_before_push_back > 0 ? 10u : 0u)
        << "after the push-back has faded, calls are spaced as before it";
  }
}

TEST(Pacer, CalculatorCanBeReplacedAndModified) {
  auto p = New();
  bool is_default = false;
  p->ModifyCalculator([&](Calculator& c) {
    auto* d = dynamic_cast<Default*>(&c);
    is_default = d != nullptr && d->min_sleep() == 10ms && d->max_sleep() == 2s;
  });
  EXPECT_TRUE(is_default);

  auto rec = std::make_shared<Recorder>();
  p->SetCalculator(rec);
  ASSERT_FALSE(p->Call(Context(), Ok));
  EXPECT_EQ(rec->states.size(), 1u);
  p->ModifyCalculator([&](Calculator& c) { EXPECT_EQ(&c, rec.get()); });

  p->SetCalculator(nullptr);
  p->ModifyCalculator([&](Calculator& c) { EXPECT_NE(dynamic_cast<Default*>(&c), nullptr); });
}

TEST(TokenDispenser, HandsOutAFixedNumber) {
  TokenDispenser d(2);
  d.Get();
  EXPECT_FALSE(d.Get(Context()));
  auto [ctx, cancel] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(d.Get(ctx), ErrDeadlineExceeded());
  d.Put();
  EXPECT_FALSE(d.Get(Context()));
  d.Put();
  d.Put();
  // A token given back beyond those held is dropped, not added.
  d.Put();
  d.Get();
  d.Get();
  auto [ctx2, cancel2] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(d.Get(ctx2), ErrDeadlineExceeded());
  cancel();
  cancel2();

  // Fewer than one token would wait forever; it holds one.
  auto one = NewTokenDispenser(0);
  EXPECT_FALSE(one->Get(Context()));
  auto [ctx3, cancel3] = WithTimeout(Context(), 10ms);
  EXPECT_EQ(one->Get(ctx3), ErrDeadlineExceeded());
  cancel3();
}

TEST(TokenDispenser, GetWaitsForPut) {
  TokenDispenser d(1);
  d.Get();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    d.Get();
    got = true;
  });
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(got);
  d.Put();
  waiter.join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace zorvex::pacer

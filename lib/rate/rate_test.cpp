#include "lib/rate/rate.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace zorvex::rate {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(Rate, AllowTakesOnlyWhatIsThere) {
  Limiter lim(10, 3);
  const auto t0 = Clock::now();
  EXPECT_FALSE(lim.AllowN(t0, 4));  // more than the burst
  EXPECT_TRUE(lim.AllowN(t0, 2));
  EXPECT_TRUE(lim.AllowN(t0, 1));
  EXPECT_FALSE(lim.AllowN(t0, 1));
  EXPECT_FALSE(lim.AllowN(t0 + 50ms, 1));
  EXPECT_TRUE(lim.AllowN(t0 + 100ms, 1));
  EXPECT_NEAR(lim.TokensAt(t0 + 10s), 3, 1e-9);  // refills up to the burst only
}

TEST(Rate, ReservationsQueueAndCancelGivesBackWhatIsUnclaimed) {
  Limiter lim(10, 1);
  const auto t0 = Clock::now();
  Reservation a = lim.ReserveN(t0, 1), b = lim.ReserveN(t0, 1), c = lim.ReserveN(t0, 1);
  ASSERT_TRUE(a.OK() && b.OK() && c.OK());
  EXPECT_EQ(a.DelayFrom(t0), 0ns);
  EXPECT_EQ(b.DelayFrom(t0), 100ms);
  EXPECT_EQ(c.DelayFrom(t0), 200ms);
  EXPECT_EQ(c.DelayFrom(t0 + 1s), 0ns);
  // b's token is counted on by c, so cancelling b gives nothing back; cancelling the last one does.
  b.CancelAt(t0);
  EXPECT_NEAR(lim.TokensAt(t0), -2, 1e-9);
  c.CancelAt(t0);
  EXPECT_NEAR(lim.TokensAt(t0), -1, 1e-9);
  c.CancelAt(t0);  // only once
  EXPECT_NEAR(lim.TokensAt(t0), -1, 1e-9);
  EXPECT_EQ(lim.ReserveN(t0, 1).DelayFrom(t0), 200ms);

  Reservation too_big = lim.ReserveN(t0, 2);
  EXPECT_FALSE(too_big.OK());
  EXPECT_EQ(too_big.DelayFrom(t0), kInfDuration);
}

TEST(Rate, ChangingLimitAndBurstKeepsAccruedTokens) {
  Limiter lim(1, 1);
  auto t0 = Clock::now();
  ASSERT_TRUE(lim.AllowN(t0, 1));
  lim.SetLimitAt(t0, 10);
  EXPECT_EQ(lim.ReserveN(t0, 1).DelayFrom(t0), 100ms);
  EXPECT_EQ(lim.limit(), 10);
  lim.SetBurstAt(t0, 5);
  EXPECT_EQ(lim.burst(), 5);
  EXPECT_NEAR(lim.TokensAt(t0 + 10s), 5, 1e-9);
  lim.SetLimitAt(t0, kInf);
  EXPECT_TRUE(lim.AllowN(t0, 1000));
}

TEST(Rate, InfiniteAndZeroLimits) {
  EXPECT_EQ(Every(0s), kInf);
  EXPECT_EQ(Every(100ms), 10);
  Limiter inf(kInf, 0);
  EXPECT_TRUE(inf.Allow());
  EXPECT_FALSE(inf.WaitN(Context(), 1 << 30));

  Limiter zero(0, 2);
  const auto t0 = Clock::now();
  EXPECT_TRUE(zero.AllowN(t0, 2));
  EXPECT_FALSE(zero.AllowN(t0 + 1h, 1));
  EXPECT_FALSE(zero.ReserveN(t0, 1).OK());
  EXPECT_EQ(zero.Wait(Context()).Message(), "rate: Wait(n=1) would wait forever at a limit of 0");
}

TEST(Rate, WaitErrorsTakeNothing) {
  // One token an hour: every wait below is far longer than a loaded machine can stall the test,
  // and the bucket does not refill noticeably while it runs.
  Limiter lim(1.0 / 3600, 4);
  EXPECT_EQ(lim.WaitN(Context(), 5).Message(), "rate: Wait(n=5) exceeds limiter's burst 4");
  ASSERT_FALSE(lim.WaitN(Context(), 4));  // empties the full bucket at once
  {
    auto [ctx, cancel] = WithTimeout(Context(), 30min);
    auto start = Clock::now();
    EXPECT_EQ(lim.Wait(ctx).Message(), "rate: Wait(n=1) would exceed context deadline");
    EXPECT_LT(Clock::now() - start, 10min);  // refused at once, not at the deadline
  }
  EXPECT_LT(lim.Tokens(), 0.5);
  EXPECT_GT(lim.Tokens(), -0.5);  // nothing was taken
  {
    auto [ctx, cancel] = WithCancel(Context());
    cancel();
    EXPECT_EQ(lim.Wait(ctx), ErrCanceled());
  }
  {
    auto [ctx, cancel] = WithCancel(Context());
    std::jthread canceller([&] {
      std::this_thread::sleep_for(30ms);
      cancel();
    });
    auto start = Clock::now();
    EXPECT_EQ(lim.Wait(ctx), ErrCanceled());
    EXPECT_LT(Clock::now() - start, 30min);  // woken by the cancel, not at the hour
  }
  EXPECT_GT(lim.Tokens(), -0.5);  // the cancelled wait gave its token back
}

TEST(Rate, WaitHoldsTheRateAcrossThreads) {
  Limiter lim(200, 1);
  ASSERT_TRUE(lim.Allow());
  const auto start = Clock::now();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) EXPECT_FALSE(lim.Wait(Context()));
    });
  threads.clear();
  // 20 tokens at 200/s after an empty start take 100 ms.
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 95ms);
  EXPECT_LT(took, 60s);  // only a sanity bound: the lower one is what the rate promises
}

}  // namespace
}  // namespace zorvex::rate

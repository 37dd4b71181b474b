#include "lib/pacer/calculators.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <vector>

namespace zorvex::pacer {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;

Nanoseconds Calc(Calculator& c, Nanoseconds sleep, int retries, Error err = Error()) {
  return c.Calculate(State{sleep, retries, std::move(err)});
}

// Feeds the calculator one try after another, the way the pacer does, and returns the sleeps.
std::vector<Nanoseconds> Sequence(Calculator& c, Nanoseconds start, const std::vector<bool>& retries) {
  std::vector<Nanoseconds> out;
  State s{start, 0, Error()};
  for (bool retry : retries) {
    s.ConsecutiveRetries = retry ? s.ConsecutiveRetries + 1 : 0;
    s.SleepTime = c.Calculate(s);
    out.push_back(s.SleepTime);
  }
  return out;
}

TEST(Default, BacksOffToTheCapAndDecaysToTheMinimum) {
  auto c = NewDefault();
  EXPECT_EQ(c->min_sleep(), 10ms);
  EXPECT_EQ(c->max_sleep(), 2s);
  EXPECT_EQ(c->decay_constant(), 2u);
  EXPECT_EQ(c->attack_constant(), 1u);

  EXPECT_EQ(Sequence(*c, 10ms, {true, true, true, true}), (std::vector<Nanoseconds>{20ms, 40ms, 80ms, 160ms}));
  // From 1.28 s one more retry reaches the cap, not 2.56 s; then each success keeps three quarters.
  EXPECT_EQ(Sequence(*c, 1280ms, {true, false, false, false}),
            (std::vector<Nanoseconds>{2s, 1500ms, 1125ms, 843750us}));
  // Decays all the way down to the minimum and stays there.
  std::vector<Nanoseconds> down = Sequence(*c, 2s, std::vector<bool>(40, false));
  EXPECT_EQ(down.back(), 10ms);
  EXPECT_EQ(down[down.size() - 2], 10ms);
  // The zero state (a new pacer) gives the minimum.
  EXPECT_EQ(Calc(*c, 0ns, 0), 10ms);
}

TEST(Default, DecayConstants) {
  struct Case {
    unsigned decay;
    Nanoseconds from, want;
  } cases[] = {
      {2, 100ns, 75ns},
      {2, 3ns, 2ns},  // (12 - 3) >> 2: the fraction is dropped
      {1, 100ns, 50ns},
      {0, 100ns, 0ns},   // straight to the minimum
      {64, 100ns, 0ns},  // a shift by 64 or more gives zero
      {200, 100ns, 0ns},
      {2, Nanoseconds::max(), Nanoseconds(6917529027641081855)},  // no overflow at the top
  };
  for (const auto& tc : cases) {
    auto c = NewDefault(MinSleep(0ns), DecayConstant(tc.decay));
    EXPECT_EQ(Calc(*c, tc.from, 0), tc.want) << "decay " << tc.decay << " from " << tc.from.count();
    auto floor = NewDefault(MinSleep(1us), DecayConstant(tc.decay));
    EXPECT_EQ(Calc(*floor, tc.from, 0), std::max(tc.want, Nanoseconds(1us))) << "decay " << tc.decay;
  }
}

TEST(Default, AttackNeverWrapsAHugeSleep) {
  // A huge sleep (after a long retry-after) must still back off to the cap, not wrap negative.
  auto c = NewDefault(MaxSleep(2s));
  EXPECT_EQ(Calc(*c, Nanoseconds(int64_t{1} << 62), 1), 2s);
  EXPECT_EQ(Calc(*c, Nanoseconds::max(), 3), 2s);
  auto uncapped = NewDefault(MaxSleep(Nanoseconds::max()));
  EXPECT_EQ(Calc(*uncapped, Nanoseconds(int64_t{1} << 62), 1), Nanoseconds::max());
  // No lower bound when backing off: from 0 it stays 0.
  EXPECT_EQ(Calc(*c, 0ns, 1), 0ns);
}

TEST(Default, UpdateAppliesOptionsInOrder) {
  auto c = NewDefault(MinSleep(1ms), MinSleep(3ms), MaxSleep(5s), DecayConstant(1));
  EXPECT_EQ(c->min_sleep(), 3ms);
  EXPECT_EQ(c->max_sleep(), 5s);
  EXPECT_EQ(c->decay_constant(), 1u);
  c->Update(MaxSleep(1s));
  EXPECT_EQ(c->max_sleep(), 1s);
  EXPECT_EQ(c->min_sleep(), 3ms);
}

TEST(S3, DecaysToNothingAndRestartsAtTheMinimum) {
  auto plain = NewS3();
  EXPECT_EQ(plain->min_sleep(), 0ns);
  EXPECT_EQ(plain->max_sleep(), 2s);
  EXPECT_EQ(Calc(*plain, 0ns, 0), 0ns);

  auto c = NewS3(MinSleep(10ms));
  // 12 ms decays to 9 ms, below the minimum: so no sleep at all.
  EXPECT_EQ(Calc(*c, 12ms, 0), 0ns);
  EXPECT_EQ(Calc(*c, 16ms, 0), 12ms);
  EXPECT_EQ(Sequence(*c, 0ns, {true, true, true}), (std::vector<Nanoseconds>{10ms, 20ms, 40ms}));
  EXPECT_EQ(Calc(*c, 1500ms, 2), 2s);
  EXPECT_EQ(Calc(*c, Nanoseconds::max(), 2), 2s);
}

TEST(RetryAfter, WinsOverEveryCalculatorsRules) {
  std::vector<std::shared_ptr<Calculator>> calculators = {
      NewDefault(MinSleep(10ms)), NewS3(MinSleep(10ms)), NewGoogleDrive(MinSleep(10ms)),
      NewAmazonCloudDrive(MinSleep(10ms))};
  Error base = errors::New("slow down");
  for (size_t i = 0; i < calculators.size(); ++i) {
    Calculator& c = *calculators[i];
    for (int retries : {0, 1, 3, 12}) {
      // Above the cap of Default and S3.
      EXPECT_EQ(Calc(c, 1s, retries, RetryAfterError(base, 30s)), 30s) << i << " " << retries;
      // Never below the minimum.
      EXPECT_EQ(Calc(c, 1s, retries, RetryAfterError(base, 1ms)), 10ms) << i << " " << retries;
      // Found through wrappers.
      EXPECT_EQ(Calc(c, 1s, retries, errors::Wrap(RetryAfterError(base, 5s), "listing")), 5s) << i;
    }
  }
}

TEST(RetryAfter, KeepsMessageAndCause) {
  Error base = errors::New("429 too many requests");
  Error err = RetryAfterError(base, 3s);
  EXPECT_EQ(err.Message(), "429 too many requests");
  EXPECT_TRUE(errors::Is(err, base));
  EXPECT_EQ(IsRetryAfter(err), Nanoseconds(3s));
  // The first one met wins.
  EXPECT_EQ(IsRetryAfter(RetryAfterError(RetryAfterError(base, 1s), 2s)), Nanoseconds(2s));
  EXPECT_EQ(IsRetryAfter(base), std::nullopt);
  EXPECT_EQ(IsRetryAfter(Error()), std::nullopt);
}

TEST(GoogleDrive, SpendsTheBucketWhileCallsSucceed) {
  auto c = NewGoogleDrive();
  EXPECT_EQ(c->min_sleep(), 10ms);
  EXPECT_EQ(c->burst(), 1);

  auto slow = NewGoogleDrive(MinSleep(1s), Burst(2));
  EXPECT_EQ(Calc(*slow, 0ns, 0), 0ns);
  EXPECT_EQ(Calc(*slow, 0ns, 0), 0ns);
  // The bucket is empty now: the next event is about one second away.
  Nanoseconds wait = Calc(*slow, 0ns, 0);
  EXPECT_GT(wait, 900ms);
  EXPECT_LE(wait, 1s);
  // Update builds a new, full bucket.
  slow->Update(Burst(1));
  EXPECT_EQ(Calc(*slow, 0ns, 0), 0ns);
  EXPECT_GT(Calc(*slow, 0ns, 0), 900ms);

  auto raised = NewGoogleDrive(MinSleep(1s), Burst(-3));
  EXPECT_EQ(raised->burst(), 1);
  EXPECT_EQ(Calc(*raised, 0ns, 0), 0ns);
  EXPECT_GT(Calc(*raised, 0ns, 0), 900ms);

  auto unlimited = NewGoogleDrive(MinSleep(0ns));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(Calc(*unlimited, 0ns, 0), 0ns) << i;
}

TEST(GoogleDrive, BacksOffExponentiallyWithJitter) {
  struct Case {
    int retries;
    Nanoseconds low;
  } cases[] = {{1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {9, 16s}};
  auto c = NewGoogleDrive(MinSleep(30s));  // the minimum does not apply here
  for (const auto& tc : cases) {
    bool upper_half = false;
    for (int i = 0; i < 64; ++i) {
      Nanoseconds s = Calc(*c, 0ns, tc.retries);
      ASSERT_GE(s, tc.low) << tc.retries;
      ASSERT_LT(s, tc.low + 1s) << tc.retries;
      upper_half |= s >= tc.low + 500ms;
    }
    EXPECT_TRUE(upper_half) << "no jitter after " << tc.retries << " retries";
  }
}

TEST(AmazonCloudDrive, DrawsBelowADoublingLimit) {
  auto c = NewAmazonCloudDrive();
  EXPECT_EQ(c->min_sleep(), 10ms);
  EXPECT_EQ(Calc(*c, 5s, 0), 10ms);

  struct Case {
    int retries;
    Nanoseconds limit;
  } cases[] = {{1, 1s}, {2, 2s}, {4, 8s}, {9, 256s}, {12, 256s}};
  for (const auto& tc : cases) {
    bool upper_half = false;
    for (int i = 0; i < 64; ++i) {
      Nanoseconds s = Calc(*c, 0ns, tc.retries);
      ASSERT_GE(s, 10ms) << tc.retries;
      ASSERT_LT(s, tc.limit) << tc.retries;
      upper_half |= s >= tc.limit / 2;
    }
    EXPECT_TRUE(upper_half) << "draws after " << tc.retries << " retries stay low";
  }
  // The minimum is a floor on this path.
  auto floor = NewAmazonCloudDrive(MinSleep(5s));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(Calc(*floor, 0ns, 1), 5s);
}

}  // namespace
}  // namespace zorvex::pacer

#include "fs/accounting/token_bucket.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "fs/accounting/test_helpers.h"
#include "fs/accounting/token_bucket_internal.h"
#include "lib/testutil/wait.h"

namespace zorvex::accounting {
namespace {

using namespace std::chrono_literals;
using testing::Sandbox;

constexpr int64_t kMiB = 1024 * 1024;

class Limiter : public ::testing::Test {
 protected:
  void SetUp() override { TokenBucketResetForTest(); }
  void TearDown() override { TokenBucketResetForTest(); }

  static std::chrono::milliseconds TimeOf(int64_t n) {
    auto start = std::chrono::steady_clock::now();
    limitBandwidth(n);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }

  Sandbox sandbox_;
};

TEST_F(Limiter, SetBwLimit) {
  EXPECT_EQ(BwLimitBytesPerSecond(), -1);
  SetBwLimit(2 * kMiB);
  EXPECT_EQ(BwLimitBytesPerSecond(), 2 * kMiB);
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, "Bandwidth limit set to 2M"));
  SetBwLimit(-1);
  EXPECT_EQ(BwLimitBytesPerSecond(), -1);
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, "Bandwidth limit reset to unlimited"));
  SetBwLimit(0);
  EXPECT_EQ(BwLimitBytesPerSecond(), -1);
}

// Upper bounds here only tell "no wait" from a wait of many seconds, so that a loaded machine
// cannot eat the margin; the lower bound is the limiter's promise.
TEST_F(Limiter, ReadsWaitForTokens) {
  EXPECT_LT(TimeOf(100 * kMiB), 5s);  // no bucket: no wait, whatever the size
  // A new bucket starts empty, so the first bytes already wait: 1 MiB at 4 MiB/s is 0.25 s.
  SetBwLimit(4 * kMiB);
  auto took = TimeOf(kMiB);
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 30s);

  // At 64 KiB/s nothing waits for 0 bytes, and more than the bucket's capacity (4 MiB) in one
  // read passes at once (waiting for it would take 80 s), with an ERROR line.
  SetBwLimit(64 * 1024);
  EXPECT_LT(TimeOf(0), 5s);
  EXPECT_LT(TimeOf(5 * kMiB), 20s);
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelError,
                              "Token bucket error: rate: Wait(n=5242880) exceeds limiter's burst 4194304"));
}

TEST_F(Limiter, StartWithoutLimit) {
  const bool ticker_before = TokenBucketStateGetForTest().ticker_started;
  ASSERT_FALSE(fs::EditConfig()->BwLimit.Set("off"));
  StartTokenBucket();
  StartTokenTicker();
  auto st = TokenBucketStateGetForTest();
  EXPECT_EQ(st.rate, -1);
  EXPECT_EQ(st.current_limit.Bandwidth, -1);
  EXPECT_EQ(st.ticker_started, ticker_before);
  EXPECT_TRUE(sandbox_.Lines().empty());
}

// Waits (up to 2 s) for the SIGUSR2 task to have acted.
bool WaitToggled(bool off) {
  for (int i = 0; i < 200; i++) {
    if (TokenBucketStateGetForTest().toggled_off == off) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(Limiter, StartWithLimitAndToggleWithSignal) {
  ASSERT_FALSE(fs::EditConfig()->BwLimit.Set("1M"));
  StartTokenBucket();
  StartTokenTicker();  // one slot: no ticker
  auto st = TokenBucketStateGetForTest();
  EXPECT_EQ(st.rate, kMiB);
  EXPECT_TRUE(st.signal_handler_started);
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelInfo, "Starting bandwidth limiter at 1MBytes/s"));

  ASSERT_EQ(raise(SIGUSR2), 0);
  ASSERT_TRUE(WaitToggled(true));
  EXPECT_EQ(BwLimitBytesPerSecond(), -1);
  EXPECT_EQ(TokenBucketStateGetForTest().prev_rate, kMiB);
  ASSERT_EQ(raise(SIGUSR2), 0);
  ASSERT_TRUE(WaitToggled(false));
  EXPECT_EQ(BwLimitBytesPerSecond(), kMiB);
  // The limiter says so once it has switched: the line may come a moment after the new rate.
  EXPECT_TRUE(testutil::WaitFor([&] { return sandbox_.Logged(fs::LogLevelNotice, "Bandwidth limit disabled by user"); }));
  EXPECT_TRUE(testutil::WaitFor([&] { return sandbox_.Logged(fs::LogLevelNotice, "Bandwidth limit enabled by user"); }));
}

// Sunday 2024-01-07 00:00 UTC plus the given day (0 = Sunday) and hour.
Time At(int day, int hour) { return Time::Unix(1704585600 + int64_t{day} * 86400 + hour * 3600); }

TEST_F(Limiter, TimetableChanges) {
  ASSERT_FALSE(fs::EditConfig()->BwLimit.Set("Mon-08:00,512k Tue-08:00,512k Fri-17:00,off"));
  size_t lines = 0;
  auto new_lines = [&] {
    auto all = sandbox_.Lines();
    std::vector<std::string> out;
    for (size_t i = lines; i < all.size(); i++) out.push_back(all[i].second);
    lines = all.size();
    return out;
  };
  using Lines = std::vector<std::string>;

  tokenTickerStep(At(3, 12));  // Wednesday: the Tuesday slot
  EXPECT_EQ(BwLimitBytesPerSecond(), 512 * 1024);
  EXPECT_EQ(TokenBucketStateGetForTest().current_limit, (fs::BwTimeSlot{2, 800, 512 * 1024}));
  EXPECT_EQ(new_lines(), Lines{"Scheduled bandwidth change. Limit set to 512kBytes/s"});

  tokenTickerStep(At(1, 9));  // the Monday slot has the same bandwidth: nothing changes
  EXPECT_TRUE(new_lines().empty());
  EXPECT_EQ(TokenBucketStateGetForTest().current_limit, (fs::BwTimeSlot{2, 800, 512 * 1024}));

  // While toggled off, changes go to the bucket put aside and come back with the next toggle.
  toggleBwLimit();
  EXPECT_EQ(new_lines(), Lines{"Bandwidth limit disabled by user"});
  tokenTickerStep(At(6, 0));
  EXPECT_EQ(new_lines(), Lines{"Scheduled bandwidth change. Bandwidth limits disabled"});
  EXPECT_EQ(TokenBucketStateGetForTest().prev_rate, -1);
  tokenTickerStep(At(3, 12));
  EXPECT_EQ(new_lines(),
            Lines{"Scheduled bandwidth change. Limit will be set to 512kBytes/s when toggled on again."});
  EXPECT_EQ(BwLimitBytesPerSecond(), -1);
  toggleBwLimit();
  EXPECT_EQ(BwLimitBytesPerSecond(), 512 * 1024);
  EXPECT_EQ(new_lines(), Lines{"Bandwidth limit enabled by user"});

  // SetBwLimit replaces the bucket in force and leaves the timetable's slot alone.
  SetBwLimit(kMiB);
  EXPECT_EQ(TokenBucketStateGetForTest().current_limit.Bandwidth, 512 * 1024);

  StartTokenTicker();
  EXPECT_TRUE(TokenBucketStateGetForTest().ticker_started);
}

}  // namespace
}  // namespace zorvex::accounting

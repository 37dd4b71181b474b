/*
 * Tests expiry with clocks set by hand, so entries age without waiting. Only the cleaning test
 * sleeps, since the cleaner itself runs on a real timer.
 */
#include "lib/ttlmap/ttlmap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace zorvex::ttlmap {
namespace {

using std::chrono::seconds;

// The function from Fn captures this, so the clock must outlive the map that calls it; the tests
// declare it before the map.
struct FakeClock {
  Clock::time_point t{};
  std::function<Clock::time_point()> Fn() {
    return [this] { return t; };
  }
};

TEST(TTLMap, EntriesExpireCountedFromTheStoreNotFromUse) {
  FakeClock clock;
  Map<int> m(Options{.default_expiry = seconds(10), .now = clock.Fn()});
  m.Set("a", 1);
  m.Set("b", 2, seconds(30));
  m.Set("c", 3, seconds(-1));
  clock.t += seconds(10);  // exactly at the expiry: still there
  EXPECT_EQ(m.Get("a"), 1);
  clock.t += seconds(1);
  EXPECT_EQ(m.Get("a"), std::nullopt);  // reading at 10 s did not renew it
  EXPECT_EQ(m.Get("b"), 2);
  EXPECT_EQ((m.Items()), (std::map<std::string, int>{{"b", 2}, {"c", 3}}));
  // The expired "a" is still counted: reading hides it but does not drop it.
  EXPECT_EQ(m.Size(), 3u);
  m.DeleteExpired();
  EXPECT_EQ(m.Size(), 2u);
  clock.t += seconds(100000);
  EXPECT_EQ(m.Get("c"), 3);  // never expires
  m.Set("b", 5);             // storing again restarts the count
  EXPECT_EQ(m.Get("b"), 5);
  EXPECT_TRUE(m.Delete("b"));
  EXPECT_FALSE(m.Delete("b"));
}

TEST(TTLMap, DefaultOfZeroOrBelowNeverExpires) {
  for (auto def : {seconds(0), seconds(-1)}) {
    FakeClock clock;
    Map<std::string> m(Options{.default_expiry = def, .now = clock.Fn()});
    m.Set("k", "v");
    m.Set("short", "s", seconds(1));
    clock.t += seconds(3600);
    EXPECT_EQ(m.Get("k"), "v") << def.count();
    EXPECT_EQ(m.Get("short"), std::nullopt) << def.count();
  }
}

TEST(TTLMap, BackgroundCleaningDropsExpiredEntries) {
  // Atomic, because the background cleaning reads it while the test sets it.
  std::atomic<int64_t> now_s{0};
  Map<int> m(Options{.default_expiry = seconds(1),
                     .cleanup_interval = std::chrono::milliseconds(5),
                     .now = [&] { return Clock::time_point(seconds(now_s.load())); }});
  m.Set("a", 1);
  m.Set("keep", 2, seconds(-1));
  now_s = 5;
  // Polls Size, which counts expired entries until they are dropped, so reaching 1 shows that the
  // cleaner ran. Gives up after 2000 sleeps of 5 ms, about 10 s.
  for (int i = 0; i < 2000 && m.Size() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(m.Size(), 1u);
  EXPECT_EQ(m.Get("keep"), 2);
}

}  // namespace
}  // namespace zorvex::ttlmap

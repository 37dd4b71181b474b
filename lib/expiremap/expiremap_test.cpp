#include "lib/expiremap/expiremap.h"
#include "lib/testutil/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace zorvex::expiremap {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct FakeClock {
  std::atomic<int64_t> ns{0};
  Clock::time_point Now() const { return Clock::time_point(std::chrono::nanoseconds(ns.load())); }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
};

using testutil::WaitFor;

TEST(ExpireMap, GetCreatesOnceAndKeepsNonFatalErrors) {
  Cache<std::shared_ptr<int>> c;
  int calls = 0;
  auto make = [&](const std::string&) {
    ++calls;
    return Created<std::shared_ptr<int>>{std::make_shared<int>(calls), true, Error()};
  };
  auto a = c.Get("k", make), b = c.Get("k", make);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(a.value, b.value);
  EXPECT_FALSE(b.err);

  // A failure without ok is returned and not stored, so the next Get tries again.
  const Error boom = errors::New("boom");
  auto fail = [&](const std::string&) {
    ++calls;
    return Created<std::shared_ptr<int>>{nullptr, false, boom};
  };
  EXPECT_EQ(c.Get("f", fail).err, boom);
  EXPECT_EQ(c.Get("f", fail).err, boom);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(c.Entries(), 1u);

  // A value made together with an error marked ok is stored with that error.
  const Error is_file = errors::New("is a file");
  auto file = [&](const std::string&) {
    ++calls;
    return Created<std::shared_ptr<int>>{std::make_shared<int>(7), true, is_file};
  };
  auto f1 = c.Get("file", file), f2 = c.Get("file", file);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(f2.err, is_file);
  EXPECT_EQ(f1.value, f2.value);
  EXPECT_EQ(**c.GetMaybe("file"), 7);
  EXPECT_FALSE(c.GetMaybe("nope"));

  c.Put("file", std::make_shared<int>(8));  // a stored value has no error
  EXPECT_FALSE(c.Get("file", file).err);
  EXPECT_TRUE(c.Delete("file"));
  EXPECT_FALSE(c.Delete("file"));

  // The creating function runs outside the lock and may use the map.
  auto nested = [&](const std::string&) {
    return Created<std::shared_ptr<int>>{*c.GetMaybe("k"), true, Error()};
  };
  EXPECT_EQ(c.Get("alias", nested).value, a.value);
}

TEST(ExpireMap, ExpiryIsStrictlyAfterTheDurationAndSparesPins) {
  FakeClock clock;
  Cache<int> c(
      Options{.expire_duration = 300s, .expire_interval = 0s, .now = [&] { return clock.Now(); }});
  c.Put("old", 1);
  c.Put("pinned", 2);
  c.Pin("pinned");
  c.Pin("pinned");
  clock.Advance(1s);
  c.Put("young", 3);
  clock.Advance(299s);  // old: 300 s, young: 299 s
  c.Expire();
  EXPECT_EQ(c.Entries(), 3u);
  clock.Advance(1s);  // old: 301 s
  c.Expire();
  EXPECT_FALSE(c.GetMaybe("old"));
  EXPECT_EQ(c.Entries(), 2u);
  clock.Advance(1h);
  c.Unpin("pinned");
  c.Unpin("young");  // no pins: not even marked used
  c.Expire();
  EXPECT_EQ(c.Entries(), 1u);  // one pin left
  c.Unpin("pinned");           // marks it used
  clock.Advance(300s);
  c.Expire();
  EXPECT_EQ(c.Entries(), 1u);
  clock.Advance(1s);
  c.Expire();
  EXPECT_EQ(c.Entries(), 0u);
}

TEST(ExpireMap, TimerRunsOnlyWhileEntriesExist) {
  Cache<int> c(Options{.expire_duration = 20ms, .expire_interval = 10ms});
  EXPECT_FALSE(c.TimerArmed());
  c.Put("a", 1);
  EXPECT_TRUE(c.TimerArmed());
  EXPECT_TRUE(WaitFor([&] { return c.Entries() == 0 && !c.TimerArmed(); }));

  // Used again after disarming: the timer comes back.
  c.Put("b", 2);
  EXPECT_TRUE(c.TimerArmed());
  c.Clear();
  EXPECT_TRUE(WaitFor([&] { return !c.TimerArmed(); }));

  // Concurrent users while the timer runs.
  std::vector<std::jthread> users;
  for (int t = 0; t < 4; ++t)
    users.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string key = "k" + std::to_string((t * 7 + i) % 13);
        c.Get(key, [&](const std::string&) { return Created<int>{i, true, Error()}; });
        c.Pin(key);
        c.Unpin(key);
        if (i % 50 == 0) c.Expire();
      }
    });
  users.clear();
  EXPECT_TRUE(WaitFor([&] { return c.Entries() == 0 && !c.TimerArmed(); }));
}

}  // namespace
}  // namespace zorvex::expiremap

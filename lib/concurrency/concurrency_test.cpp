#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/concurrency/channel.h"
#include "lib/concurrency/guarded.h"
#include "lib/concurrency/taskgroup.h"

namespace zorvex {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedClosableFifo) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  std::jthread producer([&] {
    for (int i = 3; i <= 100; i++) ASSERT_TRUE(ch.Send(i));
    ch.Close();
  });
  int want = 1;
  while (auto v = ch.Recv()) EXPECT_EQ(*v, want++);
  EXPECT_EQ(want, 101);
  EXPECT_FALSE(ch.Send(5));
}

TEST(Channel, CancelledWaitsReturn) {
  Channel<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  EXPECT_FALSE(ch.Recv(ctx).has_value());
  ASSERT_TRUE(ch.Send(1));
  EXPECT_FALSE(ch.Send(2, ctx));
}

TEST(Channel, ManySendersAndReceiversLoseNothing) {
  // Waiters are woken one at a time; some of them are cancelled while they wait, and the wake-up
  // they may have taken must reach another waiter, or the run would hang.
  Channel<int> ch(3);
  constexpr int kSenders = 6;
  constexpr int kEach = 2000;
  std::atomic<int64_t> sum{0};
  std::atomic<int> received{0};
  {
    std::vector<std::jthread> receivers;
    for (int r = 0; r < 6; r++) {
      receivers.emplace_back([&, r] {
        for (;;) {
          std::optional<int> v;
          if (r % 2 == 0) {
            auto [ctx, cancel] = WithTimeout(Context(), 1ms);
            v = ch.Recv(ctx);
            if (!v && !ch.Closed()) continue;  // timed out: wait again
          } else {
            v = ch.Recv();
          }
          if (!v) return;
          sum += *v;
          received++;
        }
      });
    }
    {
      std::vector<std::jthread> senders;
      for (int s = 0; s < kSenders; s++) {
        senders.emplace_back([&, s] {
          for (int i = 1; i <= kEach; i++) {
            if (s % 2 == 0) {
              for (;;) {
                auto [ctx, cancel] = WithTimeout(Context(), 1ms);
                if (ch.Send(i, ctx)) break;
              }
            } else {
              ASSERT_TRUE(ch.Send(i));
            }
          }
        });
      }
    }
    ch.Close();
  }
  EXPECT_EQ(received.load(), kSenders * kEach);
  EXPECT_EQ(sum.load(), int64_t{kSenders} * kEach * (kEach + 1) / 2);
}

TEST(Guarded, GetCopiesAndSetReplaces) {
  Guarded<std::string> empty;
  EXPECT_EQ(empty.Get(), "");
  Guarded<std::string> g("https://api.example");
  std::string got = g.Get();
  g.Set("http://127.0.0.1:1");
  EXPECT_EQ(got, "https://api.example");  // a copy: the Set did not reach it
  EXPECT_EQ(g.Get(), "http://127.0.0.1:1");
}

TEST(Guarded, ReplacedValueIsDestroyedOutsideTheLock) {
  // A hook whose captured state reads the same setting when it goes: under the lock this would
  // deadlock.
  Guarded<std::function<int()>> hook;
  std::string seen = "unset";
  struct ReadsOnDestruction {
    Guarded<std::function<int()>>* hook;
    std::string* seen;
    ~ReadsOnDestruction() { *seen = hook->Get() ? "replaced" : "empty"; }
  };
  auto state = std::make_shared<ReadsOnDestruction>(ReadsOnDestruction{&hook, &seen});
  hook.Set([state] { return 1; });
  state.reset();
  hook.Set(nullptr);
  EXPECT_EQ(seen, "empty");
}

TEST(Guarded, ConcurrentSetAndGetSeeWholeValues) {
  // Writers replace a two-field value while readers copy it: a reader sees one writer's whole
  // value, never a mix (and ThreadSanitizer sees no race).
  struct Hosts {
    std::string api;
    std::string upload;
  };
  Guarded<Hosts> g(Hosts{"a", "a/upload"});
  std::atomic<int> torn{0};
  TaskGroup group;
  for (const char* name : {"a", "bb"}) {
    group.Go([&g, name](const Context&) {
      for (int i = 0; i < 2000; i++) g.Set(Hosts{name, std::string(name) + "/upload"});
      return Error();
    });
  }
  for (int r = 0; r < 2; r++) {
    group.Go([&](const Context&) {
      for (int i = 0; i < 2000; i++) {
        const Hosts h = g.Get();
        if (h.upload != h.api + "/upload") torn++;
      }
      return Error();
    });
  }
  ASSERT_FALSE(group.Wait());
  EXPECT_EQ(torn.load(), 0);
}

TEST(Guarded, WithRunsUnderTheLock) {
  Guarded<std::string> g("old");
  const std::string old = g.With([](std::string& v) { return std::exchange(v, "new"); });
  EXPECT_EQ(old, "old");
  EXPECT_EQ(g.Get(), "new");

  // Calls from several tasks do not overlap: a plain counter loses no increment (and
  // ThreadSanitizer sees no race).
  Guarded<int> n(0);
  TaskGroup group;
  for (int t = 0; t < 4; t++) {
    group.Go([&n](const Context&) {
      for (int i = 0; i < 1000; i++) n.With([](int& v) { v++; });
      return Error();
    });
  }
  ASSERT_FALSE(group.Wait());
  EXPECT_EQ(n.Get(), 4000);
}

}  // namespace
}  // namespace zorvex

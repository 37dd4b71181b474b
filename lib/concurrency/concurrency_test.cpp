#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

#include "lib/concurrency/channel.h"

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

}  // namespace
}  // namespace zorvex

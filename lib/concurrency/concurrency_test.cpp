#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/concurrency/channel.h"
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

TEST(TaskGroup, FirstErrorCancelsSiblings) {
  TaskGroup g;
  std::atomic<bool> sibling_stopped{false};
  g.Go([&](const Context& ctx) {
    Error e = ctx.SleepFor(10s);
    sibling_stopped = static_cast<bool>(e);
    return Error();
  });
  g.Go([](const Context&) { return errors::New("first"); });
  Error err = g.Wait();
  EXPECT_EQ(err.Message(), "first");
  EXPECT_TRUE(sibling_stopped);
}

TEST(WaitGroup, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; i++) {
    wg.Add();
    ts.emplace_back([&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n, 8);
}

}  // namespace
}  // namespace zorvex

#include "lib/context/context.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/executor/executor.h"

namespace zorvex {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  Context valued = WithValue(child, "k", 42);
  cancel_child();
  EXPECT_EQ(child.Err(), ErrCanceled());
  EXPECT_EQ(valued.Err(), ErrCanceled());
  EXPECT_FALSE(parent.Err());
  auto [child2, c2] = WithCancel(parent);
  cancel_parent();
  EXPECT_TRUE(child2.Done().stop_requested());
  EXPECT_EQ(child2.Err(), ErrCanceled());
  EXPECT_EQ(*valued.ValueAs<int>("k"), 42);
  EXPECT_EQ(valued.Value("nope"), nullptr);
}

TEST(Context, DeadlineWakesSleepers) {
  auto [ctx, cancel] = WithTimeout(Context(), 50ms);
  auto start = std::chrono::steady_clock::now();
  Error err = ctx.SleepFor(10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(err, ErrDeadlineExceeded());
  EXPECT_TRUE(err.node()->Timeout().value());
  auto [child, c2] = WithCancel(ctx);
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded());  // made after expiry
}

TEST(Context, CancelFromAnotherThread) {
  auto [ctx, cancel] = WithCancel(Context());
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  EXPECT_EQ(ctx.SleepFor(10s), ErrCanceled());
  EXPECT_FALSE(Context().SleepFor(1ms));
}

// A context with a far deadline that goes away takes its deadline off the timer: a server making
// one per request must not keep a pending entry per request for the whole timeout.
TEST(Context, DroppedContextTakesItsDeadlineBack) {
  const int before = Executor::Default().Timers();
  {
    std::vector<Context> held;
    for (int i = 0; i < 100; ++i) held.push_back(WithTimeout(Context(), 1h).first);
    EXPECT_EQ(Executor::Default().Timers(), before + 100);
    // A child's earlier deadline is a timer of its own, which goes with the child; a later one
    // needs none (the parent's reaches it).
    {
      auto [later, c1] = WithTimeout(held[0], 2h);
      EXPECT_EQ(Executor::Default().Timers(), before + 100);
      auto [earlier, c2] = WithTimeout(held[0], 1min);
      EXPECT_EQ(Executor::Default().Timers(), before + 101);
    }
    EXPECT_EQ(Executor::Default().Timers(), before + 100);
  }
  EXPECT_EQ(Executor::Default().Timers(), before);
}

}  // namespace
}  // namespace zorvex

/*
 * Checks delivery with counters raised inside the subscribers' functions; these run on executor
 * tasks, so the counters are atomic and the tests poll them with WaitFor.
 */
#include "lib/sighup/sighup.h"
#include "lib/testutil/wait.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace zorvex::sighup {
namespace {

using testutil::WaitFor;

TEST(Sighup, EverySubscriberRunsOnTheSignalUntilItLeaves) {
  std::atomic<int> a{0}, b{0};
  auto sa = Subscribe([&] { ++a; });
  auto sb = Subscribe([&] { ++b; });
  ASSERT_EQ(::raise(SIGHUP), 0);  // the process goes on: the handler is installed
  EXPECT_TRUE(WaitFor([&] { return a == 1 && b == 1; }));
  sb.reset();
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(WaitFor([&] { return a == 2; }));
  // WaitFor cannot prove that a call will not come, so the pause gives a late one time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(b.load(), 1);
}

TEST(Sighup, SignalsWhileOneWaitsAreDroppedAndCallsDoNotOverlap) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0}, inside{0}, overlap{0};
  auto s = Subscribe([&] {
    if (++inside > 1) ++overlap;
    // Counted before the wait, so that calls == 1 shows the first call already in here, with the
    // waiting place free.
    ++calls;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    --inside;
  });
  Deliver();
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  for (int i = 0; i < 5; ++i) Deliver();  // one of these waits, the others are dropped
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(WaitFor([&] { return calls == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One call ran and one waited, so six deliveries make 1 + 1 = 2 calls.
  EXPECT_EQ(calls.load(), 2);
  EXPECT_EQ(overlap.load(), 0);
}

}  // namespace
}  // namespace zorvex::sighup

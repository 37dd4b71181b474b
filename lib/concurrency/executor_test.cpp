#include "lib/executor/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lib/concurrency/beside.h"
#include "lib/concurrency/channel.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/testutil/wait.h"

namespace zorvex {
namespace {

using namespace std::chrono_literals;

using testutil::WaitFor;

// Counts how many of a set of tasks run at the same moment.
struct Overlap {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void Enter() {
    int n = ++now;
    int m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  }
  void Leave() { --now; }
};

// A gate tasks wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> l(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Executor, BoundedThreadsQueueInOrderAndRetire) {
  Executor ex(Executor::Options{.max_threads = 3, .idle = 20ms});
  Gate gate;
  Overlap overlap;
  std::mutex mu;  // guards order
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    ASSERT_FALSE(ex.Submit([&, i] {
      overlap.Enter();
      {
        std::lock_guard<std::mutex> l(mu);
        order.push_back(i);
      }
      gate.Wait();
      overlap.Leave();
    }));
  }
  EXPECT_TRUE(WaitFor([&] { return overlap.now.load() == 3; }));
  EXPECT_EQ(ex.Threads(), 3);
  EXPECT_EQ(ex.Queued(), 17);
  gate.Open();
  // Every task ran and left (an empty queue alone is not enough: the last task taken from it may
  // not have started yet).
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(mu);
    return order.size() == 20u && overlap.now.load() == 0;
  }));
  EXPECT_EQ(ex.Queued(), 0);
  EXPECT_EQ(overlap.most.load(), 3);
  // Without work the threads end.
  EXPECT_TRUE(WaitFor([&] { return ex.Threads() == 0; }));
}

// After a burst, a light but steady trickle of tasks keeps one thread busy, not the whole burst:
// the others reach their idle time and end.
TEST(Executor, ATrickleOfTasksKeepsOnlyTheThreadsItNeeds) {
  Executor e(Executor::Options{.max_threads = 64, .idle = 300ms});
  {
    std::latch all(20);
    std::latch done(20);
    for (int i = 0; i < 20; ++i) {
      ASSERT_FALSE(e.Submit([&] {
        all.arrive_and_wait();  // twenty threads at once
        done.count_down();
      }));
    }
    done.wait();
  }
  ASSERT_GE(e.Threads(), 20);
  std::atomic<bool> stop{false};
  // A task every 5 ms: sixty in each idle time, enough to wake every thread of the burst in turn.
  std::thread trickle([&] {
    while (!stop) {
      (void)e.Submit([] {});
      std::this_thread::sleep_for(5ms);
    }
  });
  EXPECT_TRUE(WaitFor([&] { return e.Threads() <= 2; })) << e.Threads();
  stop = true;
  trickle.join();
}

TEST(Executor, QueuedTasksRunInOrder) {
  Executor ex(Executor::Options{.max_threads = 1, .idle = 20ms});
  std::vector<int> order;  // one thread: no lock needed between the tasks
  std::latch done(50);
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(ex.Submit([&, i] {
      order.push_back(i);
      done.count_down();
    }));
  }
  done.wait();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<size_t>(i)], i);
}

TEST(Executor, UrgentTaskGetsAThreadAboveTheCap) {
  Executor ex(Executor::Options{.max_threads = 1, .idle = 20ms});
  Gate gate;
  std::atomic<bool> urgent_ran{false};
  ASSERT_FALSE(ex.Submit([&] { gate.Wait(); }));
  ASSERT_FALSE(ex.Submit([&] { gate.Wait(); }));  // queued behind the first
  ASSERT_FALSE(ex.Submit([&] { urgent_ran = true; }, /*urgent=*/true));
  EXPECT_TRUE(WaitFor([&] { return urgent_ran.load(); }));
  gate.Open();
  // The thread above the cap does not stay.
  EXPECT_TRUE(WaitFor([&] { return ex.Threads() == 0; }));
}

TEST(Executor, FailedThreadStartIsAnError) {
  std::atomic<bool> fail{true};
  Executor ex(Executor::Options{
      .max_threads = 4, .idle = 20ms, .start_thread = [&](std::function<void()> fn) -> Error {
        if (fail) return Executor::ThreadStartError(std::system_error(EAGAIN, std::generic_category()));
        std::thread(std::move(fn)).detach();
        return Error();
      }});
  bool ran = false;
  Error err = ex.Submit([&] { ran = true; });
  EXPECT_EQ(err.Message(), "cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(ex.Queued(), 0);
  EXPECT_EQ(ex.Threads(), 0);
  fail = false;
  std::latch done(1);
  ASSERT_FALSE(ex.Submit([&] { done.count_down(); }));
  done.wait();
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, LimitBoundsRunningTasks) {
  // A limit far above the executor's cap (as --transfers 40000) costs queued functions only.
  Executor ex(Executor::Options{.max_threads = 6, .idle = 20ms});
  for (int limit : {1, 3, 40000}) {
    SCOPED_TRACE(limit);
    Overlap overlap;
    std::atomic<int> ran{0};
    TaskGroup g(Context(), limit, &ex);
    for (int i = 0; i < 2000; ++i) {
      g.Go([&](const Context&) {
        overlap.Enter();
        std::this_thread::yield();
        ++ran;
        overlap.Leave();
        return Error();
      });
    }
    EXPECT_FALSE(g.Wait());
    EXPECT_EQ(ran.load(), 2000);
    // The waiting owner runs queued tasks too.
    EXPECT_LE(overlap.most.load(), std::min(limit, 6 + 1));
    EXPECT_LE(ex.Threads(), 6 + 1);
  }
}

TEST(TaskGroup, FirstErrorCancelsSiblings) {
  TaskGroup g;
  std::atomic<bool> sibling_stopped{false};
  g.Go([&](const Context& ctx) {
    Error e = ctx.SleepFor(100s);
    sibling_stopped = static_cast<bool>(e);
    return Error();
  });
  g.Go([](const Context&) { return errors::New("first"); });
  Error err = g.Wait();
  EXPECT_EQ(err.Message(), "first");
  EXPECT_TRUE(sibling_stopped);
}

TEST(TaskGroup, NestedGroupsDoNotStarveAtTheCap) {
  // The shapes of the program's pipelines on an executor of one thread: producers feeding
  // consumers through a small queue (walkers, checkers, transferrers), and tasks that wait for
  // groups of their own (a walk that lists sub-directories in a nested group).
  Executor ex(Executor::Options{.max_threads = 1, .idle = 20ms});
  Channel<int> checks(1);
  Channel<int> transfers(1);
  std::atomic<int64_t> sum{0};
  TaskGroup transferrers(Context(), 4, &ex);
  for (int i = 0; i < 4; ++i) {
    transferrers.Go([&](const Context&) {
      while (auto v = transfers.Recv()) sum += *v;
      return Error();
    });
  }
  TaskGroup checkers(Context(), 8, &ex);
  for (int i = 0; i < 8; ++i) {
    checkers.Go([&](const Context&) {
      while (auto v = checks.Recv()) transfers.Send(*v);
      return Error();
    });
  }
  std::function<Error(const Context&, int)> walk = [&](const Context&, int depth) -> Error {
    checks.Send(depth);
    if (depth == 0) return Error();
    TaskGroup sub(Context(), 2, &ex);
    for (int i = 0; i < 2; ++i) sub.Go([&, depth](const Context& c) { return walk(c, depth - 1); });
    return sub.Wait();
  };
  TaskGroup walkers(Context(), 3, &ex);
  walkers.Go([&](const Context& c) { return walk(c, 6); });
  EXPECT_FALSE(walkers.Wait());
  checks.Close();
  EXPECT_FALSE(checkers.Wait());
  transfers.Close();
  EXPECT_FALSE(transferrers.Wait());
  // Sum over the complete binary tree of depth 6 of each node's depth value.
  int64_t want = 0;
  for (int d = 6, n = 1; d >= 0; --d, n *= 2) want += int64_t{d} * n;
  EXPECT_EQ(sum.load(), want);
}

TEST(TaskGroup, FailedThreadStartFailsTheGroup) {
  Executor ex(Executor::Options{
      .max_threads = 4, .idle = 20ms, .start_thread = [](std::function<void()>) -> Error {
        return Executor::ThreadStartError(std::system_error(EAGAIN, std::generic_category()));
      }});
  TaskGroup g(Context(), 40000, &ex);
  Error seen;
  g.OnError([&](const Error& e) { seen = e; });
  std::atomic<int> ran{0};
  for (int i = 0; i < 10; ++i) {
    g.Go([&](const Context&) {
      ++ran;
      return Error();
    });
  }
  Error err = g.Wait();
  EXPECT_EQ(err.Message(), "cannot start a thread: Resource temporarily unavailable");
  EXPECT_EQ(seen.Message(), err.Message());
  EXPECT_TRUE(g.ctx().Cancelled());
  EXPECT_EQ(ran.load(), 0);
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

TEST(RunBeside, EachFunctionRunsOnceAndIsDoneAtFinish) {
  std::atomic<int> runs{0};
  for (int i = 0; i < 500; ++i) {
    auto t = std::make_shared<RunBeside::Task>();
    int value = 0;
    t->fn = [&] {
      value = i;
      ++runs;
    };
    RunBeside::Get().Submit(t);
    if (i % 50 == 0) std::this_thread::sleep_for(3ms);  // some are handed to the pool first
    RunBeside::Get().Finish(t);
    ASSERT_EQ(value, i);
  }
  EXPECT_EQ(runs.load(), 500);
}

TEST(RunBeside, SlowCallerGetsTheFunctionRunBeside) {
  // A caller that does not ask for its function finds it started on another thread; Finish then
  // waits for it to end.
  auto t = std::make_shared<RunBeside::Task>();
  std::atomic<bool> started{false};
  Gate gate;
  std::thread::id ran_on;
  t->fn = [&] {
    ran_on = std::this_thread::get_id();
    started = true;
    gate.Wait();
  };
  RunBeside::Get().Submit(t);
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  std::thread opener([&] {
    std::this_thread::sleep_for(10ms);
    gate.Open();
  });
  RunBeside::Get().Finish(t);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  opener.join();
}

}  // namespace
}  // namespace zorvex

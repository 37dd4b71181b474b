// Admission control, run-time limits, services and the timer of the executor.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/executor/executor.h"
#include "lib/testutil/wait.h"

namespace zorvex {
namespace {

using namespace std::chrono_literals;

using testutil::WaitFor;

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

// A start_thread that refuses once `refuse` is set.
struct Starter {
  std::atomic<bool> refuse{false};
  Executor::StartThreadFn Fn() {
    return [this](std::function<void()> fn) -> Error {
      if (refuse) return Executor::ThreadStartError(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)));
      std::thread(std::move(fn)).detach();
      return Error();
    };
  }
};

TEST(Executor, TrySubmitRefusesWhenTheQueueIsFull) {
  struct Case {
    int max_threads, max_queued, accepted;
  };
  // Busy threads plus waiting tasks are taken; the next one is refused.
  for (const Case c : {Case{1, 1, 2}, Case{2, 3, 5}, Case{3, 1, 4}}) {
    SCOPED_TRACE(testing::Message() << c.max_threads << " threads, " << c.max_queued << " queued");
    Gate gate;
    std::atomic<int> ran{0};
    {
      Executor ex(Executor::Options{.max_threads = c.max_threads, .max_queued = c.max_queued, .idle = 20ms});
      std::vector<Error> errs;
      for (int i = 0; i < c.accepted + 2; ++i) {
        errs.push_back(ex.TrySubmit([&] {
          gate.Wait();
          ++ran;
        }));
        // The started tasks must hold their threads before the next one is judged.
        if (i < c.max_threads) {
          ASSERT_TRUE(WaitFor([&] { return ex.Queued() == 0; }));
        }
      }
      for (int i = 0; i < static_cast<int>(errs.size()); ++i) {
        EXPECT_EQ(static_cast<bool>(errs[i]), i >= c.accepted) << "task " << i;
        if (errs[i]) {
          EXPECT_TRUE(errors::Is(errs[i], Executor::ErrFull()));
        }
      }
      // Submit is not bounded.
      EXPECT_FALSE(ex.Submit([&] { ++ran; }));
      gate.Open();
    }
    EXPECT_EQ(ran.load(), c.accepted + 1);
  }
}

TEST(Executor, LimitsChangeWhileTasksWait) {
  Executor ex(Executor::Options{.max_threads = 1, .max_queued = 1, .idle = 20ms});
  Gate gate;
  std::atomic<int> running{0};
  auto task = [&] {
    ++running;
    gate.Wait();
  };
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(ex.Submit(task));
  ASSERT_TRUE(WaitFor([&] { return running == 1; }));
  EXPECT_TRUE(errors::Is(ex.TrySubmit(task), Executor::ErrFull()));
  ex.SetMaxQueued(8);
  EXPECT_FALSE(ex.TrySubmit(task));
  // A raised cap gives the waiting tasks threads at once, without another submit.
  ex.SetMaxThreads(5);
  EXPECT_TRUE(WaitFor([&] { return running == 5 && ex.Queued() == 0; }));
  EXPECT_EQ(ex.MaxThreads(), 5);
  EXPECT_EQ(ex.MaxQueued(), 8);
  gate.Open();
}

TEST(Executor, ServicesHoldThreadsApartFromTheCap) {
  Executor ex(Executor::Options{.max_threads = 1, .idle = 20ms});
  std::atomic<int> loops{0};
  std::vector<Executor::Service> services;
  for (int i = 0; i < 3; ++i) {
    auto svc = ex.StartService("zx-test-service", [&](std::stop_token st) {
      ++loops;
      std::mutex mu;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> l(mu);
      cv.wait(l, st, [] { return false; });
    });
    ASSERT_TRUE(svc.ok()) << svc.error().Message();
    services.push_back(std::move(*svc));
  }
  ASSERT_TRUE(WaitFor([&] { return loops == 3; }));
  EXPECT_EQ(ex.Services(), 3);
  // The pool still runs tasks with its one thread while three services live.
  std::atomic<bool> ran{false};
  ASSERT_FALSE(ex.Submit([&] { ran = true; }));
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
  EXPECT_EQ(ex.Services(), 3);
  // Stop waits for the function; the handle's destructor stops the rest.
  services[0].Stop();
  EXPECT_FALSE(services[0].Running());
  EXPECT_TRUE(services[1].Running());
  services.clear();
  EXPECT_EQ(ex.Services(), 0);
}

TEST(Executor, ServiceStopsItselfAndRefusedStartIsAnError) {
  Starter starter;
  Executor ex(Executor::Options{.idle = 20ms, .start_thread = starter.Fn()});
  // A service that ends by itself, calling Stop on its own handle on the way, does not hang.
  std::mutex mu;
  Executor::Service self;
  std::atomic<bool> ended{false};
  {
    std::lock_guard<std::mutex> l(mu);
    auto svc = ex.StartService("zx-test-self", [&](std::stop_token) {
      std::lock_guard<std::mutex> l(mu);
      self.Stop();
      ended = true;
    });
    ASSERT_TRUE(svc.ok());
    self = std::move(*svc);
  }
  EXPECT_TRUE(WaitFor([&] { return ended && !self.Running(); }));

  starter.refuse = true;
  bool ran = false;
  auto refused = ex.StartService("zx-test-refused", [&](std::stop_token) { ran = true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Message().find("cannot start a thread"), std::string::npos);
  EXPECT_FALSE(ran);
  EXPECT_EQ(ex.Services(), 0);
}

TEST(Executor, TimerRunsCallsInDeadlineOrderOnTasks) {
  Executor ex(Executor::Options{.idle = 20ms});
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  const auto base = Executor::Clock::now() + 50ms;
  std::vector<Executor::Timer> timers;
  // Given out of order; two share a deadline (the first given runs first); one has passed.
  for (auto [id, at] : std::vector<std::pair<int, Executor::Clock::time_point>>{
           {3, base + 30ms}, {1, base}, {2, base + 10ms}, {4, base + 30ms}, {0, base - 1h}}) {
    timers.push_back(ex.After(at, [&, id = id] {
      std::lock_guard<std::mutex> l(mu);
      order.push_back(id);
      threads.push_back(std::this_thread::get_id());
    }));
    ASSERT_TRUE(timers.back());
  }
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> l(mu);
    return order.size() == 5;
  }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(ex.Timers(), 0);
  // One timer service however many calls.
  EXPECT_EQ(ex.Services(), 1);
  for (auto& t : timers) EXPECT_FALSE(t.Cancel());  // all ran
}

TEST(Executor, TimerCancelAndStop) {
  Executor ex(Executor::Options{.idle = 20ms});
  // Cancelled before the deadline: never runs, and the pending count drops.
  std::atomic<int> ran{0};
  auto later = ex.After(1h, [&] { ++ran; });
  EXPECT_EQ(ex.Timers(), 1);
  EXPECT_TRUE(later.Cancel());
  EXPECT_TRUE(later.Cancel());
  EXPECT_EQ(ex.Timers(), 0);
  // A dropped handle takes its call back.
  { auto dropped = ex.After(1h, [&] { ++ran; }); }
  EXPECT_EQ(ex.Timers(), 0);

  // Stop during the call waits for it to end.
  Gate in, out;
  std::atomic<bool> finished{false};
  auto now = ex.After(0ms, [&] {
    in.Open();
    out.Wait();
    finished = true;
  });
  in.Wait();
  EXPECT_FALSE(now.Cancel());
  std::thread opener([&] {
    std::this_thread::sleep_for(20ms);
    out.Open();
  });
  EXPECT_FALSE(now.Stop());
  EXPECT_TRUE(finished);
  opener.join();

  // Stop from the call itself does not wait for itself.
  Executor::Timer self;
  std::mutex mu;
  std::atomic<bool> returned{false};
  {
    std::lock_guard<std::mutex> l(mu);
    self = ex.After(0ms, [&] {
      std::lock_guard<std::mutex> l(mu);
      EXPECT_FALSE(self.Stop());
      returned = true;
    });
  }
  EXPECT_TRUE(WaitFor([&] { return returned.load(); }));
  EXPECT_EQ(ran.load(), 0);
}

TEST(Executor, TimerCallsRunWhenNoTaskThreadStarts) {
  // The timer's own thread starts; every pool thread after it is refused: the call still runs.
  Starter starter;
  Executor ex(Executor::Options{.idle = 20ms, .start_thread = starter.Fn()});
  std::atomic<int> ran{0};
  auto first = ex.After(1h, [] {});  // starts the timer service
  ASSERT_TRUE(first);
  starter.refuse = true;
  auto t = ex.After(0ms, [&] { ++ran; });
  EXPECT_TRUE(WaitFor([&] { return ran == 1; }));
  EXPECT_EQ(ex.Threads(), 0);
  // A timer that cannot start at all is an empty handle.
  Executor none(Executor::Options{.start_thread = starter.Fn()});
  EXPECT_FALSE(none.After(0ms, [&] { ++ran; }));
}

TEST(Executor, DestroyedExecutorDropsPendingTimers) {
  std::atomic<int> ran{0};
  Executor::Timer t;
  {
    Executor ex(Executor::Options{.idle = 20ms});
    t = ex.After(1h, [&] { ++ran; });
  }
  EXPECT_TRUE(t.Cancel());
  EXPECT_EQ(ran.load(), 0);
}

TEST(Ticker, TicksUntilStoppedWithoutOverlap) {
  Executor ex(Executor::Options{.idle = 20ms});
  std::atomic<int> ticks{0}, now{0}, most{0};
  Ticker ticker;
  ASSERT_TRUE(ticker.Start(
      1ms,
      [&] {
        int n = ++now;
        if (n > most) most = n;
        std::this_thread::sleep_for(2ms);
        ++ticks;
        --now;
      },
      &ex));
  EXPECT_TRUE(ticker.Running());
  EXPECT_TRUE(WaitFor([&] { return ticks >= 5; }));
  ticker.Stop();
  EXPECT_FALSE(ticker.Running());
  const int at_stop = ticks;
  EXPECT_EQ(now.load(), 0);  // Stop waited for a running call
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ticks.load(), at_stop);
  EXPECT_EQ(most.load(), 1);

  // Stopped from its own call: no more calls, no hang.
  std::atomic<int> own{0};
  ASSERT_TRUE(ticker.Start(
      1ms,
      [&] {
        ++own;
        ticker.Stop();
      },
      &ex));
  EXPECT_TRUE(WaitFor([&] { return own == 1 && !ticker.Running(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(own.load(), 1);
}

}  // namespace
}  // namespace zorvex

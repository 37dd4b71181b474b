#include "lib/pool/pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "lib/stdlog/stdlog.h"

namespace zorvex::pool {
namespace {

using namespace std::chrono_literals;

// Long enough that the real timer never fires while a test drives the flush by hand.
constexpr auto kNever = std::chrono::hours(1);

// Captures the standard line logger's lines for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    stdlog::SetFlags(0);
    stdlog::SetOutput([this](std::string_view line) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    stdlog::SetOutput(nullptr);
    stdlog::SetFlags(stdlog::kStdFlags);
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Pool, KeepsUpToPoolSizeAndFreesTheRest) {
  for (bool use_mmap : {false, true}) {
    SCOPED_TRACE(use_mmap ? "mmap" : "heap");
    Pool p(kNever, 4096, 2, use_mmap);
    std::vector<std::span<std::byte>> bufs;
    for (int i = 0; i < 4; ++i) {
      bufs.push_back(p.Get());
      ASSERT_EQ(bufs.back().size(), 4096u);
      EXPECT_EQ(bufs.back()[4095], std::byte{0}) << "new buffers start zeroed";
      std::fill(bufs.back().begin(), bufs.back().end(), std::byte(i));
    }
    EXPECT_EQ(p.InUse(), 4);
    EXPECT_EQ(p.InPool(), 0);
    EXPECT_EQ(p.Alloced(), 4);

    for (auto b : bufs) p.Put(b);
    EXPECT_EQ(p.InUse(), 0);
    EXPECT_EQ(p.InPool(), 2);
    EXPECT_EQ(p.Alloced(), 2) << "the buffers beyond the pool size are freed at once";

    // The most recently returned kept buffer comes back first, without a new allocation.
    std::span<std::byte> again = p.Get();
    EXPECT_EQ(again.data(), bufs[1].data());
    EXPECT_EQ(p.Alloced(), 2);
    p.Put(again);

    p.Flush();
    EXPECT_EQ(p.InPool(), 0);
    EXPECT_EQ(p.Alloced(), 0);
  }
}

TEST(Pool, FlushEmptiesThePoolButLeavesHandedOutBuffers) {
  Pool p(kNever, 1024, 8, false);
  std::span<std::byte> held = p.Get();
  std::vector<std::span<std::byte>> bufs{p.Get(), p.Get(), p.Get()};
  for (auto b : bufs) p.Put(b);
  ASSERT_EQ(p.InPool(), 3);
  p.Flush();
  EXPECT_EQ(p.InPool(), 0);
  EXPECT_EQ(p.InUse(), 1);
  EXPECT_EQ(p.Alloced(), 1);
  p.Put(held);
}

TEST(Pool, AgedFlushFreesWhatStayedUnusedForAWholePeriod) {
  Pool p(kNever, 1024, 16, false);
  std::vector<std::span<std::byte>> bufs;
  for (int i = 0; i < 10; ++i) bufs.push_back(p.Get());
  for (auto b : bufs) p.Put(b);
  ASSERT_EQ(p.InPool(), 10);

  // The busy period drained the pool to nothing, so nothing was idle all along.
  p.FlushAgedForTest();
  EXPECT_EQ(p.InPool(), 10);
  EXPECT_TRUE(p.TimerArmedForTest()) << "buffers remain, so the timer runs again";

  // No use since: all ten were idle for the whole period.
  p.FlushAgedForTest();
  EXPECT_EQ(p.InPool(), 0);
  EXPECT_EQ(p.Alloced(), 0);
  EXPECT_FALSE(p.TimerArmedForTest()) << "an empty idle pool leaves its timer off";

  // The next return arms it again.
  p.Put(p.Get());
  EXPECT_TRUE(p.TimerArmedForTest());
}

TEST(Pool, AgedFlushKeepsWhatTheBusiestMomentNeeded) {
  Pool p(kNever, 1024, 16, false);
  std::vector<std::span<std::byte>> bufs;
  for (int i = 0; i < 5; ++i) bufs.push_back(p.Get());
  for (auto b : bufs) p.Put(b);
  p.FlushAgedForTest();  // starts a period with 5 kept

  // During the period at most two were needed at once: the fill never dropped below 3.
  for (int round = 0; round < 3; ++round) {
    std::span<std::byte> a = p.Get();
    std::span<std::byte> b = p.Get();
    p.Put(a);
    p.Put(b);
  }
  p.FlushAgedForTest();
  EXPECT_EQ(p.InPool(), 2);
  EXPECT_EQ(p.Alloced(), 2);
}

TEST(Pool, TimerShrinksAnIdlePoolToNothing) {
  Pool p(20ms, 1024, 8, false);
  std::vector<std::span<std::byte>> bufs;
  for (int i = 0; i < 5; ++i) bufs.push_back(p.Get());
  for (auto b : bufs) p.Put(b);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((p.Alloced() != 0 || p.TimerArmedForTest()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(p.InPool(), 0);
  EXPECT_EQ(p.Alloced(), 0);
  EXPECT_FALSE(p.TimerArmedForTest());
}

TEST(Pool, GetRetriesFailedAllocationsWithADoublingWait) {
  LogCapture log;
  std::atomic<int> failures_left{3};
  Pool p(
      kNever, 64, 4,
      [&](size_t size) -> Result<std::span<std::byte>> {
        if (failures_left.fetch_sub(1) > 0) return errors::New("no memory today");
        return std::span<std::byte>(static_cast<std::byte*>(std::calloc(1, size)), size);
      },
      [](std::span<std::byte> buf) {
        std::free(buf.data());
        return errors::New("unmap refused");
      });

  std::span<std::byte> buf = p.Get();
  EXPECT_EQ(buf.size(), 64u);
  EXPECT_EQ(p.Alloced(), 1);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Failed to get memory for buffer, waiting for 1ms: no memory today\n",
                             "Failed to get memory for buffer, waiting for 2ms: no memory today\n",
                             "Failed to get memory for buffer, waiting for 4ms: no memory today\n",
                         }));

  // A release failure is logged and the buffer still counts as freed.
  p.Put(buf);
  p.Flush();
  EXPECT_EQ(p.Alloced(), 0);
  EXPECT_EQ(log.Lines().back(), "Failed to free memory: unmap refused\n");
}

TEST(Pool, WaitingGetTakesABufferReturnedMeanwhile) {
  LogCapture log;
  std::atomic<bool> allow{true};
  Pool p(
      kNever, 64, 4,
      [&](size_t size) -> Result<std::span<std::byte>> {
        if (!allow) return errors::New("no memory");
        return std::span<std::byte>(static_cast<std::byte*>(std::calloc(1, size)), size);
      },
      [](std::span<std::byte> buf) {
        std::free(buf.data());
        return Error();
      });
  std::span<std::byte> first = p.Get();
  allow = false;

  std::span<std::byte> second;
  std::thread getter([&] { second = p.Get(); });
  // Let the getter fail until its wait (doubling from 1 ms) is 4 s: if Get slept out its wait
  // after the Put, it would return seconds later, a margin a loaded machine cannot eat.
  while (log.Lines().size() < 13) std::this_thread::sleep_for(1ms);
  auto returned_at = std::chrono::steady_clock::now();
  p.Put(first);
  getter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - returned_at, 1500ms)
      << "Get must not sleep out its whole wait once a buffer is back";
  EXPECT_EQ(second.data(), first.data());
  EXPECT_EQ(p.InUse(), 1);
  p.Put(second);
}

TEST(Pool, ConcurrentUseKeepsTheCountsStraight) {
  Pool p(1ms, 256, 4, false);  // the timer fires throughout
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&p, t] {
      for (int i = 0; i < 2000; ++i) {
        std::span<std::byte> a = p.Get();
        std::span<std::byte> b = p.Get();
        a[0] = std::byte(t);
        b[255] = std::byte(t);
        p.Put(b);
        p.Put(a);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(p.InUse(), 0);
  EXPECT_EQ(p.Alloced(), p.InPool());
  EXPECT_LE(p.InPool(), 4);
}

TEST(PoolDeathTest, PutOfAForeignSizeStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Pool p(kNever, 1024, 4, false);
        std::span<std::byte> b = p.Get();
        p.Put(b.first(512));
      },
      "Returning buffer sized 512 but expecting 1024");
}

}  // namespace
}  // namespace zorvex::pool

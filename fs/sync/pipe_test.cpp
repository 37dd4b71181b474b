/*
 * Checks the queue's order and size totals, its blocking at the backlog and its release on
 * cancellation. The blocking cases run one side on a second thread and use short sleeps to let it
 * reach its wait.
 */
#include "fs/sync/pipe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fs/object/object.h"
#include "lib/testutil/wait.h"

namespace zorvex::sync {
namespace {

fs::ObjectPtr Obj(const std::string& remote, size_t size) {
  return object::NewMemoryObject(remote, Time::Unix(0), std::string(size, 'x'));
}

TEST(PipeTest, FirstInFirstOutWithSizes) {
  std::vector<std::pair<int, int64_t>> seen;
  pipe p([&](int n, int64_t size) { seen.emplace_back(n, size); }, 10);
  ASSERT_TRUE(p.Put(Context(), {Obj("a", 3), nullptr}));
  ASSERT_TRUE(p.Put(Context(), {Obj("b", 0), nullptr}));
  ASSERT_TRUE(p.Put(Context(), {Obj("c", 5), nullptr}));
  EXPECT_EQ(p.Stats(), std::make_pair(3, int64_t{8}));
  EXPECT_EQ(p.Get(Context())->Src->Remote(), "a");
  EXPECT_EQ(p.Get(Context())->Src->Remote(), "b");
  p.Close();
  // What is queued is still handed out after Close, then nothing.
  EXPECT_EQ(p.Get(Context())->Src->Remote(), "c");
  EXPECT_FALSE(p.Get(Context()));
  // Sizes 3, 0 and 5 add up to 8 as the pairs enter, then drop to 5, 5 and 0 as they leave. The
  // last, empty Get reports nothing, so there are six entries.
  EXPECT_EQ(seen, (std::vector<std::pair<int, int64_t>>{{1, 3}, {2, 3}, {3, 8}, {2, 5}, {1, 5}, {0, 0}}));
}

TEST(PipeTest, BacklogBlocksProducerUntilTaken) {
  pipe p(nullptr, 2);
  std::atomic<int> put{0};
  std::jthread producer([&] {
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(p.Put(Context(), {Obj(std::to_string(i), 1), nullptr}));
      put++;
    }
  });
  // Two go through; the third is queued and its producer waits for room (given time to go on
  // wrongly, it stays at two).
  ASSERT_TRUE(testutil::WaitFor([&] { return put.load() >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(put.load(), 2);
  // Put stores the pair before it waits, so the queue can hold one more than the backlog of 2.
  EXPECT_LE(p.Stats().first, 3);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(p.Get(Context())->Src->Remote(), std::to_string(i));
  producer.join();
  EXPECT_EQ(put.load(), 5);
}

TEST(PipeTest, CancellationReleasesBothSides) {
  pipe p(nullptr, 1);
  auto [ctx, cancel] = WithCancel(Context());
  // This fills the backlog of 1, so the next Put has to wait.
  ASSERT_TRUE(p.Put(ctx, {Obj("a", 1), nullptr}));
  std::atomic<bool> put_result{true};
  std::jthread blocked([&, c = ctx] { put_result = p.Put(c, {Obj("b", 1), nullptr}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel();
  blocked.join();
  EXPECT_FALSE(put_result.load());
  // Both pairs are still queued, yet a cancelled context receives neither.
  EXPECT_FALSE(p.Get(ctx));
  EXPECT_FALSE(p.Put(ctx, {Obj("c", 1), nullptr}));

  pipe empty(nullptr, 1);
  auto [ctx2, cancel2] = WithCancel(Context());
  // Declared after the pipe, so its destructor joins the thread before the pipe is destroyed.
  std::jthread waiter([&, c = ctx2] { EXPECT_FALSE(empty.Get(c)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel2();
}

}  // namespace
}  // namespace zorvex::sync

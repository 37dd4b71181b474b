/*
 * Runs AsyncWriter against an in-memory sink that can fail or stall on demand. The block sizes are
 * tiny, so that a few bytes are enough to reach the queue, the writing task and the wait for room.
 * Results are compared after Close, which is what makes the sink's contents complete.
 */
#include "lib/readers/async_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace zorvex::readers {
namespace {

// Collects what it is given; fails once it holds `fail_after` bytes or more, when set.
class Sink : public io::Writer {
 public:
  io::IoResult Write(std::span<const std::byte> p) override {
    // Tested before appending, so the write that reaches the limit still succeeds and the next one
    // fails; 0 fails the first write.
    if (fail_after >= 0 && static_cast<int64_t>(data.size()) >= fail_after) return {0, errors::New("disk full")};
    data.append(reinterpret_cast<const char*>(p.data()), p.size());
    writes++;
    while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return {p.size(), Error()};
  }
  // Neither data nor writes is locked: tests read them after Close, or before a full block has
  // started the writing task.
  std::string data;
  int writes = 0;
  int64_t fail_after = -1;
  std::atomic<bool> hold{false};
};

TEST(AsyncWriterTest, PassesEveryByteInOrder) {
  std::string want;
  for (int i = 0; i < 5000; i++) want += std::to_string(i * 7919) + ",";
  Sink sink;
  {
    AsyncWriter w(sink, 100, 2);
    size_t at = 0;
    // Sizes run from 1 to 333 and start over, so writes end inside a 100-byte block, cross its
    // edge or span several blocks.
    for (size_t n = 1; at < want.size(); n = n % 333 + 1) {
      const size_t k = std::min(n, want.size() - at);
      io::IoResult r = w.Write(io::AsBytes(std::string_view(want).substr(at, k)));
      ASSERT_FALSE(r.err);
      ASSERT_EQ(r.n, k);
      at += k;
    }
    ASSERT_FALSE(w.Close());
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(w.Write(io::AsBytes("late")).err, io::ErrClosedPipe());
  }
  EXPECT_EQ(sink.data, want);
  // Rounds up: 250 bytes would make two full blocks and a last one of 50, so 3 writes.
  EXPECT_EQ(sink.writes, static_cast<int>((want.size() + 99) / 100));
}

TEST(AsyncWriterTest, ShortStreamIsWrittenOnClose) {
  Sink sink;
  AsyncWriter w(sink, 100, 2);
  // 60 + 39 = 99 bytes stay one short of a block, so nothing reaches the sink before Close.
  ASSERT_FALSE(w.Write(io::AsBytes(std::string(60, 'x'))).err);
  ASSERT_FALSE(w.Write(io::AsBytes(std::string(39, 'y'))).err);
  EXPECT_EQ(sink.writes, 0);
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(sink.writes, 1);
  EXPECT_EQ(sink.data, std::string(60, 'x') + std::string(39, 'y'));

  Sink failing;
  failing.fail_after = 0;
  AsyncWriter f(failing, 100, 2);
  ASSERT_FALSE(f.Write(io::AsBytes("abc")).err);
  EXPECT_EQ(f.Close().Message(), "disk full");
}

TEST(AsyncWriterTest, InnerErrorIsReturned) {
  Sink sink;
  sink.fail_after = 10;
  AsyncWriter w(sink, 10, 1);
  const std::string chunk(10, 'x');
  Error seen;
  // The sink refuses the second block on the writing task, so the error shows up in some later
  // Write; the bound keeps the loop finite if it never does.
  for (int i = 0; i < 100 && !seen; i++) seen = w.Write(io::AsBytes(chunk)).err;
  EXPECT_EQ(seen.Message(), "disk full");
  EXPECT_EQ(w.Close().Message(), "disk full");
  // Only the first block was stored: the second was refused before the append, and blocks after an
  // error are dropped unwritten.
  EXPECT_EQ(sink.data, chunk);
}

TEST(AsyncWriterTest, SlowConsumerHoldsTheWriterBack) {
  Sink sink;
  // Set before the first write, so the writing task gets stuck inside the sink with the first
  // block.
  sink.hold = true;
  AsyncWriter w(sink, 10, 2);
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 10; i++) {
      ASSERT_FALSE(w.Write(io::AsBytes(std::string(10, 'a' + i))).err);
      written++;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One block with the consumer, two queued, one being filled: the writer waits for room.
  EXPECT_LE(written.load(), 4);
  // Has to come before the join: the writer thread is waiting for room that appears only once the
  // sink moves on.
  sink.hold = false;
  writer.join();
  ASSERT_FALSE(w.Close());
  EXPECT_EQ(sink.data.size(), 100u);
}

}  // namespace
}  // namespace zorvex::readers

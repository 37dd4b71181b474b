#include "fs/asyncreader/asyncreader.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zorvex::asyncreader {
namespace {

using namespace std::chrono_literals;

std::byte PatternAt(size_t i) { return static_cast<std::byte>((i * 7 + i / 251) & 0xff); }

// A source of size bytes of a known pattern that fills every read completely while it can and
// gives its last bytes together with its final condition (ErrEOF unless told otherwise). It can
// be held shut until opened, and records the size of every read asked of it.
class PatternSource : public io::ReadCloser {
 public:
  explicit PatternSource(size_t size, Error final_err = io::ErrEOF()) : size_(size), final_(final_err) {}

  io::IoResult Read(std::span<std::byte> p) override {
    {
      std::unique_lock<std::mutex> l(mu_);
      gate_cv_.wait(l, [&] { return open_; });
      requests_.push_back(p.size());
    }
    size_t n = std::min(p.size(), size_ - pos_);
    for (size_t i = 0; i < n; ++i) p[i] = PatternAt(pos_ + i);
    pos_ += n;
    return {n, pos_ == size_ ? final_ : Error()};
  }
  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    ++closes_;
    return Error();
  }

  void Hold() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> l(mu_);
      open_ = true;
    }
    gate_cv_.notify_all();
  }
  std::vector<size_t> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  int Closes() {
    std::lock_guard<std::mutex> l(mu_);
    return closes_;
  }

 private:
  const size_t size_;
  const Error final_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::condition_variable gate_cv_;
  bool open_ = true;
  std::vector<size_t> requests_;
  int closes_ = 0;
};

// Whether p holds the pattern starting at stream offset off.
bool MatchesPattern(std::span<const std::byte> p, size_t off) {
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != PatternAt(off + i)) return false;
  }
  return true;
}

std::unique_ptr<AsyncReader> MustNew(io::ReadCloser* in, int buffers) {
  auto r = New(in, buffers);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? std::move(r).value() : nullptr;
}

void WaitForReady(AsyncReader& r, int n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (r.BuffersReadyForTest() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(r.BuffersReadyForTest(), n);
}

TEST(AsyncReader, NewChecksItsArguments) {
  PatternSource src(10);
  struct Case {
    io::ReadCloser* in;
    int buffers;
    const char* message;
  };
  const Case cases[] = {
      {nullptr, 0, "number of buffers too small"},
      {&src, -1, "number of buffers too small"},
      {nullptr, 1, "nil reader supplied"},
  };
  for (const Case& c : cases) {
    auto r = New(c.in, c.buffers);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

TEST(AsyncReader, ShortStreamEndsWithItsLastBytes) {
  PatternSource src(10);
  auto r = MustNew(&src, 4);
  std::byte buf[4];
  struct Step {
    size_t n;
    Error err;
  };
  const Step steps[] = {{4, Error()}, {4, Error()}, {2, io::ErrEOF()}, {0, io::ErrEOF()}, {0, io::ErrEOF()}};
  size_t off = 0;
  for (const Step& s : steps) {
    io::IoResult got = r->Read(buf);
    EXPECT_EQ(got.n, s.n);
    EXPECT_EQ(got.err, s.err);
    EXPECT_TRUE(MatchesPattern(std::span(buf, got.n), off));
    off += got.n;
  }
  EXPECT_FALSE(r->Close());
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(src.Closes(), 1);
  EXPECT_EQ(BufferPool().InUse(), 0);
}

TEST(AsyncReader, SoftStartThenWholeBuffersAndNoReadSpansTwo) {
  constexpr size_t kSize = 5 * 1024 * 1024;
  PatternSource src(kSize);
  auto r = MustNew(&src, 4);
  std::vector<std::byte> buf(64 * 1024);
  size_t off = 0;
  std::vector<size_t> reads;
  Error err;
  while (!err) {
    io::IoResult got = r->Read(buf);
    ASSERT_TRUE(MatchesPattern(std::span(buf.data(), got.n), off)) << "at " << off;
    off += got.n;
    reads.push_back(got.n);
    err = got.err;
  }
  EXPECT_EQ(err, io::ErrEOF());
  EXPECT_EQ(off, kSize);
  std::vector<size_t> want;
  for (size_t s = 4096; s < kBufferSize; s *= 2) want.push_back(s);
  for (int i = 0; i < 5; ++i) want.push_back(kBufferSize);
  EXPECT_EQ(src.Requests(), want);
  // The first reads are cut at the small buffers' ends.
  ASSERT_GE(reads.size(), 3u);
  EXPECT_EQ(reads[0], 4096u);
  EXPECT_EQ(reads[1], 8192u);
  EXPECT_EQ(reads[2], 16384u);
  ASSERT_FALSE(r->Close());
  EXPECT_EQ(BufferPool().InUse(), 0);
}

TEST(AsyncReader, SourceErrorComesWithTheLastBytesAndStays) {
  Error boom = errors::New("boom");
  PatternSource src(6000, boom);
  auto r = MustNew(&src, 2);
  std::vector<std::byte> buf(10000);
  io::IoResult got = r->Read(buf);
  EXPECT_EQ(got.n, 4096u);
  EXPECT_FALSE(got.err);
  got = r->Read(buf);
  EXPECT_EQ(got.n, 6000u - 4096u);
  EXPECT_EQ(got.err, boom);
  got = r->Read(buf);
  EXPECT_EQ(got.n, 0u);
  EXPECT_EQ(got.err, boom);
  r->Abandon();
  got = r->Read(buf);
  EXPECT_EQ(got.err, boom) << "the condition once seen outlives the read-ahead";
}

// Records each write as it comes and can fail after a number of bytes.
class RecordingWriter : public io::Writer {
 public:
  io::IoResult Write(std::span<const std::byte> p) override {
    if (fail_after >= 0 && data.size() + p.size() > static_cast<size_t>(fail_after)) {
      size_t n = static_cast<size_t>(fail_after) - data.size();
      data.insert(data.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(n));
      return {n, errors::New("disk full")};
    }
    data.insert(data.end(), p.begin(), p.end());
    writes.push_back(p.size());
    return {p.size(), Error()};
  }
  std::vector<std::byte> data;
  std::vector<size_t> writes;
  int64_t fail_after = -1;
};

TEST(AsyncReader, WriteToCopiesTheRestOneWritePerBuffer) {
  constexpr size_t kSize = 3 * 1024 * 1024;
  PatternSource src(kSize);
  auto r = MustNew(&src, 3);
  std::byte head[100];
  ASSERT_EQ(r->Read(head).n, 100u);

  RecordingWriter w;
  WriteToResult res = r->WriteTo(w);
  EXPECT_EQ(res.err, io::ErrEOF()) << "the end is reported as Read reports it";
  EXPECT_EQ(res.n, static_cast<int64_t>(kSize - 100));
  EXPECT_TRUE(MatchesPattern(w.data, 100));
  // The rest of the first buffer, each soft-start buffer, then the 1 MiB ones.
  std::vector<size_t> want{4096 - 100};
  size_t total = 4096;
  for (size_t s = 8192; s < kBufferSize; s *= 2, total += s / 2) want.push_back(s);
  while (total < kSize) {
    want.push_back(std::min(kBufferSize, kSize - total));
    total += want.back();
  }
  EXPECT_EQ(w.writes, want);

  res = r->WriteTo(w);
  EXPECT_EQ(res.n, 0);
  EXPECT_EQ(res.err, io::ErrEOF());
  ASSERT_FALSE(r->Close());
  EXPECT_EQ(BufferPool().InUse(), 0);
}

TEST(AsyncReader, WriteToStopsAtAWriteError) {
  PatternSource src(100000);
  auto r = MustNew(&src, 2);
  RecordingWriter w;
  w.fail_after = 5000;
  WriteToResult res = r->WriteTo(w);
  EXPECT_EQ(res.err.Message(), "disk full");
  EXPECT_EQ(res.n, 5000);
  // What the writer did not take is still there to read.
  std::byte buf[10];
  io::IoResult got = r->Read(buf);
  EXPECT_EQ(got.n, 10u);
  EXPECT_TRUE(MatchesPattern(std::span(buf, got.n), 5000));
}

TEST(AsyncReader, SkipBackWithinTheBufferOtherwiseAbandon) {
  PatternSource src(100000);
  auto r = MustNew(&src, 4);
  std::byte buf[100];
  ASSERT_EQ(r->Read(buf).n, 100u);
  EXPECT_TRUE(r->SkipBytes(-10));
  io::IoResult got = r->Read(std::span(buf, 20));
  EXPECT_EQ(got.n, 20u);
  EXPECT_TRUE(MatchesPattern(std::span(buf, 20), 90));

  EXPECT_FALSE(r->SkipBytes(-200));
  got = r->Read(buf);
  EXPECT_EQ(got.n, 0u);
  EXPECT_EQ(got.err, ErrorStreamAbandoned());
  EXPECT_EQ(src.Closes(), 0) << "abandoning leaves the source open";
  EXPECT_EQ(BufferPool().InUse(), 0);
}

TEST(AsyncReader, SkipForwardUsesOnlyDataReadAhead) {
  // 4 + 8 + 16 + 32 + 64 + 128 KiB buffers cover 200000 bytes; the sixth ends the stream.
  PatternSource src(200000);
  auto r = MustNew(&src, 8);
  WaitForReady(*r, 6);
  std::byte buf[10];
  ASSERT_EQ(r->Read(std::span(buf, 1)).n, 1u);

  ASSERT_TRUE(r->SkipBytes(100000)) << "across several waiting buffers";
  io::IoResult got = r->Read(buf);
  ASSERT_EQ(got.n, 10u);
  EXPECT_TRUE(MatchesPattern(buf, 100001));

  // Skipping to exactly the end is fine and reports the end to the next read.
  ASSERT_TRUE(r->SkipBytes(200000 - 100011));
  got = r->Read(buf);
  EXPECT_EQ(got.n, 0u);
  EXPECT_EQ(got.err, io::ErrEOF());
  EXPECT_FALSE(r->SkipBytes(1)) << "the end has been reached";
  ASSERT_FALSE(r->Close());
  EXPECT_EQ(BufferPool().InUse(), 0);
}

TEST(AsyncReader, SkipForwardFailsWithoutWaiting) {
  struct Case {
    const char* name;
    int64_t skip;
    bool hold_source;
    Error read_after;
  };
  // Six buffers are waiting unless the source is held.
  const Case cases[] = {
      {"(waiting + 1) MiB or more", 7 * int64_t{kBufferSize}, false, ErrorStreamAbandoned()},
      {"into data not read yet", 10, true, ErrorStreamAbandoned()},
      {"past the end of the stream", 200000, false, io::ErrEOF()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatternSource src(150000);
    if (c.hold_source) src.Hold();
    auto r = MustNew(&src, 8);
    if (!c.hold_source) WaitForReady(*r, 6);
    std::thread opener;
    if (c.hold_source) {
      // The read-ahead is stuck in the source: the skip must fail rather than wait for it, and
      // the abandon that follows waits for that read to come back.
      opener = std::thread([&] {
        std::this_thread::sleep_for(20ms);
        src.Open();
      });
    }
    EXPECT_FALSE(r->SkipBytes(c.skip));
    if (opener.joinable()) opener.join();
    std::byte buf[10];
    io::IoResult got = r->Read(buf);
    EXPECT_EQ(got.n, 0u);
    EXPECT_EQ(got.err.Message(), c.read_after.Message());
    EXPECT_EQ(BufferPool().InUse(), 0);
  }
}

TEST(AsyncReader, HoldsNoMoreThanItsBuffers) {
  PatternSource src(size_t{1} << 40);  // more than will ever be read
  auto r = MustNew(&src, 3);
  WaitForReady(*r, 3);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(src.Requests().size(), 3u) << "no read-ahead beyond the permitted buffers";
  EXPECT_EQ(BufferPool().InUse(), 3);

  // Consuming one buffer lets exactly one more be filled.
  std::vector<std::byte> buf(4096);
  ASSERT_EQ(r->Read(buf).n, 4096u);
  ASSERT_EQ(r->Read(std::span(buf.data(), 1)).n, 1u);  // moves on to the second buffer
  WaitForReady(*r, 2);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(src.Requests().size(), 4u);
  EXPECT_EQ(BufferPool().InUse(), 3);

  ASSERT_FALSE(r->Close());
  EXPECT_EQ(BufferPool().InUse(), 0);
}

// A consumer that stops (a server's client that does not read) keeps the buffer it is in and
// nothing read ahead, however many buffers it was allowed; one that has had to wait for the source
// gets buffers read ahead of it.
TEST(AsyncReader, ReadsAheadOnlyAsFarAsTheConsumerNeeds) {
  PatternSource src(size_t{1} << 40);
  auto r = MustNew(&src, 16);
  std::vector<std::byte> buf(kBufferSize);
  size_t off = 0;
  while (off < 3 * kBufferSize) {  // past the soft start
    io::IoResult got = r->Read(buf);
    ASSERT_FALSE(got.err);
    off += got.n;
  }
  std::this_thread::sleep_for(20ms);
  const size_t asked = src.Requests().size();
  EXPECT_EQ(r->BuffersReadyForTest(), 0);
  EXPECT_EQ(BufferPool().InUse(), 1);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(src.Requests().size(), asked) << "a stopped consumer is not read for";

  // The source stalls while the consumer asks: the consumer waits, and a buffer is then read ahead
  // of the one it is in.
  src.Hold();
  std::thread consumer([&] {
    for (int i = 0; i < 3; ++i) {
      io::IoResult got = r->Read(buf);
      EXPECT_FALSE(got.err);
    }
  });
  std::this_thread::sleep_for(20ms);
  src.Open();
  consumer.join();
  WaitForReady(*r, 1);
  ASSERT_FALSE(r->Close());
  EXPECT_EQ(BufferPool().InUse(), 0);
}

TEST(AsyncReader, AbandonFromAnotherThreadEndsAWaitingRead) {
  PatternSource src(100000);
  src.Hold();
  auto r = MustNew(&src, 2);
  io::IoResult first;
  std::vector<std::byte> buf(100);
  std::thread reader([&] { first = r->Read(buf); });
  std::thread abandoner([&] { r->Abandon(); });
  std::this_thread::sleep_for(20ms);
  src.Open();
  abandoner.join();
  reader.join();
  // A read that was waiting when the abandon began gets the buffer the read-ahead was filling; one
  // that only got the lock after the abandon gets nothing. Either way neither call hangs.
  if (first.err) {
    EXPECT_EQ(first.err, ErrorStreamAbandoned());
  } else {
    EXPECT_EQ(first.n, 100u);
    EXPECT_TRUE(MatchesPattern(std::span(buf.data(), first.n), 0));
  }
  EXPECT_EQ(r->Read(buf).err, ErrorStreamAbandoned());
  r->Abandon();  // a second call does nothing
  EXPECT_EQ(BufferPool().InUse(), 0);
  EXPECT_EQ(src.Closes(), 0);
}

TEST(AsyncReader, DestroyingWithoutCloseReturnsTheBuffers) {
  PatternSource src(size_t{1} << 40);
  {
    auto r = MustNew(&src, 4);
    WaitForReady(*r, 4);
  }
  EXPECT_EQ(BufferPool().InUse(), 0);
  EXPECT_EQ(src.Closes(), 0);
}

}  // namespace
}  // namespace zorvex::asyncreader

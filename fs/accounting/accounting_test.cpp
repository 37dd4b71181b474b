#include "fs/accounting/accounting.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include "fs/accounting/test_helpers.h"
#include "fs/accounting/token_bucket.h"
#include "fs/accounting/token_bucket_internal.h"
#include "fs/accounting/transfer.h"
#include "fs/fserrors/fserrors.h"

namespace zorvex::accounting {
namespace {

using namespace std::chrono_literals;
using testing::Drain;
using testing::FakeSource;
using testing::Sandbox;

constexpr int64_t kMiB = 1024 * 1024;

// A transfer in its own group with a reader over a fake source of `size` bytes.
struct Fixture {
  explicit Fixture(int64_t size, const char* name = "dir/file", StatsInfoPtr group = nullptr)
      : stats(group ? group : NewStats()),
        tr(stats->NewTransferRemoteSize(name, size)),
        src(std::make_shared<FakeSource>(size)),
        acc(tr->Account(src)) {}
  ~Fixture() { tr->Done(Error()); }
  StatsInfoPtr stats;
  TransferPtr tr;
  std::shared_ptr<FakeSource> src;
  AccountPtr acc;
};

TEST(Account, CountsIntoReaderAndGroup) {
  Sandbox sandbox;
  Fixture f(1000);
  f.src->FailWith(errors::New("read failed"));
  auto [data, err] = Drain(*f.acc, 300);
  EXPECT_EQ(data.size(), 1000u);
  // The source's error comes back unchanged, and the bytes that came with it are counted.
  EXPECT_EQ(err.Message(), "read failed");
  EXPECT_EQ(f.acc->progress(), std::make_pair(int64_t{1000}, int64_t{1000}));
  EXPECT_EQ(f.stats->GetBytes(), 1000);
  EXPECT_EQ(f.stats->in_progress().get("dir/file"), f.acc);
  EXPECT_EQ(f.acc->AccountRead(24), Error());
  EXPECT_EQ(f.stats->GetBytes(), 1024);
  EXPECT_EQ(f.acc->progress().first, 1024);
}

TEST(Account, MaxTransferLimit) {
  Sandbox sandbox;
  const Error limit = ErrorMaxTransferLimit();
  EXPECT_EQ(limit.Message(), "Max transfer limit reached as set by --max-transfer");
  EXPECT_TRUE(fserrors::IsFatalError(limit));
  EXPECT_TRUE(ErrorMaxTransferLimit() == limit);

  std::vector<std::byte> b(kMiB);
  {
    // A limit of 0 fails the very first read, and reads nothing.
    fs::EditConfig()->MaxTransfer = 0;
    Fixture f(10);
    io::IoResult r = f.acc->Read(b);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.err == limit);
    EXPECT_TRUE(f.acc->AccountRead(1) == limit);
    EXPECT_EQ(f.stats->GetBytes(), 0);
  }
  {
    // Two transfers of one group at 1M: both reads that began below the limit complete, then
    // every read of either fails.
    fs::EditConfig()->MaxTransfer = kMiB;
    Fixture a(4 * kMiB, "a");
    Fixture c(4 * kMiB, "c", a.stats);
    EXPECT_EQ(a.acc->Read(b).n, static_cast<size_t>(kMiB));
    // The group has reached the limit: the other reader cannot start either.
    EXPECT_TRUE(c.acc->Read(b).err == limit);
    EXPECT_TRUE(a.acc->Read(b).err == limit);
    EXPECT_EQ(a.stats->GetBytes(), kMiB);
  }
  {
    fs::EditConfig()->MaxTransfer = kMiB;
    auto group = NewStats();
    Fixture a(4 * kMiB, "a", group);
    Fixture c(4 * kMiB, "c", group);
    std::thread ta([&] { EXPECT_FALSE(a.acc->Read(b).err); });
    std::vector<std::byte> b2(kMiB);
    std::thread tc([&] { (void)c.acc->Read(b2); });
    ta.join();
    tc.join();
    EXPECT_LE(group->GetBytes(), 2 * kMiB);
    EXPECT_TRUE(a.acc->Read(b).err == limit);
    EXPECT_TRUE(c.acc->Read(b).err == limit);
  }
}

TEST(Account, CloseOnce) {
  Sandbox sandbox;
  Fixture f(10);
  EXPECT_FALSE(f.acc->Close());
  EXPECT_FALSE(f.acc->Close());
  EXPECT_EQ(f.src->closes, 1);
  f.tr->Done(Error());
  EXPECT_EQ(f.src->closes, 1);
}

TEST(Account, UnWrap) {
  Sandbox sandbox;
  auto plain = std::make_shared<FakeSource>(5);
  auto [same, identity] = UnWrap(plain);
  EXPECT_EQ(same, plain);
  EXPECT_EQ(identity(plain), plain);

  Fixture f(20);
  auto [bare, wrap] = UnWrap(f.acc);
  EXPECT_EQ(bare, f.src);
  // What a backend puts back counts into the same reader, and can be unwrapped again.
  auto rewrapped = wrap(std::make_shared<FakeSource>(7));
  EXPECT_NE(rewrapped, f.acc);
  auto [data, err] = Drain(*rewrapped);
  EXPECT_FALSE(err);
  EXPECT_EQ(data.size(), 7u);
  EXPECT_EQ(f.acc->progress().first, 7);
  EXPECT_EQ(f.stats->GetBytes(), 7);
  auto [inner, wrap2] = UnWrap(rewrapped);
  auto again = wrap2(std::make_shared<FakeSource>(3));
  EXPECT_EQ(Drain(*again).first.size(), 3u);
  EXPECT_EQ(f.acc->progress().first, 10);

  // SetStream changes what the reader itself reads.
  f.acc->SetStream(std::make_shared<FakeSource>(4));
  EXPECT_EQ(Drain(*f.acc).first.size(), 4u);
  EXPECT_EQ(f.acc->progress().first, 14);
}

TEST(Account, WrappedStreamsReadInParallel) {
  Sandbox sandbox;
  Fixture f(0);
  constexpr int kStreams = 4;
  constexpr int64_t kEach = 3 * kMiB + 17;
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; i++) {
    auto s = f.acc->WrapStream(std::make_shared<FakeSource>(kEach, 32 * 1024));
    threads.emplace_back([s] { EXPECT_EQ(Drain(*s).first.size(), static_cast<size_t>(kEach)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(f.acc->progress().first, kStreams * kEach);
  EXPECT_EQ(f.stats->GetBytes(), kStreams * kEach);
}

TEST(Account, ReadAheadBuffers) {
  struct Case {
    int64_t size, buffer_size;
    int want;
  } cases[] = {
      {512 * 1024, 16 * kMiB, 0},       {11 * kMiB / 2, 16 * kMiB, 5}, {-1, 16 * kMiB, 16},
      {16 * kMiB, 16 * kMiB, 16},       {100 * kMiB, 16 * kMiB, 16},   {100 * kMiB, 0, 0},
      {100 * kMiB, 512 * 1024, 0},      {0, 16 * kMiB, 0},             {-1, 3 * kMiB / 2, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readAheadBuffers(c.size, c.buffer_size), c.want) << c.size << " " << c.buffer_size;
  }
}

TEST(Account, WithBufferReadsAhead) {
  Sandbox sandbox;
  {
    Fixture f(11 * kMiB / 2);
    EXPECT_EQ(f.acc->WithBuffer(), f.acc);
    ASSERT_NE(f.acc->GetAsyncReader(), nullptr);
    EXPECT_EQ(f.acc->GetReader(), f.src);
    auto [data, err] = Drain(*f.acc);
    EXPECT_FALSE(err);
    ASSERT_EQ(data.size(), static_cast<size_t>(11 * kMiB / 2));
    for (size_t i = 0; i < data.size(); i += 4093) ASSERT_EQ(static_cast<unsigned char>(data[i]), i % 251) << i;
    EXPECT_EQ(f.stats->GetBytes(), 11 * kMiB / 2);

    // A new source gets a read-ahead reader of its own; the old source is left to the caller.
    auto next = std::make_shared<FakeSource>(2 * kMiB);
    auto old_async = f.acc->GetAsyncReader();
    f.acc->UpdateReader(next);
    EXPECT_NE(f.acc->GetAsyncReader(), nullptr);
    EXPECT_NE(f.acc->GetAsyncReader(), old_async);
    EXPECT_EQ(Drain(*f.acc).first.size(), static_cast<size_t>(2 * kMiB));
    EXPECT_FALSE(f.acc->Close());
    EXPECT_EQ(next->closes, 1);
    EXPECT_EQ(f.src->closes, 0);
  }
  {
    Fixture small(512 * 1024);
    small.acc->WithBuffer();
    EXPECT_EQ(small.acc->GetAsyncReader(), nullptr);
    fs::EditConfig()->BufferSize = 0;
    Fixture off(-1);
    off.acc->WithBuffer();
    EXPECT_EQ(off.acc->GetAsyncReader(), nullptr);
    EXPECT_EQ(Drain(*small.acc).first.size(), 512u * 1024);
  }
  {
    // Abandoning the read-ahead makes later reads fail; the source stays open until Close.
    fs::EditConfig()->BufferSize = 16 * kMiB;
    Fixture f(3 * kMiB);
    f.acc->WithBuffer();
    f.acc->StopBuffering();
    std::vector<std::byte> b(10);
    EXPECT_TRUE(f.acc->Read(b).err);
    EXPECT_EQ(f.src->closes, 0);
  }
}

// Through the read-ahead reader a copy hands its buffers straight to the writer: every byte is
// still counted, the limit still stops it, and a stream that cannot write itself out is read.
TEST(Account, WritesItselfOutThroughTheReadAheadReader) {
  Sandbox sandbox;
  {
    Fixture f(5 * kMiB + 123);
    EXPECT_FALSE(f.acc->CanWriteTo());
    f.acc->WithBuffer();
    ASSERT_TRUE(f.acc->CanWriteTo());
    io::StringWriter out;
    Result<int64_t> n = io::Copy(out, *f.acc);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    EXPECT_EQ(*n, 5 * kMiB + 123);
    ASSERT_EQ(out.str().size(), static_cast<size_t>(5 * kMiB + 123));
    for (size_t i = 0; i < out.str().size(); i += 4093) {
      ASSERT_EQ(static_cast<unsigned char>(out.str()[i]), i % 251) << i;
    }
    EXPECT_EQ(f.stats->GetBytes(), 5 * kMiB + 123);
    EXPECT_EQ(f.acc->progress().first, 5 * kMiB + 123);
  }
  {
    // The group's limit is tested before each piece: the piece that began below it is written,
    // then the copy stops with the fatal error.
    fs::EditConfig()->MaxTransfer = kMiB;
    Fixture f(8 * kMiB);
    f.acc->WithBuffer();
    io::StringWriter out;
    io::WriteToResult r = f.acc->WriteTo(out);
    EXPECT_TRUE(r.err == ErrorMaxTransferLimit()) << r.err.Message();
    EXPECT_GE(r.n, kMiB);
    EXPECT_LT(r.n, 8 * kMiB);
    EXPECT_EQ(static_cast<int64_t>(out.str().size()), r.n);
    EXPECT_EQ(f.stats->GetBytes(), r.n);
  }
}

// A writer whose first Write waits until it is let go.
class GatedWriter final : public io::Writer {
 public:
  io::IoResult Write(std::span<const std::byte> p) override {
    if (first_.exchange(false)) {
      entered.set_value();
      go.get_future().wait();
    }
    return {p.size(), Error()};
  }
  std::promise<void> entered, go;

 private:
  std::atomic<bool> first_{true};
};

TEST(Account, CloseWhileTheReadAheadReaderWritesItselfOut) {
  // WriteTo holds the read-ahead reader's lock while it counts each piece; Close holds the
  // Account's mutex while it closes that reader. Counting must not need the Account's mutex, or
  // the two wait for each other for ever.
  Sandbox sandbox;
  Fixture f(8 * kMiB);
  f.acc->WithBuffer();
  ASSERT_TRUE(f.acc->CanWriteTo());
  GatedWriter w;
  auto wrote = std::async(std::launch::async, [&] { return f.acc->WriteTo(w); });
  w.entered.get_future().wait();
  auto closed = std::async(std::launch::async, [&] { return f.acc->Close(); });
  // Give Close the time to take the Account's mutex and wait for the reader's lock.
  std::this_thread::sleep_for(200ms);
  w.go.set_value();
  if (wrote.wait_for(60s) != std::future_status::ready || closed.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "WriteTo and Close wait for each other";
    std::fflush(nullptr);
    std::_Exit(1);  // the two threads cannot be joined
  }
  io::WriteToResult r = wrote.get();
  EXPECT_GT(r.n, 0);
  EXPECT_FALSE(closed.get());
  EXPECT_EQ(f.src->closes, 1);
}

// A source that offers a file (a descriptor never used here) and keeps what it was told.
class FakeFileSource final : public FakeSource, public io::FileSource {
 public:
  using FakeSource::FakeSource;
  int SourceFd() override { return 7; }
  Result<int64_t> BeginMove(int64_t want) override { return want; }
  void Moved(int64_t n) override { moved += n; }
  int64_t moved = 0;
};

TEST(Account, OffersTheFileOfItsSourceWhileNothingReadsAhead) {
  Sandbox sandbox;
  fs::EditConfig()->BufferSize = 16 * kMiB;
  {
    StatsInfoPtr stats = NewStats();
    TransferPtr tr = stats->NewTransferRemoteSize("f", 20 * kMiB);
    auto src = std::make_shared<FakeFileSource>(20 * kMiB);
    // The read-ahead asked for is not running yet: the file is offered, and moves are counted.
    AccountPtr acc = tr->Account(src)->WithBuffer();
    EXPECT_EQ(acc->SourceFd(), 7);
    Result<int64_t> n = acc->BeginMove(8 * kMiB);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 8 * kMiB);
    acc->Moved(8 * kMiB);
    EXPECT_EQ(src->moved, 8 * kMiB);
    EXPECT_EQ(stats->GetBytes(), 8 * kMiB);
    EXPECT_EQ(acc->progress().first, 8 * kMiB);
    // Once a read has started the read-ahead, the bytes must go through it.
    std::vector<std::byte> b(10);
    EXPECT_EQ(acc->Read(b).n, 10u);
    EXPECT_NE(acc->GetAsyncReader(), nullptr);
    EXPECT_EQ(acc->SourceFd(), -1);
    EXPECT_FALSE(acc->BeginMove(kMiB).ok());
    EXPECT_FALSE(acc->Close());
    tr->Done(Error());
  }
  {
    // Under --max-transfer the pieces are read-sized and the limit ends them.
    fs::EditConfig()->MaxTransfer = 3 * kMiB;
    StatsInfoPtr stats = NewStats();
    TransferPtr tr = stats->NewTransferRemoteSize("g", 20 * kMiB);
    AccountPtr acc = tr->Account(std::make_shared<FakeFileSource>(20 * kMiB));
    for (int i = 0; i < 3; i++) {
      Result<int64_t> n = acc->BeginMove(8 * kMiB);
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, kMiB);
      acc->Moved(*n);
    }
    EXPECT_EQ(acc->BeginMove(8 * kMiB).error(), ErrorMaxTransferLimit());
    EXPECT_EQ(stats->GetBytes(), 3 * kMiB);
    // Under --bwlimit as well: each piece waits in the limiter as a read does.
    fs::EditConfig()->MaxTransfer = -1;
    SetBwLimit(64 * kMiB);
    TransferPtr paced = stats->NewTransferRemoteSize("p", 20 * kMiB);
    AccountPtr pacc = paced->Account(std::make_shared<FakeFileSource>(20 * kMiB));
    Result<int64_t> n = pacc->BeginMove(8 * kMiB);
    TokenBucketResetForTest();
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, kMiB);
    paced->Done(Error());
    // A source without a file offers none.
    TransferPtr plain = stats->NewTransferRemoteSize("h", 10);
    EXPECT_EQ(plain->Account(std::make_shared<FakeSource>(10))->SourceFd(), -1);
    plain->Done(Error());
    tr->Done(Error());
  }
}

TEST(Account, PerFileLine) {
  Sandbox sandbox;
  Fixture f(10 * kMiB, "backup/photos/2019/IMG_0001.jpg");
  // Before the first read: no speed, no time to go.
  EXPECT_EQ(f.acc->String(), "              backup/photos/2019/IMG_0001.jpg:  0% /10M, 0/s, -");
  auto before = f.acc->RemoteStats();
  EXPECT_EQ(before["speed"], 0.0);
  EXPECT_EQ(before["speedAvg"], 0.0);
  EXPECT_TRUE(before["eta"].is_null());

  std::vector<std::byte> b(kMiB);
  ASSERT_EQ(f.acc->Read(b).n, static_cast<size_t>(kMiB));
  f.acc->averageTickForTest(2s);
  EXPECT_EQ(f.acc->String(), "              backup/photos/2019/IMG_0001.jpg: 10% /10M, 512k/s, 18s");
  fs::EditConfig()->DataRateUnit = "bits";
  EXPECT_EQ(f.acc->String(), "              backup/photos/2019/IMG_0001.jpg: 10% /10M, 4M/s, 18s");
  auto r = f.acc->RemoteStats();
  EXPECT_EQ(r["speedAvg"], 512.0 * 1024);
  EXPECT_GT(r["speed"].get<double>(), 0);
  EXPECT_EQ(r["eta"], 18.0);
  EXPECT_EQ(r["percentage"], 10);
  EXPECT_EQ(r["bytes"], kMiB);
  EXPECT_EQ(r["name"], "backup/photos/2019/IMG_0001.jpg");

  // Minutes and hours in the time to go use the standard span text.
  fs::EditConfig()->DataRateUnit = "bytes";
  fs::EditConfig()->StatsFileNameLength = 4;
  f.acc->averageTickForTest(1000s);  // nothing read: the average falls to 256k
  EXPECT_EQ(f.acc->String(), "ba…g: 10% /10M, 256k/s, 36s");
  for (int i = 0; i < 60; i++) f.acc->averageTickForTest(1000s);
  EXPECT_EQ(f.acc->eta().ok, true);
  EXPECT_NE(f.acc->String().find(", 1h"), std::string::npos) << f.acc->String();
}

TEST(Account, UnknownSize) {
  Sandbox sandbox;
  fs::EditConfig()->StatsFileNameLength = 0;
  Fixture f(-1, "stream");
  f.acc->UpdateReader(std::make_shared<FakeSource>(100));
  std::vector<std::byte> b(100);
  ASSERT_EQ(f.acc->Read(b).n, 100u);
  f.acc->averageTickForTest(1s);
  EXPECT_EQ(f.acc->String(), "stream:  0% /off, 100/s, -");
  EXPECT_TRUE(f.acc->RemoteStats()["eta"].is_null());
}

TEST(Account, SpeedAverage) {
  speedAverage a;
  // The plain mean of the first 16 rates ...
  for (int i = 1; i <= 16; i++) a.update(i * 16.0);
  EXPECT_DOUBLE_EQ(a.value(), 16.0 * 17 / 2);
  // ... then each new rate weighs 1/16.
  a.update(16.0 * 17 / 2 + 160);
  EXPECT_DOUBLE_EQ(a.value(), 16.0 * 17 / 2 + 10);
}

TEST(Account, AveragingTaskRuns) {
  Sandbox sandbox;
  Fixture f(10 * kMiB);
  std::vector<std::byte> b(kMiB);
  ASSERT_FALSE(f.acc->Read(b).err);
  // The task steps once a second.
  for (int i = 0; i < 30 && f.acc->speed().second == 0; i++) std::this_thread::sleep_for(100ms);
  EXPECT_GT(f.acc->speed().second, 0);
}

TEST(Account, DoneLeavesTheInProgressMap) {
  Sandbox sandbox;
  auto s = NewStats();
  auto t1 = s->NewTransferRemoteSize("same", 1);
  auto t2 = s->NewTransferRemoteSize("same", 1);
  auto a1 = t1->Account(std::make_shared<FakeSource>(1));
  auto a2 = t2->Account(std::make_shared<FakeSource>(1));
  // The later reader replaces the earlier under the name; the first Done removes the entry.
  EXPECT_EQ(s->in_progress().get("same"), a2);
  t1->Done(Error());
  EXPECT_EQ(s->in_progress().get("same"), nullptr);
  t2->Done(Error());
}

TEST(Account, ReadAheadThatCannotBeMadeIsLogged) {
  Sandbox sandbox;
  auto s = NewStats();
  auto tr = s->NewTransferRemoteSize("no/source", 5 * kMiB);
  auto acc = tr->Account(nullptr)->WithBuffer();
  EXPECT_EQ(acc->GetAsyncReader(), nullptr);
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelError, "no/source: Failed to make buffer: nil reader supplied"));
  std::vector<std::byte> b(10);
  EXPECT_TRUE(acc->Read(b).err);
  EXPECT_FALSE(acc->Close());
  tr->Done(Error());
}

}  // namespace
}  // namespace zorvex::accounting

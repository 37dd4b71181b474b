/*
 * Tests a transfer through a real statistics group, with fake entries and sources in place of
 * files. The cases follow the counters after Done, the snapshot and its JSON form before and after
 * the end, and the handling of sources, close errors and the group's lifetime. Tests that compare
 * exact times install a fixed clock first, because a transfer takes its start stamp when it is
 * made.
 */
#include "fs/accounting/transfer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fs/accounting/accounting.h"
#include "fs/accounting/test_helpers.h"

namespace zorvex::accounting {
namespace {

using testing::FakeEntry;
using testing::FakeSource;
using testing::FixedClock;
using testing::Sandbox;

TEST(Transfer, DoneCountsByKindAndError) {
  struct Case {
    bool checking;
    bool fail;
    int64_t errors, checks, transfers;
  } cases[] = {
      {false, false, 0, 0, 1},
      {false, true, 1, 0, 0},  // a failed transfer is an error, not a transfer
      {true, false, 0, 1, 0},
      {true, true, 1, 1, 0},   // a failed check is both an error and a check
  };
  Sandbox sandbox;
  for (const Case& c : cases) {
    // A fresh group per case starts the counters at zero, so the expected numbers are absolute.
    auto s = NewStats();
    FakeEntry obj("dir/file", 42);
    auto tr = c.checking ? s->NewCheckingTransfer(obj) : s->NewTransfer(obj);
    EXPECT_EQ(tr->remote(), "dir/file");
    EXPECT_EQ(tr->size(), 42);
    // The name must sit in the set of its own kind while the work runs; Done has to empty that set
    // below.
    EXPECT_EQ((c.checking ? s->checking() : s->transferring()).items(), std::vector<std::string>{"dir/file"});
    EXPECT_FALSE(tr->IsDone());
    Error err = c.fail ? errors::New("failed") : Error();
    tr->Done(err);
    // A second Done is ignored.
    tr->Done(err);
    SCOPED_TRACE(::testing::Message() << "checking=" << c.checking << " fail=" << c.fail);
    // Checked after both Done calls, so a second call that counted again would show up here, for
    // example as 2 transfers instead of 1.
    EXPECT_EQ(s->GetErrors(), c.errors);
    EXPECT_EQ(s->GetChecks(), c.checks);
    EXPECT_EQ(s->GetTransfers(), c.transfers);
    EXPECT_TRUE(s->checking().empty());
    EXPECT_TRUE(s->transferring().empty());
    EXPECT_TRUE(tr->IsDone());
    EXPECT_TRUE(tr->Snapshot().Error == err);
  }
}

TEST(Transfer, DoneWithoutReader) {
  Sandbox sandbox;
  SetNowForTest(&FixedClock::Now);
  FixedClock::Set(0);
  auto s = NewStats();
  auto tr = s->NewTransferRemoteSize("stream", -1);
  FixedClock::Set(3);
  tr->Done(Error());
  timeRange r = tr->TimeRange();
  // Started at second 0 and ended at second 3, so the start lies three seconds before the clock's
  // present time.
  EXPECT_TRUE(r.start == FixedClock::Now().Add(std::chrono::seconds(-3)));
  EXPECT_TRUE(r.end == FixedClock::Now());
  TransferSnapshot snap = tr->Snapshot();
  EXPECT_EQ(snap.Bytes, 0);
  // The size of -1 passes through unchanged, since no reader was made that could report another.
  EXPECT_EQ(snap.Size, -1);
  EXPECT_EQ(s->GetTransfers(), 1);
}

TEST(Transfer, SnapshotJSON) {
  Sandbox sandbox;
  SetNowForTest(&FixedClock::Now);
  // The extra 5000 ns are 5 microseconds and appear as ".000005" in started_at; the completion
  // stamp has no fraction and prints none.
  FixedClock::unix_nanos = 1700000000LL * 1000000000LL + 5000;
  auto s = NewStats();
  auto tr = s->NewTransferRemoteSize("a/b", 5);
  auto running = jsonw::Marshal(tr->Snapshot().MarshalJSON());
  ASSERT_TRUE(running.ok());
  EXPECT_EQ(*running,
            R"({"error":"","name":"a/b","size":5,"bytes":0,"checked":false,)"
            R"("started_at":"2023-11-14T22:13:20.000005Z","completed_at":"0001-01-01T00:00:00Z"})");

  auto acc = tr->Account(std::make_shared<FakeSource>(5));
  // A 3-byte buffer on a 5-byte source stops the read early, so the final record must show bytes 3
  // beside size 5.
  std::vector<std::byte> b(3);
  ASSERT_EQ(acc->Read(b).n, 3u);
  FixedClock::Set(1);
  tr->Done(errors::New("broken <pipe>"));
  auto done = jsonw::Marshal(tr->Snapshot().MarshalJSON());
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(*done,
            R"({"error":"broken \u003cpipe\u003e","name":"a/b","size":5,"bytes":3,"checked":false,)"
            R"("started_at":"2023-11-14T22:13:20.000005Z","completed_at":"2023-11-14T22:13:21Z"})");
}

TEST(Transfer, SystemClockTimesAreShownInTheLocalZone) {
  Sandbox sandbox;
  std::optional<std::string> saved_tz;
  if (const char* tz = std::getenv("TZ")) saved_tz = tz;
  // POSIX TZ offsets count westwards, so "XYZ-2" means two hours east of UTC. tzset makes the C
  // library pick up the new value.
  setenv("TZ", "XYZ-2", 1);
  tzset();
  auto s = NewStats();
  const Time before = Time::Now();
  auto tr = s->NewCheckingTransfer(FakeEntry("f", 1));
  tr->Done(Error());
  const TransferSnapshot snap = tr->Snapshot();
  const Time after = Time::Now();
  // The zone is put back before the expectations run; the snapshot already carries its +2 h
  // offset, so the checks do not depend on TZ any more.
  if (saved_tz) {
    setenv("TZ", saved_tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  // As Time::Now would give them: the same instants, two hours east of UTC.
  EXPECT_EQ(snap.StartedAt.Offset(), 2 * 3600);
  EXPECT_EQ(snap.CompletedAt.Offset(), 2 * 3600);
  // Written as "not before" so that equal stamps pass when the clock does not advance between two
  // calls.
  EXPECT_FALSE(snap.StartedAt.Before(before));
  EXPECT_FALSE(after.Before(snap.CompletedAt));
  EXPECT_FALSE(snap.CompletedAt.Before(snap.StartedAt));
  EXPECT_NE(jsonw::Marshal(snap.MarshalJSON()).value().find("+02:00\""), std::string::npos);
}

TEST(Transfer, SecondAccountSwapsOnlyTheSource) {
  Sandbox sandbox;
  auto s = NewStats();
  auto tr = s->NewTransferRemoteSize("f", 150);
  auto first = std::make_shared<FakeSource>(100);
  auto acc = tr->Account(first);
  std::vector<std::byte> b(100);
  ASSERT_EQ(acc->Read(b).n, 100u);
  // Drives one averaging step by hand, as if a second had passed, to get a nonzero average without
  // sleeping.
  acc->averageTickForTest(std::chrono::seconds(1));
  const double avg = acc->speed().second;
  EXPECT_GT(avg, 0);

  auto second = std::make_shared<FakeSource>(50);
  EXPECT_EQ(tr->Account(second), acc);
  EXPECT_EQ(acc->GetReader(), second);
  ASSERT_EQ(acc->Read(b).n, 50u);
  // 100 bytes from the first source plus 50 from the second give 150 of 150: the swap did not
  // restart the count.
  EXPECT_EQ(acc->progress(), std::make_pair(int64_t{150}, int64_t{150}));
  // No averaging step ran since the first source, so an exact match shows that the swap left the
  // average alone.
  EXPECT_EQ(acc->speed().second, avg);
  EXPECT_EQ(s->GetBytes(), 150);

  tr->Done(Error());
  EXPECT_EQ(first->closes, 0);  // the caller closes a source it swaps out
  EXPECT_EQ(second->closes, 1);
  EXPECT_EQ(s->in_progress().get("f"), nullptr);
  // The reader is gone by now, so this figure comes from the count Done kept.
  EXPECT_EQ(tr->Snapshot().Bytes, 150);
}

TEST(Transfer, CloseErrorIsLogged) {
  Sandbox sandbox;
  auto s = NewStats();
  auto tr = s->NewTransferRemoteSize("f", 1);
  auto src = std::make_shared<FakeSource>(1);
  src->CloseFailsWith(errors::New("close failed"));
  tr->Account(src);
  tr->Done(Error());
  // The trailing newline belongs to the logged text, because the format string in Done ends with
  // one.
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelInfo, "can't close account: close failed\n"));
  // A close error is only logged; the transfer still counts as successful because Done was given
  // no error.
  EXPECT_EQ(s->GetErrors(), 0);
  EXPECT_EQ(s->GetTransfers(), 1);
}

TEST(Transfer, FinishedTransfersDoNotKeepTheirGroup) {
  Sandbox sandbox;
  std::weak_ptr<StatsInfo> weak;
  TransferPtr tr;
  {
    // The group and its transfer refer to each other until Done. Leaving this scope drops the
    // test's own reference to the group, so it can expire only if Done released the transfer's,
    // while tr itself lives on.
    auto s = NewStats();
    weak = s;
    tr = s->NewTransferRemoteSize("f", 10);
    tr->Account(std::make_shared<FakeSource>(10));
    tr->Done(Error());
  }
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(tr->IsDone());
}

}  // namespace
}  // namespace zorvex::accounting

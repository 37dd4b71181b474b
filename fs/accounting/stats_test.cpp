/*
 * Checks the statistics groups from three sides: the pure formatting helpers, a single group made
 * with NewStats, and the process-wide group table. Where a test depends on elapsed time or speed,
 * it installs FixedClock and moves it by hand, so the expected figures can be worked out exactly.
 * A Sandbox restores the global settings and the clock afterwards, because the statistics text is
 * shaped by process-wide settings. Transfers are driven through the public path (made by the
 * group, optionally given a FakeSource reader, ended with Done), and the results are read back as
 * text, as the remote-control object or through the getters.
 */
#include "fs/accounting/stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fs/accounting/accounting.h"
#include "fs/accounting/test_helpers.h"
#include "fs/accounting/transfer.h"
#include "fs/fserrors/fserrors.h"

namespace zorvex::accounting {
namespace {

using namespace std::chrono_literals;
using testing::FakeEntry;
using testing::FakeSource;
using testing::FixedClock;
using testing::Sandbox;

constexpr int64_t kMiB = 1024 * 1024;

// Percentages round half up: 1 of 8 is 12.5, plus 0.5 is 13, and 2 of 3 is 66.7, which becomes 67.
// A total of zero gives "-" even when nothing was done, while 0 of 10 is a real "0%".
TEST(StatsFormat, PercentAndTimeToGo) {
  struct Case {
    int64_t a, b;
    const char* want;
  } percents[] = {
      {-1, 10, "-"}, {0, 0, "-"}, {5, -1, "-"}, {0, 10, "0%"}, {1, 10, "10%"}, {1, 8, "13%"}, {2, 3, "67%"}, {10, 10, "100%"},
  };
  for (const Case& c : percents) EXPECT_EQ(percent(c.a, c.b), c.want) << c.a << " of " << c.b;

  // The first four rows cover the inputs with no usable answer. The others are (total - done) /
  // rate cut to whole seconds: 10 / 3 is 3.33 and shows as "3s", and 3725 is 3600 + 120 + 5, hence
  // "1h2m5s".
  struct EtaCase {
    int64_t done, total;
    double rate;
    const char* want;
  } etas[] = {
      {0, 0, 1, "-"},        // nothing to do
      {-1, 10, 1, "-"},      // done unknown
      {0, 10, 0, "-"},       // no speed yet
      {11, 10, 1, "-"},      // more done than the total
      {10, 10, 1, "0s"},     // finished
      {1, 10, 0.5, "18s"},   // 9 / 0.5
      {0, 10, 3, "3s"},      // the fraction is dropped
      {0, 3725, 1, "1h2m5s"},
      {0, 3605, 1, "1h5s"},  // readable form: zero parts are left out
  };
  for (const EtaCase& c : etas) {
    EXPECT_EQ(etaString(c.done, c.total, c.rate), c.want) << c.done << "/" << c.total << " at " << c.rate;
  }
}

// The first set of spans is passed latest first, so the result holds only if the function orders
// them itself. 0-10 and 5-12 merge into 12 s, and 20-21 adds 1 s.
TEST(StatsFormat, ElapsedTimeIsTheUnionOfTheSpans) {
  auto at = [](int64_t s) { return Time::Unix(1700000000 + s); };
  EXPECT_EQ(elapsedTime({}), 0ns);
  // Overlapping spans count once, the gap between 12 s and 20 s not at all; order does not matter.
  EXPECT_EQ(elapsedTime({{at(20), at(21)}, {at(5), at(12)}, {at(0), at(10)}}), 13s);
  // A span inside another adds nothing; spans that only touch are added one after the other.
  EXPECT_EQ(elapsedTime({{at(0), at(10)}, {at(2), at(3)}}), 10s);
  EXPECT_EQ(elapsedTime({{at(0), at(4)}, {at(4), at(6)}}), 6s);
}

// Each row feeds its errors to a fresh group and checks the count, both flags, the retry time and
// the note on the "Errors:" line. The retry-after row counts the later time t2 before the earlier
// t1, so code that simply kept the most recent value would fail.
TEST(StatsInfo, ErrorClasses) {
  const Time t1 = Time::Unix(1800000000), t2 = Time::Unix(1800000100);
  struct Case {
    const char* name;
    std::vector<Error> errs;
    bool fatal, retry;
    Time retry_after;
    const char* note;
  } cases[] = {
      {"none", {Error()}, false, false, Time(), ""},
      {"plain", {errors::New("x")}, false, true, Time(), " (retrying may help)"},
      {"fatal", {fserrors::FatalError(errors::New("x"))}, true, false, Time(), " (fatal error encountered)"},
      {"no retry", {fserrors::NoRetryError(errors::New("x"))}, false, false, Time(), " (no need to retry)"},
      {"retry after keeps the later time",
       {Error(std::make_shared<fserrors::ErrorRetryAfter>(t2)), Error(std::make_shared<fserrors::ErrorRetryAfter>(t1))},
       false, true, t2, " (retrying may help)"},
      {"wrapped fatal", {errors::Wrap(fserrors::FatalError(errors::New("x")), "ctx")}, true, false, Time(),
       " (fatal error encountered)"},
  };
  Sandbox sandbox;
  for (const Case& c : cases) {
    auto s = NewStats();
    for (const Error& e : c.errs) s->Error(e);
    // Only the first entry decides whether anything is expected to be counted, so a row must not
    // mix an empty Error with real ones.
    const int64_t want_errors = c.errs[0] ? static_cast<int64_t>(c.errs.size()) : 0;
    EXPECT_EQ(s->GetErrors(), want_errors) << c.name;
    EXPECT_EQ(s->Errored(), want_errors != 0) << c.name;
    EXPECT_EQ(s->HadFatalError(), c.fatal) << c.name;
    EXPECT_EQ(s->HadRetryError(), c.retry) << c.name;
    EXPECT_TRUE(s->RetryAfter() == c.retry_after) << c.name;
    // The last error follows the order of counting, not the retry time: in the retry-after row it
    // is the t1 error although RetryAfter still gives t2.
    EXPECT_TRUE(s->GetLastError() == c.errs.back()) << c.name;
    std::string text = s->String();
    // The newlines on both sides pin the whole line, so the row without a note also proves that no
    // note is printed.
    std::string want_line = gofmt::Sprintf("\nErrors:        %10d%s\n", want_errors, c.note);
    EXPECT_NE(text.find(want_line), std::string::npos) << c.name << "\n" << text;
  }

  // Errors(2) adds to the count without supplying an error: 1 + 2 = 3. ResetErrors then has to
  // clear the count, the flag and the stored error together.
  auto s = NewStats();
  s->Error(fserrors::FatalError(errors::New("x")));
  s->Errors(2);
  EXPECT_EQ(s->GetErrors(), 3);
  s->ResetErrors();
  EXPECT_FALSE(s->Errored());
  EXPECT_FALSE(s->HadFatalError());
  EXPECT_FALSE(s->GetLastError());
}

// A reset in the middle of work must not lose track of what is still open. Counters and the list
// of started transfers go, while the queue lengths and the names in progress stay. The total of 5
// below is the 4 queued files plus the one still running.
TEST(StatsInfo, ResetCountersLeavesQueuesAndSets) {
  Sandbox sandbox;
  auto s = NewStats();
  s->Bytes(10);
  s->Error(errors::New("x"));
  EXPECT_EQ(s->Deletes(2), 2);
  EXPECT_EQ(s->Deletes(1), 3);
  s->SetTransferQueue(4, 100);
  auto running = s->NewTransferRemoteSize("still/running", 5);
  s->NewCheckingTransfer(FakeEntry("checked", 1))->Done(Error());
  s->ResetCounters();
  EXPECT_EQ(s->GetBytes(), 0);
  EXPECT_EQ(s->GetErrors(), 0);
  EXPECT_EQ(s->GetChecks(), 0);
  EXPECT_EQ(s->GetDeletes(), 0);
  EXPECT_FALSE(s->HadRetryError());
  EXPECT_TRUE(s->Transferred().empty());
  EXPECT_EQ(s->transferring().count(), 1);
  // The queued transfers and the running one still count in the totals.
  EXPECT_NE(s->String().find("Transferred:            0 / 5, 0%"), std::string::npos) << s->String();
  // The group has already dropped this transfer from its started list, but the pointer held here
  // keeps it usable, and Done ends it normally.
  running->Done(Error());
}

// Zero totals give "-" instead of a division by zero, and the lists of names are left out of the
// text altogether. In the remote-control object the optional keys are absent, not empty, so a
// client has to test for their presence.
TEST(StatsInfo, TextOfAnEmptyGroup) {
  Sandbox sandbox;
  auto s = NewStats();
  EXPECT_EQ(s->String(),
            "\nTransferred:   \t         0 / 0 Bytes, -, 0 Bytes/s, ETA -\n"
            "Errors:                 0\n"
            "Checks:                 0 / 0, -\n"
            "Transferred:            0 / 0, -\n"
            "Elapsed time:          0s\n");
  auto r = s->RemoteStats();
  EXPECT_EQ(r["speed"], 0.0);
  EXPECT_EQ(r["elapsedTime"], 0.0);
  EXPECT_FALSE(r.contains("checking"));
  EXPECT_FALSE(r.contains("transferring"));
  EXPECT_FALSE(r.contains("lastError"));
}

// One open transfer of a 10 MiB file of which 1 MiB is read in 2 s.
class OpenTransfer : public ::testing::Test {
 protected:
  // The clock is installed before the transfer is made, so its span starts at 0. Two rates are
  // prepared separately: the tick gives the reader its own average of 1 MiB in 2 s, and moving the
  // clock to 2 gives the group the same 512 KiB/s over its elapsed time. The remaining 9 MiB at
  // that rate take 18 s.
  void SetUp() override {
    SetNowForTest(&FixedClock::Now);
    FixedClock::Set(0);
    stats_ = NewStats();
    tr_ = stats_->NewTransferRemoteSize("backup/photos/2019/IMG_0001.jpg", 10 * kMiB);
    acc_ = tr_->Account(std::make_shared<FakeSource>(10 * kMiB));
    std::vector<std::byte> b(kMiB);
    // FakeSource has no chunk limit here, so one read fills the whole buffer. Every figure in the
    // tests below rests on it, hence an assertion that stops the test.
    ASSERT_EQ(acc_->Read(b).n, static_cast<size_t>(kMiB));
    acc_->averageTickForTest(2s);
    FixedClock::Set(2);
  }
  // Runs before the members are destroyed, so the transfer ends while its group, the fixed clock
  // and the sandbox are still in place.
  void TearDown() override { tr_->Done(Error()); }

  // Declared first so that it is destroyed last: the settings and the real clock come back only
  // after the reader, the transfer and the group are released.
  Sandbox sandbox_;
  StatsInfoPtr stats_;
  TransferPtr tr_;
  AccountPtr acc_;
};

// "Transferred:" appears twice, first for bytes and then for files. The open transfer is part of
// the file total, hence 0 / 1.
TEST_F(OpenTransfer, MultiLineText) {
  EXPECT_EQ(stats_->String(),
            "\nTransferred:   \t        1M / 10 MBytes, 10%, 512 kBytes/s, ETA 18s\n"
            "Errors:                 0\n"
            "Checks:                 0 / 0, -\n"
            "Transferred:            0 / 1, 0%\n"
            "Elapsed time:          2s\n"
            "Transferring:\n"
            " *               backup/photos/2019/IMG_0001.jpg: 10% /10M, 512k/s, 18s\n");
}

// The xfr total is 2 queued plus 1 running, so 3. The chk part appears only once a check is
// queued, and with both queues at zero the whole bracket goes, even though a transfer is still
// running.
TEST_F(OpenTransfer, OneLineText) {
  fs::EditConfig()->StatsOneLine = true;
  stats_->SetTransferQueue(2, 0);
  EXPECT_EQ(stats_->String(), "        1M / 10 MBytes, 10%, 512 kBytes/s, ETA 18s (xfr#0/3)");
  stats_->SetCheckQueue(1, 0);
  EXPECT_EQ(stats_->String(), "        1M / 10 MBytes, 10%, 512 kBytes/s, ETA 18s (xfr#0/3, chk#0/1)");
  stats_->SetTransferQueue(0, 0);
  stats_->SetCheckQueue(0, 0);
  fs::EditConfig()->StatsOneLineDate = true;
  fs::EditConfig()->StatsOneLineDateFormat = "%Y/%m/%d %H:%M:%S - ";
  // The clock stands still, so the date formatted here and the one String formats are the same.
  // With a running clock they could fall in different seconds.
  std::string date = FixedClock::Now().Format("%Y/%m/%d %H:%M:%S - ");
  EXPECT_EQ(stats_->String(), date + "        1M / 10 MBytes, 10%, 512 kBytes/s, ETA 18s");
}

// 512 KiB/s times 8 is 4 Mi bits/s in both lines of the text. The time to go stays at 18 s because
// it is worked out in bytes, and the remote-control object reports bytes per second whatever the
// unit setting is.
TEST_F(OpenTransfer, BitsMultiplyOnlyTheShownRate) {
  fs::EditConfig()->DataRateUnit = "bits";
  std::string text = stats_->String();
  EXPECT_NE(text.find("1M / 10 MBytes, 10%, 4 MBits/s, ETA 18s\n"), std::string::npos) << text;
  EXPECT_NE(text.find("IMG_0001.jpg: 10% /10M, 4M/s, 18s\n"), std::string::npos) << text;
  auto r = stats_->RemoteStats();
  EXPECT_EQ(r["speed"], 512.0 * 1024);
  EXPECT_EQ(r["transferring"][0]["speedAvg"], 512.0 * 1024);
}

// Mixes one transfer with a reader, one without and one running check, to show which fields each
// of them contributes.
TEST_F(OpenTransfer, RemoteStats) {
  stats_->Error(errors::New("boom"));
  auto checking = stats_->NewCheckingTransfer(FakeEntry("being/checked", 3));
  auto waiting = stats_->NewTransferRemoteSize("no/reader/yet", 77);
  auto r = stats_->RemoteStats();
  // The object in r is a snapshot, so both can be ended before it is examined. That way a failing
  // ASSERT below cannot return with them still open.
  checking->Done(Error());
  waiting->Done(Error());
  EXPECT_EQ(r["bytes"], kMiB);
  EXPECT_EQ(r["errors"], 1);
  EXPECT_EQ(r["retryError"], true);
  EXPECT_EQ(r["fatalError"], false);
  EXPECT_EQ(r["elapsedTime"], 2.0);
  EXPECT_EQ(r["lastError"], "boom");
  EXPECT_EQ(r["checking"], rc::Value::array({"being/checked"}));
  ASSERT_EQ(r["transferring"].size(), 2u);
  const auto& with_reader = r["transferring"][0];
  EXPECT_EQ(with_reader["name"], "backup/photos/2019/IMG_0001.jpg");
  EXPECT_EQ(with_reader["bytes"], kMiB);
  EXPECT_EQ(with_reader["size"], 10 * kMiB);
  EXPECT_EQ(with_reader["percentage"], 10);
  EXPECT_EQ(with_reader["eta"], 18.0);
  // Compared as a whole object: without a reader there is no progress to report, so the entry has
  // a name and a size and no other key.
  EXPECT_EQ(r["transferring"][1], (rc::Value{{"name", "no/reader/yet"}, {"size", 77}}));
}

// The spans are 0-10, 5-12 and 20-21, so the union is 12 + 1 = 13 s. Once c is done its span is
// closed, and moving the clock on to 100 adds nothing.
TEST(StatsInfo, ElapsedTimeOfOverlappingTransfers) {
  Sandbox sandbox;
  SetNowForTest(&FixedClock::Now);
  auto s = NewStats();
  FixedClock::Set(0);
  auto a = s->NewTransferRemoteSize("a", 1);
  FixedClock::Set(5);
  auto b = s->NewTransferRemoteSize("b", 1);
  FixedClock::Set(10);
  a->Done(Error());
  FixedClock::Set(12);
  b->Done(Error());
  FixedClock::Set(20);
  auto c = s->NewTransferRemoteSize("c", 1);
  FixedClock::Set(21);
  EXPECT_EQ(s->ElapsedTime(), 13s);  // c runs up to now
  c->Done(Error());
  FixedClock::Set(100);
  EXPECT_EQ(s->ElapsedTime(), 13s);
  // 1300 bytes over 13 s of activity is 100 bytes/s. Dividing by the 100 s on the clock would give
  // 13, so this shows that idle time does not lower the speed.
  s->Bytes(13 * 100);
  EXPECT_EQ(s->RemoteStats()["speed"], 100.0);
  EXPECT_NE(s->String().find("Elapsed time:         13s\n"), std::string::npos);
}

// Old completed transfers are dropped from the record, but their time must still count. If their
// spans were lost, the elapsed time would shrink to what the few kept transfers cover.
TEST(StatsInfo, KeepsTheLastCompletedTransfersAndTheWholeElapsedTime) {
  Sandbox sandbox;
  SetNowForTest(&FixedClock::Now);
  auto s = NewStats();
  // One long transfer runs throughout while 1,000 short ones come and go, with idle gaps between
  // them once the long one is done.
  FixedClock::Set(0);
  auto long_one = s->NewTransferRemoteSize("long", 1);
  int64_t now = 0;
  for (int i = 0; i < 1000; i++) {
    FixedClock::Set(now);
    // The long transfer ends at the very instant file500 starts, so their spans touch without a
    // gap or an overlap. Files 0 to 499 lie wholly inside the long one and add nothing.
    if (i == 500) long_one->Done(Error());  // at 1000 s
    auto t = s->NewTransferRemoteSize("file" + std::to_string(i), 1);
    FixedClock::Set(now + 1);
    t->Done(Error());
    now += 2;
  }
  // 0-1000 s covered by the long transfer, then 500 spans of 1 s.
  FixedClock::Set(now);
  EXPECT_EQ(s->ElapsedTime(), 1500s);
  const std::vector<TransferSnapshot> done = s->Transferred();
  // The bounds leave room for dropping in batches: the list may grow past the limit for a while,
  // but not beyond twice the limit.
  ASSERT_LE(done.size(), kMaxCompletedTransfers * 2);
  ASSERT_GE(done.size(), kMaxCompletedTransfers);
  EXPECT_EQ(done.back().Name, "file999");
  // A running transfer is never dropped, however many complete after it started.
  auto running = s->NewTransferRemoteSize("running", 1);
  // These 500 finish while "running" is open, far more than the limit. The list is in the order of
  // making, so "more499" is still last even though "running" finishes after it. The search for
  // "running" comes after its Done because open transfers are not listed.
  for (int i = 0; i < 500; i++) s->NewTransferRemoteSize("more" + std::to_string(i), 1)->Done(Error());
  running->Done(Error());
  const std::vector<TransferSnapshot> last = s->Transferred();
  EXPECT_EQ(last.back().Name, "more499");
  EXPECT_NE(std::find_if(last.begin(), last.end(), [](const TransferSnapshot& t) { return t.Name == "running"; }),
            last.end());
}

// The end of a check touches atomic counters, the name set and the started list while another
// thread renders all of them. The exact total at the end shows that no count was lost.
TEST(StatsInfo, ChecksFromManyThreads) {
  Sandbox sandbox;
  auto s = NewStats();
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::atomic<bool> stop{false};
  // A reader of the statistics runs beside the checks, as the progress line and "core/stats" do.
  std::thread reader([&] {
    while (!stop.load()) {
      rc::Params p = s->RemoteStats();
      EXPECT_LE(p["checks"].get<int64_t>(), kThreads * kPerThread);
      (void)s->String();
    }
  });
  {
    // Leaving this block joins the worker threads, so every check has finished before the reader
    // is told to stop and the totals are compared.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        // Every third name is shared by the eight threads and the rest are unique: i = 6 is
        // "dir/6" in each thread, while i = 4 in thread 3 is "dir/6004". Shared names may be added
        // and removed at the same moment.
        for (int i = 0; i < kPerThread; i++) {
          // Every thread checks the same names too: a name under check twice is listed once.
          auto tr = s->NewCheckingTransfer(FakeEntry("dir/" + std::to_string(i % 3 == 0 ? i : t * kPerThread + i), 1));
          tr->Done(Error());
        }
      });
    }
  }
  stop = true;
  reader.join();
  EXPECT_EQ(s->GetChecks(), kThreads * kPerThread);
  // A shared name can be taken out by one thread before another finishes its own check of it, so
  // removing a name that has already gone must do no harm.
  EXPECT_TRUE(s->checking().empty());
  EXPECT_FALSE(s->RemoteStats().contains("checking"));
  const std::vector<TransferSnapshot> done = s->Transferred();
  EXPECT_GE(done.size(), kMaxCompletedTransfers);
  EXPECT_LT(done.size(), 2 * kMaxCompletedTransfers);
  for (const TransferSnapshot& t : done) EXPECT_TRUE(t.Checked);
}

// Five checks run over four different names, because the set holds names and does not count how
// often each was added.
TEST(StatsInfo, CheckingListIsSortedAndHoldsEachNameOnce) {
  Sandbox sandbox;
  auto s = NewStats();
  std::vector<TransferPtr> running;
  for (const char* name : {"m", "b", "z", "b", "a"}) running.push_back(s->NewCheckingTransfer(FakeEntry(name, 1)));
  EXPECT_EQ(s->checking().items(), (std::vector<std::string>{"a", "b", "m", "z"}));
  EXPECT_EQ(s->checking().count(), 4);
  rc::Value names = s->RemoteStats()["checking"];
  EXPECT_EQ(names, rc::Value::array({"a", "b", "m", "z"}));
  running[0]->Done(Error());  // "m"
  running[1]->Done(Error());  // the first "b" takes the name out, as the other check of it goes on
  EXPECT_EQ(s->checking().items(), (std::vector<std::string>{"a", "z"}));
  // Calls Done a second time on the first two transfers. The count below is 5 and not 7, so ending
  // a transfer again is not counted.
  for (auto& tr : running) tr->Done(Error());
  EXPECT_TRUE(s->checking().empty());
  EXPECT_EQ(s->GetChecks(), 5);
}

// With a width of 8, "a-very-long-name" becomes 4 characters, the ellipsis and 3 characters.
// "exactly8" just fits and stays whole, and "bb" is padded on the left.
TEST(StatsInfo, ListsOfNamesWithoutReaders) {
  Sandbox sandbox;
  fs::EditConfig()->StatsFileNameLength = 8;
  auto s = NewStats();
  auto c1 = s->NewCheckingTransfer(FakeEntry("bb", 1));
  auto c2 = s->NewCheckingTransfer(FakeEntry("a-very-long-name", 1));
  auto t1 = s->NewTransferRemoteSize("exactly8", 1);
  std::string text = s->String();
  // Sorted by the padded line, so the short name comes first.
  EXPECT_NE(text.find("Checking:\n *       bb: checking\n * a-ve…ame: checking\n"
                      "Transferring:\n * exactly8: transferring\n"),
            std::string::npos)
      << text;
  // A length of 0 switches shortening off, so the full name appears.
  fs::EditConfig()->StatsFileNameLength = 0;
  EXPECT_NE(s->String().find(" * a-very-long-name: checking\n"), std::string::npos);
  for (auto& t : {c1, c2, t1}) t->Done(Error());
  EXPECT_EQ(s->String().find("Checking:"), std::string::npos);
}

// One place goes to the ellipsis, and the head gets the odd character of what is left: width 10
// leaves 9, split 5 and 4. A width of zero or less, or a name that fits, changes nothing. The "é"
// row shows that characters are counted, not UTF-8 bytes.
TEST(ShortenName, Widths) {
  const std::string az = "abcdefghijklmnopqrstuvwxyz";
  struct Case {
    std::string name;
    int width;
    std::string want;
  } cases[] = {
      {az, 10, "abcde…wxyz"}, {az, 11, "abcde…vwxyz"}, {az, 2, "a…"},        {az, 1, "…"},
      {az, 0, az},             {az, -3, az},            {az, 26, az},          {az, 25, "abcdefghijkl…opqrstuvwxyz"},
      {"ééééé", 4, "éé…é"},    {"", 5, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shortenName(c.name, c.width), c.want) << c.name << " " << c.width;
  // 52 characters at width 45 leave 44, so 22 are kept on each side. The markers sit on the edges
  // of the cut: 'A' at 21 is the last of the head and 'B' at 30 the first of the tail, so being
  // off by one would lose one of them.
  std::string long_name(52, 'x');
  long_name[21] = 'A';
  long_name[30] = 'B';
  std::string s = shortenName(long_name, 45);
  EXPECT_EQ(s, long_name.substr(0, 22) + "…" + long_name.substr(30));
}

// ---- The group table ----

class GroupTable : public ::testing::Test {
 protected:
  // The table belongs to the whole process, so groups made by other tests would show up in the
  // names and sums here. Clearing on both sides keeps the tests independent of their order.
  void SetUp() override { ClearStatsGroups(); }
  void TearDown() override { ClearStatsGroups(); }
  Sandbox sandbox_;
};

// An empty group name in the context counts as no name and leads to the default group. Repeated
// lookups must give the same object, since work spread over many calls counts into it.
TEST_F(GroupTable, LookupByContext) {
  auto global = GlobalStats();
  EXPECT_EQ(Stats(Context::Background()), global);
  EXPECT_EQ(Stats(WithStatsGroup(Context::Background(), "")), global);
  Context ctx = WithStatsGroup(Context::Background(), "job/7");
  EXPECT_EQ(StatsGroupFromContext(ctx), std::make_pair(std::string("job/7"), true));
  EXPECT_EQ(StatsGroupFromContext(Context::Background()), std::make_pair(std::string(), false));
  auto job = Stats(ctx);
  EXPECT_NE(job, global);
  EXPECT_EQ(Stats(ctx), job);
  EXPECT_EQ(StatsGroup("job/7"), job);
  EXPECT_EQ(StatsGroupNames(), std::vector<std::string>{"job/7"});
  // NewStatsGroup replaces a group of the same name.
  auto fresh = NewStatsGroup("job/7");
  EXPECT_NE(fresh, job);
  EXPECT_EQ(StatsGroup("job/7"), fresh);
}

// The default group is older than job/1 yet is neither counted towards the limit nor removed.
TEST_F(GroupTable, LimitForgetsTheOldest) {
  fs::EditConfig()->MaxStatsGroups = 2;
  auto global = GlobalStats();
  auto job1 = StatsGroup("job/1");
  StatsGroup("job/2");
  job1->Bytes(5);
  StatsGroup("job/3");
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelInfo, "Max number of stats groups reached removing job/1"));
  EXPECT_EQ(StatsGroupNames(), (std::vector<std::string>{"job/2", "job/3"}));
  EXPECT_EQ(GlobalStats(), global);
  // Whoever holds the forgotten group still counts into it; a new lookup makes a new one.
  job1->Bytes(1);
  EXPECT_EQ(job1->GetBytes(), 6);
  EXPECT_NE(StatsGroup("job/1"), job1);

  // A limit below 1 keeps only the newest group.
  fs::EditConfig()->MaxStatsGroups = 0;
  StatsGroup("job/4");
  EXPECT_EQ(StatsGroupNames(), std::vector<std::string>{"job/4"});
}

// The retry flag comes from the plain error in one group and the fatal flag from the other, so
// both show only if the flags are combined. Which of the two errors becomes the last one is left
// open: the check only asks that there is one.
TEST_F(GroupTable, SumOfEveryGroup) {
  auto global = GlobalStats();
  auto job = StatsGroup("job/1");
  global->Bytes(3);
  job->Bytes(4);
  global->Error(errors::New("first"));
  job->Error(fserrors::FatalError(errors::New("second")));
  auto c = job->NewCheckingTransfer(FakeEntry("c", 1));
  auto t = global->NewTransferRemoteSize("t", 9);
  t->Account(std::make_shared<FakeSource>(9));
  job->Deletes(2);
  job->SetTransferQueue(5, 50);

  auto sum = SumStatsGroups();
  EXPECT_EQ(sum->GetBytes(), 7);
  EXPECT_EQ(sum->GetErrors(), 2);
  EXPECT_TRUE(sum->HadFatalError());
  EXPECT_TRUE(sum->HadRetryError());
  EXPECT_TRUE(sum->GetLastError());
  EXPECT_EQ(sum->GetDeletes(), 2);
  EXPECT_EQ(sum->checking().items(), std::vector<std::string>{"c"});
  EXPECT_EQ(sum->transferring().items(), std::vector<std::string>{"t"});
  auto r = sum->RemoteStats();
  EXPECT_EQ(r["transferring"][0]["size"], 9);  // the reader of the other group is seen
  // Queues are not summed: only the open transfer and nothing queued.
  EXPECT_NE(sum->String().find("Transferred:            0 / 1, 0%"), std::string::npos) << sum->String();
  // The sum refers to the same Transfer objects as the groups, so ending them now makes them
  // appear as done in a sum that was built earlier.
  c->Done(Error());
  t->Done(Error());
  EXPECT_EQ(sum->Transferred().size(), 2u);
}

TEST_F(GroupTable, ClearForgetsEveryGroupButCountErrorKeepsItsObject) {
  // Init replaces a process-wide hook. The old one is put back at the end so that later tests do
  // not count into this test's group.
  fs::CountErrorFunc saved = fs::CountError;
  Init();
  auto bound = GlobalStats();
  auto job = StatsGroup("job/1");
  job->Bytes(10);
  job->Error(errors::New("x"));
  fs::CountError(errors::New("listing failed"));
  EXPECT_EQ(bound->GetErrors(), 1);

  ClearStatsGroups();
  // The pointer is still valid after the clear: the group was zeroed and forgotten, not destroyed.
  EXPECT_EQ(job->GetBytes(), 0);
  EXPECT_FALSE(job->Errored());
  EXPECT_TRUE(StatsGroupNames().empty());
  auto fresh = Stats(Context::Background());
  EXPECT_NE(fresh, bound);
  EXPECT_FALSE(fresh->Errored());
  fs::CountError(errors::New("again"));
  EXPECT_EQ(bound->GetErrors(), 1);  // reset by the clear, then counted once more
  EXPECT_FALSE(fresh->Errored());
  fs::CountError = saved;
}

// A failed transfer is done as well and is listed with its error. An open one is left out until
// its Done.
TEST_F(GroupTable, TransferredListsOnlyDoneTransfers) {
  auto s = StatsGroup("job/1");
  auto running = s->NewTransferRemoteSize("running", 1);
  auto failed = s->NewTransferRemoteSize("failed", 2);
  auto checked = s->NewCheckingTransfer(FakeEntry("checked", 3));
  failed->Done(errors::New("nope"));
  checked->Done(Error());
  auto list = s->Transferred();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "failed");
  EXPECT_EQ(list[0].Error.Message(), "nope");
  EXPECT_EQ(list[1].Name, "checked");
  EXPECT_TRUE(list[1].Checked);
  running->Done(Error());
  EXPECT_EQ(s->Transferred().size(), 3u);
}

// The text is rendered a second time for the comparison. That is sound here because a group
// without transfers has no elapsed time, so nothing in it changes between the two calls.
TEST(StatsInfo, LogWritesTheTextAtTheStatsLevel) {
  Sandbox sandbox;
  fs::EditConfig()->StatsLogLevel = fs::LogLevelNotice;
  auto s = NewStats();
  s->Log();
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelNotice, s->String() + "\n"));
}

}  // namespace
}  // namespace zorvex::accounting

/*
 * Runs whole checks between two memfs remotes, and some comparison steps on their own, then
 * asserts on the log lines, counted errors, statistics and backend calls that result. The fixture
 * tests fill the remotes with Put and pass the destination before the source, in the argument
 * order of CheckFn and CheckDownload. The sandbox supplies the context and gathers what the check
 * reports, so its assertions come after the call has returned. The block comparison of two readers
 * needs no remotes and is tested without the fixture.
 */
#include "fs/operations/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "fs/operations/test_helpers.h"
#include "lib/testutil/readers.h"

namespace zorvex::operations {
namespace {

using ::testing::Contains;
using ::testing::Not;
using testing::Put;

// The texts of every line at level, in order.
std::vector<std::string> At(testing::Sandbox& s, fs::LogLevel level) {
  std::vector<std::string> out;
  for (const auto& [lv, t] : s.Lines()) {
    // Only the level is dropped. The order is kept because the ElementsAre assertions pin the
    // sequence of the summary lines as well as their text.
    if (lv == level) out.push_back(t);
  }
  return out;
}

// googletest builds a new fixture for each test, so files, injected errors and hooks set on these
// remotes end with the test that set them.
class CheckTest : public ::testing::Test {
 protected:
  testing::Sandbox sandbox_;
  memfs::MemFsPtr src_ = memfs::New({.name = "src"});
  memfs::MemFsPtr dst_ = memfs::New({.name = "dst"});
};

TEST_F(CheckTest, EmptyRemotesPrintOnlyTheDifferencesLine) {
  ASSERT_FALSE(CheckFn(sandbox_.ctx(), dst_, src_, checkIdentical, false));
  // The remote prints as "dst:" and the log adds its own colon, hence the two colons. ElementsAre
  // matches the whole list, so this also proves that the lines with a zero count are left out
  // while the differences line appears even for zero.
  EXPECT_THAT(At(sandbox_, fs::LogLevelNotice), ::testing::ElementsAre("dst:: 0 differences found"));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelInfo, "dst:: Waiting for checks to finish"));
}

TEST_F(CheckTest, EveryKindOfDifferenceIsReportedAndCounted) {
  Put(src_, "same", "hello");
  Put(dst_, "same", "hello");
  Put(src_, "changed", "abc");  // same size, other content
  Put(dst_, "changed", "abd");
  Put(src_, "grown", "abc");
  Put(dst_, "grown", "abcd");
  Put(src_, "src-only", "s");
  Put(dst_, "dst-only", "d");
  Put(src_, "srcdir/a", "1");   // a whole directory on one side: each file below is missing
  Put(src_, "srcdir/b", "2");
  Put(src_, "clash", "file");   // a file on the source, a directory on the destination
  // A file and a directory of one name do not form a pair. This one name therefore gives two
  // differences: the source file is missing on the destination, and the inner file is missing on
  // the source.
  Put(dst_, "clash/inner", "x");

  Error err = CheckFn(sandbox_.ctx(), dst_, src_, checkIdentical, false);
  ASSERT_TRUE(err);
  // changed, grown, src-only, srcdir/a, srcdir/b, clash, dst-only, clash/inner
  EXPECT_EQ(err.Message(), "8 differences found") << sandbox_.Dump();

  auto errors = At(sandbox_, fs::LogLevelError);
  // Both contents are three bytes long, so the size test passes and the hash comparison has to
  // find the difference.
  EXPECT_THAT(errors, Contains("changed: MD5 differ"));
  EXPECT_THAT(errors, Contains("grown: Sizes differ"));
  EXPECT_THAT(errors, Contains("src-only: File not in dst:"));
  EXPECT_THAT(errors, Contains("srcdir/a: File not in dst:"));
  EXPECT_THAT(errors, Contains("srcdir/b: File not in dst:"));
  EXPECT_THAT(errors, Contains("clash: File not in dst:"));
  EXPECT_THAT(errors, Contains("dst-only: File not in src:"));
  EXPECT_THAT(errors, Contains("clash/inner: File not in src:"));
  // Each difference is counted once, including the size difference, which also ends its check
  // record with an error.
  EXPECT_EQ(sandbox_.counted(), 8);

  // Only the size difference finishes its check record with an error.
  EXPECT_EQ(sandbox_.stats()->GetErrors(), 1);
  // Missing on the destination are src-only, srcdir/a, srcdir/b and clash; missing on the source
  // are dst-only and clash/inner. With the two differing pairs, changed and grown, that makes 4 +
  // 2 + 2 = 8.
  EXPECT_THAT(At(sandbox_, fs::LogLevelNotice),
              ::testing::ElementsAre("dst:: 4 files missing", "src:: 2 files missing", "dst:: 8 differences found",
                                     "dst:: 1 matching files"));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelDebug, "same: OK"));
  EXPECT_EQ(sandbox_.stats()->GetChecks(), 3);  // the three pairs
}

TEST_F(CheckTest, OneWaySkipsDestinationOnlyFilesButWalksTheirDirectories) {
  Put(src_, "a", "1");
  Put(dst_, "a", "1");
  Put(dst_, "extra", "e");
  Put(dst_, "dir/deep/extra", "e");
  ASSERT_FALSE(CheckFn(sandbox_.ctx(), dst_, src_, checkIdentical, true)) << sandbox_.Dump();
  EXPECT_TRUE(At(sandbox_, fs::LogLevelError).empty());
  EXPECT_EQ(sandbox_.counted(), 0);
  EXPECT_THAT(At(sandbox_, fs::LogLevelNotice),
              ::testing::ElementsAre("dst:: 0 differences found", "dst:: 1 matching files"));
  EXPECT_GE(dst_->Calls(memfs::Op::kList) + dst_->Calls(memfs::Op::kListR), 3);  // root, dir, dir/deep

  // A file missing from the destination is still a difference one way.
  Put(src_, "b", "2");
  // The files found only on the destination are still there and still unreported, so b alone makes
  // up the count.
  Error err = CheckFn(sandbox_.ctx(), dst_, src_, checkIdentical, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "1 differences found");
}

TEST_F(CheckTest, NoCommonHashIsAMatchThatCouldNotBeChecked) {
  auto src = memfs::New({.name = "src", .hashes = hash::Set(hash::MD5)});
  auto dst = memfs::New({.name = "dst", .hashes = hash::Set(hash::SHA1)});
  Put(src, "f", "one");
  Put(dst, "f", "two");
  // The contents differ but have equal sizes, and the hash sets share no kind, so nothing can
  // reveal the difference. The pair counts both as unchecked and as matching, and the check
  // returns no error.
  ASSERT_FALSE(CheckFn(sandbox_.ctx(), dst, src, checkIdentical, false));
  EXPECT_THAT(At(sandbox_, fs::LogLevelNotice),
              ::testing::ElementsAre("dst:: 0 differences found", "dst:: 1 hashes could not be checked",
                                     "dst:: 1 matching files"));
  EXPECT_EQ(src->Calls(memfs::Op::kHash) + dst->Calls(memfs::Op::kHash), 0);
}

TEST_F(CheckTest, SizeOnlyReadsNoHash) {
  fs::EditConfig()->SizeOnly = true;
  Put(src_, "f", "one");
  Put(dst_, "f", "two");
  // Both files hold three bytes, so the size test passes and the differing contents go unnoticed.
  ASSERT_FALSE(CheckFn(sandbox_.ctx(), dst_, src_, checkIdentical, false));
  EXPECT_EQ(src_->Calls(memfs::Op::kHash) + dst_->Calls(memfs::Op::kHash), 0);
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, "dst:: 1 matching files"));
}

TEST_F(CheckTest, PairComparisonStepsInOrder) {
  auto s = std::make_shared<testing::TestObject>(Put(src_, "f", "abc"));
  auto d = std::make_shared<testing::TestObject>(Put(dst_, "f", "abd"));
  int calls = 0;
  // This check function reports a difference every time, so the number of calls, not the result,
  // shows whether the size test or the function decided.
  checkMarch c(dst_, src_, [&](const Context&, const fs::ObjectPtr&, const fs::ObjectPtr&) {
    calls++;
    return CheckPair{true, false};
  }, false);

  // An unknown size on either side is never a size difference: the check function decides.
  for (auto [ssize, dsize] : {std::pair<int64_t, int64_t>{-1, 3}, {3, -1}, {-1, -1}}) {
    s->size = ssize;
    d->size = dsize;
    CheckPair r = c.checkIdentical(sandbox_.ctx(), d, s);
    EXPECT_TRUE(r.differ);
  }
  EXPECT_EQ(calls, 3);

  // Known sizes that differ: a difference before the check function, counted by the record too.
  s->size = 3;
  d->size = 4;
  CheckPair r = c.checkIdentical(sandbox_.ctx(), d, s);
  EXPECT_TRUE(r.differ);
  EXPECT_FALSE(r.noHash);
  EXPECT_EQ(calls, 3);
  // The three pairs of unknown size added no error to the statistics; this one comes from the size
  // difference alone.
  EXPECT_EQ(sandbox_.stats()->GetErrors(), 1);

  // --ignore-size lets the check function decide.
  fs::EditConfig()->IgnoreSize = true;
  c.checkIdentical(sandbox_.ctx(), d, s);
  EXPECT_EQ(calls, 4);
}

TEST_F(CheckTest, HashReadFailureIsADifference) {
  Put(src_, "f", "abc");
  Put(dst_, "f", "abc");
  // The contents are equal, so the failed hash read is the only thing that can make this pair
  // differ.
  dst_->InjectError(memfs::Op::kHash, errors::New("disk on fire"), -1);
  Error err = CheckFn(sandbox_.ctx(), dst_, src_, checkIdentical, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "1 differences found");
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelError, "f: Failed to calculate dst hash: disk on fire"));
}

TEST_F(CheckTest, PairsOfOneDirectoryAreComparedInParallel) {
  fs::EditConfig()->Checkers = 4;
  for (int i = 0; i < 16; i++) {
    Put(src_, "f" + std::to_string(i), "data");
    Put(dst_, "f" + std::to_string(i), "data");
  }
  // Each source hash waits (for at most a generous while) until another source hash is running.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  // Only source hashes are counted, so an overlap means that two pairs are being compared at once,
  // not the two sides of one pair.
  src_->SetHook([&](memfs::Op op, const std::string&) -> Error {
    if (op != memfs::Op::kHash) return Error();
    std::unique_lock<std::mutex> l(mu);
    running++;
    most = std::max(most, running);
    cv.notify_all();
    // Waiting releases the mutex, which lets another worker enter the hook. The condition tests
    // most, which never falls, because running may drop again before a waiter wakes. If the 16
    // pairs ran one after another, each wait would time out and the test would fail after about
    // 320 seconds instead of hanging.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return most >= 2; });
    running--;
    return Error();
  });
  ASSERT_FALSE(CheckFn(sandbox_.ctx(), dst_, src_, checkIdentical, false));
  EXPECT_GE(most, 2);
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, "dst:: 16 matching files"));
}

TEST_F(CheckTest, DownloadComparesTheBytes) {
  Put(src_, "same", testing::Data(200000));
  Put(dst_, "same", testing::Data(200000));
  std::string other = testing::Data(200000);
  // Flipping one bit keeps the size equal. Byte 150000 lies in the third block of 65536 bytes
  // (131072 to 196607), so the comparison must go on past two equal blocks to find it.
  other[150000] ^= 1;
  Put(src_, "changed", testing::Data(200000));
  Put(dst_, "changed", other);
  Error err = CheckDownload(sandbox_.ctx(), dst_, src_, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "1 differences found");
  EXPECT_EQ(src_->Calls(memfs::Op::kHash) + dst_->Calls(memfs::Op::kHash), 0);
  // The differing file is named, counted, and the summary agrees with the result.
  EXPECT_THAT(At(sandbox_, fs::LogLevelError), ::testing::ElementsAre("changed: contents differ"));
  EXPECT_EQ(sandbox_.counted(), 1);
  EXPECT_THAT(At(sandbox_, fs::LogLevelNotice), Contains("dst:: 1 differences found"));
  EXPECT_THAT(At(sandbox_, fs::LogLevelNotice), Contains("dst:: 1 matching files"));
  EXPECT_EQ(sandbox_.stats()->GetTransfers(), 4);  // both sides of both pairs
}

TEST_F(CheckTest, DownloadOpenFailureIsADifferenceWithoutHash) {
  Put(src_, "f", "abc");
  Put(dst_, "f", "abc");
  // The destination is opened first, so its transfer is already under way when the source fails to
  // open.
  src_->InjectError(memfs::Op::kOpen, errors::New("no such luck"), -1);
  Error err = CheckDownload(sandbox_.ctx(), dst_, src_, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "1 differences found");
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelError, R"(f: Failed to download: failed to open "f": no such luck)"))
      << sandbox_.Dump();
  EXPECT_THAT(At(sandbox_, fs::LogLevelNotice), Contains("dst:: 1 hashes could not be checked"));
  EXPECT_EQ(sandbox_.counted(), 1);
  // The destination's transfer was finished with the error.
  EXPECT_EQ(sandbox_.stats()->GetErrors(), 1);
}

TEST_F(CheckTest, DownloadOneWayPassesTheSwitch) {
  Put(src_, "a", "1");
  Put(dst_, "a", "1");
  Put(dst_, "extra", "e");
  // The extra file is the only difference between the remotes, so the two results can differ only
  // through the switch.
  EXPECT_FALSE(CheckDownload(sandbox_.ctx(), dst_, src_, true));
  EXPECT_TRUE(CheckDownload(sandbox_.ctx(), dst_, src_, false));
}

TEST(CheckEqualReadersTest, Cases) {
  // Exactly one comparison block, so in the boundary cases the first blocks are full and equal,
  // and the difference shows only when the next fill yields no bytes on one side and one on the
  // other.
  const std::string block = testing::Data(65536);
  struct Case {
    std::string name, a, b;
    bool differ;
  } cases[] = {
      {"both empty", "", "", false},
      {"equal", block + "tail", block + "tail", false},
      {"one ends at the block boundary", block, block + "x", true},
      {"the other ends at the block boundary", block + "x", block, true},
      {"last byte differs", block + "a", block + "b", true},
      {"shorter", "abc", "ab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io::StringReader b(c.b);
    // At 1000 bytes a read, a block takes 66 reads to fill. Comparing after a single read would
    // make equal streams look different.
    testing::ShortReader sa(std::make_unique<io::StringReader>(c.a), 1000);  // short reads fill up
    DifferResult r = CheckEqualReaders(sa, b);
    EXPECT_EQ(r.differ, c.differ);
    EXPECT_FALSE(r.err);
  }
  testutil::FailingReader bad("abc", errors::New("read failed"));
  io::StringReader good("abc");
  // The failing reader goes second and the first one ends normally, so the error returned must be
  // that of the second stream.
  DifferResult r = CheckEqualReaders(good, bad);
  EXPECT_TRUE(r.differ);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Message(), "read failed");
}

}  // namespace
}  // namespace zorvex::operations

/*
 * Runs the listing functions against small in-memory trees and compares the text, totals and error
 * counts they produce. MemFs brings a recursive listing of its own, while FixedFs is walked
 * directory by directory and returns preset sizes, digests and errors. Most comparisons sort the
 * output first, because a walk delivers directories in no fixed order. Depth, checkers and filter
 * are global settings that the functions read, so a test sets them before the call and the fixture
 * restores them afterwards.
 */
#include "fs/operations/listings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "fs/accounting/stats.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/operations/listings_testing.h"

namespace zorvex::operations {
namespace {

using testing::FixedFs;
using testing::FixedFsPtr;
using testing::FixedObjectPtr;
using testing::NewFixedFs;
using testing::SortedLines;
using Lines = std::vector<std::string>;

const Context ctx;

// The lines of text in their order.
Lines Split(const std::string& text) {
  // Text after the last line feed is dropped: "a\nb" gives just "a", so an unterminated final line
  // shows up as a missing one. Unlike SortedLines this keeps the order, which the hashing-ahead
  // test compares.
  Lines lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class ListingsPlainTest : public testing::ListingsTest {
 protected:
  // a.txt, b.bin, sub/c.txt, sub/deep/d.txt (contents = their paths) and the empty directory e.
  memfs::MemFsPtr MemTree() {
    auto f = memfs::New();
    for (std::string p : {"a.txt", "b.bin", "sub/c.txt", "sub/deep/d.txt"}) {
      // With the path as contents, sizes equal path lengths: 5, 5, 9 and 14 bytes. The sizes and
      // totals expected further down rest on this.
      EXPECT_TRUE(f->WriteObject(ctx, p, p, Time::Unix(1565442245, 123456789)).ok()) << p;
    }
    // An Error tests true when it holds a failure, so EXPECT_FALSE here and ASSERT_FALSE on the
    // listing calls mean success.
    EXPECT_FALSE(f->Mkdir(ctx, "e"));
    return f;
  }
};

TEST_F(ListingsPlainTest, ListAndCountSizes) {
  // Unknown sizes print as -1 and add nothing; wide sizes widen the column instead of being cut.
  FixedFsPtr f = NewFixedFs();
  f->AddObject("zero", 0);
  f->AddObject("unknown", -1);
  f->AddDir("d");
  f->AddObject("d/small", 5);
  f->AddObject("d/huge", 1234567890123);
  io::StringWriter out;
  ASSERT_FALSE(List(ctx, f, out));
  // Blanks sort before '-' and digits, so the padded lines come first and the 13-digit size, too
  // wide for the 9-character column, comes last.
  EXPECT_EQ(SortedLines(out.str()), (Lines{"        0 zero", "        5 d/small", "       -1 unknown",
                                            "1234567890123 d/huge"}));

  CountResult c = Count(ctx, f);
  EXPECT_FALSE(c.err);
  // The unknown size still counts as an object but not towards the bytes: 0 + 5 + 1234567890123 =
  // 1234567890128.
  EXPECT_EQ(c.objects, 4);
  EXPECT_EQ(c.bytes, 1234567890128);
}

TEST_F(ListingsPlainTest, MaxDepthAndFilterLimitWhatIsListed) {
  // memfs has its own recursive listing (used with no limit); a limit walks directory by directory.
  struct Case {
    int max_depth;
    Lines want;
    bool recursive_listing;  // served by the remote's own recursive listing
  };
  // Both -1 and 0 mean no limit here. Depth 1 is the root's own entries and depth 2 adds
  // sub/c.txt; sub/deep/d.txt sits at depth 3. The directory e is absent throughout because ListFn
  // hands over objects.
  const Case cases[] = {
      {-1, {"a.txt", "b.bin", "sub/c.txt", "sub/deep/d.txt"}, true},
      {0, {"a.txt", "b.bin", "sub/c.txt", "sub/deep/d.txt"}, true},
      {1, {"a.txt", "b.bin"}, false},
      {2, {"a.txt", "b.bin", "sub/c.txt"}, false},
  };
  auto f = MemTree();
  for (const Case& c : cases) {
    fs::EditConfig()->MaxDepth = c.max_depth;
    // Without the reset, the recursive calls of the first two cases would still be counted when
    // the limited cases expect none.
    f->ResetCalls();
    Lines got;
    ASSERT_FALSE(ListFn(ctx, f, [&](const fs::ObjectPtr& o) { got.push_back(o->Remote()); })) << c.max_depth;
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << "max depth " << c.max_depth;
    EXPECT_EQ(f->Calls(memfs::Op::kListR) > 0, c.recursive_listing) << "max depth " << c.max_depth;
  }

  // The loop leaves the depth at 2, which would hide sub/deep/d.txt from the filtered listings.
  fs::EditConfig()->MaxDepth = -1;
  filter::Opt opt;
  // One include rule shuts out whatever it does not match, so b.bin disappears. The pattern has no
  // leading slash and therefore matches in subdirectories too, leaving 5 + 9 + 14 = 28 bytes.
  opt.IncludeRule = {"*.txt"};
  UseFilter(opt);
  io::StringWriter ls, sums;
  ASSERT_FALSE(List(ctx, f, ls));
  EXPECT_EQ(SortedLines(ls.str()), (Lines{"        5 a.txt", "        9 sub/c.txt", "       14 sub/deep/d.txt"}));
  CountResult c = Count(ctx, f);
  EXPECT_EQ(c.objects, 3);
  EXPECT_EQ(c.bytes, 28);
  ASSERT_FALSE(HashLister(ctx, hash::MD5, f, sums));
  EXPECT_EQ(SortedLines(sums.str()).size(), 3u);
  EXPECT_EQ(sums.str().find("b.bin"), std::string::npos);
}

TEST_F(ListingsPlainTest, ListLongShowsLocalTimeWithNanosecondsAndCountsChecks) {
  FixedFsPtr f = NewFixedFs();
  f->AddObject("a", 5, Time::Unix(1565442245, 123456789));  // 2019-08-10T13:04:05.123456789Z
  f->AddObject("b", 12, Time::Unix(1565442245, 0));
  auto stats = accounting::NewStatsGroup("listings-lsl");
  io::StringWriter out;
  // The context names the stats group, so the checks land in the group read below and are not
  // mixed with those of other tests.
  ASSERT_FALSE(ListLong(accounting::WithStatsGroup(ctx, "listings-lsl"), f, out));
  // 13:04:05 UTC prints as 15:04:05 in the fixture's UTC+2 zone, and a zero fraction is still
  // written with nine digits.
  EXPECT_EQ(SortedLines(out.str()), (Lines{"        5 2019-08-10 15:04:05.123456789 a",
                                            "       12 2019-08-10 15:04:05.000000000 b"}));
  EXPECT_EQ(stats->GetChecks(), 2);
  EXPECT_EQ(stats->GetErrors(), 0);
}

TEST_F(ListingsPlainTest, ListDirDepthsAndColumns) {
  FixedFsPtr f = NewFixedFs();
  // One nanosecond short of the next second: the expected 15:04:05 shows that the fraction is cut
  // off, not rounded up.
  const Time t = Time::Unix(1565442245, 999999999);
  // Only this directory gets a size and an item count; the other two print -1 in both columns.
  f->AddDir("a", t)->SetSize(1234)->SetItems(3);
  f->AddDir("a/b", t);
  f->AddDir("a/b/c", t);
  f->AddObject("a/file", 1);
  struct Case {
    int max_depth;
    Lines want;
  };
  const std::string a = "        1234 2019-08-10 15:04:05         3 a";
  const std::string b = "          -1 2019-08-10 15:04:05        -1 a/b";
  const std::string c = "          -1 2019-08-10 15:04:05        -1 a/b/c";
  // Here -1 acts like 1 and shows the top level, unlike in ListFn, where it lifts the limit. Going
  // all the way down takes 0. The object a/file appears in no case.
  const Case cases[] = {{-1, {a}}, {1, {a}}, {2, {a, b}}, {0, {a, b, c}}};
  for (const Case& tc : cases) {
    fs::EditConfig()->MaxDepth = tc.max_depth;
    io::StringWriter out;
    ASSERT_FALSE(ListDir(ctx, f, out)) << tc.max_depth;
    EXPECT_EQ(SortedLines(out.str()), testing::Sorted(tc.want)) << "max depth " << tc.max_depth;
  }
}

TEST_F(ListingsPlainTest, HashListerTexts) {
  FixedFsPtr f = NewFixedFs();
  f->AddObject("good", 1)->sums[hash::MD5] = "0cc175b9c0f1b6a831c399e269772661";
  f->AddObject("empty", 1)->sums[hash::MD5] = "";
  f->AddObject("broken", 1)->errs[hash::MD5] = errors::New("disk on fire");
  // With no entry in sums or errs, Hash answers with ErrUnsupported.
  f->AddObject("unsupported", 1);
  f->AddObject("long", 1)->sums[hash::MD5] = std::string(40, 'f');
  auto stats = accounting::NewStatsGroup("listings-hash");
  io::StringWriter out;
  ASSERT_FALSE(HashLister(accounting::WithStatsGroup(ctx, "listings-hash"), hash::MD5, f, out));
  // Texts are right-aligned to 32 characters: ERROR follows 27 blanks and UNSUPPORTED 21. An empty
  // digest leaves the column blank, and the 40-character one is printed whole.
  EXPECT_EQ(SortedLines(out.str()), testing::Sorted({
                                        std::string(32, ' ') + "  empty",
                                        "0cc175b9c0f1b6a831c399e269772661  good",
                                        "                           ERROR  broken",
                                        "                     UNSUPPORTED  unsupported",
                                        std::string(40, 'f') + "  long",
                                    }));
  // The failed and the unsupported read each count an error; every object counts a check.
  EXPECT_EQ(stats->GetErrors(), 2);
  EXPECT_EQ(stats->GetChecks(), 5);
  const Lines log = LogLines();
  // The cause of a failed read goes to the debug log, while the listing shows just ERROR and the
  // call itself succeeds.
  EXPECT_NE(std::find(log.begin(), log.end(), "DEBUG broken: Failed to read MD5: disk on fire"), log.end());
}

TEST_F(ListingsPlainTest, HashListerKeepsTheListingOrderWhileHashingAhead) {
  // One directory is one batch in name order. The digests take unequal times, so reads done side
  // by side finish out of order; the lines must not.
  FixedFsPtr f = NewFixedFs();
  Lines want;
  for (int i = 0; i < 300; i++) {
    char name_buf[16];
    char sum_buf[40];
    // Zero padding makes name order equal creation order (f0009 before f0010), so want can be
    // filled in the same loop.
    std::snprintf(name_buf, sizeof name_buf, "f%04d", i);
    std::snprintf(sum_buf, sizeof sum_buf, "%032x", i * 7919);
    const std::string name = name_buf;
    const std::string sum = sum_buf;
    FixedObjectPtr o = f->AddObject(name, 1);
    o->sums[hash::MD5] = sum;
    // Hash looks in errs before sums, so the error wins although a digest is set as well.
    if (i % 17 == 0) o->errs[hash::MD5] = errors::New("unreadable");
    // Delays run from 0 to 1000 microseconds in a scrambled order: i = 2 gives 74 % 11 = 8, so
    // 800, and i = 3 gives 111 % 11 = 1, so 100. Side by side, f0003 can finish before f0002.
    o->hash_delay = std::chrono::microseconds((i * 37) % 11 * 100);
    want.push_back((i % 17 == 0 ? std::string(27, ' ') + "ERROR" : sum) + "  " + name);
  }
  for (int checkers : {1, 8}) {
    fs::EditConfig()->Checkers = checkers;
    io::StringWriter out;
    ASSERT_FALSE(HashLister(ctx, hash::MD5, f, out));
    // Compared unsorted, since sorting would hide the very mistake this test looks for.
    EXPECT_EQ(Split(out.str()), want) << "checkers " << checkers;
  }
}

TEST_F(ListingsPlainTest, HashListerOnRemoteWithoutTheKind) {
  // This remote offers SHA-1 alone, so an MD5 listing reports both objects as UNSUPPORTED and
  // counts two errors, yet returns none.
  auto f = memfs::New({.hashes = hash::SHA1});
  ASSERT_TRUE(f->WriteObject(ctx, "x", "x", Time::Unix(1)).ok());
  ASSERT_TRUE(f->WriteObject(ctx, "d/y", "y", Time::Unix(1)).ok());
  auto stats = accounting::NewStatsGroup("listings-nomd5");
  io::StringWriter out;
  ASSERT_FALSE(HashLister(accounting::WithStatsGroup(ctx, "listings-nomd5"), hash::MD5, f, out));
  EXPECT_EQ(SortedLines(out.str()), (Lines{"                     UNSUPPORTED  d/y",
                                            "                     UNSUPPORTED  x"}));
  EXPECT_EQ(stats->GetErrors(), 2);

  io::StringWriter sha1;
  ASSERT_FALSE(HashLister(ctx, hash::SHA1, f, sha1));
  // Sorted lines start with the digest, so x now comes before d/y.
  EXPECT_EQ(SortedLines(sha1.str()), (Lines{"11f6ad8ec52a2984abaafd7c3b516503785c2072  x",
                                             "95cb0bfd2977c761298d9624e4b4d4c72a39974a  d/y"}));
}

TEST_F(ListingsPlainTest, ListingErrorsAreReturnedAfterWhatWasPrinted) {
  FixedFsPtr f = NewFixedFs();
  f->AddObject("top", 1);
  f->AddDir("bad");
  f->AddObject("bad/hidden", 1);
  // Only listing "bad" fails; the root still lists, so "top" is printed before the error is
  // returned.
  f->list_errs["bad"] = errors::New("permission denied");
  io::StringWriter out;
  Error err = List(ctx, f, out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "permission denied");
  EXPECT_EQ(out.str(), "        1 top\n");

  CountResult c = Count(ctx, f);
  EXPECT_TRUE(c.err);
  EXPECT_EQ(c.objects, 1);  // totals so far come back with the error
  EXPECT_EQ(c.bytes, 1);

  // The root directory was not created, so the first listing already fails.
  auto missing = memfs::New({.root = "nowhere"});
  EXPECT_EQ(List(ctx, missing, out), fs::ErrorDirNotFound());
}

// A writer that fails the test when two writes overlap.
class OverlapWriter : public io::Writer {
 public:
  io::IoResult Write(std::span<const std::byte> p) override {
    // fetch_add returns the count before the addition; anything but 0 means another thread is
    // still inside Write. The sleep keeps each write open long enough for an overlap to be
    // noticed.
    if (active_.fetch_add(1) != 0) overlapped_ = true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    text_.append(reinterpret_cast<const char*>(p.data()), p.size());
    active_.fetch_sub(1);
    return {p.size(), Error()};
  }
  std::atomic<int> active_{0};
  std::atomic<bool> overlapped_{false};
  std::string text_;
};

TEST_F(ListingsPlainTest, SyncFprintfSerialisesWholeLines) {
  OverlapWriter w;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // t is copied because the loop goes on changing it; w can be a reference because it outlives
    // the joined threads.
    threads.emplace_back([&w, t] {
      for (int i = 0; i < 25; i++) syncFprintf(w, "%9d %s\n", t, "line");
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(w.overlapped_);
  // 4 threads with 25 lines each make 100.
  EXPECT_EQ(SortedLines(w.text_).size(), 100u);
  EXPECT_EQ(SortedLines(w.text_).front(), "        0 line");
}

}  // namespace
}  // namespace zorvex::operations

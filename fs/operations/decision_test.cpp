/*
 * Exercises the transfer decision against in-memory remotes, with the settings, the log and the
 * error count reached through a sandbox. The tables state only what departs from a matching pair,
 * then compare the answer, a log line and what became of the destination. Separate tests pin down
 * the edge of the time window, the repair or removal of a destination whose content matches but
 * whose time does not, and the cases where hashes are missing or fail. Settings must be edited
 * after the sandbox is built and before the call under test.
 */
#include "fs/operations/decision.h"

#include <gtest/gtest.h>

#include "fs/errors.h"
#include "fs/operations/test_helpers.h"

namespace zorvex::operations {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::kT1;
using testing::Put;
using testing::TestFs;
using testing::TestObject;

// The defaults give every remote MD5 and SHA1 and a precision of 1ns, which is why the expected
// log lines speak of a 1ns window. Tests narrow the hash set to control which kind two remotes
// share.
memfs::MemFsPtr Remote(const std::string& name, hash::Set hashes = hash::Set(hash::MD5.value() | hash::SHA1.value()),
                       nanoseconds precision = nanoseconds(1)) {
  return memfs::New({.name = name, .precision = precision, .hashes = hashes});
}

// A size of -1 stands for unknown and must not count as a difference, on either side.
TEST(DecisionTest, SizeDiffers) {
  testing::Sandbox sandbox;
  auto f = Remote("f");
  struct Case {
    int64_t src, dst;
    bool ignore_size;
    bool want;
  } cases[] = {
      {3, 4, false, true}, {4, 4, false, false}, {-1, 4, false, false}, {3, -1, false, false}, {3, 4, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.src << " vs " << c.dst << " ignore-size " << c.ignore_size);
    // Assigned in every pass, not only when true, because one sandbox serves the whole table.
    fs::EditConfig()->IgnoreSize = c.ignore_size;
    // The stored contents are 3 and 4 bytes long in every pass, and the reported sizes are then
    // overridden. The 4 against 4 case therefore gives false although the contents differ, so the
    // answer rests on the reported sizes.
    TestObject src(Put(f, "a", "abc"));
    TestObject dst(Put(f, "b", "abcd"));
    src.size = c.src;
    dst.size = c.dst;
    EXPECT_EQ(sizeDiffers(src, dst), c.want);
  }
}

// One pair for NeedTransfer: the source and destination contents and times, and how the
// destination's remote keeps times.
struct Pair {
  // The defaults describe two identical files, so a case names only the fields that matter to it.
  // An empty dst means that the destination has no object at all.
  std::string src = "abc";
  Time src_time = kT1;
  std::optional<std::string> dst = "abc";
  Time dst_time = kT1;
  bool dst_no_modtime = false;  // the destination's remote keeps no times
  // Overrides the size the source reports when set; -1 makes it unknown while the content stays 3
  // bytes long.
  std::optional<int64_t> src_size;
};

struct PairCase {
  std::string name;
  std::function<void(fs::ConfigInfo&)> set;
  Pair pair;
  bool want;
  // Checking the reason as well as the answer tells apart modes that give the same result by
  // different routes.
  std::string log;  // a DEBUG line that must appear
};

TEST(DecisionTest, NeedTransferModes) {
  auto none = [](fs::ConfigInfo&) {};
  auto update = [](fs::ConfigInfo& c) { c.UpdateOlder = true; };
  const Time later = kT1.Add(std::chrono::seconds(1));
  // Half a second lies outside a 1ns window but inside a 1s one. With a destination that keeps no
  // times, the update case must therefore compare sizes (3 against 4) and transfer, instead of
  // skipping the destination as newer.
  const Time half = kT1.Add(milliseconds(500));
  const std::vector<PairCase> cases = {
      {"no destination", none, {.dst = std::nullopt}, true, "Couldn't find file - need to transfer"},
      {"ignore existing", [](fs::ConfigInfo& c) { c.IgnoreExisting = true; }, {.dst = "different"}, false,
       "Destination exists, skipping"},
      {"ignore times", [](fs::ConfigInfo& c) { c.IgnoreTimes = true; }, {}, true,
       "Transferring unconditionally as --ignore-times is in use"},
      {"update newer", update, {.dst = "longer content", .dst_time = later}, false,
       "Destination is newer than source, skipping"},
      {"update same time same size", update, {.dst = "xyz"}, false,
       "Destination mod time is within 1ns of source and sizes identical, skipping"},
      {"update same time other size", update, {.dst = "abcd"}, true,
       "Destination mod time is within 1ns of source but sizes differ, transferring"},
      {"update older", update, {.src_time = later}, true, "Destination is older than source, transferring"},
      {"update no times: window 1s", update, {.dst = "abcd", .dst_time = half, .dst_no_modtime = true}, true,
       "Destination mod time is within 1s of source but sizes differ, transferring"},
      {"update ignore size", [](fs::ConfigInfo& c) { c.UpdateOlder = c.IgnoreSize = true; }, {.dst = "abcd"}, false,
       "sizes identical, skipping"},
      {"same size and time", none, {}, false,
       "Size and modification time the same (differ by 0s, within tolerance 1ns)"},
      {"sizes differ", none, {.dst = "abcd"}, true, "Sizes differ (src 3 vs dst 4)"},
      {"unknown source size", none, {.dst = "abcd", .src_size = -1}, false, "Unchanged skipping"},
      {"times differ, contents differ", none, {.dst = "xyz", .dst_time = kT1.Add(nanoseconds(1))}, true,
       "MD5 differ"},
      {"no times kept: equal sizes suffice", none, {.dst = "xyz", .dst_time = later, .dst_no_modtime = true}, false,
       "Sizes identical"},
      {"size only", [](fs::ConfigInfo& c) { c.SizeOnly = true; }, {.dst = "xyz", .dst_time = later}, false,
       "Sizes identical"},
      {"checksum differs", [](fs::ConfigInfo& c) { c.CheckSum = true; }, {.dst = "xyz"}, true, "MD5 differ"},
      {"checksum same", [](fs::ConfigInfo& c) { c.CheckSum = true; }, {.dst_time = later}, false,
       "Size and MD5 of src and dst objects identical"},
  };
  for (const PairCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Sandbox sandbox;
    c.set(*fs::EditConfig());
    auto fsrc = Remote("src");
    auto fdst = Remote("dst");
    // Stands in as the remote of the destination object when a case wants no time support. The
    // object itself is still stored in fdst, so its time can be read back at the end of the pass.
    auto no_times = Remote("dst", hash::Set(hash::MD5.value() | hash::SHA1.value()), fs::ModTimeNotSupported);
    auto src = std::make_shared<TestObject>(Put(fsrc, "file", c.pair.src, c.pair.src_time));
    src->size = c.pair.src_size;
    fs::ObjectPtr dst;
    if (c.pair.dst) {
      dst = std::make_shared<TestObject>(Put(fdst, "file", *c.pair.dst, c.pair.dst_time),
                                         c.pair.dst_no_modtime ? fs::InfoPtr(no_times) : nullptr);
    }
    // The destination comes first and the source second, the reverse of equal and CheckHashes.
    EXPECT_EQ(NeedTransfer(sandbox.ctx(), dst, src), c.want) << sandbox.Dump();
    EXPECT_TRUE(sandbox.Logged(fs::LogLevelDebug, c.log)) << sandbox.Dump();
    // Only the default mode may touch the destination's time, and only for equal contents.
    if (dst) { EXPECT_EQ(dst->ModTime(sandbox.ctx()), c.pair.dst_time); }
  }
}

TEST(DecisionTest, DefaultWindowIsExclusive) {
  testing::Sandbox sandbox;
  auto fsrc = Remote("src");
  auto fdst = Remote("dst");
  // |dt| equal to the window counts as different; equal contents then repair the time.
  for (nanoseconds d : {nanoseconds(1), nanoseconds(-1)}) {
    // Both files are written again in each pass, since the first pass has already changed the
    // destination's time.
    auto src = Put(fsrc, "file", "abc", kT1);
    auto dst = Put(fdst, "file", "abc", kT1.Add(d));
    EXPECT_FALSE(NeedTransfer(sandbox.ctx(), dst, src));
    EXPECT_EQ(dst->ModTime(sandbox.ctx()), kT1);
  }
  // One update for each direction, so a destination that is 1ns older is repaired just like one
  // that is 1ns newer.
  EXPECT_EQ(sandbox.Count(fs::LogLevelInfo, "Updated modification time in destination"), 2);
  // This line comes from the first pass, where the destination is 1ns later: the source time is
  // printed first, then the destination time.
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelDebug, "Modification times differ by 1ns: 2020-09-13 12:26:40 +0000 UTC, "
                                                "2020-09-13 12:26:40.000000001 +0000 UTC"));
}

// The contents are the same and the times are kT1 and kT2, so each row reaches the point where
// only the time needs fixing. The rows then vary the settings or the error returned when the time
// is set.
TEST(DecisionTest, EqualContentDifferentTimes) {
  struct Case {
    std::string name;
    std::function<void(fs::ConfigInfo&)> set;
    Error set_mod_time_err;
    bool want_transfer;
    bool want_time_set;
    // False only where the remote can set times just by deleting and no backup directory is set:
    // the old object is then removed before the transfer.
    bool want_dst_kept;
    fs::LogLevel level;
    std::string log;
  };
  // Differs from the two errors that mean a time cannot be set. Those ask for a transfer, while
  // this one is logged and counted and the file still passes as unchanged.
  const Error broken = errors::New("clock broken");
  auto none = [](fs::ConfigInfo&) {};
  const std::vector<Case> cases = {
      {"repaired", none, Error(), false, true, true, fs::LogLevelInfo, "Updated modification time in destination"},
      {"dry run", [](fs::ConfigInfo& c) { c.DryRun = true; }, Error(), false, false, true, fs::LogLevelNotice,
       "Not updating modification time as --dry-run"},
      {"no update modtime", [](fs::ConfigInfo& c) { c.NoUpdateModTime = true; }, Error(), false, false, true,
       fs::LogLevelDebug, "Unchanged skipping"},
      {"immutable", [](fs::ConfigInfo& c) { c.Immutable = true; }, Error(), true, false, true, fs::LogLevelError,
       "StartedAt mismatch between immutable objects"},
      {"can't set", none, fs::ErrorCantSetModTime(), true, false, true, fs::LogLevelDebug,
       "src and dst identical but can't set mod time without re-uploading"},
      {"only by deleting", none, fs::ErrorCantSetModTimeWithoutDelete(), true, false, false, fs::LogLevelDebug,
       "src and dst identical but can't set mod time without deleting and re-uploading"},
      {"only by deleting, backup dir", [](fs::ConfigInfo& c) { c.BackupDir = "backup:"; },
       fs::ErrorCantSetModTimeWithoutDelete(), true, false, true, fs::LogLevelDebug,
       "can't set mod time without deleting and re-uploading"},
      {"other error", none, broken, false, false, true, fs::LogLevelError, "Failed to set modification time: clock broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Sandbox sandbox;
    c.set(*fs::EditConfig());
    auto fsrc = Remote("src");
    auto inner = Remote("dst");
    // The wrapper supplies the error, while inner holds the data, so the content check below can
    // look at the store directly.
    auto fdst = TestFs::Make(inner, {.set_mod_time_err = c.set_mod_time_err});
    auto src = Put(fsrc, "file", "same", kT1);
    auto dst = fdst->Wrap(Put(inner, "file", "same", testing::kT2));
    EXPECT_EQ(NeedTransfer(sandbox.ctx(), dst, src), c.want_transfer) << sandbox.Dump();
    EXPECT_TRUE(sandbox.Logged(c.level, c.log)) << sandbox.Dump();
    EXPECT_EQ(dst->ModTime(sandbox.ctx()) == kT1, c.want_time_set);
    EXPECT_EQ(testing::Content(inner, "file") == "same", c.want_dst_kept);
    // The immutable row also logs at ERROR, yet it is not expected to add to the count.
    EXPECT_EQ(sandbox.counted(), c.name == "other error" ? 1 : 0);
  }
}

TEST(DecisionTest, ChecksumWithoutCommonHashFallsBackToSize) {
  testing::Sandbox sandbox;
  fs::EditConfig()->CheckSum = true;
  // One remote has only MD5 and the other only SHA1, so their intersection is empty.
  auto fsrc = Remote("src", hash::MD5);
  auto fdst = Remote("dst", hash::SHA1);
  const std::string notice = "--checksum is in use but the source and destination have no hashes in common; "
                             "falling back to --size-only";
  // The contents differ but are both 3 bytes long, so after the fall back to sizes neither file is
  // transferred.
  for (const char* name : {"a", "b"}) {
    EXPECT_FALSE(NeedTransfer(sandbox.ctx(), Put(fdst, name, "xyz"), Put(fsrc, name, "abc")));
  }
  EXPECT_TRUE(NeedTransfer(sandbox.ctx(), Put(fdst, "c", "abcd"), Put(fsrc, "c", "abc")));
  // A destination that cannot supply its hash counts the same.
  auto inner = Remote("dst");
  auto empty = TestFs::Make(inner, {.empty_hashes = true});
  EXPECT_FALSE(NeedTransfer(sandbox.ctx(), empty->Wrap(Put(inner, "d", "xyz")), Put(Remote("src"), "d", "abc")));
  EXPECT_EQ(sandbox.Count(fs::LogLevelNotice, notice), 1) << sandbox.Dump();
  // The three lines belong to a, b and d; file c is 3 bytes against 4 and never gets as far as
  // identical sizes.
  EXPECT_EQ(sandbox.Count(fs::LogLevelDebug, "Size of src and dst objects identical"), 3);
}

TEST(DecisionTest, HashesThatCannotBeComparedMakeDifferentTimesAChange) {
  testing::Sandbox sandbox;
  auto fsrc = Remote("src");
  // An empty destination hash: nothing proves the contents equal, so the file is transferred and
  // its time left alone.
  auto inner = Remote("dst");
  auto empty = TestFs::Make(inner, {.empty_hashes = true});
  auto dst = empty->Wrap(Put(inner, "file", "same", testing::kT2));
  EXPECT_TRUE(NeedTransfer(sandbox.ctx(), dst, Put(fsrc, "file", "same", kT1)));
  EXPECT_EQ(dst->ModTime(sandbox.ctx()), testing::kT2);

  // A hash that fails: counted, logged, and the pair counts as different.
  auto fdst = Remote("dst");
  auto dst2 = Put(fdst, "file", "same", testing::kT2);
  // The failure is placed on the destination's remote, so the log must name the dst side.
  fdst->InjectError(memfs::Op::kHash, errors::New("hash service down"), 1);
  EXPECT_TRUE(NeedTransfer(sandbox.ctx(), dst2, Put(fsrc, "file", "same", kT1)));
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelError, "Failed to calculate dst hash: hash service down"));
  // Still one after both halves of the test, so the empty hash in the first half was not counted
  // as an error.
  EXPECT_EQ(sandbox.counted(), 1);
  EXPECT_EQ(dst2->ModTime(sandbox.ctx()), testing::kT2);
}

TEST(DecisionTest, CheckHashes) {
  testing::Sandbox sandbox;
  auto a = Remote("a");
  // The default remote has MD5 and SHA1, this one SHA1 and CRC32, so SHA1 is the only kind both
  // can supply.
  auto b = Remote("b", hash::Set(hash::SHA1.value() | hash::CRC32.value()));
  // The common hash is the lowest of the intersection.
  HashCheck same = CheckHashes(sandbox.ctx(), *Put(a, "x", "data"), *Put(b, "x", "data"));
  EXPECT_TRUE(same.equal);
  EXPECT_EQ(same.ht, hash::SHA1);
  // The two texts have the same length, so only the hash can tell them apart.
  HashCheck differ = CheckHashes(sandbox.ctx(), *Put(a, "y", "data"), *Put(b, "y", "date"));
  EXPECT_FALSE(differ.equal);
  EXPECT_EQ(differ.ht, hash::SHA1);
  EXPECT_FALSE(differ.err);

  a->InjectError(memfs::Op::kHash, errors::New("src broken"), 1);
  HashValues failed = checkHashes(sandbox.ctx(), *Put(a, "z", "data"), *Put(b, "z", "data"), hash::SHA1);
  EXPECT_FALSE(failed.equal);
  EXPECT_EQ(failed.err.Message(), "src broken");
  EXPECT_TRUE(sandbox.Logged(fs::LogLevelError, "Failed to calculate src hash: src broken"));
}

TEST(DecisionTest, LongTimeString) {
  // The half second prints as .5 without trailing zeros. An offset of -5400 seconds is minus one
  // and a half hours, so 12:26 becomes 10:56, and the offset appears a second time where UTC would
  // have its name.
  const Time t = Time::Unix(1600000000, 500000000);
  EXPECT_EQ(LongTimeString(t.In(0)), "2020-09-13 12:26:40.5 +0000 UTC");
  EXPECT_EQ(LongTimeString(t.In(-5400)), "2020-09-13 10:56:40.5 -0130 -0130");
}

}  // namespace
}  // namespace zorvex::operations

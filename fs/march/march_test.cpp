/*
 * Tests the walk that compares a source tree with a destination tree, first through matchListings
 * on listings built by hand, then through full March runs over in-memory remotes. In the full runs
 * a Recorder is the callback: it writes down each call as a string, and its return value tells the
 * walk whether to go down into a directory. MarchTest saves the process-wide config, filter, error
 * counter and log printer before a test and restores them after it, so tests can change them
 * freely. MarchRunTest runs its tests twice, with UseListR off and on, and expects the same
 * callbacks either way. Expectations ignore order except where the order is the point or there is
 * a single result.
 */
#include "fs/march/march.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"

namespace zorvex::march {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The cancellation tests derive their own context from this one and cancel only that.
const Context ctx;

// Returns copies of one Error made on first use and kept for the life of the process, so a test
// can compare what a run returned with Boom().
Error Boom() {
  static const Error* e = new Error(errors::New("boom"));
  return *e;
}

// A listing entry that is only a name: "d name" makes a directory, anything else an object.
class NameObject final : public fs::Object {
 public:
  explicit NameObject(std::string remote) : remote_(std::move(remote)) {}
  Time ModTime(const Context&) override { return Time::Unix(0); }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return 0; }
  std::string String() const override { return remote_; }
  fs::InfoPtr Fs() const override { return nullptr; }
  Result<std::string> Hash(const Context&, hash::Type) override { return std::string(); }
  bool Storable() const override { return true; }
  // There is no content behind the name, so calls that would read or change it fail. Matching
  // needs only the name and the kind of entry.
  Result<fs::ReadCloserPtr> Open(const Context&, const fs::OpenOptions&) override { return Boom(); }
  Error Remove(const Context&) override { return Boom(); }
  Error SetModTime(const Context&, Time) override { return Boom(); }
  Error Update(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return Boom();
  }

 private:
  std::string remote_;
};

// Keeps the order of names, which lets a case choose which of two duplicates is listed first. "d
// c" becomes a directory called "c", as the first two characters are cut off.
fs::DirEntries Entries(const std::vector<std::string>& names) {
  fs::DirEntries out;
  for (const auto& s : names) {
    if (s.starts_with("d ")) {
      out.push_back(fs::NewDir(s.substr(2), Time()));
    } else {
      out.push_back(std::make_shared<NameObject>(s));
    }
  }
  return out;
}

// The reverse of Entries: a directory b comes back as "d b", so expected lists use the same
// notation as the input.
std::vector<std::string> Paths(const fs::DirEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back((fs::DirEntryType(e) == "directory" ? "d " : "") + e->Remote());
  return out;
}

// Writes the source name first, the opposite of Recorder::Match, and does not mark directories: a
// pair of directories c reads "c=c".
std::vector<std::string> Pairs(const std::vector<matchPair>& pairs) {
  std::vector<std::string> out;
  for (const auto& p : pairs) out.push_back(p.src->Remote() + "=" + p.dst->Remote());
  return out;
}

// Settings, filter, error counter and log the tests change, restored afterwards.
class MarchTest : public ::testing::Test {
 protected:
  // Subclasses that change settings must call this first, so that the untouched values are the
  // ones saved.
  void SetUp() override {
    saved_config_ = *fs::GetConfig();
    saved_filter_ = filter::ActiveFilter();
    saved_count_ = fs::CountError;
    // Workers may log at the same time, so the list needs the lock. Each line is stored as the
    // level, a space and the text, for example "NOTICE b: Duplicate directory ...".
    saved_log_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(level.String() + " " + std::string(text));
    });
    fs::CountError = [this](const Error&) { errors_counted_++; };
  }
  // The log printer and the error counter hold lambdas that capture this fixture, so both must be
  // replaced before it is destroyed.
  void TearDown() override {
    fs::SetLogPrint(saved_log_);
    fs::CountError = saved_count_;
    filter::SetActiveFilter(saved_filter_);
    fs::SetConfig(saved_config_);
  }

  // Call it before RunMarch, which reads the active filter. A failing ASSERT_TRUE only leaves this
  // helper: the test is marked as failed and the earlier filter stays active.
  void UseFilter(const filter::Opt& opt) {
    auto f = filter::NewFilter(opt);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    filter::SetActiveFilter(*f);
  }

  // Returns a copy made under the lock, so the caller can inspect it without holding log_mu_.
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  // Parent directories need no Mkdir: after writing "both/deep/b" the walk reports both and
  // both/deep as directories too.
  static void Write(const memfs::MemFsPtr& f, std::initializer_list<const char*> paths) {
    for (const char* p : paths) ASSERT_TRUE(f->WriteObject(ctx, p, p, Time::Unix(1000)).ok()) << p;
  }

  // Atomic because the counter can be called from several workers at once.
  std::atomic<int> errors_counted_{0};

 private:
  fs::ConfigInfo saved_config_;
  std::shared_ptr<filter::Filter> saved_filter_;
  fs::CountErrorFunc saved_count_;
  fs::LogPrintFunc saved_log_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Records every callback as "src x", "dst x" or "match dstpath|srcpath"; descends into every
// directory unless told otherwise.
class Recorder : public Marcher {
 public:
  bool SrcOnly(const fs::DirEntryPtr& src) override { return Record("src " + src->Remote(), src); }
  bool DstOnly(const fs::DirEntryPtr& dst) override { return Record("dst " + dst->Remote(), dst); }
  // Puts the destination first, so "match dir|Dir" means dir on the destination and Dir on the
  // source. Testing src alone for being a directory is enough, since a file and a directory are
  // not paired.
  bool Match(const Context&, const fs::DirEntryPtr& dst, const fs::DirEntryPtr& src) override {
    return Record("match " + dst->Remote() + "|" + src->Remote(), src);
  }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  bool descend = true;
  // Called on the worker's own thread, possibly by several at once, so whatever it touches must be
  // atomic or locked.
  std::function<void(const std::string&)> on_call;

 private:
  // The inner block releases the lock before on_call runs, so the hook may call Calls() or take
  // its time without blocking other workers. The result is true only for a directory while descend
  // is set; for a file it is false.
  bool Record(const std::string& what, const fs::DirEntryPtr& e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(what);
    }
    if (on_call) on_call(what);
    return descend && dynamic_cast<fs::Directory*>(e.get()) != nullptr;
  }

  std::mutex mu_;
  std::vector<std::string> calls_;
};

TEST_F(MarchTest, MatchListingsTable) {
  // These two lists mirror what March chooses itself: normalisation alone, or normalisation
  // followed by lower-casing.
  const std::vector<matchTransformFn> nfc{NormalizeNFC};
  const std::vector<matchTransformFn> nfc_lower{NormalizeNFC, ToLower};
  struct Case {
    const char* name;
    std::vector<std::string> src, dst;
    bool lower;
    std::vector<std::string> src_only, dst_only, pairs;
  };
  // Entries pair when their transformed names and their kinds both agree. "e\xcc\x81" is e plus a
  // combining accent, which NFC composes to "\xc3\xa9", so the two spellings pair. Among
  // duplicates the survivor depends on the name and not on the listing order: "a.txt" is listed
  // before "A.txt", yet "A.txt" is kept, as 'A' sorts before 'a'. File "A" and directory "a" share
  // a folded name but are not duplicates, so only the directory pairs with directory "A".
  const std::vector<Case> cases = {
      {"identical", {"b", "a", "d c"}, {"a", "d c", "b"}, false, {}, {}, {"c=c", "a=a", "b=b"}},
      {"case differs, case-sensitive", {"A.txt"}, {"a.txt"}, false, {"A.txt"}, {"a.txt"}, {}},
      {"case differs, lower-cased", {"A.txt"}, {"a.txt"}, true, {}, {}, {"A.txt=a.txt"}},
      {"combining accent against precomposed", {"e\xcc\x81t\xc3\xa9"}, {"\xc3\xa9t\xc3\xa9"}, false, {}, {},
       {"e\xcc\x81t\xc3\xa9=\xc3\xa9t\xc3\xa9"}},
      {"non-ASCII case folded", {"\xc3\x89T\xc3\x89"}, {"\xc3\xa9t\xc3\xa9"}, true, {}, {},
       {"\xc3\x89T\xc3\x89=\xc3\xa9t\xc3\xa9"}},
      {"file against directory", {"x"}, {"d x"}, false, {"x"}, {"d x"}, {}},
      {"directory against file", {"d x"}, {"x"}, false, {"d x"}, {"x"}, {}},
      {"duplicates on source under lower-casing", {"a.txt", "A.txt"}, {}, true, {"A.txt"}, {}, {}},
      {"duplicate source pairs its first", {"a.txt", "A.txt"}, {"a.TXT"}, true, {}, {}, {"A.txt=a.TXT"}},
      {"duplicates on destination", {}, {"X", "x"}, true, {}, {"X"}, {}},
      {"file and directory folding together", {"A", "d a"}, {"d A"}, true, {"A"}, {}, {"a=A"}},
      {"invalid UTF-8 kept as bytes", {"\xff"}, {"\xff"}, true, {}, {}, {"\xff=\xff"}},
      {"interleaved", {"a", "c", "e"}, {"b", "c", "d"}, false, {"a", "e"}, {"b", "d"}, {"c=c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transforms only affect the comparison. Results carry the names as listed, hence a pair
    // such as "A.txt=a.txt".
    auto m = matchListings(Entries(c.src), Entries(c.dst), c.lower ? nfc_lower : nfc);
    EXPECT_THAT(Paths(m.srcOnly), UnorderedElementsAreArray(c.src_only));
    EXPECT_THAT(Paths(m.dstOnly), UnorderedElementsAreArray(c.dst_only));
    EXPECT_THAT(Pairs(m.matches), UnorderedElementsAreArray(c.pairs));
  }
}

TEST_F(MarchTest, DuplicateIsReportedAtNotice) {
  // Both names fold to "a.txt" and both directories to "b", so one of each is dropped. The notice
  // names the dropped entry, a.txt or b, and says whether it was an object or a directory.
  auto m = matchListings(Entries({"a.txt", "A.txt", "d b", "d B"}), {}, {NormalizeNFC, ToLower});
  EXPECT_THAT(Paths(m.srcOnly), ElementsAre("A.txt", "d B"));
  EXPECT_THAT(LogLines(), UnorderedElementsAre("NOTICE a.txt: Duplicate object found in source - ignoring",
                                               "NOTICE b: Duplicate directory found in source - ignoring"));
}

// Lower-casing is added when the destination ignores case or IgnoreCaseSync is set. Of the four
// combinations only false with false leaves the single normalising transform.
TEST_F(MarchTest, TransformsFollowTheDestination) {
  auto src = memfs::New();
  Recorder r;
  for (bool ci : {false, true}) {
    for (bool ignore_case : {false, true}) {
      auto dst = memfs::New({.case_insensitive = ci});
      fs::EditConfig()->IgnoreCaseSync = ignore_case;
      March m;
      m.Ctx = ctx;
      m.Fdst = dst;
      m.Fsrc = src;
      m.Callback = &r;
      // Calls init directly instead of Run, so the choice of transforms is checked without a walk.
      m.init();
      EXPECT_EQ(m.transforms().size(), (ci || ignore_case) ? 2u : 1u) << ci << ignore_case;
    }
  }
}

class MarchRunTest : public MarchTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // The base must save the config before the next line edits it. In the other order the changed
    // UseListR would be saved and would leak into later tests.
    MarchTest::SetUp();
    fs::EditConfig()->UseListR = GetParam();
  }

  Error RunMarch(const memfs::MemFsPtr& dst, const memfs::MemFsPtr& src, Recorder& r, bool no_traverse = false,
                 const Context& c = ctx) {
    March m;
    m.Ctx = c;
    m.Fdst = dst;
    m.Fsrc = src;
    m.NoTraverse = no_traverse;
    // Ties the destination's treatment to the active filter: with DeleteExcluded set, entries the
    // filter would hide are still reported there.
    m.DstIncludeAll = filter::ActiveFilter()->Opt.DeleteExcluded;
    m.Callback = &r;
    return m.Run();
  }
};

TEST_P(MarchRunTest, ReportsEveryEntryOnce) {
  auto src = memfs::New();
  auto dst = memfs::New();
  Write(src, {"same.txt", "src.txt", "both/a", "both/deep/b", "srcdir/c", "srcdir/sub/d", "x"});
  Write(dst, {"same.txt", "dst.txt", "both/a", "both/deep/e", "dstdir/f", "dstdir/sub/g"});
  // An Error converts to true on failure, so ASSERT_FALSE means the directory was made. x is now a
  // file on the source and a directory here, which must give "src x" and "dst x" and no pair.
  ASSERT_FALSE(dst->Mkdir(ctx, "x"));
  // No object lies below this directory, so the listing has to report it in its own right, in the
  // recursive mode as well.
  ASSERT_FALSE(src->Mkdir(ctx, "emptysrc"));
  Recorder r;
  EXPECT_FALSE(RunMarch(dst, src, r));
  EXPECT_THAT(r.Calls(), UnorderedElementsAre(
                             "match same.txt|same.txt", "src src.txt", "dst dst.txt", "match both|both",
                             "match both/a|both/a", "match both/deep|both/deep", "src both/deep/b",
                             "dst both/deep/e", "src srcdir", "src srcdir/c", "src srcdir/sub", "src srcdir/sub/d",
                             "dst dstdir", "dst dstdir/f", "dst dstdir/sub", "dst dstdir/sub/g", "src x", "dst x",
                             "src emptysrc"));
}

TEST_P(MarchRunTest, CallbackOrderWithinADirectory) {
  // With a single worker the callbacks arrive one after another, which is what allows the exact
  // order to be checked below.
  fs::EditConfig()->Checkers = 1;
  auto src = memfs::New();
  auto dst = memfs::New();
  Write(src, {"b", "x"});
  Write(dst, {"a", "b"});
  ASSERT_FALSE(dst->Mkdir(ctx, "x"));
  Recorder r;
  EXPECT_FALSE(RunMarch(dst, src, r));
  // Source-only entries first, then destination-only, then pairs; the directory x is
  // destination-only, the file x source-only.
  EXPECT_THAT(r.Calls(), ElementsAre("src x", "dst a", "dst x", "match b|b"));
}

TEST_P(MarchRunTest, CaseInsensitiveDestinationPairsAcrossCase) {
  auto src = memfs::New();
  auto dst = memfs::New({.case_insensitive = true});
  Write(src, {"Dir/A.txt"});
  Write(dst, {"dir/a.txt"});
  Recorder r;
  EXPECT_FALSE(RunMarch(dst, src, r));
  // Each side keeps its own spelling all the way down: the source file is still Dir/A.txt although
  // its parent was paired with dir.
  EXPECT_THAT(r.Calls(), UnorderedElementsAre("match dir|Dir", "match dir/a.txt|Dir/A.txt"));
}

TEST_P(MarchRunTest, NormalisedNamesPair) {
  auto src = memfs::New();
  auto dst = memfs::New();
  // The same visible name in two byte forms, decomposed here and precomposed on the destination.
  // The directories must pair first, or x below them would be reported separately on each side.
  Write(src, {"cafe\xcc\x81/x"});
  Write(dst, {"caf\xc3\xa9/x"});
  Recorder r;
  EXPECT_FALSE(RunMarch(dst, src, r));
  EXPECT_THAT(r.Calls(), UnorderedElementsAre("match caf\xc3\xa9|cafe\xcc\x81", "match caf\xc3\xa9/x|cafe\xcc\x81/x"));
}

TEST_P(MarchRunTest, MaxDepthOneListsOnlyTheStart) {
  fs::EditConfig()->MaxDepth = 1;
  auto src = memfs::New();
  auto dst = memfs::New();
  Write(src, {"a/b", "c"});
  Write(dst, {"a/b", "d/e"});
  Recorder r;
  EXPECT_FALSE(RunMarch(dst, src, r));
  // At depth 1 the directories a and d are reported, but nothing inside them: neither a/b nor d/e
  // appears.
  EXPECT_THAT(r.Calls(), UnorderedElementsAre("match a|a", "src c", "dst d"));
}

TEST_P(MarchRunTest, DeleteExcludedDescendsDestinationOnlyBelowMaxDepth) {
  fs::EditConfig()->MaxDepth = 2;
  UseFilter(filter::Opt{.DeleteExcluded = true});
  auto src = memfs::New();
  auto dst = memfs::New();
  Write(src, {"both/x/deep"});
  Write(dst, {"both/x/deep", "gone/sub/deeper"});
  Recorder r;
  EXPECT_FALSE(RunMarch(dst, src, r));
  // With a limit of 2, both/x/deep lies at level 3 and is left out. gone/sub/deeper is also at
  // level 3 but is reported, because under DeleteExcluded a directory found only on the
  // destination is followed to its end.
  EXPECT_THAT(r.Calls(), UnorderedElementsAre("match both|both", "match both/x|both/x", "dst gone", "dst gone/sub",
                                              "dst gone/sub/deeper"));
}

TEST_P(MarchRunTest, NoTraverseLooksUpObjects) {
  auto src = memfs::New();
  auto dst = memfs::New();
  Write(src, {"a", "new", "dir/b", "dir/c"});
  Write(dst, {"a", "dir/b", "only-on-dst"});
  // Drops the calls that Write made, so the counts below belong to the walk alone.
  dst->ResetCalls();
  Recorder r;
  EXPECT_FALSE(RunMarch(dst, src, r, /*no_traverse=*/true));
  // The destination is not listed, so only-on-dst goes unnoticed and the directory dir is reported
  // as source-only. Its objects are still looked up one by one, which is how dir/b finds its
  // match.
  EXPECT_THAT(r.Calls(), UnorderedElementsAre("match a|a", "src new", "src dir", "match dir/b|dir/b", "src dir/c"));
  EXPECT_EQ(dst->Calls(memfs::Op::kList), 0);
  EXPECT_EQ(dst->Calls(memfs::Op::kListR), 0);
  // One lookup for each source object: a, new, dir/b and dir/c. The directory itself causes none.
  EXPECT_EQ(dst->Calls(memfs::Op::kNewObject), 4);
}

TEST_P(MarchRunTest, MissingStartDirectories) {
  auto src = memfs::New({.root = "src"});
  auto dst = memfs::New({.root = "dst"});
  Write(src, {"a"});
  Recorder r;
  // A missing destination counts as empty, so everything is source-only and the run succeeds. A
  // missing source, tried next, is an error and gives no callbacks.
  EXPECT_FALSE(RunMarch(dst, src, r));
  EXPECT_THAT(r.Calls(), ElementsAre("src a"));

  Recorder r2;
  auto missing = memfs::New({.root = "nowhere"});
  Error err = RunMarch(dst, missing, r2);
  EXPECT_EQ(err, fs::ErrorDirNotFound()) << err.Message();
  EXPECT_THAT(r2.Calls(), IsEmpty());
  EXPECT_GE(errors_counted_.load(), 1);
  EXPECT_THAT(LogLines(), Contains(::testing::HasSubstr("error reading source directory: directory not found")));
}

// Per-directory listing only: a recursive listing fails as a whole.
TEST_F(MarchTest, FailedDirectoriesAreSkippedAndCounted) {
  auto src = memfs::New();
  auto dst = memfs::New();
  Write(src, {"bad1/x", "bad2/y", "good/z"});
  Write(dst, {"good/z"});
  // Only listing the directories bad1 and bad2 fails. Listing the root still works, so both names
  // are seen before their contents cannot be read.
  src->SetHook([](memfs::Op op, const std::string& path) {
    return op == memfs::Op::kList && path.starts_with("bad") ? Boom() : Error();
  });
  // Builds a fresh March for each run while sharing the two remotes, so the second run differs
  // only in which side fails.
  auto run = [&](Recorder& r) {
    March m;
    m.Ctx = ctx;
    m.Fdst = dst;
    m.Fsrc = src;
    m.Callback = &r;
    return m.Run();
  };
  Recorder r;
  Error err = run(r);
  // Two failures are summed up in one message that quotes the first. Both are boom, so the text
  // does not depend on which worker failed first.
  EXPECT_EQ(err.Message(), "march failed with 2 error(s): first error: boom");
  EXPECT_THAT(r.Calls(), UnorderedElementsAre("src bad1", "src bad2", "match good|good", "match good/z|good/z"));
  EXPECT_EQ(errors_counted_.load(), 2);

  // A destination that fails (other than not found) skips that directory's callbacks too.
  src->ClearFaults();
  dst->SetHook([](memfs::Op op, const std::string& path) {
    return op == memfs::Op::kList && path == "good" ? Boom() : Error();
  });
  Recorder r2;
  err = run(r2);
  // A single failure is returned as it is, without the "march failed with" text.
  EXPECT_EQ(err, Boom());
  // The pair good is reported from the root listing. good/z must not show up as source-only, since
  // the destination could not be read and may well hold it.
  EXPECT_THAT(r2.Calls(), UnorderedElementsAre("src bad1", "src bad1/x", "src bad2", "src bad2/y", "match good|good"));
  EXPECT_THAT(LogLines(), Contains("ERROR good: error reading destination directory: boom"));
}

TEST_P(MarchRunTest, CancellationStopsCallbacks) {
  auto src = memfs::New();
  auto dst = memfs::New();
  // Makes 50 directories of 20 files each. The destination is empty, so a full walk would give 50
  // + 1000 = 1050 callbacks.
  for (int i = 0; i < 50; ++i) {
    for (int j = 0; j < 20; ++j) {
      ASSERT_TRUE(src->WriteObject(ctx, "d" + std::to_string(i) + "/f" + std::to_string(j), "x", Time::Unix(1)).ok());
    }
  }
  auto [c, cancel] = WithCancel(ctx);
  std::atomic<int> calls{0};
  std::atomic<bool> cancelled{false};
  std::atomic<int> after_cancel{0};
  Recorder r;
  r.on_call = [&](const std::string&) {
    // Checked before the flag can be set below, so the 30th callback does not count itself.
    if (cancelled) after_cancel++;
    // The increment is atomic, so exactly one callback sees 30 and cancels. The flag is set before
    // cancel(), so callbacks that start in between are counted too.
    if (++calls == 30) {
      cancelled = true;
      cancel();
    }
  };
  Error err = RunMarch(dst, src, r, false, c);
  EXPECT_EQ(err.Message().find("context canceled") != std::string::npos, true) << err.Message();
  // A callback already running when the cancel came may finish, but no worker starts another:
  // at most one per worker can be in progress at that moment.
  EXPECT_LE(after_cancel.load(), fs::GetConfig()->Checkers);
  // Fewer than the full 1050 shows that the walk stopped early.
  EXPECT_LT(calls.load(), 1050);
}

TEST_P(MarchRunTest, CancelledBeforeStartIsNotSuccess) {
  auto src = memfs::New();
  auto dst = memfs::New();
  Write(src, {"a"});
  auto [c, cancel] = WithCancel(ctx);
  cancel();
  Recorder r;
  Error err = RunMarch(dst, src, r, false, c);
  EXPECT_TRUE(err) << "a walk that did not run must not report success";
  EXPECT_THAT(r.Calls(), IsEmpty());
}

TEST_P(MarchRunTest, FilterAppliesToSourceAndNotToIncludeAllDestination) {
  UseFilter(filter::Opt{.DeleteExcluded = true, .ExcludeRule = {"*.tmp"}});
  auto src = memfs::New();
  auto dst = memfs::New();
  Write(src, {"keep", "drop.tmp"});
  Write(dst, {"old.tmp"});
  Recorder r;
  EXPECT_FALSE(RunMarch(dst, src, r));
  // drop.tmp is filtered out on the source. old.tmp matches the same rule but is reported, as
  // DeleteExcluded makes RunMarch include everything on the destination.
  EXPECT_THAT(r.Calls(), UnorderedElementsAre("src keep", "dst old.tmp"));
}

TEST_P(MarchRunTest, WideTreeFromManyWorkers) {
  auto src = memfs::New();
  auto dst = memfs::New();
  std::vector<std::string> want;
  // Each directory has 25 files, 13 with an even number on both sides and 12 on the source only.
  // That makes 40 + 1000 = 1040 callbacks, each expected exactly once. File 0 creates every
  // directory on the destination, so all directories match.
  for (int i = 0; i < 40; ++i) {
    const std::string d = "d" + std::to_string(i);
    want.push_back("match " + d + "|" + d);
    for (int j = 0; j < 25; ++j) {
      const std::string p = d + "/f" + std::to_string(j);
      ASSERT_TRUE(src->WriteObject(ctx, p, "x", Time::Unix(1)).ok());
      if (j % 2 == 0) {
        ASSERT_TRUE(dst->WriteObject(ctx, p, "x", Time::Unix(1)).ok());
        want.push_back("match " + p + "|" + p);
      } else {
        want.push_back("src " + p);
      }
    }
  }
  Recorder r;
  EXPECT_FALSE(RunMarch(dst, src, r));
  EXPECT_THAT(r.Calls(), UnorderedElementsAreArray(want));
}

// Bool() supplies false and true, and the lambda turns them into readable test name suffixes.
INSTANTIATE_TEST_SUITE_P(Listing, MarchRunTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FastList" : "PerDirectory"; });

}  // namespace
}  // namespace zorvex::march

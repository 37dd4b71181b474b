/*
 * Runs each operation against small in-memory remotes, or a fake one for storage tiers, and judges
 * it by what is left: the objects and directories, the log lines, the error count and the calls
 * that reached the remote. A test first makes a Sandbox, whose context it passes on and whose log
 * and counters it reads, then edits the shared settings, builds a tree, makes the call and checks
 * the result. Failures are brought about by InjectError, by a hook that sees each operation with
 * its path, or by a feature the remote lacks. Two remotes on one store give a view from above the
 * root under test.
 */
#include "fs/operations/change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fs/errors.h"
#include "fs/filter/filter.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/operations/test_helpers.h"
#include "fs/test_fakes.h"

namespace zorvex::operations {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::kT1;
using testing::Sandbox;

// The paths of f's objects.
std::vector<std::string> Paths(const memfs::MemFsPtr& f) {
  std::vector<std::string> out;
  // The order is the one Files() gives, and it matters: the tests compare it with ElementsAre,
  // which also checks positions.
  for (const memfs::FileEntry& e : f->Files()) out.push_back(e.path);
  return out;
}

// Puts the filter in force for the life of the object.
class FilterScope {
 public:
  // The initializer saves the filter in force before the body replaces it; the other way round the
  // destructor would put back the test's own filter.
  explicit FilterScope(const filter::Opt& opt) : saved_(filter::ActiveFilter()) {
    auto f = filter::NewFilter(opt);
    EXPECT_TRUE(f.ok());
    filter::SetActiveFilter(*f);
  }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early, so the filter
  // does not leak into the next test.
  ~FilterScope() { filter::SetActiveFilter(saved_); }

 private:
  std::shared_ptr<filter::Filter> saved_;
};

// Records the order of the Rmdir calls of a remote.
struct RmdirLog {
  std::mutex mu;
  std::vector<std::string> dirs;
  // The hook holds a bare pointer to this log, so f must not be used for removals once the log is
  // gone.
  void Attach(const memfs::MemFsPtr& f) {
    f->SetHook([this](memfs::Op op, const std::string& path) {
      if (op == memfs::Op::kRmdir) {
        // Operations may run several tasks, so the list is guarded against calls from more than
        // one thread.
        std::lock_guard<std::mutex> l(mu);
        dirs.push_back(path);
      }
      // An empty Error lets the removal go ahead; an error returned here would become the result
      // of the call.
      return Error();
    });
  }
};

TEST(Mkdir, MakesOrUnderDryRunOnlySays) {
  Sandbox sb;
  auto f = memfs::New();
  // An Error tests true when it holds a failure, so ASSERT_FALSE is the check for success
  // throughout. One call makes the parent a as well as a/b.
  ASSERT_FALSE(Mkdir(sb.ctx(), f, "a/b"));
  EXPECT_THAT(f->Dirs(), ElementsAre("a", "a/b"));

  fs::EditConfig()->DryRun = true;
  ASSERT_FALSE(Mkdir(sb.ctx(), f, "c"));
  EXPECT_THAT(f->Dirs(), ElementsAre("a", "a/b"));
  EXPECT_TRUE(sb.Logged(fs::LogLevelNotice, "c: Not making directory as dry run is set"));
}

TEST(Rmdir, RefusesFullDirectoryAndCountsOnlyInRmdir) {
  Sandbox sb;
  auto f = memfs::New();
  ASSERT_TRUE(f->WriteObject(sb.ctx(), "full/x", "x", kT1).ok());
  ASSERT_FALSE(f->Mkdir(sb.ctx(), "empty"));

  // The same refusal is provoked twice: the count stays 0 after TryRmdir and becomes 1 after
  // Rmdir, so the counting belongs to Rmdir alone.
  EXPECT_TRUE(TryRmdir(sb.ctx(), f, "full"));
  EXPECT_EQ(sb.counted(), 0);
  EXPECT_TRUE(Rmdir(sb.ctx(), f, "full"));
  EXPECT_EQ(sb.counted(), 1);
  EXPECT_THAT(Paths(f), ElementsAre("full/x"));

  fs::EditConfig()->DryRun = true;
  ASSERT_FALSE(Rmdir(sb.ctx(), f, "empty"));
  EXPECT_THAT(f->Dirs(), ElementsAre("empty", "full"));
  EXPECT_TRUE(sb.Logged(fs::LogLevelNotice, "empty: Not deleting as dry run is set"));
  // With dry run off the same call does remove the directory, which shows that only the setting
  // held it back before.
  fs::EditConfig()->DryRun = false;
  ASSERT_FALSE(Rmdir(sb.ctx(), f, "empty"));
  EXPECT_THAT(f->Dirs(), ElementsAre("full"));
}

TEST(Rmdirs, RemovesDeepestFirstAndTheRootUnlessLeft) {
  for (bool leave_root : {false, true}) {
    SCOPED_TRACE(leave_root);
    Sandbox sb;
    auto store = memfs::NewStore();
    // top sees the store from above, so it can tell whether dir itself is gone; f, rooted at dir,
    // knows that directory only as "".
    auto top = memfs::New({.store = store});
    for (const char* d : {"dir/a/b/c", "dir/d"}) ASSERT_FALSE(top->Mkdir(sb.ctx(), d));
    auto f = memfs::New({.root = "dir", .store = store});
    RmdirLog log;
    log.Attach(f);

    ASSERT_FALSE(Rmdirs(sb.ctx(), f, "", leave_root));
    // Deepest first means children before their parents, not sorted by depth: the order is
    // descending by path, so d comes before a/b/c. The root, as the empty path, comes last.
    std::vector<std::string> want = {"d", "a/b/c", "a/b", "a"};
    if (!leave_root) want.push_back("");
    EXPECT_EQ(log.dirs, want);
    EXPECT_EQ(top->Dirs(), leave_root ? std::vector<std::string>{"dir"} : std::vector<std::string>{});
  }
}

TEST(Rmdirs, KeepsEveryDirectoryAboveAnObject) {
  Sandbox sb;
  auto f = memfs::New();
  ASSERT_TRUE(f->WriteObject(sb.ctx(), "a/b/file", "x", kT1).ok());
  // The object a/b/file must keep a/b, a and the root. The empty directory beside it and the
  // branches c and e hold nothing and go.
  for (const char* d : {"a/b/empty", "c/d", "e"}) ASSERT_FALSE(f->Mkdir(sb.ctx(), d));
  RmdirLog log;
  log.Attach(f);

  ASSERT_FALSE(Rmdirs(sb.ctx(), f, "", false));
  EXPECT_THAT(f->Dirs(), ElementsAre("a", "a/b"));
  EXPECT_THAT(log.dirs, ElementsAre("e", "c/d", "c", "a/b/empty")) << "the root holds an object too";
}

TEST(Rmdirs, StaysBelowTheDirectoryGiven) {
  Sandbox sb;
  auto f = memfs::New();
  // a2 begins with the same letter as a but is its sibling; matching by bare string prefix would
  // remove it too.
  for (const char* d : {"a/x", "a2/y", "b"}) ASSERT_FALSE(f->Mkdir(sb.ctx(), d));
  ASSERT_FALSE(Rmdirs(sb.ctx(), f, "a", false));
  EXPECT_THAT(f->Dirs(), ElementsAre("a2", "a2/y", "b"));
}

TEST(Rmdirs, StopsAtTheFirstFailure) {
  Sandbox sb;
  auto f = memfs::New();
  for (const char* d : {"a", "b", "c"}) ASSERT_FALSE(f->Mkdir(sb.ctx(), d));
  // The injected error strikes one call only. Removal begins with c, the last path, so if the loop
  // went on after that failure b and a would disappear; finding all three shows that it stopped.
  f->InjectError(memfs::Op::kRmdir, errors::New("refused"));
  Error err = Rmdirs(sb.ctx(), f, "", true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "refused");
  EXPECT_EQ(sb.counted(), 1);
  EXPECT_TRUE(sb.Logged(fs::LogLevelError, "c: Failed to rmdir: refused"));
  EXPECT_THAT(f->Dirs(), ElementsAre("a", "b", "c"));
}

TEST(Rmdirs, ListingFailureIsCountedAndTheWalkGoesOn) {
  Sandbox sb;
  // With list_r off the tree is listed directory by directory, which lets the hook fail the
  // listing of bad alone.
  auto f = memfs::New({.list_r = false});
  for (const char* d : {"bad/inner", "good/inner"}) ASSERT_FALSE(f->Mkdir(sb.ctx(), d));
  f->SetHook([](memfs::Op op, const std::string& path) {
    return op == memfs::Op::kList && path == "bad" ? errors::New("cannot list") : Error();
  });
  // What is inside bad is unknown, so it looks empty; the remote refuses to remove it.
  Error err = Rmdirs(sb.ctx(), f, "", true);
  EXPECT_EQ(err, fs::ErrorDirectoryNotEmpty());
  EXPECT_TRUE(sb.Logged(fs::LogLevelError, "Failed to list \"bad\": cannot list"));
  // One count is for the listing of bad and one for its refused removal. good/inner and good sort
  // after bad, so they were already removed when that refusal ended the work.
  EXPECT_EQ(sb.counted(), 2);
  EXPECT_THAT(f->Dirs(), ElementsAre("bad", "bad/inner"));
}

TEST(Purge, RemoteFeaturePurgesTheRoot) {
  Sandbox sb;
  auto store = memfs::NewStore();
  auto top = memfs::New({.store = store});
  ASSERT_TRUE(top->WriteObject(sb.ctx(), "dir/a/x", "x", kT1).ok());
  ASSERT_TRUE(top->WriteObject(sb.ctx(), "keep/y", "y", kT1).ok());
  auto f = memfs::New({.root = "dir", .store = store});

  ASSERT_FALSE(Purge(sb.ctx(), f, ""));
  EXPECT_EQ(f->Calls(memfs::Op::kPurge), 1);
  // keep lies in the same store but outside f's root, so it must survive a purge of the whole of
  // f.
  EXPECT_THAT(Paths(top), ElementsAre("keep/y"));
  EXPECT_THAT(top->Dirs(), ElementsAre("keep"));
}

TEST(Purge, CantPurgeFallsBackToDeletingOneByOne) {
  Sandbox sb;
  auto f = memfs::New();
  for (const char* p : {"top", "a/x", "a/b/y"}) ASSERT_TRUE(f->WriteObject(sb.ctx(), p, "data", kT1).ok());
  ASSERT_FALSE(f->Mkdir(sb.ctx(), "e/f"));
  // The remote has a Purge but declines with this error, which must lead to the fallback and not
  // be returned to the caller.
  f->InjectError(memfs::Op::kPurge, fs::ErrorCantPurge());
  RmdirLog log;
  log.Attach(f);

  ASSERT_FALSE(Purge(sb.ctx(), f, ""));
  EXPECT_EQ(f->Calls(memfs::Op::kRemove), 3);
  EXPECT_THAT(Paths(f), IsEmpty());
  // e/f never held an object and still goes; the final "" is the root itself, so the fallback
  // leaves as little behind as the remote's own purge.
  EXPECT_THAT(log.dirs, ElementsAre("e/f", "e", "a/b", "a", ""));
}

TEST(Purge, DryRunChangesNothing) {
  Sandbox sb;
  fs::EditConfig()->DryRun = true;
  auto f = memfs::New();
  ASSERT_TRUE(f->WriteObject(sb.ctx(), "a/x", "x", kT1).ok());

  ASSERT_FALSE(Purge(sb.ctx(), f, ""));
  // The dry-run test has to come before the remote's Purge is called, as the remote would really
  // delete.
  EXPECT_EQ(f->Calls(memfs::Op::kPurge), 0);
  EXPECT_TRUE(sb.Logged(fs::LogLevelNotice, "Not purging as --dry-run set"));

  // A directory below the root goes object by object, and is dry-run there too.
  ASSERT_FALSE(Purge(sb.ctx(), f, "a"));
  EXPECT_TRUE(sb.Logged(fs::LogLevelNotice, "a/x: Not deleting as --dry-run"));
  EXPECT_THAT(Paths(f), ElementsAre("a/x"));
  EXPECT_THAT(f->Dirs(), ElementsAre("a"));
}

TEST(Purge, DirectoryBelowTheRootTouchesNothingBeside) {
  Sandbox sb;
  auto f = memfs::New();
  // The neighbours are chosen to catch loose path matching: a2/z and ab share the prefix a, and
  // b/a/w has a directory named a further down.
  for (const char* p : {"a/x", "a/sub/y", "a2/z", "ab", "b/a/w"}) {
    ASSERT_TRUE(f->WriteObject(sb.ctx(), p, "data", kT1).ok());
  }
  ASSERT_FALSE(Purge(sb.ctx(), f, "a"));
  // The remote's Purge takes the whole root, so using it for a subdirectory would destroy the
  // neighbours as well.
  EXPECT_EQ(f->Calls(memfs::Op::kPurge), 0);
  EXPECT_THAT(Paths(f), ElementsAre("a2/z", "ab", "b/a/w"));
  EXPECT_THAT(f->Dirs(), ElementsAre("a2", "b", "b/a"));
}

TEST(Purge, MaxDeleteStopsWithoutHanging) {
  Sandbox sb;
  // After two deletions the only deleter gives up while most of the 50 objects are still to be
  // listed. The queue has one place, so the listing task would wait on it forever unless closing
  // the queue released it; 50 - 2 = 48 objects remain.
  fs::EditConfig()->MaxDelete = 2;
  fs::EditConfig()->Checkers = 1;
  fs::EditConfig()->Transfers = 1;
  auto f = memfs::New({.purge = false});
  for (int i = 0; i < 50; i++) ASSERT_TRUE(f->WriteObject(sb.ctx(), "d/f" + std::to_string(i), "x", kT1).ok());

  Error err = Purge(sb.ctx(), f, "");
  ASSERT_TRUE(err);
  EXPECT_TRUE(fserrors::IsFatalError(err)) << err.Message();
  EXPECT_EQ(Paths(f).size(), 48u);
  EXPECT_THAT(f->Dirs(), ElementsAre("d"));
}

TEST(Delete, DeletesWhatTheFilterPassesAndKeepsDirectories) {
  Sandbox sb;
  auto f = memfs::New();
  for (const char* p : {"a.txt", "d/b.txt", "d/keep.jpg"}) ASSERT_TRUE(f->WriteObject(sb.ctx(), p, "x", kT1).ok());
  filter::Opt opt;
  // The pattern has no slash and still matches below the root, so d/keep.jpg stays while a.txt and
  // d/b.txt make the two counted deletions.
  opt.ExcludeRule = {"*.jpg"};
  FilterScope scope(opt);

  ASSERT_FALSE(Delete(sb.ctx(), f));
  EXPECT_THAT(Paths(f), ElementsAre("d/keep.jpg"));
  EXPECT_THAT(f->Dirs(), ElementsAre("d"));
  EXPECT_EQ(sb.stats()->GetDeletes(), 2);
}

TEST(Delete, DryRunDeletesNothing) {
  Sandbox sb;
  fs::EditConfig()->DryRun = true;
  auto f = memfs::New();
  ASSERT_TRUE(f->WriteObject(sb.ctx(), "a", "x", kT1).ok());
  ASSERT_FALSE(Delete(sb.ctx(), f));
  EXPECT_THAT(Paths(f), ElementsAre("a"));
  EXPECT_TRUE(sb.Logged(fs::LogLevelNotice, "a: Not deleting as --dry-run"));
}

TEST(Delete, ListingFailureAfterSomeObjects) {
  Sandbox sb;
  auto f = memfs::New({.list_r = false});
  for (const char* p : {"a/x", "b/y", "z"}) ASSERT_TRUE(f->WriteObject(sb.ctx(), p, "x", kT1).ok());
  f->SetHook([](memfs::Op op, const std::string& path) {
    return op == memfs::Op::kList && path == "b" ? errors::New("listing broke") : Error();
  });
  Error err = Delete(sb.ctx(), f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "listing broke");
  // a/x and z were listed and are deleted despite the failure; b/y was never seen by the deleters,
  // so it remains.
  EXPECT_THAT(Paths(f), ElementsAre("b/y"));
}

TEST(Delete, MaxDeleteStopsTheListingAndReturnsTheDeletionError) {
  Sandbox sb;
  // With one deleter the limit is met exactly: 100 - 3 = 97 objects remain. The fatal error
  // checked below must be the deleters' own, not one that comes from stopping the listing.
  fs::EditConfig()->MaxDelete = 3;
  fs::EditConfig()->Transfers = 1;
  auto f = memfs::New();
  for (int i = 0; i < 100; i++) ASSERT_TRUE(f->WriteObject(sb.ctx(), "f" + std::to_string(i), "x", kT1).ok());
  Error err = Delete(sb.ctx(), f);
  ASSERT_TRUE(err);
  EXPECT_TRUE(fserrors::IsFatalError(err)) << err.Message();
  EXPECT_EQ(Paths(f).size(), 97u);
}

TEST(CleanUp, NeedsTheFeatureAndHonoursDryRun) {
  Sandbox sb;
  auto f = memfs::New();
  Error err = CleanUp(sb.ctx(), f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), f->String() + " doesn't support cleanup");

  int calls = 0;
  // The in-memory remote has no CleanUp by default, hence the error above; this adds one that
  // counts its calls, and the count must stay at 1 under dry run.
  f->Features()->CleanUp = [&](const Context&) {
    calls++;
    return Error();
  };
  ASSERT_FALSE(CleanUp(sb.ctx(), f));
  EXPECT_EQ(calls, 1);
  fs::EditConfig()->DryRun = true;
  ASSERT_FALSE(CleanUp(sb.ctx(), f));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(sb.Logged(fs::LogLevelNotice, "Not running cleanup as --dry-run set"));
}

TEST(Cat, RangesOfEachObject) {
  std::string data;
  // The byte at position i is the digit i % 10, so a range that starts a byte too early or too
  // late does not match.
  for (int i = 0; i < 100; i++) data += static_cast<char>('0' + i % 10);
  // Of the 100 bytes, offset -10 starts at 90, and offset 95 with count 10 gives just the 5 bytes
  // that are left.
  struct Case {
    int64_t offset, count;
    std::string want;
  } cases[] = {
      {0, -1, data},
      {-10, -1, data.substr(90)},
      {0, 0, ""},
      {5, 10, data.substr(5, 10)},
      {95, 10, data.substr(95)},
      {-200, 3, data.substr(0, 3)},  // back past the start: from the start
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << "," << c.count);
    // A fresh Sandbox for each case keeps the transfer count at 1 per object; the case with count
    // 0 writes nothing and is still a transfer.
    Sandbox sb;
    auto f = memfs::New();
    ASSERT_TRUE(f->WriteObject(sb.ctx(), "obj", data, kT1).ok());
    io::StringWriter out;
    ASSERT_FALSE(Cat(sb.ctx(), f, out, c.offset, c.count));
    EXPECT_EQ(out.str(), c.want);
    EXPECT_EQ(sb.stats()->GetTransfers(), 1);
  }
}

TEST(Cat, EachObjectUnbrokenAndFailuresSkipped) {
  Sandbox sb;
  auto f = memfs::New();
  const std::string a(300000, 'a'), b(300000, 'b');
  ASSERT_TRUE(f->WriteObject(sb.ctx(), "a", a, kT1).ok());
  ASSERT_TRUE(f->WriteObject(sb.ctx(), "b", b, kT1).ok());
  io::StringWriter out;
  ASSERT_FALSE(Cat(sb.ctx(), f, out, 0, -1));
  // Either object may come first, but their bytes must not mix; the large size gives interleaved
  // writes a chance to show.
  EXPECT_TRUE(out.str() == a + b || out.str() == b + a);

  f->InjectError(memfs::Op::kOpen, errors::New("no way"));
  io::StringWriter again;
  ASSERT_FALSE(Cat(sb.ctx(), f, again, 0, -1));
  // The injected error hits one of the two opens, whichever comes first, so the output is the
  // other object in full and Cat still reports success.
  EXPECT_TRUE(again.str() == a || again.str() == b);
  EXPECT_EQ(sb.Count(fs::LogLevelError, "Failed to open: no way"), 1);
  EXPECT_EQ(sb.counted(), 1);
}

TEST(PublicLink, NeedsTheFeature) {
  Sandbox sb;
  auto f = memfs::New();
  Result<std::string> r = PublicLink(sb.ctx(), f, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), f->String() + " doesn't support public links");

  f->Features()->PublicLink = [](const Context&, const std::string& remote) -> Result<std::string> {
    return "https://share.example/" + remote;
  };
  r = PublicLink(sb.ctx(), f, "");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "https://share.example/");

  fs::EditConfig()->DryRun = true;
  r = PublicLink(sb.ctx(), f, "dir/file");
  ASSERT_TRUE(r.ok());
  // The feature set above would return a non-empty link, so an empty one shows that the remote was
  // not asked.
  EXPECT_EQ(*r, "");
  EXPECT_TRUE(sb.Logged(fs::LogLevelNotice, "dir/file: Not making a public link as --dry-run"));
}

// An object that can change tier, failing for the tier "bad".
class TierObject final : public fs::testing::FakeObject, public fs::SetTierer {
 public:
  using FakeObject::FakeObject;
  Error SetTier(const std::string& t) override {
    // Refusing before the assignment leaves tier at its last accepted value, which the test relies
    // on when it still finds Archive after the call with "bad".
    if (t == "bad") return errors::New("tier refused");
    tier = t;
    return Error();
  }
  std::string tier;
};

// A remote whose root lists the given entries.
class ListingFs final : public fs::testing::FakeFs {
 public:
  explicit ListingFs(fs::DirEntries entries) : entries_(std::move(entries)) {}
  Result<fs::DirEntries> List(const Context&, const std::string& dir) override {
    if (!dir.empty()) return fs::ErrorDirNotFound();
    // A copy is returned, so the same remote can be listed again; the test below does so three
    // times.
    return entries_;
  }

 private:
  fs::DirEntries entries_;
};

TEST(SetTier, SetsWhereItCanAndLogsTheRest) {
  Sandbox sb;
  auto tiered = std::make_shared<TierObject>("t1");
  auto plain = std::make_shared<fs::testing::FakeObject>("plain");
  auto f = std::make_shared<ListingFs>(fs::DirEntries{tiered, plain});

  ASSERT_FALSE(SetTier(sb.ctx(), f, "Archive"));
  EXPECT_EQ(tiered->tier, "Archive");
  // The line carries the remote's name, fake, and not the object's; the dry-run line further down
  // names the object t1 instead.
  EXPECT_TRUE(sb.Logged(fs::LogLevelError, "fake: Remote object does not implement SetTier"));

  ASSERT_FALSE(SetTier(sb.ctx(), f, "bad"));
  EXPECT_TRUE(sb.Logged(fs::LogLevelError, "fake: Failed to do SetTier, tier refused"));
  // Three failures have been logged by now, two for plain and one for tiered, and none of them may
  // reach the error count.
  EXPECT_EQ(sb.counted(), 0);

  fs::EditConfig()->DryRun = true;
  ASSERT_FALSE(SetTier(sb.ctx(), f, "Cool"));
  EXPECT_EQ(tiered->tier, "Archive");
  EXPECT_TRUE(sb.Logged(fs::LogLevelNotice, "t1: Not setting tier as --dry-run"));
}

}  // namespace
}  // namespace zorvex::operations

/*
 * Runs walks, trees and recursive listings over small in-memory remotes and compares what comes
 * out as plain strings such as "d a/x" and "o a/1.txt". The expected listings of one shared sample
 * tree serve most tests, so that listing directory by directory and from one recursive listing are
 * held to the same answer. The remote's call counters then show which of the two was really taken,
 * and hooks on its operations inject errors, delays and cancellation. Settings, filter, error
 * counter and log printer are global to the process, so tests that change or observe them use the
 * fixture that saves and restores them.
 */
#include "fs/walk/walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"

namespace zorvex::walk {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

using Listings = std::map<std::string, std::vector<std::string>>;

// The parent of every context used here. Tests that cancel do so on a child made by WithCancel, as
// cancelling this one would end the walks of all later tests.
const Context ctx;

// Gives the same error object on every call, so that comparing a result with Boom() asks whether
// that very error came back, and not merely one with the same text.
Error Boom() {
  static const Error* e = new Error(errors::New("boom"));
  return *e;
}

// "d path" or "o path" for each entry, in listing order.
std::vector<std::string> Names(const fs::DirEntries& entries) {
  std::vector<std::string> out;
  // Whatever is not of type "object" gets the "d " mark.
  for (const auto& e : entries) out.push_back((fs::DirEntryType(e) == "object" ? "o " : "d ") + e->Remote());
  return out;
}

// The map drops the order in which directories came, but each vector keeps the order of its
// entries, so comparing two of these also checks that every listing is sorted.
Listings TreeListings(const dirtree::DirTree& tree) {
  Listings out;
  for (const auto& [dir, entries] : tree) out[dir] = Names(entries);
  return out;
}

// The global settings, the filter and the error counter a test changes, restored afterwards.
class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied by value, because the tests change the live settings in place through EditConfig().
    saved_config_ = *fs::GetConfig();
    saved_filter_ = filter::ActiveFilter();
    saved_count_ = fs::CountError;
    // Log lines can come from any worker of a walk, hence the lock around log_. The error counter
    // below is atomic for the same reason: the parallel walk counts an error after letting go of
    // its locks.
    saved_log_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> lock(log_mu_);
      log_.push_back(level.String() + " " + std::string(text));
    });
    fs::CountError = [this](const Error&) { errors_counted_++; };
  }
  // The log printer and the error counter installed by SetUp hold a pointer to this fixture, so
  // both must be put back before it is destroyed.
  void TearDown() override {
    fs::SetLogPrint(saved_log_);
    fs::CountError = saved_count_;
    filter::SetActiveFilter(saved_filter_);
    fs::SetConfig(saved_config_);
  }

  // A failed ASSERT here leaves only this helper. The test itself goes on, with the filter that
  // was active before.
  void UseFilter(const filter::Opt& opt) {
    auto f = filter::NewFilter(opt);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    filter::SetActiveFilter(*f);
  }

  void ClearLog() {
    std::lock_guard<std::mutex> lock(log_mu_);
    log_.clear();
  }
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_;
  }

  // A remote holding:
  //   top.txt  a/1.txt  a/x/2.txt  a/x/deep/3.txt  a/y/4.txt  a-b/5.txt  b/6.txt  empty/
  static memfs::MemFsPtr Sample(bool list_r = true) {
    auto f = memfs::New({.list_r = list_r});
    for (const char* p : {"top.txt", "a/1.txt", "a/x/2.txt", "a/x/deep/3.txt", "a/y/4.txt", "a-b/5.txt", "b/6.txt"}) {
      EXPECT_TRUE(f->WriteObject(ctx, p, p, Time::Unix(1000)).ok()) << p;
    }
    // An Error converts to true when it is set, so EXPECT_FALSE and ASSERT_FALSE around a call
    // mean that it succeeded. The directory is made explicitly because no object lies below it to
    // imply it.
    EXPECT_FALSE(f->Mkdir(ctx, "empty"));
    // The writes above must not show up in the call counts that the tests check.
    f->ResetCalls();
    return f;
  }

  // A remote with `width` directories under the root, each holding `width` sub-directories with
  // one object each.
  static memfs::MemFsPtr Wide(int width) {
    // For a width of 12 this makes 12 * 12 = 144 objects in a tree of 1 + 12 + 144 = 157
    // directories, the root included.
    auto f = memfs::New();
    for (int i = 0; i < width; ++i) {
      for (int j = 0; j < width; ++j) {
        const std::string p = "d" + std::to_string(i) + "/s" + std::to_string(j) + "/f";
        EXPECT_TRUE(f->WriteObject(ctx, p, "x", Time::Unix(1000)).ok());
      }
    }
    f->ResetCalls();
    return f;
  }

  std::atomic<int> errors_counted_{0};

 private:
  fs::ConfigInfo saved_config_;
  std::shared_ptr<filter::Filter> saved_filter_;
  fs::CountErrorFunc saved_count_;
  fs::LogPrintFunc saved_log_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Records what a walk hands over: the listings and the order of the directories.
struct Recorder {
  Listings listings;
  std::vector<std::string> order;
  // Decides, by directory path, what the function returns to the walk. By default the walk goes
  // on.
  std::function<Error(const std::string&)> result = [](const std::string&) { return Error(); };

  // The returned function points back to this recorder, which must outlive the walk. It takes no
  // lock, relying on Walk never to run its function twice at once.
  Func fn() {
    return [this](const std::string& path, fs::DirEntries entries, Error err) -> Error {
      EXPECT_EQ(listings.count(path), 0u) << "twice: " << path;
      order.push_back(path);
      // A failed listing is recorded as a single "error: ..." line, so a test sees both that the
      // directory was handed over and with which error. This is stored before result runs, so
      // result may look up the path in listings.
      listings[path] = err ? std::vector<std::string>{"error: " + err.Message()} : Names(entries);
      return result(path);
    };
  }
};

// The ways of walking the sample: directory by directory, from one recursive listing, and asking
// for a recursive listing of a remote that has none.
struct Mode {
  const char* name;
  bool fast_list;  // --fast-list
  bool list_r;     // the remote offers ListR
  // Walk needs both the setting and a remote with ListR before it lists recursively, so the third
  // mode below is expected to behave exactly like the first.
  bool recursive() const { return fast_list && list_r; }
};
const Mode kModes[] = {{"parallel", false, true}, {"fast-list", true, true}, {"fast-list without ListR", true, false}};

// Entries stand in the order of their paths, whatever their kind: the object a/1.txt comes before
// the directory a/x.
const Listings kSampleListings = {
    {"", {"d a", "d a-b", "d b", "d empty", "o top.txt"}},
    {"a", {"o a/1.txt", "d a/x", "d a/y"}},
    {"a/x", {"o a/x/2.txt", "d a/x/deep"}},
    {"a/x/deep", {"o a/x/deep/3.txt"}},
    {"a/y", {"o a/y/4.txt"}},
    {"a-b", {"o a-b/5.txt"}},
    {"b", {"o b/6.txt"}},
    {"empty", {}},
};

// The listings are taken over whole, so a parent still names sub-directories that the walk did not
// enter. A name that is not in the sample throws from at() instead of giving an empty expectation.
Listings Only(std::initializer_list<std::string> dirs) {
  Listings out;
  for (const std::string& d : dirs) out[d] = kSampleListings.at(d);
  return out;
}

TEST_F(WalkTest, EveryWayVisitsTheSameDirectoriesDownToTheDepth) {
  struct Case {
    int max_level;
    Listings want;
  };
  // The parallel walk gives its start directory max_level - 1 further levels. With 2 the root gets
  // 1 and "a" gets 0, so a/x appears in the listing of "a" but is not visited. With 0 the root
  // gets -1, and as only exactly 0 ends the descent, that means no limit.
  const Case cases[] = {
      {-1, kSampleListings},
      {0, kSampleListings},
      {1, Only({""})},
      {2, Only({"", "a", "a-b", "b", "empty"})},
      {3, Only({"", "a", "a/x", "a/y", "a-b", "b", "empty"})},
  };
  for (const Mode& mode : kModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode.name) + ", max_level " + std::to_string(c.max_level));
      fs::EditConfig()->UseListR = mode.fast_list;
      auto f = Sample(mode.list_r);
      Recorder rec;
      ASSERT_FALSE(Walk(ctx, f, "", false, c.max_level, rec.fn()));
      EXPECT_EQ(rec.listings, c.want);
      // A directory comes before its sub-directories; from a recursive listing in byte order.
      for (size_t i = 1; i < rec.order.size(); ++i) {
        // A parent that was never visited gives end(), whose index is the size of order and so
        // fails the comparison too. The loop starts at 1 because the first directory is the start
        // itself.
        auto parent = std::find(rec.order.begin(), rec.order.end(), dirtree::parentDir(rec.order[i]));
        EXPECT_LT(parent - rec.order.begin(), static_cast<long>(i)) << rec.order[i];
      }
      // Levels 0 and 1 are listed directory by directory even in the fast-list mode, as Walk asks
      // for a recursive listing only when max_level is negative or above 1.
      const bool recursive = mode.recursive() && (c.max_level < 0 || c.max_level > 1);
      if (recursive) {
        EXPECT_TRUE(std::is_sorted(rec.order.begin(), rec.order.end()));
      }
      EXPECT_EQ(f->Calls(memfs::Op::kListR), recursive ? 1 : 0);
      EXPECT_EQ(f->Calls(memfs::Op::kList) == 0, recursive);
    }
  }
  EXPECT_EQ(errors_counted_, 0);
}

TEST_F(WalkTest, StartsBelowTheRoot) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    fs::EditConfig()->UseListR = mode.fast_list;
    Recorder rec;
    ASSERT_FALSE(Walk(ctx, Sample(mode.list_r), "a", false, 2, rec.fn()));
    // Depth counts from "a", not from the root. In the recursive mode the base is 1, so a/x/deep
    // with its two slashes has depth 1, the last one allowed by max_level 2: it is kept as an
    // entry of a/x but gets no listing of its own.
    EXPECT_EQ(rec.listings, Only({"a", "a/x", "a/y"}));
  }
}

TEST_F(WalkTest, SkipDirSkipsOnlyThatSubTree) {
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    fs::EditConfig()->UseListR = mode.fast_list;
    Recorder rec;
    // The parallel walk simply does not queue the sub-directories of "a". The walk over a finished
    // tree remembers "a" and climbs from each later directory through its parents: a/x reaches "a"
    // and is passed over, while a-b reaches only the root.
    rec.result = [](const std::string& path) { return path == "a" ? ErrorSkipDir() : Error(); };
    ASSERT_FALSE(Walk(ctx, Sample(mode.list_r), "", false, -1, rec.fn()));
    // "a-b" sorts between "a" and "a/x" and is still visited.
    EXPECT_EQ(rec.listings, Only({"", "a", "a-b", "b", "empty"}));

    Recorder root;
    // The root is the edge case of that climb: its path is empty, and every other directory ends
    // there, so everything below must be skipped.
    root.result = [](const std::string& path) { return path.empty() ? ErrorSkipDir() : Error(); };
    ASSERT_FALSE(Walk(ctx, Sample(mode.list_r), "", false, -1, root.fn()));
    EXPECT_EQ(root.listings, Only({""}));
  }
  // Skipping is not an error and must not reach the counter.
  EXPECT_EQ(errors_counted_, 0);
}

TEST_F(WalkTest, ListingErrorReachesTheFunc) {
  auto fail_ax = [](const memfs::MemFsPtr& f) {
    f->SetHook([](memfs::Op op, const std::string& path) { return op == memfs::Op::kList && path == "a/x" ? Boom() : Error(); });
  };

  // Returned by the Func: the walk stops with it, counted and logged once.
  auto f = Sample();
  fail_ax(f);
  Recorder stop;
  stop.result = [&stop](const std::string& path) {
    // Tells the failed directory from the others by its recorded line. The size is tested first,
    // as the directory "empty" has no line to look at.
    return stop.listings[path].size() == 1 && stop.listings[path][0].starts_with("error") ? Boom() : Error();
  };
  EXPECT_EQ(Walk(ctx, f, "", false, -1, stop.fn()), Boom());
  EXPECT_EQ(stop.listings["a/x"], std::vector<std::string>{"error: boom"});
  EXPECT_EQ(stop.listings.count("a/x/deep"), 0u);
  // The parallel walk does not count a listing error by itself. It counts what the function
  // returns, which is why the walk further down, whose function ignores the same error, leaves the
  // counter at 0.
  EXPECT_EQ(errors_counted_, 1);
  EXPECT_THAT(LogLines(), ElementsAre("ERROR a/x: error listing: boom"));

  // Ignored by the Func: the walk goes on everywhere else and succeeds.
  errors_counted_ = 0;
  f = Sample();
  fail_ax(f);
  Recorder go_on;
  EXPECT_FALSE(Walk(ctx, f, "", false, -1, go_on.fn()));
  Listings want = kSampleListings;
  want["a/x"] = {"error: boom"};
  // With its listing failed, the sub-directories of a/x are unknown, so a/x/deep is never queued.
  want.erase("a/x/deep");
  EXPECT_EQ(go_on.listings, want);
  EXPECT_EQ(errors_counted_, 0);

  // The start directory is missing.
  Recorder missing;
  // A start directory that does not exist is handed to the function like any other failed listing.
  // This function returns no error for it, so Walk succeeds.
  EXPECT_FALSE(Walk(ctx, Sample(), "nothing", false, -1, missing.fn()));
  EXPECT_EQ(missing.listings, (Listings{{"nothing", {"error: directory not found"}}}));
}

TEST_F(WalkTest, RecursiveListingErrorIsReturned) {
  fs::EditConfig()->UseListR = true;
  auto f = Sample();
  f->InjectError(memfs::Op::kListR, Boom());
  Recorder rec;
  EXPECT_EQ(Walk(ctx, f, "", false, -1, rec.fn()), Boom());
  // The whole tree is built before the function is first called, so a failed recursive listing
  // leaves nothing recorded.
  EXPECT_TRUE(rec.listings.empty());

  // A Func error is returned at once.
  Recorder stop;
  stop.result = [](const std::string& path) { return path == "a-b" ? Boom() : Error(); };
  EXPECT_EQ(Walk(ctx, Sample(), "", false, -1, stop.fn()), Boom());
  // The exact order can be checked because a finished tree is walked in byte order, where '-'
  // comes before '/': a-b precedes a/x, which is therefore not reached.
  EXPECT_THAT(stop.order, ElementsAre("", "a", "a-b"));
}

TEST_F(WalkTest, FuncRunsAloneWhileListingsRunInParallel) {
  fs::EditConfig()->Checkers = 8;
  auto f = Wide(12);
  std::atomic<int> listing{0};
  std::atomic<int> most_listing{0};
  f->SetHook([&](memfs::Op op, const std::string&) {
    if (op != memfs::Op::kList) return Error();
    int now = ++listing;
    int seen = most_listing.load();
    // Keeps the highest number of listings seen at once. A failed exchange loads the current value
    // into seen, so the loop ends as soon as another thread has stored one at least as high.
    while (now > seen && !most_listing.compare_exchange_weak(seen, now)) {
    }
    // Holds each listing open long enough for others to overlap with it. The lower bound on
    // most_listing below depends on this pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    --listing;
    return Error();
  });
  std::atomic<int> in_fn{0};
  std::atomic<int> calls{0};
  ASSERT_FALSE(Walk(ctx, f, "", false, -1, [&](const std::string&, fs::DirEntries, Error) -> Error {
    // Fails if a second call enters before the first has left. The short sleep that follows widens
    // the time in which such an overlap would show.
    EXPECT_EQ(++in_fn, 1);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --in_fn;
    ++calls;
    return Error();
  }));
  EXPECT_EQ(calls, 1 + 12 + 12 * 12);
  EXPECT_GT(most_listing, 1);
  EXPECT_LE(most_listing, 8);
}

TEST_F(WalkTest, AnyNumberOfCheckersCompletes) {
  // Values below 1 are raised to one worker. A single worker must also finish, as it both queues
  // the sub-directories it finds and takes them off again; with a bounded queue it could block on
  // itself.
  for (int checkers : {-1, 0, 1, 3}) {
    SCOPED_TRACE(checkers);
    fs::EditConfig()->Checkers = checkers;
    std::atomic<int> calls{0};
    ASSERT_FALSE(Walk(ctx, Wide(10), "", false, -1, [&](const std::string&, fs::DirEntries, Error) -> Error {
      ++calls;
      return Error();
    }));
    EXPECT_EQ(calls, 1 + 10 + 100);
  }
}

TEST_F(WalkTest, FuncErrorStopsEveryWorker) {
  fs::EditConfig()->Checkers = 8;
  auto f = Wide(12);
  f->SetHook([](memfs::Op op, const std::string&) {
    if (op == memfs::Op::kList) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Error();
  });
  std::atomic<int> calls{0};
  std::atomic<int> after_error{0};
  std::atomic<bool> failed{false};
  const Error first = errors::New("first");
  Error err = Walk(ctx, f, "", false, -1, [&](const std::string&, fs::DirEntries, Error) -> Error {
    if (failed) after_error++;
    if (++calls == 5) {
      failed = true;
      return first;
    }
    return Error();
  });
  EXPECT_EQ(err, first);
  // Exactly five, although other workers hold finished listings by then: the walk marks itself
  // stopped before it releases the lock around the function, and each worker checks that mark
  // under the same lock.
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(after_error, 0);
  EXPECT_EQ(errors_counted_, 1);
  // Far fewer listings than the whole tree: the rest were never started.
  EXPECT_LT(f->Calls(memfs::Op::kList), 60);
}

TEST_F(WalkTest, CancellationStopsEveryWorker) {
  fs::EditConfig()->Checkers = 4;
  auto [cctx, cancel] = WithCancel(ctx);

  // Cancelled from inside the Func: it is not called again.
  std::atomic<int> calls{0};
  Error err = Walk(cctx, Wide(8), "", false, -1, [&, cancel = cancel](const std::string&, fs::DirEntries, Error) -> Error {
    // The cancelled state is checked again right before each call of the function, so the third
    // call is the last even with listings ready to be handed over.
    if (++calls == 3) cancel();
    return Error();
  });
  EXPECT_EQ(err, ErrCanceled());
  EXPECT_EQ(calls, 3);

  // Cancelled from outside while every worker is stuck in a listing.
  auto [bctx, cancel_b] = WithCancel(ctx);
  auto f = Wide(8);
  std::atomic<int> stuck{0};
  f->SetHook([&stuck, bctx = bctx](memfs::Op op, const std::string& path) {
    // The root's listing goes through, so that its 8 sub-directories are queued and all 4 workers
    // can get stuck in one each.
    if (op != memfs::Op::kList || path.empty()) return Error();
    ++stuck;
    // Sleeps on the context that is about to be cancelled. The time limit of 10 seconds checked
    // below holds only if cancelling wakes the sleepers well before their 60 seconds are over.
    return bctx.SleepFor(std::chrono::seconds(60));
  });
  std::thread canceller([&stuck, cancel_b = cancel_b] {
    while (stuck < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel_b();
  });
  const auto start = std::chrono::steady_clock::now();
  calls = 0;
  err = Walk(bctx, f, "", false, -1, [&](const std::string&, fs::DirEntries, Error) -> Error {
    ++calls;
    return Error();
  });
  // A thread that is still joinable when it is destroyed ends the program, so it is joined before
  // anything is checked.
  canceller.join();
  EXPECT_EQ(err, ErrCanceled());
  EXPECT_EQ(calls, 1);  // the root only
  // No worker took a second directory once the walk was cancelled. Their interrupted listings are
  // dropped without a call of the function, so the error counter stays at 0 as well.
  EXPECT_EQ(stuck, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(errors_counted_, 0);

  // Recursive walks stop too.
  fs::EditConfig()->UseListR = true;
  auto [rctx, cancel_r] = WithCancel(ctx);
  calls = 0;
  err = Walk(rctx, Sample(), "", false, -1, [&, cancel_r = cancel_r](const std::string&, fs::DirEntries, Error) -> Error {
    ++calls;
    cancel_r();
    return Error();
  });
  EXPECT_EQ(err, ErrCanceled());
  // The walk over a finished tree asks the context before each directory, so the cancel made
  // during the root's call is noticed before "a".
  EXPECT_EQ(calls, 1);
}

TEST_F(WalkTest, NoTraverseWalksTheListedFilesOnly) {
  fs::EditConfig()->NoTraverse = true;
  auto fi = std::make_shared<filter::Filter>();
  ASSERT_FALSE(fi->AddFile("a/x/2.txt"));
  ASSERT_FALSE(fi->AddFile("b/6.txt"));
  // A listed file that does not exist is left out of the tree without an error.
  ASSERT_FALSE(fi->AddFile("not/there"));
  filter::SetActiveFilter(fi);
  for (const Mode& mode : kModes) {
    SCOPED_TRACE(mode.name);
    fs::EditConfig()->UseListR = mode.fast_list;
    auto f = Sample(mode.list_r);
    Recorder rec;
    ASSERT_FALSE(Walk(ctx, f, "", false, -1, rec.fn()));
    // The lookups yield only the two objects. The directories a, a/x and b are made up from their
    // paths, and top.txt and the rest of the sample stay out.
    EXPECT_EQ(rec.listings, (Listings{{"", {"d a", "d b"}}, {"a", {"d a/x"}}, {"a/x", {"o a/x/2.txt"}}, {"b", {"o b/6.txt"}}}));
    EXPECT_THAT(rec.order, ElementsAre("", "a", "a/x", "b"));
    // Neither kind of listing is made in any mode, as Walk considers the files-from list before it
    // looks at --fast-list.
    EXPECT_EQ(f->Calls(memfs::Op::kList), 0);
    EXPECT_EQ(f->Calls(memfs::Op::kListR), 0);

    // Below the root: listed files elsewhere are not part of the walk.
    Recorder below;
    ASSERT_FALSE(Walk(ctx, f, "a", false, -1, below.fn()));
    // The lister still yields b/6.txt, but its path does not begin with "a/" and it is dropped.
    EXPECT_EQ(below.listings, (Listings{{"a", {"d a/x"}}, {"a/x", {"o a/x/2.txt"}}}));

    auto tree = NewDirTree(ctx, f, "b", false, -1);
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(TreeListings(*tree), (Listings{{"b", {"o b/6.txt"}}}));
  }
}

// ---- NewDirTree ----

TEST_F(WalkTest, NewDirTreeGivesTheSameTreeEitherWay) {
  struct Case {
    std::string path;
    int max_level;
  };
  const Case cases[] = {{"", -1}, {"", 2}, {"", 3}, {"a", -1}, {"a", 2}, {"a/x", 2}, {"empty", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.path + "\", max_level " + std::to_string(c.max_level));
    auto plain = Sample(false);
    auto by_dir = NewDirTree(ctx, plain, c.path, false, c.max_level);
    ASSERT_TRUE(by_dir.ok()) << by_dir.error().Message();
    EXPECT_GT(plain->Calls(memfs::Op::kList), 0);

    auto recursive = Sample(true);
    auto from_list_r = NewDirTree(ctx, recursive, c.path, false, c.max_level);
    ASSERT_TRUE(from_list_r.ok()) << from_list_r.error().Message();
    EXPECT_EQ(recursive->Calls(memfs::Op::kList), 0);
    EXPECT_EQ(recursive->Calls(memfs::Op::kListR), 1);

    EXPECT_EQ(TreeListings(*by_dir), TreeListings(*from_list_r));
    // The start directory is a key even when nothing is in it, as for "empty".
    EXPECT_EQ(by_dir->count(c.path), 1u);
  }
  // The whole sample, as a walk sees it.
  auto tree = NewDirTree(ctx, Sample(), "", false, -1);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(TreeListings(*tree), kSampleListings);
}

TEST_F(WalkTest, NewDirTreeListsDirectoryByDirectoryForDepthZeroAndOne) {
  for (int max_level : {0, 1}) {
    SCOPED_TRACE(max_level);
    auto f = Sample();
    auto tree = NewDirTree(ctx, f, "", false, max_level);
    ASSERT_TRUE(tree.ok());
    EXPECT_EQ(f->Calls(memfs::Op::kListR), 0);
    // NewDirTree takes 0 as no limit, so it returns the whole sample, yet still without using the
    // recursive listing that this remote offers.
    EXPECT_EQ(TreeListings(*tree), max_level == 0 ? kSampleListings : Only({""}));
  }
}

TEST_F(WalkTest, NewDirTreeHonoursTheFilterEitherWay) {
  struct Case {
    const char* name;
    filter::Opt opt;
    Listings want;
  };
  filter::Opt marker;
  marker.ExcludeFile = ".ignore";
  filter::Opt exclude_dir;
  exclude_dir.ExcludeRule = {"x/"};
  filter::Opt include_b;
  include_b.IncludeRule = {"/b/**"};
  filter::Opt exclude_txt;
  exclude_txt.ExcludeRule = {"*.txt"};

  Listings marked = kSampleListings;
  // The marker in a/x and the rule "x/" must have the same effect: a/x goes from its parent's
  // listing as well as from the tree, together with everything below it.
  marked["a"] = {"o a/1.txt", "d a/y"};
  marked.erase("a/x");
  marked.erase("a/x/deep");
  const Case cases[] = {
      {"exclude-file marker", marker, marked},
      {"excluded directory", exclude_dir, marked},
      {"include one directory", include_b, {{"", {"d b"}}, {"b", {"o b/6.txt"}}}},
      {"excluded objects",
       exclude_txt,
       {{"", {"d a", "d a-b", "d b", "d empty"}},
        {"a", {"d a/x", "d a/y"}},
        {"a/x", {"d a/x/deep"}},
        {"a/x/deep", {}},
        {"a/y", {}},
        {"a-b", {}},
        {"b", {}},
        {"empty", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UseFilter(c.opt);
    for (bool list_r : {false, true}) {
      SCOPED_TRACE(list_r ? "recursive listing" : "directory by directory");
      auto f = Sample(list_r);
      if (!c.opt.ExcludeFile.empty()) {
        // Written for the marker case only, since under the other filters the extra object could
        // appear in the expected listings.
        ASSERT_TRUE(f->WriteObject(ctx, "a/x/.ignore", "", Time::Unix(1)).ok());
      }
      auto tree = NewDirTree(ctx, f, "", false, -1);
      ASSERT_TRUE(tree.ok()) << tree.error().Message();
      EXPECT_EQ(TreeListings(*tree), c.want);

      // Include-all sees everything.
      tree = NewDirTree(ctx, f, "", true, -1);
      ASSERT_TRUE(tree.ok());
      Listings all = kSampleListings;
      // Without the filter the marker is an ordinary object. It sorts first because '.' comes
      // before '2'.
      if (!c.opt.ExcludeFile.empty()) all["a/x"] = {"o a/x/.ignore", "o a/x/2.txt", "d a/x/deep"};
      EXPECT_EQ(TreeListings(*tree), all);
    }
  }
}

TEST_F(WalkTest, NewDirTreeErrors) {
  for (bool list_r : {false, true}) {
    SCOPED_TRACE(list_r ? "recursive listing" : "directory by directory");
    // The failed listing of the round before is counted and logged: start each round afresh.
    errors_counted_ = 0;
    ClearLog();
    auto missing = NewDirTree(ctx, Sample(list_r), "nothing", false, -1);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), fs::ErrorDirNotFound());
    // Left to the caller: a destination that is not there yet is no error.
    EXPECT_EQ(errors_counted_, 0);
    EXPECT_TRUE(LogLines().empty());

    auto f = Sample(list_r);
    f->SetHook([](memfs::Op op, const std::string& path) {
      // One hook serves both rounds: the first meets the error while listing a/x, the second at
      // its single recursive listing.
      return (op == memfs::Op::kList && path == "a/x") || op == memfs::Op::kListR ? Boom() : Error();
    });
    auto failed = NewDirTree(ctx, f, "", false, -1);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), Boom());
  }
}

// ---- The tree from a recursive listing ----

// A lister that hands over fixed entries in one batch.
fs::ListRFn FixedLister(fs::DirEntries entries) {
  // Ignores the directory asked for and always gives the same entries. The callback gets a copy,
  // so one lister can be used for several trees.
  return [entries](const Context&, const std::string&, const fs::ListRCallback& callback) { return callback(entries); };
}

fs::ObjectPtr Obj(const memfs::MemFsPtr& f, const std::string& remote) {
  auto o = f->WriteObject(ctx, remote, "x", Time::Unix(1));
  EXPECT_TRUE(o.ok());
  return o.ok() ? *o : nullptr;
}

TEST_F(WalkTest, TreeFromARecursiveListingKeepsTheDeepestVisibleDirectory) {
  auto f = memfs::New();
  fs::DirEntries entries{Obj(f, "a.txt"), Obj(f, "d/e/f.txt")};

  // With one level, a.txt has depth 0 and is kept. d/e/f.txt has depth 2, so the code climbs
  // twice, to "d", and keeps that directory as the deepest one still in range.
  auto tree = walkRDirTree(ctx, f, "", false, 1, FixedLister(entries));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(TreeListings(*tree), (Listings{{"", {"o a.txt", "d d"}}}));

  // With two levels it climbs only once, to d/e, which is then an entry of "d", and "d" gets a
  // listing of its own.
  tree = walkRDirTree(ctx, f, "", false, 2, FixedLister(entries));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(TreeListings(*tree), (Listings{{"", {"o a.txt", "d d"}}, {"d", {"d d/e"}}}));

  // Level 0 admits nothing.
  tree = walkRDirTree(ctx, f, "", false, 0, FixedLister(entries));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(TreeListings(*tree), (Listings{{"", {}}}));

  // Depths count from the start directory.
  fs::DirEntries below{Obj(f, "d/g.txt"), Obj(f, "d/e/f.txt")};
  // From "d" the base is 1: d/g.txt has depth 0 and stays, while d/e/f.txt has depth 1 and is
  // replaced by d/e.
  tree = walkRDirTree(ctx, f, "d", false, 1, FixedLister(below));
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(TreeListings(*tree), (Listings{{"d", {"d d/e", "o d/g.txt"}}}));
}

// Derives from the common entry type alone, so the casts that look for an object or a directory
// both fail on it.
class OddEntry : public fs::DirEntry {
 public:
  Time ModTime(const Context&) override { return Time(); }
  std::string Remote() const override { return "odd"; }
  int64_t Size() const override { return 0; }
  std::string String() const override { return "odd"; }
};

TEST_F(WalkTest, TreeFromARecursiveListingRejectsUnknownEntries) {
  auto f = memfs::New();
  auto tree = walkRDirTree(ctx, f, "", true, -1, FixedLister({std::make_shared<OddEntry>()}));
  ASSERT_FALSE(tree.ok());
  // The message carries the full C++ type name, so renaming OddEntry or moving it to another
  // namespace changes this text and the log lines expected in ListTypeFilter.
  EXPECT_EQ(tree.error().Message(), "unknown object type zorvex::walk::(anonymous namespace)::OddEntry");
}

// ---- ListR ----

// Every entry ListR delivers, as names; fails the test when the callback overlaps itself.
struct Collector {
  std::mutex mu;
  std::vector<std::string> names;
  std::vector<size_t> batches;
  std::atomic<int> inside{0};
  std::function<Error()> result = [] { return Error(); };

  fs::ListRCallback fn() {
    return [this](fs::DirEntries entries) -> Error {
      EXPECT_EQ(++inside, 1);
      {
        // Keeps the vectors intact even if two calls do overlap, so that such a fault shows as the
        // failed check on inside and not as corrupted data.
        std::lock_guard<std::mutex> lock(mu);
        for (const auto& n : Names(entries)) names.push_back(n);
        batches.push_back(entries.size());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
      --inside;
      return result();
    };
  }
};

TEST_F(WalkTest, ListRDeliversEverythingBelowThePath) {
  const std::vector<std::string> objects = {"o a/1.txt", "o a/x/2.txt", "o a/x/deep/3.txt", "o a/y/4.txt"};
  const std::vector<std::string> dirs = {"d a/x", "d a/x/deep", "d a/y"};
  std::vector<std::string> all = objects;
  all.insert(all.end(), dirs.begin(), dirs.end());
  struct Case {
    ListType type;
    std::vector<std::string> want;
  };
  const Case cases[] = {{ListObjects, objects}, {ListDirs, dirs}, {ListAll, all}};
  for (bool list_r : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(list_r ? "recursive listing" : "walk") + ", type " + std::to_string(c.type.bits));
      auto f = Sample(list_r);
      Collector got;
      ASSERT_FALSE(ListR(ctx, f, "a", false, -1, c.type, got.fn()));
      // The order is left open, as a parallel walk has none. "d a" is not expected, because the
      // path itself is not delivered.
      EXPECT_THAT(got.names, UnorderedElementsAreArray(c.want));
      // The remote's own recursive listing is used whenever it can honour the filter.
      EXPECT_EQ(f->Calls(memfs::Op::kListR), list_r ? 1 : 0);
    }
  }
}

TEST_F(WalkTest, ListRWalksWhenTheRemoteListingCannotHonourTheFilter) {
  filter::Opt marker;
  marker.ExcludeFile = ".ignore";
  filter::Opt exclude_dir;
  exclude_dir.ExcludeRule = {"x/"};
  for (const filter::Opt& opt : {marker, exclude_dir}) {
    UseFilter(opt);
    auto f = Sample();
    ASSERT_TRUE(f->WriteObject(ctx, "a/x/.ignore", "", Time::Unix(1)).ok());
    // Clears the count after the extra write, so that the check for zero recursive listings covers
    // ListR alone.
    f->ResetCalls();
    Collector got;
    ASSERT_FALSE(ListR(ctx, f, "a", false, -1, ListAll, got.fn()));
    EXPECT_THAT(got.names, UnorderedElementsAre("o a/1.txt", "d a/y", "o a/y/4.txt"));
    EXPECT_EQ(f->Calls(memfs::Op::kListR), 0);
  }

  // So does a depth limit.
  filter::SetActiveFilter(std::make_shared<filter::Filter>());
  auto f = Sample();
  Collector got;
  ASSERT_FALSE(ListR(ctx, f, "", false, 1, ListAll, got.fn()));
  EXPECT_THAT(got.names, UnorderedElementsAre("d a", "d a-b", "d b", "d empty", "o top.txt"));
  EXPECT_EQ(f->Calls(memfs::Op::kListR), 0);
}

TEST_F(WalkTest, ListRFiltersTheRemoteListing) {
  filter::Opt opt;
  opt.ExcludeRule = {"*.txt"};
  UseFilter(opt);
  auto f = Sample();
  Collector got;
  ASSERT_FALSE(ListR(ctx, f, "", false, -1, ListAll, got.fn()));
  // "*.txt" can exclude objects but no directory, so there is no sub-tree to cut off and the
  // remote's own listing remains usable.
  EXPECT_EQ(f->Calls(memfs::Op::kListR), 1);
  EXPECT_THAT(got.names, UnorderedElementsAre("d a", "d a/x", "d a/x/deep", "d a/y", "d a-b", "d b", "d empty"));
  EXPECT_THAT(LogLines(), IsEmpty());  // DEBUG lines are not wanted at NOTICE

  Collector everything;
  ASSERT_FALSE(ListR(ctx, f, "", true, -1, ListObjects, everything.fn()));
  EXPECT_EQ(everything.names.size(), 7u);
}

// Gives f a recursive listing that yields only objects, as a bucket store does.
void ObjectsOnlyListR(const memfs::MemFsPtr& f) {
  memfs::MemFs* raw = f.get();  // the record must not keep its own remote alive
  f->Features()->BucketBased = true;
  f->Features()->ListR = [raw](const Context& c, const std::string& dir, const fs::ListRCallback& callback) {
    // Calls the remote's method directly. Going through Features()->ListR would reach this same
    // function again and never end.
    return raw->ListR(c, dir, [&callback](fs::DirEntries entries) {
      fs::DirEntries objects;
      for (auto& e : entries) {
        if (dynamic_cast<fs::Object*>(e.get()) != nullptr) objects.push_back(e);
      }
      return callback(std::move(objects));
    });
  };
}

TEST_F(WalkTest, ListROfABucketStoreMakesUpTheDirectories) {
  auto f = Sample();
  ObjectsOnlyListR(f);
  Collector got;
  ASSERT_FALSE(ListR(ctx, f, "", false, -1, ListDirs, got.fn()));
  // Once each, in byte order, after the listing.
  EXPECT_THAT(got.names, ElementsAre("d a", "d a-b", "d a/x", "d a/x/deep", "d a/y", "d b"));

  Collector below;
  ASSERT_FALSE(ListR(ctx, f, "a", false, -1, ListAll, below.fn()));
  // The climb stops at the listed directory, so "a" itself is not made up.
  EXPECT_THAT(below.names, ElementsAre("o a/1.txt", "o a/x/2.txt", "o a/x/deep/3.txt", "o a/y/4.txt", "d a/x",
                                       "d a/x/deep", "d a/y"));

  // Objects only: nothing is made up.
  Collector objects;
  ASSERT_FALSE(ListR(ctx, f, "", false, -1, ListObjects, objects.fn()));
  EXPECT_EQ(objects.names.size(), 7u);

  // Directories that come as entries of their own are not delivered again.
  auto g = Sample();
  // This remote keeps its full listing. A directory may first be noted through an object in it and
  // later come as an entry; the entry then marks it as delivered, whichever order they arrive in.
  g->Features()->BucketBased = true;
  Collector real;
  ASSERT_FALSE(ListR(ctx, g, "", false, -1, ListDirs, real.fn()));
  EXPECT_THAT(real.names, UnorderedElementsAre("d a", "d a-b", "d a/x", "d a/x/deep", "d a/y", "d b", "d empty"));
}

TEST_F(WalkTest, ListRErrors) {
  // A directory that cannot be listed is passed over, counted, and reported at the end.
  auto f = Sample(false);
  f->SetHook([](memfs::Op op, const std::string& path) { return op == memfs::Op::kList && path == "a/x" ? Boom() : Error(); });
  Collector got;
  EXPECT_EQ(ListR(ctx, f, "a", false, -1, ListObjects, got.fn()), Boom());
  // a/x/deep/3.txt is absent too, since a directory that could not be listed has no known
  // sub-directories to walk.
  EXPECT_THAT(got.names, UnorderedElementsAre("o a/1.txt", "o a/y/4.txt"));
  EXPECT_EQ(errors_counted_, 1);
  EXPECT_THAT(LogLines(), ElementsAre("ERROR a/x: error listing: boom"));

  // A missing path.
  for (bool list_r : {false, true}) {
    Collector none;
    Error err = ListR(ctx, Sample(list_r), "nothing", false, -1, ListAll, none.fn());
    EXPECT_TRUE(errors::Is(err, fs::ErrorDirNotFound())) << err.Message();
  }

  // The callback's error stops the listing.
  for (bool list_r : {false, true}) {
    SCOPED_TRACE(list_r);
    // Batches of 2 spread the ten directories and their objects over several callbacks, so that
    // stopping after the first makes a difference. The walk has one batch per directory, eleven in
    // all.
    auto small_batches = memfs::New({.list_r_batch = 2, .list_r = list_r});
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(small_batches->WriteObject(ctx, "d" + std::to_string(i) + "/f", "", Time::Unix(1)).ok());
    Collector stop;
    stop.result = [] { return Boom(); };
    EXPECT_EQ(ListR(ctx, small_batches, "", false, -1, ListAll, stop.fn()), Boom());
    EXPECT_EQ(stop.batches.size(), 1u);
  }
}

TEST_F(WalkTest, ListRSerialisesBatchesFromConcurrentListers) {
  auto f = memfs::New();
  f->Features()->ListR = [](const Context&, const std::string&, const fs::ListRCallback& callback) {
    std::vector<std::jthread> tasks;
    std::atomic<bool> failed{false};
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 20; ++i) {
          fs::DirEntries batch{fs::NewDir("t" + std::to_string(t) + "/" + std::to_string(i), Time::Unix(1))};
          if (callback(std::move(batch))) failed = true;
        }
      });
    }
    // Destroying the threads joins them. This must happen before failed is read, and before it
    // goes out of scope, as the threads write to it.
    tasks.clear();
    return failed ? Boom() : Error();
  };
  Collector got;
  ASSERT_FALSE(ListR(ctx, f, "", false, -1, ListAll, got.fn()));
  // 4 threads with 20 batches of one entry each. The lister calls back from all of them at once,
  // and it is ListR that lets one through at a time, which the collector checks.
  EXPECT_EQ(got.names.size(), 80u);
}

// ---- Helpers ----

TEST(ListRHelperTest, DeliversInBatchesOfAHundred) {
  std::vector<size_t> sizes;
  std::vector<std::string> seen;
  ListRHelper helper = NewListRHelper([&](fs::DirEntries entries) -> Error {
    sizes.push_back(entries.size());
    for (const auto& e : entries) seen.push_back(e->Remote());
    return Error();
  });
  EXPECT_FALSE(helper.Flush());
  EXPECT_THAT(sizes, IsEmpty());
  for (int i = 0; i < 250; ++i) {
    ASSERT_FALSE(helper.Add(fs::NewDir(std::to_string(i), Time())));
    // Null entries must not count towards a batch. If they did, the 500 calls here would fill five
    // batches instead of two and a half.
    ASSERT_FALSE(helper.Add(nullptr));
  }
  // The batches go out from within Add at the 100th and 200th entry, and the last 50 wait for
  // Flush.
  EXPECT_THAT(sizes, ElementsAre(100, 100));
  ASSERT_FALSE(helper.Flush());
  EXPECT_THAT(sizes, ElementsAre(100, 100, 50));
  ASSERT_EQ(seen.size(), 250u);
  EXPECT_EQ(seen[249], "249");
  ASSERT_FALSE(helper.Flush());
  EXPECT_EQ(sizes.size(), 3u);

  ListRHelper failing([](fs::DirEntries) { return Boom(); });
  for (int i = 0; i < 99; ++i) ASSERT_FALSE(failing.Add(fs::NewDir("x", Time())));
  // The first 99 entries only wait. The 100th triggers the delivery, so it is this call of Add
  // that returns the callback's error.
  EXPECT_EQ(failing.Add(fs::NewDir("x", Time())), Boom());
}

TEST_F(WalkTest, ListTypeFilter) {
  auto f = memfs::New();
  // Builds a new list each time, because Filter moves and drops entries in place.
  auto make = [&] {
    return fs::DirEntries{Obj(f, "o1"), fs::NewDir("d1", Time()), std::make_shared<OddEntry>(), Obj(f, "o2"),
                          fs::NewDir("d2", Time())};
  };
  struct Case {
    ListType type;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {ListObjects, {"o o1", "o o2"}},
      {ListDirs, {"d d1", "d d2"}},
      {ListType{0}, {}},
  };
  for (const Case& c : cases) {
    fs::DirEntries entries = make();
    c.type.Filter(&entries);
    EXPECT_EQ(Names(entries), c.want);
  }
  fs::DirEntries entries = make();
  ListAll.Filter(&entries);
  // ListAll returns before looking at the entries, so the odd one stays and adds no log line. The
  // three lines expected below come from the three cases above, one each.
  EXPECT_EQ(entries.size(), 5u);
  EXPECT_THAT(LogLines(), ElementsAre("ERROR Unknown object type zorvex::walk::(anonymous namespace)::OddEntry",
                                      "ERROR Unknown object type zorvex::walk::(anonymous namespace)::OddEntry",
                                      "ERROR Unknown object type zorvex::walk::(anonymous namespace)::OddEntry"));
  EXPECT_TRUE(ListAll.Objects() && ListAll.Dirs());
  EXPECT_TRUE(ListObjects.Objects() && !ListObjects.Dirs());
  EXPECT_TRUE(!ListDirs.Objects() && ListDirs.Dirs());
}

}  // namespace
}  // namespace zorvex::walk

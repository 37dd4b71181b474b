/*
 * Checks the filter decisions that consult a remote or its objects, and the lister over the
 * files-from set, against an in-memory remote and a hand-made object. Beyond the answers, the
 * tests check the cost: how often a modification time is read and which paths are looked up, seen
 * through counters and a hook on the remote. Errors are compared with the very error that was
 * injected, so a wrapped or replaced one would fail. The lister tests change the process-wide
 * Checkers setting, so they run in a fixture that puts it back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/types.h"

namespace zorvex::filter {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// An object with a chosen path, size and time that counts the reads of its time. IncludeObject and
// ListContainsExcludeFile use no more than that, so the other methods are bare stubs.
class FakeObject : public fs::Object {
 public:
  FakeObject(std::string remote, int64_t size, Time mod_time)
      : remote_(std::move(remote)), size_(size), mod_time_(mod_time) {}
  Time ModTime(const Context&) override {
    mod_time_reads++;
    return mod_time_;
  }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return size_; }
  std::string String() const override { return remote_; }
  fs::InfoPtr Fs() const override { return nullptr; }
  Result<std::string> Hash(const Context&, hash::Type) override { return std::string(); }
  bool Storable() const override { return true; }
  Result<fs::ReadCloserPtr> Open(const Context&, const fs::OpenOptions&) override {
    return errors::New("not readable");
  }
  Error Remove(const Context&) override { return Error(); }
  Error SetModTime(const Context&, Time) override { return Error(); }
  Error Update(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return Error();
  }

  std::atomic<int> mod_time_reads{0};

 private:
  std::string remote_;
  int64_t size_;
  Time mod_time_;
};

// Each call returns a copy of one Error that is created once and never freed, so the injected
// error and the returned one compare equal.
Error Boom() {
  static const Error* e = new Error(errors::New("boom"));
  return *e;
}

// An in-memory remote holding an object at each path.
memfs::MemFsPtr RemoteWith(std::initializer_list<std::string> paths) {
  auto f = memfs::New();
  for (const std::string& p : paths) {
    auto o = f->WriteObject(Context(), p, "x", Time::Unix(0));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function with a
    // result cannot do.
    EXPECT_TRUE(o.ok()) << p;
  }
  return f;
}

// The paths NewObject was asked for, in order.
class LookupLog {
 public:
  explicit LookupLog(const memfs::MemFsPtr& f) {
    // The hook captures this, so the log must outlive every later operation on f. It returns no
    // error, which lets the lookup go on as usual. The lock is needed because the lister calls
    // NewObject from several workers at once.
    f->SetHook([this](memfs::Op op, const std::string& path) {
      if (op == memfs::Op::kNewObject) {
        std::lock_guard<std::mutex> lock(mu_);
        paths_.push_back(path);
      }
      return Error();
    });
  }
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    return paths_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> paths_;
};

TEST(FilterRemote, IncludeObjectReadsTheTimeOnlyForAgeLimits) {
  Filter plain;
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the rule was
  // accepted.
  ASSERT_FALSE(plain.Add(false, "*.bak"));
  FakeObject keep("dir/a.txt", 10, Time::Now());
  FakeObject drop("dir/a.bak", 10, Time::Now());
  EXPECT_TRUE(plain.IncludeObject(Context(), keep));
  EXPECT_FALSE(plain.IncludeObject(Context(), drop));
  // With no age limit the rules alone decide, so neither the included nor the excluded object has
  // its time read.
  EXPECT_EQ(keep.mod_time_reads + drop.mod_time_reads, 0);

  Opt opt;
  opt.MaxAge = fs::Duration(std::chrono::hours(1));
  opt.MaxSize = 5;
  auto aged = NewFilter(opt);
  ASSERT_TRUE(aged.ok());
  // Size 1 is within MaxSize 5, so only the age of two hours against the limit of one can exclude
  // this object. For "big" it is the reverse: the age fits and size 10 does not.
  FakeObject old_small("old", 1, Time::Now().Add(-std::chrono::hours(2)));
  FakeObject new_small("new", 1, Time::Now());
  FakeObject new_big("big", 10, Time::Now());
  EXPECT_FALSE((*aged)->IncludeObject(Context(), old_small));
  EXPECT_TRUE((*aged)->IncludeObject(Context(), new_small));
  EXPECT_FALSE((*aged)->IncludeObject(Context(), new_big));
  EXPECT_EQ(old_small.mod_time_reads, 1);
}

TEST(FilterRemote, DirectoryDecisions) {
  Opt opt;
  // The leading "/" anchors the glob at the root, which is why "other/dir" is excluded. "other"
  // fails because any include source makes NewFilter end with an exclude of everything.
  opt.IncludeRule = {"/dir/**"};
  auto f = NewFilter(opt);
  ASSERT_TRUE(f.ok());
  auto include_dir = (*f)->IncludeDirectory(Context(), memfs::New());
  const std::pair<std::string, bool> cases[] = {
      {"dir", true}, {"/dir/", true}, {"dir/sub/x", true}, {"other", false}, {"other/dir", false}};
  for (const auto& [dir, want] : cases) {
    auto got = include_dir(dir);
    ASSERT_TRUE(got.ok()) << dir;
    EXPECT_EQ(*got, want) << dir;
  }
}

TEST(FilterRemote, FilesFromDirectoriesAreTheAncestors) {
  // A filter on the stack has no shared_ptr owner, so the function made from it cannot keep it
  // alive; f has to outlive include_dir.
  Filter f;
  ASSERT_FALSE(f.AddFile("a/b/c.txt"));
  auto remote = memfs::New();
  auto include_dir = f.IncludeDirectory(Context(), remote);
  const std::pair<std::string, bool> cases[] = {
      {"a", true}, {"a/b", true}, {"/a/b/", true}, {"a/x", false}, {"x", false}, {"a/b/c.txt", false}};
  for (const auto& [dir, want] : cases) {
    auto got = include_dir(dir);
    ASSERT_TRUE(got.ok()) << dir;
    EXPECT_EQ(*got, want) << dir;
  }
  // Without a marker name no lookup is made.
  EXPECT_EQ(remote->Calls(memfs::Op::kNewObject), 0);
}

TEST(FilterRemote, ExcludeFileMarksDirectories) {
  Opt opt;
  opt.ExcludeFile = ".ignore";
  auto f = NewFilter(opt);
  ASSERT_TRUE(f.ok());
  auto remote = RemoteWith({"skip/.ignore", ".ignore", "keep/file"});
  // A directory of the marker's name is no marker.
  ASSERT_FALSE(remote->Mkdir(Context(), "subdir-marker/.ignore"));
  std::mutex mu;
  std::vector<std::string> looked_up;
  remote->SetHook([&](memfs::Op op, const std::string& path) -> Error {
    if (op != memfs::Op::kNewObject) return Error();
    std::lock_guard<std::mutex> lock(mu);
    looked_up.push_back(path);
    // Two kinds of lookup failure: permission denied counts as no marker, so "private" stays
    // included, while any error like Boom comes back to the caller instead of a decision.
    if (path == "private/.ignore") return fs::ErrorPermissionDenied();
    if (path == "broken/.ignore") return Boom();
    return Error();
  });

  auto include_dir = (*f)->IncludeDirectory(Context(), remote);
  const std::pair<std::string, bool> cases[] = {
      {"skip", false}, {"/skip/", false}, {"keep", true}, {"subdir-marker", true}, {"private", true}, {"", false}};
  for (const auto& [dir, want] : cases) {
    auto got = include_dir(dir);
    ASSERT_TRUE(got.ok()) << dir << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << dir;
  }
  // One lookup for each decision, in call order. "skip" appears twice because "/skip/" is trimmed
  // to the same path and answers are not remembered; the root gives ".ignore" without a leading
  // "/".
  EXPECT_THAT(looked_up, ElementsAre("skip/.ignore", "skip/.ignore", "keep/.ignore", "subdir-marker/.ignore",
                                     "private/.ignore", ".ignore"));
  auto broken = include_dir("broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), Boom());

  auto direct = (*f)->DirContainsExcludeFile(Context(), *remote, "skip");
  ASSERT_TRUE(direct.ok());
  EXPECT_TRUE(*direct);
  Filter none;
  auto no_marker = none.DirContainsExcludeFile(Context(), *remote, "skip");
  ASSERT_TRUE(no_marker.ok());
  EXPECT_FALSE(*no_marker);
}

TEST(FilterRemote, ListContainsExcludeFileCountsOnlyObjects) {
  Filter f;
  f.Opt.ExcludeFile = ".ignore";
  fs::DirEntries only_dir{fs::NewDir("d/.ignore", Time())};
  fs::DirEntries with_object{fs::NewDir("d/sub", Time()), std::make_shared<FakeObject>("d/.ignore", 0, Time())};
  // The whole leaf name must match: "x.ignore" merely ends with the marker name.
  fs::DirEntries other{std::make_shared<FakeObject>("d/x.ignore", 0, Time())};
  fs::DirEntries at_root{std::make_shared<FakeObject>(".ignore", 0, Time())};
  EXPECT_FALSE(f.ListContainsExcludeFile(only_dir));
  EXPECT_TRUE(f.ListContainsExcludeFile(with_object));
  EXPECT_FALSE(f.ListContainsExcludeFile(other));
  EXPECT_TRUE(f.ListContainsExcludeFile(at_root));
  Filter none;
  EXPECT_FALSE(none.ListContainsExcludeFile(with_object));
}

TEST(FilterRemote, FunctionsKeepTheFilterAlive) {
  // The active filter may be replaced while a walk still holds these functions.
  auto remote = RemoteWith({"x"});
  Opt opt;
  opt.IncludeRule = {"/dir/**"};
  // The only outside shared_ptr is a temporary that dies at the end of this statement, so from
  // here on include_dir alone owns the filter.
  auto include_dir = NewFilter(opt).value()->IncludeDirectory(Context(), remote);
  auto got = include_dir("other");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);

  // It must be made by make_shared: the lister can share ownership only of a filter that a
  // shared_ptr already owns.
  auto listed = std::make_shared<Filter>();
  (void)listed->AddFile("x");
  auto lister = listed->MakeListR(Context(), [remote](const Context& ctx, const std::string& path) {
    return remote->NewObject(ctx, path);
  });
  listed.reset();
  int found = 0;
  EXPECT_FALSE(lister(Context(), "", [&](fs::DirEntries) {
    found++;
    return Error();
  }));
  EXPECT_EQ(found, 1);
}

class ListRTest : public ::testing::Test {
 protected:
  // Checkers is read when the lister is called, not when it is made, so a test sets it before that
  // call. TearDown also runs after a failed assertion, so the change cannot leak into other tests.
  void SetUp() override { saved_checkers_ = fs::GetConfig()->Checkers; }
  void TearDown() override { fs::EditConfig()->Checkers = saved_checkers_; }

  fs::ListRFn Lister(const std::shared_ptr<Filter>& f, const memfs::MemFsPtr& remote) {
    return f->MakeListR(Context(), [remote](const Context& ctx, const std::string& path) {
      return remote->NewObject(ctx, path);
    });
  }

  int saved_checkers_ = 0;
};

TEST_F(ListRTest, WithoutFilesFrom) {
  auto f = std::make_shared<Filter>();
  EXPECT_EQ(Lister(f, memfs::New())(Context(), "", [](fs::DirEntries) { return Error(); }), ErrorNoFilesFrom());
  EXPECT_EQ(ErrorNoFilesFrom().Message(), "--files-from not set so can't use Filter.ListR");
}

TEST_F(ListRTest, YieldsTheListedObjectsThatExist) {
  fs::EditConfig()->Checkers = 3;
  auto f = std::make_shared<Filter>();
  for (std::string p : {"a", "b/c", "missing", "d/e/f"}) (void)f->AddFile(p);
  auto remote = RemoteWith({"a", "b/c", "d/e/f", "unlisted"});
  LookupLog log(remote);
  // Three workers may call back at the same time, so the vector needs the lock. Their order is not
  // fixed either, hence the unordered matchers.
  std::mutex mu;
  std::vector<std::string> got;
  Error err = Lister(f, remote)(Context(), "ignored/dir", [&](fs::DirEntries batch) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(batch.size(), 1u);
    for (const auto& e : batch) got.push_back(e->Remote());
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(got, UnorderedElementsAre("a", "b/c", "d/e/f"));
  // "missing" is looked up and skipped without an error, and "unlisted" is never asked for: the
  // set drives the lookups, not the content of the remote.
  EXPECT_THAT(log.paths(), UnorderedElementsAre("a", "b/c", "missing", "d/e/f"));
}

TEST_F(ListRTest, FirstErrorIsReturnedAndNothingHangs) {
  // One worker that fails at once, and far more paths than the queue holds: the feeding must
  // still end.
  fs::EditConfig()->Checkers = 1;
  auto f = std::make_shared<Filter>();
  for (int i = 0; i < 200; i++) (void)f->AddFile("f" + std::to_string(i));
  auto failing = memfs::New();
  failing->InjectError(memfs::Op::kNewObject, Boom(), -1);
  EXPECT_EQ(Lister(f, failing)(Context(), "", [](fs::DirEntries) { return Error(); }), Boom());
  // The only worker ends at its first failure, which also stops the feed, so most of the 200 paths
  // are never looked up.
  EXPECT_LT(failing->Calls(memfs::Op::kNewObject), 200);

  // A callback error stops the listing the same way.
  fs::EditConfig()->Checkers = 4;
  auto g = std::make_shared<Filter>();
  auto remote = memfs::New();
  for (int i = 0; i < 200; i++) {
    std::string p = "g" + std::to_string(i);
    (void)g->AddFile(p);
    // The objects must exist, or the lookups would be skipped as not found and the callback never
    // reached.
    ASSERT_TRUE(remote->WriteObject(Context(), p, "x", Time::Unix(0)).ok());
  }
  std::atomic<int> calls{0};
  Error err = Lister(g, remote)(Context(), "", [&](fs::DirEntries) {
    calls++;
    return Boom();
  });
  EXPECT_EQ(err, Boom());
  // Each worker returns after its own first callback error, so four workers give at most four
  // calls; fewer when the feed stops before a worker gets a path.
  EXPECT_LE(calls.load(), 4);
}

TEST_F(ListRTest, CancelledContextIsAnError) {
  fs::EditConfig()->Checkers = 2;
  auto f = std::make_shared<Filter>();
  for (int i = 0; i < 100; i++) (void)f->AddFile("f" + std::to_string(i));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  // The remote is empty, so any lookup still made is a skipped not-found and the cancellation is
  // the only error left to report. Success here would pass off an incomplete listing as a full
  // one.
  Error err = Lister(f, memfs::New())(ctx, "", [](fs::DirEntries) { return Error(); });
  EXPECT_EQ(err, ErrCanceled());
}

}  // namespace
}  // namespace zorvex::filter

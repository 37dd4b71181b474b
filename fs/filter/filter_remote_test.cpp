#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/types.h"

namespace zorvex::filter {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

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

// A remote holding a fixed set of objects, with chosen lookup errors, that counts lookups.
class FakeFs : public fs::Fs {
 public:
  void AddObject(const std::string& remote) {
    objects_[remote] = std::make_shared<FakeObject>(remote, 1, Time::Unix(0));
  }
  void FailWith(const std::string& remote, Error err) { errors_[remote] = std::move(err); }

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(); }
  std::string Name() const override { return "fake"; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::nanoseconds(1); }
  std::string Root() const override { return ""; }
  std::string String() const override { return "fake"; }
  Result<fs::DirEntries> List(const Context&, const std::string&) override { return fs::DirEntries(); }
  Error Mkdir(const Context&, const std::string&) override { return Error(); }
  Result<fs::ObjectPtr> NewObject(const Context&, const std::string& remote) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      looked_up_.push_back(remote);
    }
    if (auto it = errors_.find(remote); it != errors_.end()) return it->second;
    if (auto it = objects_.find(remote); it != objects_.end()) return fs::ObjectPtr(it->second);
    return fs::ErrorObjectNotFound();
  }
  Result<fs::ObjectPtr> Put(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return errors::New("read only");
  }
  Error Rmdir(const Context&, const std::string&) override { return Error(); }

  std::vector<std::string> LookedUp() {
    std::lock_guard<std::mutex> lock(mu_);
    return looked_up_;
  }

 private:
  fs::Features features_;
  std::map<std::string, std::shared_ptr<FakeObject>> objects_;
  std::map<std::string, Error> errors_;
  std::mutex mu_;
  std::vector<std::string> looked_up_;
};

Error Boom() {
  static const Error* e = new Error(errors::New("boom"));
  return *e;
}

TEST(FilterRemote, IncludeObjectReadsTheTimeOnlyForAgeLimits) {
  Filter plain;
  ASSERT_FALSE(plain.Add(false, "*.bak"));
  FakeObject keep("dir/a.txt", 10, Time::Now());
  FakeObject drop("dir/a.bak", 10, Time::Now());
  EXPECT_TRUE(plain.IncludeObject(Context(), keep));
  EXPECT_FALSE(plain.IncludeObject(Context(), drop));
  EXPECT_EQ(keep.mod_time_reads + drop.mod_time_reads, 0);

  Opt opt;
  opt.MaxAge = fs::Duration(std::chrono::hours(1));
  opt.MaxSize = 5;
  auto aged = NewFilter(opt);
  ASSERT_TRUE(aged.ok());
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
  opt.IncludeRule = {"/dir/**"};
  auto f = NewFilter(opt);
  ASSERT_TRUE(f.ok());
  auto include_dir = (*f)->IncludeDirectory(Context(), std::make_shared<FakeFs>());
  const std::pair<std::string, bool> cases[] = {
      {"dir", true}, {"/dir/", true}, {"dir/sub/x", true}, {"other", false}, {"other/dir", false}};
  for (const auto& [dir, want] : cases) {
    auto got = include_dir(dir);
    ASSERT_TRUE(got.ok()) << dir;
    EXPECT_EQ(*got, want) << dir;
  }
}

TEST(FilterRemote, FilesFromDirectoriesAreTheAncestors) {
  Filter f;
  ASSERT_FALSE(f.AddFile("a/b/c.txt"));
  auto fake = std::make_shared<FakeFs>();
  auto include_dir = f.IncludeDirectory(Context(), fake);
  const std::pair<std::string, bool> cases[] = {
      {"a", true}, {"a/b", true}, {"/a/b/", true}, {"a/x", false}, {"x", false}, {"a/b/c.txt", false}};
  for (const auto& [dir, want] : cases) {
    auto got = include_dir(dir);
    ASSERT_TRUE(got.ok()) << dir;
    EXPECT_EQ(*got, want) << dir;
  }
  // Without a marker name no lookup is made.
  EXPECT_TRUE(fake->LookedUp().empty());
}

TEST(FilterRemote, ExcludeFileMarksDirectories) {
  Opt opt;
  opt.ExcludeFile = ".ignore";
  auto f = NewFilter(opt);
  ASSERT_TRUE(f.ok());
  auto fake = std::make_shared<FakeFs>();
  fake->AddObject("skip/.ignore");
  fake->AddObject(".ignore");
  fake->FailWith("subdir-marker/.ignore", fs::ErrorNotAFile());
  fake->FailWith("private/.ignore", fs::ErrorPermissionDenied());
  fake->FailWith("broken/.ignore", Boom());

  auto include_dir = (*f)->IncludeDirectory(Context(), fake);
  const std::pair<std::string, bool> cases[] = {
      {"skip", false}, {"/skip/", false}, {"keep", true}, {"subdir-marker", true}, {"private", true}, {"", false}};
  for (const auto& [dir, want] : cases) {
    auto got = include_dir(dir);
    ASSERT_TRUE(got.ok()) << dir;
    EXPECT_EQ(*got, want) << dir;
  }
  EXPECT_THAT(fake->LookedUp(), ElementsAre("skip/.ignore", "skip/.ignore", "keep/.ignore", "subdir-marker/.ignore",
                                            "private/.ignore", ".ignore"));
  auto broken = include_dir("broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error(), Boom());

  auto direct = (*f)->DirContainsExcludeFile(Context(), *fake, "skip");
  ASSERT_TRUE(direct.ok());
  EXPECT_TRUE(*direct);
  Filter none;
  auto no_marker = none.DirContainsExcludeFile(Context(), *fake, "skip");
  ASSERT_TRUE(no_marker.ok());
  EXPECT_FALSE(*no_marker);
}

TEST(FilterRemote, ListContainsExcludeFileCountsOnlyObjects) {
  Filter f;
  f.Opt.ExcludeFile = ".ignore";
  fs::DirEntries only_dir{fs::NewDir("d/.ignore", Time())};
  fs::DirEntries with_object{fs::NewDir("d/sub", Time()), std::make_shared<FakeObject>("d/.ignore", 0, Time())};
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
  auto fake = std::make_shared<FakeFs>();
  fake->AddObject("x");
  Opt opt;
  opt.IncludeRule = {"/dir/**"};
  auto include_dir = NewFilter(opt).value()->IncludeDirectory(Context(), fake);
  auto got = include_dir("other");
  ASSERT_TRUE(got.ok());
  EXPECT_FALSE(*got);

  auto listed = std::make_shared<Filter>();
  (void)listed->AddFile("x");
  auto lister = listed->MakeListR(Context(), [fake](const Context& ctx, const std::string& remote) {
    return fake->NewObject(ctx, remote);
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
  void SetUp() override { saved_checkers_ = fs::GlobalConfig().Checkers; }
  void TearDown() override { fs::GlobalConfig().Checkers = saved_checkers_; }

  fs::ListRFn Lister(const std::shared_ptr<Filter>& f) {
    return f->MakeListR(Context(), [this](const Context& ctx, const std::string& remote) {
      return fake_->NewObject(ctx, remote);
    });
  }

  std::shared_ptr<FakeFs> fake_ = std::make_shared<FakeFs>();
  int saved_checkers_ = 0;
};

TEST_F(ListRTest, WithoutFilesFrom) {
  auto f = std::make_shared<Filter>();
  EXPECT_EQ(Lister(f)(Context(), "", [](fs::DirEntries) { return Error(); }), ErrorNoFilesFrom());
  EXPECT_EQ(ErrorNoFilesFrom().Message(), "--files-from not set so can't use Filter.ListR");
}

TEST_F(ListRTest, YieldsTheListedObjectsThatExist) {
  fs::GlobalConfig().Checkers = 3;
  auto f = std::make_shared<Filter>();
  for (std::string p : {"a", "b/c", "missing", "d/e/f"}) (void)f->AddFile(p);
  for (std::string p : {"a", "b/c", "d/e/f", "unlisted"}) fake_->AddObject(p);
  std::mutex mu;
  std::vector<std::string> got;
  Error err = Lister(f)(Context(), "ignored/dir", [&](fs::DirEntries batch) {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(batch.size(), 1u);
    for (const auto& e : batch) got.push_back(e->Remote());
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  EXPECT_THAT(got, UnorderedElementsAre("a", "b/c", "d/e/f"));
  EXPECT_THAT(fake_->LookedUp(), UnorderedElementsAre("a", "b/c", "missing", "d/e/f"));
}

TEST_F(ListRTest, FirstErrorIsReturnedAndNothingHangs) {
  // One worker that fails at once, and far more paths than the queue holds: the feeding must
  // still end.
  fs::GlobalConfig().Checkers = 1;
  auto f = std::make_shared<Filter>();
  for (int i = 0; i < 200; i++) {
    std::string p = "f" + std::to_string(i);
    (void)f->AddFile(p);
    fake_->FailWith(p, Boom());
  }
  EXPECT_EQ(Lister(f)(Context(), "", [](fs::DirEntries) { return Error(); }), Boom());
  EXPECT_LT(fake_->LookedUp().size(), 200u);

  // A callback error stops the listing the same way.
  fs::GlobalConfig().Checkers = 4;
  auto g = std::make_shared<Filter>();
  auto found = std::make_shared<FakeFs>();
  fake_ = found;
  for (int i = 0; i < 200; i++) {
    std::string p = "g" + std::to_string(i);
    (void)g->AddFile(p);
    found->AddObject(p);
  }
  std::atomic<int> calls{0};
  Error err = Lister(g)(Context(), "", [&](fs::DirEntries) {
    calls++;
    return Boom();
  });
  EXPECT_EQ(err, Boom());
  EXPECT_LE(calls.load(), 4);
}

TEST_F(ListRTest, CancelledContextIsAnError) {
  fs::GlobalConfig().Checkers = 2;
  auto f = std::make_shared<Filter>();
  for (int i = 0; i < 100; i++) {
    std::string p = "f" + std::to_string(i);
    (void)f->AddFile(p);
    fake_->AddObject(p);
  }
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  Error err = Lister(f)(ctx, "", [](fs::DirEntries) { return Error(); });
  EXPECT_EQ(err, ErrCanceled());
}

}  // namespace
}  // namespace zorvex::filter

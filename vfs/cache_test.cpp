// The disk cache: names, open counts, the three purge steps, the cleaning pass and the marks of
// copies not uploaded.
#include "vfs/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "vfs/cache_test_helpers.h"
#include "vfs/test_helpers.h"

namespace zorvex::vfs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::CacheFixture;
namespace stdfs = std::filesystem;
using testing::LogCapture;
using std::chrono::hours;
using std::chrono::nanoseconds;

const Time kNow = Time::Unix(1'700'000'000);

TEST(CacheName, CleansPaths) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},          {"/", ""},           {".", ""},         {"//a//b/", "a/b"}, {"./a/../b", "b"},
      {"../x", "x"},     {"a/./b/.", "a/b"},  {"a/b/..", "a"},   {"/a/b/c/", "a/b/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

struct Cache : ::testing::Test {
  Cache() {
    c = fx.c();
    c->now = [this] { return now; };
  }
  // A file record made as a walk would.
  void File(const std::string& name, Time atime, int64_t size, int opens = 0) {
    std::lock_guard l(c->itemMu);
    cacheItem& ci = c->item[name];
    ci.isFile = true;
    ci.atime = atime;
    ci.size = size;
    ci.opens = opens;
  }
  std::vector<std::string> Names() {
    std::lock_guard l(c->itemMu);
    std::vector<std::string> out;
    for (const auto& [n, _] : c->item) out.push_back(n);
    std::sort(out.begin(), out.end());
    return out;
  }
  CacheFixture fx{CacheModeWrites};
  CachePtr c;
  Time now = kNow;
};

TEST_F(Cache, LayoutUnderTheCacheDirectory) {
  EXPECT_EQ(c->root, (fx.dir / "cache/vfs/memfs").string());
  EXPECT_EQ(c->toOSPath("a/b"), c->root + "/a/b");
  // A name without "/" lands in the root, which is made (0700) on the way.
  auto p = c->mkdir("top.txt");
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(*p, c->root + "/top.txt");
  struct ::stat st;
  ASSERT_EQ(::stat(c->root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  p = c->mkdir("x/y/z.txt");
  ASSERT_TRUE(p.ok());
  ASSERT_EQ(::stat((c->root + "/x/y").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(Names(), ElementsAre("", "x", "x/y"));
  EXPECT_FALSE(c->exists("x/y"));  // a directory is not a copy
  // The VFS's CleanUp deletes the whole tree.
  EXPECT_FALSE(fx.v->CleanUp());
  EXPECT_FALSE(stdfs::exists(c->root));
}

TEST_F(Cache, OpenAndCloseCountOnTheFileAndEveryParent) {
  LogCapture log;
  c->open("/a/b/c");
  EXPECT_EQ(c->opens("a/b/c"), 1);
  EXPECT_EQ(c->opens("a"), 1);
  EXPECT_EQ(c->opens(""), 1);
  EXPECT_EQ(c->opens("other"), 0);
  c->close("a/b/c");
  {
    std::lock_guard l(c->itemMu);
    ASSERT_EQ(c->item.size(), 4u);
    EXPECT_TRUE(c->item["a/b/c"].isFile);
    for (const char* n : {"", "a", "a/b", "a/b/c"}) EXPECT_EQ(c->item[n].opens, 0) << n;
    EXPECT_FALSE(c->item["a/b"].isFile);
  }
  EXPECT_EQ(log.Count("cache: double close"), 0);
  c->close("a/b/c");
  EXPECT_EQ(log.Count("cache: double close"), 4);
  EXPECT_EQ(c->opens("a/b/c"), -1);
  EXPECT_EQ(c->opens(""), -1);
}

TEST_F(Cache, PurgeOldKeepsTheCutOffOpenFilesAndMarkedCopies) {
  const Time cutoff = kNow.Add(-hours(1));
  File("at-cutoff", cutoff, 1);
  File("older", cutoff.Add(-nanoseconds(1)), 1);
  File("open", cutoff.Add(-hours(5)), 1, 1);
  File("double-closed", cutoff.Add(-hours(5)), 1, -1);
  File("marked", cutoff.Add(-hours(5)), 1);
  {
    std::lock_guard l(c->itemMu);
    c->item["marked"].pending = true;
    c->item["dir"].atime = cutoff.Add(-hours(5));  // directories go only as empty ones
  }
  std::vector<std::string> removed;
  {
    std::lock_guard l(c->itemMu);
    c->_purgeOld(hours(1), [&](const std::string& n) { removed.push_back(n); });
  }
  EXPECT_THAT(removed, ElementsAre("older"));
  EXPECT_THAT(Names(), ElementsAre("at-cutoff", "dir", "double-closed", "marked", "open"));
}

TEST_F(Cache, PurgeOverQuotaEvictsOldestUntilBelow) {
  struct Case {
    const char* what;
    int64_t quota;
    std::vector<std::string> removed;
    int64_t used;
  };
  const Case cases[] = {
      {"off", -1, {}, 60},
      {"zero", 0, {}, 60},
      {"above the total", 61, {}, 60},
      // At the total eviction runs (the test is at or above) until the total is below it.
      {"exactly the total", 60, {"old"}, 50},
      {"needs two", 35, {"old", "mid"}, 30},
      // The open file and the marked copy are never evicted: eviction stops when none is left.
      {"below what may go", 1, {"old", "mid", "new"}, 20},
  };
  for (const auto& tc : cases) {
    {
      std::lock_guard l(c->itemMu);
      c->item.clear();
      c->used = 60;
    }
    File("old", kNow.Add(-hours(3)), 10);
    File("mid", kNow.Add(-hours(2)), 20);
    File("new", kNow.Add(-hours(1)), 10);
    File("open", kNow.Add(-hours(9)), 10, 1);
    File("marked", kNow.Add(-hours(9)), 10);
    {
      std::lock_guard l(c->itemMu);
      c->item["marked"].pending = true;
    }
    std::vector<std::string> removed;
    {
      std::lock_guard l(c->itemMu);
      c->_purgeOverQuota(tc.quota, [&](const std::string& n) { removed.push_back(n); });
    }
    EXPECT_EQ(removed, tc.removed) << tc.what;
    std::lock_guard l(c->itemMu);
    EXPECT_EQ(c->used, tc.used) << tc.what;
  }
}

TEST_F(Cache, EmptyDirectoriesGoChildrenFirstButNotAboveOpenFiles) {
  ASSERT_TRUE(c->mkdir("a/b/c/f").ok());  // directories a, a/b, a/b/c on disk; no file
  ASSERT_TRUE(c->mkdir("keep/sub/f").ok());
  ASSERT_TRUE(c->mkdir("stray/f").ok());
  std::ofstream(c->toOSPath("stray/unknown")) << "x";  // made behind the cache's back
  c->open("keep/sub/f");
  LogCapture log;
  c->purgeEmptyDirs();
  EXPECT_THAT(Names(), ElementsAre("", "keep", "keep/sub", "keep/sub/f", "stray"));
  EXPECT_FALSE(stdfs::exists(c->toOSPath("a")));
  EXPECT_TRUE(stdfs::exists(c->toOSPath("keep/sub")));
  EXPECT_EQ(log.Count("Failed to remove cached dir"), 0);
  // Once nothing is open and the tree is empty, the root itself goes.
  c->close("keep/sub/f");
  stdfs::remove(c->toOSPath("stray/unknown"));
  {
    std::lock_guard l(c->itemMu);
    c->item.erase("keep/sub/f");
  }
  c->purgeEmptyDirs();
  EXPECT_THAT(Names(), IsEmpty());
  EXPECT_FALSE(stdfs::exists(c->root));
}

TEST_F(Cache, CleaningPass) {
  LogCapture log;
  // No root (the cache made it, then it went): the pass returns silently.
  stdfs::remove_all(c->root);
  c->clean();
  EXPECT_EQ(log.Count("Cleaned the cache"), 0);

  for (const char* n : {"d/one", "d/two", "three"}) {
    auto p = c->mkdir(n);
    ASSERT_TRUE(p.ok());
    std::ofstream(*p) << std::string(100, 'x');
  }
  // Access times far in the past: the age step removes every file, then the empty directory.
  for (const char* n : {"d/one", "d/two", "three"}) {
    struct timespec ts[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, c->toOSPath(n).c_str(), ts, 0), 0);
  }
  c->open("three");  // but not an open one
  fx.v->Opt.CacheMaxAge = hours(1);
  c->clean();
  EXPECT_FALSE(stdfs::exists(c->toOSPath("d")));
  EXPECT_TRUE(stdfs::exists(c->toOSPath("three")));
  // The age step leaves the walk's total as it was.
  EXPECT_EQ(log.Count("Cleaned the cache: objects 2 (was 3), total size 300 (was 0)"), 1) << log.Lines().back();
  EXPECT_EQ(log.Count("Removed from cache"), 2);
  c->close("three");
}

TEST_F(Cache, VanishedFilesAreSkippedByTheWalk) {
  ASSERT_TRUE(c->mkdir("d/f").ok());
  std::ofstream(c->toOSPath("d/f")) << "12345";
  ASSERT_FALSE(c->updateStats());
  {
    std::lock_guard l(c->itemMu);
    EXPECT_EQ(c->used, 5);
    EXPECT_EQ(c->item["d/f"].size, 5);
  }
  stdfs::remove(c->toOSPath("d/f"));
  ASSERT_FALSE(c->updateStats());  // the record stays; the total follows the disk
  std::lock_guard l(c->itemMu);
  EXPECT_EQ(c->used, 0);
  EXPECT_TRUE(c->item.contains("d/f"));
}

TEST_F(Cache, MarksOfCopiesNotUploadedSurviveARestart) {
  ASSERT_TRUE(c->mkdir("d/edit").ok());
  std::ofstream(c->toOSPath("d/edit")) << "mine";
  ASSERT_TRUE(c->mkdir("gone").ok());
  c->setPending("d/edit", true);
  c->setPending("gone", true);  // its copy never existed
  EXPECT_TRUE(c->pending("d/edit"));
  EXPECT_TRUE(stdfs::exists(c->metaRoot + "/d/edit"));

  LogCapture log;
  auto again = cache::newCache(fx.ctx, fx.f, &fx.v->Opt);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->pending("d/edit"));
  EXPECT_FALSE((*again)->pending("gone"));
  EXPECT_EQ(log.Count("gone: Cached copy not uploaded has vanished from the cache"), 1);
  EXPECT_FALSE(stdfs::exists(c->metaRoot + "/gone"));
  // Not purged, however old.
  fx.v->Opt.CacheMaxAge = nanoseconds(0);
  fx.v->Opt.CacheMaxSize = 1;
  (*again)->clean();
  EXPECT_TRUE(stdfs::exists(c->toOSPath("d/edit")));
  (*again)->setPending("d/edit", false);
  EXPECT_FALSE(stdfs::exists(c->metaRoot + "/d/edit"));
  (*again)->clean();
  EXPECT_FALSE(stdfs::exists(c->toOSPath("d/edit")));
}

TEST_F(Cache, CleanerDisabledWithoutPollInterval) {
  LogCapture log;
  CacheFixture other(CacheModeFull);
  // The cleaner runs on its own task: wait for its line.
  for (int i = 0; i < 200 && log.Count("Cache cleaning thread disabled because poll interval <= 0") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(log.Count("Cache cleaning thread disabled because poll interval <= 0"), 1);
  EXPECT_EQ(log.Count("Cleaned the cache"), 0);
}

TEST(CacheCleaner, RunsAPassAtOnceAndEndsWithItsContext) {
  CacheFixture fx(CacheModeWrites);
  ASSERT_TRUE(fx.c()->mkdir("f").ok());
  LogCapture log;
  Options opt = fx.v->Opt;
  opt.CachePollInterval = std::chrono::hours(1);
  auto c = cache::newCache(fx.ctx, fx.f, &opt);
  ASSERT_TRUE(c.ok());
  for (int i = 0; i < 500 && log.Count("Cleaned the cache") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(log.Count("Cleaned the cache: objects"), 1);
  (*c)->stop();
  EXPECT_EQ(log.Count("cache cleaner exiting"), 1);
}

}  // namespace
}  // namespace zorvex::vfs

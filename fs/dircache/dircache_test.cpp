/*
 * Checks the directory cache against an in-memory service that counts and logs each lookup and
 * creation, so the tests can assert which backend calls were made as well as which IDs came back.
 * A test typically builds a tree with Make, which bypasses the counters, then drives a DirCache
 * over it and compares the results with the tree's IDs. Setting an error on the service simulates
 * failing calls. DirMove and RootOrFile are covered by tables of cases, each run on a fresh
 * service.
 */
#include "fs/dircache/dircache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "fs/errors.h"

namespace zorvex::dircache {
namespace {

// A service's directory tree in memory: IDs are "id-<n>", the true root is "root".
class FakeService : public DirCacher {
 public:
  FakeService() { children_["root"]; }

  // Makes the directories of path (relative to the true root) and returns the ID of the last.
  std::string Make(const std::string& path) {
    std::string id = "root";
    size_t start = 0;
    while (start <= path.size()) {
      size_t slash = path.find('/', start);
      std::string leaf = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      // Existing directories are reused, so Make("a") followed by Make("a/b") keeps the ID of a.
      // The reference stays valid because map nodes do not move on insertion.
      auto& dir = children_[id];
      if (!dir.contains(leaf)) dir[leaf] = NewID();
      id = dir[leaf];
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    return id;
  }

  // The ID of path (relative to the true root), "" when it does not exist.
  std::string IDOf(const std::string& path) {
    // Walks the tree directly, without touching finds or log, so tests can use it for expected
    // values without disturbing the counts.
    std::string id = "root";
    if (path.empty()) return id;
    size_t start = 0;
    while (true) {
      size_t slash = path.find('/', start);
      auto& dir = children_[id];
      auto it = dir.find(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
      if (it == dir.end()) return "";
      id = it->second;
      if (slash == std::string::npos) return id;
      start = slash + 1;
    }
  }

  Result<std::optional<std::string>> FindLeaf(const Context&, const std::string& parent_id,
                                              const std::string& leaf) override {
    std::lock_guard g(mu_);
    ++finds;
    log.push_back("find " + parent_id + "/" + leaf);
    // The failure applies to one leaf name only, so a test can let the upper levels succeed and
    // break a chosen one. The call is counted and logged before it fails.
    if (find_error && leaf == fail_leaf) return find_error;
    auto& dir = children_[parent_id];
    auto it = dir.find(leaf);
    if (it == dir.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }

  Result<std::string> CreateDir(const Context&, const std::string& parent_id, const std::string& leaf) override {
    std::lock_guard g(mu_);
    ++creates;
    log.push_back("create " + parent_id + "/" + leaf);
    if (create_error) return create_error;
    // Gives other threads a chance to run in the middle of a creation, which makes overlapping
    // lookups likelier in the concurrency test.
    std::this_thread::yield();
    std::string id = NewID();
    // There is no check for an existing leaf: a second creation would replace the ID and raise
    // creates, so a duplicate shows up in the tests.
    children_[parent_id][leaf] = id;
    return id;
  }

  // Atomic because a test may read them without holding mu_; log has no such protection and is
  // read only in single-threaded tests.
  std::atomic<int> finds{0}, creates{0};
  std::vector<std::string> log;
  Error find_error;
  std::string fail_leaf;
  Error create_error;

 private:
  // Does no locking of its own: CreateDir calls it with mu_ held, while Make runs during
  // single-threaded setup.
  std::string NewID() { return "id-" + std::to_string(++next_); }
  std::mutex mu_;
  int next_ = 0;
  std::map<std::string, std::map<std::string, std::string>> children_;
};

TEST(DirCache, FreshCache) {
  FakeService svc;
  DirCache dc("", "root", svc);
  // The empty path is usable before FindRoot, since the constructor's reset enters the true root
  // in both maps.
  EXPECT_EQ(dc.Get(""), "root");
  EXPECT_EQ(dc.GetInv("root"), "");
  EXPECT_FALSE(dc.FoundRoot());
  EXPECT_EQ(dc.String(),
            "DirCache{\n"
            "\ttrueRootID: \"root\",\n"
            "\troot: \"\",\n"
            "\trootID: \"root\",\n"
            "\trootParentID: \"\",\n"
            "\tfoundRoot: false,\n"
            "\tcache: {\n"
            "\t\t\"\": \"root\",\n"
            "\t},\n"
            "\tinvCache: {\n"
            "\t\t\"root\": \"\",\n"
            "\t},\n"
            "}\n");
  EXPECT_EQ(dc.RootParentID().error().Message(), "internal error: RootID() called before FindRoot");
  EXPECT_EQ(dc.FindPath(Context(), "", false).error().Message(),
            "internal error: can't call FindPath with root directory");
}

TEST(DirCache, FindRootSwitchesTheBase) {
  FakeService svc;
  const std::string a = svc.Make("a");
  const std::string ab = svc.Make("a/b");
  const std::string file_dir = svc.Make("a/b/c");
  DirCache dc("/a/b/", "root", svc);  // slashes around the root are dropped
  // An Error converts to true when it holds a failure, so ASSERT_FALSE here means that the call
  // succeeded.
  ASSERT_FALSE(dc.FindRoot(Context(), false));
  EXPECT_TRUE(dc.FoundRoot());
  EXPECT_EQ(dc.RootID(), ab);
  EXPECT_EQ(dc.RootParentID().value_or(""), a);
  // Only the root is cached now, as the empty path.
  EXPECT_EQ(dc.Get("a"), std::nullopt);
  EXPECT_EQ(dc.Get("a/b"), std::nullopt);
  EXPECT_EQ(dc.Get(""), ab);
  EXPECT_THAT(dc.String(), ::testing::HasSubstr("\troot: \"a/b\",\n\trootID: \"" + ab + "\",\n"));
  // Later paths are relative to the root; FindRoot again costs nothing.
  int finds = svc.finds;
  ASSERT_FALSE(dc.FindRoot(Context(), false));
  EXPECT_EQ(svc.finds, finds);
  // file.txt does not exist on the service, yet the call succeeds without create, because only its
  // directory c is resolved.
  auto where = dc.FindRootAndPath(Context(), "c/file.txt", false);
  ASSERT_TRUE(where.ok()) << where.error().Message();
  EXPECT_EQ(where->leaf, "file.txt");
  EXPECT_EQ(where->directory_id, file_dir);

  // Resetting goes back to the true root.
  dc.ResetRoot();
  EXPECT_FALSE(dc.FoundRoot());
  EXPECT_EQ(dc.Get(""), "root");
  EXPECT_EQ(dc.Get("c"), std::nullopt);
  // The reset emptied the maps, so a/b is resolved from the true root again and must arrive at the
  // same ID.
  ASSERT_FALSE(dc.FindRoot(Context(), false));
  EXPECT_EQ(dc.RootID(), ab);
}

TEST(DirCache, RootAtTheTrueRoot) {
  FakeService svc;
  DirCache dc("", "root", svc);
  ASSERT_FALSE(dc.FindRoot(Context(), false));
  // Resolving the empty path returns the base at once, so no backend call is needed.
  EXPECT_EQ(svc.finds, 0);
  EXPECT_EQ(dc.RootID(), "root");
  // The recorded parent is the true root's own ID and therefore not empty, which is why the error
  // is this one and not the one about a missing parent.
  EXPECT_EQ(dc.RootParentID().error().Message(), "is root directory");
}

TEST(DirCache, MissingRoot) {
  FakeService svc;
  const std::string a = svc.Make("a");
  DirCache dc("a/b", "root", svc);
  // a is found and b is not, so the failure comes after one level has been cached and before any
  // root field is changed.
  Error err = dc.FindRoot(Context(), false);
  EXPECT_EQ(err, fs::ErrorDirNotFound());
  EXPECT_FALSE(dc.FoundRoot());
  // The level found stays cached, relative to the true root.
  EXPECT_EQ(dc.Get("a"), a);
  EXPECT_EQ(dc.GetInv(a), "a");
  EXPECT_EQ(dc.Get(""), "root");

  // With create the missing level is made; a is not looked up again.
  svc.log.clear();
  ASSERT_FALSE(dc.FindRoot(Context(), true));
  EXPECT_EQ(svc.log, (std::vector<std::string>{"find " + a + "/b", "create " + a + "/b"}));
  // The parent's ID comes from the entry for a that the failed first attempt left behind.
  EXPECT_EQ(dc.RootParentID().value_or(""), a);
}

TEST(DirCache, FindPathCreatesEachMissingLevelOnce) {
  FakeService svc;
  DirCache dc("", "root", svc);
  ASSERT_FALSE(dc.FindRoot(Context(), false));
  // The lookup stops at the missing x, so nothing is cached and the next call starts from the root
  // again.
  auto missing = dc.FindDir(Context(), "x/y", false);
  EXPECT_EQ(missing.error(), fs::ErrorDirNotFound());

  svc.log.clear();
  auto where = dc.FindPath(Context(), "x/y/file", true);
  ASSERT_TRUE(where.ok()) << where.error().Message();
  EXPECT_EQ(where->leaf, "file");
  const std::string x = *dc.Get("x");
  EXPECT_EQ(where->directory_id, *dc.Get("x/y"));
  // Creation goes from the top down, because y can only be made once x has an ID. Each level is
  // looked up first, and "file" appears in neither kind of call.
  EXPECT_EQ(svc.log, (std::vector<std::string>{"find root/x", "create root/x", "find " + x + "/y", "create " + x + "/y"}));

  // Cached now: no more lookups, and the reverse map knows the paths.
  svc.log.clear();
  // Passing create as false shows that the answer comes from the map: a missing entry would cause
  // a lookup and a line in the log.
  EXPECT_EQ(dc.FindDir(Context(), "x/y", false).value_or(""), where->directory_id);
  EXPECT_EQ(dc.GetInv(where->directory_id), "x/y");
  // A deeper path starts at the deepest cached level.
  ASSERT_TRUE(dc.FindDir(Context(), "x/y/z", true).ok());
  EXPECT_EQ(svc.log, (std::vector<std::string>{"find " + where->directory_id + "/z", "create " + where->directory_id + "/z"}));

  // An empty ID counts as not cached.
  dc.Put("x", "");
  svc.log.clear();
  // The lookup through the parent returns the ID that x had before, and the result replaces the
  // empty entry.
  EXPECT_EQ(dc.FindDir(Context(), "x", false).value_or(""), x);
  EXPECT_EQ(svc.log, (std::vector<std::string>{"find root/x"}));
}

TEST(DirCache, LookupErrors) {
  FakeService svc;
  svc.Make("a/b");
  DirCache dc("", "root", svc);
  ASSERT_FALSE(dc.FindRoot(Context(), false));

  svc.find_error = errors::New("service unavailable");
  svc.fail_leaf = "c";
  // The levels a and b resolve and c fails, so d is never tried. With create set, creates staying
  // at 0 shows that a failed lookup is not mistaken for a missing directory.
  auto r = dc.FindDir(Context(), "a/b/c/d", true);
  EXPECT_EQ(r.error(), svc.find_error);
  EXPECT_TRUE(dc.Get("a/b").has_value());  // levels before the failing one stay cached
  EXPECT_FALSE(dc.Get("a/b/c").has_value());
  EXPECT_EQ(svc.creates, 0);

  svc.find_error = Error();
  svc.create_error = errors::New("quota exceeded");
  // With the lookup working again, c is reported as missing and the creation is attempted, which
  // now fails.
  r = dc.FindDir(Context(), "a/b/c", true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "failed to make directory: quota exceeded");
  // The added prefix must not hide the cause, so callers can still recognise the backend's own
  // error.
  EXPECT_TRUE(errors::Is(r.error(), svc.create_error));
  EXPECT_FALSE(dc.Get("a/b/c").has_value());
}

TEST(DirCache, FlushDirRemovesTheSubtreeOnly) {
  FakeService svc;
  DirCache dc("", "root", svc);
  // The paths are chosen around the prefix "a/": "ab" and "a.b" begin with a but are not below it,
  // and "a.b" also sorts between "a" and "a/b". b/a has the name at a deeper level.
  for (auto [p, id] : std::vector<std::pair<std::string, std::string>>{
           {"a", "1"}, {"a/b", "2"}, {"a/b/c", "3"}, {"ab", "4"}, {"a.b", "5"}, {"b/a", "6"}}) {
    dc.Put(p, id);
  }
  dc.FlushDir("a");
  for (const char* gone : {"a", "a/b", "a/b/c"}) EXPECT_FALSE(dc.Get(gone).has_value()) << gone;
  for (const char* kept : {"ab", "a.b", "b/a", ""}) EXPECT_TRUE(dc.Get(kept).has_value()) << kept;
  for (const char* gone : {"1", "2", "3"}) EXPECT_FALSE(dc.GetInv(gone).has_value()) << gone;
  // The reverse entry of a kept path must survive as well.
  EXPECT_EQ(dc.GetInv("4"), "ab");

  dc.Flush();
  EXPECT_FALSE(dc.Get("ab").has_value());
  // Flush drops even the entry for the empty path, unlike a reset, which puts it back.
  EXPECT_FALSE(dc.Get("").has_value());
  // The empty path still resolves to the base.
  EXPECT_EQ(dc.FindDir(Context(), "", false).value_or(""), "root");

  ASSERT_FALSE(dc.FindRoot(Context(), false));
  dc.FlushDir("");  // the same as ResetRoot
  EXPECT_FALSE(dc.FoundRoot());
  EXPECT_EQ(dc.Get(""), "root");
}

TEST(DirCache, ConcurrentLookupsCreateADirectoryOnce) {
  FakeService svc;
  DirCache dc("", "root", svc);
  ASSERT_FALSE(dc.FindRoot(Context(), false));
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes only its own element and the vector
  // never reallocates under them.
  std::vector<std::string> ids(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      ids[i] = dc.FindDir(Context(), "p/q/r", true).value_or("error");
      // Map operations run beside lookups.
      dc.Put("other" + std::to_string(i), "o" + std::to_string(i));
      (void)dc.Get("p");
    });
  }
  for (auto& t : threads) t.join();
  // One creation each for p, q and r. If the lookup lock did not span both the lookup and the
  // creation, two threads could miss the same level and each create it.
  EXPECT_EQ(svc.creates, 3);
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
}

// Each case: the tree the service holds, the source and destination remotes (root and path in
// it), and either the error or the paths whose IDs DirMove must give.
TEST(DirCache, DirMove) {
  // Paths in src, src_dir and dst_dir start at the true root, while src_remote and dst_remote are
  // relative to their remotes' roots. Failing cases leave the result fields out, so they stay
  // empty.
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    std::string src_root, src_remote, dst_root, dst_remote;
    std::string error;                            // the message, "" for success
    std::string src, src_dir, src_leaf;           // paths from the true root
    std::string dst_dir, dst_leaf;
  };
  const std::string kExists = fs::ErrorDirExists().Message();
  const std::string kNotFound = fs::ErrorDirNotFound().Message();
  // In the first case the destination d exists but p and q do not, so DirMove makes d/p and d/p/q
  // and reports y as the leaf. Where src_dir or dst_dir is empty in a successful case, the
  // expected ID is that of the true root.
  const std::vector<Case> cases = {
      {"into a new subdirectory", {"s/a/x", "d"}, "s", "a/x", "d", "p/q/y", "", "s/a/x", "s/a", "x", "d/p/q", "y"},
      {"rename in place", {"s/x"}, "s", "x", "s", "y", "", "s/x", "s", "x", "s", "y"},
      {"the source is its remote's root", {"s/a"}, "s/a", "", "d", "b", "", "s/a", "s", "a", "d", "b"},
      {"the source root at the top", {"a"}, "a", "", "", "b", "", "a", "", "a", "", "b"},
      {"onto the destination's missing root", {"s/x"}, "s", "x", "d/e/f", "", "", "s/x", "s", "x", "d/e", "f"},
      {"the source root is the true root", {"x"}, "", "", "d", "y", "can't move root directory"},
      {"the destination root is the true root", {"s/x"}, "s", "x", "", "", "can't move root directory"},
      {"the destination exists", {"s/x", "d/y"}, "s", "x", "d", "y", kExists},
      {"the destination's root exists", {"s/x", "d"}, "s", "x", "d", "", kExists},
      {"the source is missing", {"s", "d"}, "s", "x", "d", "y", kNotFound},
      {"the source's root is missing", {"d"}, "s", "x", "d", "y", kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    for (const auto& p : c.tree) svc.Make(p);
    DirCache src(c.src_root, "root", svc);
    DirCache dst(c.dst_root, "root", svc);
    // The source remote can be null because DirMove uses it only as the subject of a debug line.
    auto r = DirMove(Context(), nullptr, src, c.src_root, c.src_remote, dst, c.dst_root, c.dst_remote, "root", svc);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->src_id, svc.IDOf(c.src));
    EXPECT_EQ(r->src_directory_id, svc.IDOf(c.src_dir));
    EXPECT_EQ(r->src_leaf, c.src_leaf);
    // Evaluated after the call, so directories that DirMove has just made are found in the tree.
    EXPECT_EQ(r->dst_directory_id, svc.IDOf(c.dst_dir));
    // IDOf gives "" for a missing path, so two empty strings would satisfy the comparison above
    // without any directory existing.
    EXPECT_NE(r->dst_directory_id, "");
    EXPECT_EQ(r->dst_leaf, c.dst_leaf);
    // The destination itself is not made; a destination root stays unfound.
    EXPECT_EQ(svc.IDOf(c.dst_root.empty() ? c.dst_remote : c.dst_root + (c.dst_remote.empty() ? "" : "/" + c.dst_remote)), "");
    EXPECT_EQ(dst.FoundRoot(), !c.dst_remote.empty());
  }
}

TEST(DirCache, DirMoveReturnsLookupErrors) {
  FakeService svc;
  svc.Make("s/x");
  svc.Make("d");
  svc.find_error = errors::New("service unavailable");
  // Each name fails a different step: x the lookup of the source, y the check that the destination
  // is absent, and d the search for the destination's root. New caches per round keep earlier
  // results from hiding the failure.
  for (const char* leaf : {"x", "y", "d"}) {
    SCOPED_TRACE(leaf);
    svc.fail_leaf = leaf;
    DirCache src("s", "root", svc), dst("d", "root", svc);
    auto r = DirMove(Context(), nullptr, src, "s", "x", dst, "d", "y", "root", svc);
    EXPECT_EQ(r.error(), svc.find_error);
  }
  // A failing check of a destination root that is not found yet.
  svc.fail_leaf = "e";
  DirCache src("s", "root", svc), dst("d/e", "root", svc);
  auto r = DirMove(Context(), nullptr, src, "s", "x", dst, "d/e", "", "root", svc);
  EXPECT_EQ(r.error(), svc.find_error);
  EXPECT_EQ(svc.creates, 0);
}

TEST(DirCache, RootOrFile) {
  struct Remote {
    // The cache is built from the root member, so root has to be declared before cache.
    Remote(std::string r, FakeService& svc) : root(std::move(r)), cache(root, "root", svc) {}
    std::string root;
    DirCache cache;
  };
  struct Case {
    const char* name;
    std::string root;
    std::string want;  // "self", "parent" or "none"
    std::string error;
    int lookups;  // calls of new_object
  };
  const std::string kIsFile = fs::ErrorIsFile().Message();
  // A lookup count of 0 has two causes: a/b is found as a directory at once, while for x/y the
  // parent x is missing too, so there is nowhere to look for a file. For top.txt the parent is the
  // empty path, which is always found.
  const std::vector<Case> cases = {
      {"a directory", "a/b", "self", "", 0},
      {"a file", "a/file.txt", "parent", kIsFile, 1},
      {"a file at the top", "top.txt", "parent", kIsFile, 1},
      {"nothing in an existing directory", "a/none", "self", "", 1},
      {"nothing in a missing directory", "x/y", "self", "", 0},
      {"a failing lookup", "a/broken", "none", "service unavailable", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService svc;
    svc.Make("a/b");
    const std::set<std::string> files = {"a/file.txt", "top.txt"};
    auto self = std::make_shared<Remote>(c.root, svc);
    std::string made;
    int lookups = 0;
    auto [chosen, err] = RootOrFile(
        Context(), self, self->cache, c.root,
        [&](const std::string& dir) {
          made = dir;
          auto p = std::make_shared<Remote>(dir, svc);
          // The pointer stays valid because the cache lives inside the object that the shared
          // pointer in the same pair keeps alive.
          return std::pair{p, &p->cache};
        },
        [&](Remote& parent, const std::string& leaf) -> Result<std::string> {
          ++lookups;
          // An empty parent root must not add a slash, or top.txt would become /top.txt and miss
          // the set.
          const std::string path = parent.root.empty() ? leaf : parent.root + "/" + leaf;
          if (leaf == "broken") return errors::New("service unavailable");
          if (!files.contains(path)) return fs::ErrorObjectNotFound();
          return path;
        });
    EXPECT_EQ(err ? err.Message() : "", c.error);
    EXPECT_EQ(lookups, c.lookups);
    if (c.want == "self") {
      EXPECT_EQ(chosen, self);
    } else if (c.want == "parent") {
      ASSERT_NE(chosen, nullptr);
      EXPECT_NE(chosen, self);
      EXPECT_EQ(chosen->root, made);
      EXPECT_EQ(chosen->root, SplitPath(c.root).directory);
      // The parent is handed over with its root already found, so the caller can use it without
      // another FindRoot.
      EXPECT_TRUE(chosen->cache.FoundRoot());
    } else {
      EXPECT_EQ(chosen, nullptr);
    }
  }
}

TEST(DirCacheDeathTest, RootIDBeforeFindRootStops) {
  // This style runs the death test in a freshly started copy of the test program, which avoids
  // forking from a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeService svc;
  DirCache dc("a", "root", svc);
  // The statement runs in the child process, whose exit code must be 1. The last argument is a
  // regular expression matched against its standard error, hence the escaped parentheses.
  EXPECT_EXIT((void)dc.RootID(), ::testing::ExitedWithCode(1), "Internal Error: RootID\\(\\) called before FindRoot");
}

}  // namespace
}  // namespace zorvex::dircache

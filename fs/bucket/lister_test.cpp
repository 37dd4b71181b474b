/*
 * Runs the bucket lister against an in-memory store and checks both what it returns and what it
 * asked of its hooks. FakeStore builds the hooks, a Lister is made from them and given a root, and
 * after each call the test reads the recorded requests and counters back from the store. What a
 * Lister remembers about a bucket shows only indirectly, as a counter that does not move when a
 * call is repeated. The hooks point back at their store, so the store has to outlive the Listers
 * that use it.
 */
#include "fs/bucket/lister.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "fs/dir.h"
#include "fs/errors.h"

namespace zorvex::bucket {
namespace {

const Context ctx;

// A store of buckets of keys, whose hooks record what they were asked.
struct FakeStore {
  // Keys are paths within their bucket, so "d/y" stands for y in directory d; the fake itself
  // never groups by directory.
  std::map<std::string, std::vector<std::string>> buckets{{"a", {"x", "d/y"}}, {"b", {"z"}}};
  std::vector<ListRequest> requests;
  int creates = 0, removes = 0, bucket_listings = 0;
  // Unset means success. Once set, ListPrefix still records the request but returns this error
  // before delivering any entry.
  Error fail_prefix;

  // The lambdas capture this, so the store must neither move nor die while the hooks are in use.
  // Hooks come back by value, which lets a test replace one before it builds its Lister.
  Hooks MakeHooks() {
    Hooks h;
    h.ListBuckets = [this](const Context&) -> Result<fs::DirEntries> {
      bucket_listings++;
      fs::DirEntries out;
      // The map iterates in name order, and the expected lists below rely on that.
      for (const auto& [name, keys] : buckets) out.push_back(fs::NewDir(name, Time()));
      return out;
    };
    // Ignores directory, prefix and recurse and delivers every key of the bucket; tests check
    // those fields in the recorded request instead.
    h.ListPrefix = [this](const Context&, const ListRequest& req, const AddEntryFn& add) -> Error {
      requests.push_back(req);
      if (fail_prefix) return fail_prefix;
      ZX_RETURN_IF_ERROR(add(nullptr));  // skipped by the lister
      // For an unknown bucket, operator[] adds an empty one, so the listing has no entries rather
      // than an error.
      for (const std::string& k : buckets[req.bucket]) {
        // With add_bucket, key "d/y" of bucket "a" is named "a/d/y"; without it the name stays
        // "d/y".
        std::string name = req.add_bucket ? req.bucket + "/" + k : k;
        ZX_RETURN_IF_ERROR(add(fs::NewDir(name, Time())));
      }
      return Error();
    };
    h.CreateBucket = [this](const Context&, const std::string& b) -> Error {
      creates++;
      // Inserts the bucket with no keys, or leaves the keys of an existing one alone.
      buckets[b];
      return Error();
    };
    h.RemoveBucket = [this](const Context&, const std::string& b) -> Error {
      removes++;
      buckets.erase(b);
      return Error();
    };
    return h;
  }
};

std::vector<std::string> Names(const fs::DirEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->Remote());
  return out;
}

TEST(BucketLister, RootSplitAndDescription) {
  struct Case {
    std::string root, bucket, directory, text;
  };
  const Case cases[] = {
      {"", "", "", "Store root"},
      {"/b/", "b", "", "Store bucket b"},
      {"b/p/q", "b", "p/q", "Store bucket b path p/q"},
  };
  for (const auto& c : cases) {
    // Empty hooks are enough here, as only the path handling is exercised.
    Lister l("Store", "bucket", Hooks{});
    l.SetRoot(c.root);
    EXPECT_EQ(l.RootBucket(), c.bucket) << c.root;
    EXPECT_EQ(l.RootDirectory(), c.directory) << c.root;
    EXPECT_EQ(l.String(), c.text) << c.root;
  }
  Lister l("Store", "container", Hooks{});
  l.SetRoot("b/p");
  // The path is joined to the root and cleaned before the split: "b/p" plus "q/../r" gives
  // "b/p/r", hence bucket "b" and directory "p/r".
  EXPECT_EQ(l.Split("q/../r"), std::make_pair(std::string("b"), std::string("p/r")));
  // More ".." than the path has parts stops at the top, which has neither bucket nor directory.
  EXPECT_EQ(l.Split("../../.."), std::make_pair(std::string(), std::string()));
}

TEST(BucketLister, ListAtTheTopListsBucketsAndInABucketOnePrefix) {
  FakeStore s;
  Lister l("S", "bucket", s.MakeHooks());
  l.SetRoot("");
  Result<fs::DirEntries> top = l.List(ctx, "");
  ASSERT_TRUE(top.ok()) << top.error().Message();
  EXPECT_EQ(Names(*top), (std::vector<std::string>{"a", "b"}));
  // A listed bucket is known to exist: Mkdir asks for nothing.
  ASSERT_FALSE(l.Mkdir(ctx, "a"));
  EXPECT_EQ(s.creates, 0);

  Result<fs::DirEntries> in_a = l.List(ctx, "a/d");
  ASSERT_TRUE(in_a.ok()) << in_a.error().Message();
  // "a/x" lies outside "d" yet appears, because the fake sends every key and the lister passes on
  // what the hook delivers.
  EXPECT_EQ(Names(*in_a), (std::vector<std::string>{"a/x", "a/d/y"}));
  // The listing at the top went to ListBuckets, so only the second List made a prefix request.
  ASSERT_EQ(s.requests.size(), 1u);
  EXPECT_EQ(s.requests[0].bucket, "a");
  EXPECT_EQ(s.requests[0].directory, "d");
  EXPECT_EQ(s.requests[0].prefix, "");
  EXPECT_TRUE(s.requests[0].add_bucket);
  EXPECT_FALSE(s.requests[0].recurse);

  // Rooted inside a bucket: the root's path is the prefix, names get no bucket.
  Lister in("S", "bucket", s.MakeHooks());
  in.SetRoot("b/p");
  ASSERT_TRUE(in.List(ctx, "q").ok());
  EXPECT_EQ(s.requests.back().directory, "p/q");
  EXPECT_EQ(s.requests.back().prefix, "p");
  EXPECT_FALSE(s.requests.back().add_bucket);
}

TEST(BucketLister, ListErrors) {
  FakeStore s;
  Hooks h = s.MakeHooks();
  h.Split = [](const std::string&, const std::string& remote) {
    return std::make_pair(std::string(), remote);  // a path that names no bucket
  };
  Lister no_bucket("S", "bucket", h);
  Result<fs::DirEntries> r = no_bucket.List(ctx, "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fs::ErrorListBucketRequired());

  // A failed prefix listing is returned as it is and records nothing about the bucket.
  s.fail_prefix = fs::ErrorDirNotFound();
  Lister l("S", "bucket", s.MakeHooks());
  l.SetRoot("c");
  r = l.List(ctx, "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fs::ErrorDirNotFound());
  ASSERT_FALSE(l.Mkdir(ctx, ""));
  // The count would be 0 had the failed listing marked "c" as existing.
  EXPECT_EQ(s.creates, 1);
}

TEST(BucketLister, ListRAtTheTopDeliversEachBucketThenItsContent) {
  FakeStore s;
  Lister l("S", "bucket", s.MakeHooks());
  l.SetRoot("");
  std::vector<std::string> got;
  // Entries may arrive over several callbacks; collecting them all checks the overall order, not
  // how they were batched.
  ASSERT_FALSE(l.ListR(ctx, "", [&](fs::DirEntries entries) -> Error {
    for (const auto& n : Names(entries)) got.push_back(n);
    return Error();
  }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "a/x", "a/d/y", "b", "b/z"}));
  ASSERT_EQ(s.requests.size(), 2u);
  for (const auto& req : s.requests) {
    EXPECT_TRUE(req.recurse);
    EXPECT_TRUE(req.add_bucket);
    EXPECT_EQ(req.directory, "");
  }
}

TEST(BucketLister, MkdirAndRmdirGoThroughTheBucketCache) {
  FakeStore s;
  Hooks h = s.MakeHooks();
  // The hook below captures this by reference, so changing it later alters the answer of a Lister
  // already built.
  bool full = true;
  h.CheckEmpty = [&](const Context&, const std::string&) { return full ? fs::ErrorDirectoryNotEmpty() : Error(); };
  Lister l("S", "bucket", h);
  l.SetRoot("n");
  // Making a directory creates the bucket "n" that would hold it.
  ASSERT_FALSE(l.Mkdir(ctx, "dir"));
  ASSERT_FALSE(l.Mkdir(ctx, ""));
  EXPECT_EQ(s.creates, 1);  // created once, then known to exist

  ASSERT_FALSE(l.Rmdir(ctx, "dir"));  // a directory in a bucket: nothing to do
  // The emptiness check refuses before RemoveBucket is reached, so the remove count stays 0.
  EXPECT_EQ(l.Rmdir(ctx, ""), fs::ErrorDirectoryNotEmpty());
  EXPECT_EQ(s.removes, 0);
  full = false;
  ASSERT_FALSE(l.Rmdir(ctx, ""));
  // The second removal is answered from what the Lister remembers, without calling the hook again.
  EXPECT_EQ(l.Rmdir(ctx, ""), ErrAlreadyDeleted());
  EXPECT_EQ(s.removes, 1);
  EXPECT_TRUE(l.BucketCache().IsDeleted("n"));

  // At the top there is no bucket to make or remove.
  Lister top("S", "bucket", s.MakeHooks());
  ASSERT_FALSE(top.Mkdir(ctx, ""));
  ASSERT_FALSE(top.Rmdir(ctx, ""));
  EXPECT_EQ(s.creates, 1);
  EXPECT_EQ(s.removes, 1);
}

}  // namespace
}  // namespace zorvex::bucket

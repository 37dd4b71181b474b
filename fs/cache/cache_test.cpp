/*
 * Checks which results the remote cache keeps and which it makes again. Most checks pass a
 * creating function that counts its calls, so a hit shows as a count that stays put; the others
 * compare remote pointers or the number of entries. The cache is shared by the whole process, so
 * the fixture empties it around each test.
 */
#include "fs/cache/cache.h"

#include <gtest/gtest.h>

#include "fs/errors.h"
#include "fs/fstest/membackend/membackend.h"

namespace zorvex::cache {
namespace {

class RemoteCache : public testing::Test {
 protected:
  void SetUp() override {
    membackend::Register();
    membackend::Reset();
    Clear();
  }
  // Clearing here as well keeps remotes made by the last test from staying behind.
  void TearDown() override { Clear(); }
  Context ctx_;
};

TEST_F(RemoteCache, RemoteWithErrorIsFileIsCachedWithIt) {
  int calls = 0;
  auto f = memfs::New();
  CreateFunc create = [&](const Context&, const std::string& remote) {
    calls++;
    EXPECT_EQ(remote, "remote:dir/file.txt");
    return fs::NewFsResult{f, fs::ErrorIsFile()};
  };
  // The second pass must be a hit that returns the stored error along with the same remote.
  for (int i = 0; i < 2; i++) {
    fs::NewFsResult r = GetFn(ctx_, "remote:dir/file.txt", create);
    EXPECT_EQ(r.fs, f);
    EXPECT_EQ(r.err, fs::ErrorIsFile());
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(RemoteCache, FailuresAreNotCached) {
  int calls = 0;
  const Error boom = errors::New("boom");
  CreateFunc failing = [&](const Context&, const std::string&) {
    calls++;
    return fs::NewFsResult{memfs::New(), boom};  // a remote that came with a real error is dropped
  };
  for (int i = 0; i < 2; i++) {
    fs::NewFsResult r = GetFn(ctx_, "remote:", failing);
    EXPECT_EQ(r.fs, nullptr);
    EXPECT_EQ(r.err, boom);
  }
  // Both lookups ran the function, since the first failure left nothing behind.
  EXPECT_EQ(calls, 2);
  // A constructor that makes nothing and says nothing is a failure too.
  fs::NewFsResult none = GetFn(ctx_, "remote:", [](const Context&, const std::string&) { return fs::NewFsResult{}; });
  EXPECT_EQ(none.fs, nullptr);
  EXPECT_TRUE(none.err);
  EXPECT_EQ(Entries(), 0u);

  // Once the constructor succeeds, the remote stays.
  auto f = memfs::New();
  EXPECT_EQ(GetFn(ctx_, "remote:",
                  [&](const Context&, const std::string&) {
                    return fs::NewFsResult{f, Error()};
                  })
                .fs,
            f);
  // The failing function is not run on a hit, so its count stays at 2.
  EXPECT_EQ(GetFn(ctx_, "remote:", failing).fs, f);
  EXPECT_EQ(calls, 2);
}

TEST_F(RemoteCache, GetResolvesOncePerExactString) {
  fs::NewFsResult a = Get(ctx_, ":memory:dir");
  ASSERT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(Get(ctx_, ":memory:dir").fs, a.fs);
  // No normalisation: a trailing "/" is another key and another remote.
  fs::NewFsResult b = Get(ctx_, ":memory:dir/");
  ASSERT_FALSE(b.err);
  EXPECT_NE(b.fs, a.fs);
  EXPECT_EQ(Entries(), 2u);

  EXPECT_EQ(Get(ctx_, ":nonesuch:x").err.Message(), "didn't find backend called \"nonesuch\"");
  // The failed lookup added no entry.
  EXPECT_EQ(Entries(), 2u);

  Clear();
  // a still holds the old remote, so its address cannot be reused and a different pointer proves a
  // new one was made.
  EXPECT_NE(Get(ctx_, ":memory:dir").fs, a.fs);
}

}  // namespace
}  // namespace zorvex::cache

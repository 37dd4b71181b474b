/*
 * Exercises the parameter getters through the shared remote cache, first for repeated lookups
 * giving the same remote, then for absent, non-text and unknown values.
 */
#include "fs/rc/getfs.h"

#include <gtest/gtest.h>

#include "fs/cache/cache.h"
#include "fs/errors.h"
#include "fs/fstest/membackend/membackend.h"

namespace zorvex::rc {
namespace {

TEST(GetFs, NamedRemotesComeFromTheCache) {
  membackend::Register();
  Context ctx;
  auto in = ParseParams(R"({"fs": ":memory:dir", "remote": "file.txt", "n": 3})");
  ASSERT_TRUE(in.ok());
  fs::NewFsResult a = GetFs(ctx, *in);
  ASSERT_FALSE(a.err) << a.err.Message();
  ASSERT_TRUE(a.fs);
  EXPECT_EQ(a.fs->Root(), "dir");
  EXPECT_EQ(GetFs(ctx, *in).fs, a.fs);  // same cached remote
  FsAndRemote b = GetFsAndRemote(ctx, *in);
  EXPECT_FALSE(b.err);
  EXPECT_EQ(b.fs, a.fs);
  EXPECT_EQ(b.remote, "file.txt");
}

TEST(GetFs, ParameterErrorsComeFirst) {
  Context ctx;
  auto in = ParseParams(R"({"fs": ":memory:x", "n": 3})");
  ASSERT_TRUE(in.ok());
  // Earlier tests may have left entries in the cache, so the count is compared with this value,
  // not zero.
  size_t before = cache::Entries();
  // "fs" is valid here and "remote" is absent, so the error shows which key is read first.
  FsAndRemote r = GetFsAndRemote(ctx, *in);
  EXPECT_TRUE(IsErrParamNotFound(r.err));
  EXPECT_FALSE(r.fs);
  EXPECT_EQ(cache::Entries(), before);  // no remote was created
  // "n" is present but holds the number 3, hence invalid rather than not found.
  EXPECT_TRUE(IsErrParamInvalid(GetFsNamed(ctx, *in, "n").err));
  EXPECT_EQ(GetFsNamed(ctx, *in, "nope").err.Message(), "Didn't find key \"nope\" in input");
  auto bad = ParseParams(R"({"fs": "unknownremote:x"})");
  EXPECT_EQ(GetFs(ctx, *bad).err, fs::ErrorNotFoundInConfigFile());
}

}  // namespace
}  // namespace zorvex::rc

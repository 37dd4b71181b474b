// Aliases resolved through remote strings: the target's remote at the joined path, chains of
// aliases, files, and the errors (cycles included).
#include "backend/alias/alias.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "backend/local/local.h"
#include "backend/union/union.h"
#include "fs/cache/cache.h"
#include "fs/errors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/resolve.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::alias {
namespace {

// Sets up one memory remote and two aliases chained onto it: b leads to a:more, which leads to
// s:bucket/dir/more.
class AliasTest : public ::testing::Test {
 protected:
  AliasTest()
      : config_({{"s", {{"type", "memory"}}},
                 {"a", {{"type", "alias"}, {"remote", "s:bucket/dir"}}},
                 {"b", {{"type", "alias"}, {"remote", "a:more"}}}}) {}

  // The in-memory store and the remote cache outlive a single test, so both are emptied here; the
  // registrations are made again for each test, as tests may run alone or in any order.
  void SetUp() override {
    Register();
    membackend::Register();
    local::Register();
    union_::Register();
    membackend::Reset();
    cache::Clear();
  }
  void TearDown() override { cache::Clear(); }

  Context ctx_;
  // The three sections last as long as the fixture object; remotes that only one test needs come
  // from environment variables instead.
  membackend::ScopedConfigFile config_;
};

TEST_F(AliasTest, MakesTheTargetsRemote) {
  testutil::TempDir tmp("alias-test");
  const std::string dir = tmp.path();
  // The variable pair defines a remote named l. It cannot sit in the fixture's section list
  // because the directory is known only at run time.
  membackend::ScopedEnv l_type("ZORVEX_CONFIG_L_TYPE", "alias");
  membackend::ScopedEnv l_remote("ZORVEX_CONFIG_L_REMOTE", dir);
  membackend::ScopedEnv r_type("ZORVEX_CONFIG_R_TYPE", "alias");
  membackend::ScopedEnv r_remote("ZORVEX_CONFIG_R_REMOTE", "s:");
  // Each row gives the string to open, then the name and root the resulting remote must report.
  // The name is the target's, so a:sub answers s.
  const struct {
    std::string remote;
    std::string name;
    std::string root;
  } cases[] = {
      {"a:sub", "s", "bucket/dir/sub"},
      {"a:", "s", "bucket/dir"},
      {"a:x/../y/", "s", "bucket/dir/y"},
      {"b:x", "s", "bucket/dir/more/x"},  // an alias of an alias
      {"r:", "s", ""},
      {"r:top", "s", "top"},
      {"l:sub", "local", dir + "/sub"},
  };
  for (const auto& c : cases) {
    fs::NewFsResult r = fs::NewFs(ctx_, c.remote);
    ASSERT_FALSE(r.err) << c.remote << ": " << r.err.Message();
    EXPECT_EQ(r.fs->Name(), c.name) << c.remote;
    EXPECT_EQ(r.fs->Root(), c.root) << c.remote;
  }
  // The cast succeeds only if the alias hands back the local backend's own object and not a
  // wrapper around it.
  EXPECT_NE(std::dynamic_pointer_cast<local::Fs>(fs::NewFs(ctx_, "l:").fs), nullptr);
  // SetUp cleared the cache, so an entry found here could only come from the lookups above.
  EXPECT_EQ(cache::Entries(), 0u) << "the target is made directly, not through the cache";
  std::filesystem::remove_all(dir);
}

// Opening a:sub/f.txt asks the target for bucket/dir/sub/f.txt. That names a file, so the remote
// comes back rooted at bucket/dir/sub together with the error, and both must be passed through the
// alias.
TEST_F(AliasTest, RootNamingAFileOfTheTarget) {
  fs::NewFsResult s = fs::NewFs(ctx_, "s:bucket/dir");
  ASSERT_FALSE(s.err);
  // Written through s and read through a: the two are separate remote objects over the same store.
  ASSERT_TRUE(std::dynamic_pointer_cast<memfs::MemFs>(s.fs)->WriteObject(ctx_, "sub/f.txt", "f", Time::Unix(1, 0)).ok());
  fs::NewFsResult r = fs::NewFs(ctx_, "a:sub/f.txt");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  ASSERT_NE(r.fs, nullptr);
  EXPECT_EQ(r.fs->Name(), "s");
  EXPECT_EQ(r.fs->Root(), "bucket/dir/sub");
  EXPECT_TRUE(r.fs->NewObject(ctx_, "f.txt").ok());
}

// Only the remote setting of x changes from row to row; y, u and bad stay fixed as the targets it
// can point to.
TEST_F(AliasTest, Errors) {
  membackend::ScopedEnv x_type("ZORVEX_CONFIG_X_TYPE", "alias");
  membackend::ScopedEnv y_type("ZORVEX_CONFIG_Y_TYPE", "alias");
  // With x set to y: the chain runs x, y, x, and the message names x, the alias that is met a
  // second time.
  membackend::ScopedEnv y_remote("ZORVEX_CONFIG_Y_REMOTE", "x:back");
  membackend::ScopedEnv u_type("ZORVEX_CONFIG_U_TYPE", "union");
  // The union lists x among its members, so making the union as the target of x comes back to x.
  membackend::ScopedEnv u_remotes("ZORVEX_CONFIG_U_REMOTES", "s: x:");
  membackend::ScopedEnv bad_type("ZORVEX_CONFIG_BAD_TYPE", "memory");
  // The target's constructor fails on this setting, which shows that its error reaches the caller
  // unchanged.
  membackend::ScopedEnv bad_disable("ZORVEX_CONFIG_BAD_DISABLE", "teleport");
  const struct {
    const char* remote;
    std::string want;
  } cases[] = {
      {"", "alias can't point to an empty remote - check the value of the remote setting"},
      {"x:", "can't point alias remote at itself - check the value of the remote setting"},
      {"x:dir", "can't point alias remote at itself - check the value of the remote setting"},
      {"nosuch:", "didn't find section in config file"},
      {"bad:", "unknown feature \"teleport\""},
      // Longer cycles, through another alias and through a union.
      {"y:", "alias remote \"x\" refers back to itself through other remotes - check the value of the remote setting"},
      {"u:", "alias remote \"x\" refers back to itself through other remotes - check the value of the remote setting"},
  };
  for (const auto& c : cases) {
    // Scoped to one pass of the loop, so no row sees the value of the row before.
    membackend::ScopedEnv remote("ZORVEX_CONFIG_X_REMOTE", c.remote);
    fs::NewFsResult r = fs::NewFs(ctx_, "x:");
    EXPECT_EQ(r.fs, nullptr) << c.remote;
    EXPECT_EQ(r.err.Message(), c.want) << c.remote;
  }
  // A name that only begins like the alias's is no reference to it.
  membackend::ScopedEnv remote("ZORVEX_CONFIG_X_REMOTE", "xs:");
  // Here x points to xs:, a memory remote of its own, so a check that compared only the beginning
  // of the string would refuse it wrongly.
  membackend::ScopedEnv xs_type("ZORVEX_CONFIG_XS_TYPE", "memory");
  EXPECT_FALSE(fs::NewFs(ctx_, "x:").err);
}

TEST(AliasRegister, OptionTable) {
  fs::RegInfo* info = Register();
  EXPECT_EQ(Register(), info) << "registered twice";
  EXPECT_EQ(info->Name, "alias");
  EXPECT_EQ(info->Description, "Alias for an existing remote");
  ASSERT_EQ(info->Options.size(), 1u);
  const fs::Option& o = info->Options[0];
  EXPECT_EQ(o.Name, "remote");
  // The registration sets no prefix, so this also checks that the flag's prefix is taken from the
  // backend's name.
  EXPECT_EQ(o.FlagName(info->Prefix), "alias-remote");
  EXPECT_TRUE(o.Required);
  EXPECT_EQ(o.String(), "");
  EXPECT_EQ(o.Help,
            "Remote or path to alias.\n"
            "Can be \"myremote:path/to/dir\", \"myremote:bucket\", \"myremote:\" or \"/local/path\".");
}

// The conformance suite on an alias of an in-memory remote.
class AliasConformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    Register();
    membackend::Register();
    membackend::Reset();
    // Kept in a member because the sections must stay in place while the suite uses the remote,
    // long after this method returns.
    config_ = std::make_unique<membackend::ScopedConfigFile>(membackend::ScopedConfigFile::Sections{
        {"s", {{"type", "memory"}}}, {"a", {{"type", "alias"}, {"remote", "s:aliased dir"}}}});
    // Roots the remote at "aliased dir/deeper", so the suite also runs below a path with a space
    // in it.
    fs::NewFsResult r = fs::NewFs(ctx(), "a:deeper");
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    // These are the abilities of the memory remote, since the alias returns that remote itself.
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .list_r = true,
            .put_stream = true,
            .about = true};
  }
  void TearDown() override { config_.reset(); }

  std::unique_ptr<membackend::ScopedConfigFile> config_;
};
ZORVEX_FS_CONFORMANCE_TESTS(AliasConformance)

}  // namespace
}  // namespace zorvex::backend::alias

/*
 * Checks that the settings of a configuration section or the environment shape a remote made from
 * a remote string, that remotes share a store by configuration name, and that the scoped helpers
 * put the previous state back.
 */
#include "fs/fstest/membackend/membackend.h"

#include <gtest/gtest.h>

#include "fs/resolve.h"

namespace zorvex::membackend {
namespace {

TEST(MemBackend, OptionsShapeTheRemote) {
  Register();
  // Drops a store named "mem" that an earlier test may have left behind.
  Reset();
  Context ctx;
  ScopedConfigFile file(
      {{"mem", {{"type", "memory"}, {"disable", "copy,about"}, {"quota", "1k"}, {"precision", "off"}}}});
  auto [f, err] = fs::NewFs(ctx, "mem:a");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(f->Features()->Copy);
  EXPECT_FALSE(f->Features()->About);
  EXPECT_TRUE(f->Features()->Move);
  EXPECT_EQ(f->Precision(), fs::ModTimeNotSupported);
  EXPECT_EQ(std::dynamic_pointer_cast<memfs::MemFs>(f)->options().quota, 1024);

  // Remotes of one configuration name share a store; another name has its own.
  EXPECT_EQ(std::dynamic_pointer_cast<memfs::MemFs>(fs::NewFs(ctx, "mem:b").fs)->store(), StoreFor("mem"));
  EXPECT_NE(std::dynamic_pointer_cast<memfs::MemFs>(fs::NewFs(ctx, ":memory:").fs)->store(), StoreFor("mem"));

  // The section's own disable value parses, so the error expected below shows that the environment
  // variable overrides the section.
  ScopedEnv bad("ZORVEX_CONFIG_MEM_DISABLE", "copy,teleport");
  fs::NewFsResult r = fs::NewFs(ctx, "mem:a");
  EXPECT_EQ(r.fs, nullptr);
  EXPECT_EQ(r.err.Message(), "unknown feature \"teleport\"");
}

TEST(MemBackend, ScopedHelpersRestore) {
  // Taken before the hook is replaced, so the last comparison holds whatever the normal hook
  // answers.
  auto before = fs::ConfigFileGet("s", "k");
  {
    ScopedConfigFile file({{"s", {{"k", "v"}}}});
    EXPECT_EQ(fs::ConfigFileGet("s", "k"), std::make_pair(std::string("v"), true));
  }
  EXPECT_EQ(fs::ConfigFileGet("s", "k"), before);

  setenv("ZORVEX_MEMBACKEND_TEST", "old", 1);
  {
    ScopedEnv e("ZORVEX_MEMBACKEND_TEST", std::nullopt);
    EXPECT_EQ(getenv("ZORVEX_MEMBACKEND_TEST"), nullptr);
  }
  EXPECT_STREQ(getenv("ZORVEX_MEMBACKEND_TEST"), "old");
  unsetenv("ZORVEX_MEMBACKEND_TEST");
}

}  // namespace
}  // namespace zorvex::membackend

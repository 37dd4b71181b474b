// sync from an http remote as a user runs it: a file whose HEAD failed for a moment must not be
// deleted from the destination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backend/http/test_servers.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
namespace ht = ::zorvex::backend::http::testing;

TEST(HttpRemote, SyncDeletesNothingAfterAFailedHead) {
  const std::string dir = TempDir();
  const std::string dst = dir + "/dst";
  const std::string flag = dir + "/fail-head";
  std::filesystem::create_directories(dst);
  for (const char* name : {"a.txt", "b.txt", "extra.txt"}) std::ofstream(dst + "/" + name) << "old";
  std::ofstream(flag) << "";

  ht::Server server;
  const int port = ht::FreePort();
  ASSERT_TRUE(server.Start({"/usr/bin/python3", ZORVEX_HTTP_STANDIN, std::to_string(port), dir + "/methods.log", flag},
                           port));
  const std::string config = dir + "/zorvex.conf";
  std::ofstream(config) << "[web]\ntype = http\nurl = " << server.URL() << "\n";

  // HEAD of b.txt answers 500: the listing fails and nothing is deleted.
  Outcome failed = Zorvex({"--config", config, "sync", "web:e2e", dst});
  EXPECT_NE(failed.status, 0);
  EXPECT_THAT(failed.err, HasSubstr("error listing \"\": failed to stat: HTTP Error 500"));
  for (const char* name : {"a.txt", "b.txt", "extra.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(dst + "/" + name)) << name << "\n" << failed.err;
  }

  // Once the server answers again the sync completes, and only then goes the extra file.
  std::filesystem::remove(flag);
  Outcome ok = Zorvex({"--config", config, "sync", "web:e2e", dst});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(std::filesystem::exists(dst + "/b.txt"));
  EXPECT_EQ(std::filesystem::file_size(dst + "/b.txt"), 100u);
  EXPECT_FALSE(std::filesystem::exists(dst + "/extra.txt"));
}

}  // namespace
}  // namespace zorvex::e2e

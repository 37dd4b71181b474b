// sync and check of a local tree with a b2 remote on the stand-in service, as a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backend/b2/standin/standin.h"
#include "fs/fstest/standin/standin.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

TEST(B2Sync, ATreeGoesUpComesBackAndChecks) {
  auto fake = b2standin::FakeB2::Start({});
  ASSERT_TRUE(fake.ok()) << fake.error().Message();
  auto certs = standin::TestCerts();
  ASSERT_TRUE(certs.ok());
  const std::string dir = TempDir();
  const std::string src = dir + "/src";
  for (int i = 0; i < 300; i++) {
    std::filesystem::create_directories(src + "/d" + std::to_string(i % 7));
    std::ofstream(src + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt")
        << std::string(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
  }
  const std::string conf = dir + "/zorvex.conf";
  std::ofstream(conf) << "[store]\ntype = b2\naccount = " << (*fake)->account() << "\nkey = " << (*fake)->key()
                      << "\nendpoint = " << (*fake)->URL() << "\n";
  const std::vector<std::string> common = {"--config", conf, "--ca-cert", certs->ca_file};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    return Zorvex(args);
  };
  Outcome up = with({"sync", src, "store:bucket/tree"});
  ASSERT_EQ(up.status, 0) << up.err;
  Outcome check = with({"check", src, "store:bucket/tree"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.err, ::testing::HasSubstr("0 differences found"));
  // One file changes and one goes: check sees both, sync mends them (the old one hidden).
  std::ofstream(src + "/d0/f0.txt") << "changed";
  std::filesystem::remove(src + "/d1/f1.txt");
  check = with({"check", src, "store:bucket/tree"});
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.err, ::testing::HasSubstr("2 differences found"));
  ASSERT_EQ(with({"sync", src, "store:bucket/tree"}).status, 0);
  EXPECT_EQ(with({"check", src, "store:bucket/tree"}).status, 0);
  // Back down into an empty directory: the same tree.
  Outcome down = with({"copy", "store:bucket/tree", dir + "/back"});
  ASSERT_EQ(down.status, 0) << down.err;
  Outcome diff = Program({"diff", "-r", src, dir + "/back"});
  EXPECT_EQ(diff.status, 0) << diff.out;
  // The hidden file is still there as an older version.
  Outcome versions = with({"lsf", "-R", "--b2-versions", "store:bucket/tree/d1"});
  EXPECT_THAT(versions.out, ::testing::HasSubstr("f1-v"));
}

}  // namespace
}  // namespace zorvex::e2e

// The program's own sftp remote against the program's SFTP server: hashes and usage come from
// the server's emulated commands, on connections that also hold SFTP sessions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "test/run.h"
#include "test/util.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;

TEST(ServeSftp, TheSftpRemoteHashesAndAsksForUsage) {
  const std::string root = TempDir(), home = TempDir();
  std::filesystem::create_directories(root + "/dir");
  WriteFile(root + "/a.txt", "abc\n");
  WriteFile(root + "/dir/b.txt", "abc\n");
  std::filesystem::create_directories(home + "/.ssh");
  for (const char* key : {"id", "host"}) {
    Outcome k = Program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", home + "/" + key});
    ASSERT_EQ(k.status, 0) << k.err;
  }
  Serving s({"serve", "sftp", root, "--key", home + "/host", "--authorized-keys", home + "/id.pub"});
  ASSERT_TRUE(s.up());
  // The remote checks the host key against known_hosts under $HOME.
  WriteFile(home + "/.ssh/known_hosts", "[127.0.0.1]:" + std::to_string(s.port()) + " " + ReadFile(home + "/host.pub"));
  const std::string conf = home + "/zorvex.conf";
  WriteFile(conf, "[s]\ntype = sftp\nhost = 127.0.0.1\nport = " + std::to_string(s.port()) +
                     "\nuser = alice\nkey_file = " + home + "/id\n");
  // The program finds known_hosts under $HOME, inherited from here.
  const char* saved_home = std::getenv("HOME");
  const std::string saved = saved_home ? saved_home : "";
  ::setenv("HOME", home.c_str(), 1);
  struct Restore {
    std::string home;
    ~Restore() { ::setenv("HOME", home.c_str(), 1); }
  } restore{saved};

  Outcome md5 = Zorvex({"--config", conf, "md5sum", "s:"});
  ASSERT_EQ(md5.status, 0) << md5.err;
  EXPECT_THAT(md5.out, HasSubstr("0bee89b07a248e27c83fc3d5951213c1  a.txt\n"));
  EXPECT_THAT(md5.out, HasSubstr("0bee89b07a248e27c83fc3d5951213c1  dir/b.txt\n"));
  Outcome sha1 = Zorvex({"--config", conf, "sha1sum", "s:dir"});
  ASSERT_EQ(sha1.status, 0) << sha1.err;
  EXPECT_EQ(sha1.out, "03cfd743661f07975fa2f1220c5194cbaff48451  b.txt\n");
  Outcome about = Zorvex({"--config", conf, "about", "s:"});
  ASSERT_EQ(about.status, 0) << about.err;
  EXPECT_THAT(about.out, HasSubstr("Total:"));
  EXPECT_THAT(about.out, HasSubstr("Free:"));
}

}  // namespace
}  // namespace zorvex::e2e

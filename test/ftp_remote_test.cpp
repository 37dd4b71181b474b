// The ftp remote as a user runs it, against vsftpd: a tree copied up and back, checked, read with
// cat; and the messages of a server that cannot be reached or refuses the login.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "backend/ftp/test_servers.h"
#include "fs/config/obscure/obscure.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace ft = ::zorvex::backend::ftp::testing;

std::string Config(const std::string& dir, int port, const std::string& user, const std::string& pass) {
  const std::string config = dir + "/zorvex.conf";
  std::ofstream(config) << "[srv]\ntype = ftp\nhost = 127.0.0.1\nport = " << port << "\nuser = " << user
                        << "\npass = " << obscure::MustObscure(pass) << "\nconcurrency = 3\n";
  return config;
}

TEST(FtpRemote, TreeUpAndBack) {
  ft::TempDir root, work;
  ft::Server server;
  if (!ft::StartVsftpd(server, root.path(), work.path())) GTEST_SKIP() << "vsftpd not available here";
  const std::string dir = TempDir();
  for (int d = 0; d < 5; ++d) {
    for (int f = 0; f < 8; ++f) {
      ft::WriteFile(dir + "/src/d" + std::to_string(d) + "/f " + std::to_string(f) + ".txt",
                    std::string(100 * f + d, static_cast<char>('a' + f)));
    }
  }
  std::filesystem::create_directories(dir + "/src/empty");
  const std::string config = Config(dir, server.port(), "anonymous", "x");

  Outcome up = Zorvex({"--config", config, "copy", "--create-empty-src-dirs", "--transfers", "6", dir + "/src",
                       "srv:pub/tree"});
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(std::filesystem::is_directory(root.path() + "/pub/tree/empty"));
  Outcome check = Zorvex({"--config", config, "check", dir + "/src", "srv:pub/tree"});
  EXPECT_EQ(check.status, 0) << check.err;

  Outcome down = Zorvex({"--config", config, "copy", "--transfers", "6", "srv:pub/tree", dir + "/back"});
  ASSERT_EQ(down.status, 0) << down.err;
  Outcome diff = Program({"/usr/bin/diff", "-r", dir + "/src/d3", dir + "/back/d3"});
  EXPECT_EQ(diff.status, 0) << diff.out;

  Outcome cat = Zorvex({"--config", config, "cat", "--offset", "2", "--count", "3", "srv:pub/tree/d1/f 2.txt"});
  EXPECT_EQ(cat.status, 0) << cat.err;
  EXPECT_EQ(cat.out, "ccc");

  // A server-side move of a directory, then the old name is gone.
  Outcome mv = Zorvex({"--config", config, "moveto", "srv:pub/tree/d4", "srv:pub/moved/d4"});
  EXPECT_EQ(mv.status, 0) << mv.err;
  EXPECT_TRUE(std::filesystem::exists(root.path() + "/pub/moved/d4/f 7.txt"));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/pub/tree/d4"));
}

TEST(FtpRemote, UnreachableAndRefused) {
  const std::string dir = TempDir();
  const std::string pass = "never-shown-7731";
  Outcome unreachable = Zorvex({"--config", Config(dir, ft::FreePort(), "bob", pass), "lsf", "srv:"});
  EXPECT_NE(unreachable.status, 0);
  EXPECT_THAT(unreachable.err, HasSubstr("NewFs: ftpConnection Dial: "));

  ft::TempDir root, work;
  ft::Server server;
  if (!ft::StartVsftpd(server, root.path(), work.path())) GTEST_SKIP() << "vsftpd not available here";
  // This server takes only the anonymous account.
  Outcome refused = Zorvex({"--config", Config(dir, server.port(), "bob", pass), "-vv", "lsf", "srv:"});
  EXPECT_NE(refused.status, 0);
  EXPECT_THAT(refused.err, HasSubstr("NewFs: ftpConnection Login: 530 "));
  EXPECT_THAT(refused.err, Not(HasSubstr(pass)));
}

}  // namespace
}  // namespace zorvex::e2e

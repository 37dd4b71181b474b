// The program against a real sshd: whole-tree copies both ways verified by the server's md5sum,
// check, md5sum and about of an sftp remote, and a refused host key.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/sftp/test_sshd.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using backend::sftp::testing::Sshd;
using backend::sftp::testing::WriteAll;

class SftpE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Sshd();
    // The program finds known_hosts under $HOME, inherited from here.
    if (server_->error().empty()) ::setenv("HOME", server_->client_home().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(server_->error(), "");
    conf_ = TempDir() + "/zorvex.conf";
    WriteAll(conf_, "[sb]\ntype = sftp\nhost = 127.0.0.1\nport = " + std::to_string(server_->port()) + "\nuser = " +
                        server_->user() + "\nkey_file = " + server_->client_home() + "/.ssh/id_rsa\n");
  }
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", conf_});
    return Zorvex(args);
  }

  static Sshd* server_;
  std::string conf_;
};
Sshd* SftpE2E::server_ = nullptr;

TEST_F(SftpE2E, TreeCopiedBothWaysAndChecked) {
  const std::string src = TempDir();
  std::filesystem::create_directories(src + "/a/b");
  WriteAll(src + "/top.txt", "hello\n");
  WriteAll(src + "/a/with blank.txt", std::string(200000, 'x'));
  // GNU md5sum marks the digest of a name with a backslash: the verified copies must not fail.
  WriteAll(src + "/a/b/back\\slash", "hello\n");
  WriteAll(src + "/a/b/$dollar 'q'", "other\n");
  Outcome up = Run({"copy", src, "sb:e2e-up"});
  ASSERT_EQ(up.status, 0) << up.err;
  Outcome check = Run({"check", src, "sb:e2e-up"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.err, HasSubstr("0 differences found"));

  const std::string dst = TempDir();
  Outcome down = Run({"copy", "sb:e2e-up", dst});
  ASSERT_EQ(down.status, 0) << down.err;
  Outcome diff = Program({"diff", "-r", src, dst});
  EXPECT_EQ(diff.status, 0) << diff.out;
  EXPECT_TRUE(std::filesystem::exists(dst + "/a/b/back\\slash"));

  Outcome sums = Run({"md5sum", "sb:e2e-up"});
  ASSERT_EQ(sums.status, 0) << sums.err;
  EXPECT_THAT(sums.out, HasSubstr("b1946ac92492d2347c6235b4d2611184  top.txt"));
  EXPECT_THAT(sums.out, HasSubstr("ba7790b1708b71cb2b61b1a30d824712  a/b/$dollar 'q'"));
  EXPECT_THAT(sums.out, HasSubstr("b1946ac92492d2347c6235b4d2611184  a/b/back\\slash"));

  Outcome about = Run({"about", "sb:"});
  ASSERT_EQ(about.status, 0) << about.err;
  EXPECT_THAT(about.out, HasSubstr("Total:"));
}

TEST_F(SftpE2E, ChangedHostKeyRefused) {
  server_->UseKnownHosts(server_->wrong_known_hosts());
  Outcome ls = Run({"lsf", "sb:"});
  server_->UseKnownHosts(server_->plain_known_hosts());
  EXPECT_NE(ls.status, 0);
  EXPECT_THAT(ls.err, HasSubstr("couldn't connect SSH"));
  EXPECT_THAT(ls.err, HasSubstr("differs from the one listed in"));
}

}  // namespace
}  // namespace zorvex::e2e

// Listings of an encrypting remote as a user runs them: the names shown are the plain ones, and
// lsjson --encrypted adds the names stored underneath, which must be what the wrapped directory
// really holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "fs/config/obscure/obscure.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;

TEST(CryptListing, EncryptedNamesAreTheStoredOnes) {
  const std::string dir = TempDir();
  const std::string src = dir + "/plain";
  const std::string store = dir + "/store";
  std::filesystem::create_directories(src + "/sub");
  std::ofstream(src + "/a.txt") << "hello";
  std::ofstream(src + "/sub/b.txt") << "world";
  const std::string config = dir + "/zorvex.conf";
  std::ofstream(config) << "[secret]\ntype = crypt\nremote = " << store
                        << "\npassword = " << obscure::MustObscure("correct horse") << "\n";
  const std::string remote = "secret:";

  Outcome copied = Zorvex({"--config", config, "copy", src, remote});
  ASSERT_EQ(copied.status, 0) << copied.err;

  Outcome listed = Zorvex({"--config", config, "lsjson", "-R", "--encrypted", "--files-only", remote});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("\"Path\":\"a.txt\""));
  EXPECT_THAT(listed.out, HasSubstr("\"Path\":\"sub/b.txt\""));

  // Every EncryptedPath names a file of the wrapped directory.
  std::set<std::string> stored;
  for (const auto& e : std::filesystem::recursive_directory_iterator(store)) {
    if (e.is_regular_file()) stored.insert(std::filesystem::relative(e.path(), store).string());
  }
  ASSERT_EQ(stored.size(), 2u);
  for (const std::string& path : stored) {
    EXPECT_THAT(listed.out, HasSubstr("\"EncryptedPath\":\"" + path + "\"")) << listed.out;
  }

  // On a remote that does not encrypt, --encrypted is refused with the listing's message.
  Outcome plain = Zorvex({"--config", config, "lsjson", "--encrypted", src});
  EXPECT_NE(plain.status, 0);
  EXPECT_THAT(plain.err, HasSubstr("Failed to lsjson: ListJSON failed to load config for crypt remote")) << plain.err;
}

}  // namespace
}  // namespace zorvex::e2e

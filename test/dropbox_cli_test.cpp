// The dropbox remote from the command line, on its stand-in service: a token kept in the old bare
// form is rewritten into the configuration file as JSON; a remote whose section is not in the file
// cannot save it and says so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "backend/dropbox/standin/standin.h"
#include "fs/fstest/standin/standin.h"
#include "lib/jsonw/jsonw.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(DropboxCLI, BareTokenIsRewrittenInTheConfigFile) {
  ASSERT_FALSE(standin::TrustTestCA());
  auto db = dropboxstandin::FakeDropbox::Start();
  ASSERT_TRUE(db.ok()) << db.error().Message();
  const std::string access = jsonw::Json::parse((*db)->TokenJSON())["access_token"].get<std::string>();
  ASSERT_FALSE((*db)->store().PutFile("root", "hello.txt", "hi").error());
  const std::string dir = TempDir();
  std::ofstream(dir + "/zorvex.conf") << "[s]\ntype = dropbox\nclient_id = standin-client\nclient_secret = "
                                         "standin-secret\ntoken = "
                                      << access << "\n";
  auto certs = standin::TestCerts();
  ASSERT_TRUE(certs.ok());
  const std::map<std::string, std::string> env = {{"ZORVEX_TEST_DROPBOX_HOST", (*db)->URL()}};
  Outcome o = Zorvex({"--config", dir + "/zorvex.conf", "--ca-cert", certs->ca_file, "-v", "lsf", "s:"}, env);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "hello.txt\n");
  EXPECT_THAT(o.err, HasSubstr("Converting token to new format"));
  EXPECT_THAT(slurp(dir + "/zorvex.conf"),
              HasSubstr(R"(token = {"access_token":")" + access +
                        R"(","token_type":"bearer","expiry":"0001-01-01T00:00:00Z"})"));

  // The same remote from the environment only: the file has no section to keep the new form in.
  std::ofstream(dir + "/other.conf") << "[t]\ntype = local\n";
  Outcome env_only = Zorvex({"--config", dir + "/other.conf", "--ca-cert", certs->ca_file, "lsf", "e:"},
                            {{"ZORVEX_TEST_DROPBOX_HOST", (*db)->URL()},
                             {"ZORVEX_CONFIG_E_TYPE", "dropbox"},
                             {"ZORVEX_CONFIG_E_CLIENT_ID", "standin-client"},
                             {"ZORVEX_CONFIG_E_CLIENT_SECRET", "standin-secret"},
                             {"ZORVEX_CONFIG_E_TOKEN", access}});
  EXPECT_NE(env_only.status, 0);
  EXPECT_THAT(env_only.err, HasSubstr("NewFS convert token"));
}

}  // namespace
}  // namespace zorvex::e2e

/*
 * Checks the HTTP flags with and without a prefix, and that flags, environment and option block
 * all act on one Options record. The first test changes the process-wide HTTPFlagsOpt, while the
 * second uses a record of its own.
 */
#include "fs/config/httpflags/httpflags.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fs/rc/options.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::httplib::httpflags {
namespace {

TEST(HTTPFlags, FlagsInOrderWithTheFieldsAsDefaults) {
  flags::FlagSet set("test");
  // With sorting off, VisitAll follows registration order, which the list of names below depends
  // on.
  set.SetSortFlags(false);
  AddFlags(&set);
  std::vector<std::string> names;
  set.VisitAll([&](flags::Flag& f) {
    names.push_back(f.Name);
    EXPECT_EQ(f.Shorthand, "") << f.Name;
  });
  EXPECT_EQ(names, (std::vector<std::string>{"addr", "server-read-timeout", "server-write-timeout",
                                              "max-header-bytes", "cert", "key", "client-ca", "htpasswd", "realm",
                                              "user", "pass", "baseurl"}));
  EXPECT_EQ(set.Lookup("addr")->DefValue, "localhost:8080");
  EXPECT_EQ(set.Lookup("server-read-timeout")->DefValue, "1h0m0s");
  EXPECT_EQ(set.Lookup("max-header-bytes")->DefValue, "4096");
  EXPECT_EQ(set.Lookup("realm")->DefValue, "zorvex");
  EXPECT_EQ(set.Lookup("htpasswd")->Usage, "htpasswd file - if not provided no authentication is done");
  EXPECT_NE(rc::GetOptionBlock("http"), nullptr);

  // Covers both spellings, "--name value" and "--name=value".
  ASSERT_FALSE(set.Parse({"--addr", ":9000", "--server-write-timeout=5s", "--max-header-bytes", "100",
                          "--user", "bob", "--baseurl", "/x/"}));
  const Options& o = HTTPFlagsOpt();
  EXPECT_EQ(o.ListenAddr, ":9000");
  EXPECT_EQ(o.ServerWriteTimeout, std::chrono::seconds(5));
  EXPECT_EQ(o.ServerReadTimeout, std::chrono::hours(1));
  EXPECT_EQ(o.MaxHeaderBytes, 100);
  EXPECT_EQ(o.BasicUser, "bob");
  EXPECT_EQ(o.BaseURL, "/x/");
  EXPECT_EQ(DefaultHTTPOptions().ListenAddr, "localhost:8080") << "the defaults are not touched";
}

TEST(HTTPFlags, PrefixedFlagsTheirOwnRecordAndTheEnvironment) {
  // The option block keeps referring to this record after the test returns, so it is allocated for
  // the whole process.
  static Options* rc_opt = new Options(DefaultHTTPOptions());
  rc_opt->ListenAddr = "localhost:5572";
  setenv("ZORVEX_RCX_USER", "from-env", 1);
  flags::FlagSet set("test");
  AddFlagsPrefix(&set, "rcx-", rc_opt);
  // The variable is needed only during registration. By now its value is in BasicUser, as the
  // check below shows.
  unsetenv("ZORVEX_RCX_USER");
  EXPECT_EQ(set.Lookup("rcx-addr")->DefValue, "localhost:5572");
  EXPECT_EQ(rc_opt->BasicUser, "from-env");
  ASSERT_FALSE(set.Parse({"--rcx-addr=:1"}));
  EXPECT_EQ(rc_opt->ListenAddr, ":1");
  EXPECT_EQ(set.Lookup("addr"), nullptr);

  // The option block shows every field but the password, spans in nanoseconds, and takes changes.
  rc_opt->BasicPass = "secret";
  auto block = rc::GetOptionBlock("rcx-http");
  ASSERT_NE(block, nullptr);
  auto text = jsonw::Marshal(block->Get());
  ASSERT_TRUE(text.ok());
  // One hour is 3600 * 1,000,000,000 ns, hence 3600000000000. BasicPass is missing although it was
  // set just above.
  EXPECT_EQ(*text,
            "{\"ListenAddr\":\":1\",\"BaseURL\":\"\",\"ServerReadTimeout\":3600000000000,"
            "\"ServerWriteTimeout\":3600000000000,\"MaxHeaderBytes\":4096,\"SslCert\":\"\",\"SslKey\":\"\","
            "\"ClientCA\":\"\",\"HtPasswd\":\"\",\"Realm\":\"zorvex\",\"BasicUser\":\"from-env\"}");
  // The object names two fields only. The password is accepted as input although Get never returns
  // it, and 1000000000 ns is one second.
  ASSERT_FALSE(block->Set(rc::Value::parse(R"({"BasicPass":"new","ServerReadTimeout":1000000000})")));
  EXPECT_EQ(rc_opt->BasicPass, "new");
  EXPECT_EQ(rc_opt->ServerReadTimeout, std::chrono::seconds(1));
}

}  // namespace
}  // namespace zorvex::httplib::httpflags

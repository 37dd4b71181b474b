/*
 * Checks the flags, the option block and the start-up security check of the remote-control
 * settings. The RCFlags tests work on the process-wide RCFlagsOpt object: they register flags on a
 * fresh set, parse arguments or update the block, then read the fields back. The RCSecurity tests
 * work on local copies and plain address strings, so they need no reset between them.
 */
#include "fs/rc/rcflags/rcflags.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "fs/rc/options.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::rcflags {
namespace {

using std::chrono::seconds;

// Every test starts from the defaults and a fresh flag set bound to RCFlagsOpt().
class RCFlags : public ::testing::Test {
 protected:
  // RCFlagsOpt outlives each test, so values parsed by one test would otherwise show up in the
  // next. Sorting is turned off so that VisitAll reports flags in the order they were registered,
  // which the name list below depends on.
  void SetUp() override {
    RCFlagsOpt() = DefaultRCOptions();
    set_.SetSortFlags(false);
  }
  void TearDown() override { RCFlagsOpt() = DefaultRCOptions(); }
  flags::FlagSet set_{"test"};
};

TEST_F(RCFlags, DefaultsAndRegistration) {
  EXPECT_FALSE(RCFlagsOpt().Enabled);
  EXPECT_EQ(RCFlagsOpt().HTTPOptions.ListenAddr, "localhost:5572");
  EXPECT_EQ(RCFlagsOpt().JobExpireDuration, seconds(60));
  EXPECT_EQ(RCFlagsOpt().JobExpireInterval, seconds(10));
  // The address is empty in the defaults because it is supplied at registration; the check after
  // AddFlags sees the field filled in.
  EXPECT_EQ(DefaultRCOptions().WebGUIFetchURL, "");
  EXPECT_EQ(DefaultRCOptions().HTTPOptions.Realm, "zorvex") << "the rest of the HTTP defaults";

  AddFlags(&set_);
  std::vector<std::string> names;
  set_.VisitAll([&](flags::Flag& f) {
    names.push_back(f.Name);
    EXPECT_EQ(f.Shorthand, "") << f.Name;
  });
  EXPECT_EQ(names, (std::vector<std::string>{
                       "rc", "rc-files", "rc-serve", "rc-no-auth", "rc-web-gui", "rc-web-gui-update",
                       "rc-web-fetch-url", "rc-allow-origin", "rc-job-expire-duration", "rc-job-expire-interval",
                       "rc-allow-host", "rc-addr", "rc-server-read-timeout", "rc-server-write-timeout", "rc-max-header-bytes",
                       "rc-cert", "rc-key", "rc-client-ca", "rc-htpasswd", "rc-realm", "rc-user", "rc-pass",
                       "rc-baseurl"}));
  EXPECT_EQ(set_.Lookup("rc")->Usage, "Enable the remote control server.");
  EXPECT_EQ(set_.Lookup("rc-job-expire-interval")->Usage, "interval to check for expired async jobs");
  // The text is made from the span itself: 60 seconds is written as "1m0s".
  EXPECT_EQ(set_.Lookup("rc-job-expire-duration")->DefValue, "1m0s");
  EXPECT_EQ(set_.Lookup("rc-job-expire-interval")->DefValue, "10s");
  EXPECT_EQ(set_.Lookup("rc-addr")->DefValue, "localhost:5572");
  // Registering sets the field to the flag's default.
  EXPECT_EQ(RCFlagsOpt().WebGUIFetchURL, kDefaultWebGUIFetchURL);
  EXPECT_NE(rc::GetOptionBlock("rc"), nullptr);
  EXPECT_NE(rc::GetOptionBlock("rc-http"), nullptr);

  // A false result means that parsing succeeded. The arguments mix "--name value" and
  // "--name=value", and booleans stand without a value.
  ASSERT_FALSE(set_.Parse({"--rc", "--rc-serve", "--rc-files=/srv", "--rc-job-expire-duration", "1h",
                           "--rc-job-expire-interval=1m", "--rc-allow-origin", "*", "--rc-allow-host", "a.test",
                           "--rc-allow-host=b.test,c.test"}));
  const Options& o = RCFlagsOpt();
  EXPECT_TRUE(o.Enabled);
  EXPECT_TRUE(o.Serve);
  EXPECT_FALSE(o.NoAuth);
  EXPECT_EQ(o.Files, "/srv");
  EXPECT_EQ(o.AccessControlAllowOrigin, "*");
  // Each use of the flag adds one element, and a comma-separated value is kept whole, so two uses
  // give two elements although three names were passed.
  EXPECT_EQ(o.AllowHosts, (std::vector<std::string>{"a.test", "b.test,c.test"}));
  EXPECT_EQ(o.JobExpireDuration, std::chrono::hours(1));
  EXPECT_EQ(o.JobExpireInterval, std::chrono::minutes(1));
  // RCFlagsOpt is a copy, so parsing "1h" into it must leave the shared defaults at 60 seconds.
  EXPECT_EQ(DefaultRCOptions().JobExpireDuration, seconds(60)) << "the defaults are not touched";
}

// Both flag families share one set but write to different objects. Parsing "--addr" must leave the
// remote-control address at its default, and parsing "--rc-addr" afterwards must leave ":9999" in
// the general HTTP settings.
TEST_F(RCFlags, RcAddrIsSeparateFromAddr) {
  AddFlags(&set_);
  httplib::httpflags::AddFlags(&set_);
  ASSERT_FALSE(set_.Parse({"--addr", ":9999"}));
  EXPECT_EQ(RCFlagsOpt().HTTPOptions.ListenAddr, "localhost:5572");
  ASSERT_FALSE(set_.Parse({"--rc-addr", "127.0.0.1:7000"}));
  EXPECT_EQ(RCFlagsOpt().HTTPOptions.ListenAddr, "127.0.0.1:7000");
  EXPECT_EQ(httplib::HTTPFlagsOpt().ListenAddr, ":9999");
}

TEST_F(RCFlags, EnvironmentSuppliesDefaultsAndPasswordStaysOutOfHelp) {
  // The variables must exist before AddFlags, which reads them while registering. They are removed
  // straight afterwards so that later tests see the ordinary defaults; the values already taken
  // stay in the fields.
  setenv("ZORVEX_RC_JOB_EXPIRE_DURATION", "5m", 1);
  setenv("ZORVEX_RC_PASS", "s3cret", 1);
  AddFlags(&set_);
  unsetenv("ZORVEX_RC_JOB_EXPIRE_DURATION");
  unsetenv("ZORVEX_RC_PASS");
  EXPECT_EQ(RCFlagsOpt().JobExpireDuration, std::chrono::minutes(5));
  // A default from the environment keeps its own spelling, "5m", unlike the built-in one, which is
  // formatted from the span as "1m0s".
  EXPECT_EQ(set_.Lookup("rc-job-expire-duration")->DefValue, "5m");
  EXPECT_EQ(RCFlagsOpt().HTTPOptions.BasicPass, "s3cret");
  EXPECT_EQ(set_.FlagUsages().find("s3cret"), std::string::npos) << set_.FlagUsages();
  // The command line still wins over the environment.
  ASSERT_FALSE(set_.Parse({"--rc-job-expire-duration=2s"}));
  EXPECT_EQ(RCFlagsOpt().JobExpireDuration, seconds(2));
}

TEST_F(RCFlags, OptionBlockShowsEverythingButThePasswordAndGuardsAuthSwitches) {
  AddFlags(&set_);
  // Set after AddFlags, because registration writes each flag's default into its field and would
  // replace this value.
  RCFlagsOpt().HTTPOptions.BasicPass = "secret";
  auto block = rc::GetOptionBlock("rc");
  ASSERT_NE(block, nullptr);
  rc::Value v = block->Get();
  std::vector<std::string> keys;
  // Collected by iteration and compared as a list, so a changed order fails as well as a missing
  // or extra key.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"HTTPOptions", "Enabled", "Serve", "Files", "NoAuth", "WebUI",
                                             "WebGUIUpdate", "WebGUIFetchURL", "AccessControlAllowOrigin",
                                             "JobExpireDuration", "JobExpireInterval", "AllowHosts"}));
  // Spans appear as whole nanoseconds: 60 s times 1,000,000,000.
  EXPECT_EQ(v["JobExpireDuration"], 60000000000LL);
  EXPECT_EQ(v["HTTPOptions"]["ListenAddr"], "localhost:5572");
  auto text = jsonw::Marshal(v);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("secret"), std::string::npos) << *text;

  // "options/set" must not be able to switch authentication off, serve the remotes, open CORS or
  // widen the accepted host names; the job spans can change.
  ASSERT_FALSE(block->Set(rc::Value::parse(
      R"({"NoAuth":true,"Serve":true,"AccessControlAllowOrigin":"*","AllowHosts":["evil.test"],)"
      R"("JobExpireInterval":1000000000})")));
  // Set reported no error although four of its five keys are read-only: those are passed over
  // while the rest of the same update still applies. JobExpireInterval goes from 10 s to
  // 1,000,000,000 ns, which is 1 s.
  EXPECT_TRUE(RCFlagsOpt().AllowHosts.empty());
  EXPECT_FALSE(RCFlagsOpt().NoAuth);
  EXPECT_FALSE(RCFlagsOpt().Serve);
  EXPECT_EQ(RCFlagsOpt().AccessControlAllowOrigin, "");
  EXPECT_EQ(RCFlagsOpt().JobExpireInterval, seconds(1));
  EXPECT_TRUE(block->Get()["NoAuth"].is_boolean());
}

TEST(RCSecurity, LoopbackAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"localhost:5572", true}, {"LocalHost:1", true},  {"127.0.0.1:5572", true}, {"127.9.8.7:80", true},
      {"[::1]:5572", true},     {":5572", false},       {"0.0.0.0:5572", false},  {"[::]:5572", false},
      {"192.0.2.1:5572", false}, {"example.com:80", false}, {"localhost", false}, {"128.0.0.1:1", false},
      {"localhost.example.com:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsLoopbackAddr(c.addr), c.loopback) << c.addr;
}

// The first two rows are refused because NoAuth meets an open address with no authentication. Each
// later row changes one of those conditions, which is enough to pass: a loopback address, a user,
// a password file, or NoAuth off.
TEST(RCSecurity, NoAuthOnlyOnLoopbackWithoutAuthentication) {
  struct Case {
    const char* addr;
    bool no_auth;
    const char* user;
    const char* htpasswd;
    bool refused;
  } cases[] = {
      {":5572", true, "", "", true},
      {"0.0.0.0:5572", true, "", "", true},
      {"localhost:5572", true, "", "", false},
      {":5572", true, "admin", "", false},
      {":5572", true, "", "/etc/htpasswd", false},
      {":5572", false, "", "", false},
  };
  for (const auto& c : cases) {
    Options o = DefaultRCOptions();
    o.HTTPOptions.ListenAddr = c.addr;
    o.NoAuth = c.no_auth;
    o.HTTPOptions.BasicUser = c.user;
    o.HTTPOptions.HtPasswd = c.htpasswd;
    Error err = CheckSecurity(o);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.addr << " " << c.user << " " << c.htpasswd;
    if (err) {
      // The address is expected in double quotes, as %q writes it, so ":5572" ends the message as
      // (--rc-addr ":5572").
      EXPECT_EQ(err.Message(),
                std::string("--rc-no-auth without authentication is only allowed on a loopback address: set "
                            "--rc-user and --rc-pass or --rc-htpasswd, or listen on localhost (--rc-addr \"") +
                    c.addr + "\")");
    }
  }
  // The hook is the third form of authentication and does not fit the string columns above, so it
  // gets its own case on an open address. Its result plays no part, since CheckSecurity looks only
  // at whether it is set.
  Options hook = DefaultRCOptions();
  hook.HTTPOptions.ListenAddr = ":1";
  hook.NoAuth = true;
  hook.HTTPOptions.Auth = [](const std::string&, const std::string&) -> Result<std::any> { return std::any(); };
  EXPECT_FALSE(CheckSecurity(hook));
}

}  // namespace
}  // namespace zorvex::rcflags

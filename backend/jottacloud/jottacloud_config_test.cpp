// The configuration dialog, answered through config::SetReadLine, against the stand-in.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>

#include "backend/jottacloud/jottacloud.h"
#include "backend/jottacloud/jottacloud_internal.h"
#include "backend/jottacloud/standin/standin.h"
#include "fs/config/config_test_util.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/dump_flags.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"

namespace zorvex::backend::jottacloud {
namespace {

using ::testing::HasSubstr;

class JottaDialog : public config::testing::ConfigTest {
 protected:
  // The test certificates live in the temporary directory of the process, not of one test.
  static void SetUpTestSuite() { ASSERT_TRUE(standin::TestCerts().ok()); }
  void SetUp() override {
    ConfigTest::SetUp();
    // Passwords are read as lines only when standard input is no terminal.
    saved_stdin_ = ::dup(0);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::close(null);
    start({});
  }
  void start(jottastandin::FakeJotta::Options o) {
    fake_.reset();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = jottastandin::FakeJotta::Start(o);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::SetHosts({.web = fake_->WebURL(), .api = fake_->APIURL(), .registration_token = o.registration_token});
  }
  void TearDown() override {
    fake_.reset();
    ::dup2(saved_stdin_, 0);
    ::close(saved_stdin_);
    ConfigTest::TearDown();
  }
  std::shared_ptr<configmap::Simple> section(std::map<std::string, std::string> values = {
                                                 {"type", "jottacloud"},
                                                 {"client_id", "standin-client"},
                                                 {"client_secret", obscure::MustObscure("standin-secret")}}) {
    return std::make_shared<configmap::Simple>(std::move(values));
  }
  bool anyValueHolds(const configmap::Simple& m, const std::string& text) {
    for (const auto& [k, v] : m.Values())
      if (v.find(text) != std::string::npos) return true;
    return false;
  }

  int saved_stdin_ = -1;
  std::unique_ptr<jottastandin::FakeJotta> fake_;
};

TEST_F(JottaDialog, SignInWithAnSMSCode) {
  start({.otp = "123456"});
  auto m = section();
  Answers({"n", "standin-user", "standin-password", "123-456", "n"});
  Config(Context(), "jc", m);
  auto grants = fake_->kit().Log("token");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].headers.count("X-Jottacloud-Otp"), 0u);
  EXPECT_EQ(grants[1].headers["X-Jottacloud-Otp"], "123456");
  EXPECT_EQ(fake_->Grants(), (std::vector<std::string>{"PASSWORD", "PASSWORD"}));
  ASSERT_TRUE(m->Get("token"));
  EXPECT_THAT(*m->Get("token"), HasSubstr("access_token"));
  EXPECT_FALSE(m->Get("device"));
  // The password is never kept, nor logged, nor sent where a URL shows it.
  EXPECT_FALSE(anyValueHolds(*m, "standin-password"));
  for (const std::string& line : Logs()) EXPECT_THAT(line, ::testing::Not(HasSubstr("standin-password")));
  for (const auto& e : fake_->kit().Log()) EXPECT_THAT(e.query, ::testing::Not(HasSubstr("standin-password")));
  // The saved token works.
  fs::NewFsResult r = NewFs(Context(), "jc", "", m);
  EXPECT_FALSE(r.err) << r.err.Message();
}

// With every dump asked for, the sign-in shows none of its secrets: the password and the client
// secret in the grant's form, the registered key and the tokens in the replies. The process's one
// transport takes its dump flags when it is first built, so the dialog runs in a process of its
// own that builds it here.
TEST_F(JottaDialog, DumpsShowNoSecretOfTheSignIn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // 0 when the dump ran and showed no secret; the offending lines on standard error.
  auto run = [this]() -> int {
    start({.otp = "123456"});
    fs::EditConfig()->Dump = fs::DumpFlags(fs::DumpFlags::DumpBodies | fs::DumpFlags::DumpRequests |
                                           fs::DumpFlags::DumpResponses | fs::DumpFlags::DumpHeaders);
    auto m = section({{"type", "jottacloud"}});
    Answers({"y", "standin-user", "standin-password", "123-456", "n"});
    Config(Context(), "jc", m);
    const std::string key = obscure::Reveal(m->Get("client_secret").value_or("")).value_or("");
    const std::vector<std::string> secrets = {"standin-password", key, fake_->options().registration_token};
    const std::regex tokens(R"(\bj(at|rt)-[0-9]+)");
    bool dumped = false, clean = !key.empty() && m->Get("token").has_value();
    for (const std::string& line : Logs()) {
      dumped = dumped || line.find("auth/v1/token") != std::string::npos;
      bool leak = std::regex_search(line, tokens);
      for (const std::string& secret : secrets) leak = leak || line.find(secret) != std::string::npos;
      if (leak) std::fprintf(stderr, "a secret reached the log: %s\n", line.c_str());
      clean = clean && !leak;
    }
    if (!dumped) std::fprintf(stderr, "the dump did not run\n");
    std::fflush(stderr);
    return dumped && clean ? 0 : 1;
  };
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
}

TEST_F(JottaDialog, RefusedSignIns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A wrong code: the second grant fails, and there is no third.
  EXPECT_EXIT(
      {
        start({.otp = "123456"});
        Answers({"n", "standin-user", "standin-password", "654-321"});
        Config(Context(), "jc", section());
      },
      ::testing::ExitedWithCode(1), "Failed to get oauth token: HTTP error 401");
  // A wrong password: no code is asked for.
  EXPECT_EXIT(
      {
        start({.otp = "123456"});
        Answers({"n", "standin-user", "wrong"});
        Config(Context(), "jc", section());
      },
      ::testing::ExitedWithCode(1), "Failed to get oauth token: HTTP error 401.*Invalid user credentials");
  // A refusal naming another second factor: no code is asked for, no second grant.
  EXPECT_EXIT(
      {
        standin::Fault other = standin::Fault::Status(401, R"({"error":"invalid_grant"})");
        other.header.Set("X-JottaCloud-OTP", "required; EMAIL");
        fake_->kit().AddFault("token", 1, other);
        Answers({"n", "standin-user", "standin-password"});
        Config(Context(), "jc", section());
      },
      ::testing::ExitedWithCode(1), "Failed to get oauth token: HTTP error 401");
  // No client at all.
  EXPECT_EXIT(
      {
        Answers({"n"});
        Config(Context(), "jc", section({{"type", "jottacloud"}}));
      },
      ::testing::ExitedWithCode(1), "client_id and client_secret are required");
  // Registration without the build's token.
  EXPECT_EXIT(
      {
        start({.registration_token = ""});
        Answers({"y"});
        Config(Context(), "jc", section());
      },
      ::testing::ExitedWithCode(1), "Failed to register device: .*ZORVEX_JOTTACLOUD_REGISTRATION_TOKEN");
}

TEST_F(JottaDialog, MachineKeyAndMountpointChoice) {
  fake_->AddDevice("Laptop", {"Backup"});
  auto m = section({{"type", "jottacloud"}});
  // Devices in the service's order (Jotta, Laptop); Jotta's mountpoints Archive, Sync.
  Answers({"y", "standin-user", "standin-password", "y", "1", "2"});
  Config(Context(), "jc", m);
  ASSERT_EQ(fake_->RegisteredClients().size(), 1u);
  EXPECT_EQ(*m->Get("client_id"), fake_->RegisteredClients()[0]);
  const std::string stored = *m->Get("client_secret");
  Result<std::string> plain = obscure::Reveal(stored);
  ASSERT_TRUE(plain.ok());
  EXPECT_NE(*plain, stored);
  auto reg = fake_->kit().Log("register");
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_THAT(reg[0].query, ::testing::MatchesRegex("device_id=zorvex-[a-zA-Z0-9]{21}"));
  EXPECT_EQ(*m->Get("device"), "Jotta");
  EXPECT_EQ(*m->Get("mountpoint"), "Sync");
  // The remote works on the chosen mountpoint with the machine's own key.
  fs::NewFsResult r = NewFs(Context(), "jc", "", m);
  ASSERT_FALSE(r.err) << r.err.Message();
  io::StringReader in("x");
  ASSERT_TRUE(r.fs->Put(Context(), in, object::NewStaticObjectInfo("f.txt", Time::Now(), 1, true, std::nullopt, nullptr), {}).ok());
  EXPECT_TRUE(fake_->At("Jotta/Sync/f.txt").ok());
}

TEST_F(JottaDialog, DeviceWithoutMountpointsAndKeptToken) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fake_->AddDevice("Empty", {});
        Answers({"n", "standin-user", "standin-password", "y", "2"});
        Config(Context(), "jc", section());
      },
      ::testing::ExitedWithCode(1), "Failed to setup mountpoint: no mountpoints for selected device");
  // A token there already, kept: nothing is asked of the service.
  auto m = section();
  m->Set("token", "{\"access_token\":\"x\"}");
  Answers({"n"});
  Config(Context(), "jc", m);
  EXPECT_EQ(*m->Get("token"), "{\"access_token\":\"x\"}");
  EXPECT_TRUE(fake_->kit().Log().empty());
}

}  // namespace
}  // namespace zorvex::backend::jottacloud

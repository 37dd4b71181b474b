/*
 * Checks the testable core of the `config` command: pairing arguments into parameters, formatting
 * user details, and the disconnect, userinfo and reconnect operations. The first two are compared
 * with exact texts. The operations on a made remote use an in-memory one whose optional feature
 * slots are filled with lambdas midway, while reconnect uses a test backend that notes its call in
 * a static record shared across the process. Backends must be registered and a scoped
 * configuration file in place before a remote string is resolved.
 */
#include "cmd/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/errors.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/registry.h"
#include "fs/resolve.h"

namespace zorvex::cmd::config {
namespace {

TEST(ArgsToMap, PairsBecomeTexts) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> want;
  };
  // No arguments at all is valid and gives an empty map, and an empty text is a valid value,
  // distinct from a missing one.
  const Case cases[] = {
      {{}, {}},
      {{"env_auth", "true"}, {{"env_auth", "true"}}},
      {{"a", "1", "b", ""}, {{"a", "1"}, {"b", ""}}},
      // A key given twice keeps its last value.
      {{"k", "first", "other", "x", "k", "second"}, {{"k", "second"}, {"other", "x"}}},
  };
  for (const Case& c : cases) {
    Result<rc::Params> got = argsToMap(c.args);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::map<std::string, std::string> texts;
    for (const auto& [key, value] : *got) {
      Result<std::string> text = got->GetString(key);
      ASSERT_TRUE(text.ok()) << key << ": values must stay texts: " << text.error().Message();
      texts[key] = *text;
    }
    EXPECT_EQ(texts, c.want);
  }
}

TEST(ArgsToMap, OddCountIsAnError) {
  // A lone key, and a key left over after a complete pair: 1 and 3 texts, both odd.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"key"}, std::vector<std::string>{"a", "1", "b"}}) {
    Result<rc::Params> got = argsToMap(args);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "found key without value");
  }
}

TEST(FormatUserInfo, PlainAlignsKeysOnTheLongest) {
  // The longest key, "EmailAddress", has 12 characters, so "Name" gets 8 spaces before its 4.
  Result<std::string> got = FormatUserInfo({{"Name", "Ann Other"}, {"EmailAddress", "ann@example.com"}}, false);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got,
            "EmailAddress: ann@example.com\n"
            "        Name: Ann Other\n");
  // Byte order: upper case sorts before lower case.
  got = FormatUserInfo({{"b", "2"}, {"B", "1"}, {"aa", "3"}}, false);
  ASSERT_TRUE(got.ok());
  // The width is 2, from "aa". The order is "B" (0x42), "aa" (0x61 first), then "b" (0x62).
  EXPECT_EQ(*got, " B: 1\naa: 3\n b: 2\n");
  // With no keys there is no longest one and no line to end, so the result is empty, without a
  // line feed.
  got = FormatUserInfo({}, false);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "");
}

TEST(FormatUserInfo, JSONIsTabIndentedAndSorted) {
  // The quotes inside the value must come back escaped, or the output would not be valid JSON.
  Result<std::string> got = FormatUserInfo({{"Name", "A \"quoted\" name"}, {"EmailAddress", "a@b"}}, true);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(*got, "{\n\t\"EmailAddress\": \"a@b\",\n\t\"Name\": \"A \\\"quoted\\\" name\"\n}\n");
}

TEST(RemoteOperations, DisconnectAndUserInfo) {
  membackend::Register();
  membackend::ScopedConfigFile file;
  fs::NewFsResult made = fs::NewFs(Context::Background(), ":memory:dir");
  ASSERT_FALSE(made.err) << made.err.Message();
  fs::FsPtr f = made.fs;
  // The expected messages start with this text because the remote itself is what they format.
  const std::string name = f->String();

  // Without the operations.
  Error err = Disconnect(Context::Background(), f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), name + " doesn't support Disconnect");
  Result<std::string> info = UserInfo(Context::Background(), f, false);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Message(), name + " doesn't support UserInfo");

  // With them: results and failures come back, failures with their context.
  int disconnects = 0;
  // An empty Error means success. Both lambdas below capture this variable by reference, so
  // setting it later turns their success into failure without replacing them.
  Error fail;
  // The lambdas refer to locals of this test, so the remote must not be used through these slots
  // after the test returns.
  f->Features()->Disconnect = [&](const Context&) {
    disconnects++;
    return fail;
  };
  f->Features()->UserInfo = [&](const Context&) -> Result<std::map<std::string, std::string>> {
    if (fail) return fail;
    return std::map<std::string, std::string>{{"Name", "Ann"}, {"EmailAddress", "ann@example.com"}};
  };
  // An Error converts to true when it holds a failure, so EXPECT_FALSE here expects success.
  EXPECT_FALSE(Disconnect(Context::Background(), f));
  EXPECT_EQ(disconnects, 1);
  info = UserInfo(Context::Background(), f, false);
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ(*info, "EmailAddress: ann@example.com\n        Name: Ann\n");
  info = UserInfo(Context::Background(), f, true);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(*info, "{\n\t\"EmailAddress\": \"ann@example.com\",\n\t\"Name\": \"Ann\"\n}\n");

  fail = Errorf("token revoked");
  err = Disconnect(Context::Background(), f);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Disconnect call failed: token revoked");
  info = UserInfo(Context::Background(), f, false);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().Message(), "UserInfo call failed: token revoked");
}

// A backend with a configuration step that records how it was called.
struct ConfigCall {
  int calls = 0;
  std::string name;
  std::string token;
};

// A function-local static, since the registered callback captures nothing and needs a place both
// it and the test can reach.
ConfigCall& Calls() {
  static ConfigCall c;
  return c;
}

// The static's initializer runs once per process, so calling this from several tests registers the
// backend a single time.
void RegisterConfigurable() {
  static const bool done = [] {
    fs::RegInfo info;
    info.Name = "configurable";
    info.Description = "test backend with a configuration step";
    info.NewFs = [](const Context&, const std::string&, const std::string&, const configmap::MapperPtr&) {
      ADD_FAILURE() << "reconnect must not make a remote";
      return fs::NewFsResult{};
    };
    info.Config = [](const Context&, const std::string& name, const configmap::MapperPtr& m) {
      Calls().calls++;
      Calls().name = name;
      // A missing token is recorded as "", so a callback handed the wrong settings shows up as a
      // mismatch with "old-token".
      Calls().token = m->Get("token").value_or("");
    };
    fs::Register(std::move(info));
    return true;
  }();
  (void)done;
}

TEST(Reconnect, RunsTheConfigurationStepOnTheRemotesSettings) {
  RegisterConfigurable();
  membackend::Register();
  membackend::ScopedConfigFile file({
      {"cloud", {{"type", "configurable"}, {"token", "old-token"}}},
      {"mem", {{"type", "memory"}}},
  });
  // The record outlives a single call, so it is cleared before a count is judged; otherwise the
  // second half would still see the 1 from the first.
  Calls() = {};
  EXPECT_FALSE(Reconnect(Context::Background(), "cloud:"));
  EXPECT_EQ(Calls().calls, 1);
  EXPECT_EQ(Calls().name, "cloud");
  EXPECT_EQ(Calls().token, "old-token");

  // No configuration step: the configuration name is in the message; nothing is made or run.
  Calls() = {};
  // The path part is given on purpose: "mem:some/path" must be reported as "mem".
  Error err = Reconnect(Context::Background(), "mem:some/path");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mem: doesn't support Reconnect");
  EXPECT_EQ(Calls().calls, 0);

  // A remote the configuration does not know: the resolver's error.
  err = Reconnect(Context::Background(), "nosuch:");
  ASSERT_TRUE(err);
  // Compares with the error value itself, so the resolver's error must arrive without added
  // context.
  EXPECT_EQ(err, fs::ErrorNotFoundInConfigFile());
}

}  // namespace
}  // namespace zorvex::cmd::config

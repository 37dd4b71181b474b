/*
 * Exercises the command's functions directly, both inside the process and against a real server on
 * the local host. The fixture resets the shared flags and captures the command's output for each
 * test. Tests then fill in flags(), call run or list, and compare the captured text and the
 * returned error. Except in the URL test, parseFlags is not called, so the URL set by a test is
 * used exactly as given.
 */
#include "cmd/rc/rc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/rcserver/rcserver.h"
#include "fs/rc/builtin_calls.h"
#include "fs/rc/rcflags/rcflags.h"
#include "fs/rc/registry.h"
#include "lib/flags/flag_set.h"
#include "lib/io/io.h"

namespace zorvex::cmd::rc {
namespace {

namespace rcreg = ::zorvex::rc;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class RcCommandTest : public ::testing::Test {
 protected:
  // The call registry and the global flag set belong to the whole process, so they are filled once
  // for the suite and not per test.
  static void SetUpTestSuite() {
    rcreg::AddBuiltinCalls();
    rcflags::AddFlags(&flags::CommandLine());
  }
  void SetUp() override {
    // flags() is one object for the whole process; without this reset, settings of one test would
    // reach the next.
    flags() = Flags();
    out_ = std::make_unique<io::StringWriter>();
    RcCommand().SetOut(out_.get());
  }
  // The command outlives the fixture, so it must let go of the writer before out_ is destroyed.
  void TearDown() override { RcCommand().SetOut(nullptr); }

  std::string Output() const { return out_->str(); }

  // Starts a server and points --url at it. The ASSERT_ macros need a function returning void,
  // which is why the server is left in server_ instead of being returned.
  void StartServer(const std::string& user = "", const std::string& pass = "") {
    rcflags::Options opt = rcflags::DefaultRCOptions();
    // Port 0 lets the system choose a free port, so the real address has to be asked from the
    // server afterwards.
    opt.HTTPOptions.ListenAddr = "127.0.0.1:0";
    opt.HTTPOptions.BasicUser = user;
    opt.HTTPOptions.BasicPass = pass;
    auto s = rcserver::Server::New(opt);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    server_ = std::move(*s);
    ASSERT_FALSE(server_->Serve());
    flags().url = server_->URL();
  }

  std::unique_ptr<io::StringWriter> out_;
  std::unique_ptr<rcserver::Server> server_;
};

TEST_F(RcCommandTest, ParseFlagsSettlesTheURL) {
  struct Case {
    std::string url, want;
  };
  // "http:x" shows that only the prefix "http:" is looked at: no scheme is added, just the final
  // "/".
  const std::vector<Case> cases = {
      {":5572", "http://localhost:5572/"},
      {"example.test:80", "http://example.test:80/"},
      {"https://example.test:443", "https://example.test:443/"},
      {"http://localhost:5572/", "http://localhost:5572/"},
      {"http:x", "http:x/"},
  };
  for (const Case& c : cases) {
    flags().url = c.url;
    parseFlags();
    EXPECT_EQ(flags().url, c.want) << c.url;
  }

  flags::Flag* addr = flags::CommandLine().Lookup("rc-addr");
  flags::Flag* user = flags::CommandLine().Lookup("rc-user");
  ASSERT_NE(addr, nullptr);
  ASSERT_NE(user, nullptr);
  flags().url = "http://ignored:1/";
  flags().authUser = "flag-user";
  parseFlags();
  EXPECT_EQ(flags().url, "http://ignored:1/") << "a default --rc-addr does not count";
  EXPECT_EQ(flags().authUser, "flag-user");

  // Setting through the flag set marks the flags as changed, which is what makes them win over the
  // values put in flags() above. The new ":9999" then goes through the same steps as a --url
  // would.
  ASSERT_FALSE(flags::CommandLine().Set("rc-addr", ":9999"));
  ASSERT_FALSE(flags::CommandLine().Set("rc-user", "rc-user"));
  parseFlags();
  EXPECT_EQ(flags().url, "http://localhost:9999/");
  EXPECT_EQ(flags().authUser, "rc-user");
  // These are global flags, which SetUp does not reset. Clearing the marks is enough to have their
  // values ignored by a later parseFlags.
  addr->Changed = false;
  user->Changed = false;
}

TEST_F(RcCommandTest, LoopbackCalls) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string json;
    std::string want_out;
    std::string want_err;
  };
  // The expected outputs list keys in sorted order, "e" before "k" although it was given second.
  // They also show the difference in kinds: a=1 comes back as the text "1", while --json keeps 1 a
  // number.
  const std::vector<Case> cases = {
      {"one parameter", {"rc/noop", "a=1"}, "", "{\n\t\"a\": \"1\"\n}\n", ""},
      {"slashes, several = and an empty value",
       {"/rc/noop/", "k=v=w", "e="},
       "",
       "{\n\t\"e\": \"\",\n\t\"k\": \"v=w\"\n}\n",
       ""},
      {"a later key wins", {"rc/noop", "a=1", "a=2"}, "", "{\n\t\"a\": \"2\"\n}\n", ""},
      {"no =", {"rc/noop", "a=1", "novalue"}, "", "", "no '=' found in parameter \"novalue\""},
      {"--json", {"rc/noop"}, R"({"n": 1, "l": [1, "x"]})", "{\n\t\"l\": [\n\t\t1,\n\t\t\"x\"\n\t],\n\t\"n\": 1\n}\n", ""},
      {"--json and parameters", {"rc/noop", "a=1"}, R"({"n": 1})", "", "can't use --json and parameters together"},
      {"bad --json", {"rc/noop"}, "{", "", "bad --json input: "},
      {"unknown call", {"x/y"}, "", "", "method \"x/y\" not found"},
      {"failing call", {"rc/error", "k=v"}, "", "", "loopback call failed: arbitrary error on input map[k:v]"},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh flags and an emptied writer, so neither a --json value nor
    // earlier output carries over.
    flags() = Flags();
    flags().loopback = true;
    flags().jsonInput = c.json;
    out_->str().clear();
    Error err = run(c.args);
    EXPECT_EQ(Output(), c.want_out) << c.name;
    if (c.want_err.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.Message();
    } else {
      // Only the start is compared, since the wording after a prefix such as "bad --json input: "
      // comes from elsewhere.
      EXPECT_THAT(err.Message(), StartsWith(c.want_err)) << c.name;
    }
  }

  flags() = Flags();
  flags().loopback = true;
  flags().noOutput = true;
  out_->str().clear();
  EXPECT_FALSE(run({"rc/noop", "a=1"}));
  EXPECT_EQ(Output(), "") << "--no-output";
}

TEST_F(RcCommandTest, CallsOverHTTP) {
  StartServer();
  EXPECT_FALSE(run({"rc/noop", "a=1"}));
  EXPECT_EQ(Output(), "{\n\t\"a\": \"1\"\n}\n");

  out_->str().clear();
  // A status other than 200 leaves the reply unset, so run has nothing to print and the body
  // appears in the error alone.
  Error err = run({"rc/nothere"});
  EXPECT_EQ(Output(), "") << "an error reply is not printed as the result";
  EXPECT_THAT(err.Message(), StartsWith("Failed to read rc response: 404 Not Found: {\n\t\"error\": "
                                        "\"couldn't find method \\\"rc/nothere\\\"\""));
  EXPECT_THAT(err.Message(), HasSubstr("\"status\": 404\n}")) << "trimmed of the final line feed";

  // Relies on nothing listening on port 1 of the local host.
  flags().url = "http://127.0.0.1:1/";
  EXPECT_THAT(run({"rc/noop"}).Message(), StartsWith("connection failed: "));
  // The space in the host makes the address unusable, and the failure comes back from run as an
  // ordinary error.
  flags().url = "http://bad host/";
  EXPECT_THAT(run({"rc/noop"}).Message(), HasSubstr("invalid URL"));
}

TEST_F(RcCommandTest, CredentialsOverHTTP) {
  StartServer("me", "secret");
  // The flags hold no user or password yet, so the request goes out without an Authorization
  // header.
  Error refused = run({"rc/noop"});
  EXPECT_THAT(refused.Message(), StartsWith("Failed to read rc response: 401 Unauthorized: "));
  flags().authUser = "me";
  flags().authPass = "secret";
  EXPECT_FALSE(run({"rc/noopauth", "x=y"}));
  // The whole output is the second call's reply, which also shows that the refused call printed
  // nothing.
  EXPECT_EQ(Output(), "{\n\t\"x\": \"y\"\n}\n");
}

TEST_F(RcCommandTest, ListPrintsMarkdown) {
  StartServer();
  ASSERT_FALSE(list());
  EXPECT_THAT(Output(), HasSubstr("### rc/noop: Echo the input to the output parameters {#rc/noop}\n\n"));
  EXPECT_THAT(Output(), HasSubstr("### rc/noopauth: Echo the input to the output parameters requiring auth "
                                  "{#rc/noopauth}\n\n"));
  // Cuts out a single entry: from its heading up to the next "### ". That search starts at
  // position 4 to step over the entry's own heading marker.
  const std::string auth = Output().substr(Output().find("### rc/noopauth"));
  EXPECT_THAT(auth.substr(0, auth.find("### ", 4)), HasSubstr("\n\nAuthentication is required for this call.\n\n"));
  // The colon keeps this from matching "### rc/noopauth", which begins with the same letters.
  const std::string noop = Output().substr(Output().find("### rc/noop:"));
  EXPECT_THAT(noop.substr(0, noop.find("### ", 4)), ::testing::Not(HasSubstr("Authentication is required")));

  flags().url = "http://127.0.0.1:1/";
  EXPECT_THAT(list().Message(), StartsWith("failed to list: connection failed: "));
}

TEST_F(RcCommandTest, ListRefusesABadReply) {
  // Replaces the built-in rc/list with one whose first entry is good and whose second is the
  // number 3, not an object.
  rcreg::Add({.Path = "rc/list", .Fn = [](const Context&, rcreg::Params) -> Result<rcreg::Params> {
                rcreg::Params out;
                out["commands"] = rcreg::Value::array({rcreg::Value({{"Path", "a/b"}, {"Title", "T"}, {"Help", "H"}}), 3});
                return out;
              }});
  flags().loopback = true;
  Error err = list();
  // Puts the built-in rc/list back before anything is checked, as the registry is shared with the
  // other tests.
  rcreg::AddBuiltinCalls();
  EXPECT_EQ(err.Message(), "bad JSON");
  EXPECT_EQ(Output(), "### a/b: T {#a/b}\n\nH\n\n") << "entries before the bad one are printed";
}

}  // namespace
}  // namespace zorvex::cmd::rc

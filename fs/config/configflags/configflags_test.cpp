/*
 * Checks how typed flags, environment variables and defaults combine into the global settings.
 * Parsed resets the published record, registers the flags and parses the arguments, which leaves
 * the result unpublished; Applied goes on to run setFlags and keeps its error and log lines.
 * Results are therefore read through fs::GetConfig() after an Applied, but through FlagConfig()
 * after a Parsed alone. The settings and the environment belong to the whole process, so a case
 * starts from a fresh record, and variables are set before a helper is built and unset afterwards.
 */
#include "fs/config/configflags/configflags.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/rc/options.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::configflags {
namespace {

using Strings = std::vector<std::string>;

// A fresh global settings record and a fresh flag set holding the global flags, parsed from args.
class Parsed {
 public:
  // The order matters: AddFlags copies the settings in force, so the fresh record has to be
  // published first or values from an earlier case would become this one's starting values.
  // AddFlags also reads the environment for defaults, so a variable set after construction has no
  // effect.
  explicit Parsed(const Strings& args) {
    fs::SetConfig(fs::NewConfig());
    AddFlags(&set_);
    parse_err_ = set_.Parse(args);
  }
  Error parse_err() const { return parse_err_; }
  flags::FlagSet& set() { return set_; }

 private:
  flags::FlagSet set_{"zorvex"};
  Error parse_err_;
};

// Runs setFlags over args, capturing the log lines it writes.
struct Applied {
  // Parsing is finished in the initializer list, before the log hook goes in, so logged holds only
  // what setFlags writes. A failed parse is reported but does not stop the constructor, because
  // gtest's ASSERT macros cannot be used in one; setFlags still runs.
  explicit Applied(const Strings& args) : p(args) {
    EXPECT_FALSE(p.parse_err()) << p.parse_err().Message();
    auto old = fs::SetLogPrint([this](fs::LogLevel, std::string_view text) { logged.emplace_back(text); });
    err = setFlags();
    // The hook captures this, so it has to be removed before the object can go away.
    fs::SetLogPrint(old);
  }
  Parsed p;
  Error err;
  Strings logged;
};

// The level follows the count of -v, whichever spelling raised it: "-v" with "--verbose" counts 2
// and gives DEBUG, just like "-vv".
TEST(ConfigFlags, VerbosityQuietAndLogLevel) {
  struct Case {
    Strings args;
    fs::LogLevel want;
  } cases[] = {
      {{}, fs::LogLevelNotice},
      {{"-v"}, fs::LogLevelInfo},
      {{"-vv"}, fs::LogLevelDebug},
      {{"-v", "--verbose"}, fs::LogLevelDebug},
      {{"-q"}, fs::LogLevelError},
      {{"--log-level", "DEBUG"}, fs::LogLevelDebug},
  };
  for (const Case& c : cases) {
    Applied a(c.args);
    EXPECT_FALSE(a.err) << ::testing::PrintToString(c.args) << ": " << a.err.Message();
    EXPECT_EQ(fs::GetConfig()->LogLevel, c.want) << ::testing::PrintToString(c.args);
  }
}

// Every pair of delete flags is tried, since each of the three pairings must be refused with the
// same message.
TEST(ConfigFlags, RefusedCombinations) {
  struct Case {
    Strings args;
    std::string want;
  } cases[] = {
      {{"-v", "-q"}, "Can't set -v and -q"},
      {{"-v", "--log-level", "DEBUG"}, "Can't set -v and --log-level"},
      {{"-q", "--log-level=INFO"}, "Can't set -q and --log-level"},
      {{"--delete-during", "--delete-after"}, "Only one of --delete-before, --delete-during or --delete-after can be used."},
      {{"--delete-before", "--delete-after"}, "Only one of --delete-before, --delete-during or --delete-after can be used."},
      {{"--delete-before", "--delete-during"}, "Only one of --delete-before, --delete-during or --delete-after can be used."},
      {{"--size-only", "--ignore-size"}, "Can't use --size-only and --ignore-size together."},
      {{"--compare-dest", "a:", "--copy-dest", "b:"}, "Can't use --compare-dest with --copy-dest."},
  };
  for (const Case& c : cases) {
    Applied a(c.args);
    EXPECT_EQ(a.err.Message(), c.want) << ::testing::PrintToString(c.args);
  }
}

// The level from the environment is a default, not a flag given: -v still wins.
TEST(ConfigFlags, LogLevelFromEnvironmentYieldsToVerbose) {
  // Set before Applied is built, because the default is taken at registration. With DEBUG merely a
  // default, the single -v is accepted and gives INFO; the same level typed as --log-level would
  // be refused.
  setenv("ZORVEX_LOG_LEVEL", "DEBUG", 1);
  Applied a({"-v"});
  unsetenv("ZORVEX_LOG_LEVEL");
  EXPECT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(fs::GetConfig()->LogLevel, fs::LogLevelInfo);
}

// With no delete flag the mode is DeleteModeAfter, the same result as typing --delete-after.
TEST(ConfigFlags, DeleteMode) {
  struct Case {
    Strings args;
    fs::DeleteMode want;
  } cases[] = {
      {{}, fs::DeleteModeAfter},
      {{"--delete-before"}, fs::DeleteModeBefore},
      {{"--delete-during"}, fs::DeleteModeDuring},
      {{"--delete-after"}, fs::DeleteModeAfter},
  };
  for (const Case& c : cases) {
    Applied a(c.args);
    EXPECT_FALSE(a.err) << a.err.Message();
    EXPECT_EQ(fs::GetConfig()->DeleteMode, c.want) << ::testing::PrintToString(c.args);
  }
}

// The headers bit comes from setFlags and the bodies bit from parsing --dump, so the obsolete flag
// has to add to the parsed bits instead of replacing them. ElementsAre also proves that --dump
// itself logs no notice.
TEST(ConfigFlags, ObsoleteDumpFlagsSetBitsAndNotice) {
  Applied a({"--dump-headers", "--dump", "bodies"});
  EXPECT_FALSE(a.err) << a.err.Message();
  EXPECT_EQ(int64_t(fs::GetConfig()->Dump), fs::DumpFlags::DumpHeaders | fs::DumpFlags::DumpBodies);
  EXPECT_THAT(a.logged, ::testing::ElementsAre("--dump-headers is obsolete - please use --dump headers instead"));
}

// Either flag turns on the one-line statistics. Giving just a format also turns on the date and
// keeps that format, while giving just the date fills in the default layout. The last block shows
// that nothing carries over from the blocks before it.
TEST(ConfigFlags, StatsOneLineDate) {
  {
    Applied a({"--stats-one-line-date"});
    EXPECT_TRUE(fs::GetConfig()->StatsOneLine);
    EXPECT_EQ(fs::GetConfig()->StatsOneLineDateFormat, "%Y/%m/%d %H:%M:%S - ");
  }
  {
    Applied a({"--stats-one-line-date-format", "%H:%M "});
    EXPECT_TRUE(fs::GetConfig()->StatsOneLine);
    EXPECT_TRUE(fs::GetConfig()->StatsOneLineDate);
    EXPECT_EQ(fs::GetConfig()->StatsOneLineDateFormat, "%H:%M ");
  }
  {
    Applied a({});
    EXPECT_FALSE(fs::GetConfig()->StatsOneLine);
    EXPECT_FALSE(fs::GetConfig()->StatsOneLineDate);
  }
}

// The address is stored as raw bytes, most significant first: 4 for IPv4, and 16 for IPv6, where
// ::1 is fifteen zeros and a 1. An empty vector means no address was given.
TEST(ConfigFlags, BindAddress) {
  {
    Applied a({"--bind", "127.0.0.1"});
    EXPECT_FALSE(a.err) << a.err.Message();
    EXPECT_EQ(fs::GetConfig()->BindAddr, (std::vector<uint8_t>{127, 0, 0, 1}));
  }
  {
    Applied a({"--bind=::1"});
    EXPECT_FALSE(a.err) << a.err.Message();
    std::vector<uint8_t> want(16, 0);
    want[15] = 1;
    EXPECT_EQ(fs::GetConfig()->BindAddr, want);
  }
  {
    Applied a({});
    EXPECT_TRUE(fs::GetConfig()->BindAddr.empty());
  }
}

// The list is split at commas and otherwise kept verbatim: "ListR,Copy," gives three entries, the
// last one empty, and " Move" keeps its blank. For "help" the listing comes back as the error's
// text, trailing newline included, so it can be checked here without the process ending.
TEST(ConfigFlags, DisableFeatures) {
  {
    Applied a({"--disable", "ListR,Copy,"});
    EXPECT_FALSE(a.err) << a.err.Message();
    EXPECT_THAT(fs::GetConfig()->DisableFeatures, ::testing::ElementsAre("ListR", "Copy", ""));
  }
  {
    Applied a({"--disable", " Move"});
    EXPECT_THAT(fs::GetConfig()->DisableFeatures, ::testing::ElementsAre(" Move"));
  }
  {
    Applied a({"--disable", "help"});
    EXPECT_THAT(a.err.Message(), ::testing::StartsWith("Possible backend features are: CaseInsensitive, "));
    EXPECT_THAT(a.err.Message(), ::testing::EndsWith(", Disconnect\n"));
  }
}

// MultiThreadSet records that the flag was typed, not that the value differs from the built-in
// default: 7 from the environment changes the number but leaves the mark false.
TEST(ConfigFlags, MultiThreadSetOnlyWhenTyped) {
  setenv("ZORVEX_MULTI_THREAD_STREAMS", "7", 1);
  {
    Applied a({});
    EXPECT_EQ(fs::GetConfig()->MultiThreadStreams, 7);
    EXPECT_FALSE(fs::GetConfig()->MultiThreadSet);
  }
  unsetenv("ZORVEX_MULTI_THREAD_STREAMS");
  Applied a({"--multi-thread-streams", "2"});
  EXPECT_EQ(fs::GetConfig()->MultiThreadStreams, 2);
  EXPECT_TRUE(fs::GetConfig()->MultiThreadSet);
}

TEST(ConfigFlags, ConfigPathMadeAbsolute) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The relative path is joined to the working directory and its ".." folded, so "sub/../my.conf"
  // ends as "/my.conf" below cwd. An absolute path stays as typed. The outcome is read back from
  // the flag itself.
  Applied a({"--config", "sub/../my.conf"});
  EXPECT_EQ(a.p.set().Lookup("config")->Value->String(), std::string(cwd) + "/my.conf");
  Applied b({"--config", "/etc/z.conf"});
  EXPECT_EQ(b.p.set().Lookup("config")->Value->String(), "/etc/z.conf");
}

// Typed and environment values reach the settings; values keep their own parsing.
TEST(ConfigFlags, BindingsAndValueTypes) {
  // The environment value becomes the flag's registered default, which is why DefValue is "8" as
  // well as the bound field.
  setenv("ZORVEX_TRANSFERS", "8", 1);
  Parsed p({"--checkers", "3", "--max-transfer", "1G", "--bwlimit", "10M", "-P", "--tpslimit", "2.5",
            "--max-delete", "7", "--contimeout", "5s", "-n"});
  unsetenv("ZORVEX_TRANSFERS");
  ASSERT_FALSE(p.parse_err()) << p.parse_err().Message();
  const fs::ConfigInfo& c = FlagConfig();  // parsed, not yet published
  EXPECT_EQ(c.Transfers, 8);
  EXPECT_EQ(p.set().Lookup("transfers")->DefValue, "8");
  EXPECT_EQ(c.Checkers, 3);
  // G is a binary multiple: 1G is 2^30, or 1073741824 bytes.
  EXPECT_EQ(int64_t(c.MaxTransfer), int64_t(1) << 30);
  // A lone rate is held as a timetable with one entry starting Sunday 00:00, and prints that way.
  EXPECT_EQ(c.BwLimit.String(), "Sunday-0000,10M");
  EXPECT_TRUE(c.Progress);
  EXPECT_EQ(c.TPSLimit, 2.5);
  EXPECT_EQ(c.MaxDelete, 7);
  EXPECT_EQ(c.ConnectTimeout, std::chrono::seconds(5));
  EXPECT_TRUE(c.DryRun);

  // Uses Parsed because the failure belongs to parsing; Applied would report it as a test failure.
  // Building it also resets the shared record that c refers to, so the checks on c have to come
  // first.
  Parsed bad({"--max-transfer", "lots"});
  EXPECT_THAT(bad.parse_err().Message(), ::testing::StartsWith("invalid argument \"lots\" for \"--max-transfer\" flag: "));
  Parsed bad_level({"--log-level", "LOUD"});
  EXPECT_EQ(bad_level.parse_err().Message(),
            "invalid argument \"LOUD\" for \"--log-level\" flag: Unknown log level \"LOUD\"");
}

TEST(ConfigFlags, OptionBlockMainIsTheGlobalSettings) {
  Parsed p({"--transfers", "11"});
  auto block = rc::GetOptionBlock("main");
  ASSERT_NE(block, nullptr);
  // The write goes straight to the published settings: 21 is visible through fs::GetConfig()
  // although SetFlags has not run.
  ASSERT_FALSE(block->Set(jsonw::ParseOrdered(R"({"Checkers": 21})").value()));
  EXPECT_EQ(fs::GetConfig()->Checkers, 21);
}

TEST(ConfigFlagsDeathTest, SetFlagsFailureIsFatal) {
  // gtest runs the block in a child process, so the exit does not end the test program. The status
  // must be 1, and the last argument is a pattern looked for in the child's standard error.
  EXPECT_EXIT(
      {
        Parsed p({"-v", "-q"});
        SetFlags();
      },
      ::testing::ExitedWithCode(1), "Can't set -v and -q");
}

}  // namespace
}  // namespace zorvex::configflags

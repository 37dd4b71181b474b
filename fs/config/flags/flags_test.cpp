/*
 * Checks that flags registered through envflags take their default from the environment and that
 * the command line still overrides it. The variable is read inside the registration call, so a
 * test creates its ScopedEnv before registering the flag. The tests use a FlagSet of their own
 * except where the process-wide set is the subject. Failures end the process, so those cases run
 * as death tests.
 */
#include "fs/config/flags/flags.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fs/bwtimetable.h"
#include "fs/dump_flags.h"
#include "fs/duration.h"
#include "fs/log.h"
#include "fs/log_level.h"
#include "fs/sep_list.h"
#include "fs/sizesuffix.h"

namespace zorvex::envflags {
namespace {

using namespace std::chrono_literals;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value, 1);
  }
  // Puts back the earlier value, or removes the variable if there was none, so that later tests in
  // the same process see the environment they started with.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  // Without a value the variable did not exist before. That differs from an empty string, which
  // the flag code treats as given.
  std::optional<std::string> old_;
};

TEST(EnvNames, UpperCaseWithUnderscores) {
  EXPECT_EQ(OptionToEnv("max-backlog"), "ZORVEX_MAX_BACKLOG");
  EXPECT_EQ(OptionToEnv("low-level-retries"), "ZORVEX_LOW_LEVEL_RETRIES");
  // Dashes become underscores and an underscore already in the name stays, so "s3-chunk_size" and
  // "s3-chunk-size" share one variable.
  EXPECT_EQ(OptionToEnv("s3-chunk_size"), "ZORVEX_S3_CHUNK_SIZE");
  // Upper-casing works on whole Unicode characters, not only on ASCII letters.
  EXPECT_EQ(OptionToEnv("café-ǆ"), "ZORVEX_CAFÉ_Ǆ");
  EXPECT_EQ(OptionToEnv("straße"), "ZORVEX_STRAßE") << "no single upper-case letter: unchanged";
  // A byte that is not valid UTF-8 passes through unchanged while the text around it is still
  // converted.
  EXPECT_EQ(OptionToEnv("bad\xff-x"), "ZORVEX_BAD\xff_X");
  // The remote's name and the key are both converted, then joined by an underscore behind the
  // CONFIG part.
  EXPECT_EQ(ConfigToEnv("my-remote", "chunk_size"), "ZORVEX_CONFIG_MY_REMOTE_CHUNK_SIZE");
  EXPECT_EQ(ConfigToEnv("Über", "key"), "ZORVEX_CONFIG_ÜBER_KEY");
}

TEST(EnvDefaults, TransfersFromEnvironment) {
  ScopedEnv env("ZORVEX_TRANSFERS", "8");
  flags::FlagSet set("test");
  int transfers = 0;
  std::string logged;
  fs::LogLevel saved_level = fs::GetConfig()->LogLevel;
  // The line about a default taken from the environment is captured at debug level, so the level
  // is raised for the duration of the registration.
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  fs::LogPrintFunc saved_print =
      fs::SetLogPrint([&](fs::LogLevel, std::string_view text) { logged += std::string(text) + "\n"; });
  flags::Flag* f = IntVarP(&set, &transfers, "transfers", "", 4, "Number of file transfers to run in parallel.");
  // The print function captures the local string by reference, so the saved one must be back in
  // place before this test returns.
  fs::SetLogPrint(saved_print);
  fs::EditConfig()->LogLevel = saved_level;
  // The line gives the flag, the variable, its raw text and, in parentheses, the value after
  // parsing.
  EXPECT_EQ(logged, "Set default for \"transfers\" from \"ZORVEX_TRANSFERS\" to \"8\" (8)\n");
  EXPECT_EQ(transfers, 8);
  EXPECT_EQ(f->DefValue, "8");
  EXPECT_FALSE(f->Changed) << "an environment default is not a value given on the command line";
  EXPECT_EQ(set.FlagUsages(), "      --transfers int   Number of file transfers to run in parallel. (default 8)\n");
  // Parse returns an error that tests false on success, hence ASSERT_FALSE here and in the other
  // tests.
  ASSERT_FALSE(set.Parse({"--transfers", "2"}));
  EXPECT_EQ(transfers, 2);
  EXPECT_TRUE(f->Changed);
}

// The name "rc-pass" contains "pass", which is enough to keep the value out of the log and the
// help text. The bound variable still receives it.
TEST(EnvDefaults, SecretsAreNeitherLoggedNorShown) {
  ScopedEnv env("ZORVEX_RC_PASS", "hunter2");
  flags::FlagSet set("test");
  std::string pass;
  std::string logged;
  fs::LogLevel saved_level = fs::GetConfig()->LogLevel;
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  fs::LogPrintFunc saved_print =
      fs::SetLogPrint([&](fs::LogLevel, std::string_view text) { logged += std::string(text) + "\n"; });
  flags::Flag* f = StringVarP(&set, &pass, "rc-pass", "", "", "Password for authentication.");
  fs::SetLogPrint(saved_print);
  fs::EditConfig()->LogLevel = saved_level;
  EXPECT_EQ(pass, "hunter2");
  // Unlike the line for an ordinary flag, this one stops after the variable's name.
  EXPECT_EQ(logged, "Set default for \"rc-pass\" from \"ZORVEX_RC_PASS\"\n");
  EXPECT_EQ(set.FlagUsages().find("hunter2"), std::string::npos);
  // DefValue keeps the registered empty default, so code that prints it does not reveal the
  // environment's value.
  EXPECT_EQ(f->DefValue, "");
  EXPECT_TRUE(IsSecretFlagName("sftp-key-file-pass"));
  EXPECT_FALSE(IsSecretFlagName("transfers"));
}

// The program's value types bind without deriving from flags::Value.
static_assert(flags::ValueLike<fs::SizeSuffix>);
static_assert(flags::ValueLike<fs::Duration>);
static_assert(flags::ValueLike<fs::BwTimetable>);
static_assert(flags::ValueLike<fs::DumpFlags>);
static_assert(flags::ValueLike<fs::LogLevel>);
static_assert(flags::ValueLike<fs::CommaSepList>);

// Runs one flag of each kind through the environment. The registered defaults and initial values
// differ from the expected results, so a variable that was ignored would show up.
TEST(EnvDefaults, EveryKind) {
  ScopedEnv e1("ZORVEX_T_STRING", "from env");
  ScopedEnv e2("ZORVEX_T_BOOL", "true");
  ScopedEnv e3("ZORVEX_T_INT64", "-5");
  // The leading zero selects octal: 0755 is 7*64 + 5*8 + 5 = 493, not 755.
  ScopedEnv e4("ZORVEX_T_UINT32", "0755");
  ScopedEnv e5("ZORVEX_T_FLOAT", "2.5");
  ScopedEnv e6("ZORVEX_T_SPAN", "1m30s");
  ScopedEnv e7("ZORVEX_T_SIZE", "16k");
  ScopedEnv e8("ZORVEX_T_LIST", "a,b");
  // A count flag takes a number from its variable as the count itself, here 3, rather than
  // counting one use.
  ScopedEnv e9("ZORVEX_T_COUNT", "3");
  ScopedEnv e10("ZORVEX_T_EMPTY", "");
  ScopedEnv e11("ZORVEX_T_LEVEL", "DEBUG");
  // The local name hides namespace fs for plain lookups, but a name before "::" is looked up only
  // among namespaces, types and templates, so fs::SizeSuffix below still resolves.
  flags::FlagSet fs("test");
  std::string s, empty = "x";
  bool b = false;
  int64_t i64 = 0;
  uint32_t u32 = 0;
  double f = 0;
  std::chrono::nanoseconds d{0};
  fs::SizeSuffix size = -1;
  fs::LogLevel level = fs::LogLevelNotice;
  std::vector<std::string> list;
  int count = 0;
  StringVarP(&fs, &s, "t-string", "", "def", "");
  BoolVarP(&fs, &b, "t-bool", "", false, "");
  IntVar64P(&fs, &i64, "t-int64", "", 1, "");
  Uint32VarP(&fs, &u32, "t-uint32", "", 1, "");
  Float64VarP(&fs, &f, "t-float", "", 1, "");
  DurationVarP(&fs, &d, "t-span", "", 1s, "");
  // FVarP has no default parameter. The value already in the variable, -1 here, serves as the
  // registered default.
  FVarP(&fs, &size, "t-size", "", "");
  FVarP(&fs, &level, "t-level", "", "");
  StringArrayVarP(&fs, &list, "t-list", "", {"x"}, "");
  CountVarP(&fs, &count, "t-count", "", "");
  StringVarP(&fs, &empty, "t-empty", "", "def", "");
  EXPECT_EQ(s, "from env");
  EXPECT_TRUE(b);
  EXPECT_EQ(i64, -5);
  EXPECT_EQ(u32, 0755u);
  EXPECT_EQ(f, 2.5);
  EXPECT_EQ(d, 90s);
  EXPECT_EQ(size.value(), 16 * 1024);
  EXPECT_EQ(level, fs::LogLevelDebug);
  EXPECT_EQ(list, std::vector<std::string>{"a,b"}) << "one element, not split at the comma";
  EXPECT_EQ(count, 3);
  EXPECT_EQ(empty, "") << "an empty variable counts as given";
  // DefValue holds the parsed value formatted again as text, and for these two inputs that equals
  // the text in the variable.
  EXPECT_EQ(fs.Lookup("t-span")->DefValue, "1m30s");
  EXPECT_EQ(fs.Lookup("t-size")->DefValue, "16k");

  // The first --t-list discards the environment's "a,b" and the second appends, leaving c and d. A
  // lone "-" is a positional argument and does not make Parse fail.
  ASSERT_FALSE(fs.Parse({"--t-list", "c", "--t-list", "d", "-" /* an argument */}));
  EXPECT_EQ(list, (std::vector<std::string>{"c", "d"})) << "the command line replaces the environment's list";
}

// These flags go into the process-wide set, where a repeated name ends the program. The
// "t-global-" prefix keeps them apart from other flags.
TEST(EnvDefaults, GlobalSetFunctions) {
  ScopedEnv env("ZORVEX_T_GLOBAL_STATS", "5s");
  std::string* s = StringP("t-global-unit", "", "bytes", "Unit");
  bool* b = BoolP("t-global-switch", "", true, "Switch");
  int* i = IntP("t-global-retries", "", 3, "Retries");
  std::chrono::nanoseconds* d = DurationP("t-global-stats", "", 1min, "Interval");
  EXPECT_EQ(*s, "bytes");
  EXPECT_TRUE(*b);
  EXPECT_EQ(*i, 3);
  EXPECT_EQ(*d, 5s);
  EXPECT_EQ(flags::CommandLine().Lookup("t-global-stats")->DefValue, "5s");
  // Setting the flag through the set writes to the same variable that IntP returned.
  ASSERT_FALSE(flags::CommandLine().Set("t-global-retries", "7"));
  EXPECT_EQ(*i, 7);
}

// Each statement runs in a child process, so its environment changes never reach this one. The
// last argument is a regular expression matched against the child's standard error.
TEST(EnvDefaultsDeathTest, BadValuesEndTheProgram) {
  EXPECT_EXIT(
      {
        ScopedEnv env("ZORVEX_TRANSFERS", "x");
        flags::FlagSet fs;
        int v = 0;
        IntVarP(&fs, &v, "transfers", "", 4, "");
      },
      testing::ExitedWithCode(1),
      "Invalid value for environment variable \"ZORVEX_TRANSFERS\": strconv.ParseInt: parsing \"x\": invalid syntax");
  // An empty variable counts as given, and the empty string is no boolean, so it is an error
  // rather than false.
  EXPECT_EXIT(
      {
        ScopedEnv env("ZORVEX_DRY_RUN", "");
        flags::FlagSet fs;
        bool v = false;
        BoolVarP(&fs, &v, "dry-run", "n", false, "");
      },
      testing::ExitedWithCode(1),
      "Invalid value for environment variable \"ZORVEX_DRY_RUN\": strconv.ParseBool: parsing \"\": invalid syntax");
  // Calls setDefaultFromEnv directly, since the registration functions always add the flag first.
  EXPECT_EXIT(
      {
        ScopedEnv env("ZORVEX_NOT_REGISTERED", "1");
        flags::FlagSet fs;
        setDefaultFromEnv(&fs, "not-registered");
      },
      testing::ExitedWithCode(1), "Couldn't find flag \"not-registered\"");
  // The long names differ. The clash is on the shorthand "c" alone, and no environment variable is
  // involved.
  EXPECT_EXIT(
      {
        flags::FlagSet fs("test");
        int a = 0;
        int b = 0;
        IntVarP(&fs, &a, "checkers", "c", 8, "");
        IntVarP(&fs, &b, "checksum", "c", 0, "");
      },
      testing::ExitedWithCode(1), "unable to redefine 'c' shorthand in \"test\" flagset");
}

}  // namespace
}  // namespace zorvex::envflags

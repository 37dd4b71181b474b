// The command line as a user meets it: version, help, flags and their errors, environment defaults.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// These lines close the output of both "help" and "help flags", and the tests compare them byte
// for byte, so a change in the wording has to be made here as well.
constexpr const char* kUseLines =
    "Use \"zorvex [command] --help\" for more information about a command.\n"
    "Use \"zorvex help flags\" for to see the global flags.\n"
    "Use \"zorvex help backends\" for a list of supported services.\n";

TEST(Cli, Version) {
  for (const char* flag : {"--version", "-V"}) {
    Outcome o = Zorvex({flag});
    EXPECT_EQ(o.status, 0) << flag;
    // MatchesRegex has to cover the whole output, so a fourth line would fail. The version and
    // platform are fixed, while the last line may be any lower-case word followed by a colon and
    // some text.
    EXPECT_THAT(o.out, MatchesRegex("zorvex v1\\.49\\.4\n- os/arch: linux/amd64\n- [a-z]+: [^\n]+\n")) << flag;
    EXPECT_EQ(o.err, "") << flag;
  }
}

TEST(Cli, Help) {
  Outcome o = Zorvex({"help"});
  EXPECT_EQ(o.status, 0);
  // "help" begins straight at the usage, whereas "--help" below puts the description first, which
  // is why its usage is matched with a newline in front.
  EXPECT_THAT(o.out, AllOf(StartsWith("Usage:\n  zorvex [flags]\n"), EndsWith(std::string("\n\n") + kUseLines),
                           Not(HasSubstr("Global Flags:"))));
  EXPECT_EQ(o.err, "");

  Outcome root_help = Zorvex({"--help"});
  EXPECT_EQ(root_help.status, 0);
  EXPECT_THAT(root_help.out, AllOf(HasSubstr("syncs files to and from cloud storage providers"),
                                   HasSubstr("\nUsage:\n  zorvex [flags]\n")));
}

TEST(Cli, HelpFlagsWithAPattern) {
  Outcome o = Zorvex({"help", "flags", "transfers"});
  EXPECT_EQ(o.status, 0) << o.err;
  // The complete output is compared. The pattern leaves one global flag, and the heading for
  // backend flags stays even though nothing is listed under it.
  EXPECT_EQ(o.out,
            "Usage:\n"
            "  zorvex help flags [<regexp to match>] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for flags\n"
            "\n"
            "Global Flags:\n"
            "      --transfers int   Number of file transfers to run in parallel. (default 4)\n"
            "\n"
            "Backend Flags:\n"
            "\n"
            "\n" +
                std::string(kUseLines));
}

TEST(Cli, HelpFlagsListsEveryGlobalFlag) {
  Outcome o = Zorvex({"help", "flags"});
  EXPECT_EQ(o.status, 0) << o.err;
  for (const char* line : {
           "  -v, --verbose count ",
           "  -q, --quiet ",
           "  -n, --dry-run ",
           "      --exclude stringArray ",
           "      --min-age Duration ",
           "      --max-transfer SizeSuffix ",
           " Maximum size of data to transfer. (default off)\n",
           "      --retries int ",
           "      --stats duration ",
           "      --log-level string ",
       }) {
    // The blanks at the start of each piece are part of the check: flags without a short form are
    // indented to line up with those that have one.
    EXPECT_THAT(o.out, HasSubstr(line));
  }
}

// This build ships no OAuth client of its own: the help of client_id and client_secret says they
// must be given instead of promising a built-in one.
TEST(Cli, OAuthClientHelpSaysThereIsNoBuiltInClient) {
  for (const char* backend : {"drive", "google photos", "hubic"}) {
    SCOPED_TRACE(backend);
    Outcome o = Zorvex({"help", "backend", backend});
    ASSERT_EQ(o.status, 0) << o.err;
    for (const char* key : {"client-id", "client-secret"}) {
      // Finds the end of the heading line for the option, whatever prefix the backend puts before
      // the key. The result is asserted before use, as substr with npos as its start would throw.
      const size_t at = o.out.find(std::string("-") + key + "\n");
      ASSERT_NE(at, std::string::npos) << key << " in " << o.out;
      // The section runs up to the next "- Config:". If there is none, npos minus at is still a
      // huge count, and substr stops at the end of the text.
      const std::string section = o.out.substr(at, o.out.find("- Config:", at) - at);
      EXPECT_THAT(section, HasSubstr("Required")) << section;
      EXPECT_THAT(section, Not(HasSubstr("internal key"))) << section;
      EXPECT_THAT(section, Not(HasSubstr("Leave blank normally"))) << section;
    }
    EXPECT_THAT(o.out, HasSubstr("this build has no built-in"));
  }
}

TEST(Cli, EnvironmentDefaults) {
  // The anchors limit the match to this one flag. The variable changes the default itself, so the
  // help shows 8 where it otherwise shows 4.
  Outcome o = Zorvex({"help", "flags", "^transfers$"}, {{"ZORVEX_TRANSFERS", "8"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("      --transfers int   Number of file transfers to run in parallel. (default 8)\n"));

  // "help" starts no transfers, but a variable that cannot be parsed still stops the program
  // before it prints any help.
  Outcome bad = Zorvex({"help"}, {{"ZORVEX_TRANSFERS", "x"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Invalid value for environment variable \"ZORVEX_TRANSFERS\": "
                                 "strconv.ParseInt: parsing \"x\": invalid syntax\n"));
  EXPECT_EQ(bad.out, "");
}

TEST(Cli, UnknownFlag) {
  Outcome o = Zorvex({"--no-such-flag"});
  EXPECT_EQ(o.status, 1);
  // The error is reported twice: first in plain form followed by the usage, then as a log line.
  // The blank before "Fatal error" stands after the time stamp, which is left unchecked.
  EXPECT_THAT(o.err, AllOf(StartsWith("Error: unknown flag: --no-such-flag\nUsage:\n"),
                           HasSubstr(" Fatal error: unknown flag: --no-such-flag\n")));
  EXPECT_EQ(o.out, "");
}

TEST(Cli, BadFlagValues) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--transfers", "lots"},
       "invalid argument \"lots\" for \"--transfers\" flag: strconv.ParseInt: parsing \"lots\": invalid syntax"},
      {{"--log-level=LOUD"}, "invalid argument \"LOUD\" for \"--log-level\" flag: Unknown log level \"LOUD\""},
      {{"help", "--retries"}, "flag needs an argument: --retries"},
  };
  for (const Case& c : cases) {
    Outcome o = Zorvex(c.args);
    EXPECT_EQ(o.status, 1) << c.message;
    // The cases give a bad value as a separate word, a bad value after "=", and no value at all
    // because --retries is the last word. Each must produce the same text in the plain error and
    // in the log line.
    EXPECT_THAT(o.err, AllOf(StartsWith("Error: " + c.message + "\n"), HasSubstr(" Fatal error: " + c.message + "\n")));
  }
}

TEST(Cli, UnknownCommandAndStrayArguments) {
  Outcome o = Zorvex({"nosuchcommand"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, AllOf(StartsWith("Error: unknown command \"nosuchcommand\" for \"zorvex\"\n"
                                      "Run 'zorvex --help' for usage.\n"),
                           HasSubstr(" Fatal error: unknown command \"nosuchcommand\" for \"zorvex\"\n")));

  // After "--" the word gets another answer than an unknown command does: the usage, then "Command
  // not found.".
  Outcome stray = Zorvex({"--", "stray"});
  EXPECT_EQ(stray.status, 1);
  EXPECT_THAT(stray.err, AllOf(StartsWith("Usage:\n  zorvex [flags]\n"), EndsWith("\nCommand not found.\n")));
}

TEST(Cli, ContradictingFlagsAreRefused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"help", "-v", "-q"}, "Can't set -v and -q"},
      {{"help", "-vv", "--log-level", "INFO"}, "Can't set -v and --log-level"},
      {{"help", "--delete-during", "--delete-after"},
       "Only one of --delete-before, --delete-during or --delete-after can be used."},
      {{"help", "--size-only", "--ignore-size"}, "Can't use --size-only and --ignore-size together."},
  };
  for (const Case& c : cases) {
    Outcome o = Zorvex(c.args);
    EXPECT_EQ(o.status, 1) << c.message;
    // The message goes into the regular expression unescaped. That works for the present texts,
    // but a new case with brackets, "+" or "?" in its message would have to escape them. The match
    // covers all of standard error, so no usage text may follow.
    EXPECT_THAT(o.err, MatchesRegex("[0-9/]+ [0-9:]+ " + c.message + "\n")) << c.message;
    EXPECT_EQ(o.out, "") << c.message;
  }
  // The level from the environment is only a default: -v wins without complaint.
  Outcome env = Zorvex({"help", "-v"}, {{"ZORVEX_LOG_LEVEL", "DEBUG"}});
  EXPECT_EQ(env.status, 0) << env.err;
}

TEST(Cli, DisableHelpListsTheFeatures) {
  Outcome o = Zorvex({"help", "--disable", "help"});
  EXPECT_EQ(o.status, 1);
  // Only the start, one middle entry and the end of the list are pinned, so a feature added
  // between them does not break the test.
  EXPECT_THAT(o.err, AllOf(HasSubstr("Possible backend features are: CaseInsensitive, DuplicateFiles, "),
                           HasSubstr(", ListR, "), EndsWith(", Disconnect\n")));
}

TEST(Cli, DebugLogNamesTheVersionAndArguments) {
  Outcome o = Zorvex({"help", "-vv"});
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("DEBUG : zorvex: Version \"v1.49.4\" starting with parameters ["));
  // The closing bracket shows that these are the last parameters. What stands before them is left
  // open, since it depends on how the program was started.
  EXPECT_THAT(o.err, HasSubstr(" \"help\" \"-vv\"]\n"));
  EXPECT_THAT(o.err, HasSubstr("DEBUG : zorvex: Version \"v1.49.4\" finishing with parameters ["));
}

// The profile is written by an exit handler: after a successful run and after an exit with a status.
TEST(Cli, CpuProfileIsCompleteAtTheEnd) {
  const std::string dir = TempDir();
  for (const auto& [args, status] : std::vector<std::pair<std::vector<std::string>, int>>{
           {{"help", "--cpuprofile", dir + "/ok.prof"}, 0},
           {{"--cpuprofile", dir + "/stray.prof", "--", "stray"}, 1},
       }) {
    Outcome o = Zorvex(args);
    EXPECT_EQ(o.status, status) << o.err;
    // Picks the profile's path out of the arguments: index 2 after "help" and "--cpuprofile",
    // index 1 when the flag comes first. Opening with ate puts the position at the end, so tellg
    // gives the size.
    std::ifstream in(args[args[0] == "help" ? 2 : 1], std::ios::binary | std::ios::ate);
    // tellg gives -1 when the file could not be opened, so this fails for a missing profile as
    // well as for an empty one.
    EXPECT_GT(static_cast<long>(in.tellg()), 0L) << args[0];
  }
  Outcome bad = Zorvex({"help", "--cpuprofile", dir + "/no/such/dir/x.prof"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("open " + dir + "/no/such/dir/x.prof: no such file or directory\n"));
}

TEST(Cli, LoggingFlagsTakeEffect) {
  const std::string log = TempDir() + "/log.txt";
  Outcome to_file = Zorvex({"help", "-vv", "--log-file", log});
  EXPECT_EQ(to_file.status, 0);
  EXPECT_THAT(to_file.err, Not(HasSubstr("starting with parameters")));
  std::ifstream in(log);
  // The parentheses around the first iterator keep this from being parsed as a function
  // declaration. Stream buffer iterators also keep the white space that >> would skip.
  std::string logged((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_THAT(logged, HasSubstr(" DEBUG : zorvex: Version \"v1.49.4\" starting with parameters ["));

  Outcome json = Zorvex({"help", "-vv", "--use-json-log"});
  EXPECT_EQ(json.status, 0);
  // Inside the JSON text the quotes around the version are escaped, so each one appears here as a
  // backslash and a quote.
  EXPECT_THAT(json.err, StartsWith("{\"level\":\"debug\",\"msg\":\"Version \\\"v1.49.4\\\" starting with parameters "));
  // The source field is matched up to the colon, leaving the line number free to change. Moving
  // the log call to another source file would break this.
  EXPECT_THAT(json.err, HasSubstr("\"object\":\"zorvex\",\"objectType\":\"string\",\"source\":\"cmd/root.cpp:"));
}

}  // namespace
}  // namespace zorvex::e2e

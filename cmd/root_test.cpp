// The program's start-up, run whole in a child process per case: Main with a test backend and
// test commands that exist only here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <optional>

#include <cstdio>
#include <string>
#include <vector>

#include "backend/local/local.h"
#include "cmd/cmd.h"
#include "fs/accounting/accounting.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/registry.h"
#include "fs/atexit/atexit.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::cmd {
namespace {

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;

void RegisterTestBackend() {
  fs::Register({
      .Name = "testback",
      .Description = "A backend for tests",
      .Options =
          {
              {.Name = "chunk_size", .Help = "  Chunk size to use.\nMore about it.", .Default = fs::SizeSuffix(8 << 20)},
              {.Name = "chunk_size", .Help = "The same name again.", .Default = fs::SizeSuffix(1)},
              {.Name = "fast", .Help = "Go fast.", .Default = false},
              {.Name = "secret_mode", .Help = "Not in help.", .Default = false, .Hide = fs::OptionHideCommandLine},
              {.Name = "transfers", .Help = "Clashes with a global flag.", .Default = 2, .NoPrefix = true},
          },
  });
}

const fs::Option& TestOption(const std::string& name) {
  for (const fs::Option& o : fs::Find("testback").value()->Options) {
    if (o.Name == name) return o;
  }
  std::abort();
}

// "exittest KIND": ends through the frame with an error of that kind.
command::Command& ExitTestCommand() {
  static auto* c = new command::Command({
      .Use = "exittest KIND",
      .Hidden = true,
      .Run =
          [](command::Command& self, const Strings& args) {
            CheckArgs(1, 1, self, args);
            const std::string kind = args[0];
            cmd::Run(false, false, self, [kind]() -> Error {
              if (kind == "dirnotfound") return errors::Wrap(fs::ErrorDirNotFound(), "listing dir");
              if (kind == "objectnotfound") return fs::ErrorObjectNotFound();
              if (kind == "maxtransfer") return accounting::ErrorMaxTransferLimit();
              return Error();
            });
          },
  });
  return *c;
}

// "lsdir DIR": lists a directory; "stat FILE": looks a file up. Both end through the frame.
command::Command& ListDirCommand() {
  static auto* c = new command::Command({
      .Use = "lsdir DIR",
      .Hidden = true,
      .Run =
          [](command::Command& self, const Strings& args) {
            CheckArgs(1, 1, self, args);
            fs::FsPtr f = NewFsDir(args);
            cmd::Run(false, false, self, [f]() { return f->List(Context(), "").error(); });
          },
  });
  return *c;
}

command::Command& StatCommand() {
  static auto* c = new command::Command({
      .Use = "stat FILE",
      .Hidden = true,
      .Run =
          [](command::Command& self, const Strings& args) {
            CheckArgs(1, 1, self, args);
            FsAndLeaf dst = NewFsDstFile(args);
            cmd::Run(false, false, self, [dst]() { return dst.fs->NewObject(Context(), dst.leaf).error(); });
          },
  });
  return *c;
}

// "serveish" (marked long-running) and "plain": each is ended by SIGTERM while it runs.
command::Command& SignalledCommand(const char* use, bool long_running) {
  auto* c = new command::Command({
      .Use = use,
      .Hidden = true,
      .Run =
          [](command::Command&, const Strings&) {
            atexit::Register([] { std::fprintf(stderr, "cleaned up\n"); });
            ::raise(SIGTERM);
            for (;;) ::pause();
          },
  });
  if (long_running) c->Annotations[kLongRunningAnnotation] = "true";
  return *c;
}

// "demo": a visible command with a flag of its own; prints a few settings.
command::Command& DemoCommand() {
  static auto* c = [] {
    auto* d = new command::Command({
        .Use = "demo [name]",
        .Short = "Show what the flags did",
        .Run =
            [](command::Command&, const Strings&) {
              const auto ci = fs::GetConfig();
              std::printf("unit=%s transfers=%d fast=%s secret=%s\n", ci->DataRateUnit.c_str(), ci->Transfers,
                          TestOption("fast").String().c_str(), TestOption("secret_mode").String().c_str());
              std::fflush(stdout);
              atexit::Register([] { std::fprintf(stderr, "exit handlers ran\n"); });
            },
    });
    d->Flags()->BoolP("loud", "", false, "Be loud");
    return d;
  }();
  return *c;
}

// The configuration and cache directory of the programs a test runs: made and removed by the test
// (the Program fixture), never by the child, which may end without running destructors. A death
// test's child runs the test again from its start, so it takes the directory from the environment.
std::string& ProgramDir() {
  static std::string dir;
  return dir;
}

// Runs Main over args in this process with standard output joined to standard error, so that a
// death test sees both, with the test backend (and the local one when asked); exits 0 when Main
// returns.
[[noreturn]] void RunProgram(Strings args, bool with_local = false) {
  ::dup2(2, 1);
  if (ProgramDir().empty()) std::abort();  // a test outside the Program fixture
  ::setenv("XDG_CONFIG_HOME", ProgramDir().c_str(), 1);
  ::setenv("XDG_CACHE_HOME", ProgramDir().c_str(), 1);
  RegisterTestBackend();
  if (with_local) backend::local::Register();
  RootCommand().AddCommand({&ExitTestCommand(), &DemoCommand(), &ListDirCommand(), &StatCommand(),
                            &SignalledCommand("serveish", true), &SignalledCommand("plain", false)});
  args.insert(args.begin(), "zorvex");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Main(static_cast<int>(args.size()), argv.data());
  std::exit(0);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr const char* kDirVar = "ZORVEX_CMD_TEST_PROGRAM_DIR";
    const char* given = std::getenv(kDirVar);
    if (!GTEST_FLAG_GET(internal_run_death_test).empty() && given != nullptr) {
      ProgramDir() = given;
      return;
    }
    dir_.emplace("cmd-test");
    ProgramDir() = dir_->path();
    ::setenv(kDirVar, ProgramDir().c_str(), 1);
  }
  void TearDown() override {
    if (dir_) ::unsetenv("ZORVEX_CMD_TEST_PROGRAM_DIR");
    ProgramDir().clear();
    dir_.reset();
  }
  std::optional<testutil::TempDir> dir_;
};

TEST_F(Program, ExitStatusFollowsTheLastError) {
  EXPECT_EXIT(RunProgram({"exittest", "none"}), ExitedWithCode(0), Not(HasSubstr("Failed")));
  EXPECT_EXIT(RunProgram({"exittest", "dirnotfound"}), ExitedWithCode(3),
              HasSubstr("Failed to exittest: listing dir: directory not found"));
  EXPECT_EXIT(RunProgram({"exittest", "objectnotfound"}), ExitedWithCode(4),
              HasSubstr("Failed to exittest: object not found"));
  EXPECT_EXIT(RunProgram({"exittest", "maxtransfer"}), ExitedWithCode(8),
              HasSubstr("Max transfer limit reached as set by --max-transfer"));
  EXPECT_EXIT(RunProgram({"exittest"}), ExitedWithCode(1),
              HasSubstr("Command exittest needs 1 arguments minimum: you provided 0 non flag arguments: []"));
}

// Missing directories and files on the local disk give their own statuses.
TEST_F(Program, MissingDirectoryAndFile) {
  // Inside the fixture's directory: a death test's child runs these lines again.
  const std::string d = ProgramDir() + "/data";
  std::filesystem::create_directories(d);
  EXPECT_EXIT(RunProgram({"lsdir", d}, true), ExitedWithCode(0), Not(HasSubstr("Failed")));
  EXPECT_EXIT(RunProgram({"lsdir", d + "/missing"}, true), ExitedWithCode(3),
              HasSubstr("Failed to lsdir: directory not found"));
  EXPECT_EXIT(RunProgram({"stat", d + "/missing.txt"}, true), ExitedWithCode(4),
              HasSubstr("Failed to stat: object not found"));
  EXPECT_EXIT(RunProgram({"stat", "no-such-file.txt"}, true), ExitedWithCode(4),
              HasSubstr("Failed to stat: object not found"));
  EXPECT_EXIT(RunProgram({"stat", d + "/"}, true), ExitedWithCode(1), HasSubstr("is a directory"));
}

// A server or mount ends normally on a signal; any other command reports it.
TEST_F(Program, SignalEndsLongRunningCommandsWithStatusZero) {
  EXPECT_EXIT(RunProgram({"serveish"}), ExitedWithCode(0), HasSubstr("cleaned up"));
  EXPECT_EXIT(RunProgram({"plain"}), ExitedWithCode(128 + SIGTERM), HasSubstr("cleaned up"));
}

TEST_F(Program, SuccessfulCommandRunsTheExitHandlers) {
  EXPECT_EXIT(RunProgram({"demo"}), ExitedWithCode(0), HasSubstr("exit handlers ran"));
}

TEST_F(Program, UsageLayout) {
  // The root: the commands, no flags.
  EXPECT_EXIT(RunProgram({"help"}), ExitedWithCode(0),
              AllOf(HasSubstr("Usage:\n  zorvex [flags]\n  zorvex [command]\n\nAvailable Commands:\n"
                              "  demo Show what the flags did\n"
                              "  help Show help for zorvex commands, flags and backends.\n"),
                    Not(HasSubstr("exittest")), Not(HasSubstr("Flags:")),
                    HasSubstr("\n\nUse \"zorvex [command] --help\" for more information about a command.\n"
                              "Use \"zorvex help flags\" for to see the global flags.\n"
                              "Use \"zorvex help backends\" for a list of supported services.\n")));
  // A command: its own flags, not the global ones.
  EXPECT_EXIT(RunProgram({"demo", "--help"}), ExitedWithCode(0),
              AllOf(HasSubstr("Show what the flags did\n\nUsage:\n  zorvex demo [name] [flags]\n\nFlags:\n"
                              "  -h, --help   help for demo\n      --loud   Be loud\n\nUse \"zorvex"),
                    Not(HasSubstr("Global Flags:")), Not(HasSubstr("--transfers int"))));
  // The flags help: global and backend flags apart; hidden and duplicate options left out.
  EXPECT_EXIT(RunProgram({"help", "flags"}), ExitedWithCode(0),
              AllOf(HasSubstr("\nGlobal Flags:\n"), HasSubstr("      --transfers int "),
                    HasSubstr("\n\nBackend Flags:\n      --testback-chunk-size SizeSuffix   Chunk size to use. "
                              "(default 8M)\n      --testback-fast                    Go fast.\n\nUse "),
                    Not(HasSubstr("secret-mode")), Not(HasSubstr("Available Commands:")),
                    HasSubstr("Not adding duplicate flag --transfers")));
}

TEST_F(Program, FlagsHelpWithAPattern) {
  EXPECT_EXIT(RunProgram({"help", "flags", "chunk|^transfers$"}), ExitedWithCode(0),
              AllOf(HasSubstr("\n\nGlobal Flags:\n      --transfers int   Number of file transfers to run in parallel. "
                              "(default 4)\n\nBackend Flags:\n      --testback-chunk-size SizeSuffix   "),
                    Not(HasSubstr("--checkers")), Not(HasSubstr("--testback-fast"))));
  EXPECT_EXIT(RunProgram({"help", "flags", "("}), ExitedWithCode(1), HasSubstr("Failed to compile flags regexp: "));
}

TEST_F(Program, GeneratedGlobalFlagsPage) {
  EXPECT_EXIT(
      {
        GeneratingDocs = true;
        RunProgram({"help", "flags"});
      },
      ExitedWithCode(0),
      AllOf(HasSubstr("---\ntitle: \"Global Flags\"\ndescription: \"Zorvex Global Flags\"\ndate: \"YYYY-MM-DD\"\n---\n"),
            HasSubstr("## Non Backend Flags\n\nThese flags are available for every command.\n\n```\n"),
            HasSubstr("## Backend Flags\n\n"), HasSubstr("```\n      --testback-chunk-size SizeSuffix "),
            Not(HasSubstr("Usage:"))));
}

// Backend flags set their options; a global flag with a clashing option keeps working.
TEST_F(Program, BackendFlagsSetTheirOptions) {
  EXPECT_EXIT(RunProgram({"demo", "--testback-fast", "--testback-secret-mode=true", "--transfers", "3"}),
              ExitedWithCode(0), HasSubstr("transfers=3 fast=true secret=true\n"));
}

TEST_F(Program, StatsUnit) {
  EXPECT_EXIT(RunProgram({"demo", "--stats-unit", "bits"}), ExitedWithCode(0), HasSubstr("unit=bits "));
  EXPECT_EXIT(RunProgram({"demo", "--stats-unit=furlongs"}), ExitedWithCode(0),
              AllOf(HasSubstr("ERROR : Invalid unit passed to --stats-unit. Defaulting to bytes."), HasSubstr("unit=bytes ")));
}

TEST_F(Program, StartUpFailuresAreFatal) {
  EXPECT_EXIT(RunProgram({"demo", "--exclude", "[", "-v"}), ExitedWithCode(1), HasSubstr("Failed to load filters: "));
  EXPECT_EXIT(RunProgram({"demo", "-v", "-q"}), ExitedWithCode(1), HasSubstr("Can't set -v and -q"));
  EXPECT_EXIT(RunProgram({"demo", "--nope"}), ExitedWithCode(1),
              AllOf(HasSubstr("Error: unknown flag: --nope\n"), HasSubstr("Fatal error: unknown flag: --nope\n")));
}

TEST_F(Program, BackendHelp) {
  EXPECT_EXIT(RunProgram({"help", "backends"}), ExitedWithCode(0),
              HasSubstr("All zorvex backends:\n\n  testback     A backend for tests\n\n"
                        "To see more info about a particular backend use:\n  zorvex help backend <name>\n"));
  EXPECT_EXIT(RunProgram({"help", "backend", "testback"}), ExitedWithCode(0),
              AllOf(HasSubstr("### Standard Options\n\nHere are the standard options specific to testback (A backend "
                              "for tests).\n\n#### --testback-chunk-size\n\n  Chunk size to use.\nMore about it.\n\n"
                              "- Config:      chunk_size\n- Env Var:     ZORVEX_TESTBACK_CHUNK_SIZE\n"
                              "- Type:        SizeSuffix\n- Default:     8M\n\n"),
                    HasSubstr("#### --transfers\n\nClashes with a global flag.\n\n- Config:      transfers\n"
                              "- Env Var:     ZORVEX_TESTBACK_TRANSFERS\n"),
                    Not(HasSubstr("The same name again.")), Not(HasSubstr("Advanced"))));
  EXPECT_EXIT(RunProgram({"help", "backend", "nope"}), ExitedWithCode(1),
              HasSubstr("didn't find backend called \"nope\""));
}

}  // namespace
}  // namespace zorvex::cmd

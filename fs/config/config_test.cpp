/*
 * Exercises the configuration store end to end: choosing its path, the first load, lookups, saves
 * that merge with the disk, encryption and the start of the limiters. The tests write a file under
 * the fixture's directory, go through the public accessors and then compare the bytes on disk with
 * the document in memory. Because the first accessor call loads the file, a test prepares the file
 * and the environment before that call. A WriteFile after the load plays the part of another
 * process saving meanwhile. Outcomes that end the process run in death tests, whose child exits
 * while the parent goes on checking.
 */
#include "fs/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "fs/accounting/token_bucket.h"
#include "fs/config/config_test_util.h"
#include "fs/fshttp/fshttp_internal.h"

namespace zorvex::config {
namespace {

using testing::ConfigTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- Where the file lives ----

class PathTest : public ConfigTest {
 protected:
  std::string exe_dir() { return dir_ + "/bin"; }
  std::string exe() { return exe_dir() + "/zorvex"; }
  void SetUp() override {
    ConfigTest::SetUp();
    // Only the directory is made, so candidate 1 misses until a test puts a zorvex.conf in it; the
    // executable itself is just a path string handed to makeConfigPath.
    std::filesystem::create_directory(exe_dir());
  }
};

// Choosing the path has a side effect here: with no candidate present, the directory of candidate
// 2 is created, but no file in it.
TEST_F(PathTest, NoFileAnywhereUsesAndCreatesTheConfigDirectory) {
  std::vector<std::string> args{"zorvex", "ls"};
  EXPECT_EQ(makeConfigPath(exe(), args), home_ + "/.config/zorvex/zorvex.conf");
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "/.config/zorvex"));

  // The first access then works with an empty configuration.
  SetConfigPath(home_ + "/.config/zorvex/zorvex.conf");
  // This lookup triggers the first load; a missing file gives an empty document and one NOTICE
  // instead of a fatal error.
  EXPECT_EQ(FileGet("remote", "type"), "");
  EXPECT_EQ(CountLogs("NOTICE: Config file \"" + home_ + "/.config/zorvex/zorvex.conf\" not found - using defaults"), 1);
}

// The files are added from the weakest candidate to the strongest and none is removed, so each
// step shows the new one overriding those already there.
TEST_F(PathTest, FirstExistingCandidateWins) {
  const std::string xdg = dir_ + "/xdg";
  SetEnv("XDG_CONFIG_HOME", xdg);
  std::filesystem::create_directories(xdg + "/zorvex");
  std::vector<std::string> args{"zorvex"};

  // Only the dot file: taken (the XDG directory has no file).
  WriteFile(home_ + "/.zorvex.conf", "");
  EXPECT_EQ(makeConfigPath(exe(), args), home_ + "/.zorvex.conf");
  // The configuration directory's file wins over the dot file.
  WriteFile(xdg + "/zorvex/zorvex.conf", "");
  EXPECT_EQ(makeConfigPath(exe(), args), xdg + "/zorvex/zorvex.conf");
  // The file beside the executable wins over everything.
  WriteFile(exe_dir() + "/zorvex.conf", "");
  EXPECT_EQ(makeConfigPath(exe(), args), exe_dir() + "/zorvex.conf");
}

// The chooser still returns candidate 2 rather than /x/y.conf; an explicit configuration only
// suppresses the creation of the directory. Both spellings of the flag, one word or two, have to
// be recognised.
TEST_F(PathTest, ExplicitConfigDoesNotCreateTheDirectory) {
  struct Case {
    std::vector<std::string> args;
    bool env;
  } cases[] = {
      {{"zorvex", "--config=/x/y.conf", "ls"}, false},
      {{"zorvex", "--config", "/x/y.conf"}, false},
      {{"zorvex", "ls"}, true},
  };
  for (const Case& c : cases) {
    // Set or cleared for each row, so that the flag rows are not satisfied by a variable left from
    // elsewhere.
    SetEnv("ZORVEX_CONFIG", c.env ? std::optional<std::string>("/x/y.conf") : std::nullopt);
    EXPECT_EQ(makeConfigPath(exe(), c.args), home_ + "/.config/zorvex/zorvex.conf") << c.args[1];
    // Checks the parent .config, not just .config/zorvex, since creating the full path would leave
    // both behind.
    EXPECT_FALSE(std::filesystem::exists(home_ + "/.config")) << c.args[1];
  }
}

// The regular file makes creating .config/zorvex fail, so candidate 3 is returned although it does
// not exist either.
TEST_F(PathTest, UncreatableConfigDirectoryFallsBackToTheDotFile) {
  // A file where the directory should be.
  WriteFile(home_ + "/.config", "");
  std::vector<std::string> args{"zorvex"};
  EXPECT_EQ(makeConfigPath(exe(), args), home_ + "/.zorvex.conf");
}

// An empty variable counts as unset: row two skips the empty XDG_CACHE_HOME and row three the
// empty HOME. HOME changes between rows within one process, so the answer must follow the present
// environment, not the home directory that homeDir remembers.
TEST_F(PathTest, CacheDirectory) {
  struct Case {
    std::optional<std::string> xdg, home, tmpdir;
    std::string want;
  } cases[] = {
      {"/xdg", "/home/u", "/t", "/xdg/zorvex"},
      {"", "/home/u", "/t", "/home/u/.cache/zorvex"},
      {std::nullopt, "", "/t", "/t/zorvex"},
      {std::nullopt, std::nullopt, std::nullopt, "/tmp/zorvex"},
  };
  for (const Case& c : cases) {
    SetEnv("XDG_CACHE_HOME", c.xdg);
    SetEnv("HOME", c.home);
    SetEnv("TMPDIR", c.tmpdir);
    EXPECT_EQ(makeCacheDir(), c.want);
  }
}

// ---- Reading and writing ----

constexpr std::string_view kFile =
    "# the first remote\n"
    "[zeta]\n"
    "type = s3\n"
    "; the region\n"
    "region = eu-west-1\n"
    "\n"
    "[alpha]\n"
    "type = local\n"
    "- = one\n"
    "- = two\n"
    "\n";

TEST_F(ConfigTest, SaveKeepsOrderCommentsAndPermissions) {
  WriteFile(path_, kFile, 0640);
  // The first access, hence the load. File order is expected, which differs from alphabetical
  // order here.
  EXPECT_EQ(FileSections(), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(FileGet("zeta", "region"), "eu-west-1");
  EXPECT_EQ(CountLogs("DEBUG: Using config file from \"" + path_ + "\""), 1);

  FileSet("zeta", "region", "us-east-1");
  FileSet("zeta", "acl", "private");
  FileSet("new", "type", "memory");
  // Lines with the key "-" are addressed by position, so "#1" is "- = one"; the remaining line is
  // written back as "- = two", not under a number.
  FileSet("alpha", "#1", "");  // an empty value deletes
  SaveConfig();
  // A changed key keeps its place below its comment, a new key goes to the end of its section and
  // a new section to the end of the file.
  EXPECT_EQ(ReadFile(path_),
            "# the first remote\n"
            "[zeta]\n"
            "type = s3\n"
            "; the region\n"
            "region = us-east-1\n"
            "acl = private\n"
            "\n"
            "[alpha]\n"
            "type = local\n"
            "- = two\n"
            "\n"
            "[new]\n"
            "type = memory\n"
            "\n");
  // The temporary file is 0600 while written, so 0640 shows that the old file's mode was carried
  // over before the rename.
  EXPECT_EQ(Mode(path_), 0640u);
  EXPECT_EQ(CountLogs("DEBUG: Keeping previous permissions for config file: -rw-r-----"), 1);
  // Nothing left beside it but the lock file: no temporary file, no backup.
  EXPECT_THAT(List(dir_), ElementsAre("home", "zorvex.conf", "zorvex.conf.lock"));
}

// With no earlier file there is no mode to copy, so the private 0600 stays. Both missing directory
// levels are created by the save.
TEST_F(ConfigTest, NewFileIsPrivateAndDirectoryIsMade) {
  SetConfigPath(dir_ + "/sub/dir/zorvex.conf");
  FileSet("r", "type", "local");
  SaveConfig();
  EXPECT_EQ(ReadFile(dir_ + "/sub/dir/zorvex.conf"), "[r]\ntype = local\n\n");
  EXPECT_EQ(Mode(dir_ + "/sub/dir/zorvex.conf"), 0600u);
  EXPECT_EQ(CountLogs("DEBUG: Using default permissions for config file: -rw-------"), 1);
}

TEST_F(ConfigTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  WriteFile(path_, kFile);
  // A line feed in a value cannot be written so that it reads back.
  FileSet("zeta", "region", "a\nb");
  // The single attempt is called directly because SaveConfig would retry and then end the process.
  // An Error tests true when it holds a failure.
  Error err = saveConfig();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("Failed to save config file: "));
  EXPECT_EQ(ReadFile(path_), kFile);
  EXPECT_THAT(List(dir_), ElementsAre("home", "zorvex.conf", "zorvex.conf.lock"));
}

TEST_F(ConfigTest, SaveThatNeverWorksIsFatal) {
  // Attempts are retries plus one, so 0 gives exactly one try, which is the "1 tries" in the
  // expected message.
  fs::EditConfig()->LowLevelRetries = 0;
  WriteFile(path_, kFile);
  FileSet("zeta", "region", "a\nb");
  EXPECT_EXIT(SaveConfig(), ::testing::ExitedWithCode(1), "Failed to save config after 1 tries: Failed to save config file: ");
  // The child of the death test worked on the same path, so the parent can check here that the
  // failed save left the file alone.
  EXPECT_EQ(ReadFile(path_), kFile);
}

// Only a missing file is tolerated at the first load; a line without a separator is a parse error
// and ends the process.
TEST_F(ConfigTest, UnreadableFileIsFatalAtFirstLoad) {
  WriteFile(path_, "[ok]\nno separator here\n");
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(1),
              "Failed to load config file \".*zorvex.conf\": could not parse line: no separator here");
}

// The order is a non-empty file value, then the variable, then the default. An empty value in the
// file therefore does not hide the variable, and once that is unset it does not hide the default
// either.
TEST_F(ConfigTest, FileGetTakesTheEnvironmentForMissingOrEmptyValues) {
  WriteFile(path_, "[myremote]\nregion = file-region\nempty =\n");
  SetEnv("ZORVEX_CONFIG_MYREMOTE_REGION", "env-region");
  SetEnv("ZORVEX_CONFIG_MYREMOTE_EMPTY", "env-empty");
  SetEnv("ZORVEX_CONFIG_MYREMOTE_MISSING", "env-missing");
  EXPECT_EQ(FileGet("myremote", "region"), "file-region");
  EXPECT_EQ(FileGet("myremote", "region", "def"), "file-region");
  EXPECT_EQ(FileGet("myremote", "empty"), "env-empty");
  EXPECT_EQ(FileGet("myremote", "missing", "def"), "env-missing");
  EXPECT_EQ(FileGet("myremote", "other"), "");
  EXPECT_EQ(FileGet("myremote", "other", "def"), "def");
  EXPECT_EQ(FileGet("myremote", "empty", "def"), "env-empty");
  SetEnv("ZORVEX_CONFIG_MYREMOTE_EMPTY", std::nullopt);
  EXPECT_EQ(FileGet("myremote", "empty"), "");
  EXPECT_EQ(FileGet("myremote", "empty", "def"), "def");

  // The hook reports whether the key exists, empty or not.
  EXPECT_EQ(FileGetFlag("myremote", "empty"), (std::pair<std::string, bool>{"", true}));
  // ZORVEX_CONFIG_MYREMOTE_MISSING is still set at this point, so the false shows that the hook
  // looks at the document alone.
  EXPECT_EQ(FileGetFlag("myremote", "missing"), (std::pair<std::string, bool>{"", false}));
}

// Remote "a" is in both the file and the environment and is listed twice. MY_REMOTE becomes
// "my_remote" with its underscore kept, and B is ignored because its variable does not end in
// _TYPE.
TEST_F(ConfigTest, FileSectionsAddRemotesFromTheEnvironment) {
  WriteFile(path_, "[a]\ntype = local\n");
  SetEnv("ZORVEX_CONFIG_A_TYPE", "local");
  SetEnv("ZORVEX_CONFIG_MY_REMOTE_TYPE", "s3");
  SetEnv("ZORVEX_CONFIG_B_REGION", "x");
  std::vector<std::string> got = FileSections();
  ASSERT_FALSE(got.empty());
  // Only the file's section has a fixed position; the rest follow the environment's order and are
  // counted instead.
  EXPECT_EQ(got[0], "a");
  EXPECT_EQ(std::count(got.begin(), got.end(), "a"), 2);
  EXPECT_EQ(std::count(got.begin(), got.end(), "my_remote"), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "b"), 0);
}

TEST_F(ConfigTest, SetValueAndSaveMergesWithTheFileOnDisk) {
  WriteFile(path_, "[r]\ntype = local\n");
  EXPECT_EQ(FileGet("r", "type"), "local");
  FileSet("r", "unsaved", "dropped");
  // Another process changes the file meanwhile.
  WriteFile(path_, "[r]\ntype = local\nother = kept\n");

  // False means no error. The value is applied to the freshly read file, so "other" survives, and
  // that result replaces memory, which drops "unsaved".
  EXPECT_FALSE(SetValueAndSave("r", "token", "abc"));
  EXPECT_EQ(ReadFile(path_), "[r]\ntype = local\nother = kept\ntoken = abc\n\n");
  EXPECT_EQ(FileGet("r", "unsaved"), "");
  EXPECT_EQ(FileGet("r", "other"), "kept");

  // A section only in memory is not saved.
  FileSet("memonly", "type", "local");
  // The value is set in memory before the disk is consulted, so the call fails, leaves the file
  // unchanged and still keeps the token in memory.
  Error err = SetValueAndSave("memonly", "token", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "section 'memonly' not found");
  EXPECT_EQ(ReadFile(path_), "[r]\ntype = local\nother = kept\ntoken = abc\n\n");
  EXPECT_EQ(FileGet("memonly", "token"), "x");
}

// A missing file counts as success, and the save does not create one.
TEST_F(ConfigTest, SetValueAndSaveWithoutAFileKeepsTheValueInMemory) {
  EXPECT_FALSE(SetValueAndSave("r", "token", "abc"));
  EXPECT_FALSE(std::filesystem::exists(path_));
  EXPECT_EQ(FileGet("r", "token"), "abc");
}

// No accessor runs before the threads start, so they also compete for the first load. Each thread
// owns one key and ends with i = 4; an update lost to another thread would show as a missing or
// older value.
TEST_F(ConfigTest, ConcurrentSavesEachWriteACompleteFile) {
  WriteFile(path_, "[r]\ntype = local\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t] {
      for (int i = 0; i < 5; i++) {
        EXPECT_FALSE(SetValueAndSave("r", "k" + std::to_string(t), std::to_string(i)));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Parses the file itself rather than asking the accessors, so a torn or incomplete write would
  // be noticed.
  Result<ini::File> doc = ini::File::Parse(ReadFile(path_));
  ASSERT_TRUE(doc.ok());
  for (int t = 0; t < 8; t++) EXPECT_EQ(doc->Value("r", "k" + std::to_string(t)), "4") << t;
  EXPECT_THAT(List(dir_), ElementsAre("home", "zorvex.conf", "zorvex.conf.lock"));
}

// A save applies this process's change to the file as it is then: what another process saved
// meanwhile stays.
TEST_F(ConfigTest, SaveAppliesItsChangeToTheFileOnDisk) {
  WriteFile(path_, "[a]\ntype = local\nold = 1\nsame = x\n\n[b]\ntype = local\n\n[gone]\ntype = local\n");
  EXPECT_EQ(FileGet("a", "type"), "local");
  FileSet("a", "k", "v");
  FileDeleteKey("a", "old");
  // Goes through the document because the public accessors can delete a key but not a section.
  getConfigData()->DeleteSection("gone");
  FileSet("new", "type", "memory");
  FileSet("new", "x", "1");
  std::shared_ptr<ini::File> doc = getConfigData();
  // Another process saves meanwhile.
  WriteFile(path_,
            "[a]\ntype = local\nold = 1\nsame = x\ntheirs = t\n\n[b]\ntype = s3\n\n[gone]\ntype = local\n\n"
            "[c]\ntype = local\n");
  SaveConfig();
  // Changes made here win: "old" and [gone] disappear though still on disk, and k is added after
  // "theirs". Type s3 in [b] stays because this process never touched that section.
  EXPECT_EQ(ReadFile(path_),
            "[a]\ntype = local\nsame = x\ntheirs = t\nk = v\n\n"
            "[b]\ntype = s3\n\n"
            "[c]\ntype = local\n\n"
            "[new]\ntype = memory\nx = 1\n\n");
  // The document in memory is the one saved, through the pointer held before.
  EXPECT_EQ(doc, getConfigData());
  EXPECT_EQ(FileGet("c", "type"), "local");
  EXPECT_EQ(FileGet("b", "type"), "s3");

  // A section made here replaces one of the same name made meanwhile; sections deleted there
  // and not changed here stay deleted.
  FileSet("c", "type", "memory");
  FileSet("made", "type", "alias");
  WriteFile(path_, "[a]\ntype = local\n\n[c]\ntype = local\n\n[made]\ntype = memory\nextra = e\n");
  SaveConfig();
  // The comparison base is now the previous save. [b], [new] and the key k have not changed since,
  // so their removal on disk stands; [made] is new here and replaces the other one whole, which
  // drops "extra".
  EXPECT_EQ(ReadFile(path_), "[a]\ntype = local\n\n[c]\ntype = memory\n\n[made]\ntype = alias\n\n");
}

TEST_F(ConfigTest, SaveRemovesTheTemporaryFilesOfKilledSaves) {
  WriteFile(path_, "[a]\ntype = local\n");
  // Ours means a dot, the file's name, a dot, exactly 16 lower-case hex digits and ".tmp"; the
  // near misses fail on length, letter case, prefix or form.
  for (const char* name : {".zorvex.conf.0123456789abcdef.tmp", ".zorvex.conf.fedcba9876543210.tmp",
                           // not ours: kept
                           "zorvex.conf.bak", "zorvex.conf1234567", ".zorvex.conf.0123.tmp",
                           ".zorvex.conf.0123456789ABCDEF.tmp", ".other.conf.0123456789abcdef.tmp"}) {
    WriteFile(dir_ + "/" + name, "x");
  }
  FileSet("a", "k", "v");
  SaveConfig();
  EXPECT_THAT(List(dir_), ElementsAre(".other.conf.0123456789abcdef.tmp", ".zorvex.conf.0123.tmp",
                                      ".zorvex.conf.0123456789ABCDEF.tmp", "home", "zorvex.conf", "zorvex.conf.bak",
                                      "zorvex.conf.lock", "zorvex.conf1234567"));
}

// A password changed in memory: the file, still under the old one, is read with the old key (no
// question asked) and written under the new one.
TEST_F(ConfigTest, SaveAfterAPasswordChangeKeepsWhatIsOnDisk) {
  ASSERT_FALSE(setConfigPassword("first password"));
  FileSet("a", "type", "local");
  SaveConfig();
  ASSERT_TRUE(ReadFile(path_).starts_with("# Encrypted zorvex configuration File"));
  // Forgets key and document, so the next lookup has to decrypt the file from disk with the
  // password in the environment.
  resetForTest();
  SetEnv("ZORVEX_CONFIG_PASS", "first password");
  EXPECT_EQ(FileGet("a", "type"), "local");
  // Removed so that the save cannot get the first password from here again; it has to use the key
  // with which the file was read.
  SetEnv("ZORVEX_CONFIG_PASS", std::nullopt);
  const std::string first_key = configKey();
  ASSERT_FALSE(setConfigPassword("second password"));
  FileSet("b", "type", "local");
  SaveConfig();
  // When the file cannot be read again, the document in memory replaces it, and here that would
  // hold the same two sections. The log is therefore what tells a real merge from that fallback.
  for (const std::string& line : Logs()) EXPECT_THAT(line, ::testing::Not(HasSubstr("could not be read again")));

  resetForTest();
  SetEnv("ZORVEX_CONFIG_PASS", "second password");
  EXPECT_EQ(FileGet("a", "type"), "local");
  EXPECT_EQ(FileGet("b", "type"), "local");
  EXPECT_NE(configKey(), first_key);
}

TEST_F(ConfigTest, FileGetFreshReadsTheDiskWithoutReplacingMemory) {
  WriteFile(path_, "[r]\ntype = local\n");
  EXPECT_EQ(FileGet("r", "type"), "local");
  WriteFile(path_, "[r]\ntype = s3\n");
  Result<std::string> fresh = FileGetFresh("r", "type");
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ(*fresh, "s3");
  EXPECT_EQ(FileGet("r", "type"), "local");
  EXPECT_EQ(FileGetFresh("r", "nothing").error().Message(), "key 'nothing' not found");
  std::filesystem::remove(path_);
  // Compares with the one not-found error by identity; the document still in memory is not used as
  // a substitute.
  EXPECT_EQ(FileGetFresh("r", "type").error(), ErrorConfigFileNotFound());
}

TEST_F(ConfigTest, InitInstallsTheHooks) {
  WriteFile(path_, "[r]\ntype = local\n");
  std::vector<std::string> args{"zorvex", "--config=" + path_};
  // Init does not take the path from the flag; the --config word only keeps it from creating the
  // default directory.
  Init(args);
  // The chosen path is replaced as the --config flag would.
  SetConfigPath(path_);
  EXPECT_EQ(fs::ConfigFileGet("r", "type"), (std::pair<std::string, bool>{"local", true}));
  // Runs SetValueAndSave through the core's hook, so the token reaches the disk at once.
  EXPECT_FALSE(fs::ConfigFileSet("r", "token", "t"));
  EXPECT_EQ(ReadFile(path_), "[r]\ntype = local\ntoken = t\n\n");
  EXPECT_EQ(CacheDir(), home_ + "/.cache/zorvex");
}

TEST_F(ConfigTest, FirstLoadStartsTheLimiters) {
  // In a fresh process: the limiters start once per process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_FALSE(fs::EditConfig()->BwLimit.Set("1M"));
  fs::EditConfig()->TPSLimit = 5;
  // The threadsafe style starts the test afresh in the child, so the two limits above are set
  // there too. Without a limiter the rate is negative and the bucket null; the lookup loads the
  // configuration, after which 1M reads as 1024 * 1024 = 1048576 bytes per second. _Exit skips the
  // fixture's clean-up, hence the explicit removal of the directory.
  EXPECT_EXIT(
      {
        bool before = accounting::BwLimitBytesPerSecond() < 0 && fshttp::internal::TokenBucket() == nullptr;
        FileGet("r", "type");
        bool after = accounting::BwLimitBytesPerSecond() == 1024 * 1024 && fshttp::internal::TokenBucket() != nullptr;
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        std::_Exit(before && after ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorvex::config

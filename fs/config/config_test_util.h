/*
 * Gives a test its own home directory, environment, settings and log capture, then puts the
 * process-wide state back. SetUp records the old environment, settings and log printer before
 * replacing them, and TearDown restores from those records, so a derived fixture that overrides
 * either one must call the base version too. In between, tests use the helpers to create files,
 * queue answers and look at the captured lines.
 */
#pragma once
// A fixture for the configuration tests: a temporary directory as HOME and TMPDIR, the
// configuration file inside it, log lines captured, and no interactive input unless a test gives
// answers.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fs/config/config.h"
#include "fs/config/config_internal.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::config::testing {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    home_ = dir_ + "/home";
    std::filesystem::create_directory(home_);
    SetEnv("HOME", home_);
    SetEnv("TMPDIR", dir_);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "ZORVEX_CONFIG", "ZORVEX_CONFIG_PASS",
                             "_ZORVEX_CONFIG_KEY_FILE"}) {
      SetEnv(name, std::nullopt);
    }
    resetHomeDirForTest();
    resetForTest();
    path_ = dir_ + "/zorvex.conf";
    SetConfigPath(path_);
    // Taken before the log level is raised below; otherwise TearDown would restore the debug
    // level.
    saved_config_ = *fs::GetConfig();
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    prev_print_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> l(logs_mu_);
      logs_.push_back(level.String() + ": " + std::string(text));
    });
    NoAnswers();
  }

  void TearDown() override {
    SetReadLine(nullptr);
    // The capturing printer holds a pointer to this fixture, so it must be replaced before the
    // fixture is destroyed.
    fs::SetLogPrint(prev_print_);
    fs::SetConfig(saved_config_);
    SetPassConfigKeyForDaemonization(false);
    resetForTest();
    resetHomeDirForTest();
    for (auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  // Sets (or with nothing, unsets) a variable for the length of the test.
  void SetEnv(const std::string& name, std::optional<std::string> value) {
    // Only the first call for a name records the old value: setting a variable to 1 and then to 2
    // still restores what it held before the test. A stored nullopt means it was unset.
    if (!saved_env_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }

  // Input lines for ReadLine, one per call; running out ends the process (a test that asks more
  // often than it should would otherwise loop).
  void Answers(std::vector<std::string> lines) {
    // The position lives in shared state, so copies of the callable advance through the same list.
    auto state = std::make_shared<std::pair<std::vector<std::string>, size_t>>(std::move(lines), 0);
    SetReadLine([state] {
      if (state->second >= state->first.size()) {
        std::fprintf(stderr, "unexpected request for input\n");
        std::abort();
      }
      return state->first[state->second++];
    });
  }
  void NoAnswers() { Answers({}); }

  static void WriteFile(const std::string& path, std::string_view text, mode_t mode = 0600) {
    // The temporary stream closes at the end of this statement, so the text is written before
    // chmod, which then gives the exact mode whatever the umask.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits: a regular file with st_mode 0100600 gives 0600.
    return st.st_mode & 07777;
  }
  // The names in a directory.
  static std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // Directory iteration order is unspecified; sorting lets a test compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
  }

  std::vector<std::string> Logs() {
    // Copies under the lock, so the caller can walk the result while other threads log.
    std::lock_guard<std::mutex> l(logs_mu_);
    return logs_;
  }
  int CountLogs(std::string_view line) {
    int n = 0;
    // Matches the full line, including the level and colon the capture puts in front.
    for (const std::string& l : Logs()) n += l == line;
    return n;
  }

  testutil::TempDir tmp_{"config-test"};
  std::string dir_, home_, path_;

 private:
  std::map<std::string, std::optional<std::string>> saved_env_;
  fs::ConfigInfo saved_config_;
  fs::LogPrintFunc prev_print_;
  std::mutex logs_mu_;
  std::vector<std::string> logs_;
};

}  // namespace zorvex::config::testing

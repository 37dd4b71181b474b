/*
 * Pins the exact text of JSON log lines, first through the pure functions with fixed times and
 * source positions, then through the hook that InitJSONLogging installs. The pure tests can
 * compare whole strings because time and caller are passed in. The end-to-end test logs through
 * the normal calls with standard error captured, so its time is matched by pattern. It changes the
 * process-wide configuration and log hook, and clears the hook and restores the configuration
 * before its final check.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/config_info.h"
#include "fs/log/logsetup/logsetup.h"
#include "fs/log/logsetup/logsetup_internal.h"

namespace zorvex::logsetup {
namespace {

using ::testing::MatchesRegex;

// 2021-03-04T05:06:07 UTC and a given fraction, shown at a given offset.
Time At(int64_t nanos, int32_t offset) { return Time::Unix(1614834367, nanos).In(offset); }

TEST(JSONTest, Time) {
  struct Case {
    int64_t nanos;
    int32_t offset;
    std::string want;
  } cases[] = {
      {0, 0, "2021-03-04T05:06:07+00:00"},
      {120000000, 3600, "2021-03-04T06:06:07.12+01:00"},
      {123456789, -(5 * 3600 + 30 * 60), "2021-03-03T23:36:07.123456-05:30"},
      {999, 0, "2021-03-04T05:06:07+00:00"},  // below a microsecond: no fraction
  };
  // In the third case 05:06:07 less 5 h 30 min falls on the previous day, and 123456789 ns is cut,
  // not rounded, to .123456.
  for (const Case& c : cases) EXPECT_EQ(jsonTime(At(c.nanos, c.offset)), c.want);
}

TEST(JSONTest, LineForm) {
  // One position serves both entries, and its line number is built into the expected text, so
  // moving this code doesn't break the comparison.
  const std::source_location caller = std::source_location::current();
  const std::string source = "logsetup/json_test.cpp:" + std::to_string(caller.line());
  fs::LogJSONEntry plain{fs::LogLevelInfo, "info", "copied <a> & <b> \xE2\x80\xA8", false, "", "", caller};
  EXPECT_EQ(jsonLine(plain, At(0, 0)),
            "{\"level\":\"info\",\"msg\":\"copied \\u003ca\\u003e \\u0026 \\u003cb\\u003e \\u2028\",\"source\":\"" +
                source + "\",\"time\":\"2021-03-04T05:06:07+00:00\"}\n");

  fs::LogJSONEntry about{fs::LogLevelError, "error", "failed", true, "dir/file.txt", "*local::Object", caller};
  EXPECT_EQ(jsonLine(about, At(500000000, 0)),
            "{\"level\":\"error\",\"msg\":\"failed\",\"object\":\"dir/file.txt\",\"objectType\":\"*local::Object\","
            "\"source\":\"" + source + "\",\"time\":\"2021-03-04T05:06:07.5+00:00\"}\n");
}

TEST(JSONTest, CallerPath) {
  struct Case {
    std::string_view file;
    std::string want;
  } cases[] = {
      {"/work/src/fs/operations/copy.cpp", "operations/copy.cpp:7"},
      {"operations/copy.cpp", "operations/copy.cpp:7"},
      {"/copy.cpp", "/copy.cpp:7"},
      {"copy.cpp", "copy.cpp:7"},
      {"", ":7"},
  };
  for (const Case& c : cases) EXPECT_EQ(findCaller(c.file, 7), c.want) << c.file;
}

TEST(JSONTest, LoggerWritesWantedEntriesToStandardError) {
  fs::ConfigInfo saved = *fs::GetConfig();
  fs::EditConfig()->UseJSONLog = true;
  fs::EditConfig()->LogLevel = fs::LogLevelInfo;
  // The level must be set before this call, since the threshold is read during it.
  InitJSONLogging();
  ::testing::internal::CaptureStderr();
  fs::Infof(nullptr, "hello");
  // Must stay directly below the Infof call: the minus one yields the line that the entry's source
  // should show.
  const int line = __LINE__ - 1;
  // Past the threshold even when emitted unconditionally.
  fs::LogPrintf(fs::LogLevelDebug, nullptr, "not wanted");
  std::string out = ::testing::internal::GetCapturedStderr();
  fs::SetLogJSON(nullptr);
  fs::SetConfig(saved);
  EXPECT_THAT(out, MatchesRegex("\\{\"level\":\"info\",\"msg\":\"hello\",\"source\":\"logsetup/json_test.cpp:" +
                                std::to_string(line) +
                                "\",\"time\":\"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}"
                                "(\\.[0-9]{1,6})?[-+][0-9]{2}:[0-9]{2}\"\\}\n"));
}

TEST(JSONTest, HookCoversEverySeverity) {
  CallerHook hook;
  EXPECT_EQ(hook.Field, "source");
  EXPECT_EQ(hook.Levels(), (std::vector<std::string_view>{"panic", "fatal", "error", "warning", "info", "debug"}));
}

}  // namespace
}  // namespace zorvex::logsetup

/*
 * Checks logging from the level threshold through formatting to the text or JSON hook that
 * receives the line. The fixture installs a print hook that appends to lines_, clears the JSON
 * hook and sets the level to NOTICE, so a test logs something and then compares what arrived.
 * Settings and hooks are shared with other tests, so the fixture saves them first and hands them
 * back at the end. Some tests replace the hooks again to cover the default output, JSON entries,
 * critical levels in a child process and hook changes during concurrent logging.
 */
#include "fs/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/stdlog/stdlog.h"

namespace zorvex::fs {
namespace {

TEST(LogLevel, StringAndSet) {
  const char* names[] = {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFO", "DEBUG"};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(LogLevel(static_cast<uint8_t>(i)).String(), names[i]);
    LogLevel l = LogLevelNotice;
    ASSERT_FALSE(l.Set(names[i])) << names[i];
    EXPECT_EQ(l, i);
  }
  EXPECT_EQ(LogLevel(8).String(), "LogLevel(8)");
  EXPECT_EQ(LogLevel(200).String(), "LogLevel(200)");
  EXPECT_EQ(LogLevelDebug.Type(), "string");

  // Each text misses an exact name: by case, by being empty, by a trailing space or by giving the
  // number instead. The level must still be INFO after the failure.
  for (const char* bad : {"debug", "", "Debug", "DEBUG ", "7"}) {
    LogLevel l = LogLevelInfo;
    Error err = l.Set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "Unknown log level " + gofmt::Quote(bad));
    EXPECT_EQ(l, LogLevelInfo) << bad;
  }
}

struct Line {
  LogLevel level;
  std::string text;
};

// Captures the text path and restores the settings and hooks afterwards.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = *GetConfig();
    EditConfig()->LogLevel = LogLevelNotice;
    EditConfig()->UseJSONLog = false;
    // The text arrives as a view, so it is copied into a string that lasts until the test compares
    // it.
    saved_print_ = SetLogPrint([this](LogLevel level, std::string_view text) {
      lines_.push_back({level, std::string(text)});
    });
    saved_json_ = SetLogJSON(nullptr);
  }
  void TearDown() override {
    // The capturing hook refers to this fixture and must be gone before the fixture is destroyed.
    SetLogPrint(saved_print_);
    SetLogJSON(saved_json_);
    SetConfig(saved_config_);
  }
  std::vector<Line> lines_;

 private:
  ConfigInfo saved_config_;
  LogPrintFunc saved_print_;
  LogJSONFunc saved_json_;
};

// At NOTICE (5) a line with a higher number is dropped: Debugf (7), Infof (6) and LogLevelPrintf
// at INFO. LogPrintf does not apply the threshold, so its DEBUG line arrives too, which makes four
// lines from seven calls.
TEST_F(LogTest, Threshold) {
  Debugf(nullptr, "debug");
  Infof(nullptr, "info");
  Logf(nullptr, "notice");
  Errorf(nullptr, "error");
  LogLevelPrintf(LogLevelWarning, nullptr, "warning");
  LogLevelPrintf(LogLevelInfo, nullptr, "info again");
  LogPrintf(LogLevelDebug, nullptr, "forced");
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[0].level, LogLevelNotice);
  EXPECT_EQ(lines_[0].text, "notice");
  EXPECT_EQ(lines_[1].level, LogLevelError);
  EXPECT_EQ(lines_[2].level, LogLevelWarning);
  EXPECT_EQ(lines_[3].level, LogLevelDebug);
  EXPECT_EQ(lines_[3].text, "forced");

  lines_.clear();
  EditConfig()->LogLevel = LogLevelDebug;
  Debugf(nullptr, "now %s", "wanted");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, "now wanted");
}

// Counts how often it is formatted. The counter sits behind a pointer, so the const String() can
// raise it and copies share it.
struct Counted {
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

TEST_F(LogTest, DisabledLineFormatsNothing) {
  int calls = 0;
  Counted c{&calls};
  Debugf(c, "%v %v", c, c);
  Infof(&c, "%v", c);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(lines_.empty());
  Logf(c, "%v", c);
  // One call is for the subject and one for the %v argument; the two dropped lines before added
  // none.
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, "counted: counted");
}

struct Remote {
  std::string String() const { return "remote:bucket"; }
};

// Covers what may stand as the subject. Null pointers of every kind tried here, and an Error that
// holds no error, leave out the prefix and its colon. LogDirName gives the directory when there is
// one and falls back to the remote's own text for "". The last two calls show that %% becomes a
// single % with or without arguments.
TEST_F(LogTest, Subjects) {
  auto shared = std::make_shared<Remote>();
  std::shared_ptr<Remote> null_shared;
  const Remote* null_raw = nullptr;
  const char* null_text = nullptr;
  Remote r;
  Logf(nullptr, "plain");
  Logf("a/b", "moved");
  Logf(std::string("dir"), "made");
  Logf(std::string_view("view"), "seen");
  Logf(r, "value");
  Logf(&r, "raw");
  Logf(shared, "shared");
  Logf(null_shared, "null shared");
  Logf(null_raw, "null raw");
  Logf(null_text, "null text");
  Logf(LogDirName(shared, ""), "root");
  Logf(LogDirName(shared, "sub/dir"), "sub");
  Logf(LogDirName(r, ""), "by reference");
  Logf(Error(), "no error");
  Logf(errors::New("boom"), "error subject");
  Logf(42, "number");
  Logf(nullptr, "100%%");
  Logf(nullptr, "%d%%", 5);
  std::vector<std::string> want = {
      "plain",
      "a/b: moved",
      "dir: made",
      "view: seen",
      "remote:bucket: value",
      "remote:bucket: raw",
      "remote:bucket: shared",
      "null shared",
      "null raw",
      "null text",
      "remote:bucket: root",
      "sub/dir: sub",
      "remote:bucket: by reference",
      "no error",
      "boom: error subject",
      "42: number",
      "100%",
      "5%",
  };
  // Stops the test on a wrong count, so that the loop below cannot index past the end of lines_.
  ASSERT_EQ(lines_.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(lines_[i].text, want[i]) << i;
}

// The level is padded to six characters: INFO gets two spaces, DEBUG and ERROR one, and the seven
// letters of WARNING are kept whole. The text "block\n" already ends its line, so no second
// newline may follow.
TEST_F(LogTest, DefaultHookWritesPaddedLevel) {
  SetLogPrint(nullptr);
  std::string out;
  int saved_flags = stdlog::GetFlags();
  stdlog::SetFlags(0);
  stdlog::SetOutput([&](std::string_view l) { out += l; });
  EditConfig()->LogLevel = LogLevelDebug;
  Infof(nullptr, "info text");
  LogLevelPrintf(LogLevelWarning, nullptr, "warn text");
  Logf("obj", "notice text");
  Debugf(nullptr, "block\n");
  stdlog::SetFlags(stdlog::kShortFile);
  // The call and __LINE__ share a source line so that the expected number is that of the call
  // itself; splitting them would break the comparison.
  Errorf(nullptr, "located"); const int line = __LINE__;
  // The output function refers to the local string out, so it is removed before the test returns.
  stdlog::SetOutput(nullptr);
  stdlog::SetFlags(saved_flags);
  EXPECT_EQ(out, "INFO  : info text\n"
                 "WARNING: warn text\n"
                 "NOTICE: obj: notice text\n"
                 "DEBUG : block\n"
                 "log_test.cpp:" + std::to_string(line) + ": ERROR : located\n");
}

TEST_F(LogTest, JSONPath) {
  struct Entry {
    std::string severity, message, object, object_type;
    bool has_object;
  };
  std::vector<Entry> entries;
  // The entry's fields are copied into strings here, because they are compared only after the
  // logging call has returned.
  SetLogJSON([&](const LogJSONEntry& e) {
    entries.push_back({std::string(e.severity), std::string(e.message), std::string(e.object),
                       std::string(e.object_type), e.has_object});
  });
  EditConfig()->UseJSONLog = true;
  Remote r;
  Logf(nullptr, "no object");
  Logf(&r, "with %s", "object");
  for (int level = 0; level <= 8; level++) LogPrintf(static_cast<uint8_t>(level), nullptr, "l%d", level);
  // A CRITICAL ("fatal") or EMERGENCY ("panic") line is written and the run goes on.
  EXPECT_TRUE(lines_.empty());
  // Two lines with and without an object plus levels 0 to 7 make ten. The loop also logs level 8,
  // which is expected to reach neither hook.
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries[0].severity, "warning");
  EXPECT_EQ(entries[0].message, "no object");
  EXPECT_FALSE(entries[0].has_object);
  EXPECT_TRUE(entries[0].object_type.empty());
  EXPECT_EQ(entries[1].message, "with object");
  EXPECT_TRUE(entries[1].has_object);
  EXPECT_EQ(entries[1].object, "remote:bucket");
  // The type is that of the argument as passed: &r is a pointer, hence the leading star.
  EXPECT_EQ(entries[1].object_type, "*zorvex::fs::(anonymous namespace)::Remote");
  // Indexed by level. Eight levels share six severities: 0 and 1 are both "panic", 4 and 5 both
  // "warning", which is why the plain Logf line above, at NOTICE, is a "warning".
  const char* severities[] = {"panic", "panic", "fatal", "error", "warning", "warning", "info", "debug"};
  for (int level = 0; level < 8; level++) {
    // The offset of 2 skips the entries of the two Logf calls made before the loop.
    EXPECT_EQ(entries[2 + level].severity, severities[level]) << level;
    EXPECT_EQ(entries[2 + level].message, "l" + std::to_string(level));
  }

  // Without a JSON logger installed the line takes the text path instead of being lost.
  SetLogJSON(nullptr);
  Logf(nullptr, "fallback");
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0].text, "fallback");
}

// Exit code 7 shows that all three LogPrintf calls returned, since an abort or exit inside one of
// them would end the child differently. The pattern is matched against the child's stderr, so the
// default hook's line has to appear there. Hooks and settings changed in the child do not affect
// the parent.
TEST_F(LogTest, CriticalLineDoesNotEndTheProcess) {
  // Through the default hook and with JSON on: the child exits only when the test body says so.
  EXPECT_EXIT(
      {
        SetLogPrint(nullptr);
        LogPrintf(LogLevelCritical, nullptr, "critical text");
        LogPrintf(LogLevelEmergency, nullptr, "emergency text");
        EditConfig()->UseJSONLog = true;
        SetLogJSON([](const LogJSONEntry&) {});
        LogPrintf(LogLevelCritical, nullptr, "critical json");
        std::exit(7);
      },
      testing::ExitedWithCode(7), "CRITICAL: critical text");
}

// Four workers log 2000 lines each while another thread keeps switching between two counting
// hooks. Every line must reach exactly one of them, so the counters add up to 8000 however the
// lines are split; a lost or doubled line changes the sum.
TEST_F(LogTest, ReplaceHookWhileLogging) {
  std::atomic<int> a{0}, b{0};
  std::atomic<bool> stop{false};
  SetLogPrint([&](LogLevel, std::string_view) { a++; });
  std::vector<std::jthread> workers;
  for (int i = 0; i < 4; i++) {
    workers.emplace_back([&] {
      for (int n = 0; n < 2000; n++) Logf(nullptr, "line %d", n);
    });
  }
  std::jthread swapper([&] {
    while (!stop) {
      SetLogPrint([&](LogLevel, std::string_view) { a++; });
      SetLogPrint([&](LogLevel, std::string_view) { b++; });
    }
  });
  // The workers are joined before stop is set, so hooks keep changing until the last line is
  // logged. Setting stop must come before joining the swapper, whose loop ends only on that flag.
  for (auto& w : workers) w.join();
  stop = true;
  swapper.join();
  EXPECT_EQ(a + b, 8000);
}

}  // namespace
}  // namespace zorvex::fs

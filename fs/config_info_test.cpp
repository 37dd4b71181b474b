/*
 * Tests the process-wide configuration and the small helpers around it: default values, snapshots,
 * replaceable hooks, CheckClose and the expansion of "~" and variables in paths. GetConfig hands
 * out a shared read-only snapshot. EditConfig gives a ConfigEdit whose changes appear in GetConfig
 * once that object is destroyed, and SetConfig replaces the whole configuration. Configuration,
 * hooks and environment are shared by every test in the process, so a test that changes them saves
 * the old state first and puts it back.
 */
#include "fs/config_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fs/env.h"

namespace zorvex::fs {
namespace {

TEST(NewConfig, Defaults) {
  ConfigInfo c = NewConfig();
  EXPECT_EQ(c.LogLevel, LogLevelNotice);
  EXPECT_EQ(c.StatsLogLevel, LogLevelInfo);
  EXPECT_EQ(c.ModifyWindow, std::chrono::nanoseconds(1));
  EXPECT_EQ(c.Checkers, 8);
  EXPECT_EQ(c.Transfers, 4);
  EXPECT_EQ(c.ConnectTimeout, std::chrono::seconds(60));
  EXPECT_EQ(c.Timeout, std::chrono::seconds(300));
  EXPECT_EQ(static_cast<int64_t>(c.Dump), 0);
  EXPECT_EQ(c.DeleteMode, DeleteModeAfter);
  // Checked against the bare number as well, so renumbering the constants fails here even when the
  // name still matches.
  EXPECT_EQ(c.DeleteMode, 3);
  EXPECT_EQ(c.MaxDelete, -1);
  EXPECT_EQ(c.LowLevelRetries, 10);
  EXPECT_EQ(c.MaxDepth, -1);
  EXPECT_EQ(c.DataRateUnit, "bytes");
  // Sizes are counted in bytes: 16 * 1024 * 1024 = 16777216.
  EXPECT_EQ(c.BufferSize.value(), 16777216);
  EXPECT_TRUE(c.BwLimit.slots.empty());
  EXPECT_EQ(c.TPSLimit, 0);
  EXPECT_EQ(c.TPSLimitBurst, 1);
  EXPECT_TRUE(c.BindAddr.empty());
  EXPECT_TRUE(c.DisableFeatures.empty());
  EXPECT_EQ(c.UserAgent, "zorvex/v1.49.4");
  EXPECT_EQ(c.StreamingUploadCutoff.value(), 102400);
  EXPECT_EQ(c.StatsFileNameLength, 45);
  EXPECT_TRUE(c.AskPassword);
  EXPECT_EQ(c.MaxTransfer.value(), -1);
  EXPECT_EQ(c.MaxBacklog, 10000);
  EXPECT_EQ(c.MaxStatsGroups, 1000);
  // 250 * 1024 * 1024 = 262144000 bytes.
  EXPECT_EQ(c.MultiThreadCutoff.value(), 262144000);
  EXPECT_EQ(c.MultiThreadStreams, 4);
  // A sample of the fields that start off.
  EXPECT_FALSE(c.UseJSONLog || c.DryRun || c.CheckSum || c.IgnoreExisting || c.UseListR ||
               c.Immutable || c.MultiThreadSet || c.Progress);
  EXPECT_TRUE(c.CompareDest.empty() && c.BackupDir.empty() && c.Suffix.empty() && c.CaCert.empty());
}

TEST(Snapshots, PublishedWholeAndNeverChangedAfterwards) {
  // A copy of the values, not a pointer, so SetConfig can put them back at the end.
  const ConfigInfo saved = *GetConfig();
  std::shared_ptr<const ConfigInfo> before = GetConfig();
  EXPECT_EQ(before, GetConfig());  // no change, the same snapshot
  // The temporary ConfigEdit dies at the end of this statement, which publishes the change before
  // the next line reads it.
  EditConfig()->Transfers = before->Transfers + 13;
  std::shared_ptr<const ConfigInfo> after = GetConfig();
  EXPECT_NE(before, after);
  EXPECT_EQ(after->Transfers, saved.Transfers + 13);
  EXPECT_EQ(before->Transfers, saved.Transfers);  // a snapshot taken earlier is untouched

  {
    // The braces set the moment of publishing: both fields become visible together when edit goes
    // out of scope.
    ConfigEdit edit = EditConfig();
    edit->Suffix = "-old";
    edit->Checkers = 3;
    EXPECT_EQ(GetConfig(), after);  // nothing is published before the edit ends
  }
  EXPECT_EQ(GetConfig()->Suffix, "-old");
  EXPECT_EQ(GetConfig()->Checkers, 3);

  {
    ConfigEdit edit = EditConfig();
    edit->Checkers = 99;
    // After Discard the destructor publishes nothing, so Checkers stays 3 and the 99 is dropped.
    edit.Discard();
  }
  EXPECT_EQ(GetConfig()->Checkers, 3);

  // The log level is also published on its own, beside the snapshot. Both ways of changing the
  // configuration, an edit and SetConfig, have to keep the two in step.
  EditConfig()->LogLevel = LogLevelDebug;
  EXPECT_EQ(config_internal::PublishedLogLevel().load(), LogLevelDebug);
  SetConfig(saved);
  EXPECT_EQ(GetConfig()->Transfers, saved.Transfers);
  EXPECT_EQ(config_internal::PublishedLogLevel().load(), saved.LogLevel);
}

// The outer edit is still alive when the second one starts on the same thread, and that must end
// the process with this message.
TEST(SnapshotsDeathTest, NestedEditOnOneThreadIsRefused) {
  // This style runs the test binary again for the child process instead of only forking, so
  // threads already running in the parent do not disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ConfigEdit outer = EditConfig();
        EditConfig()->Checkers = 1;
      },
      "already being edited on this thread");
}

// Writers publishing while readers read: every snapshot a reader sees is whole (the fields one
// writer sets together agree), and no write is lost. Run under ThreadSanitizer this shows the
// absence of a data race on the string fields.
TEST(Snapshots, ConcurrentWritersAndReaders) {
  const ConfigInfo saved = *GetConfig();
  // Starting from the defaults gives the readers a lower bound for Transfers and makes the final
  // count predictable.
  SetConfig(NewConfig());
  constexpr int kWriters = 4, kReaders = 4, kWrites = 300;
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; r++) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // One snapshot serves all checks of a pass. Calling GetConfig again for each field could
        // mix two publications and report a tear that did not happen.
        std::shared_ptr<const ConfigInfo> ci = GetConfig();
        // Writers set Suffix and UserAgent from the same number, in one edit.
        const std::string suffix = ci->Suffix;
        // An empty suffix means no writer has published yet; UserAgent then still holds its
        // default and the pair cannot match.
        if (!suffix.empty() && ci->UserAgent != "agent" + suffix) torn++;
        // Writers only raise Transfers, so a value below the default can never be right.
        if (ci->Transfers < NewConfig().Transfers) torn++;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; w++) {
    writers.emplace_back([w] {
      for (int i = 0; i < kWrites; i++) {
        // Each writer has its own range of numbers, so no two edits write the same text: writer 2
        // at i = 5 uses 2 * 300 + 5 = 605. The 40 extra characters push the string onto the heap,
        // where a race would touch freed or half-written memory.
        const std::string n = std::to_string(w * kWrites + i) + std::string(40, 'x');  // not in place
        {
          ConfigEdit edit = EditConfig();
          edit->Suffix = n;
          edit->UserAgent = "agent" + n;
          // A read and a write in one: two edits that started from the same value would lose a
          // step, which the total at the end would show.
          edit->Transfers++;
        }
      }
    });
  }
  // Writers are joined before stop is set, so the readers keep checking during the whole run of
  // writes.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  // With the default of 4 this is 4 + 4 * 300 = 1204.
  EXPECT_EQ(GetConfig()->Transfers, NewConfig().Transfers + kWriters * kWrites);  // no edit lost
  SetConfig(saved);
}

TEST(Hooks, DefaultsAndReplacement) {
  auto [value, found] = ConfigFileGet("remote", "type");
  EXPECT_EQ(value, "");
  EXPECT_FALSE(found);

  Error err = ConfigFileSet("remote", "type", "local");
  // ASSERT, because the next line reads the message of the error.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no config file set handler");

  CountError(errors::New("ignored by default"));

  // The hooks are plain variables holding functions, so the defaults are kept here to be put back.
  ConfigFileGetFunc saved_get = ConfigFileGet;
  CountErrorFunc saved_count = CountError;
  ConfigFileGet = [](const std::string& section, const std::string& key) {
    return std::pair<std::string, bool>{section + "." + key, true};
  };
  int counted = 0;
  CountError = [&](const Error&) { counted++; };
  auto [v2, f2] = ConfigFileGet("s", "k");
  CountError(errors::New("x"));
  // Restored before the checks, and needed because the CountError lambda refers to the local
  // counted, which is gone once the test returns.
  ConfigFileGet = saved_get;
  CountError = saved_count;
  EXPECT_EQ(v2, "s.k");
  EXPECT_TRUE(f2);
  EXPECT_EQ(counted, 1);
}

// Returns a fixed result from Close and counts the calls, so a test can tell that closing happened
// exactly once.
class FakeCloser {
 public:
  explicit FakeCloser(Error result) : result_(std::move(result)) {}
  Error Close() {
    closed++;
    return result_;
  }
  int closed = 0;

 private:
  Error result_;
};

TEST(CheckClose, KeepsTheFirstError) {
  Error earlier = errors::New("read failed");
  Error close_err = errors::New("close failed");
  struct Case {
    const char* name;
    Error before;
    Error close;
    Error want;
  } cases[] = {
      {"both fine", Error(), Error(), Error()},
      {"close fails", Error(), close_err, close_err},
      {"earlier error, close fine", earlier, Error(), earlier},
      {"earlier error, close fails too", earlier, close_err, earlier},
  };
  for (const Case& c : cases) {
    FakeCloser closer(c.close);
    // err goes in holding the earlier error. CheckClose may fill it only when it is empty.
    Error err = c.before;
    CheckClose(closer, &err);
    EXPECT_EQ(closer.closed, 1) << c.name;
    EXPECT_TRUE(err == c.want) << c.name << ": got " << err.Message();
  }
  FakeCloser closer(close_err);
  // With nowhere to store the error, Close must still be called.
  CheckClose(closer, nullptr);
  EXPECT_EQ(closer.closed, 1);
}

// Sets an environment variable for the life of the object, restoring the old state after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The text is copied, because the pointer from getenv may stop being valid once the variable
    // is changed. A variable that was not set leaves old_ empty, which the destructor tells apart
    // from one set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

// Only a "~" that is the whole text or stands before the first "/" means the home directory. An
// unset variable becomes empty text, and a name without braces ends at the first character that
// cannot belong to it, so "$ZX_TEST_VAR.pem" gives "val.pem".
TEST(ShellExpand, HomeAndVariables) {
  ScopedEnv home("HOME", "/home/tester");
  ScopedEnv unset("ZX_TEST_UNSET_VAR", nullptr);
  ScopedEnv set("ZX_TEST_VAR", "val");
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", ""},
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~/a//b", "/home/tester/a/b"},
      {"~/.ssh/id_rsa", "/home/tester/.ssh/id_rsa"},
      {"~alice/x", "~alice/x"},
      {"a/~/b", "a/~/b"},
      {"$HOME/x", "/home/tester/x"},
      {"${ZX_TEST_UNSET_VAR}y", "y"},
      {"$ZX_TEST_UNSET_VAR/y", "/y"},
      {"${ZX_TEST_VAR}.pem", "val.pem"},
      {"$ZX_TEST_VAR.pem", "val.pem"},
      {"~/$ZX_TEST_VAR", "/home/tester/val"},
      // Dollar signs that do not start a variable name stay.
      {"cost$", "cost$"},
      {"a$ b", "a$ b"},
      {"${unclosed", "${unclosed"},
      {"${}", "${}"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShellExpand(c.in), c.want) << c.in;
  // The variables alone: a leading "~" stays.
  EXPECT_EQ(ExpandEnv("~/$ZX_TEST_VAR/${ZX_TEST_VAR}x/$"), "~/val/valx/$");
}

TEST(ShellExpand, HomeDirectoryCleaned) {
  // The doubled and the trailing slash come from HOME itself, so the joined path has to be cleaned
  // as a whole, not just the part after "~".
  ScopedEnv home("HOME", "/home//tester/");
  EXPECT_EQ(ShellExpand("~/x"), "/home/tester/x");
}

}  // namespace
}  // namespace zorvex::fs

/*
 * Runs the command frame against scripted bodies and checks log lines, attempt counts and exit
 * statuses. Outcomes that return to the caller are tested in this process, mostly with LogCapture;
 * those that end the process run in a death-test child, whose exit status and standard error are
 * what the parent can match. Flags, configuration and statistics are global to the process, so the
 * fixture resets them before each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/cmd_internal.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/atexit/atexit.h"

namespace zorvex::cmd {
namespace {

using ::testing::AllOf;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Log lines written while it lives.
class LogCapture {
 public:
  // The printer holds this object's address, so the destructor must put the old one back before
  // the object is gone.
  LogCapture() {
    old_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back({level, std::string(text)});
    });
  }
  ~LogCapture() { fs::SetLogPrint(old_); }
  // Gives a copy taken under the lock, since a ticker thread may log meanwhile; without a level it
  // returns every line.
  Strings Texts(std::optional<fs::LogLevel> level = std::nullopt) {
    std::lock_guard<std::mutex> l(mu_);
    Strings out;
    for (const auto& [lv, text] : lines_) {
      if (!level || lv == *level) out.push_back(text);
    }
    return out;
  }

 private:
  fs::LogPrintFunc old_;
  std::mutex mu_;
  std::vector<std::pair<fs::LogLevel, std::string>> lines_;
};

class Frame : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threadsafe style starts the test binary afresh for a death test and runs the test again
    // up to that statement, so code above an EXPECT_EXIT runs in the child too.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FrameFlags& ff = frameFlags();
    *ff.retries = 3;
    *ff.retries_sleep = 0ns;
    *ff.stats = 0ns;
    fs::SetConfig(fs::NewConfig());
    // Run judges an attempt by these counters, so errors left by an earlier test would make a
    // success look like a failure.
    accounting::GlobalStats()->ResetCounters();
  }
  command::Command cmd_{{.Use = "test"}};
};

// A body that counts its calls and whose n-th call (from 1) returns errs[n-1] (none past the end),
// counting that error in the global statistics first when `count` is set.
struct Body {
  std::vector<Error> errs;
  int calls = 0;
  Error operator()() {
    calls++;
    // A death-test child counts in its own memory, so calls stays unchanged in the parent; this
    // line shows it the attempts instead.
    std::fprintf(stderr, "attempt %d\n", calls);
    return calls <= static_cast<int>(errs.size()) ? errs[calls - 1] : Error();
  }
};

TEST_F(Frame, RetryableFailureThenSuccess) {
  LogCapture logs;
  Body body{.errs = {fserrors::RetryErrorText("temporary glitch")}};
  cmd::Run(true, false, cmd_, [&] { return body(); });
  EXPECT_EQ(body.calls, 2);
  // Both lines are logged at error level, the success too, and no others may appear there.
  EXPECT_THAT(logs.Texts(fs::LogLevelError),
              ::testing::ElementsAre("Attempt 1/3 failed with 1 errors and: temporary glitch", "Attempt 2/3 succeeded"));
  // The counters were reset between the attempts, so the first failure leaves no trace.
  EXPECT_FALSE(accounting::GlobalStats()->Errored());
}

TEST_F(Frame, RetryAfterTimeIsWaitedFor) {
  LogCapture logs;
  Body body{.errs = {fserrors::NewErrorRetryAfter(300ms)}};
  auto start = std::chrono::steady_clock::now();
  cmd::Run(true, false, cmd_, [&] { return body(); });
  // The error is made before start is read, so the measured wait may be a little below 300ms;
  // 250ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_EQ(body.calls, 2);
  Strings notices = logs.Texts(fs::LogLevelNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_THAT(notices[0], ::testing::MatchesRegex("Received retry after error - sleeping until "
                                                  "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+[-+Z].* \\([0-9.]+ms\\)"));
}

// Without the retry switch, a success is just a success, and a count below 1 still runs the body.
TEST_F(Frame, SuccessRunsTheBodyOnceWhateverTheRetryCount) {
  // With 3 the loop stops after the first success; 1, 0 and -2 all come to one try, as Run takes
  // the larger of the count and 1.
  for (int retries : {3, 1, 0, -2}) {
    *frameFlags().retries = retries;
    Body body;
    cmd::Run(true, false, cmd_, [&] { return body(); });
    EXPECT_EQ(body.calls, 1) << "retries " << retries;
  }
}

TEST_F(Frame, StatisticsAreLoggedWhileRunningAndAtTheEnd) {
  fs::EditConfig()->LogLevel = fs::LogLevelInfo;
  *frameFlags().stats = 50ms;
  LogCapture logs;
  // The body runs until two ticks have been logged, however late a loaded machine runs the ticker.
  cmd::Run(false, true, cmd_, [&] {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    // The deadline keeps a dead ticker from hanging the test; the count check after the run then
    // fails.
    while (logs.Texts(fs::LogLevelInfo).size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return Error();
  });
  const size_t n = logs.Texts(fs::LogLevelInfo).size();
  EXPECT_GE(n, 3u);  // at least two ticks and the final statistics
  EXPECT_THAT(logs.Texts(fs::LogLevelInfo).back(), HasSubstr("Elapsed time:"));
  // 120ms covers two intervals of 50ms, so a ticker still alive would add a line.
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(logs.Texts(fs::LogLevelInfo).size(), n) << "the ticker stopped with the command";
}

TEST_F(Frame, StatisticsOffPrintNothing) {
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  LogCapture logs;
  // With interval 0 StartStats hands back a function that does nothing, called here at once.
  StartStats()();
  // Asking for statistics isn't enough: with interval 0 and no errors the final log is skipped
  // too.
  cmd::Run(false, true, cmd_, [] { return Error(); });
  for (const std::string& line : logs.Texts()) EXPECT_THAT(line, Not(HasSubstr("Elapsed time:")));
}

TEST_F(Frame, ExitStatusOfEachErrorClass) {
  // Wrapped errors must give the status of their cause, the transfer limit gives 8 although it is
  // also fatal, and errors of no special class, such as a wrong argument count, give 1.
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {Error(), 0},
      {fs::ErrorDirNotFound(), 3},
      {errors::Wrapf(errors::Wrap(fs::ErrorDirNotFound(), "listing"), "in %s", "dir"), 3},
      {errors::Wrap(fs::ErrorObjectNotFound(), "file.txt"), 4},
      {errorUncategorized(), 2},
      {accounting::ErrorMaxTransferLimit(), 8},
      {errors::Wrap(accounting::ErrorMaxTransferLimit(), "copy"), 8},
      {errors::Wrap(errors::Errno(ECONNRESET), "read"), 5},
      {fserrors::NoRetryError(errors::New("quota exceeded")), 6},
      {fserrors::FatalError(errors::New("bad credentials")), 7},
      {errors::New("something else"), 1},
      {errorNotEnoughArguments(), 1},
      {errorCommandNotFound(), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(exitCode(c.err), c.want) << c.err.Message();
}

TEST_F(Frame, FatalErrorIsNotRetried) {
  // The transfer limit stops the retry loop as a fatal error yet has its own status, 8; the plain
  // fatal error below ends with 7.
  Body body{.errs = {errors::Wrap(accounting::ErrorMaxTransferLimit(), "copying file")}};
  EXPECT_EXIT(cmd::Run(true, false, cmd_, [&] { return body(); }), ExitedWithCode(8),
              AllOf(HasSubstr("attempt 1\n"), Not(HasSubstr("attempt 2")),
                    HasSubstr("Fatal error received - not attempting retries"),
                    HasSubstr("Failed to test: copying file: Max transfer limit reached as set by --max-transfer")));
  Body other{.errs = {fserrors::FatalError(errors::New("bad credentials"))}};
  EXPECT_EXIT(cmd::Run(true, false, cmd_, [&] { return other(); }), ExitedWithCode(7),
              AllOf(Not(HasSubstr("attempt 2")), HasSubstr("Failed to test: bad credentials")));
}

TEST_F(Frame, NoRetryErrorIsNotRetried) {
  Body body{.errs = {fserrors::NoRetryError(errors::New("quota exceeded"))}};
  EXPECT_EXIT(cmd::Run(true, false, cmd_, [&] { return body(); }), ExitedWithCode(6),
              AllOf(Not(HasSubstr("attempt 2")), HasSubstr("Can't retry this error - not attempting retries"),
                    HasSubstr("Failed to test: quota exceeded")));
}

// Errors counted by the work's own tasks fail the command even when the body returns nil.
TEST_F(Frame, ErrorsCountedByWorkersFailTheCommand) {
  // The last counted error decides: the missing directory gives 3, where the first one, a missing
  // object, would give 4.
  auto body = [] {
    accounting::GlobalStats()->Error(errors::Wrap(fs::ErrorObjectNotFound(), "a.txt"));
    accounting::GlobalStats()->Error(errors::Wrap(fs::ErrorDirNotFound(), "listing sub"));
    return Error();
  };
  EXPECT_EXIT(cmd::Run(false, false, cmd_, body), ExitedWithCode(3),
              HasSubstr("Failed to test with 2 errors: last error was: listing sub: directory not found"));
}

TEST_F(Frame, RetriesSleepBetweenAttemptsButNotAfterTheLast) {
  *frameFlags().retries = 2;
  // Long enough that a second sleep after the last attempt cannot hide in the time a loaded
  // machine takes to start and end the child (a sanitized child, with ctest -j).
  *frameFlags().retries_sleep = 4s;
  // Plain errors count as retryable, and the reset between attempts keeps the count at 1 in both
  // messages.
  Body body{.errs = {errors::New("boom"), errors::New("boom again")}};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(cmd::Run(true, false, cmd_, [&] { return body(); }), ExitedWithCode(1),
              AllOf(HasSubstr("Attempt 1/2 failed with 1 errors and: boom\n"),
                    HasSubstr("Attempt 2/2 failed with 1 errors and: boom again\n"),
                    HasSubstr("Failed to test: boom again\n")));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4s);
  // One sleep takes 4s and two would take 8s, so the bound lies just under the second.
  EXPECT_LT(took, 7900ms);
}

// A retry count below 1 makes one attempt, not none: a failure is reported as one.
TEST_F(Frame, RetriesBelowOneStillTriesOnce) {
  *frameFlags().retries = 0;
  Body body{.errs = {errors::New("boom")}};
  EXPECT_EXIT(cmd::Run(true, false, cmd_, [&] { return body(); }), ExitedWithCode(1),
              AllOf(HasSubstr("attempt 1\n"), Not(HasSubstr("attempt 2")), HasSubstr("Failed to test: boom")));
}

TEST_F(Frame, ArgumentCountOutsideTheBounds) {
  // The command's name is the first word of Use, which is why the messages say copy.
  command::Command c{{.Use = "copy source:path dest:path",
                      .Short = "Copy files",
                      .Run = [](command::Command&, const Strings&) {}}};
  EXPECT_EXIT(CheckArgs(2, 2, c, {"a"}), ExitedWithCode(1),
              AllOf(HasSubstr("Usage:\n  copy source:path dest:path [flags]\n"),
                    HasSubstr("Command copy needs 2 arguments minimum: you provided 1 non flag arguments: [\"a\"]\n")));
  EXPECT_EXIT(CheckArgs(1, 2, c, {"a", "b", "c d"}), ExitedWithCode(1),
              HasSubstr("Command copy needs 2 arguments maximum: you provided 3 non flag arguments: "
                        "[\"a\" \"b\" \"c d\"]\n"));
  CheckArgs(1, 2, c, {"a", "b"});  // within the bounds: nothing happens
}

// The exit handlers run before the process ends with a status.
TEST_F(Frame, ResolveExitCodeRunsTheExitHandlers) {
  // The handler is registered inside the statement, so it exists in the child alone. Status 4
  // shows that the error still decides the status once handlers have run.
  EXPECT_EXIT(
      {
        atexit::Register([] { std::fprintf(stderr, "handler ran\n"); });
        resolveExitCode(errors::Wrap(fs::ErrorObjectNotFound(), "x"));
      },
      ExitedWithCode(4), HasSubstr("handler ran"));
}

}  // namespace
}  // namespace zorvex::cmd

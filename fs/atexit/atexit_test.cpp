/*
 * Runs the exit handlers through the whole life of a child process and checks how that process
 * ends. A child registers handlers that print a word with Say, then calls Run, sends itself a
 * signal, or does both. The parent compares the exit status and the child's stderr, where Lines
 * counts the printed words. Exit ends a child on the normal path, while WaitToBeEnded stands where
 * a signal is expected to do the ending.
 */
#include "fs/atexit/atexit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "fs/config_info.h"

// Every scenario runs in a child process (death tests in the "threadsafe" style re-run the test
// binary for each), since the handlers run only once per process and signals end the process.
namespace zorvex::atexit {
namespace {

using namespace std::chrono_literals;
using testing::AllOf;
using testing::HasSubstr;
using testing::Not;

// Writes straight to descriptor 2 because death tests match only the child's stderr. With no stdio
// buffer in between, the text is already out when a signal or _Exit ends the process.
void Say(std::string_view s) {
  std::string line = std::string(s) + "\n";
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

// Matches output in which `word` stands on exactly `n` lines of its own.
testing::Matcher<const std::string&> Lines(std::string word, int n) {
  // The newline and the line-start check keep a word inside a longer line from counting: in
  // "one\ntwo one\n" the search for "one" hits positions 0 and 8, but a space precedes the second,
  // so the count is 1.
  return testing::Truly([word, n](const std::string& out) {
    int count = 0;
    std::string needle = word + "\n";
    for (size_t pos = 0; (pos = out.find(needle, pos)) != std::string::npos; pos += needle.size()) {
      if (pos == 0 || out[pos - 1] == '\n') count++;
    }
    return count == n;
  });
}

// _Exit runs no static destructors and need not flush stdio, hence the explicit fflush first.
[[noreturn]] void Exit(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
}

// Ten seconds far outlasts the 300 ms handlers. If no signal ends the process, status 99 matches
// no expectation, so the test fails instead of hanging.
[[noreturn]] void WaitToBeEnded() {
  std::this_thread::sleep_for(10s);
  Say("still alive");
  Exit(99);
}

class AtexitDeathTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The re-run child passes through SetUp too, so the level holds there; the INFO lines about
    // the signal are part of the expected output.
    fs::EditConfig()->LogLevel = fs::LogLevelInfo;
  }
};

// Status 7 proves that Run returned to its caller. "late" stays unprinted because the second Run
// finds the handlers already run.
TEST_F(AtexitDeathTest, RunRunsEachRegistrationOnce) {
  EXPECT_EXIT(
      {
        auto twice = [] { Say("twice"); };
        FnHandle a = Register(twice);
        FnHandle b = Register(twice);
        if (a == b) Say("same handle");
        FnHandle gone = Register([] { Say("unregistered"); });
        Unregister(gone);
        Unregister(gone);
        Unregister(FnHandle());
        Register([] { throw std::runtime_error("boom"); });
        Register([] { Say("after throw"); });
        atexit::Run();
        Register([] { Say("late"); });
        atexit::Run();
        Exit(7);
      },
      testing::ExitedWithCode(7),
      AllOf(Lines("twice", 2), Lines("after throw", 1), HasSubstr("ERROR : Exit handler failed: boom"),
            Not(HasSubstr("same handle")), Not(HasSubstr("unregistered")), Not(HasSubstr("late"))));
}

TEST_F(AtexitDeathTest, HandlersMayRegisterAndUnregister) {
  // Without re-entrance this would hang on the handler set's lock.
  EXPECT_EXIT(
      {
        static FnHandle second;
        Register([] {
          Say("first");
          // Works because Run goes through the handlers in registration order: `second` is
          // assigned before Run starts and its handler has not had its turn yet.
          Unregister(second);
          // Joins the live list only, while Run walks a copy taken before the first handler
          // started.
          Register([] { Say("registered while running"); });
          atexit::Run();
        });
        second = Register([] { Say("second"); });
        atexit::Run();
        Say("done");
        Exit(0);
      },
      testing::ExitedWithCode(0),
      AllOf(Lines("first", 1), Lines("done", 1), Not(HasSubstr("second")),
            Not(HasSubstr("registered while running"))));
}

// The expected statuses are 128 + 15 = 143 for SIGTERM and 128 + 2 = 130 for SIGINT. Each row
// needs its own child, as the zero-status flag is process-wide.
TEST_F(AtexitDeathTest, SignalRunsHandlersAndExits) {
  struct Case {
    int sig;
    bool zero;
    int status;
    const char* name;
  } cases[] = {
      {SIGTERM, false, 143, "terminated"},
      {SIGINT, false, 130, "interrupt"},
      {SIGINT, true, 0, "interrupt"},
      {SIGTERM, true, 0, "terminated"},
  };
  for (const auto& c : cases) {
    EXPECT_EXIT(
        {
          SetSignalExitStatusZero(c.zero);
          Register([] { Say("one"); });
          Register([] { Say("two"); });
          ::kill(::getpid(), c.sig);
          WaitToBeEnded();
        },
        testing::ExitedWithCode(c.status),
        AllOf(HasSubstr(std::string("INFO  : Signal received: ") + c.name), Lines("one", 1), Lines("two", 1),
              HasSubstr("INFO  : Exiting..."), Not(HasSubstr("still alive"))))
        << c.sig << " zero=" << c.zero;
  }
}

// The waiting thread reads one byte from the pipe and then runs the handlers, so the later signals
// only add bytes nobody reads. The status stays that of the first signal, 130.
TEST_F(AtexitDeathTest, LaterSignalsDoNotInterruptTheHandlers) {
  EXPECT_EXIT(
      {
        Register([] {
          Say("started");
          std::this_thread::sleep_for(300ms);
          Say("finished");
        });
        ::kill(::getpid(), SIGINT);
        std::this_thread::sleep_for(50ms);
        ::kill(::getpid(), SIGTERM);
        ::kill(::getpid(), SIGINT);
        WaitToBeEnded();
      },
      testing::ExitedWithCode(130), AllOf(Lines("started", 1), Lines("finished", 1)));
}

TEST_F(AtexitDeathTest, SignalStatusWinsOverNormalExit) {
  // A signal arrives while the command's normal exit runs the handlers: they run once, and the
  // exit status still says the run was interrupted.
  EXPECT_EXIT(
      {
        Register([] {
          Say("handler");
          std::this_thread::sleep_for(300ms);
        });
        std::thread([] {
          // Lands inside the handler's 300 ms sleep. The signal thread then waits for the handler
          // lock, and the main thread, on leaving it, sees the received signal and pauses for
          // good.
          std::this_thread::sleep_for(50ms);
          ::kill(::getpid(), SIGTERM);
        }).detach();
        atexit::Run();
        Say("normal exit");
        Exit(0);
      },
      testing::ExitedWithCode(143), AllOf(Lines("handler", 1), Not(HasSubstr("normal exit"))));
  // The normal exit comes while the signal's handlers run.
  EXPECT_EXIT(
      {
        Register([] {
          Say("handler");
          // Keeps the signal thread inside Run when the main thread calls it 50 ms later; that
          // call waits for the lock, finds the handlers already run and never returns.
          std::this_thread::sleep_for(300ms);
        });
        ::kill(::getpid(), SIGTERM);
        std::this_thread::sleep_for(50ms);
        atexit::Run();
        Say("normal exit");
        Exit(0);
      },
      testing::ExitedWithCode(143), AllOf(Lines("handler", 1), Not(HasSubstr("normal exit"))));
}

// Death by the signal itself, rather than an exit with 128 + its number, shows that the default
// disposition is in force.
TEST_F(AtexitDeathTest, IgnoreSignalsRestoresTheDefault) {
  // Before the first Register: catching never starts.
  EXPECT_EXIT(
      {
        IgnoreSignals();
        Register([] { Say("ran"); });
        ::kill(::getpid(), SIGINT);
        WaitToBeEnded();
      },
      testing::KilledBySignal(SIGINT), AllOf(Not(HasSubstr("ran")), Not(HasSubstr("Signal received"))));
  // After it: catching stops and the waiting thread ends without running anything.
  EXPECT_EXIT(
      {
        Register([] { Say("ran"); });
        IgnoreSignals();
        std::this_thread::sleep_for(50ms);
        ::kill(::getpid(), SIGTERM);
        WaitToBeEnded();
      },
      testing::KilledBySignal(SIGTERM), AllOf(Not(HasSubstr("ran")), Not(HasSubstr("Signal received"))));
}

}  // namespace
}  // namespace zorvex::atexit

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/cmd_internal.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/log/logsetup/logsetup.h"
#include "lib/flags/flag_set.h"

namespace zorvex::cmd {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

const std::string kUp = "\x1b[A";
const std::string kErase = "\x1b[2K";
const std::string kStart = "\x1b[0G";

// What a terminal shows after it was sent some bytes: the rows of text (trailing empty rows left
// out) and where the cursor is. Knows the three sequences the display uses, and treats a line feed
// as a new line starting at the first column, as a terminal does for a program's output.
class Screen {
 public:
  void Feed(std::string_view s) {
    for (size_t i = 0; i < s.size(); i++) {
      const std::string_view rest = s.substr(i);
      if (rest.starts_with(kUp)) {
        if (row_ > 0) row_--;
        i += kUp.size() - 1;
      } else if (rest.starts_with(kErase)) {
        rows_[row_].clear();
        i += kErase.size() - 1;
      } else if (rest.starts_with(kStart)) {
        col_ = 0;
        i += kStart.size() - 1;
      } else if (s[i] == '\x1b') {
        ADD_FAILURE() << "unknown control sequence at " << i << " in " << ::testing::PrintToString(std::string(s));
      } else if (s[i] == '\n') {
        row_++;
        col_ = 0;
        if (row_ == rows_.size()) rows_.emplace_back();
      } else {
        std::string& r = rows_[row_];
        if (r.size() < col_) r.resize(col_, ' ');
        if (col_ < r.size()) {
          r[col_] = s[i];
        } else {
          r += s[i];
        }
        col_++;
      }
    }
  }
  Strings Rows() const {
    Strings out = rows_;
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
  }
  size_t row() const { return row_; }
  size_t col() const { return col_; }

 private:
  Strings rows_{""};
  size_t row_ = 0;
  size_t col_ = 0;
};

// The lines of a statistics text as the block shows them.
Strings BlockLines(std::string text) {
  const size_t b = text.find_first_not_of(" \t\n");
  text = b == std::string::npos ? "" : text.substr(b, text.find_last_not_of(" \t\n") - b + 1);
  Strings out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return out;
    start = nl + 1;
  }
}

// A file the display draws on; what it holds so far.
class Output {
 public:
  Output() {
    char path[] = "/tmp/zorvex-progress-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
  }
  ~Output() { ::close(fd_); }
  int fd() const { return fd_; }
  std::string Read() const {
    std::string out;
    char buf[4096];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, off);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }

 private:
  int fd_ = -1;
};

// Log lines that reach the hook in force before the display started.
class LogCapture {
 public:
  LogCapture() {
    old_ = fs::SetLogPrint([this](fs::LogLevel, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      texts_.emplace_back(text);
    });
  }
  ~LogCapture() { fs::SetLogPrint(old_); }
  Strings Texts() {
    std::lock_guard<std::mutex> l(mu_);
    return texts_;
  }

 private:
  fs::LogPrintFunc old_;
  std::mutex mu_;
  Strings texts_;
};

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    fs::SetConfig(fs::NewConfig());
    logsetup::Opt() = logsetup::Options();
    accounting::GlobalStats()->ResetCounters();
  }
  void TearDown() override { logsetup::Opt() = logsetup::Options(); }
};

TEST_F(Progress, RedrawBytes) {
  const std::string stats =
      "\nTransferred:  1 / 2, 50%, a line past the edge\nErrors:       0\nElapsed time: 2s\n";
  const std::string block = "Transferred:  1 / 2, 50%\nErrors:       0\nElapsed time: 2s";
  struct Case {
    const char* name;
    std::string stats;
    std::string log;
    int width;
    int lines_before;
    std::string want;
    int lines_after;
  } cases[] = {
      {"first draw", stats, "", 24, 0, kErase + kStart + block, 3},
      {"redraw in place", stats, "  \n", 24, 3, kErase + kUp + kErase + kUp + kErase + kStart + block, 3},
      {"log line above", stats, "2024-05-06 07:08:09 NOTICE: a.txt: Copied (new)\n", 24, 3,
       "\n" + kUp + kErase + kUp + kErase + kUp + kErase + kStart + kErase +
           "2024-05-06 07:08:09 NOTICE: a.txt: Copied (new)\n" + block,
       3},
      {"block shrinks to one line", "   1.5k / 3 kBytes, 50%, ETA 1s\n", "", 80, 3,
       kErase + kUp + kErase + kUp + kErase + kStart + "1.5k / 3 kBytes, 50%, ETA 1s", 1},
      {"no cut inside a character", "Transferring: \xc3\xbc.txt", "", 15, 1, kErase + kStart + "Transferring: ", 1},
      {"cut exactly after a character", "Transferring: \xc3\xbc.txt", "", 16, 1,
       kErase + kStart + "Transferring: \xc3\xbc", 1},
  };
  for (Case& c : cases) {
    int lines = c.lines_before;
    EXPECT_EQ(progressRedraw(c.stats, c.log, c.width, lines), c.want) << c.name;
    EXPECT_EQ(lines, c.lines_after) << c.name;
  }
}

// A sequence of redraws, as a terminal shows it: log lines pile up above a block that always
// shows the latest statistics, whatever the sizes of the blocks before.
TEST_F(Progress, RedrawsLeaveNoStaleLines) {
  const std::string five = "s1\ns2\ns3\ns4\ns5";
  const std::string seven = "t1\nt2\nt3\nt4\nt5\nt6\nt7";
  Screen screen;
  int lines = 0;
  screen.Feed(progressRedraw(five, "", 80, lines));
  screen.Feed(progressRedraw(five, "log one", 80, lines));
  EXPECT_THAT(screen.Rows(), ElementsAre("log one", "s1", "s2", "s3", "s4", "s5"));
  screen.Feed(progressRedraw(seven, "", 80, lines));
  screen.Feed(progressRedraw(seven, "log two", 80, lines));
  screen.Feed(progressRedraw("u1\nu2", "log three", 80, lines));
  screen.Feed(progressRedraw("u1\nu2", "", 80, lines));
  EXPECT_THAT(screen.Rows(), ElementsAre("log one", "log two", "log three", "u1", "u2"));
  EXPECT_EQ(screen.row(), 4u);
  EXPECT_EQ(screen.col(), 2u);
}

TEST_F(Progress, TerminalWidth) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(terminalWidth(p[1]), 80);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(terminalWidth(-1), 80);

  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminals here";
  const int tty = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(tty, 0);
  struct winsize ws {};
  ws.ws_row = 40;
  ws.ws_col = 132;
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(terminalWidth(tty), 132);
  ws.ws_col = 0;  // a terminal that does not know its size
  ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &ws), 0);
  EXPECT_EQ(terminalWidth(tty), 80);
  ::close(tty);
  ::close(master);
}

// While the display runs, log lines land above the block instead of in the previous log output;
// the block follows the statistics as they grow and shrink; stopping draws the final block, ends it
// with a line feed and gives the log output back.
TEST_F(Progress, LogLinesAboveTheBlockUntilStopped) {
  LogCapture before;
  Output out;
  accounting::StatsInfoPtr stats = accounting::GlobalStats();
  stats->Error(errors::New("an earlier failure"));

  StopFunc stop = startProgressOn(out.fd());
  fs::Logf("a.txt", "Copied (new)");
  accounting::TransferPtr tr = stats->NewTransferRemoteSize("b.txt", 1000);
  fs::Errorf(nullptr, "Something went wrong:\nsecond line");
  fs::Infof(nullptr, "not shown at NOTICE");
  tr->Done(Error());
  stop();
  stop();  // a second call does nothing
  fs::Logf(nullptr, "after the display");

  const std::string bytes = out.Read();
  EXPECT_THAT(bytes, Not(HasSubstr("after the display")));
  EXPECT_THAT(bytes, HasSubstr("b.txt")) << "the block showed the transfer while it ran";
  Screen screen;
  screen.Feed(bytes);
  Strings rows = screen.Rows();
  const Strings block = BlockLines(stats->String());
  ASSERT_EQ(block.size(), 5u);
  EXPECT_EQ(block[1], "Errors:                 1 (retrying may help)");
  ASSERT_EQ(rows.size(), 3 + block.size()) << ::testing::PrintToString(rows);
  EXPECT_THAT(rows[0], MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} NOTICE: a\\.txt: Copied \\(new\\)"));
  EXPECT_THAT(rows[1], MatchesRegex("[-0-9]{10} [:0-9]{8} ERROR : Something went wrong:"));
  EXPECT_EQ(rows[2], "second line");
  EXPECT_EQ(Strings(rows.begin() + 3, rows.end()), block);
  EXPECT_EQ(screen.row(), rows.size()) << "a line feed after the final block";
  EXPECT_EQ(screen.col(), 0u);
  EXPECT_EQ(bytes.back(), '\n');

  EXPECT_THAT(before.Texts(), ElementsAre("after the display"));
}

// With a log file or the system log, log lines keep going there; only the ticks and the end draw.
TEST_F(Progress, RedirectedLoggingBypassesTheDisplay) {
  for (bool syslog : {false, true}) {
    logsetup::Opt() = logsetup::Options();
    if (syslog) {
      logsetup::Opt().Syslog = true;
    } else {
      logsetup::Opt().File = "/var/log/zorvex-test.log";
    }
    LogCapture before;
    Output out;
    StopFunc stop = startProgressOn(out.fd());
    fs::Logf(nullptr, "to the log");
    stop();
    EXPECT_THAT(before.Texts(), ElementsAre("to the log"));
    Screen screen;
    screen.Feed(out.Read());
    EXPECT_EQ(screen.Rows(), BlockLines(accounting::GlobalStats()->String())) << "syslog " << syslog;
  }
}

// How many redraws the display makes in the given time.
int RedrawsIn(std::chrono::milliseconds d) {
  Output out;
  StopFunc stop = startProgressOn(out.fd());
  std::this_thread::sleep_for(d);
  stop();
  const std::string bytes = out.Read();
  int n = 0;
  for (size_t at = bytes.find(kStart); at != std::string::npos; at = bytes.find(kStart, at + 1)) n++;
  return n;
}

// The redraw interval is --stats only when it was given on the command line; else 500ms. Each case
// runs in a process of its own, where the flags are fresh.
TEST_F(Progress, RedrawInterval) {
  EXPECT_EXIT(
      {
        ::setenv("ZORVEX_STATS", "40ms", 1);
        const bool from_env = *frameFlags().stats == 40ms && !ShowStats();
        std::fprintf(stderr, "from_env=%d redraws=%d\n", from_env, RedrawsIn(300ms));
        std::exit(0);
      },
      ExitedWithCode(0), HasSubstr("from_env=1 redraws=1\n"));  // only the final block
  EXPECT_EXIT(
      {
        frameFlags();
        const bool ok = !flags::CommandLine().Set("stats", "40ms") && ShowStats();
        std::fprintf(stderr, "given=%d redraws=%d\n", ok, RedrawsIn(300ms));
        std::exit(0);
      },
      ExitedWithCode(0), ContainsRegex("given=1 redraws=([4-9]|1[0-9])\n"));
}

// Run shows the display on standard output instead of logging the statistics.
TEST_F(Progress, RunShowsTheDisplay) {
  EXPECT_EXIT(
      {
        ::dup2(2, 1);
        fs::EditConfig()->Progress = true;
        fs::EditConfig()->LogLevel = fs::LogLevelInfo;
        command::Command c{{.Use = "test"}};
        cmd::Run(false, true, c, [] {
          fs::Logf(nullptr, "working");
          return Error();
        });
        std::exit(0);
      },
      ExitedWithCode(0),
      AllOf(ContainsRegex("\x1b\\[2K[-0-9]{10} [:0-9]{8} NOTICE: working\n"),
            HasSubstr(kErase + kStart + "Transferred:"), HasSubstr("Elapsed time:")));
}

}  // namespace
}  // namespace zorvex::cmd

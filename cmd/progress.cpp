// The live progress display of --progress: the statistics block redrawn in place at the bottom of
// the terminal, with log lines printed above it.
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "cmd/cmd.h"
#include "cmd/cmd_internal.h"
#include "fs/accounting/stats.h"
#include "fs/log.h"
#include "fs/log/logsetup/logsetup.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strings/strings.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::cmd {
namespace {

constexpr std::string_view kCursorUp = "\x1b[A";
constexpr std::string_view kEraseLine = "\x1b[2K";
constexpr std::string_view kMoveToStart = "\x1b[0G";

constexpr int kDefaultWidth = 80;
constexpr std::chrono::milliseconds kDefaultInterval{500};

// At most width bytes of line, never ending inside a UTF-8 sequence: a character cut in half would
// show as garbage at the right edge.
std::string_view CutToWidth(std::string_view line, size_t width) {
  if (line.size() <= width) return line;
  size_t n = width;
  while (n > 0 && (static_cast<unsigned char>(line[n]) & 0xC0) == 0x80) n--;
  return line.substr(0, n);
}

// The whole redraw goes out in one write, so a terminal never shows half a block.
void WriteAll(int fd, std::string_view s) {
  // Keep the order with whatever the program already wrote through stdio.
  if (fd == STDOUT_FILENO) std::fflush(stdout);
  while (!s.empty()) {
    const ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere to report a failing terminal; the command goes on
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The display's shared state; the lock serialises every redraw.
struct ProgressState {
  std::mutex mu;
  int lines_drawn = 0;
  int fd = STDOUT_FILENO;
  // The group shown, taken when the display starts. Holding it spares each redraw the lookup in the
  // table of groups, whose lock may be held by a thread that is logging.
  accounting::StatsInfoPtr stats;
  // Whether a display is running; once it is stopped, log lines that were already on their way
  // through the hook go to the previous hook instead of drawing below the final block.
  bool active = false;
};

ProgressState& State() {
  static ProgressState* s = new ProgressState();
  return *s;
}

void PrintProgressLocked(ProgressState& st, std::string_view log_text) {
  const accounting::StatsInfoPtr stats = st.stats ? st.stats : accounting::GlobalStats();
  const std::string out = progressRedraw(stats->String(), log_text, terminalWidth(st.fd), st.lines_drawn);
  WriteAll(st.fd, out);
}

// The redraw interval: --stats when it was given on the command line and is positive.
std::chrono::nanoseconds ProgressInterval() {
  const std::chrono::nanoseconds stats = *frameFlags().stats;
  if (ShowStats() && stats > std::chrono::nanoseconds(0)) return stats;
  return kDefaultInterval;
}

}  // namespace

int terminalWidth(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return kDefaultWidth;
}

std::string progressRedraw(std::string_view stats, std::string_view log_text, int width, int& lines_drawn) {
  stats = strings::TrimSpace(stats);
  log_text = strings::TrimSpace(log_text);
  std::string out;
  out.reserve(stats.size() + log_text.size() + 16 * static_cast<size_t>(lines_drawn + 4));
  if (!log_text.empty()) {
    // Room for the block to move down one line.
    out += '\n';
    out += kCursorUp;
  }
  for (int i = 0; i < lines_drawn - 1; i++) {
    out += kEraseLine;
    out += kCursorUp;
  }
  out += kEraseLine;
  out += kMoveToStart;
  if (!log_text.empty()) {
    out += kEraseLine;
    out += log_text;
    out += '\n';
  }
  const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
  lines_drawn = 0;
  size_t start = 0;
  for (;;) {
    const size_t nl = stats.find('\n', start);
    const std::string_view piece = stats.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (lines_drawn > 0) out += '\n';
    out += CutToWidth(piece, w);
    lines_drawn++;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

void printProgress(std::string_view log_text) {
  ProgressState& st = State();
  std::lock_guard<std::mutex> lock(st.mu);
  PrintProgressLocked(st, log_text);
}

StopFunc startProgressOn(int fd) {
  ProgressState& st = State();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    st.fd = fd;
    st.lines_drawn = 0;
    st.stats = accounting::GlobalStats();
    st.active = true;
  }

  struct Task {
    bool hooked = false;
    bool stopped = false;
    fs::LogPrintFunc saved;
    Ticker ticker;  // the redraws, on the executor's timer
  };
  auto task = std::make_shared<Task>();
  task->saved = fs::GetLogPrint();
  if (!logsetup::Redirected()) {
    task->hooked = true;
    fs::LogPrintFunc saved = task->saved;
    fs::SetLogPrint(fs::LogPrintFunc(
        [saved](fs::LogLevel level, std::string_view text, const std::source_location& caller) {
          ProgressState& st = State();
          {
            std::lock_guard<std::mutex> lock(st.mu);
            if (st.active) {
              const std::string line = gofmt::Sprintf("%s %-6s: %s", Time::Now().Format("%Y-%m-%d %H:%M:%S"),
                                                      level.String(), text);
              PrintProgressLocked(st, line);
              return;
            }
          }
          if (saved) {
            saved(level, text, caller);
          } else {
            fs::DefaultLogPrint(level, text, caller);
          }
        }));
  }

  const std::chrono::nanoseconds interval = ProgressInterval();
  // A tick that comes late (a stalled terminal) is not made up for with a burst of redraws: the
  // next one comes an interval after it.
  if (!task->ticker.Start(std::chrono::duration_cast<Executor::Clock::duration>(interval),
                          [] { printProgress(""); })) {
    fs::Errorf(nullptr, "Failed to start the progress timer");
  }
  return [task] {
    if (task->stopped) return;
    task->stopped = true;
    task->ticker.Stop();
    ProgressState& st = State();
    {
      std::lock_guard<std::mutex> lock(st.mu);
      PrintProgressLocked(st, "");
      WriteAll(st.fd, "\n");
      st.lines_drawn = 0;
      st.active = false;
      st.stats.reset();
    }
    if (task->hooked) fs::SetLogPrint(task->saved);
  };
}

StopFunc startProgress() { return startProgressOn(STDOUT_FILENO); }

}  // namespace zorvex::cmd

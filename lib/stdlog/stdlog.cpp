/*
 * Builds each line as header, message and newline, and hands it to the current output. Flags,
 * prefix and output sit in one process-wide State behind one mutex; the setters change it, and
 * OutputLine holds that mutex from reading the clock to the end of the write, so lines of several
 * threads do not mix. FatalLine goes the same way and then ends the process.
 */
#include "lib/stdlog/stdlog.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "lib/timeutil/timeutil.h"

namespace zorvex::stdlog {
namespace {

struct State {
  std::mutex mu;
  int flags = kStdFlags;
  std::string prefix;
  std::function<void(std::string_view)> out;
};

// Allocated once and not freed, so code that logs from static destructors or late threads still
// finds a live mutex.
State& S() {
  static State* s = new State();
  return *s;
}

// write may take only part of the line, so the loop goes on with the rest; on an error or a zero
// result the remainder is dropped.
void WriteFd(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

// The caller holds s.mu.
std::string HeaderLocked(const State& s, const std::source_location* caller = nullptr) {
  std::string h;
  if (!(s.flags & kMsgPrefix)) h += s.prefix;
  if (s.flags & (kDate | kTime | kMicroseconds)) {
    Time now = Time::Now();
    if (s.flags & kUTC) now = now.UTC();
    Time::Civil c = now.Fields();
    if (s.flags & kDate) h += fmt::format("{:04d}/{:02d}/{:02d} ", c.year, c.month, c.day);
    if (s.flags & (kTime | kMicroseconds)) {
      h += fmt::format("{:02d}:{:02d}:{:02d}", c.hour, c.minute, c.second);
      // Integer division cuts to whole microseconds: 1234567 ns gives .001234.
      if (s.flags & kMicroseconds) h += fmt::format(".{:06d}", now.Nanosecond() / 1000);
      h += ' ';
    }
  }
  if (caller != nullptr && (s.flags & (kLongFile | kShortFile))) {
    std::string_view file = caller->file_name();
    if (s.flags & kShortFile) {
      if (size_t slash = file.rfind('/'); slash != std::string_view::npos) file.remove_prefix(slash + 1);
    }
    h += fmt::format("{}:{}: ", file, caller->line());
  }
  if (s.flags & kMsgPrefix) h += s.prefix;
  return h;
}

void OutputLine(std::string_view message, const std::source_location* caller) {
  State& s = S();
  std::lock_guard<std::mutex> l(s.mu);
  std::string line = HeaderLocked(s, caller);
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  // Runs with the mutex held: an output function that calls back into this package would block on
  // it.
  if (s.out) s.out(line);
  else WriteFd(2, line);
}

}  // namespace

void SetFlags(int flags) {
  std::lock_guard<std::mutex> l(S().mu);
  S().flags = flags;
}

int GetFlags() {
  std::lock_guard<std::mutex> l(S().mu);
  return S().flags;
}

void SetPrefix(std::string prefix) {
  std::lock_guard<std::mutex> l(S().mu);
  S().prefix = std::move(prefix);
}

void SetOutput(std::function<void(std::string_view)> out) {
  std::lock_guard<std::mutex> l(S().mu);
  S().out = std::move(out);
}

std::function<void(std::string_view)> GetOutput() {
  std::lock_guard<std::mutex> l(S().mu);
  if (S().out) return S().out;
  return [](std::string_view line) { WriteFd(2, line); };
}

void SetOutputFd(int fd) {
  SetOutput([fd](std::string_view line) { WriteFd(fd, line); });
}

std::string Header() {
  std::lock_guard<std::mutex> l(S().mu);
  return HeaderLocked(S());
}

void Output(std::string_view message) { OutputLine(message, nullptr); }

void OutputAt(std::string_view message, const std::source_location& caller) { OutputLine(message, &caller); }

void FatalLine(std::string_view message) {
  Output(message);
  std::exit(1);
}

}  // namespace zorvex::stdlog

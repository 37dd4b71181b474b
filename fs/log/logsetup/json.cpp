// Log lines as JSON objects.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "fs/config_info.h"
#include "fs/log/logsetup/logsetup.h"
#include "fs/log/logsetup/logsetup_internal.h"

namespace zorvex::logsetup {
namespace {

// The index is the rank that severityRank returns and InitJSONLogging compares, so the order runs
// from most to least severe, and moving an entry changes which lines are dropped.
constexpr std::string_view kSeverities[] = {"panic", "fatal", "error", "warning", "info", "debug"};

void WriteLine(std::string_view line) {
  // The mutex is heap-allocated and left undeleted, so a thread still logging during process exit
  // finds it usable. It is held through the whole loop, which keeps the pieces of a partly written
  // line together.
  static std::mutex* mu = new std::mutex();
  std::lock_guard<std::mutex> l(*mu);
  while (!line.empty()) {
    ssize_t n = ::write(2, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int severityRank(std::string_view severity) {
  for (size_t i = 0; i < std::size(kSeverities); i++) {
    if (kSeverities[i] == severity) return static_cast<int>(i);
  }
  return static_cast<int>(std::size(kSeverities));
}

std::vector<std::string_view> CallerHook::Levels() const {
  return std::vector<std::string_view>(std::begin(kSeverities), std::end(kSeverities));
}

void CallerHook::Fire(const fs::LogJSONEntry& entry, jsonw::Json& fields) const {
  const char* file = entry.caller.file_name();
  fields[Field] = findCaller(file != nullptr ? file : "", entry.caller.line());
}

std::string findCaller(std::string_view path, uint_least32_t line) {
  // With "/copy.cpp" the last slash is at 0, and last - 1 would wrap round to npos, find the same
  // slash again and cut it off; the last > 0 test keeps that path whole.
  if (size_t last = path.rfind('/'); last != std::string_view::npos && last > 0) {
    if (size_t second = path.rfind('/', last - 1); second != std::string_view::npos) path.remove_prefix(second + 1);
  }
  return fmt::format("{}:{}", path, line);
}

std::string jsonTime(const Time& t) {
  Time::Civil c = t.Fields();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  // Digits below a microsecond are cut: 120000000 ns gives 120000, trimmed to "12". The non-zero
  // test guarantees that the trimming loop meets a digit to stop at.
  if (int micros = t.Nanosecond() / 1000; micros != 0) {
    std::string frac = fmt::format("{:06d}", micros);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  int offset = t.Offset();
  char sign = offset < 0 ? '-' : '+';
  offset = std::abs(offset) / 60;
  out += fmt::format("{}{:02d}:{:02d}", sign, offset / 60, offset % 60);
  return out;
}

std::string jsonLine(const fs::LogJSONEntry& entry, const Time& t) {
  jsonw::Json fields = jsonw::Json::object();
  fields["level"] = std::string(entry.severity);
  fields["msg"] = std::string(entry.message);
  if (entry.has_object) {
    fields["object"] = std::string(entry.object);
    fields["objectType"] = std::string(entry.object_type);
  }
  CallerHook().Fire(entry, fields);
  fields["time"] = jsonTime(t);
  Result<std::string> text = jsonw::Marshal(fields);
  if (!text.ok()) return std::string();
  std::string line = std::move(text).value();
  line += '\n';
  return line;
}

void InitJSONLogging() {
  // The threshold is fixed here, so a later change of LogLevel needs another call to take effect.
  // At info it is 4, which passes ranks 0 to 4 and drops debug at 5.
  const int threshold = severityRank(fs::JSONSeverity(std::min<fs::LogLevel>(fs::GetConfig()->LogLevel, fs::LogLevelDebug)));
  fs::SetLogJSON([threshold](const fs::LogJSONEntry& entry) {
    if (severityRank(entry.severity) > threshold) return;
    WriteLine(jsonLine(entry, Time::Now()));
  });
}

}  // namespace zorvex::logsetup

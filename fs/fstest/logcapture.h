#pragma once
// Tests only: every log line the program writes while a LogCapture lives, with the threshold at
// DEBUG; the previous printer and threshold come back when it goes.
//
//   fstest::LogCapture logs;
//   ... EXPECT_TRUE(logs.Has("Connected to")); EXPECT_EQ(logs.Text().find(secret), npos);
//
// Thread-safety: lines may be logged from any task while a test reads them.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/config_info.h"
#include "fs/log.h"

namespace zorvex::fstest {

class LogCapture {
 public:
  LogCapture() : saved_level_(fs::GetConfig()->LogLevel) {
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    saved_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back({level.String(), std::string(text)});
    });
  }
  ~LogCapture() {
    fs::SetLogPrint(saved_);
    fs::EditConfig()->LogLevel = saved_level_;
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each line as "LEVEL text".
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const Line& line : lines_) out.push_back(line.level + " " + line.text);
    return out;
  }
  // Whether a line ("LEVEL text") holds part.
  bool Has(std::string_view part) {
    for (const std::string& line : Lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Every line as "LEVEL text", each ended by "\n".
  std::string All() {
    std::string s;
    for (const std::string& line : Lines()) s += line + "\n";
    return s;
  }
  // The texts alone, each ended by "\n".
  std::string Text() {
    std::lock_guard<std::mutex> l(mu_);
    std::string s;
    for (const Line& line : lines_) s += line.text + "\n";
    return s;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }

 private:
  struct Line {
    std::string level, text;
  };
  fs::LogLevel saved_level_;
  fs::LogPrintFunc saved_;
  std::mutex mu_;
  std::vector<Line> lines_;
};

}  // namespace zorvex::fstest

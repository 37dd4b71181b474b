#pragma once
// Small fakes shared by the package's tests.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/accounting/clock_internal.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/types.h"
#include "lib/io/io.h"

namespace zorvex::accounting::testing {

// A stream of `size` bytes (byte i is i % 251), given at most `chunk` bytes per read. With
// `fail` set, the read that reaches the end returns that error together with its bytes instead
// of ErrEOF.
class FakeSource : public io::ReadCloser {
 public:
  explicit FakeSource(int64_t size, size_t chunk = SIZE_MAX) : size_(size), chunk_(chunk) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (pos_ >= size_) return {0, fail_ ? fail_ : io::ErrEOF()};
    size_t n = std::min({p.size(), chunk_, static_cast<size_t>(size_ - pos_)});
    for (size_t i = 0; i < n; i++) p[i] = static_cast<std::byte>((pos_ + static_cast<int64_t>(i)) % 251);
    pos_ += static_cast<int64_t>(n);
    if (pos_ >= size_ && fail_) return {n, fail_};
    return {n, Error()};
  }
  Error Close() override {
    closes++;
    return close_err_;
  }
  void FailWith(Error err) { fail_ = std::move(err); }
  void CloseFailsWith(Error err) { close_err_ = std::move(err); }

  std::atomic<int> closes{0};

 private:
  int64_t size_;
  size_t chunk_;
  int64_t pos_ = 0;
  Error fail_;
  Error close_err_;
};

// Reads r to its end with a buffer of `buf` bytes; returns the bytes and the final error (none
// for a clean end).
inline std::pair<std::string, Error> Drain(io::Reader& r, size_t buf = 64 * 1024) {
  std::string out;
  std::vector<std::byte> b(buf);
  for (;;) {
    io::IoResult res = r.Read(b);
    out.append(reinterpret_cast<const char*>(b.data()), res.n);
    if (res.err == io::ErrEOF()) return {out, Error()};
    if (res.err) return {out, res.err};
  }
}

// A directory entry with only a path and a size.
class FakeEntry : public fs::DirEntry {
 public:
  FakeEntry(std::string remote, int64_t size) : remote_(std::move(remote)), size_(size) {}
  Time ModTime(const Context&) override { return Time(); }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return size_; }
  std::string String() const override { return remote_; }

 private:
  std::string remote_;
  int64_t size_;
};

// Keeps every log line (level and text) while it lives, with the threshold at DEBUG; restores
// the global settings and the clock when it goes.
class Sandbox {
 public:
  Sandbox() : saved_config_(*fs::GetConfig()) {
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    saved_print_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(level, std::string(text));
    });
  }
  ~Sandbox() {
    fs::SetLogPrint(saved_print_);
    SetNowForTest(nullptr);
    fs::SetConfig(saved_config_);
  }
  std::vector<std::pair<fs::LogLevel, std::string>> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Whether some line at level reads exactly text.
  bool Logged(fs::LogLevel level, const std::string& text) {
    for (const auto& [lv, t] : Lines()) {
      if (lv == level && t == text) return true;
    }
    return false;
  }

 private:
  fs::ConfigInfo saved_config_;
  fs::LogPrintFunc saved_print_;
  std::mutex mu_;
  std::vector<std::pair<fs::LogLevel, std::string>> lines_;
};

// A clock that stands still until moved: install with SetNowForTest(&FixedClock::Now).
struct FixedClock {
  static inline std::atomic<int64_t> unix_nanos{1700000000LL * 1000000000LL};
  static Time Now() { return Time::UnixNano(unix_nanos.load()).In(0); }
  static void Set(int64_t seconds) { unix_nanos.store((1700000000LL + seconds) * 1000000000LL); }
  static void Advance(std::chrono::nanoseconds d) { unix_nanos.fetch_add(d.count()); }
};

inline std::span<std::byte> Buf(std::vector<std::byte>& b) { return b; }

}  // namespace zorvex::accounting::testing

#pragma once
// The standard line logger: one line per call, "2006/01/02 15:04:05 message", written whole under a
// lock to the current output (standard error until SetOutput). Start-up failures go through Fatalf,
// which writes the line and ends the process with exit status 1.
// Thread-safety: every function may be called from any thread.
#include <cstdio>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "lib/gofmt/gofmt.h"

namespace zorvex::stdlog {

enum Flags : int {
  kDate = 1,          // 2009/01/23
  kTime = 2,          // 01:23:23
  kMicroseconds = 4,  // 01:23:23.123123 (with kTime)
  kLongFile = 8,      // /full/path/file.cpp:23: (for lines written with OutputAt)
  kShortFile = 16,    // file.cpp:23: (wins over kLongFile)
  kUTC = 32,          // date and time in UTC
  kMsgPrefix = 64,    // prefix goes before the message instead of the line
  kStdFlags = kDate | kTime,
};

void SetFlags(int flags);
int GetFlags();
void SetPrefix(std::string prefix);
// Lines go to this function (which receives the whole line with its final newline). The default
// writes to standard error.
void SetOutput(std::function<void(std::string_view)> out);
// The function lines go to now (one writing to standard error when SetOutput was not called), so
// that a caller can add a destination and later put the previous one back.
std::function<void(std::string_view)> GetOutput();
// Lines go to an open file descriptor (standard error is 2).
void SetOutputFd(int fd);

// Writes one line: header, message, and a newline if the message lacks one.
void Output(std::string_view message);
// The same, naming caller as the source position when kLongFile or kShortFile is set.
void OutputAt(std::string_view message, const std::source_location& caller);

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Output(gofmt::Sprintf(format, args...));
}

// Writes the line and exits with status 1.
[[noreturn]] void FatalLine(std::string_view message);
template <class... A>
[[noreturn]] void Fatalf(std::string_view format, const A&... args) {
  FatalLine(gofmt::Sprintf(format, args...));
}

// The header for the current flags at this moment (used by loggers that format their own lines).
std::string Header();

}  // namespace zorvex::stdlog

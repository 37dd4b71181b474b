// Reading answers and passwords from the user.
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include "fs/config/config.h"
#include "fs/config/config_internal.h"
#include "fs/atexit/atexit.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"

namespace zorvex::config {

void wipe(std::string& s);

namespace {

// Descriptor that GetPassword writes its prompts to, standard error unless changed; atomic because
// it is read and set without a lock.
std::atomic<int> prompt_fd{2};

// The replaceable line reader. A null fn means DefaultReadLine; mu guards the pointer only, not
// the call through it.
struct ReadLineHook {
  std::mutex mu;
  std::shared_ptr<const ReadLineFunc> fn;
};

ReadLineHook& RL() {
  // Never deleted, so it can still be used while static objects are being destroyed.
  static ReadLineHook* h = new ReadLineHook();
  return *h;
}

// Repeats after partial writes and interrupted calls. Any other failure drops the rest silently.
void WriteFd(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

void Stdout(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

void Stderr(std::string_view s) {
  // Flushing first keeps text still buffered for standard output ahead of this message.
  std::fflush(stdout);
  WriteFd(2, s);
}

// Reads standard input up to and including the next line feed, one byte at a time, so that
// nothing after the line is taken from other readers of the descriptor. The line feed is not
// returned. At the end of input the text read so far is returned with ErrEOF.
Error ReadRawLine(std::string& line) {
  for (;;) {
    char c;
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errno(errno);
    }
    if (n == 0) return io::ErrEOF();
    if (c == '\n') return {};
    line += c;
  }
}

std::string DefaultReadLine() {
  std::string line;
  if (Error err = ReadRawLine(line)) stdlog::Fatalf("Failed to read line: %v", err);
  std::string trimmed(strings::TrimUnicodeSpace(line));
  // The line may be a password, since ReadPassword comes here when standard input is not a
  // terminal.
  wipe(line);
  return trimmed;
}

// Reads a line from the terminal on standard input with echo off. The terminal's settings come
// back on return, and also when the process is interrupted meanwhile.
Result<std::string> ReadNoEcho() {
  struct termios old_state;
  if (::tcgetattr(0, &old_state) != 0) return errors::Errno(errno);
  struct termios state = old_state;
  state.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // The terminal keeps handling line editing and the interrupt key, and ICRNL turns the Enter
  // key's carriage return into the line feed that ReadRawLine stops at.
  state.c_lflag |= ICANON | ISIG;
  state.c_iflag |= ICRNL;
  if (::tcsetattr(0, TCSANOW, &state) != 0) return errors::Errno(errno);
  // old_state is captured by value, so the handler does not depend on this stack frame.
  atexit::FnHandle restore = atexit::Register([old_state] { ::tcsetattr(0, TCSANOW, &old_state); });
  std::string line;
  Error err = ReadRawLine(line);
  ::tcsetattr(0, TCSANOW, &old_state);
  // Unregistered only after the settings are back, so an interrupt between the two steps still
  // restores them.
  atexit::Unregister(restore);
  // Text cut off by the end of input counts as a line: "abc" without a line feed gives "abc",
  // while no text at all gives the error.
  if (err && !(err == io::ErrEOF() && !line.empty())) {
    wipe(line);
    return err;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int PasswordPromptOutput() { return prompt_fd.load(); }
void SetPasswordPromptOutput(int fd) { prompt_fd.store(fd); }

std::string ReadLine() {
  std::shared_ptr<const ReadLineFunc> fn;
  {
    // Only the pointer is copied under the lock. The function then runs unlocked, so it may call
    // SetReadLine itself, and the copy keeps it alive if it is replaced meanwhile.
    std::lock_guard<std::mutex> l(RL().mu);
    fn = RL().fn;
  }
  return fn ? (*fn)() : DefaultReadLine();
}

// Returns the reader it replaces so that a caller can put it back. An empty function stands for
// the default reader, both as argument and as result.
ReadLineFunc SetReadLine(ReadLineFunc f) {
  auto next = f ? std::make_shared<const ReadLineFunc>(std::move(f)) : nullptr;
  std::shared_ptr<const ReadLineFunc> prev;
  {
    std::lock_guard<std::mutex> l(RL().mu);
    prev = std::exchange(RL().fn, std::move(next));
  }
  return prev ? *prev : ReadLineFunc();
}

// On a terminal this bypasses the ReadLine hook and keeps surrounding blanks; otherwise it goes
// through ReadLine, whose default trims them.
std::string ReadPassword() {
  if (!::isatty(0)) return ReadLine();
  Result<std::string> line = ReadNoEcho();
  if (!line.ok()) stdlog::Fatalf("Failed to read password: %v", line.error());
  // The user's Enter was not echoed, so the line is ended here.
  Stderr("\n");
  return std::move(line).value();
}

// Asks until checkPassword accepts. The result is the text checkPassword returns, not the raw
// input, which is wiped on each round.
std::string GetPassword(std::string_view prompt) {
  std::string text(prompt);
  text += '\n';
  WriteFd(PasswordPromptOutput(), text);
  for (;;) {
    WriteFd(PasswordPromptOutput(), "password:");
    std::string password = ReadPassword();
    Result<std::string> checked = checkPassword(password);
    wipe(password);
    if (checked.ok()) return std::move(checked).value();
    Stderr(gofmt::Sprintf("Bad password: %v\n", checked.error()));
  }
}

// Repeats both questions until the answers agree. Wiping the returned copy is left to the caller,
// as changeConfigPassword does.
std::string ChangePassword(std::string_view what) {
  for (;;) {
    std::string a = GetPassword(gofmt::Sprintf("Enter %s password:", what));
    std::string b = GetPassword(gofmt::Sprintf("Confirm %s password:", what));
    if (a == b) {
      wipe(b);
      return a;
    }
    wipe(a);
    wipe(b);
    Stdout("Passwords do not match!\n");
  }
}

// Does nothing when a key is already set; otherwise asks again until setConfigPassword succeeds.
void getConfigPassword(std::string_view prompt) {
  if (hasConfigKey()) return;
  for (;;) {
    std::string password = GetPassword(prompt);
    Error err = setConfigPassword(password);
    wipe(password);
    if (!err) return;
    Stderr(gofmt::Sprintf("Error: %v\n", err));
  }
}

// Unlike getConfigPassword, reports a failure once and does not ask again.
void changeConfigPassword() {
  std::string password = ChangePassword("NEW configuration");
  Error err = setConfigPassword(password);
  wipe(password);
  if (err) Stdout(gofmt::Sprintf("Failed to set config password: %v\n", err));
}

}  // namespace zorvex::config

#pragma once
// Fixtures shared by the local backend's tests: temporary directories, files, captured log lines,
// and running a check without root's privileges.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backend/local/local.h"
#include "backend/local/local_internal.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::local::testing {

// A new directory under base (the system's temporary directory by default), removed with
// everything in it when the object goes.
class TempDir : public testutil::TempDir {
 public:
  explicit TempDir(const std::string& base = "") : testutil::TempDir("local-test", 0700, base) {}
};

// Writes content to path (making its directories); false on failure.
inline bool WriteFile(const std::string& path, const std::string& content) {
  if (MkdirAll(ParentDir(path))) return false;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  return ::close(fd) == 0 && ok;
}

inline std::string ReadFileText(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "<missing>";
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// Captures the log lines (as "LEVEL text") while it lives, and turns on DEBUG lines when asked.
class LogCapture {
 public:
  explicit LogCapture(fs::LogLevel level = fs::LogLevelNotice) : old_level_(fs::GetConfig()->LogLevel) {
    fs::EditConfig()->LogLevel = level;
    old_ = fs::SetLogPrint([this](fs::LogLevel lvl, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back(lvl.String() + " " + std::string(text));
    });
  }
  ~LogCapture() {
    fs::SetLogPrint(old_);
    fs::EditConfig()->LogLevel = old_level_;
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // The number of lines that hold text.
  int Count(std::string_view text) const {
    int n = 0;
    for (const std::string& line : Lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() const {
    std::string out;
    for (const std::string& line : Lines()) out += line + "\n";
    return out;
  }

 private:
  fs::LogLevel old_level_;
  fs::LogPrintFunc old_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Runs check as an unprivileged user, so permission bits apply: directly when the process is not
// root, else in a forked child that has dropped to uid/gid 65534. check returns "" when all is
// well, else what went wrong; that text is returned (or why the child failed).
inline std::string RunUnprivileged(const std::function<std::string()>& check) {
  if (::geteuid() != 0) return check();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      result = "could not drop privileges";
    } else {
      result = check();
    }
    if (!result.empty()) (void)!::write(fds[1], result.data(), result.size());
    ::close(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " (child ended abnormally)";
  return out;
}

}  // namespace zorvex::backend::local::testing

/*
 * Turns the logging options into the process's log destination. AddFlags binds the flags to the
 * shared object returned by Opt, and InitLogging later reads it: header flags first, then the log
 * file, which also takes over descriptor 2, then the system log. Set-up errors end the process
 * through the standard line logger, so where the message lands depends on how far the steps have
 * got. The system log branch looks up the facility and probes the socket before it replaces the
 * outputs of both the line logger and the log calls.
 */
#include "fs/log/logsetup/logsetup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "fs/config/config.h"
#include "fs/config/flags/flags.h"
#include "fs/log/logsetup/logsetup_internal.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::logsetup {
namespace {

Error PathErr(std::string op, std::string path, int code) {
  return errors::NewPathError(std::move(op), std::move(path), errors::Errno(code));
}

// Points standard error at the log file, keeping a duplicate of the old one for password prompts.
void RedirectStderr(int log_fd) {
  // The lower bound of 3 keeps the duplicate off the standard descriptors, and close-on-exec keeps
  // it from programs started later. It must be taken before dup2, which closes the old descriptor
  // 2.
  int saved = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (saved < 0) stdlog::Fatalf("Failed to duplicate stderr: %v", errors::Errno(errno));
  config::SetPasswordPromptOutput(saved);
  if (::dup2(log_fd, 2) < 0) stdlog::Fatalf("Failed to redirect stderr to file: %v", errors::Errno(errno));
}

void StartSyslog() {
  const std::string& name = Opt().SyslogFacility;
  std::optional<int> facility = syslogFacility(name);
  if (!facility) stdlog::Fatalf("Unknown syslog facility %q - man syslog for list", name);
  // The C library's client reports nothing when no logger listens, and would drop every line.
  if (Error err = probeSyslog(_PATH_LOG)) stdlog::Fatalf("Failed to start syslog: %v", err);
  // openlog keeps the pointer: the tag lives for the rest of the process.
  static std::string* tag = new std::string(program_invocation_short_name);
  ::openlog(tag->c_str(), LOG_PID | LOG_NDELAY, *facility);
  stdlog::SetFlags(0);
  stdlog::SetOutput([](std::string_view line) {
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    ::syslog(LOG_NOTICE, "%.*s", static_cast<int>(line.size()), line.data());
  });
  fs::SetLogPrint(syslogLogPrint([](int severity, std::string_view text) {
    ::syslog(severity, "%.*s", static_cast<int>(text.size()), text.data());
  }));
}

}  // namespace

Options& Opt() {
  static Options* o = new Options();
  return *o;
}

void AddFlags(flags::FlagSet* fs) {
  Options& o = Opt();
  envflags::StringVarP(fs, &o.File, "log-file", "", o.File, "Log everything to this file");
  envflags::StringVarP(fs, &o.Format, "log-format", "", o.Format, "Comma separated list of log format options");
  envflags::BoolVarP(fs, &o.Syslog, "syslog", "", o.Syslog, "Use Syslog for logging");
  envflags::StringVarP(fs, &o.SyslogFacility, "syslog-facility", "", o.SyslogFacility,
                       "Facility for syslog, eg KERN,USER,...");
}

int parseLogFormat(std::string_view format) {
  // The added commas make a word match whole and at either end: "date,time" becomes ",date,time,",
  // where ",date," is found, while ",update," doesn't contain it.
  std::string text = "," + std::string(format) + ",";
  auto has = [&](std::string_view word) { return text.find("," + std::string(word) + ",") != std::string::npos; };
  int flags = 0;
  if (has("date")) flags |= stdlog::kDate;
  if (has("time")) flags |= stdlog::kTime;
  if (has("microseconds")) flags |= stdlog::kMicroseconds;
  if (has("longfile")) flags |= stdlog::kLongFile;
  if (has("shortfile")) flags |= stdlog::kShortFile;
  if (has("UTC")) flags |= stdlog::kUTC;
  return flags;
}

std::optional<int> syslogFacility(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kFacilities[] = {
      {"KERN", LOG_KERN}, {"USER", LOG_USER},     {"MAIL", LOG_MAIL},         {"DAEMON", LOG_DAEMON},
      {"AUTH", LOG_AUTH}, {"SYSLOG", LOG_SYSLOG}, {"LPR", LOG_LPR},           {"NEWS", LOG_NEWS},
      {"UUCP", LOG_UUCP}, {"CRON", LOG_CRON},     {"AUTHPRIV", LOG_AUTHPRIV}, {"FTP", LOG_FTP},
  };
  for (const auto& [n, v] : kFacilities) {
    if (n == name) return v;
  }
  return std::nullopt;
}

Error probeSyslog(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path and its terminating zero must both fit in sun_path, hence >= here and + 1 in the
  // copy.
  if (path.size() >= sizeof(addr.sun_path)) return PathErr("dial", path, ENAMETOOLONG);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int first_errno = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      if (first_errno == 0) first_errno = errno;
      continue;
    }
    int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    // Saved at once because close may overwrite errno.
    int e = errno;
    ::close(fd);
    if (rc == 0) return {};
    // The datagram attempt comes first, so its error is the one reported when both types fail.
    if (first_errno == 0) first_errno = e;
  }
  return PathErr("dial", path, first_errno);
}

fs::LogPrintFunc syslogLogPrint(SyslogWriteFunc write) {
  return [write = std::move(write)](fs::LogLevel level, std::string_view text, const std::source_location&) {
    // Going through uint8_t leaves a value from 0 to 255, so the single upper test below is enough
    // to keep severities within 0 to 7.
    int severity = static_cast<int>(static_cast<uint8_t>(level));
    if (severity > 7) return;
    write(severity, text);
  };
}

void InitLogging() {
  Options& o = Opt();
  stdlog::SetFlags(parseLogFormat(o.Format));
  if (!o.File.empty()) {
    int fd = ::open(o.File.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) stdlog::Fatalf("Failed to open log file: %v", PathErr("open", o.File, errno));
    // O_APPEND already sends each write to the end of the file, so a failed seek is reported
    // without stopping start-up.
    if (::lseek(fd, 0, SEEK_END) < 0) {
      fs::Errorf(nullptr, "Failed to seek log file to end: %v", PathErr("seek", o.File, errno));
    }
    // Set before RedirectStderr so that its fatal messages go to the log file.
    stdlog::SetOutputFd(fd);
    RedirectStderr(fd);
  }
  if (o.Syslog) {
    if (!o.File.empty()) stdlog::Fatalf("Can't use --syslog and --log-file together");
    StartSyslog();
  }
}

// Reads the options, not what InitLogging did, so the answer changes as soon as they are set.
bool Redirected() { return Opt().Syslog || !Opt().File.empty(); }

}  // namespace zorvex::logsetup

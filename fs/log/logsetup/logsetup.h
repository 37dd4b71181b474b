#pragma once
// Where log lines go: standard error (the default), a log file that also takes standard error
// over, the system log, or JSON lines on standard error.
//
// Start-up order: AddFlags before the command line is parsed; InitLogging once after parsing and
// before anything else is set up; InitJSONLogging from the flag step when --use-json-log is on.
// Misconfiguration ends the process with exit status 1 after one line through the standard line
// logger (as configured at that moment: into the log file once it is open, into the system log
// once it is started), never through the log calls:
//   "Failed to open log file: %v"            "Failed to duplicate stderr: %v"
//   "Failed to redirect stderr to file: %v"  "Can't use --syslog and --log-file together"
//   "Unknown syslog facility %q - man syslog for list"   "Failed to start syslog: %v"
//
// Thread-safety: AddFlags, InitLogging and InitJSONLogging run once on the main thread before any
// worker starts. Afterwards the standard line logger, the system-log writer and the JSON writer
// each write whole lines under a lock of their own, from any thread. Redirected may be called from
// any thread after InitLogging.
#include <string>
#include <string_view>
#include <vector>

#include "fs/log.h"
#include "lib/flags/flag_set.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::logsetup {

// The settings of the four logging flags.
struct Options {
  std::string File;                      // --log-file: "Log everything to this file"
  std::string Format = "date,time";      // --log-format: "Comma separated list of log format options"
  bool Syslog = false;                   // --syslog: "Use Syslog for logging"
  std::string SyslogFacility = "DAEMON"; // --syslog-facility: "Facility for syslog, eg KERN,USER,..."
};

// The process-wide settings the flags are bound to.
Options& Opt();

// Registers --log-file, --log-format, --syslog and --syslog-facility on fs (each also taking its
// default from ZORVEX_LOG_FILE, ZORVEX_LOG_FORMAT, ZORVEX_SYSLOG, ZORVEX_SYSLOG_FACILITY).
void AddFlags(flags::FlagSet* fs);

// Applies the settings:
// 1. The standard line logger's header becomes exactly the words of --log-format found among
//    "date", "time", "microseconds", "longfile", "shortfile" and "UTC" (case-sensitive; others are
//    ignored; none gives no header).
// 2. With --log-file, the file is opened for appending (created with mode 0640 before the umask),
//    the standard line logger writes to it, and standard error is redirected onto it; password
//    prompts keep going to the original standard error.
// 3. With --syslog, the system log is started with the facility named by --syslog-facility ("KERN",
//    "USER", "MAIL", "DAEMON", "AUTH", "SYSLOG", "LPR", "NEWS", "UUCP", "CRON", "AUTHPRIV", "FTP")
//    and the tag of the program's base name; the standard line logger writes to it at notice
//    severity without a header, and every log line goes to it as bare text at the severity of its
//    level (EMERGENCY 0 ... DEBUG 7).
void InitLogging();

// Whether log lines go to the system log or to a log file (--syslog set or --log-file given).
bool Redirected();

// Makes log lines JSON objects, one per line on standard error (the log file when there is one):
// keys "level", "msg", "object" and "objectType" (only for a line about an object), "source" (the
// caller's path cut to its last two elements, ":" and the line), "time" (local, microseconds at
// most, "2006-01-02T15:04:05.999999-07:00"), in that order; "<", ">", "&" escaped. Entries less
// severe than the severity of GetConfig()->LogLevel at this moment are dropped.
void InitJSONLogging();

// The hook that gives every JSON entry the position of the code that made the log call.
struct CallerHook {
  std::string Field = "source";
  // Every JSON severity: the hook runs for all entries.
  std::vector<std::string_view> Levels() const;
  // Adds Field with the caller's position to fields.
  void Fire(const fs::LogJSONEntry& entry, jsonw::Json& fields) const;
};

}  // namespace zorvex::logsetup

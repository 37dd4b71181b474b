#pragma once
// The pure parts of the logging set-up, exposed for tests.
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

#include "fs/log.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::logsetup {

// The standard line logger's flags for a --log-format value.
int parseLogFormat(std::string_view format);

// The facility number of a system-log facility name, nothing for an unknown one.
std::optional<int> syslogFacility(std::string_view name);

// Whether a system logger listens on the socket at path (datagram or stream).
Error probeSyslog(const std::string& path);

// The LogPrint hook of the system log: the bare text, at the severity equal to the level's number;
// levels 8 and above write nothing.
using SyslogWriteFunc = std::function<void(int severity, std::string_view text)>;
fs::LogPrintFunc syslogLogPrint(SyslogWriteFunc write);

// "path:line" of a source position, the path cut to its last two elements (the text after the
// second slash from the end; the whole path when it has fewer slashes).
std::string findCaller(std::string_view file, uint_least32_t line);

// The "time" text of a JSON entry.
std::string jsonTime(const Time& t);

// One JSON line (with its final line feed) for an entry made at time t.
std::string jsonLine(const fs::LogJSONEntry& entry, const Time& t);

// Ranks of the JSON severities, most severe first ("panic" 0 ... "debug" 5); 6 for anything else.
int severityRank(std::string_view severity);

}  // namespace zorvex::logsetup

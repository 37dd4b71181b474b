#pragma once
// Pieces shared by the files of the command-line package.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/cmd.h"
#include "fs/option_value.h"
#include "lib/command/command.h"

namespace zorvex::fs {
struct RegInfo;
}

namespace zorvex::cmd {

// The global flags of the command line itself (profiling, statistics interval and unit, retries),
// registered on the global flag set, each with its environment default, on first use.
struct FrameFlags {
  std::string* cpuprofile;                  // --cpuprofile
  std::string* memprofile;                  // --memprofile
  std::chrono::nanoseconds* stats;          // --stats (1m; 0 disables)
  std::string* stats_unit;                  // --stats-unit ("bytes")
  int* retries;                             // --retries (3)
  std::chrono::nanoseconds* retries_sleep;  // --retries-sleep (0)
};
const FrameFlags& frameFlags();

// A list of texts as ["a" "b"].
std::string quotedList(const std::vector<std::string>& items);

// Adds the template functions and the usage layout to root, and the help commands `help`,
// `help flags`, `help backends` and `help backend` (help becomes root's help command).
void addHelpCommands(command::Command& root);

// ---- Backend help ----

// `help backends`: backendsHelp of every registered backend, on standard output.
void showBackends();
// `help backend NAME`: the option reference of the backend fs::Find gives for name (its Name, its
// Prefix or its Name without blanks), on standard output. An unknown name ends the process with
// exit status 1 after the line "didn't find backend called %q" through the standard line logger.
void showBackend(const std::string& name);

// The list of backends, one "  %-12s %s" line (prefix, description) each, between a heading and
// the hint to `zorvex help backend <name>`.
std::string backendsHelp(const std::vector<fs::RegInfo*>& backends);
// One backend's option reference in Markdown: a "### Standard Options" and a "### Advanced
// Options" section (each only when it has options), one "#### --FLAG" entry per option name (the
// first option of a name wins) with its help, config key, environment variable, type, default
// (the current value when set) and examples.
std::string backendHelp(const fs::RegInfo& info);
// A text value in double quotes, with backslash escapes for quotes, backslashes and characters
// that do not print; any other value in its own text form ("false", "8M", "5").
std::string quoteString(const fs::OptionValue& v);

// ---- The progress display ----

// The number of columns of the terminal on fd; 80 when fd is not a terminal or reports none.
int terminalWidth(int fd);

// One redraw of the progress block, as bytes for the terminal. The cursor is expected at the end
// of the block drawn before, which had lines_drawn lines (0: none). The statistics text and the
// log text are trimmed of white space first. The old block is erased line by line (ESC "[2K"
// erase, ESC "[A" up, ESC "[0G" first column); a non-empty log text is written where it began,
// with a line feed, and the new block below it, each line cut to width bytes (never inside a UTF-8
// sequence) and no line feed after the last. lines_drawn becomes the new block's line count.
std::string progressRedraw(std::string_view stats, std::string_view log_text, int width, int& lines_drawn);

// Redraws the block of the running display (the global statistics when none runs) with log_text
// above it, as one write, under the display's lock. Safe from any thread.
void printProgress(std::string_view log_text);

// startProgress drawing on fd instead of standard output. Starts the display task: a redraw at
// every tick (the --stats interval when it was given on the command line and is positive, else
// 500ms) and, unless logging is redirected to a file or the system log, every log line printed
// above the block as "2006-01-02 15:04:05 LEVEL : text" (local time, level padded to 6). The stop
// function draws the final block, writes a line feed, puts the previous log hook back and returns
// once all that is done; calling it again does nothing. One display at a time.
StopFunc startProgressOn(int fd);

}  // namespace zorvex::cmd

#pragma once
// The `touch` command: sets the modification time of a file to now (or to --timestamp), making an
// empty file when there is none (unless --no-create).
#include <string>
#include <string_view>

#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::cmd::touch {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

// The command's flags.
struct Options {
  bool notCreateNewFile = false;  // --no-create, -C
  std::string timeAsArgument;     // --timestamp, -t
};
// The values the flags are bound to (process-wide, never destroyed).
Options& Opt();

// The time a --timestamp text names, in UTC: "YYYY-MM-DDTHH:MM:SS" (exactly 19 characters) or
// "YYMMDD" (midnight; 69-99 are 1969-1999, 00-68 are 2000-2068). Errors describe the first part
// that does not fit: `parsing time "17.10.30" as "060102": cannot parse ".10.30" as "01"`,
// `parsing time "2019-13-01T00:00:00": month out of range`, `... extra text: "x"`.
Result<Time> parseTimeArgument(std::string_view text);

// Sets the modification time of file_name on f to Opt().timeAsArgument (when given) or the current
// time. A file the look-up answers with ErrorObjectNotFound() is made empty with that time, unless
// Opt().notCreateNewFile; any other look-up error is returned and nothing is written.
// Under --dry-run nothing changes: "Not setting modification time as --dry-run" or "Not creating
// as --dry-run" is logged at NOTICE on the file instead.
// Errors: the look-up's (other than not found); the --timestamp text's, wrapped "failed to parse date/time argument" (before f is
// touched); SetModTime's, wrapped "touch: couldn't set mod time"; Put's.
Error Touch(const Context& ctx, const fs::FsPtr& f, const std::string& file_name);

}  // namespace zorvex::cmd::touch

#pragma once
// The global command-line flags: every command accepts them.
//
// AddFlags registers them on the global flag set, bound to the fields of FlagConfig() (a copy of
// the settings in force made then, and to a few settings of this package that SetFlags turns into
// fields), each taking a default from its environment variable (ZORVEX_ and the flag name in upper
// case, dashes as underscores). It also registers the remote-control option block "main", which
// reads and changes the published settings (rc::ConfigOptionBlock).
//
// After the command line has been parsed (and after the logging set-up), SetFlags applies the
// flags that are not plain bindings to FlagConfig() and publishes it (fs::SetConfig), so that
// nothing but SetFlags brings parsed flags into force:
//   -v / -vv / -q          LogLevel INFO / DEBUG / ERROR ("Can't set -v and -q"; with --log-level
//                          given on the command line: "Can't set -v and --log-level",
//                          "Can't set -q and --log-level")
//   --use-json-log         the JSON logger
//   --dump-headers/-bodies the dump bits (each logs a NOTICE that it is obsolete)
//   --delete-before/-during/-after
//                          DeleteMode 1/2/3, 3 when none ("Only one of --delete-before,
//                          --delete-during or --delete-after can be used.")
//   --size-only + --ignore-size, --compare-dest + --copy-dest refused together
//   --stats-one-line-date(-format)  turn on the one-line statistics
//   --bind                 BindAddr (exactly one address)
//   --disable              DisableFeatures ("help" lists the features and exits with status 1)
//   --config               made absolute
//   --multi-thread-streams whether it was given, into MultiThreadSet
// Every failure ends the process with exit status 1 after one line through the standard line
// logger.
//
// Thread-safety: AddFlags and SetFlags run once each, on the main thread during start-up.
#include <string>

#include "fs/config_info.h"
#include "lib/errors/errors.h"
#include "lib/flags/flag_set.h"

namespace zorvex::configflags {

// Registers the option block "main" and the 69 global flags on fs (normally flags::CommandLine()).
// SetFlags later asks fs which flags were given on the command line.
void AddFlags(flags::FlagSet* fs);

// Applies the parsed flags as listed above and publishes the result as the settings in force;
// fatal on the first failing check.
void SetFlags();

// The record the global flags are bound to (parsing writes into it). Start-up only: read it on
// the main thread between parsing and SetFlags; everything else reads fs::GetConfig().
fs::ConfigInfo& FlagConfig();

// The settings of the global flags that are not fields of the global settings record.
struct FlagSettings {
  int verbose = 0;  // count of -v
  bool quiet = false;
  bool dumpHeaders = false;
  bool dumpBodies = false;
  bool deleteBefore = false;
  bool deleteDuring = false;
  bool deleteAfter = false;
  std::string bindAddr;
  std::string disableFeatures;
};
// The process-wide settings the flags write into (reset to the defaults by AddFlags).
FlagSettings& Settings();

// SetFlags without the fatal end: the first failure's message as an error (the "--disable help"
// listing included). Steps before the failing one have taken effect (and are published).
Error setFlags();

// The layout that --stats-one-line-date uses when no layout is given: year/month/day
// hours:minutes:seconds, a blank, a hyphen and a blank (strftime notation).
inline constexpr const char* kDefaultStatsOneLineDateFormat = "%Y/%m/%d %H:%M:%S - ";

}  // namespace zorvex::configflags

#pragma once
// The settings of the DLNA media server, their command-line flags and the option block "dlna".
//
//   dlnaflags::AddFlags(cmd->Flags());    // --addr, --name, --log-trace; files the block "dlna"
//   auto s = dlna::newServer(f, &dlnaflags::DLNAFlagsOpt());
//
// The JSON form (for "options/get" and "options/set") uses the field names as keys in declaration
// order.
//
// Thread-safety: start-up only; the server copies what it needs when it is made.
#include <string>
#include <string_view>

#include "fs/rc/json_form.h"
#include "lib/flags/flag_set.h"

namespace zorvex::cmd::serve::dlna::dlnaflags {

struct Options {
  std::string ListenAddr = ":7879";  // "ip:port" or ":port" of the HTTP server
  std::string FriendlyName;          // empty: "zorvex (" + host name + ")"
  bool LogTrace = false;             // dump the traffic of /rootDesc.xml and /ctl at DEBUG
};

// The defaults above.
Options DefaultOpt();

// The process-wide settings bound to the flags; never destroyed.
Options& DLNAFlagsOpt();

// Files *opt as the option block prefix + "dlna", then registers prefix + "addr", "name" and
// "log-trace", each bound to its field with the field's current value as default, no shorthand.
// *opt must live for the rest of the process.
void AddFlagsPrefix(flags::FlagSet* flag_set, std::string_view prefix, Options* opt);

// AddFlagsPrefix with no prefix for DLNAFlagsOpt().
void AddFlags(flags::FlagSet* flag_set);

}  // namespace zorvex::cmd::serve::dlna::dlnaflags

namespace zorvex::rc {
template <>
struct JSONFields<cmd::serve::dlna::dlnaflags::Options> {
  static const FieldTable<cmd::serve::dlna::dlnaflags::Options>& Table();
};
}  // namespace zorvex::rc

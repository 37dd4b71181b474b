#pragma once
// The command-line flags and the option block of the HTTP server settings.
//
//   httpflags::AddFlags(cmd_flags);                                  // --addr … --baseurl, block "http"
//   httpflags::AddFlagsPrefix(root_flags, "rc-", &rc_opt.HTTPOptions); // --rc-addr …, block "rc-http"
//
// The JSON form of httplib::Options (for "options/get" and "options/set"): the field names as
// keys in declaration order, spans of time as whole nanoseconds; BasicPass is read but never
// written, Auth is not part of it.
//
// Thread-safety: start-up only.
#include <string_view>

#include "fs/config/httpflags/options.h"
#include "fs/rc/json_form.h"
#include "lib/flags/flag_set.h"

namespace zorvex::rc {
template <>
struct JSONFields<httplib::Options> {
  static const FieldTable<httplib::Options>& Table();
};
}  // namespace zorvex::rc

namespace zorvex::httplib::httpflags {

// Registers the option block prefix + "http" for *opt, then the flags prefix + "addr",
// "server-read-timeout", "server-write-timeout", "max-header-bytes", "cert", "key", "client-ca",
// "htpasswd", "realm", "user", "pass", "baseurl", each bound to its field with the field's current
// value as default (or the value of its environment variable, ZORVEX_ADDR …), no shorthand.
// *opt must live for the rest of the process.
void AddFlagsPrefix(flags::FlagSet* flag_set, std::string_view prefix, Options* opt);

// AddFlagsPrefix with no prefix for HTTPFlagsOpt(): "--addr" … "--baseurl" and the block "http".
void AddFlags(flags::FlagSet* flag_set);

}  // namespace zorvex::httplib::httpflags

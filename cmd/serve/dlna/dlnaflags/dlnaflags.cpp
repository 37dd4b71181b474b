/*
 * Binds the DLNA settings to their option block and their command-line flags. One process-wide
 * Options object is made on first use, and AddFlags passes it to AddFlagsPrefix, which files it
 * and ties three flags to its fields.
 */
#include "cmd/serve/dlna/dlnaflags/dlnaflags.h"

#include <string>

#include "fs/config/flags/flags.h"
#include "fs/rc/options.h"

namespace zorvex::rc {

const FieldTable<cmd::serve::dlna::dlnaflags::Options>& JSONFields<cmd::serve::dlna::dlnaflags::Options>::Table() {
  using O = cmd::serve::dlna::dlnaflags::Options;
  static const auto* table = new FieldTable<O>("Options", {
      MakeField("ListenAddr", &O::ListenAddr),
      MakeField("FriendlyName", &O::FriendlyName),
      MakeField("LogTrace", &O::LogTrace),
  });
  return *table;
}

}  // namespace zorvex::rc

namespace zorvex::cmd::serve::dlna::dlnaflags {

Options DefaultOpt() { return Options{}; }

Options& DLNAFlagsOpt() {
  // Allocated once and left alive, because the flags keep pointers into it.
  static Options* opt = new Options(DefaultOpt());
  return *opt;
}

void AddFlagsPrefix(flags::FlagSet* fs, std::string_view prefix, Options* opt) {
  rc::AddOption(std::string(prefix) + "dlna", *opt);
  // Copied before the binding, so the defaults passed below do not alias the fields that the flags
  // write to.
  const Options d = *opt;
  auto name = [&](const char* n) { return std::string(prefix) + n; };
  envflags::StringVarP(fs, &opt->ListenAddr, name("addr"), "", d.ListenAddr,
                       "ip:port or :port to bind the DLNA http server to.");
  envflags::StringVarP(fs, &opt->FriendlyName, name("name"), "", d.FriendlyName, "name of DLNA server");
  envflags::BoolVarP(fs, &opt->LogTrace, name("log-trace"), "", d.LogTrace, "enable trace logging of SOAP traffic");
}

void AddFlags(flags::FlagSet* fs) { AddFlagsPrefix(fs, "", &DLNAFlagsOpt()); }

}  // namespace zorvex::cmd::serve::dlna::dlnaflags

#pragma once
// The --auth-proxy flag of the servers that make a remote per login (FTP, SFTP, WebDAV).
//
//   proxyflags::AddFlags(cmd->Flags());          // right after the VFS flags
//   if (!proxyflags::ProxyFlagsOpt().AuthProxy.empty()) proxy = proxy::New(proxyflags::ProxyFlagsOpt());
//
// Thread-safety: AddFlags and flag parsing run at start-up; afterwards the record is only read.
#include <string>

#include "lib/flags/flag_set.h"

namespace zorvex::proxy {

struct Options {
  // The command line of the program that turns a login into a backend configuration; empty means
  // no proxy.
  std::string AuthProxy;
};

// The defaults: no proxy.
inline Options DefaultOpt() { return Options{}; }

}  // namespace zorvex::proxy

namespace zorvex::proxy::proxyflags {

// The process-wide options bound to the flag; a copy of DefaultOpt at first use.
proxy::Options& ProxyFlagsOpt();

// Registers --auth-proxy on the set (its default can come from the environment, as for every flag).
void AddFlags(flags::FlagSet* flag_set);

}  // namespace zorvex::proxy::proxyflags

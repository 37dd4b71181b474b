#pragma once
// The settings record of an HTTP server (the remote-control server and the HTTP-based servers):
// what the flags of httpflags.h fill and what httplib::Server (cmd/serve/httplib) serves with. It
// lives below the servers so that the settings packages (fs/rc/rcflags) need no server code.
//
// Thread-safety: DefaultHTTPOptions may be read from any thread; HTTPFlagsOpt is start-up only.
#include <any>
#include <chrono>
#include <functional>
#include <string>

#include "lib/errors/errors.h"

namespace zorvex::httplib {

// The authentication hook: (user name, password) → a value handed to the handler under
// ContextAuthKey (an empty std::any hands nothing), or an error, which refuses the credentials.
using AuthFn = std::function<Result<std::any>(const std::string& user, const std::string& pass)>;

// The server settings. JSON form (httpflags): the field names as keys, spans of time as whole
// nanoseconds, BasicPass read but never written, Auth never.
struct Options {
  std::string ListenAddr;  // "IPaddress:Port or :Port to bind server to."
  std::string BaseURL;     // "Prefix for URLs - leave blank for root."
  std::chrono::nanoseconds ServerReadTimeout{};
  std::chrono::nanoseconds ServerWriteTimeout{};
  int MaxHeaderBytes = 0;
  std::string SslCert;   // PEM certificate, optionally followed by its chain
  std::string SslKey;    // PEM private key
  std::string ClientCA;  // PEM certificate authorities that client certificates must be issued by
  std::string HtPasswd;  // htpasswd file; none: no authentication from a file
  std::string Realm;
  std::string BasicUser;
  std::string BasicPass;
  AuthFn Auth;  // when set, the only authentication asked
};

// The defaults: ListenAddr "localhost:8080", timeouts 1 hour, MaxHeaderBytes 4096, Realm "zorvex",
// everything else empty.
const Options& DefaultHTTPOptions();
// The settings the flags without prefix fill (httpflags::AddFlags); a copy of the defaults made at
// first use. Start-up only (not locked).
Options& HTTPFlagsOpt();

}  // namespace zorvex::httplib

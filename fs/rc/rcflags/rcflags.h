#pragma once
// The settings of the remote-control server and their command-line flags.
//
//   rcflags::AddFlags(&flags::CommandLine());   // --rc … --rc-job-expire-interval, --rc-addr …
//   ... parse ...
//   const rcflags::Options& opt = rcflags::RCFlagsOpt();   // handed to the server's start
//
// The option block "rc" (for "options/get" and "options/set") is RCFlagsOpt() in its JSON form:
// the field names as keys in declaration order, HTTPOptions as the HTTP server settings' own form
// (without the password), spans of time as whole nanoseconds. NoAuth, Serve, AllowHosts and
// AccessControlAllowOrigin are shown but cannot be changed through the block: the server reads them
// on every request, and even an authenticated caller of "options/set" must not be able to switch
// authentication off, open the remotes' files or widen the names and origins the server accepts.
//
// Thread-safety: DefaultRCOptions may be read from any thread. AddFlags is start-up only. After
// start-up RCFlagsOpt changes only through "options/set", under rc::OptionsMutex() (see
// fs/rc/options.h); readers on other threads take that lock shared for text fields.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fs/config/httpflags/httpflags.h"
#include "fs/config/httpflags/options.h"
#include "fs/rc/json_form.h"
#include "lib/errors/errors.h"
#include "lib/flags/flag_set.h"

namespace zorvex::rcflags {

// The remote-control server settings. What Serve, Files, NoAuth, WebUI, WebGUIUpdate,
// WebGUIFetchURL and AccessControlAllowOrigin do is the server's business; the job table reads the
// two spans each time it needs them.
struct Options {
  httplib::Options HTTPOptions;          // where and how the server listens
  bool Enabled = false;                  // "--rc": start the server
  bool Serve = false;                    // "--rc-serve": serve remote objects on GET
  std::string Files;                     // "--rc-files": local directory served on GET
  bool NoAuth = false;                   // "--rc-no-auth": calls needing auth run without it
  bool WebUI = false;                    // "--rc-web-gui"
  bool WebGUIUpdate = false;             // "--rc-web-gui-update"
  std::string WebGUIFetchURL;            // "--rc-web-fetch-url"
  std::string AccessControlAllowOrigin;  // "--rc-allow-origin": the CORS origin
  // "--rc-allow-host": names (host or host:port; the port is not compared) a request's "Host"
  // header may carry besides IP addresses, "localhost" and the host of the listening address.
  std::vector<std::string> AllowHosts;
  std::chrono::nanoseconds JobExpireDuration = std::chrono::seconds(60);  // finished jobs older go
  std::chrono::nanoseconds JobExpireInterval = std::chrono::seconds(10);  // time between checks
};

// The default of "--rc-web-fetch-url": where the latest release of the browser GUI is reported.
inline constexpr char kDefaultWebGUIFetchURL[] = "https://webui.zorvex.invalid/releases/latest";

// The defaults: DefaultHTTPOptions with ListenAddr "localhost:5572", spans 60 s and 10 s, every
// other field false or empty. Made at first use, never changed.
const Options& DefaultRCOptions();

// The settings the flags write into: a copy of DefaultRCOptions made at first use, never
// destroyed. The command line hands it to the remote-control server, which gives it to the job
// table.
Options& RCFlagsOpt();

// Registers the option block "rc" for RCFlagsOpt(), then on flag_set, in this order and without
// shorthands: "--rc", "--rc-files", "--rc-serve", "--rc-no-auth", "--rc-web-gui",
// "--rc-web-gui-update", "--rc-web-fetch-url", "--rc-allow-origin", "--rc-job-expire-duration",
// "--rc-job-expire-interval", "--rc-allow-host", each bound to its field (booleans default false,
// texts empty except the fetch address, the spans their fields' current values, the host list
// empty; the list takes one name per use or several separated by commas); then the HTTP server flags with the
// prefix "rc-" for RCFlagsOpt().HTTPOptions ("--rc-addr" …, and the block "rc-http"). Every flag
// takes its default from its environment variable when that exists (ZORVEX_RC_JOB_EXPIRE_DURATION
// …) and sets its field to its default. A password taken from ZORVEX_RC_PASS is not shown as the
// default of "--rc-pass" in help.
void AddFlags(flags::FlagSet* flag_set);

// Whether a listen address ("host:port", ":port", "[::1]:port") reaches only this machine: the
// host is "localhost", an IPv4 address in 127.0.0.0/8 or ::1. An empty host (every interface),
// any other name or address, and a text without a port are not.
bool IsLoopbackAddr(std::string_view listen_addr);

// The check the remote-control server runs before it listens. With NoAuth set, no authentication
// configured (no BasicUser, HtPasswd or Auth hook) and an address that is not loopback-only, anyone
// who reaches the port could run every call, so the settings are refused with: "--rc-no-auth
// without authentication is only allowed on a loopback address: set --rc-user and --rc-pass or
// --rc-htpasswd, or listen on localhost (--rc-addr %q)". Every other combination passes.
Error CheckSecurity(const Options& opt);

}  // namespace zorvex::rcflags

namespace zorvex::rc {
template <>
struct JSONFields<rcflags::Options> {
  static const FieldTable<rcflags::Options>& Table();
};
}  // namespace zorvex::rc

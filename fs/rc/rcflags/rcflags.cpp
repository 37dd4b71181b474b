/*
 * Keeps the process-wide settings of the remote-control server, binds flags and the "rc" option
 * block to them, and judges whether they may be used without authentication. DefaultRCOptions
 * seeds RCFlagsOpt, AddFlags hands out pointers into that object, and parsing writes through them.
 * CheckSecurity needs the parsed values, so it belongs after parsing, and asks IsLoopbackAddr
 * about the address.
 */
#include "fs/rc/rcflags/rcflags.h"

#include <arpa/inet.h>

#include <cctype>
#include <string>

#include "fs/config/flags/flags.h"
#include "fs/rc/options.h"

namespace zorvex::rc {

// A field of Options left out of this list gets no key in the block, and the order here is the key
// order the test compares. The table is not freed, so it stays usable during static destruction.
const FieldTable<rcflags::Options>& JSONFields<rcflags::Options>::Table() {
  using O = rcflags::Options;
  static const auto* table = new FieldTable<O>("Options", {
      MakeField("HTTPOptions", &O::HTTPOptions),
      MakeField("Enabled", &O::Enabled),
      // Read-only: the server's guards are not changed from outside (see the header).
      MakeField("Serve", &O::Serve, kReadOnly),
      MakeField("Files", &O::Files),
      MakeField("NoAuth", &O::NoAuth, kReadOnly),
      MakeField("WebUI", &O::WebUI),
      MakeField("WebGUIUpdate", &O::WebGUIUpdate),
      MakeField("WebGUIFetchURL", &O::WebGUIFetchURL),
      MakeField("AccessControlAllowOrigin", &O::AccessControlAllowOrigin, kReadOnly),
      MakeField("JobExpireDuration", &O::JobExpireDuration),
      MakeField("JobExpireInterval", &O::JobExpireInterval),
      MakeField("AllowHosts", &O::AllowHosts, kReadOnly),
  });
  return *table;
}

}  // namespace zorvex::rc

namespace zorvex::rcflags {

const Options& DefaultRCOptions() {
  static const Options* d = [] {
    auto* o = new Options();
    o->HTTPOptions = httplib::DefaultHTTPOptions();
    // Of the HTTP defaults just the address is replaced. WebGUIFetchURL stays empty here and gets
    // its value when AddFlags registers the flag.
    o->HTTPOptions.ListenAddr = "localhost:5572";
    return o;
  }();
  return *d;
}

Options& RCFlagsOpt() {
  static Options* o = new Options(DefaultRCOptions());
  return *o;
}

void AddFlags(flags::FlagSet* fs) {
  Options& o = RCFlagsOpt();
  rc::AddOption("rc", o);
  envflags::BoolVarP(fs, &o.Enabled, "rc", "", false, "Enable the remote control server.");
  envflags::StringVarP(fs, &o.Files, "rc-files", "", "", "Path to local files to serve on the HTTP server.");
  envflags::BoolVarP(fs, &o.Serve, "rc-serve", "", false, "Enable the serving of remote objects.");
  envflags::BoolVarP(fs, &o.NoAuth, "rc-no-auth", "", false, "Don't require auth for certain methods.");
  envflags::BoolVarP(fs, &o.WebUI, "rc-web-gui", "", false, "Launch WebGUI on localhost");
  envflags::BoolVarP(fs, &o.WebGUIUpdate, "rc-web-gui-update", "", false,
                     "Update / Force update to latest version of web gui");
  envflags::StringVarP(fs, &o.WebGUIFetchURL, "rc-web-fetch-url", "", kDefaultWebGUIFetchURL,
                       "URL to fetch the releases for webgui.");
  envflags::StringVarP(fs, &o.AccessControlAllowOrigin, "rc-allow-origin", "", "",
                       "Set the allowed origin for CORS.");
  // The default is the field's current value, so a span changed before registration carries over
  // instead of falling back to 60 s.
  envflags::DurationVarP(fs, &o.JobExpireDuration, "rc-job-expire-duration", "", o.JobExpireDuration,
                         "expire finished async jobs older than this value");
  envflags::DurationVarP(fs, &o.JobExpireInterval, "rc-job-expire-interval", "", o.JobExpireInterval,
                         "interval to check for expired async jobs");
  envflags::StringArrayVarP(
      fs, &o.AllowHosts, "rc-allow-host", "", {},
      "Host name the server may be reached by, besides IP addresses, localhost and the --rc-addr host "
      "(repeat or separate with commas; other Host headers are refused).");
  // Binding to the nested settings of this object keeps "--rc-addr" apart from a plain "--addr" on
  // the same flag set.
  httplib::httpflags::AddFlagsPrefix(fs, "rc-", &o.HTTPOptions);
  // A password from the environment would otherwise be printed in help as the flag's default.
}

bool IsLoopbackAddr(std::string_view addr) {
  // Splitting at the last colon keeps the colons of an IPv6 host: "[::1]:5572" gives "[::1]", then
  // "::1" without brackets. ":5572" leaves an empty host, which fails each check below.
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string lower = host;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

Error CheckSecurity(const Options& opt) {
  const httplib::Options& h = opt.HTTPOptions;
  // One of the three is enough, and the hook is tested for being set, not called.
  const bool auth = !h.BasicUser.empty() || !h.HtPasswd.empty() || static_cast<bool>(h.Auth);
  if (!opt.NoAuth || auth || IsLoopbackAddr(h.ListenAddr)) return Error();
  return Errorf(
      "--rc-no-auth without authentication is only allowed on a loopback address: set --rc-user and --rc-pass "
      "or --rc-htpasswd, or listen on localhost (--rc-addr %q)",
      h.ListenAddr);
}

}  // namespace zorvex::rcflags

/*
 * Registers the global command line flags and turns the parsed values into the live configuration.
 * AddFlags copies the current settings into a private record and binds flags to its fields, or to
 * Settings() where a value needs more work. Once the flag set has been parsed, SetFlags rejects
 * conflicting choices, derives the dependent fields and publishes the record. The calls must come
 * in that order: AddFlags, parsing, SetFlags. The record, the extra settings and the registered
 * flag set are process-wide and have no lock here.
 */
#include "fs/config/configflags/configflags.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include "fs/config/config.h"
#include "fs/config/flags/flags.h"
#include "fs/config_info.h"
#include "fs/dump_flags.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/log/logsetup/logsetup.h"
#include "fs/rc/options.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::configflags {
namespace {

// The set AddFlags registered in: SetFlags asks it which flags were typed.
flags::FlagSet* registered_set = nullptr;

// A flag value that reads and writes a setting through two functions (settings kept behind
// accessors rather than in a plain field).
class AccessorValue final : public flags::Value {
 public:
  AccessorValue(std::function<std::string()> get, std::function<void(std::string)> set)
      : get_(std::move(get)), set_(std::move(set)) {}
  std::string String() const override { return get_(); }
  // Reports success in every case, because the setter has no result to pass on; the text is not
  // checked here. The setting changes as soon as the flag is parsed, without waiting for SetFlags.
  Error Set(std::string_view text) override {
    set_(std::string(text));
    return Error();
  }
  std::string Type() const override { return "string"; }

 private:
  std::function<std::string()> get_;
  std::function<void(std::string)> set_;
};

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i > 0) out += sep;
    out += v[i];
  }
  return out;
}

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and a trailing separator adds a final "".
// Empty input gives one empty string rather than an empty list, so a caller that wants no entries
// has to test for that first.
std::vector<std::string> SplitAll(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// The addresses a --bind text stands for: the literal itself, or every distinct address the name
// resolves to.
Result<std::vector<std::vector<uint8_t>>> LookupIP(const std::string& host) {
  std::vector<uint8_t> buf(16);
  if (inet_pton(AF_INET, host.c_str(), buf.data()) == 1) return std::vector<std::vector<uint8_t>>{{buf.begin(), buf.begin() + 4}};
  if (inet_pton(AF_INET6, host.c_str(), buf.data()) == 1) return std::vector<std::vector<uint8_t>>{buf};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    // EAI_SYSTEM means the real cause is in errno, which has to be read before another call
    // changes it; the other codes have their own texts.
    const char* why = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return Errorf("lookup %s: %s", host, why);
  }
  std::vector<std::vector<uint8_t>> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    std::vector<uint8_t> ip;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      ip.assign(b, b + 4);
    } else if (a->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      const auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      ip.assign(b, b + 16);
    } else {
      continue;
    }
    // Duplicates are dropped because the caller counts the results, and a repeated address must
    // not make a name look ambiguous. The resolver's order is kept.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
  }
  // The address bytes were copied into out, so the resolver's list can go.
  freeaddrinfo(res);
  return out;
}

// The configuration path made absolute against the working directory; unchanged when that fails.
std::string AbsPath(const std::string& p) {
  // An empty path stays empty instead of turning into the working directory.
  if (p.empty()) return p;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  if (ec) return p;
  // Works on the text alone: the file need not exist and symbolic links are not followed. From
  // /home/u, "conf/../z.conf" becomes "/home/u/z.conf". The loop strips trailing slashes but
  // leaves a lone "/" intact.
  std::string out = abs.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

// Allocated once and never freed, so the flag bindings that point into it stay valid until the
// process ends, even during static destruction.
FlagSettings& Settings() {
  static FlagSettings* s = new FlagSettings();
  return *s;
}

// The address never changes, which the flag bindings rely on; AddFlags replaces the contents by
// assignment, not the object.
fs::ConfigInfo& FlagConfig() {
  static fs::ConfigInfo* c = new fs::ConfigInfo(fs::NewConfig());
  return *c;
}

void AddFlags(flags::FlagSet* fs) {
  using namespace envflags;
  // The parameter shares its name with the namespace fs. Lookup of a name before :: ignores
  // variables, so fs::GetConfig() below still means the namespace.
  registered_set = fs;
  fs::ConfigInfo& c = FlagConfig();
  // Must come before the registrations, since they read their defaults from c.
  c = *fs::GetConfig();
  FlagSettings& s = Settings();
  rc::AddOption("main", rc::ConfigOptionBlock());

  // A counter rather than a switch: -v gives 1 and -vv gives 2, which setFlags maps to info and
  // debug.
  CountVarP(fs, &s.verbose, "verbose", "v", "Print lots more stuff (repeat for more)");
  BoolVarP(fs, &s.quiet, "quiet", "q", false, "Print as little stuff as possible");
  DurationVarP(fs, &c.ModifyWindow, "modify-window", "", c.ModifyWindow, "Max time diff to be considered the same");
  IntVarP(fs, &c.Checkers, "checkers", "", c.Checkers, "Number of checkers to run in parallel.");
  IntVarP(fs, &c.Transfers, "transfers", "", c.Transfers, "Number of file transfers to run in parallel.");
  // These two settings live outside the record, so they go through accessors and are not part of
  // what setFlags publishes.
  FVarP(fs, std::make_unique<AccessorValue>(config::ConfigPath, config::SetConfigPath), "config", "", "Config file.");
  FVarP(fs, std::make_unique<AccessorValue>(config::CacheDir, config::SetCacheDir), "cache-dir", "",
        "Directory zorvex will use for caching.");
  BoolVarP(fs, &c.CheckSum, "checksum", "c", c.CheckSum,
           "Skip based on checksum (if available) & size, not mod-time & size");
  BoolVarP(fs, &c.SizeOnly, "size-only", "", c.SizeOnly, "Skip based on size only, not mod-time or checksum");
  BoolVarP(fs, &c.IgnoreTimes, "ignore-times", "I", c.IgnoreTimes,
           "Don't skip files that match size and time - transfer all files");
  BoolVarP(fs, &c.IgnoreExisting, "ignore-existing", "", c.IgnoreExisting, "Skip all files that exist on destination");
  BoolVarP(fs, &c.IgnoreErrors, "ignore-errors", "", c.IgnoreErrors, "delete even if there are I/O errors");
  BoolVarP(fs, &c.DryRun, "dry-run", "n", c.DryRun, "Do a trial run with no permanent changes");
  DurationVarP(fs, &c.ConnectTimeout, "contimeout", "", c.ConnectTimeout, "Connect timeout");
  DurationVarP(fs, &c.Timeout, "timeout", "", c.Timeout, "IO idle timeout");
  // The two older dump switches are kept apart from c.Dump; setFlags adds their bits to whatever
  // --dump selected.
  BoolVarP(fs, &s.dumpHeaders, "dump-headers", "", false, "Dump HTTP headers - may contain sensitive info");
  BoolVarP(fs, &s.dumpBodies, "dump-bodies", "", false, "Dump HTTP headers and bodies - may contain sensitive info");
  BoolVarP(fs, &c.InsecureSkipVerify, "no-check-certificate", "", c.InsecureSkipVerify,
           "Do not verify the server SSL certificate. Insecure.");
  BoolVarP(fs, &c.AskPassword, "ask-password", "", c.AskPassword,
           "Allow prompt for password for encrypted configuration.");
  // Three separate switches stand for one choice. They are gathered in Settings() so that setFlags
  // can refuse a combination before it picks the single DeleteMode.
  BoolVarP(fs, &s.deleteBefore, "delete-before", "", false,
           "When synchronizing, delete files on destination before transferring");
  BoolVarP(fs, &s.deleteDuring, "delete-during", "", false, "When synchronizing, delete files during transfer");
  BoolVarP(fs, &s.deleteAfter, "delete-after", "", false,
           "When synchronizing, delete files on destination after transferring (default)");
  IntVar64P(fs, &c.MaxDelete, "max-delete", "", -1, "When synchronizing, limit the number of deletes");
  BoolVarP(fs, &c.TrackRenames, "track-renames", "", c.TrackRenames,
           "When synchronizing, track file renames and do a server side move if possible");
  IntVarP(fs, &c.LowLevelRetries, "low-level-retries", "", c.LowLevelRetries, "Number of low level retries to do.");
  BoolVarP(fs, &c.UpdateOlder, "update", "u", c.UpdateOlder, "Skip files that are newer on the destination.");
  BoolVarP(fs, &c.UseServerModTime, "use-server-modtime", "", c.UseServerModTime,
           "Use server modified time instead of object metadata");
  BoolVarP(fs, &c.NoGzip, "no-gzip-encoding", "", c.NoGzip, "Don't set Accept-Encoding: gzip.");
  IntVarP(fs, &c.MaxDepth, "max-depth", "", c.MaxDepth, "If set limits the recursion depth to this.");
  BoolVarP(fs, &c.IgnoreSize, "ignore-size", "", false, "Ignore size when skipping use mod-time or checksum.");
  BoolVarP(fs, &c.IgnoreChecksum, "ignore-checksum", "", c.IgnoreChecksum, "Skip post copy check of checksums.");
  BoolVarP(fs, &c.IgnoreCaseSync, "ignore-case-sync", "", c.IgnoreCaseSync, "Ignore case when synchronizing");
  BoolVarP(fs, &c.NoTraverse, "no-traverse", "", c.NoTraverse, "Don't traverse destination file system on copy.");
  BoolVarP(fs, &c.NoUpdateModTime, "no-update-modtime", "", c.NoUpdateModTime,
           "Don't update destination mod-time if files identical.");
  StringVarP(fs, &c.CompareDest, "compare-dest", "", c.CompareDest, "Compare dest to DIR also.");
  StringVarP(fs, &c.CopyDest, "copy-dest", "", c.CopyDest, "use DIR to server side copy flies from.");
  StringVarP(fs, &c.BackupDir, "backup-dir", "", c.BackupDir, "Make backups into hierarchy based in DIR.");
  StringVarP(fs, &c.Suffix, "suffix", "", c.Suffix, "Suffix to add to changed files.");
  BoolVarP(fs, &c.SuffixKeepExtension, "suffix-keep-extension", "", c.SuffixKeepExtension,
           "Preserve the extension when using --suffix.");
  BoolVarP(fs, &c.UseListR, "fast-list", "", c.UseListR,
           "Use recursive list if available. Uses more memory but fewer transactions.");
  Float64VarP(fs, &c.TPSLimit, "tpslimit", "", c.TPSLimit, "Limit HTTP transactions per second to this.");
  IntVarP(fs, &c.TPSLimitBurst, "tpslimit-burst", "", c.TPSLimitBurst, "Max burst of transactions for --tpslimit.");
  // Kept as text because a name may need a lookup, which setFlags does after parsing.
  StringVarP(fs, &s.bindAddr, "bind", "", "", "Local address to bind to for outgoing connections, IPv4, IPv6 or name.");
  StringVarP(fs, &s.disableFeatures, "disable", "", "",
             "Disable a comma separated list of features.  Use help to see a list.");
  StringVarP(fs, &c.UserAgent, "user-agent", "", c.UserAgent,
             "Set the user-agent to a specified string. The default is zorvex/ version");
  BoolVarP(fs, &c.Immutable, "immutable", "", c.Immutable,
           "Do not modify files. Fail if existing files have been modified.");
  BoolVarP(fs, &c.AutoConfirm, "auto-confirm", "", c.AutoConfirm, "If enabled, do not request console confirmation.");
  IntVarP(fs, &c.StatsFileNameLength, "stats-file-name-length", "", c.StatsFileNameLength,
          "Max file name length in stats. 0 for no limit");
  // The FVarP flags bound to fields take no default argument; the value copied into c above is
  // their starting point.
  FVarP(fs, &c.LogLevel, "log-level", "", "Log level DEBUG|INFO|NOTICE|ERROR");
  FVarP(fs, &c.StatsLogLevel, "stats-log-level", "", "Log level to show --stats output DEBUG|INFO|NOTICE|ERROR");
  FVarP(fs, &c.BwLimit, "bwlimit", "", "Bandwidth limit in kBytes/s, or use suffix b|k|M|G or a full timetable.");
  FVarP(fs, &c.BufferSize, "buffer-size", "", "In memory buffer size when reading files for each --transfer.");
  FVarP(fs, &c.StreamingUploadCutoff, "streaming-upload-cutoff", "",
        "Cutoff for switching to chunked upload if file size is unknown. Upload starts after reaching cutoff or "
        "when file ends.");
  FVarP(fs, &c.Dump, "dump", "", "List of items to dump from: " + fs::DumpFlagsList());
  FVarP(fs, &c.MaxTransfer, "max-transfer", "", "Maximum size of data to transfer.");
  IntVarP(fs, &c.MaxBacklog, "max-backlog", "", c.MaxBacklog, "Maximum number of objects in sync or check backlog.");
  IntVarP(fs, &c.MaxStatsGroups, "max-stats-groups", "", c.MaxStatsGroups,
          "Maximum number of stats groups to keep in memory. On max oldest is discarded.");
  BoolVarP(fs, &c.StatsOneLine, "stats-one-line", "", c.StatsOneLine, "Make the stats fit on one line.");
  BoolVarP(fs, &c.StatsOneLineDate, "stats-one-line-date", "", c.StatsOneLineDate,
           "Enables --stats-one-line and add current date/time prefix.");
  StringVarP(fs, &c.StatsOneLineDateFormat, "stats-one-line-date-format", "", c.StatsOneLineDateFormat,
             "Enables --stats-one-line-date and uses custom formatted date. Enclose date string in double quotes "
             "(\"). See the strftime(3) manual page for the layout notation.");
  BoolVarP(fs, &c.Progress, "progress", "P", c.Progress, "Show progress during transfer.");
  BoolVarP(fs, &c.Cookie, "use-cookies", "", c.Cookie, "Enable session cookiejar.");
  BoolVarP(fs, &c.UseMmap, "use-mmap", "", c.UseMmap, "Use mmap allocator (see docs).");
  StringVarP(fs, &c.CaCert, "ca-cert", "", c.CaCert, "CA certificate used to verify servers");
  StringVarP(fs, &c.ClientCert, "client-cert", "", c.ClientCert, "Client SSL certificate (PEM) for mutual TLS auth");
  StringVarP(fs, &c.ClientKey, "client-key", "", c.ClientKey, "Client SSL private key (PEM) for mutual TLS auth");
  FVarP(fs, &c.MultiThreadCutoff, "multi-thread-cutoff", "", "Use multi-thread downloads for files above this size.");
  IntVarP(fs, &c.MultiThreadStreams, "multi-thread-streams", "", c.MultiThreadStreams,
          "Max number of streams to use for multi-thread downloads.");
  BoolVarP(fs, &c.UseJSONLog, "use-json-log", "", c.UseJSONLog, "Use json log format.");
}

Error setFlags() {
  // The flags were parsed into FlagConfig: the record is finished there and published on every way
  // out, so that the steps before a failing one take effect.
  fs::ConfigInfo& c = FlagConfig();
  // Its destructor runs after the return value is built, on error returns too. With --size-only
  // and --ignore-size together, for example, the call fails but the DeleteMode chosen earlier is
  // still published.
  struct PublishOnReturn {
    fs::ConfigInfo& c;
    ~PublishOnReturn() { fs::SetConfig(c); }
  } publish{c};
  const FlagSettings& s = Settings();
  auto given = [](std::string_view name) { return registered_set != nullptr && registered_set->Changed(name); };

  // With no -v the level is left alone, because --log-level may already have parsed a value
  // straight into c.LogLevel. Three or more count the same as two.
  if (s.verbose >= 2) {
    c.LogLevel = fs::LogLevelDebug;
  } else if (s.verbose == 1) {
    c.LogLevel = fs::LogLevelInfo;
  }
  if (s.quiet) {
    if (s.verbose > 0) return errors::New("Can't set -v and -q");
    c.LogLevel = fs::LogLevelError;
  }
  // Asks whether the flag was given rather than comparing levels, since a given level may equal
  // the default. Nothing is assigned here: parsing has already stored the level, and the checks
  // make sure neither -v nor -q has overwritten it without an error.
  if (given("log-level")) {
    if (s.verbose > 0) return errors::New("Can't set -v and --log-level");
    if (s.quiet) return errors::New("Can't set -q and --log-level");
  }
  if (c.UseJSONLog) {
    fs::SetConfig(c);  // the JSON logger reads the level in force
    logsetup::InitJSONLogging();
  }
  fs::SetConfig(c);  // the level chosen above applies to the notices below
  if (s.dumpHeaders) {
    // Combined with OR so that items chosen through --dump are kept.
    c.Dump = c.Dump | fs::DumpFlags::DumpHeaders;
    fs::Logf(nullptr, "--dump-headers is obsolete - please use --dump headers instead");
  }
  if (s.dumpBodies) {
    c.Dump = c.Dump | fs::DumpFlags::DumpBodies;
    fs::Logf(nullptr, "--dump-bodies is obsolete - please use --dump bodies instead");
  }
  // Covers all three pairs: before with during or after, then during with after. Without it the
  // chain below would quietly take the first match, so --delete-before with --delete-after would
  // act as before.
  if ((s.deleteBefore && (s.deleteDuring || s.deleteAfter)) || (s.deleteDuring && s.deleteAfter)) {
    return errors::New("Only one of --delete-before, --delete-during or --delete-after can be used.");
  }
  if (s.deleteBefore) {
    c.DeleteMode = fs::DeleteModeBefore;
  } else if (s.deleteDuring) {
    c.DeleteMode = fs::DeleteModeDuring;
  } else {
    // Reached both for --delete-after and when no delete flag is given, which makes after the
    // default.
    c.DeleteMode = fs::DeleteModeAfter;
  }
  if (c.IgnoreSize && c.SizeOnly) return errors::New("Can't use --size-only and --ignore-size together.");
  if (!c.CompareDest.empty() && !c.CopyDest.empty()) return errors::New("Can't use --compare-dest with --copy-dest.");
  // The options imply each other in one direction: a format turns on the date, and the date turns
  // on one-line output. A format of "%H:%M" sets both switches, while the date switch alone gets
  // the default format. Since c began as a copy of the current settings, a format already present
  // there counts as well.
  if (!c.StatsOneLineDateFormat.empty()) {
    c.StatsOneLineDate = true;
    c.StatsOneLine = true;
  } else if (c.StatsOneLineDate) {
    c.StatsOneLineDateFormat = kDefaultStatsOneLineDateFormat;
    c.StatsOneLine = true;
  }
  if (!s.bindAddr.empty()) {
    auto addrs = LookupIP(s.bindAddr);
    if (!addrs.ok()) return Errorf("--bind: Failed to parse %q as IP address: %v", s.bindAddr, addrs.error());
    if (addrs->size() != 1) {
      return Errorf("--bind: Expecting 1 IP address for %q but got %d", s.bindAddr, addrs->size());
    }
    // The length tells the family: 4 bytes for IPv4 and 16 for IPv6. With no --bind the earlier
    // value stays.
    c.BindAddr = (*addrs)[0];
  }
  if (!s.disableFeatures.empty()) {
    // Only the exact text "help" asks for the list; "help,x" is split like other names. The list
    // travels as an error, so SetFlags hands it to FatalLine instead of carrying on.
    if (s.disableFeatures == "help") {
      return Errorf("Possible backend features are: %s\n", Join(fs::Features::List(), ", "));
    }
    // Replaces the earlier list instead of adding to it. Names are neither trimmed nor checked
    // here, so "a, b" gives "a" and " b".
    c.DisableFeatures = SplitAll(s.disableFeatures, ',');
  }
  // Fixes a relative path against the working directory of this moment, so a later change of
  // directory does not move the configuration file. An error return above skips this step.
  config::SetConfigPath(AbsPath(config::ConfigPath()));
  // Records that the number was given, which the number itself cannot show when it equals the
  // default.
  c.MultiThreadSet = given("multi-thread-streams");
  return Error();
}

// Reports the first conflict that setFlags found. By then the record has already been published,
// so the message is issued with the chosen settings in force.
void SetFlags() {
  if (Error err = setFlags()) stdlog::FatalLine(err.Message());
}

}  // namespace zorvex::configflags

#pragma once
// ConfigInfo: the one record of global settings that every part of the program reads; the
// settings in force, published as immutable snapshots (GetConfig, SetConfig, EditConfig); the
// hooks through which the core reaches the configuration file and the error counter; and two
// small helpers (CheckClose, ShellExpand).
//
// Thread-safety: a published snapshot is never changed, so any number of threads read it without
// a lock while another publishes a new one (the remote-control call "options/set" does so while
// commands run). A change is a copy changed and published whole by one atomic swap; changes are
// serialized, so two writers never lose each other's fields. Work that must see consistent settings
// for its whole run (a sync, a listing, an upload) takes one snapshot at its start and reads that.
// The hooks are replaced only during start-up, before any worker runs.
#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/bwtimetable.h"
#include "fs/dump_flags.h"
#include "fs/log_level.h"
#include "fs/sizesuffix.h"
#include "fs/version_text.h"
#include "lib/errors/errors.h"

namespace zorvex::fs {

// When a sync deletes files on the destination.
enum DeleteMode : uint8_t {
  DeleteModeOff = 0,     // no deletion (copy and move)
  DeleteModeBefore = 1,  // delete before transferring
  DeleteModeDuring = 2,  // delete during the transfers
  DeleteModeAfter = 3,   // delete after transferring (the default)
  DeleteModeOnly = 4,    // deletion only: the first pass of a sync that deletes before
};
inline constexpr DeleteMode DeleteModeDefault = DeleteModeAfter;

// The global settings. Fields are bound directly to the global flags; the comments name them.
// Spans of time are std::chrono::nanoseconds. Make one with NewConfig, which sets the defaults.
struct ConfigInfo {
  fs::LogLevel LogLevel = LogLevelNotice;          // --log-level, -v, -vv, -q
  fs::LogLevel StatsLogLevel = LogLevelInfo;       // --stats-log-level
  bool UseJSONLog = false;                         // --use-json-log
  bool DryRun = false;                             // --dry-run
  bool CheckSum = false;                           // --checksum
  bool SizeOnly = false;                           // --size-only
  bool IgnoreTimes = false;                        // --ignore-times
  bool IgnoreExisting = false;                     // --ignore-existing
  bool IgnoreErrors = false;                       // --ignore-errors
  std::chrono::nanoseconds ModifyWindow{1};        // --modify-window
  int Checkers = 8;                                // --checkers
  int Transfers = 4;                               // --transfers
  std::chrono::nanoseconds ConnectTimeout = std::chrono::seconds(60);  // --contimeout
  std::chrono::nanoseconds Timeout = std::chrono::seconds(300);        // --timeout
  DumpFlags Dump;                                  // --dump, --dump-headers, --dump-bodies
  bool InsecureSkipVerify = false;                 // --no-check-certificate
  fs::DeleteMode DeleteMode = DeleteModeDefault;   // --delete-before/-during/-after
  int64_t MaxDelete = -1;                          // --max-delete; -1: no limit
  bool TrackRenames = false;                       // --track-renames
  int LowLevelRetries = 10;                        // --low-level-retries
  bool UpdateOlder = false;                        // --update
  bool NoGzip = false;                             // --no-gzip-encoding
  int MaxDepth = -1;                               // --max-depth; -1: no limit
  bool IgnoreSize = false;                         // --ignore-size
  bool IgnoreChecksum = false;                     // --ignore-checksum
  bool IgnoreCaseSync = false;                     // --ignore-case-sync
  bool NoTraverse = false;                         // --no-traverse
  bool NoUpdateModTime = false;                    // --no-update-modtime
  std::string DataRateUnit = "bytes";              // "bits" or "bytes" per second in statistics
  std::string CompareDest;                         // --compare-dest
  std::string CopyDest;                            // --copy-dest
  std::string BackupDir;                           // --backup-dir
  std::string Suffix;                              // --suffix
  bool SuffixKeepExtension = false;                // --suffix-keep-extension
  bool UseListR = false;                           // --fast-list
  SizeSuffix BufferSize = 16 * mebi;               // --buffer-size
  BwTimetable BwLimit;                             // --bwlimit; empty: no limit
  double TPSLimit = 0;                             // --tpslimit; 0: off
  int TPSLimitBurst = 1;                           // --tpslimit-burst
  std::vector<uint8_t> BindAddr;                   // --bind; the address's bytes, empty: none
  std::vector<std::string> DisableFeatures;        // --disable
  std::string UserAgent = "zorvex/" + std::string(kVersion);  // --user-agent
  bool Immutable = false;                          // --immutable
  bool AutoConfirm = false;                        // --auto-confirm
  SizeSuffix StreamingUploadCutoff = 100 * kibi;   // --streaming-upload-cutoff
  int StatsFileNameLength = 45;                    // --stats-file-name-length; 0: no limit
  bool AskPassword = true;                         // --ask-password
  bool UseServerModTime = false;                   // --use-server-modtime
  SizeSuffix MaxTransfer = -1;                     // --max-transfer; -1: off
  int MaxBacklog = 10000;                          // --max-backlog
  int MaxStatsGroups = 1000;                       // --max-stats-groups
  bool StatsOneLine = false;                       // --stats-one-line
  bool StatsOneLineDate = false;                   // --stats-one-line-date
  std::string StatsOneLineDateFormat;              // --stats-one-line-date-format
  bool Progress = false;                           // --progress
  bool Cookie = false;                             // --use-cookies
  bool UseMmap = false;                            // --use-mmap
  std::string CaCert;                              // --ca-cert
  std::string ClientCert;                          // --client-cert
  std::string ClientKey;                           // --client-key
  SizeSuffix MultiThreadCutoff = 250 * mebi;       // --multi-thread-cutoff
  int MultiThreadStreams = 4;                      // --multi-thread-streams
  bool MultiThreadSet = false;                     // set when --multi-thread-streams was given
};

// A new record with every default set.
ConfigInfo NewConfig();

// The settings in force: never null, never changed once published (a new snapshot replaces it).
// At first a record of NewConfig. One atomic load; keep the pointer for as long as the work must
// see one consistent set of settings, and read fields through it (`fs::GetConfig()->Transfers`
// for a single read). A reference to a field must not outlive the pointer it was read through.
std::shared_ptr<const ConfigInfo> GetConfig();

// Publishes c as the settings in force (one atomic store, serialized with EditConfig). Readers
// holding the previous snapshot keep it until they drop it.
void SetConfig(ConfigInfo c);

class ConfigEdit;

// Starts an edit of the settings in force (waits for another thread's edit to end).
[[nodiscard]] ConfigEdit EditConfig();

// An edit of the settings in force: a private copy of the snapshot in force, changed through
// -> or *, and published whole when the edit object is destroyed (or by Publish). While an edit
// lives it holds the writers' lock: other writers wait, readers do not (they keep seeing the old
// snapshot until the publication). For one field, `fs::EditConfig()->DryRun = true;` copies,
// changes and publishes within that statement.
//
// Thread-safety: one edit belongs to one thread. A thread must not start a second edit (or call
// SetConfig) while its first lives: that is a program fault and ends the process with a message.
class ConfigEdit {
 public:
  ConfigEdit(ConfigEdit&& other) noexcept;
  ConfigEdit(const ConfigEdit&) = delete;
  ConfigEdit& operator=(const ConfigEdit&) = delete;
  ConfigEdit& operator=(ConfigEdit&&) = delete;
  // Publishes the copy unless Publish or Discard ran before.
  ~ConfigEdit();

  ConfigInfo* operator->() { return &copy_; }
  ConfigInfo& operator*() { return copy_; }

  // Publishes the copy now and ends the edit (the object may only be destroyed afterwards).
  void Publish();
  // Ends the edit without publishing anything.
  void Discard();

 private:
  friend ConfigEdit EditConfig();
  ConfigEdit();
  void Finish(bool publish);

  std::unique_lock<std::mutex> lock_;
  ConfigInfo copy_;
  bool done_ = false;
};

namespace config_internal {
// The LogLevel of the snapshot in force, kept beside it so that the check before every log line
// costs one relaxed atomic load. Written only when a snapshot is published.
std::atomic<LogLevel>& PublishedLogLevel();
}  // namespace config_internal

// Hooks: called through their current value; replaced at start-up by the parts that serve them.
//
// ConfigFileGet(section, key) → {value, found}. Default: {"", false}.
using ConfigFileGetFunc = std::function<std::pair<std::string, bool>(const std::string& section, const std::string& key)>;
extern ConfigFileGetFunc ConfigFileGet;
// ConfigFileSet(section, key, value) → error. Default: the error "no config file set handler".
using ConfigFileSetFunc = std::function<Error(const std::string& section, const std::string& key, const std::string& value)>;
extern ConfigFileSetFunc ConfigFileSet;
// CountError(err): counts an error in the global statistics. Default: does nothing.
using CountErrorFunc = std::function<void(const Error& err)>;
extern CountErrorFunc CountError;

// Closes c. When *err holds no error yet, the result of closing (an error or none) is stored in
// it; an earlier error is kept and the close error dropped. With err null the close error is
// dropped. For use where a function closes a file or stream on its way out.
template <class C>
  requires requires(C& c) { { c.Close() } -> std::convertible_to<Error>; }
void CheckClose(C& c, Error* err) {
  Error close_err = c.Close();
  if (err != nullptr && !*err) *err = std::move(close_err);
}

// Shell-style expansion of a path: a leading "~" followed by nothing, "/" or "\" becomes the
// home directory (joined with the rest as a cleaned file path); "~user" and an unknown home are
// left alone. Then "$NAME" and "${NAME}" become the value of that environment variable (empty
// when unset); a dollar sign not followed by a name is left as it is.
std::string ShellExpand(std::string_view s);

}  // namespace zorvex::fs

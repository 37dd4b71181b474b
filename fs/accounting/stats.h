#pragma once
// Statistics groups. A `StatsInfo` counts what one piece of work did: bytes transferred, errors
// with their class, checks, transfers, deletions, the names under check and in transfer now, the
// queue lengths the sync engine reports, and every transfer started. Groups are named and kept in
// one process-wide table; work whose context carries no group name counts in "global_stats".
//
//   auto stats = accounting::Stats(ctx);
//   auto tr = stats->NewTransfer(*src);
//   auto in = tr->Account(std::move(reader))->WithBuffer();
//   ... read from *in ...
//   tr->Done(err);
//
// A group renders itself as the statistics text (String, multi-line or one-line) and as the
// object of the remote-control call "core/stats" (RemoteStats).
//
// Ownership: groups are shared (StatsInfoPtr). Removing a group from the table only forgets it:
// whoever still holds the object (a running job, an open transfer) goes on counting into it.
//
// Thread-safety: every operation may be called from any thread. Each group has a mutex; its two
// name sets and its in-progress map have locks of their own; the table has one mutex. Lock order, outermost first: the table's mutex, then a group's lock, a name set's lock or
// an in-progress map's mutex; a name set's lock, then the in-progress map's mutex, then an
// Account's statistics mutex; a group's lock, then a Transfer's lock. The byte count and the
// counts of checks and transfers are atomics, so the per-read counting of the accounting reader
// and the end of a check take no group lock; the group's lock is held per file only to append the
// new transfer to the started ones.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/accounting/transfermap.h"
#include "fs/rc/params.h"
#include "fs/rc/registry.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::accounting {

class Transfer;
struct TransferSnapshot;
class StatsInfo;
using TransferPtr = std::shared_ptr<Transfer>;
using StatsInfoPtr = std::shared_ptr<StatsInfo>;

// The name of the default group.
inline constexpr const char* kGlobalStats = "global_stats";

// One transfer's time span, for working out the elapsed time.
struct timeRange {
  Time start;
  Time end;
};

// The length of the union of the spans: overlapping spans count once, idle gaps not at all.
// Zero for no span.
std::chrono::nanoseconds elapsedTime(std::vector<timeRange> spans);

// The percentage text of a in b: "-" when a < 0 or b <= 0, else int(a*100/b + 0.5) and "%".
std::string percent(int64_t a, int64_t b);

// Time to go for done of total bytes at rate bytes/s, in whole seconds: not ok when total <= 0,
// done < 0, rate <= 0 or done > total.
struct Eta {
  std::chrono::seconds left{0};
  bool ok = false;
};
Eta eta(int64_t done, int64_t total, double rate);
// The group's time-to-go text: "-" when not ok, else the readable duration ("0s", "18s",
// "1h2m5s").
std::string etaString(int64_t done, int64_t total, double rate);

class StatsInfo : public std::enable_shared_from_this<StatsInfo> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Made only through NewStats (a group in no table) or StatsGroup / NewStatsGroup (a registered
  // group), so that a group is always shared.
  explicit StatsInfo(Key);
  StatsInfo(const StatsInfo&) = delete;
  StatsInfo& operator=(const StatsInfo&) = delete;

  // ---- Counting ----
  // Adds n transferred bytes (also used for bytes copied on the server side).
  void Bytes(int64_t n);
  // Adds n to the error count; the last error is not touched.
  void Errors(int64_t n);
  // Counts err: errors += 1 and it becomes the last error; a fatal error sets the fatal flag and
  // nothing more; a retry-after error keeps the later retry time and sets the retry flag; any
  // other error not marked no-retry sets the retry flag. No error changes nothing.
  void Error(const zorvex::Error& err);
  void FatalError();
  void RetryError();
  // Adds n deletions and returns the new total.
  int64_t Deletes(int64_t n);
  // The queue lengths and byte totals the sync engine reports.
  void SetCheckQueue(int n, int64_t size);
  void SetTransferQueue(int n, int64_t size);
  void SetRenameQueue(int n, int64_t size);
  // Appends a started transfer (Transfer does this itself when made).
  void AddTransfer(TransferPtr transfer);
  // Zeroes bytes, errors, checks, transfers and deletes, clears the error state and empties the
  // started transfers; the queues, name sets and in-progress map stay.
  void ResetCounters();
  // Zeroes errors and clears the last error, both flags and the retry-after time.
  void ResetErrors();

  // ---- Reading ----
  int64_t GetBytes() const { return bytes_.load(std::memory_order_relaxed); }
  int64_t GetErrors() const;
  zorvex::Error GetLastError() const;
  int64_t GetChecks() const;
  int64_t GetTransfers() const;
  int64_t GetDeletes() const;
  bool HadFatalError() const;
  bool HadRetryError() const;
  // Whether any error was counted.
  bool Errored() const;
  // The latest retry-after time among the counted errors; the zero Time when none.
  Time RetryAfter() const;

  // ---- Checks and transfers ----
  // Adds the object's Remote to the checking set and makes a checking Transfer for it.
  TransferPtr NewCheckingTransfer(const fs::DirEntry& obj);
  // Adds the object's Remote to the transferring set and makes a transferring Transfer for it.
  TransferPtr NewTransfer(const fs::DirEntry& obj);
  // The same for a name and size where no object exists yet (size -1: not stated).
  TransferPtr NewTransferRemoteSize(const std::string& remote, int64_t size);
  // Called by Transfer::Done: the name leaves its set; checks += 1, or transfers += 1 when ok.
  void DoneChecking(const std::string& remote);
  void DoneTransferring(const std::string& remote, bool ok);

  // ---- Output ----
  // The statistics text (see the package comment).
  std::string String() const;
  // Logs the statistics text and a newline at StatsLogLevel of the global settings.
  void Log() const;
  // The object of "core/stats". Never fails.
  rc::Params RemoteStats() const;
  // Snapshots of every done transfer of the started transfers, in the order they were made.
  std::vector<TransferSnapshot> Transferred() const;

  // The elapsed time: the union of the spans of the started transfers (running ones up to now).
  std::chrono::nanoseconds ElapsedTime() const;

  // The containers, for the accounting reader and the table's Sum.
  inProgress& in_progress() { return in_progress_; }
  const stringSet& checking() const { return checking_; }
  const stringSet& transferring() const { return transferring_; }

 private:
  friend StatsInfoPtr NewStats();
  friend StatsInfoPtr SumStatsGroups();
  std::chrono::nanoseconds elapsedLocked(const Time& now) const;
  double speedLocked(std::chrono::nanoseconds elapsed) const;

  mutable std::mutex mu_;
  // On a cache line of its own: every read of every transfer of the group adds to it.
  alignas(64) std::atomic<int64_t> bytes_{0};
  // Counted at the end of every check and transfer, without the group's lock.
  alignas(64) std::atomic<int64_t> checks_{0};
  std::atomic<int64_t> transfers_{0};
  int64_t errors_ = 0;
  zorvex::Error last_error_;
  bool fatal_error_ = false;
  bool retry_error_ = false;
  Time retry_after_;
  stringSet checking_{"checking"};
  // The queue lengths and sizes are set on every hand-over between the sync engine's tasks: atomic,
  // not under mu_.
  std::atomic<int> check_queue_{0};
  std::atomic<int64_t> check_queue_size_{0};
  stringSet transferring_{"transferring"};
  std::atomic<int> transfer_queue_{0};
  std::atomic<int64_t> transfer_queue_size_{0};
  std::atomic<int> rename_queue_{0};
  std::atomic<int64_t> rename_queue_size_{0};
  int64_t deletes_ = 0;
  inProgress in_progress_;
  // Every transfer still running and the last kMaxCompletedTransfers completed ones, in the order
  // made. Older completed ones are dropped, their spans kept merged in old_spans_, so that a run
  // of millions of files keeps a bounded record and the elapsed time stays the same.
  std::vector<TransferPtr> started_transfers_;
  // The union of the spans of the dropped transfers: sorted by start, none overlapping the next.
  std::vector<timeRange> old_spans_;
  // Moves the completed transfers beyond the last kMaxCompletedTransfers to dropped, keeping the
  // order of the others. Called with mu_ held.
  void pruneTransfersLocked(std::vector<TransferPtr>& dropped);
  // Adds the spans to old_spans_. Called with mu_ held.
  void mergeOldSpansLocked(std::vector<timeRange> spans);
};

// How many completed transfers a group keeps for "core/transferred".
inline constexpr size_t kMaxCompletedTransfers = 100;

// A new group with every counter zero, in no table.
StatsInfoPtr NewStats();

// ---- The group table ----

// The group named in ctx (see WithStatsGroup) when the name is not empty, else "global_stats".
StatsInfoPtr Stats(const Context& ctx);
// The registered group of that name, made and registered when there is none.
StatsInfoPtr StatsGroup(const std::string& group);
// A new group registered under the name, replacing any group of that name. When the table holds
// MaxStatsGroups names (a limit below 1 counts as 1), the oldest is forgotten first with the INFO
// line "Max number of stats groups reached removing <name>". "global_stats" never counts.
StatsInfoPtr NewStatsGroup(const std::string& group);
// StatsGroup("global_stats").
StatsInfoPtr GlobalStats();
// A child context that carries the group name.
Context WithStatsGroup(const Context& parent, const std::string& group);
// The group name carried by ctx and whether there is one.
std::pair<std::string, bool> StatsGroupFromContext(const Context& ctx);

// The names of the registered groups except "global_stats", oldest first.
std::vector<std::string> StatsGroupNames();
// A new group in no table holding the sum of every registered group: counters added, flags
// or-ed, sets and in-progress maps merged, the first last error met, all started transfers; the
// queues and the retry-after time stay zero.
StatsInfoPtr SumStatsGroups();
// The registered group of that name, or null (nothing is made).
StatsInfoPtr GetStatsGroup(const std::string& group);
// Resets the counters and errors of every group and forgets them all, "global_stats" included:
// the next lookup of any name makes a fresh group.
void ClearStatsGroups();

// Registers "core/stats", "core/transferred", "core/group-list", "core/stats-reset" and
// "core/bwlimit" in registry.
void AddCalls(rc::Registry& registry = rc::CallRegistry());

// Makes "global_stats", binds the CountError hook of the global settings to that object (not to
// its name) and registers the calls with AddCalls. Called once at start-up, before any command
// runs.
void Init();

}  // namespace zorvex::accounting

/*
 * Counts bytes, checks, transfers, deletes and errors for named groups of work and renders them as
 * text or as remote control values. A StatsInfo keeps its hot counters in atomics and guards its
 * errors, deletes, transfer list and old time spans with mu_. Elapsed time is the union of the
 * transfers' time ranges, so parallel work isn't counted twice, and speed is derived from it. Old
 * completed transfers are pruned, leaving only their merged spans. The groups live in one table
 * with a mutex of its own, which is taken before the mu_ of a group; the opposite order could
 * deadlock.
 */
#include "fs/accounting/stats.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>
#include <mutex>

#include "fs/accounting/accounting.h"
#include "fs/accounting/clock_internal.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "fs/duration.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/sizesuffix.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::accounting {

using std::chrono::nanoseconds;

namespace {
Time SystemNow() { return Time::Now(); }
// Atomic so that the clock can be swapped while other threads read the time. It never holds null,
// so callers may call it unchecked.
std::atomic<NowFunc> g_now{&SystemNow};
}  // namespace

Time statsNow() { return g_now.load(std::memory_order_relaxed)(); }

statsStamp statsStamp::Now() {
  // Loaded once, so that the comparison and the call below see the same clock even if it is
  // replaced in between.
  const NowFunc now = g_now.load(std::memory_order_relaxed);
  if (now == &SystemNow) return {Time::FromSys(std::chrono::system_clock::now()), true};
  return {now(), false};
}

// The returned pointer can be passed back in to restore the earlier clock.
NowFunc SetNowForTest(NowFunc now) { return g_now.exchange(now != nullptr ? now : &SystemNow); }

// ---- Formatting helpers ----

nanoseconds elapsedTime(std::vector<timeRange> spans) {
  if (spans.empty()) return nanoseconds(0);
  std::sort(spans.begin(), spans.end(),
            [](const timeRange& a, const timeRange& b) { return a.start.Before(b.start); });
  nanoseconds total(0);
  timeRange cur = spans[0];
  for (size_t i = 1; i < spans.size(); i++) {
    const timeRange& next = spans[i];
    // A span that starts exactly where cur ends goes to the other branch; the sum is the same
    // either way.
    if (next.start.Before(cur.end)) {
      if (next.end.After(cur.end)) cur.end = next.end;
    } else {
      total += cur.end.Sub(cur.start);
      cur = next;
    }
  }
  total += cur.end.Sub(cur.start);
  return total;
}

// Adding 0.5 before the cast rounds to the nearest whole number: 2 of 3 is 66.67 + 0.5, cut to
// 67%. A total of zero or less, or a negative part, gives a dash and avoids the division.
std::string percent(int64_t a, int64_t b) {
  if (a < 0 || b <= 0) return "-";
  return gofmt::Sprintf("%d%%", static_cast<int64_t>(static_cast<double>(a) * 100 / static_cast<double>(b) + 0.5));
}

// Divides what is left by the rate and cuts off the fraction: 50 of 100 bytes at 20 bytes per
// second gives 2.5, so 2 seconds. The default Eta returned for unusable input has to have ok
// false, which etaString shows as a dash. With done equal to total the result is a valid zero.
Eta eta(int64_t done, int64_t total, double rate) {
  if (total <= 0 || done < 0 || rate <= 0 || done > total) return {};
  double seconds = static_cast<double>(total - done) / rate;
  return {std::chrono::seconds(static_cast<int64_t>(seconds)), true};
}

std::string etaString(int64_t done, int64_t total, double rate) {
  Eta e = eta(done, total, rate);
  if (!e.ok) return "-";
  return fs::Duration(e.left).ReadableString();
}

namespace {

bool RateInBits() { return fs::GetConfig()->DataRateUnit == "bits"; }

// "Bytes/s" or "Bits/s".
std::string RateUnit() {
  std::string unit = fs::GetConfig()->DataRateUnit;
  // Only a lower case ASCII first letter is raised, so "bits" becomes "Bits".
  if (!unit.empty() && unit[0] >= 'a' && unit[0] <= 'z') unit[0] = static_cast<char>(unit[0] - 'a' + 'A');
  return unit + "/s";
}

}  // namespace

// ---- StatsInfo ----

StatsInfo::StatsInfo(Key) {}

// Statistics have to be owned by a shared_ptr, because the transfer constructors below call
// shared_from_this.
StatsInfoPtr NewStats() { return std::make_shared<StatsInfo>(StatsInfo::Key{}); }

// Adds without taking mu_, so threads moving data don't contend with a report being made. Relaxed
// order is enough for a plain sum, but readers get no consistent picture across several counters.
void StatsInfo::Bytes(int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }

void StatsInfo::Errors(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  errors_ += n;
}

// A null error is ignored. Others are counted and kept as the last one, then sorted into the first
// class that fits: fatal, retry after a given time, no retry, or retryable by default. A fatal
// error doesn't set retry_error_, and a no-retry error sets neither flag, which String reports as
// no need to retry.
void StatsInfo::Error(const zorvex::Error& err) {
  if (!err) return;
  std::lock_guard<std::mutex> l(mu_);
  errors_++;
  last_error_ = err;
  if (fserrors::IsFatalError(err)) {
    fatal_error_ = true;
  } else if (fserrors::IsRetryAfterError(err)) {
    Time t = fserrors::RetryAfterErrorTime(err);
    // Keeps the latest time asked for, so a shorter wait that arrives later can't cut a longer one
    // short. A zero time means that none was asked for.
    if (retry_after_.IsZero() || t.After(retry_after_)) retry_after_ = t;
    retry_error_ = true;
  } else if (!fserrors::IsNoRetryError(err)) {
    retry_error_ = true;
  }
}

void StatsInfo::FatalError() {
  std::lock_guard<std::mutex> l(mu_);
  fatal_error_ = true;
}

void StatsInfo::RetryError() {
  std::lock_guard<std::mutex> l(mu_);
  retry_error_ = true;
}

// Returns the new total from under the same lock, so concurrent callers each see their own
// addition included. Adding 0 just reads it.
int64_t StatsInfo::Deletes(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  deletes_ += n;
  return deletes_;
}

// Two separate stores, so a reader may briefly see the new count with the old size. The same holds
// for the other two queues.
void StatsInfo::SetCheckQueue(int n, int64_t size) {
  check_queue_.store(n, std::memory_order_relaxed);
  check_queue_size_.store(size, std::memory_order_relaxed);
}

void StatsInfo::SetTransferQueue(int n, int64_t size) {
  transfer_queue_.store(n, std::memory_order_relaxed);
  transfer_queue_size_.store(size, std::memory_order_relaxed);
}

void StatsInfo::SetRenameQueue(int n, int64_t size) {
  rename_queue_.store(n, std::memory_order_relaxed);
  rename_queue_size_.store(size, std::memory_order_relaxed);
}

void StatsInfo::AddTransfer(TransferPtr transfer) {
  std::vector<TransferPtr> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    started_transfers_.push_back(std::move(transfer));
    // Twice the number kept, so that the pruning costs O(1) for each transfer.
    if (started_transfers_.size() >= 2 * kMaxCompletedTransfers) pruneTransfersLocked(dropped);
  }
  // Released outside the lock, as in ResetCounters.
}

// Drops completed transfers until kMaxCompletedTransfers of those counted are left; running ones
// stay, so the list can still exceed the limit. Needs mu_ held. The pointers move into dropped for
// the caller to release after unlocking, and their time ranges are saved first so that the elapsed
// time doesn't shrink.
void StatsInfo::pruneTransfersLocked(std::vector<TransferPtr>& dropped) {
  size_t done = 0;
  for (const TransferPtr& tr : started_transfers_) done += tr->IsDone() ? 1 : 0;
  if (done <= kMaxCompletedTransfers) return;
  size_t drop = done - kMaxCompletedTransfers;
  std::vector<timeRange> spans;
  spans.reserve(drop);
  // The oldest completed ones go; the others move up, in the order they were made.
  size_t kept = 0;
  for (size_t i = 0; i < started_transfers_.size(); i++) {
    TransferPtr& tr = started_transfers_[i];
    if (drop > 0 && tr->IsDone()) {
      spans.push_back(tr->TimeRange());
      dropped.push_back(std::move(tr));
      --drop;
      continue;
    }
    // The slot at kept trails i by the number dropped so far, so an entry only ever moves forward
    // into a slot already vacated.
    if (kept != i) started_transfers_[kept] = std::move(tr);
    ++kept;
  }
  // Cuts off the moved-from pointers left at the end.
  started_transfers_.resize(kept);
  mergeOldSpansLocked(std::move(spans));
}

// Needs mu_ held and spans with their ends set. Keeps old_spans_ sorted by start and free of
// overlaps, which also sorts the ends and makes the binary search below valid. With 0-5 and 8-10
// kept, adding 9-12 and 20-21 leaves 0-5 alone and gives 0-5, 8-12, 20-21.
void StatsInfo::mergeOldSpansLocked(std::vector<timeRange> spans) {
  if (spans.empty()) return;
  const auto by_start = [](const timeRange& a, const timeRange& b) { return a.start.Before(b.start); };
  // Made one after another, the spans come nearly sorted.
  std::sort(spans.begin(), spans.end(), by_start);
  // The kept spans that end before the first new one starts stay as they are; only the tail from
  // there on (usually the last span alone) is merged with the new ones.
  const Time& first = spans.front().start;
  auto tail = std::partition_point(old_spans_.begin(), old_spans_.end(),
                                   [&](const timeRange& r) { return r.end.Before(first); });
  std::vector<timeRange> merged;
  merged.reserve(static_cast<size_t>(old_spans_.end() - tail) + spans.size());
  // Both inputs must be sorted by start. The result goes to a separate vector because the tail
  // being read is erased next.
  std::merge(tail, old_spans_.end(), spans.begin(), spans.end(), std::back_inserter(merged), by_start);
  old_spans_.erase(tail, old_spans_.end());
  for (const timeRange& r : merged) {
    if (!old_spans_.empty() && r.start.Before(old_spans_.back().end)) {
      if (r.end.After(old_spans_.back().end)) old_spans_.back().end = r.end;
    } else {
      old_spans_.push_back(r);
    }
  }
}

// Clears the error state along with the counts, and forgets the transfers and their spans, so
// elapsed time starts again from nothing. The queue figures and the sets of names in progress are
// left alone.
void StatsInfo::ResetCounters() {
  std::vector<TransferPtr> dropped;
  {
    std::lock_guard<std::mutex> l(mu_);
    bytes_.store(0, std::memory_order_relaxed);
    errors_ = 0;
    last_error_ = zorvex::Error();
    fatal_error_ = false;
    retry_error_ = false;
    retry_after_ = Time();
    checks_.store(0, std::memory_order_relaxed);
    transfers_.store(0, std::memory_order_relaxed);
    deletes_ = 0;
    dropped.swap(started_transfers_);
    old_spans_.clear();
  }
  // The transfers are released outside the lock: freeing the last reference of a running one may
  // free its accounting reader, which joins its averaging task.
}

// Clears the errors only; bytes, checks, transfers and the elapsed time stay.
void StatsInfo::ResetErrors() {
  std::lock_guard<std::mutex> l(mu_);
  errors_ = 0;
  last_error_ = zorvex::Error();
  fatal_error_ = false;
  retry_error_ = false;
  retry_after_ = Time();
}

int64_t StatsInfo::GetErrors() const {
  std::lock_guard<std::mutex> l(mu_);
  return errors_;
}

zorvex::Error StatsInfo::GetLastError() const {
  std::lock_guard<std::mutex> l(mu_);
  return last_error_;
}

int64_t StatsInfo::GetChecks() const { return checks_.load(std::memory_order_relaxed); }

int64_t StatsInfo::GetTransfers() const { return transfers_.load(std::memory_order_relaxed); }

int64_t StatsInfo::GetDeletes() const {
  std::lock_guard<std::mutex> l(mu_);
  return deletes_;
}

bool StatsInfo::HadFatalError() const {
  std::lock_guard<std::mutex> l(mu_);
  return fatal_error_;
}

bool StatsInfo::HadRetryError() const {
  std::lock_guard<std::mutex> l(mu_);
  return retry_error_;
}

bool StatsInfo::Errored() const {
  std::lock_guard<std::mutex> l(mu_);
  return errors_ != 0;
}

Time StatsInfo::RetryAfter() const {
  std::lock_guard<std::mutex> l(mu_);
  return retry_after_;
}

// The name is listed as being checked before the transfer is made, and has to be added before it
// is moved into the call. DoneChecking takes it off the list again and counts the check.
TransferPtr StatsInfo::NewCheckingTransfer(const fs::DirEntry& obj) {
  std::string remote = obj.Remote();
  checking_.add(remote);
  return newTransferRemoteSize(shared_from_this(), std::move(remote), obj.Size(), true);
}

TransferPtr StatsInfo::NewTransfer(const fs::DirEntry& obj) {
  std::string remote = obj.Remote();
  transferring_.add(remote);
  return newTransferRemoteSize(shared_from_this(), std::move(remote), obj.Size(), false);
}

TransferPtr StatsInfo::NewTransferRemoteSize(const std::string& remote, int64_t size) {
  transferring_.add(remote);
  return newTransferRemoteSize(shared_from_this(), remote, size, false);
}

void StatsInfo::DoneChecking(const std::string& remote) {
  checking_.del(remote);
  checks_.fetch_add(1, std::memory_order_relaxed);
}

// The name leaves the list whatever the outcome, but only a successful transfer is counted.
void StatsInfo::DoneTransferring(const std::string& remote, bool ok) {
  transferring_.del(remote);
  if (ok) transfers_.fetch_add(1, std::memory_order_relaxed);
}

// Needs mu_ held. Joins the spans of pruned transfers with those still listed; a running transfer
// has a zero end and is taken to last until now.
nanoseconds StatsInfo::elapsedLocked(const Time& now) const {
  std::vector<timeRange> spans(old_spans_);
  spans.reserve(old_spans_.size() + started_transfers_.size());
  for (const TransferPtr& tr : started_transfers_) {
    timeRange r = tr->TimeRange();
    if (r.end.IsZero()) r.end = now;
    spans.push_back(r);
  }
  return elapsedTime(std::move(spans));
}

double StatsInfo::speedLocked(nanoseconds elapsed) const {
  double seconds = std::chrono::duration<double>(elapsed).count();
  // Before any time has passed the speed is 0, which avoids a division by zero and makes the
  // remaining time show as a dash.
  if (seconds <= 0) return 0;
  return static_cast<double>(GetBytes()) / seconds;
}

nanoseconds StatsInfo::ElapsedTime() const {
  std::lock_guard<std::mutex> l(mu_);
  return elapsedLocked(statsNow());
}

// Builds the whole report under mu_ apart from the lists of names, which come from containers with
// their own locks. Since mu_ isn't recursive, code inside the block may call GetBytes, GetChecks
// and GetTransfers but not getters that lock, such as GetErrors.
std::string StatsInfo::String() const {
  const auto ci = fs::GetConfig();
  const int64_t t = transferring_.count();
  const int64_t c = checking_.count();
  const auto [current_bytes, current_size] = transferring_.progress(in_progress_);

  std::string out;
  {
    std::lock_guard<std::mutex> l(mu_);
    const Time now = statsNow();
    const nanoseconds elapsed = elapsedLocked(now);
    const double speed = speedLocked(elapsed);
    const double shown_speed = RateInBits() ? speed * 8 : speed;
    const int64_t bytes = GetBytes();
    const int64_t checks = GetChecks();
    const int64_t transfers = GetTransfers();

    // In progress, finished and queued together: 2 being checked, 5 done and 3 queued make 10,
    // shown as 5 / 10, 50%.
    const int64_t total_checks = c + checks + check_queue_;
    const int64_t total_transfer = t + transfers + transfer_queue_;
    // The running files' bytes are taken off because bytes already holds them. With 100 bytes
    // moved, 30 of them from a running file of 50, and 200 queued, the total is 200 + 100 + 50 -
    // 30 = 320.
    const int64_t total_size = transfer_queue_size_ + bytes + current_size - current_bytes;

    const std::string done = fs::SizeSuffix(bytes).String();
    const std::string total = fs::SizeSuffix(total_size).Unit("Bytes");
    const std::string pct = percent(bytes, total_size);
    const std::string rate = fs::SizeSuffix(static_cast<int64_t>(shown_speed)).Unit(RateUnit());
    const std::string to_go = etaString(bytes, total_size, speed);
    // The leading %s is the optional date and the last one the extras; the long form passes both
    // empty.
    constexpr std::string_view kSummary = "%s%10s / %s, %s, %s, ETA %s%s";

    if (ci->StatsOneLine) {
      std::vector<std::string> extras;
      // The counts are added to the single line only while something is still queued.
      if (total_transfer > 0 && transfer_queue_ > 0) {
        extras.push_back(gofmt::Sprintf("xfr#%d/%d", transfers, total_transfer));
      }
      if (total_checks > 0 && check_queue_ > 0) {
        extras.push_back(gofmt::Sprintf("chk#%d/%d", checks, total_checks));
      }
      std::string extras_text;
      if (!extras.empty()) {
        extras_text = " (";
        for (size_t i = 0; i < extras.size(); i++) {
          if (i > 0) extras_text += ", ";
          extras_text += extras[i];
        }
        extras_text += ")";
      }
      std::string date;
      if (ci->StatsOneLineDate) date = now.Format(ci->StatsOneLineDateFormat);
      return gofmt::Sprintf(kSummary, date, done, total, pct, rate, to_go, extras_text);
    }

    std::string note;
    // Checked from most to least serious, so a fatal error hides the hint that a retry may help.
    if (fatal_error_) {
      note = " (fatal error encountered)";
    } else if (retry_error_) {
      note = " (retrying may help)";
    } else if (errors_ != 0) {
      note = " (no need to retry)";
    }
    // Cut down to tenths of a second for display: 1234 ms shows as 1.2 s. The speed above uses the
    // exact value.
    const nanoseconds shown_elapsed = elapsed - elapsed % std::chrono::milliseconds(100);
    out = "\nTransferred:   \t";
    out += gofmt::Sprintf(kSummary, "", done, total, pct, rate, to_go, "");
    out += gofmt::Sprintf(
        "\nErrors:        %10d%s\nChecks:        %10d / %d, %s\nTransferred:   %10d / %d, %s\nElapsed time:  %10v\n",
        errors_, note, checks, total_checks, percent(checks, total_checks), transfers, total_transfer,
        percent(transfers, total_transfer), shown_elapsed);
  }
  if (!checking_.empty()) out += gofmt::Sprintf("Checking:\n%s\n", checking_.String(in_progress_));
  if (!transferring_.empty()) out += gofmt::Sprintf("Transferring:\n%s\n", transferring_.String(in_progress_));
  return out;
}

void StatsInfo::Log() const {
  fs::LogLevelPrintf(fs::GetConfig()->StatsLogLevel, nullptr, "%v\n", *this);
}

// Locks mu_ in short stretches instead of once, so the parts of a reply may be from slightly
// different moments. The checking, transferring and lastError keys are present only when there is
// something to put in them.
rc::Params StatsInfo::RemoteStats() const {
  rc::Params out;
  {
    std::lock_guard<std::mutex> l(mu_);
    const nanoseconds elapsed = elapsedLocked(statsNow());
    out["speed"] = speedLocked(elapsed);
    out["bytes"] = GetBytes();
    out["errors"] = errors_;
    out["fatalError"] = fatal_error_;
    out["retryError"] = retry_error_;
    out["checks"] = GetChecks();
    out["transfers"] = GetTransfers();
    out["deletes"] = deletes_;
    out["elapsedTime"] = std::chrono::duration<double>(elapsed).count();
  }
  if (!checking_.empty()) {
    rc::Value names = rc::Value::array();
    for (const std::string& name : checking_.items()) names.push_back(name);
    out["checking"] = std::move(names);
  }
  if (!transferring_.empty()) {
    rc::Value list = rc::Value::array();
    for (const std::string& name : transferring_.items()) {
      // A name with an account reports that account's own figures. One without gets just its name,
      // plus the size of the first listed transfer of that name, if there is one.
      if (AccountPtr acc = in_progress_.get(name)) {
        list.push_back(acc->RemoteStats().ToValue());
        continue;
      }
      rc::Params rec;
      rec["name"] = name;
      std::lock_guard<std::mutex> l(mu_);
      for (const TransferPtr& tr : started_transfers_) {
        if (tr->remote() == name) {
          rec["size"] = tr->size();
          break;
        }
      }
      list.push_back(rec.ToValue());
    }
    out["transferring"] = std::move(list);
  }
  {
    std::lock_guard<std::mutex> l(mu_);
    if (errors_ > 0 && last_error_) out["lastError"] = last_error_.Message();
  }
  return out;
}

// Returns copies of the completed transfers still kept, in list order; pruned ones are gone.
std::vector<TransferSnapshot> StatsInfo::Transferred() const {
  std::vector<TransferSnapshot> out;
  std::lock_guard<std::mutex> l(mu_);
  for (const TransferPtr& tr : started_transfers_) {
    if (tr->IsDone()) out.push_back(tr->Snapshot());
  }
  return out;
}

// ---- The group table ----

namespace {

const char* const kStatsGroupKey = "zorvex.accounting.statsGroupCtx";

// Keeps m for lookup and order for age. The global group is only in m, so it is neither listed nor
// chosen for removal.
struct statsGroups {
  std::mutex mu;
  std::map<std::string, StatsInfoPtr> m;
  std::vector<std::string> order;  // oldest first; never "global_stats"

  // Under mu.
  void set(const std::string& group, StatsInfoPtr stats) {
    // Raised to at least 1, so that max - 1 below can't wrap around.
    const size_t max = static_cast<size_t>(std::max(1, fs::GetConfig()->MaxStatsGroups));
    if (order.size() >= max) {
      const std::string oldest = order.front();
      fs::LogPrintf(fs::LogLevelInfo, nullptr, "Max number of stats groups reached removing %s", oldest);
      m.erase(oldest);
      // Leaves the newest max - 1 names, making room for one more. With a limit of 2 and a, b
      // present, adding c removes a and leaves b, c.
      order.erase(order.begin(), order.end() - static_cast<std::ptrdiff_t>(max - 1));
    }
    if (group != kGlobalStats) order.push_back(group);
    // A removed or replaced group lives on for those who still hold its pointer, but no longer
    // counts in the sums.
    m[group] = std::move(stats);
  }
};

statsGroups& Groups() {
  // Never freed, so the table can still be used while static objects are being destroyed at exit.
  static statsGroups* groups = new statsGroups();
  return *groups;
}

}  // namespace

// A missing or empty group name in the context falls back to the global statistics.
StatsInfoPtr Stats(const Context& ctx) {
  auto [name, ok] = StatsGroupFromContext(ctx);
  if (ok && !name.empty()) return StatsGroup(name);
  return GlobalStats();
}

// Finds and creates under one lock, so two threads asking for the same new name get the same
// object.
StatsInfoPtr StatsGroup(const std::string& group) {
  statsGroups& g = Groups();
  std::lock_guard<std::mutex> l(g.mu);
  auto it = g.m.find(group);
  if (it != g.m.end()) return it->second;
  StatsInfoPtr stats = NewStats();
  g.set(group, stats);
  return stats;
}

// Puts a fresh object under the name even if there is one already, where StatsGroup would return
// the existing one.
StatsInfoPtr NewStatsGroup(const std::string& group) {
  StatsInfoPtr stats = NewStats();
  statsGroups& g = Groups();
  std::lock_guard<std::mutex> l(g.mu);
  g.set(group, stats);
  return stats;
}

StatsInfoPtr GlobalStats() { return StatsGroup(kGlobalStats); }

Context WithStatsGroup(const Context& parent, const std::string& group) {
  return WithValue(parent, kStatsGroupKey, group);
}

std::pair<std::string, bool> StatsGroupFromContext(const Context& ctx) {
  const std::string* name = ctx.ValueAs<std::string>(kStatsGroupKey);
  if (name == nullptr) return {"", false};
  return {*name, true};
}

std::vector<std::string> StatsGroupNames() {
  statsGroups& g = Groups();
  std::lock_guard<std::mutex> l(g.mu);
  return g.order;
}

// Adds the groups into a new object that isn't in the table, so changing the result affects no
// group. The table stays locked throughout, and each group's mu_ is held only while its fields are
// copied. The transfers themselves are shared, not copied.
StatsInfoPtr SumStatsGroups() {
  StatsInfoPtr sum = NewStats();
  std::vector<timeRange> old_spans;
  statsGroups& g = Groups();
  std::lock_guard<std::mutex> l(g.mu);
  for (const auto& [name, stats] : g.m) {
    {
      std::lock_guard<std::mutex> sl(stats->mu_);
      sum->bytes_.fetch_add(stats->GetBytes(), std::memory_order_relaxed);
      sum->errors_ += stats->errors_;
      sum->fatal_error_ = sum->fatal_error_ || stats->fatal_error_;
      sum->retry_error_ = sum->retry_error_ || stats->retry_error_;
      sum->checks_.fetch_add(stats->GetChecks(), std::memory_order_relaxed);
      sum->transfers_.fetch_add(stats->GetTransfers(), std::memory_order_relaxed);
      sum->deletes_ += stats->deletes_;
      // The first error met wins, and the map is walked in name order, so this isn't necessarily
      // the most recent one.
      if (!sum->last_error_ && stats->last_error_) sum->last_error_ = stats->last_error_;
      sum->started_transfers_.insert(sum->started_transfers_.end(), stats->started_transfers_.begin(),
                                     stats->started_transfers_.end());
      old_spans.insert(old_spans.end(), stats->old_spans_.begin(), stats->old_spans_.end());
    }
    // The containers have locks of their own; they are merged outside the group's lock.
    sum->checking_.merge(stats->checking_);
    sum->transferring_.merge(stats->transferring_);
    sum->in_progress_.merge(stats->in_progress_);
  }
  {
    std::lock_guard<std::mutex> sl(sum->mu_);
    // The spans of different groups may overlap and come unsorted; merging them once at the end
    // sorts them and counts shared time once.
    sum->mergeOldSpansLocked(std::move(old_spans));
  }
  return sum;
}

// Zeroes the groups before dropping them, because callers may still hold pointers to them. The
// swapped-out map is destroyed after the lock is released.
void ClearStatsGroups() {
  std::map<std::string, StatsInfoPtr> old;
  {
    statsGroups& g = Groups();
    std::lock_guard<std::mutex> l(g.mu);
    for (const auto& [name, stats] : g.m) {
      stats->ResetErrors();
      stats->ResetCounters();
    }
    old.swap(g.m);
    g.order.clear();
  }
}

// Only looks: an unknown name gives null and makes no group, unlike StatsGroup.
StatsInfoPtr GetStatsGroup(const std::string& group) {
  statsGroups& g = Groups();
  std::lock_guard<std::mutex> l(g.mu);
  auto it = g.m.find(group);
  return it == g.m.end() ? nullptr : it->second;
}

void Init() {
  StatsInfoPtr global = GlobalStats();
  // The lambda holds a reference of its own, so errors reported through the hook go to the object
  // that was global at this call, and it stays alive as long as the hook does.
  fs::CountError = [global](const zorvex::Error& err) { global->Error(err); };
  AddCalls();
}

}  // namespace zorvex::accounting

#pragma once
// Transfer: the record of one check or one transfer of one file inside a statistics group. It
// knows the file's name and size, when it started and ended, the error it ended with, and the
// accounting reader through which its bytes flow. Whoever makes one (through NewCheckingTransfer,
// NewTransfer or NewTransferRemoteSize of StatsInfo) calls Done exactly once when the work ends.
// A finished Transfer gives a TransferSnapshot, the record "core/transferred" returns.
//
// Ownership: transfers are shared (TransferPtr); the group keeps every transfer it made until its
// ResetCounters. A transfer keeps its group alive until Done; from then on it keeps only its own
// record (the final byte count included), so a forgotten group with finished transfers is freed.
//
// Thread-safety: every operation may be called from any thread. The fields fixed at creation are
// read without a lock; the accounting reader, the error and the completion time are guarded by
// the transfer's mutex, and whether it is done is also kept in an atomic flag, so that the group
// counting its finished transfers takes no lock. Done takes its locks one after another, never
// nested.
//
// A check or transfer starts and ends with a time stamp. With the system clock the stamps are
// kept in UTC and turned into the local zone only when a snapshot shows them: working out the
// zone's offset for every file would cost more than the check of a file that did not change.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fs/accounting/clock_internal.h"
#include "fs/accounting/stats.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::accounting {

// A copy of a Transfer's state.
struct TransferSnapshot {
  std::string Name;
  int64_t Size = 0;
  int64_t Bytes = 0;
  bool Checked = false;
  Time StartedAt;
  Time CompletedAt;
  zorvex::Error Error;

  // The JSON form: "error" (the error's text, empty for none), "name", "size", "bytes",
  // "checked", "started_at", "completed_at", in this order; times in RFC 3339 with nanoseconds
  // (the zero time as "0001-01-01T00:00:00Z").
  jsonw::OrderedJson MarshalJSON() const;
};

class Transfer : public std::enable_shared_from_this<Transfer> {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Made only through newTransferRemoteSize.
  Transfer(Key, StatsInfoPtr stats, std::string remote, int64_t size, bool checking);
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // The accounting reader of this transfer. The first call makes it over in (counting into the
  // transfer's group, with the transfer's size and name); a later call hands in to the kept
  // reader's UpdateReader, so the counts go on. The reader owns in: the caller reads through the
  // returned reader and does not close in itself; Done closes it.
  AccountPtr Account(std::shared_ptr<io::ReadCloser> in);

  // Ends the transfer: counts err (when there is one) in the group; closes and ends the
  // accounting reader (a close error is logged at StatsLogLevel as "can't close account: ...");
  // stamps the completion time; takes the name out of the group's checking or transferring set
  // and counts the check, or the transfer when there was no error. A second call does nothing.
  void Done(const zorvex::Error& err);

  // (start, completion time); the completion time is the zero Time while running. For working
  // out time spans: the zone of the times may not be the local one.
  timeRange TimeRange() const;
  bool IsDone() const;
  // Name, size, bytes read so far (the reader's counts, or the transfer's own size and 0 without
  // a reader), whether it is a check, the times and the error.
  TransferSnapshot Snapshot() const;

  const std::string& remote() const { return remote_; }
  int64_t size() const { return size_; }
  bool checking() const { return checking_; }

 private:
  friend TransferPtr newTransferRemoteSize(const StatsInfoPtr& stats, std::string remote, int64_t size,
                                           bool checking);

  const std::string remote_;
  const int64_t size_;
  const statsStamp started_at_;
  const bool checking_;
  std::atomic<bool> done_{false};  // set with completed_at_

  mutable std::mutex mu_;
  StatsInfoPtr stats_;  // released by Done
  AccountPtr acc_;      // released by Done, after its counts are kept below
  bool had_acc_ = false;
  int64_t final_bytes_ = 0;
  bool done_called_ = false;
  zorvex::Error err_;
  statsStamp completed_at_;
};

// A transfer of the group for remote and size, appended to the group's started transfers. Used by
// the group's NewCheckingTransfer, NewTransfer and NewTransferRemoteSize, which first put the name
// into the right set.
TransferPtr newTransferRemoteSize(const StatsInfoPtr& stats, std::string remote, int64_t size, bool checking);

}  // namespace zorvex::accounting

/*
 * Carries one check or transfer from its registration in a statistics group to its final record.
 * Account hands out a reader that counts into the group, and Done closes that reader, copies its
 * byte count into the transfer and lets go of both reader and group. Snapshot takes the bytes from
 * the live reader while there is one and from the kept count afterwards, so callers see one
 * continuous figure.
 */
#include "fs/accounting/transfer.h"

#include <utility>

#include "fs/accounting/accounting.h"
#include "fs/accounting/clock_internal.h"
#include "fs/config_info.h"
#include "fs/log.h"

namespace zorvex::accounting {

jsonw::OrderedJson TransferSnapshot::MarshalJSON() const {
  jsonw::OrderedJson out = jsonw::OrderedJson::object();
  out["error"] = Error ? Error.Message() : std::string();
  out["name"] = Name;
  out["size"] = Size;
  out["bytes"] = Bytes;
  out["checked"] = Checked;
  out["started_at"] = StartedAt.RFC3339Nano();
  out["completed_at"] = CompletedAt.RFC3339Nano();
  return out;
}

Transfer::Transfer(Key, StatsInfoPtr stats, std::string remote, int64_t size, bool checking)
    : remote_(std::move(remote)),
      size_(size),
      started_at_(statsStamp::Now()),
      checking_(checking),
      stats_(std::move(stats)) {}

TransferPtr newTransferRemoteSize(const StatsInfoPtr& stats, std::string remote, int64_t size, bool checking) {
  auto tr = std::make_shared<Transfer>(Transfer::Key{}, stats, std::move(remote), size, checking);
  stats->AddTransfer(tr);
  return tr;
}

AccountPtr Transfer::Account(std::shared_ptr<io::ReadCloser> in) {
  std::lock_guard<std::mutex> l(mu_);
  if (acc_) {
    acc_->UpdateReader(std::move(in));
    return acc_;
  }
  // After Done the group is no longer held; a reader asked for then counts into a group of its
  // own, so that a late caller cannot disturb the statistics or crash.
  StatsInfoPtr stats = stats_ ? stats_ : NewStats();
  AccountPtr acc = newAccountSizeName(stats, std::move(in), size_, remote_);
  if (stats_) {
    acc_ = acc;
    had_acc_ = true;
  }
  return acc;
}

void Transfer::Done(const zorvex::Error& err) {
  // The local reference keeps the group usable for the final DoneChecking or DoneTransferring
  // call, which comes after stats_ has been reset.
  StatsInfoPtr stats;
  AccountPtr acc;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (done_called_) return;
    done_called_ = true;
    stats = stats_;
    if (!err) acc = acc_;
  }
  if (err) {
    stats->Error(err);
    std::lock_guard<std::mutex> l(mu_);
    err_ = err;
    // Read again under the lock, so a reader that Account made while the error was being counted
    // is closed too.
    acc = acc_;
  }
  if (acc) {
    if (zorvex::Error close_err = acc->Close()) {
      fs::LogLevelPrintf(fs::GetConfig()->StatsLogLevel, nullptr, "can't close account: %+v\n", close_err);
    }
    acc->Done();
  }
  {
    // The count is taken after the reader has ended and under the same lock that drops it, so a
    // Snapshot finds either the reader or final_bytes_, not a gap between them.
    std::lock_guard<std::mutex> l(mu_);
    completed_at_ = statsStamp::Now();
    if (acc_) {
      final_bytes_ = acc_->progress().first;
      acc_.reset();
    }
    stats_.reset();
    done_.store(true, std::memory_order_release);
  }
  // The group is told last, with mu_ free: once the name leaves its set, IsDone is already true.
  if (checking_) {
    stats->DoneChecking(remote_);
  } else {
    stats->DoneTransferring(remote_, !err);
  }
}

timeRange Transfer::TimeRange() const {
  std::lock_guard<std::mutex> l(mu_);
  return {started_at_.time, completed_at_.time};
}

bool Transfer::IsDone() const { return done_.load(std::memory_order_acquire); }

TransferSnapshot Transfer::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  TransferSnapshot s;
  s.Name = remote_;
  s.Size = size_;
  s.Bytes = 0;
  if (acc_) {
    auto [bytes, size] = acc_->progress();
    s.Bytes = bytes;
    // The reader's size replaces the transfer's own while it is live.
    s.Size = size;
  } else if (had_acc_) {
    s.Bytes = final_bytes_;
  }
  s.Checked = checking_;
  s.StartedAt = started_at_.Shown();
  s.CompletedAt = completed_at_.Shown();
  s.Error = err_;
  return s;
}

}  // namespace zorvex::accounting

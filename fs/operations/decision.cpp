/*
 * Decides whether a source object has to be transferred over what is already at the destination.
 * NeedTransfer applies the options that settle the matter early and leaves the rest to equal,
 * which compares sizes first, then modification times or hashes, so that the costly hashing comes
 * last. CheckHashes picks one hash type both remotes support, and checkHashes computes it for both
 * sides. The decision can change the destination: equal may set its modification time or even
 * remove it. Failures of hashing are counted and logged where they happen, so callers only act on
 * the outcome.
 */
#include "fs/operations/decision.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <tuple>

#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/log.h"
#include "lib/concurrency/beside.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::operations {

namespace {

// fs::CountError is a hook that may be unset, so it is tested before the call.
void CountError(const Error& err) {
  if (fs::CountError) fs::CountError(err);
}

// An object without a remote gets an empty set, so it has no hash in common with anything.
hash::Set HashesOf(const fs::InfoPtr& f) { return f ? f->Hashes() : hash::Set(); }

// The two pointers are held in locals so that the raw ones passed on stay valid during the call.
std::chrono::nanoseconds ModifyWindow(fs::ObjectInfo& src, fs::ObjectInfo& dst) {
  fs::InfoPtr sf = src.Fs();
  fs::InfoPtr df = dst.Fs();
  return fs::GetModifyWindow({sf.get(), df.get()});
}

// Hashes of both sides at or above this size are computed at the same time, on two tasks.
constexpr int64_t kParallelHashMin = 1 << 20;

// The comparison of two sums that were both read.
HashValues compareHashValues(HashValues out, fs::ObjectInfo& src, fs::Object& dst) {
  // An empty sum means that side has no hash to offer. The result is then equal with type None,
  // which callers must read as "nothing was compared" and not as proof of equal contents.
  if (out.src_hash.empty() || out.dst_hash.empty()) {
    out.equal = true;
    out.ht = hash::None;
    return out;
  }
  if (out.src_hash == out.dst_hash) {
    fs::Debugf(src, "%v = %s OK", out.ht, out.src_hash);
  } else {
    fs::Debugf(src, "%v = %s (%v)", out.ht, out.src_hash, src.Fs());
    fs::Debugf(dst, "%v = %s (%v)", out.ht, out.dst_hash, dst.Fs());
  }
  out.equal = out.src_hash == out.dst_hash;
  return out;
}

}  // namespace

// Trailing zeros of the fraction are dropped, so 120000000 ns prints as ".12". The offset is split
// into hours and minutes: -12600 s gives 12600 / 3600 = 3 and 12600 / 60 % 60 = 30, hence "-0330".
// It is printed twice, except that a zero offset reads "+0000 UTC".
std::string LongTimeString(const Time& t) {
  std::string out = t.Format("%Y-%m-%d %H:%M:%S");
  if (t.Nanosecond() != 0) {
    std::string frac = gofmt::Sprintf("%09d", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  const int32_t off = t.Offset();
  const int32_t abs_off = std::abs(off);
  const std::string zone = gofmt::Sprintf("%c%02d%02d", off < 0 ? '-' : '+', abs_off / 3600, abs_off / 60 % 60);
  out += " " + zone + " " + (off == 0 ? std::string("UTC") : zone);
  return out;
}

bool sizeDiffers(const fs::ObjectInfo& src, const fs::ObjectInfo& dst) {
  if (fs::GetConfig()->IgnoreSize) return false;
  const int64_t s = src.Size();
  const int64_t d = dst.Size();
  // A negative size means unknown, and an unknown size is never held to differ.
  if (s < 0 || d < 0) return false;
  return s != d;
}

HashValues checkHashes(const Context& ctx, fs::ObjectInfo& src, fs::Object& dst, hash::Type ht) {
  HashValues out;
  out.ht = ht;
  // Both sizes must be known and below 1 MiB; an unknown size takes the parallel way, as the
  // object may be large.
  if (src.Size() >= 0 && src.Size() < kParallelHashMin && dst.Size() >= 0 && dst.Size() < kParallelHashMin) {
    // Small files: one after the other on this task. A task of its own would cost more than the
    // hash, and the callers check many pairs at once anyway.
    Result<std::string> r = src.Hash(ctx, ht);
    if (!r.ok()) {
      CountError(r.error());
      fs::Errorf(src, "Failed to calculate src hash: %v", r.error());
      out.err = r.error();
      return out;
    }
    out.src_hash = std::move(r).value();
    r = dst.Hash(ctx, ht);
    if (!r.ok()) {
      CountError(r.error());
      fs::Errorf(dst, "Failed to calculate dst hash: %v", r.error());
      out.err = r.error();
      return out;
    }
    out.dst_hash = std::move(r).value();
    return compareHashValues(std::move(out), src, dst);
  }
  // mu guards only first. The two hash fields need no lock, as each is written by one task and
  // read after the destination's task has been finished.
  std::mutex mu;
  Error first;
  // Only the first error is kept, so the failure that caused the cancel is not replaced by the
  // other side's cancellation.
  auto keep = [&](const Error& err) {
    std::lock_guard<std::mutex> l(mu);
    if (!first) first = err;
  };
  {
    // The first failure cancels the other side.
    Context gctx;
    CancelFunc cancel;
    std::tie(gctx, cancel) = WithCancel(ctx);
    auto dst_task = std::make_shared<RunBeside::Task>();
    dst_task->fn = [&] {
      Result<std::string> r = dst.Hash(gctx, ht);
      if (!r.ok()) {
        CountError(r.error());
        fs::Errorf(dst, "Failed to calculate dst hash: %v", r.error());
        keep(r.error());
        cancel();
        return;
      }
      out.dst_hash = std::move(r).value();
    };
    RunBeside::Get().Submit(dst_task);
    // The source's hash is computed on this task while the destination's runs beside it.
    Result<std::string> r = src.Hash(gctx, ht);
    if (!r.ok()) {
      CountError(r.error());
      fs::Errorf(src, "Failed to calculate src hash: %v", r.error());
      keep(r.error());
      cancel();
    } else {
      out.src_hash = std::move(r).value();
    }
    // The task refers to locals of this block and of the function, so it has to be over before
    // they go out of scope and before dst_hash is read.
    RunBeside::Get().Finish(dst_task);
    cancel();
  }
  if (first) {
    out.equal = false;
    out.err = first;
    return out;
  }
  return compareHashValues(std::move(out), src, dst);
}

HashCheck CheckHashes(const Context& ctx, fs::ObjectInfo& src, fs::Object& dst) {
  const hash::Set common = HashesOf(src.Fs()).Overlap(HashesOf(dst.Fs()));
  // Without a common hash the answer is equal with type None, so callers have to look at the type
  // before they rely on it.
  if (common.Count() == 0) return HashCheck{true, hash::None, Error()};
  HashValues v = checkHashes(ctx, src, dst, common.GetOne());
  return HashCheck{v.equal, v.ht, v.err};
}

// Returns true when no transfer is needed. That includes a failed attempt to set the time, since
// the contents already match; false is also returned when only a new upload can correct the time.
bool equal(const Context& ctx, fs::ObjectInfo& src, fs::Object& dst, bool size_only, bool check_sum,
           bool update_mod_time) {
  const auto ci = fs::GetConfig();
  if (sizeDiffers(src, dst)) {
    fs::Debugf(src, "Sizes differ (src %d vs dst %d)", src.Size(), dst.Size());
    return false;
  }
  if (size_only) {
    fs::Debugf(src, "Sizes identical");
    return true;
  }
  if (check_sum) {
    // A failed hash makes the pair different; the error was counted and logged already.
    HashCheck same = CheckHashes(ctx, src, dst);
    if (!same.equal) {
      fs::Debugf(src, "%v differ", same.ht);
      return false;
    }
    if (same.ht == hash::None) {
      // Logged once per process, not for each pair of files.
      static std::once_flag warned;
      std::call_once(warned, [&] {
        fs::Logf(dst.Fs(),
                 "--checksum is in use but the source and destination have no hashes in common; falling back to "
                 "--size-only");
      });
      fs::Debugf(src, "Size of src and dst objects identical");
    } else {
      fs::Debugf(src, "Size and %v of src and dst objects identical", same.ht);
    }
    return true;
  }

  const std::chrono::nanoseconds window = ModifyWindow(src, dst);
  if (window == fs::ModTimeNotSupported) {
    fs::Debugf(src, "Sizes identical");
    return true;
  }
  const Time src_time = src.ModTime(ctx);
  const Time dst_time = dst.ModTime(ctx);
  const std::chrono::nanoseconds dt = dst_time.Sub(src_time);
  // Both bounds are exclusive: with a window of 1 s, a difference of 999 ms passes and one of
  // exactly 1 s does not.
  if (dt < window && dt > -window) {
    fs::Debugf(src, "Size and modification time the same (differ by %s, within tolerance %s)", dt, window);
    return true;
  }
  fs::Debugf(src, "Modification times differ by %s: %v, %v", dt, LongTimeString(src_time), LongTimeString(dst_time));

  HashCheck same = CheckHashes(ctx, src, dst);
  if (!same.equal) {
    fs::Debugf(src, "%v differ", same.ht);
    return false;
  }
  // The times differ and no hash can show that the contents agree, so the pair has to count as
  // different.
  if (same.ht == hash::None) return false;

  // The contents are the same; only the times differ.
  if (!update_mod_time) return true;
  if (ci->DryRun) {
    fs::Logf(src, "Not updating modification time as --dry-run");
    return true;
  }
  if (ci->Immutable) {
    fs::Errorf(dst, "StartedAt mismatch between immutable objects");
    return false;
  }
  Error err = dst.SetModTime(ctx, src_time);
  if (err == fs::ErrorCantSetModTime()) {
    fs::Debugf(dst, "src and dst identical but can't set mod time without re-uploading");
    return false;
  }
  if (err == fs::ErrorCantSetModTimeWithoutDelete()) {
    fs::Debugf(dst, "src and dst identical but can't set mod time without deleting and re-uploading");
    // With a backup directory the old object is left for the transfer to move away.
    if (ci->BackupDir.empty()) {
      if (Error rm_err = dst.Remove(ctx)) fs::Errorf(dst, "failed to delete before re-upload: %v", rm_err);
    }
    return false;
  }
  if (err) {
    CountError(err);
    fs::Errorf(dst, "Failed to set modification time: %v", err);
    return true;
  }
  fs::Infof(src, "Updated modification time in destination");
  return true;
}

// The order of the tests sets which option wins: IgnoreExisting comes before IgnoreTimes, and that
// before UpdateOlder. A missing destination is transferred whatever the options say.
bool NeedTransfer(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src) {
  const auto ci = fs::GetConfig();
  if (dst == nullptr) {
    fs::Debugf(src, "Couldn't find file - need to transfer");
    return true;
  }
  if (ci->IgnoreExisting) {
    fs::Debugf(src, "Destination exists, skipping");
    return false;
  }
  if (ci->IgnoreTimes) {
    fs::Debugf(src, "Transferring unconditionally as --ignore-times is in use");
    return true;
  }
  // dt is positive when the destination is newer. With a window of 1 s, +1 s skips, -1 s
  // transfers, and -0.5 s leaves it to the sizes, where an unknown size counts as identical. Each
  // path returns, so under this option no hash is computed and no time is updated.
  if (ci->UpdateOlder) {
    const Time src_time = src->ModTime(ctx);
    const Time dst_time = dst->ModTime(ctx);
    const std::chrono::nanoseconds dt = dst_time.Sub(src_time);
    std::chrono::nanoseconds window = ModifyWindow(*src, *dst);
    if (window == fs::ModTimeNotSupported) window = std::chrono::seconds(1);
    if (dt >= window) {
      fs::Debugf(src, "Destination is newer than source, skipping");
      return false;
    }
    if (dt > -window) {
      if (!sizeDiffers(*src, *dst)) {
        fs::Debugf(src, "Destination mod time is within %v of source and sizes identical, skipping", window);
        return false;
      }
      fs::Debugf(src, "Destination mod time is within %v of source but sizes differ, transferring", window);
      return true;
    }
    fs::Debugf(src, "Destination is older than source, transferring");
    return true;
  }
  if (operations::equal(ctx, *src, *dst, ci->SizeOnly, ci->CheckSum, !ci->NoUpdateModTime)) {
    fs::Debugf(src, "Unchanged skipping");
    return false;
  }
  return true;
}

}  // namespace zorvex::operations

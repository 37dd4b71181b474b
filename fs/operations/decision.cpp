#include "fs/operations/decision.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::operations {

namespace {

void CountError(const Error& err) {
  if (fs::CountError) fs::CountError(err);
}

hash::Set HashesOf(const fs::InfoPtr& f) { return f ? f->Hashes() : hash::Set(); }

std::chrono::nanoseconds ModifyWindow(fs::ObjectInfo& src, fs::ObjectInfo& dst) {
  fs::InfoPtr sf = src.Fs();
  fs::InfoPtr df = dst.Fs();
  return fs::GetModifyWindow({sf.get(), df.get()});
}

// Runs functions beside their callers on a few long-lived threads. A function is handed to a thread
// only once it has waited kDelay without its caller asking for it; a caller that wants it finished
// earlier runs it itself. A quick function (a digest already known) therefore costs no thread and
// no wait for one to be scheduled, while a slow one (a digest read from the data) runs beside the
// caller's own work, started at most about kDelay late.
class besidePool {
 public:
  using Clock = std::chrono::steady_clock;
  struct Task {
    std::function<void()> fn;
    // Guarded by the pool's mutex.
    Clock::time_point at;
    bool started = false;
    bool done = false;
  };
  using TaskPtr = std::shared_ptr<Task>;

  // Never destroyed: its threads wait for work until the process ends.
  static besidePool& Get() {
    static besidePool* pool = new besidePool;
    return *pool;
  }

  void Submit(const TaskPtr& t) {
    std::lock_guard<std::mutex> l(mu_);
    t->at = Clock::now();
    waiting_.push_back(t);
    last_ = t->at;
    if (!watching_) {
      try {
        std::thread([this] {
          pthread_setname_np(pthread_self(), "zx-pool-watch");
          Watch();
        }).detach();
        watching_ = true;
      } catch (const std::system_error&) {
        // No thread to spare: every caller runs its function itself.
      }
    }
    if (sleeping_) {
      sleeping_ = false;
      watch_.notify_one();
    }
  }

  // Returns once t has run, here when no thread has started it yet.
  void Finish(const TaskPtr& t) {
    std::unique_lock<std::mutex> l(mu_);
    if (!t->started) {
      t->started = true;
      Remove(waiting_, t);
      Remove(ready_, t);
      l.unlock();
      t->fn();
      return;
    }
    done_.wait(l, [&] { return t->done; });
  }

 private:
  static constexpr auto kDelay = std::chrono::milliseconds(1);
  // How long the watcher keeps looking after the last function came before it sleeps until the next.
  static constexpr auto kLinger = std::chrono::milliseconds(50);
  static constexpr int kMaxThreads = 16;

  static void Remove(std::deque<TaskPtr>& q, const TaskPtr& t) {
    if (auto it = std::find(q.begin(), q.end(), t); it != q.end()) q.erase(it);
  }

  // Hands the functions that waited long enough to the workers.
  void Watch() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      const auto now = Clock::now();
      while (!waiting_.empty() && now - waiting_.front()->at >= kDelay) {
        ready_.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
        if (idle_ == 0 && threads_ < kMaxThreads) {
          try {
            std::thread([this] {
              pthread_setname_np(pthread_self(), "zx-pool-hash");
              Work();
            }).detach();
            ++threads_;
            ++idle_;
          } catch (const std::system_error&) {
            // The caller runs it once it asks for it.
          }
        }
        work_.notify_one();
      }
      if (waiting_.empty() && now - last_ >= kLinger) {
        sleeping_ = true;
        watch_.wait(l, [&] { return !sleeping_; });
      } else {
        watch_.wait_for(l, kDelay);
      }
    }
  }

  void Work() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      work_.wait(l, [&] { return !ready_.empty(); });
      TaskPtr t = std::move(ready_.front());
      ready_.pop_front();
      t->started = true;
      --idle_;
      l.unlock();
      t->fn();
      l.lock();
      t->done = true;
      ++idle_;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable watch_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<TaskPtr> waiting_;  // submitted, in order
  std::deque<TaskPtr> ready_;    // handed to the workers
  Clock::time_point last_;
  bool watching_ = false;
  bool sleeping_ = false;
  int threads_ = 0;
  int idle_ = 0;
};

}  // namespace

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
  if (fs::GlobalConfig().IgnoreSize) return false;
  const int64_t s = src.Size();
  const int64_t d = dst.Size();
  if (s < 0 || d < 0) return false;
  return s != d;
}

HashValues checkHashes(const Context& ctx, fs::ObjectInfo& src, fs::Object& dst, hash::Type ht) {
  HashValues out;
  out.ht = ht;
  std::mutex mu;
  Error first;
  auto keep = [&](const Error& err) {
    std::lock_guard<std::mutex> l(mu);
    if (!first) first = err;
  };
  {
    // The first failure cancels the other side.
    Context gctx;
    CancelFunc cancel;
    std::tie(gctx, cancel) = WithCancel(ctx);
    auto dst_task = std::make_shared<besidePool::Task>();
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
    besidePool::Get().Submit(dst_task);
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
    besidePool::Get().Finish(dst_task);
    cancel();
  }
  if (first) {
    out.equal = false;
    out.err = first;
    return out;
  }
  if (out.src_hash.empty() || out.dst_hash.empty()) {
    out.equal = true;
    out.ht = hash::None;
    return out;
  }
  if (out.src_hash == out.dst_hash) {
    fs::Debugf(src, "%v = %s OK", ht, out.src_hash);
  } else {
    fs::Debugf(src, "%v = %s (%v)", ht, out.src_hash, src.Fs());
    fs::Debugf(dst, "%v = %s (%v)", ht, out.dst_hash, dst.Fs());
  }
  out.equal = out.src_hash == out.dst_hash;
  return out;
}

HashCheck CheckHashes(const Context& ctx, fs::ObjectInfo& src, fs::Object& dst) {
  const hash::Set common = HashesOf(src.Fs()).Overlap(HashesOf(dst.Fs()));
  if (common.Count() == 0) return HashCheck{true, hash::None, Error()};
  HashValues v = checkHashes(ctx, src, dst, common.GetOne());
  return HashCheck{v.equal, v.ht, v.err};
}

bool equal(const Context& ctx, fs::ObjectInfo& src, fs::Object& dst, bool size_only, bool check_sum,
           bool update_mod_time) {
  const fs::ConfigInfo& ci = fs::GlobalConfig();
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
  if (same.ht == hash::None) return false;

  // The contents are the same; only the times differ.
  if (!update_mod_time) return true;
  if (ci.DryRun) {
    fs::Logf(src, "Not updating modification time as --dry-run");
    return true;
  }
  if (ci.Immutable) {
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
    if (ci.BackupDir.empty()) {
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

bool NeedTransfer(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src) {
  const fs::ConfigInfo& ci = fs::GlobalConfig();
  if (dst == nullptr) {
    fs::Debugf(src, "Couldn't find file - need to transfer");
    return true;
  }
  if (ci.IgnoreExisting) {
    fs::Debugf(src, "Destination exists, skipping");
    return false;
  }
  if (ci.IgnoreTimes) {
    fs::Debugf(src, "Transferring unconditionally as --ignore-times is in use");
    return true;
  }
  if (ci.UpdateOlder) {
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
  if (operations::equal(ctx, *src, *dst, ci.SizeOnly, ci.CheckSum, !ci.NoUpdateModTime)) {
    fs::Debugf(src, "Unchanged skipping");
    return false;
  }
  return true;
}

}  // namespace zorvex::operations

#include "fs/operations/listings.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/walk/walk.h"
#include "lib/concurrency/taskgroup.h"

namespace zorvex::operations {

namespace listings_internal {

void syncWrite(io::Writer& w, std::string_view text) {
  // Never destroyed: listings may still print while the process exits.
  static std::mutex* mu = new std::mutex;
  std::lock_guard<std::mutex> lock(*mu);
  (void)w.Write(io::AsBytes(text));
}

std::string localTimeText(const Time& t, bool nanos) {
  const Time::Civil c = t.Local().Fields();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                                c.minute, c.second);
  if (nanos) out += fmt::format(".{:09d}", t.Nanosecond());
  return out;
}

int listDepth(int max_depth) { return max_depth <= 0 ? -1 : max_depth; }

}  // namespace listings_internal

using listings_internal::syncWrite;

Error ListFn(const Context& ctx, const fs::FsPtr& f, const std::function<void(const fs::ObjectPtr&)>& fn) {
  const int depth = listings_internal::listDepth(fs::GetConfig()->MaxDepth);
  return walk::ListR(ctx, f, "", false, depth, walk::ListObjects, [&fn](fs::DirEntries entries) -> Error {
    entries.ForObject(fn);
    return Error();
  });
}

Error List(const Context& ctx, const fs::FsPtr& f, io::Writer& w) {
  return ListFn(ctx, f, [&w](const fs::ObjectPtr& o) {
    syncWrite(w, fmt::format("{:9d} {}\n", o->Size(), o->Remote()));
  });
}

Error ListLong(const Context& ctx, const fs::FsPtr& f, io::Writer& w) {
  return ListFn(ctx, f, [&ctx, &w](const fs::ObjectPtr& o) {
    accounting::TransferPtr tr = accounting::Stats(ctx)->NewCheckingTransfer(*o);
    const std::string when = listings_internal::localTimeText(o->ModTime(ctx), true);
    syncWrite(w, fmt::format("{:9d} {} {}\n", o->Size(), when, o->Remote()));
    tr->Done(Error());
  });
}

Error ListDir(const Context& ctx, const fs::FsPtr& f, io::Writer& w) {
  const int max_depth = fs::GetConfig()->MaxDepth;
  const int depth = max_depth < 0 ? 1 : listings_internal::listDepth(max_depth);
  return walk::ListR(ctx, f, "", false, depth, walk::ListDirs, [&ctx, &w](fs::DirEntries entries) -> Error {
    entries.ForDir([&ctx, &w](const fs::DirectoryPtr& d) {
      const std::string when = listings_internal::localTimeText(d->ModTime(ctx), false);
      syncWrite(w, fmt::format("{:12d} {:>13} {:9d} {}\n", d->Size(), when, d->Items(), d->Remote()));
    });
    return Error();
  });
}

std::string hashSum(const Context& ctx, hash::Type ht, const fs::ObjectPtr& o) {
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewCheckingTransfer(*o);
  Result<std::string> sum = o->Hash(ctx, ht);
  tr->Done(sum.ok() ? Error() : sum.error());
  if (sum.ok()) return *sum;
  if (sum.error() == hash::ErrUnsupported()) return "UNSUPPORTED";
  fs::Debugf(o, "Failed to read %v: %v", ht, sum.error());
  return "ERROR";
}

namespace {

// Reads the hashes of the objects a listing delivers on several tasks at once, ahead of the
// printing, and hands each (object, text) pair to emit in the order the objects were added: the
// output is the same as when they are read one after the other. Add and Finish are called from one
// task, which is also the only one that calls emit; at most `window` objects are in hand at once.
class orderedHashSums {
 public:
  using EmitFn = std::function<void(const fs::ObjectPtr&, const std::string&)>;

  orderedHashSums(const Context& ctx, hash::Type ht, int workers, size_t window, EmitFn emit)
      : ctx_(ctx),
        ht_(ht),
        window_(std::max<size_t>(window, 1)),
        emit_(std::move(emit)),
        workers_(ctx, std::max(workers, 1)) {
    // No worker at all: nothing would ever be read, so the waits below end and the error is Finish's.
    workers_.OnError([this](const Error& err) {
      std::lock_guard<std::mutex> lock(mu_);
      start_err_ = err;
      done_.notify_all();
    });
    for (int i = 0; i < std::max(workers, 1); ++i) {
      workers_.Go([this](const Context&) {
        work();
        return Error();
      });
    }
  }

  ~orderedHashSums() { stop(); }

  void Add(const fs::ObjectPtr& o) {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      emitReady(lock);
      if (start_err_) return;
      if (slots_.size() < window_) break;
      done_.wait(lock, [&] { return slots_.front().done || start_err_; });
    }
    slots_.push_back(Slot{o, std::string(), false});
    todo_.push_back(&slots_.back());
    work_.notify_one();
  }

  // Waits for every hash added and emits what is left; the error of workers that could not start.
  Error Finish() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      emitReady(lock);
      if (slots_.empty() || start_err_) break;
      done_.wait(lock, [&] { return slots_.front().done || start_err_; });
    }
    Error err = start_err_;
    lock.unlock();
    stop();
    return err;
  }

 private:
  struct Slot {
    fs::ObjectPtr o;
    std::string sum;
    bool done;
  };

  // Emits the finished slots at the front, without holding the lock while writing.
  void emitReady(std::unique_lock<std::mutex>& lock) {
    while (!slots_.empty() && slots_.front().done) {
      Slot s = std::move(slots_.front());
      slots_.pop_front();
      lock.unlock();
      emit_(s.o, s.sum);
      lock.lock();
    }
  }

  void work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return stopping_ || !todo_.empty(); });
      if (todo_.empty()) return;
      Slot* s = todo_.front();
      todo_.pop_front();
      const fs::ObjectPtr o = s->o;
      lock.unlock();
      std::string sum = hashSum(ctx_, ht_, o);
      lock.lock();
      // A deque's elements keep their place while others are added at the back or taken from the
      // front, and this one stays until it is done.
      s->sum = std::move(sum);
      s->done = true;
      done_.notify_all();
    }
  }

  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    workers_.Wait().Ignore();  // a failed start is Finish's error
  }

  const Context& ctx_;
  const hash::Type ht_;
  const size_t window_;
  const EmitFn emit_;
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::deque<Slot> slots_;  // in the order added
  std::deque<Slot*> todo_;  // not yet taken by a worker
  bool stopping_ = false;
  Error start_err_;
  TaskGroup workers_;  // last: its tasks use the members above
};

}  // namespace

Error HashLister(const Context& ctx, hash::Type ht, const fs::FsPtr& f, io::Writer& w) {
  const auto& widths = hash::HashWidths();
  const auto it = widths.find(ht);
  const int width = it != widths.end() ? it->second : 0;
  // Reading a hash may mean reading the whole object: as many are read at once as there are
  // checkers, up to kAhead objects ahead of the printing, so that one big object read slowly does
  // not leave the others idle.
  constexpr size_t kAhead = 1024;
  const int workers = std::max(1, fs::GetConfig()->Checkers);
  orderedHashSums sums(ctx, ht, workers, std::max(kAhead, static_cast<size_t>(workers) * 4),
                       [&w, width](const fs::ObjectPtr& o, const std::string& sum) {
                         syncWrite(w, fmt::format("{:>{}}  {}\n", sum, width, o->Remote()));
                       });
  Error err = ListFn(ctx, f, [&sums](const fs::ObjectPtr& o) { sums.Add(o); });
  Error start_err = sums.Finish();
  return err ? err : start_err;
}

CountResult Count(const Context& ctx, const fs::FsPtr& f) {
  std::atomic<int64_t> objects{0};
  std::atomic<int64_t> bytes{0};
  Error err = ListFn(ctx, f, [&objects, &bytes](const fs::ObjectPtr& o) {
    objects.fetch_add(1, std::memory_order_relaxed);
    if (const int64_t size = o->Size(); size > 0) bytes.fetch_add(size, std::memory_order_relaxed);
  });
  return CountResult{objects.load(), bytes.load(), std::move(err)};
}

}  // namespace zorvex::operations

#include "fs/operations/listings.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/walk/walk.h"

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
  const int depth = listings_internal::listDepth(fs::GlobalConfig().MaxDepth);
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
  const int max_depth = fs::GlobalConfig().MaxDepth;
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

Error HashLister(const Context& ctx, hash::Type ht, const fs::FsPtr& f, io::Writer& w) {
  const auto& widths = hash::HashWidths();
  const auto it = widths.find(ht);
  const int width = it != widths.end() ? it->second : 0;
  return ListFn(ctx, f, [&ctx, &w, ht, width](const fs::ObjectPtr& o) {
    const std::string sum = hashSum(ctx, ht, o);
    syncWrite(w, fmt::format("{:>{}}  {}\n", sum, width, o->Remote()));
  });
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

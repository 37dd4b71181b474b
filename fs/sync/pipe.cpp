/*
 * Passes object pairs between threads by pairing a locked deque, which holds the data, with a
 * bounded channel, which carries one signal per pair and does the waiting. Put stores first and
 * signals second, so a consumer that receives a signal finds its pair.
 */
#include "fs/sync/pipe.h"

#include <algorithm>

namespace zorvex::sync {

pipe::pipe(StatsFn stats, int backlog)
    : c_(static_cast<size_t>(std::max(1, backlog))), stats_(std::move(stats)) {}

bool pipe::Put(const Context& ctx, fs::ObjectPair pair) {
  if (ctx.Cancelled()) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t size = pair.Src ? pair.Src->Size() : 0;
    if (size > 0) totalSize_ += size;
    queue_.push_back(std::move(pair));
    if (stats_) stats_(static_cast<int>(queue_.size()), totalSize_);
  }
  return c_.Send('\0', ctx);
}

std::optional<fs::ObjectPair> pipe::Get(const Context& ctx) {
  // Checked first so that a cancelled consumer gets nothing even while signals are waiting.
  if (ctx.Cancelled()) return std::nullopt;
  if (!c_.Recv(ctx)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return std::nullopt;
  fs::ObjectPair pair = std::move(queue_.front());
  queue_.pop_front();
  const int64_t size = pair.Src ? pair.Src->Size() : 0;
  // The size is asked again here and may have changed since Put, hence the floor at zero.
  if (size > 0) totalSize_ = std::max<int64_t>(0, totalSize_ - size);
  if (stats_) stats_(static_cast<int>(queue_.size()), totalSize_);
  return pair;
}

std::pair<int, int64_t> pipe::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  return {static_cast<int>(queue_.size()), totalSize_};
}

void pipe::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  c_.Close();
  closed_ = true;
}

}  // namespace zorvex::sync

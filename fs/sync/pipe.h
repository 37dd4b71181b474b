#pragma once
// pipe: the bounded first-in first-out queue of object pairs between the stages of a sync run.
//
//   sync::pipe p([stats](int n, int64_t size) { stats->SetCheckQueue(n, size); }, backlog);
//   if (!p.Put(ctx, {src, dst})) return;   // the run is being cancelled
//   while (auto pair = p.Get(ctx)) Check(*pair);
//
// At most `backlog` pairs are handed over without waiting: a Put beyond that blocks its producer
// until a consumer takes a pair, which bounds the memory a run uses whatever the size of the
// tree. The pipe also keeps the total size of the queued sources (sizes <= 0 add nothing) and
// tells its stats function the queue length and that total after every change.
//
// Thread-safety: every operation may be called from any thread. Put must not be called after
// Close. The stats function is called with the pipe's lock held and must not call back into it.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "fs/types.h"
#include "lib/concurrency/channel.h"
#include "lib/context/context.h"

namespace zorvex::sync {

class pipe {
 public:
  using StatsFn = std::function<void(int count, int64_t size)>;

  // A pipe holding up to backlog pairs before Put waits (a backlog below 1 counts as 1). stats
  // may be empty.
  pipe(StatsFn stats, int backlog);
  pipe(const pipe&) = delete;
  pipe& operator=(const pipe&) = delete;

  // Queues pair, then waits for room. False when ctx was cancelled, before queuing (nothing is
  // queued) or while waiting (the pair stays queued but will not be handed out to a cancelled
  // consumer).
  bool Put(const Context& ctx, fs::ObjectPair pair);
  // The oldest pair, waiting for one. Nothing when ctx is cancelled, or once the pipe is closed
  // and every queued pair has been handed out.
  std::optional<fs::ObjectPair> Get(const Context& ctx);
  // (queue length, total size of the queued sources).
  std::pair<int, int64_t> Stats();
  // No more pairs will come; the pairs already queued are still handed out.
  void Close();

 private:
  std::mutex mu_;
  Channel<char> c_;  // one signal per pair waiting; its capacity is the backlog
  std::deque<fs::ObjectPair> queue_;
  bool closed_ = false;
  int64_t totalSize_ = 0;
  StatsFn stats_;
};

}  // namespace zorvex::sync

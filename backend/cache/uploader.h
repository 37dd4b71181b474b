#pragma once
// backgroundWriter: the background uploader of a cache remote with a temporary upload area.
//
// One run loop per cache remote moves each queued file (the pending-upload queue, persistent.h)
// from the temporary area to the wrapped remote once it has rested for the remote's wait time:
// it takes the next due entry at or below the remote's root (marking it started), moves the file,
// removes the temporary directories the move emptied (never the area's root), drops the entry,
// expires the cached listings from the file's directory up to the top and tells the wrapping
// remote. A failed move rolls the entry back; the loop then waits 1 s before it looks again, as
// it does when nothing is due, so a remote that refuses is not asked in a busy loop.
//
// Pausing: operations that rearrange the temporary area hold the writer with pause() and let it
// go with play(), whatever their outcome. pause() returns once no upload is in progress, and none
// starts until every pause has been matched by a play (pauses are counted). Pausing a writer whose
// loop has stopped returns at once.
//
// Registry: writers are kept per "Cache remote %s:%s" (the remote's name and root); at most one
// loop runs per key. Pause and play should go to the writer registered now (`Registered`), so an
// older remote of the same key never waits on a loop that was replaced.
//
// Notices: each upload offers its states (started, completed, failed) on `notifyCh` without
// waiting; the channel holds at most one state nobody has taken yet, later ones are dropped then.
//
// Thread-safety: every operation may be called from any thread. The loop runs as one task on the
// program's executor.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "backend/cache/cache_remote.h"
#include "lib/concurrency/channel.h"
#include "lib/errors/errors.h"

namespace zorvex::backend::cache {

// Status of a BackgroundUploadState.
inline constexpr int kUploadStarted = 0;
inline constexpr int kUploadCompleted = 1;
inline constexpr int kUploadFailed = 2;

struct BackgroundUploadState {
  std::string Remote;  // the file's path below the cache remote's root
  int Status = kUploadStarted;
  Error Err;  // set with kUploadFailed
};

class backgroundWriter : public std::enable_shared_from_this<backgroundWriter> {
 public:
  // The writer of f's key: a registered one that is not running is returned, now serving f; a
  // running one is stopped and replaced by a new one, registered under the key. Never fails.
  static Result<std::shared_ptr<backgroundWriter>> initBackgroundUploader(const CacheRemotePtr& f);
  // The writer registered under key, or none.
  static std::shared_ptr<backgroundWriter> Registered(const std::string& key);
  // "Cache remote %s:%s" of f's name and root.
  static std::string KeyOf(CacheRemote& f);

  // What a cache remote with a temporary upload area does when it is made: the store's queue is
  // rebuilt from the area the first time in the process (ReconcileTempUploadsOnce), then f's
  // writer is started. Errors: the rebuild's, or a failed start.
  static Result<std::shared_ptr<backgroundWriter>> StartFor(const Context& ctx, const CacheRemotePtr& f);

  // Starts the run loop as a task of its own; an error when no thread could be had.
  Error Start();
  // Stops the loop, waiting for an upload in progress to finish.
  void close();
  void play();
  void pause();
  bool isRunning() const;

  const std::shared_ptr<Channel<BackgroundUploadState>> notifyCh = std::make_shared<Channel<BackgroundUploadState>>(1);

  explicit backgroundWriter(const CacheRemotePtr& f) : fs_(f) {}

 private:
  void run();
  // One pass: false when nothing was due (or the store failed), true when an upload was tried;
  // *failed tells whether it failed.
  bool uploadOne(const CacheRemotePtr& f, bool* failed);
  void notify(const std::string& remote, int status, Error err);
  // Sleeps d unless stopped (or played, when paused) meanwhile.
  void Sleep(std::chrono::milliseconds d);

  std::weak_ptr<CacheRemote> fs_;  // under mu_
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stop_ = false;
  bool uploading_ = false;
  int pauses_ = 0;
};

}  // namespace zorvex::backend::cache

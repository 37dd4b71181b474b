/*
 * Drains the pending-upload queue in the background, with one writer object per registry key.
 * StartFor() gets the queue rebuilt, obtains a writer and starts run(), which hands one due file
 * per pass to uploadOne(). The other calls steer that loop through the flags and pause counter
 * under mu_, and wait for it on the single condition variable cv_. Where both locks are needed,
 * the registry lock is taken before a writer's mu_, and that order must be kept.
 */
#include "backend/cache/uploader.h"

#include <map>

#include "backend/cache/directory.h"
#include "backend/cache/persistent.h"
#include "fs/log.h"
#include "fs/operations/move.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::cache {

namespace {

// The mutex and the map below are allocated once and not freed, so a loop or caller still active
// during program exit does not meet a destroyed object.
std::mutex& RegistryMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::shared_ptr<backgroundWriter>>& Registry() {
  static auto* writers = new std::map<std::string, std::shared_ptr<backgroundWriter>>;
  return *writers;
}

// "a/b/c.txt" gives "a/b". A path without a slash gives "", which stands for the area's root and
// ends the cleanup loop in uploadOne().
std::string ParentDir(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : CleanPath(p.substr(0, slash));
}

}  // namespace

std::string backgroundWriter::KeyOf(CacheRemote& f) {
  fs::InfoPtr info = f.CacheInfo();
  return gofmt::Sprintf("Cache remote %s:%s", info ? info->Name() : std::string(), f.CacheRoot());
}

Result<std::shared_ptr<backgroundWriter>> backgroundWriter::initBackgroundUploader(const CacheRemotePtr& f) {
  const std::string key = KeyOf(*f);
  // Held until the new writer is registered, so two callers with one key cannot both add a writer.
  // Code reached from run() must not take this lock, because close() below waits for that loop
  // while holding it.
  std::lock_guard lock(RegistryMu());
  auto& writers = Registry();
  if (auto it = writers.find(key); it != writers.end()) {
    if (!it->second->isRunning()) {
      // Reused for the remote made now: the one it served may be gone.
      std::lock_guard wlock(it->second->mu_);
      it->second->fs_ = f;
      return it->second;
    }
    it->second->close();
  }
  auto w = std::make_shared<backgroundWriter>(f);
  writers[key] = w;
  return w;
}

std::shared_ptr<backgroundWriter> backgroundWriter::Registered(const std::string& key) {
  std::lock_guard lock(RegistryMu());
  auto& writers = Registry();
  auto it = writers.find(key);
  return it == writers.end() ? nullptr : it->second;
}

Result<std::shared_ptr<backgroundWriter>> backgroundWriter::StartFor(const Context& ctx, const CacheRemotePtr& f) {
  std::shared_ptr<Persistent> store = f->CacheStore();
  if (!store) return errors::New("no cache store");
  // Done before the loop is started, so the new loop's first pass already works on the rebuilt
  // queue.
  ZX_RETURN_IF_ERROR(store->ReconcileTempUploadsOnce(ctx, *f));
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<backgroundWriter> w, initBackgroundUploader(f));
  ZX_RETURN_IF_ERROR(w->Start());
  return w;
}

Error backgroundWriter::Start() {
  {
    std::lock_guard lock(mu_);
    if (running_) return Error();
    // Set before the task exists: a second Start() then returns at once, and a close() right after
    // this one waits for the loop. Clearing stop_ lets a closed writer run again.
    running_ = true;
    stop_ = false;
  }
  // The task holds this reference, so the writer outlives its loop even after the registry has
  // replaced it.
  auto self = shared_from_this();
  // A service: the loop lives as long as the remote; close() stops it and waits through running_.
  auto svc = Executor::Default().StartService("zx-cache-upload", [self](std::stop_token) { self->run(); });
  if (!svc.ok()) {
    std::lock_guard lock(mu_);
    // No loop will ever clear the flag in this case, so without this close() would wait forever.
    running_ = false;
    cv_.notify_all();
    return svc.error();
  }
  svc->Detach();
  return Error();
}

void backgroundWriter::close() {
  std::unique_lock lock(mu_);
  stop_ = true;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !running_; });
}

void backgroundWriter::pause() {
  std::unique_lock lock(mu_);
  ++pauses_;
  cv_.wait(lock, [&] { return !uploading_ || !running_; });
}

void backgroundWriter::play() {
  std::lock_guard lock(mu_);
  // Stops at zero, so a surplus play() cannot cancel a later pause().
  if (pauses_ > 0) --pauses_;
  cv_.notify_all();
}

bool backgroundWriter::isRunning() const {
  std::lock_guard lock(mu_);
  return running_;
}

void backgroundWriter::Sleep(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // Any change of the count ends the sleep once noticed. A play() that lands between run()'s
  // unlock and this line goes unseen, and the time limit then bounds the delay.
  const int pauses = pauses_;
  cv_.wait_for(lock, d, [&] { return stop_ || pauses_ != pauses; });
}

void backgroundWriter::notify(const std::string& remote, int status, Error err) {
  if (notifyCh->TrySend(BackgroundUploadState{remote, status, std::move(err)})) {
    fs::Debugf(remote, "notified background upload state: %v", status);
  }
}

void backgroundWriter::run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      if (stop_) break;
      if (pauses_ > 0) {
        // Sleep() locks mu_ itself, and the mutex is not recursive.
        lock.unlock();
        Sleep(std::chrono::milliseconds(500));
        continue;
      }
      // Set under the same lock hold as the pause check. Otherwise pause() could see no upload and
      // return just before one starts.
      uploading_ = true;
    }
    CacheRemotePtr f;
    {
      std::lock_guard lock(mu_);
      f = fs_.lock();
    }
    bool failed = false;
    const bool tried = f && uploadOne(f, &failed);
    // Released before the rest below, so a sleeping loop does not keep the remote alive. If this
    // was the last reference, the remote is destroyed here, without mu_ held.
    f.reset();
    {
      std::lock_guard lock(mu_);
      uploading_ = false;
      cv_.notify_all();
    }
    // A successful upload skips the rest, so three due files go out back to back.
    if (!tried || failed) Sleep(std::chrono::seconds(1));
  }
  std::lock_guard lock(mu_);
  running_ = false;
  cv_.notify_all();
}

bool backgroundWriter::uploadOne(const CacheRemotePtr& f, bool* failed) {
  std::shared_ptr<Persistent> store = f->CacheStore();
  fs::FsPtr temp = f->TempUploadFs();
  fs::FsPtr wrapped = f->WrappedFs();
  if (!store || !temp || !wrapped) return false;
  const std::string root = f->CacheRoot();
  auto dest = store->getPendingUpload(root, f->TempWaitTime());
  if (!dest.ok()) return false;
  const std::string remote = RemotePathOf(root, *dest);
  // An empty root is exempt because there the path and the queue key are the same.
  if (!root.empty() && remote == *dest) return false;  // not below the root (the store takes only those)

  notify(remote, kUploadStarted, Error());
  fs::Infof(remote, "background upload: started upload");
  const Context ctx;
  if (Error err = operations::moveOrCopyFile(ctx, wrapped, temp, remote, remote, false)) {
    notify(remote, kUploadFailed, err);
    store->rollbackPendingUpload(*dest).Ignore();
    fs::Errorf(remote, "background upload: %v", err);
    *failed = true;
    return true;
  }

  // The temporary directories the move emptied, up to (not including) the area's root.
  for (std::string dir = ParentDir(remote); !dir.empty(); dir = ParentDir(dir)) {
    auto entries = temp->List(ctx, dir);
    // A directory that still holds something ends the climb, since its parents cannot be empty
    // either. For "a/b/c.txt" the order is "a/b", then "a".
    if (!entries.ok() || !entries->empty()) break;
    if (temp->Rmdir(ctx, dir)) break;
    fs::Debugf(dir, "cleaned from temp path");
  }
  fs::Infof(remote, "background upload: uploaded entry");
  // An entry that is already gone is the wanted state. Other errors are only logged and do not set
  // *failed, because the file has already been moved.
  if (Error err = store->removePendingUpload(*dest); err && err.Message().find("pending upload not found") == std::string::npos) {
    fs::Errorf(remote, "background upload: %v", err);
  }
  auto parent = NewDirectory(f, ParentDir(remote));
  if (Error err = store->ExpireDir(*parent)) fs::Errorf(*parent, "background upload: cache expire error: %v", err);
  f->notifyChangeUpstreamIfNeeded(remote, fs::EntryObject);
  fs::Infof(remote, "finished background upload");
  notify(remote, kUploadCompleted, Error());
  return true;
}

}  // namespace zorvex::backend::cache

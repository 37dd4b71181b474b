/*
 * Runs a sync, copy or move as a pipeline between two trees. A walk of both sides sorts each entry
 * into source-only, destination-only or matched; matched files go to checkers, those that need
 * copying go on to the transfer workers, and destination-only files are deleted during or after
 * the transfers. With rename tracking, source-only files wait until the walk ends and are then
 * matched by hash against destination-only files. The workers share one cancellable context and
 * one set of recorded errors, and stages must be closed in the order in which they feed each
 * other.
 */
#include "fs/sync/sync.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/march/march.h"
#include "fs/operations/copy.h"
#include "fs/operations/decision.h"
#include "fs/operations/delete.h"
#include "fs/operations/dest.h"
#include "fs/operations/move.h"
#include "fs/sync/dirs_internal.h"
#include "fs/sync/pipe.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::sync {

namespace {

// "a/b/c" gives "a/b", while a name without a slash gives the empty string, which stands for the
// root.
std::string ParentDir(const std::string& remote) {
  auto slash = remote.rfind('/');
  return slash == std::string::npos ? std::string() : remote.substr(0, slash);
}

// One run of a sync, copy or move.
class syncCopyMove final : public march::Marcher {
 public:
  syncCopyMove(const Context& ctx, fs::FsPtr fdst, fs::FsPtr fsrc, fs::DeleteMode deleteMode, bool DoMove,
               bool deleteEmptySrcDirs, bool copyEmptySrcDirs)
      : fdst_(std::move(fdst)),
        fsrc_(std::move(fsrc)),
        deleteMode_(deleteMode),
        DoMove_(DoMove),
        copyEmptySrcDirs_(copyEmptySrcDirs),
        deleteEmptySrcDirs_(deleteEmptySrcDirs),
        deleteFilesCh_(static_cast<size_t>(std::max(1, fs::GetConfig()->Checkers))),
        toBeChecked_(QueueStats(ctx, &accounting::StatsInfo::SetCheckQueue), fs::GetConfig()->MaxBacklog),
        toBeUploaded_(QueueStats(ctx, &accounting::StatsInfo::SetTransferQueue), fs::GetConfig()->MaxBacklog),
        toBeRenamed_(QueueStats(ctx, &accounting::StatsInfo::SetRenameQueue), fs::GetConfig()->MaxBacklog),
        trackRenamesCh_(static_cast<size_t>(std::max(1, fs::GetConfig()->Checkers))) {
    // The run gets a context of its own, so a fatal error can stop its workers without cancelling
    // the caller. Cancelling the caller still reaches them.
    std::tie(ctx_, cancel_) = WithCancel(ctx);
  }

  // Covers the ways out that do not reach the end of run(), such as a failed init().
  ~syncCopyMove() override { cancel_(); }

  // The set-up checks and adjustments; a fatal error when the run cannot go ahead.
  Error init();
  Error run();

  bool SrcOnly(const fs::DirEntryPtr& src) override;
  bool DstOnly(const fs::DirEntryPtr& dst) override;
  bool Match(const Context& ctx, const fs::DirEntryPtr& dst, const fs::DirEntryPtr& src) override;

 private:
  // Turns a setter of the statistics into a callback for a pipe. The closure holds its own stats
  // handle, so it does not look the group up on each change.
  static pipe::StatsFn QueueStats(const Context& ctx, void (accounting::StatsInfo::*set)(int, int64_t)) {
    return [stats = accounting::Stats(ctx), set](int n, int64_t size) { ((*stats).*set)(n, size); };
  }

  // Records an error of any worker and lets the run go on, unless the error is fatal. An empty
  // error is ignored, so results can be passed in unchecked.
  void processError(const Error& err);
  // Runs n copies of fn as a group of tasks on the executor, at most n at once. A task that cannot
  // be started at all is a fatal error of the run, which cancels it; on_fail then also releases
  // what waits for the group's work.
  void startGroup(std::optional<TaskGroup>& group, int n, std::function<void()> fn,
                  std::function<void()> on_fail = nullptr);
  static void waitGroup(std::optional<TaskGroup>& group);
  // The error the run would return now; fatal errors come first, then ordinary ones, then those
  // marked as not worth a retry.
  Error currentError();
  // Whether destination files may still be deleted during the run.
  bool deletionsAllowed();
  // The caller must hold srcEmptyDirsMu_.
  void srcParentDirCheck(const fs::DirEntryPtr& entry);

  void startCheckers();
  void stopCheckers();
  void pairChecker();
  void startTransfers();
  void stopTransfers();
  void pairCopyOrMove();
  void startDeleters();
  void stopDeleters();
  Error deleteFiles();

  // Rename tracking.
  void startTrackRenames();
  void stopTrackRenames();
  void startRenamers();
  void stopRenamers();
  void pairRenamer();
  void makeRenameMap();
  std::string renameHash(const fs::ObjectPtr& obj);
  void pushRenameMap(const std::string& key, const fs::ObjectPtr& obj);
  fs::ObjectPtr popRenameMap(const std::string& key);
  // False means that src still has to be uploaded.
  bool tryRename(const fs::ObjectPtr& src);

  const fs::FsPtr fdst_;
  const fs::FsPtr fsrc_;
  // Not const, because init() switches it to DeleteModeAfter when renames are tracked.
  fs::DeleteMode deleteMode_;
  const bool DoMove_;
  const bool copyEmptySrcDirs_;
  const bool deleteEmptySrcDirs_;
  const std::string dir_;  // the walk always starts at the roots
  Context ctx_;
  CancelFunc cancel_;
  bool noTraverse_ = false;

  std::optional<TaskGroup> deleter_;
  fs::ObjectsChan deleteFilesCh_;
  bool trackRenames_ = false;

  // Taken by the walk when it adds files and by the renamers when they erase them. The loops that
  // go through the whole map take no lock and rely on running while neither of those is active.
  std::mutex dstFilesMu_;
  std::map<std::string, fs::ObjectPtr> dstFiles_;
  std::mutex srcEmptyDirsMu_;
  // Source directories in which nothing has been met so far; with a move, all those visited, since
  // their files are about to leave.
  std::map<std::string, fs::DirEntryPtr> srcEmptyDirs_;
  std::mutex dstEmptyDirsMu_;
  std::map<std::string, fs::DirEntryPtr> dstEmptyDirs_;

  std::optional<TaskGroup> checkers_;
  pipe toBeChecked_;
  std::optional<TaskGroup> transfers_;
  pipe toBeUploaded_;

  // Guards the three errors and the logged flag below.
  std::mutex errorMu_;
  Error err_;
  Error noRetryErr_;
  Error fatalErr_;
  bool notDeletingLogged_ = false;

  hash::Type commonHash_ = hash::None;

  std::mutex renameMapMu_;
  // Candidates by renameHash key. Files with equal size and hash share one key, hence the vector.
  std::map<std::string, std::vector<fs::ObjectPtr>> renameMap_;
  std::set<int64_t> renameSizes_;  // the sizes of the destination files in renameMap_
  std::optional<TaskGroup> renamers_;
  pipe toBeRenamed_;
  std::optional<TaskGroup> trackRenamesCollector_;
  fs::ObjectsChan trackRenamesCh_;
  // Filled by the single collector task and read only after stopTrackRenames has waited for it, so
  // it has no lock.
  std::vector<fs::ObjectPtr> renameCheck_;

  fs::FsPtr compareCopyDest_;
  fs::FsPtr backupDir_;
};

Error syncCopyMove::init() {
  const auto config = fs::GetConfig();
  // A plain copy may overlap, since it removes nothing. Deleting or moving between overlapping
  // trees could remove files that belong to the other side.
  if ((deleteMode_ != fs::DeleteModeOff || DoMove_) && operations::Overlapping(*fdst_, *fsrc_)) {
    return fserrors::FatalError(fs::ErrorOverlapping());
  }
  commonHash_ = fsrc_->Hashes().Overlap(fdst_->Hashes()).GetOne();
  noTraverse_ = config->NoTraverse;
  trackRenames_ = config->TrackRenames;
  // Deletion depends on seeing what exists only at the destination, and that takes a full listing.
  if (noTraverse_ && deleteMode_ != fs::DeleteModeOff) {
    fs::Errorf(nullptr, "Ignoring --no-traverse with sync");
    noTraverse_ = false;
  }
  // Each unmet condition turns tracking off with a logged message and lets the run continue, where
  // a transfer simply takes the place of the rename.
  if (trackRenames_) {
    if (!operations::CanServerSideMove(*fdst_)) {
      fs::Errorf(fdst_, "Ignoring --track-renames as the destination does not support server-side move or copy");
      trackRenames_ = false;
    }
    if (trackRenames_ && commonHash_ == hash::None) {
      fs::Errorf(fdst_, "Ignoring --track-renames as the source and destination do not have a common hash");
      trackRenames_ = false;
    }
    if (trackRenames_ && deleteMode_ == fs::DeleteModeOff) {
      fs::Errorf(fdst_, "Ignoring --track-renames as it doesn't work with copy or move, only sync");
      trackRenames_ = false;
    }
    // Renamed files are found among the destination-only files, which are known only after the walk.
    if (trackRenames_) deleteMode_ = fs::DeleteModeAfter;
  }
  if (!config->BackupDir.empty() || !config->Suffix.empty()) {
    ZX_ASSIGN_OR_RETURN(backupDir_, operations::BackupDir(ctx_, fdst_, fsrc_, ""));
  }
  // When both options are set, the compare directory wins and the copy directory is not looked at.
  if (!config->CompareDest.empty()) {
    ZX_ASSIGN_OR_RETURN(compareCopyDest_, operations::GetCompareDest(ctx_));
  } else if (!config->CopyDest.empty()) {
    ZX_ASSIGN_OR_RETURN(compareCopyDest_, operations::GetCopyDest(ctx_, fdst_));
  }
  return Error();
}

// ---- Errors ----

void syncCopyMove::processError(const Error& err) {
  // A file the destination does not keep by name is skipped, not failed.
  if (!err || err == fs::ErrorNameNotStored()) return;
  // Later errors of the same kind replace earlier ones, so what is kept is the last of each kind.
  std::lock_guard<std::mutex> lock(errorMu_);
  if (fserrors::IsFatalError(err)) {
    // Only the first fatal error logs and cancels; after that the context is already cancelled.
    if (!ctx_.Cancelled()) {
      fs::Errorf(nullptr, "Cancelling sync due to fatal error: %v", err);
      cancel_();
    }
    fatalErr_ = err;
  } else if (fserrors::IsNoRetryError(err)) {
    noRetryErr_ = err;
  } else {
    err_ = err;
  }
}

void syncCopyMove::startGroup(std::optional<TaskGroup>& group, int n, std::function<void()> fn,
                              std::function<void()> on_fail) {
  // A configured count of 0 would leave no worker to empty the queue, and the producers would wait
  // for ever.
  n = std::max(1, n);
  group.emplace(ctx_, n);
  // The tasks below always return success and report their own failures through processError, so
  // what arrives here is a task that could not run.
  group->OnError([this, on_fail = std::move(on_fail)](const Error& err) {
    processError(fserrors::FatalError(err));
    if (on_fail) on_fail();
  });
  for (int i = 0; i < n; ++i) {
    group->Go([fn](const Context&) {
      fn();
      return Error();
    });
  }
}

void syncCopyMove::waitGroup(std::optional<TaskGroup>& group) {
  if (!group) return;
  group->Wait().Ignore();  // a failed start is already the run's error
  // Resetting the optional makes a second waitGroup on the same group do nothing.
  group.reset();
}

Error syncCopyMove::currentError() {
  std::lock_guard<std::mutex> lock(errorMu_);
  if (fatalErr_) return fatalErr_;
  if (err_) return err_;
  return noRetryErr_;
}

// Both the run's own errors and the statistics group are consulted, as an error may have been
// counted without being passed to processError.
bool syncCopyMove::deletionsAllowed() {
  if (fs::GetConfig()->IgnoreErrors) return true;
  // currentError() takes errorMu_ itself, so it has to be called before the lock below; a
  // std::mutex cannot be taken twice by the same thread.
  if (!currentError() && !accounting::Stats(ctx_)->Errored()) return true;
  std::lock_guard<std::mutex> lock(errorMu_);
  // This is asked for every destination-only file, so the message is limited to one per run.
  if (!notDeletingLogged_) {
    notDeletingLogged_ = true;
    fs::Errorf(fdst_, "%v", fs::ErrorNotDeleting());
  }
  return false;
}

// ---- Marcher ----

void syncCopyMove::srcParentDirCheck(const fs::DirEntryPtr& entry) {
  // With a move every source directory is expected to end up empty, so none is taken out.
  if (DoMove_) return;
  // Something was found in the parent, so it is not empty. For "a/b/f" this drops "a/b"; "a" was
  // already dropped when "a/b" itself was met. An entry at the root has no parent in the map and
  // erases nothing.
  srcEmptyDirs_.erase(ParentDir(entry->Remote()));
}

// Handles an entry that exists only in the source: a file is queued for upload or kept for rename
// tracking, a directory is noted as possibly empty. True is returned only for directories.
bool syncCopyMove::SrcOnly(const fs::DirEntryPtr& src) {
  // The deletion pass before a sync transfers nothing, so source-only entries do not concern it.
  if (deleteMode_ == fs::DeleteModeOnly) return false;
  if (auto obj = std::dynamic_pointer_cast<fs::Object>(src)) {
    {
      std::lock_guard<std::mutex> lock(srcEmptyDirsMu_);
      srcParentDirCheck(src);
    }
    if (trackRenames_) {
      // Whether this is a rename can be decided only when all destination-only files are known, so
      // the file is set aside until the walk has ended.
      trackRenamesCh_.Send(obj, ctx_);
      return false;
    }
    bool no_transfer_needed = false;
    fs::ObjectPtr no_dst;
    auto r = operations::CompareOrCopyDest(ctx_, fdst_, no_dst, obj, compareCopyDest_, backupDir_);
    if (r.ok()) {
      no_transfer_needed = *r;
    } else {
      // The flag stays false after a failed comparison, so the file is uploaded even though the
      // error is recorded.
      processError(r.error());
    }
    if (!no_transfer_needed) toBeUploaded_.Put(ctx_, fs::ObjectPair{obj, nullptr});
    return false;
  }
  if (dynamic_cast<fs::Directory*>(src.get()) != nullptr) {
    // One lock covers removing the parent and adding the directory itself, so an empty chain "a/b"
    // ends up as just "a/b".
    std::lock_guard<std::mutex> lock(srcEmptyDirsMu_);
    srcParentDirCheck(src);
    srcEmptyDirs_[src->Remote()] = src;
    return true;
  }
  return false;
}

// Handles an entry that exists only at the destination. Files are deleted at once or remembered,
// depending on the mode; directories wait until the end, when their files have gone.
bool syncCopyMove::DstOnly(const fs::DirEntryPtr& dst) {
  if (deleteMode_ == fs::DeleteModeOff) return false;
  if (auto obj = std::dynamic_pointer_cast<fs::Object>(dst)) {
    switch (deleteMode_) {
      case fs::DeleteModeDuring:
        // Nothing more is deleted once the run has met an error, as after the transfers.
        if (deletionsAllowed()) deleteFilesCh_.Send(obj, ctx_);
        break;
      // Falls through on purpose: both modes only remember the file, and deleteFiles() removes it
      // later.
      case fs::DeleteModeOnly:
        // The deletion pass deletes once its walk is complete and only when it met no error, so
        // that an unreadable source directory never makes its destination copy look deleted.
      case fs::DeleteModeAfter: {
        std::lock_guard<std::mutex> lock(dstFilesMu_);
        dstFiles_[obj->Remote()] = obj;
        break;
      }
      default:
        break;
    }
    return false;
  }
  if (dynamic_cast<fs::Directory*>(dst.get()) != nullptr) {
    // Where a backend cannot hold empty directories there is nothing to remove afterwards, but the
    // directory is still reported as one to enter.
    if (fdst_->Features()->CanHaveEmptyDirectories) {
      std::lock_guard<std::mutex> lock(dstEmptyDirsMu_);
      dstEmptyDirs_[dst->Remote()] = dst;
    }
    return true;
  }
  return false;
}

// Handles a name present on both sides. Two files go to the checkers and two directories are
// entered; a file facing a directory is an error, which also holds back later deletions unless
// errors are ignored.
bool syncCopyMove::Match(const Context&, const fs::DirEntryPtr& dst, const fs::DirEntryPtr& src) {
  if (auto src_obj = std::dynamic_pointer_cast<fs::Object>(src)) {
    {
      std::lock_guard<std::mutex> lock(srcEmptyDirsMu_);
      srcParentDirCheck(src);
    }
    // The source file exists, so the deletion pass must keep its counterpart and has nothing else
    // to do.
    if (deleteMode_ == fs::DeleteModeOnly) return false;
    if (auto dst_obj = std::dynamic_pointer_cast<fs::Object>(dst)) {
      toBeChecked_.Put(ctx_, fs::ObjectPair{src_obj, dst_obj});
    } else {
      Error err = errors::New("can't overwrite directory with file");
      fs::Errorf(dst, "%v", err);
      processError(err);
    }
    return false;
  }
  if (dynamic_cast<fs::Directory*>(src.get()) != nullptr) {
    if (dynamic_cast<fs::Directory*>(dst.get()) != nullptr) {
      std::lock_guard<std::mutex> lock(srcEmptyDirsMu_);
      srcParentDirCheck(src);
      srcEmptyDirs_[src->Remote()] = src;
      return true;
    }
    Error err = errors::New("can't overwrite file with directory");
    fs::Errorf(dst, "%v", err);
    processError(err);
  }
  return false;
}

// ---- Checkers ----

void syncCopyMove::startCheckers() {
  startGroup(checkers_, fs::GetConfig()->Checkers, [this] { pairChecker(); });
}

void syncCopyMove::stopCheckers() {
  // Closing comes first: the checkers leave their loop only when the pipe is closed and empty, or
  // the run is cancelled.
  toBeChecked_.Close();
  fs::Infof(fdst_, "Waiting for checks to finish");
  waitGroup(checkers_);
}

// Worker loop that decides for each matched pair whether to upload it, back up the old file first,
// or, in a move, just delete the source.
void syncCopyMove::pairChecker() {
  const auto config = fs::GetConfig();
  while (auto pair = toBeChecked_.Get(ctx_)) {
    const fs::ObjectPtr src = pair->Src;
    auto tr = accounting::Stats(ctx_)->NewCheckingTransfer(*src);
    bool stop = false;
    // Objects that cannot be stored are passed over without an error; only their checking entry is
    // finished.
    if (src->Storable()) {
      bool need_transfer = false;
      // May come back empty: a destination moved into the backup directory is gone.
      auto r = operations::CompareOrCopyDest(ctx_, fdst_, pair->Dst, src, compareCopyDest_, backupDir_);
      bool no_transfer_needed = false;
      if (r.ok()) {
        no_transfer_needed = *r;
      } else {
        processError(r.error());
      }
      if (!no_transfer_needed) need_transfer = operations::NeedTransfer(ctx_, pair->Dst, src);
      if (need_transfer) {
        // An existing destination is neither overwritten nor moved to the backup directory in this
        // mode; the mismatch becomes an error.
        if (config->Immutable && pair->Dst) {
          fs::Errorf(pair->Dst, "Source and destination exist but do not match: immutable file modified");
          processError(fs::ErrorImmutableModified());
        } else if (pair->Dst && backupDir_) {
          // The old file is moved away before the upload, which then starts without a destination
          // object. If the backup fails, the upload is skipped so that the only old copy is not
          // overwritten.
          Error err = operations::MoveBackupDir(ctx_, backupDir_, pair->Dst);
          if (err) {
            processError(err);
          } else if (!toBeUploaded_.Put(ctx_, fs::ObjectPair{src, nullptr})) {
            stop = true;
          }
        } else if (!toBeUploaded_.Put(ctx_, *pair)) {
          stop = true;
        }
      } else if (DoMove_) {
        // Already at the destination: a move only has to remove the source.
        processError(operations::DeleteFile(ctx_, src));
      }
    }
    // Put failures set a flag instead of returning directly, so that the checking entry is always
    // finished first.
    tr->Done(Error());
    if (stop) return;
  }
}

// ---- Transfers ----

void syncCopyMove::startTransfers() {
  startGroup(transfers_, fs::GetConfig()->Transfers, [this] { pairCopyOrMove(); });
}

void syncCopyMove::stopTransfers() {
  toBeUploaded_.Close();
  fs::Infof(fdst_, "Waiting for transfers to finish");
  waitGroup(transfers_);
}

// Worker loop for the last stage. One failed file does not end it; a fatal error does, because
// processError cancels the context that Get waits on.
void syncCopyMove::pairCopyOrMove() {
  while (auto pair = toBeUploaded_.Get(ctx_)) {
    const fs::ObjectPtr& src = pair->Src;
    if (DoMove_) {
      processError(operations::Move(ctx_, fdst_, pair->Dst, src->Remote(), src).error());
    } else {
      processError(operations::Copy(ctx_, fdst_, pair->Dst, src->Remote(), src).error());
    }
  }
}

// ---- Deletions ----

void syncCopyMove::startDeleters() {
  if (deleteMode_ != fs::DeleteModeDuring) return;
  // Should the deleter end early, or not start, nobody may be left waiting to hand it a file.
  startGroup(
      deleter_, 1,
      [this] {
        processError(operations::DeleteFilesWithBackupDir(ctx_, deleteFilesCh_, backupDir_));
        deleteFilesCh_.Close();
      },
      [this] { deleteFilesCh_.Close(); });
}

void syncCopyMove::stopDeleters() {
  if (deleteMode_ != fs::DeleteModeDuring) return;
  // The deleter task may have closed this channel already, so the code counts on Close being
  // repeatable.
  deleteFilesCh_.Close();
  waitGroup(deleter_);
}

// Deletes the remembered files after the transfers. One task feeds a bounded channel while the
// deletion itself runs on the calling thread.
Error syncCopyMove::deleteFiles() {
  if (accounting::Stats(ctx_)->Errored() && !fs::GetConfig()->IgnoreErrors) {
    fs::Errorf(fdst_, "%v", fs::ErrorNotDeleting());
    return fs::ErrorNotDeleting();
  }
  fs::ObjectsChan to_delete(static_cast<size_t>(std::max(1, fs::GetConfig()->Transfers)));
  std::optional<TaskGroup> producer;
  startGroup(
      producer, 1,
      [this, &to_delete] {
        for (const auto& [remote, obj] : dstFiles_) {
          if (ctx_.Cancelled() || !to_delete.Send(obj, ctx_)) break;
        }
        to_delete.Close();
      },
      [&to_delete] { to_delete.Close(); });
  Error err = operations::DeleteFilesWithBackupDir(ctx_, to_delete, backupDir_);
  to_delete.Close();  // releases the producer should the deleters have stopped early
  // The producer refers to the local channel and to dstFiles_, so it must have ended before this
  // function returns.
  waitGroup(producer);
  return err;
}

// ---- Rename tracking ----

void syncCopyMove::startTrackRenames() {
  if (!trackRenames_) return;
  // A single task does the collecting, so the vector needs no lock. It receives without a context
  // and therefore ends only when stopTrackRenames closes the channel.
  startGroup(trackRenamesCollector_, 1, [this] {
    while (auto obj = trackRenamesCh_.Recv()) renameCheck_.push_back(std::move(*obj));
  });
}

void syncCopyMove::stopTrackRenames() {
  if (!trackRenames_) return;
  trackRenamesCh_.Close();
  waitGroup(trackRenamesCollector_);
}

void syncCopyMove::startRenamers() {
  if (!trackRenames_) return;
  startGroup(renamers_, fs::GetConfig()->Checkers, [this] { pairRenamer(); });
}

void syncCopyMove::stopRenamers() {
  if (!trackRenames_) return;
  toBeRenamed_.Close();
  fs::Infof(fdst_, "Waiting for renames to finish");
  waitGroup(renamers_);
}

// Files that turn out not to be renames go on to the transfer workers. The upload pipe must
// therefore stay open until all renamers have finished.
void syncCopyMove::pairRenamer() {
  while (auto pair = toBeRenamed_.Get(ctx_)) {
    if (tryRename(pair->Src)) continue;
    if (!toBeUploaded_.Put(ctx_, *pair)) return;
  }
}

// Builds the key that source and destination files are matched by: size, comma, hash, so a 64-byte
// file starts with "64,". Without a usable hash the key is empty, and callers treat that as no
// match.
std::string syncCopyMove::renameHash(const fs::ObjectPtr& obj) {
  auto h = obj->Hash(ctx_, commonHash_);
  if (!h.ok()) {
    fs::Debugf(obj, "Hash failed: %v", h.error());
    return "";
  }
  if (h->empty()) return "";
  return gofmt::Sprintf("%d,%s", obj->Size(), *h);
}

void syncCopyMove::pushRenameMap(const std::string& key, const fs::ObjectPtr& obj) {
  std::lock_guard<std::mutex> lock(renameMapMu_);
  renameMap_[key].push_back(obj);
  renameSizes_.insert(obj->Size());
}

// Takes the candidate out of the map, so two renamers can never use the same file. If two new
// source files equal one old file, the first gets the rename and the second is uploaded.
fs::ObjectPtr syncCopyMove::popRenameMap(const std::string& key) {
  std::lock_guard<std::mutex> lock(renameMapMu_);
  auto it = renameMap_.find(key);
  if (it == renameMap_.end() || it->second.empty()) return nullptr;
  fs::ObjectPtr obj = it->second.front();
  it->second.erase(it->second.begin());
  if (it->second.empty()) renameMap_.erase(it);
  return obj;
}

void syncCopyMove::makeRenameMap() {
  fs::Infof(fdst_, "Making map for --track-renames");
  std::set<int64_t> possible_sizes;
  // Hashing can be costly, so only destination files whose size occurs among the waiting source
  // files are hashed. With sources of 10 and 20 bytes, a 30-byte file is skipped.
  for (const auto& obj : renameCheck_) possible_sizes.insert(obj->Size());

  fs::ObjectsChan in(static_cast<size_t>(std::max(1, fs::GetConfig()->Checkers)));
  renameMap_.clear();
  renameSizes_.clear();
  std::optional<TaskGroup> pump;
  startGroup(
      pump, 1,
      [this, &in] {
        for (const auto& [remote, obj] : dstFiles_) {
          if (ctx_.Cancelled() || !in.Send(obj, ctx_)) break;
        }
        in.Close();
      },
      [&in] { in.Close(); });
  {
    std::optional<TaskGroup> hashers;
    // Without hashers the pump is released by the run's cancellation.
    startGroup(hashers, fs::GetConfig()->Transfers, [this, &in, &possible_sizes] {
      // Ends when the pump closes the channel, which it does after the last file or on
      // cancellation.
      while (auto obj = in.Recv()) {
        if (possible_sizes.count((*obj)->Size()) == 0) continue;
        auto tr = accounting::Stats(ctx_)->NewCheckingTransfer(**obj);
        std::string key = renameHash(*obj);
        if (!key.empty()) pushRenameMap(key, *obj);
        tr->Done(Error());
      }
    });
    waitGroup(hashers);
  }
  waitGroup(pump);
  fs::Infof(fdst_, "Finished making map for --track-renames");
}

// Replaces an upload by moving a destination-only file with the same size and hash to the new
// name.
bool syncCopyMove::tryRename(const fs::ObjectPtr& src) {
  {
    // A source file of a size no destination candidate has cannot be a rename: no hash is read.
    std::lock_guard<std::mutex> lock(renameMapMu_);
    if (renameSizes_.count(src->Size()) == 0) return false;
  }
  std::string key = renameHash(src);
  if (key.empty()) return false;
  fs::ObjectPtr dst = popRenameMap(key);
  if (!dst) return false;
  fs::ObjectPtr existing;
  if (auto found = fdst_->NewObject(ctx_, src->Remote()); found.ok()) existing = std::move(found).value();
  auto moved = operations::Move(ctx_, fdst_, existing, src->Remote(), dst);
  // The candidate is not put back, but it is still in dstFiles_, so the deletion pass treats it as
  // unwanted while the source file is uploaded.
  if (!moved.ok()) {
    fs::Debugf(src, "Failed to rename to %q: %v", dst->Remote(), moved.error());
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(dstFilesMu_);
    // The old path no longer exists, so the deletion pass must not try to remove it.
    dstFiles_.erase(dst->Remote());
  }
  fs::Infof(src, "Renamed from %q", dst->Remote());
  return true;
}

// ---- The run ----

Error syncCopyMove::run() {
  const auto config = fs::GetConfig();
  if (operations::Same(*fdst_, *fsrc_)) {
    fs::Errorf(fdst_, "Nothing to do as source and destination are the same");
    return Error();
  }

  // Consumers start before the walk because the queues are bounded: a large tree would fill them
  // and block the walk with nobody to empty them.
  startCheckers();
  startRenamers();
  startTransfers();
  startDeleters();
  dstFiles_.clear();
  startTrackRenames();

  {
    march::March m;
    m.Ctx = ctx_;
    m.Fdst = fdst_;
    m.Fsrc = fsrc_;
    m.Dir = dir_;
    m.NoTraverse = noTraverse_;
    m.Callback = this;
    // With this option, destination files that the filter excludes are included in the walk and
    // can be deleted as destination-only, while the source side stays filtered.
    m.DstIncludeAll = filter::ActiveFilter()->Opt.DeleteExcluded;
    m.SrcIncludeAll = false;
    processError(m.Run());
  }

  if (trackRenames_) {
    // The collector must have finished before its list is read, and the map must be complete
    // before the first file is offered to the renamers.
    stopTrackRenames();
    makeRenameMap();
    for (const auto& obj : renameCheck_) {
      if (!toBeRenamed_.Put(ctx_, fs::ObjectPair{obj, nullptr})) break;
    }
  }

  // Checkers and renamers both put into the upload pipe, so they are waited for before
  // stopTransfers closes it; a Put after Close is not allowed.
  stopCheckers();
  stopRenamers();
  stopTransfers();
  stopDeleters();

  if (copyEmptySrcDirs_) processError(copyEmptyDirectories(ctx_, fdst_, srcEmptyDirs_));

  if (deleteMode_ == fs::DeleteModeAfter || deleteMode_ == fs::DeleteModeOnly) {
    // Files are deleted only after every transfer has ended, and only if nothing failed, so a
    // damaged run does not also lose old files.
    if (!currentError() || config->IgnoreErrors) {
      processError(deleteFiles());
    } else {
      fs::Errorf(fdst_, "%v", fs::ErrorNotDeleting());
    }
  }

  if (deleteMode_ != fs::DeleteModeOff) {
    // Checked again because the file deletions may have added an error. Directories come after
    // files, since only then can they be empty.
    if (!currentError() || config->IgnoreErrors) {
      processError(deleteEmptyDirectories(ctx_, fdst_, dstEmptyDirs_));
    } else {
      fs::Errorf(fdst_, "%v", fs::ErrorNotDeletingDirs());
    }
  }

  // Runs on the source, once the transfers have taken its files away. A directory that still holds
  // something is left in place.
  if (DoMove_ && deleteEmptySrcDirs_) processError(deleteEmptyDirectories(ctx_, fsrc_, srcEmptyDirs_));

  cancel_();
  return currentError();
}

Result<std::unique_ptr<syncCopyMove>> newSyncCopyMove(const Context& ctx, const fs::FsPtr& fdst,
                                                      const fs::FsPtr& fsrc, fs::DeleteMode deleteMode, bool DoMove,
                                                      bool deleteEmptySrcDirs, bool copyEmptySrcDirs) {
  auto s = std::make_unique<syncCopyMove>(ctx, fdst, fsrc, deleteMode, DoMove, deleteEmptySrcDirs, copyEmptySrcDirs);
  // If the set-up fails, the object is destroyed here and never runs.
  ZX_RETURN_IF_ERROR(s->init());
  return s;
}

}  // namespace

// Common entry of all three operations. Deleting before the transfers is done as two complete
// runs, each with its own walk: one that only deletes, then one that only copies.
Error runSyncCopyMove(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, fs::DeleteMode deleteMode,
                      bool DoMove, bool deleteEmptySrcDirs, bool copyEmptySrcDirs) {
  if (deleteMode != fs::DeleteModeOff && DoMove) {
    return fserrors::FatalError(errors::New("can't delete and move at the same time"));
  }
  if (deleteMode == fs::DeleteModeBefore) {
    if (fs::GetConfig()->TrackRenames) {
      return fserrors::FatalError(errors::New("can't use --delete-before with --track-renames"));
    }
    ZX_ASSIGN_OR_RETURN(auto first, newSyncCopyMove(ctx, fdst, fsrc, fs::DeleteModeOnly, false, deleteEmptySrcDirs,
                                                    copyEmptySrcDirs));
    // A failed deletion pass ends the operation before anything is transferred.
    ZX_RETURN_IF_ERROR(first->run());
    // The first run has done the deleting, so the second behaves like a plain copy.
    deleteMode = fs::DeleteModeOff;
  }
  ZX_ASSIGN_OR_RETURN(auto s, newSyncCopyMove(ctx, fdst, fsrc, deleteMode, DoMove, deleteEmptySrcDirs,
                                              copyEmptySrcDirs));
  return s->run();
}

Error Sync(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool copyEmptySrcDirs) {
  return runSyncCopyMove(ctx, fdst, fsrc, fs::GetConfig()->DeleteMode, false, false, copyEmptySrcDirs);
}

Error CopyDir(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool copyEmptySrcDirs) {
  return runSyncCopyMove(ctx, fdst, fsrc, fs::DeleteModeOff, false, false, copyEmptySrcDirs);
}

Error moveDir(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool deleteEmptySrcDirs,
              bool copyEmptySrcDirs) {
  // Deletion at the destination is off for a move; what disappears is the source, file by file as
  // each one arrives or is found to be there already.
  return runSyncCopyMove(ctx, fdst, fsrc, fs::DeleteModeOff, true, deleteEmptySrcDirs, copyEmptySrcDirs);
}

}  // namespace zorvex::sync

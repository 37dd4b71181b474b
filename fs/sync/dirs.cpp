// The directory side of the engine: empty directories at the end of a run, MoveDir and DirMove.
#include <algorithm>
#include <utility>
#include <vector>

#include "fs/accounting/stats.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/operations/copy.h"
#include "fs/operations/move.h"
#include "fs/sync/dirs_internal.h"
#include "fs/sync/sync.h"
#include "fs/walk/walk.h"
#include "lib/concurrency/channel.h"
#include "lib/concurrency/taskgroup.h"

namespace zorvex::sync {

namespace {

std::string Leaf(const std::string& remote) {
  auto slash = remote.rfind('/');
  return slash == std::string::npos ? remote : remote.substr(slash + 1);
}

// The path dir (at or below from) takes when from is renamed to to.
std::string Rebase(const std::string& dir, const std::string& from, const std::string& to) {
  std::string rest = dir.substr(from.size());
  if (rest.starts_with("/")) rest.erase(0, 1);
  return fspath::JoinRemote(to, rest);
}

// Makes one directory as the mkdir command would: a NOTICE only under --dry-run, and a failure
// counted in the statistics.
Error makeDirectory(const Context& ctx, const fs::FsPtr& f, const std::string& dir) {
  if (fs::GetConfig()->DryRun) {
    fs::Logf(fs::LogDirName(f, dir), "Not making directory as dry run is set");
    return Error();
  }
  fs::Debugf(fs::LogDirName(f, dir), "Making directory");
  Error err = f->Mkdir(ctx, dir);
  if (err) fs::CountError(err);
  return err;
}

// Removes one directory if it is empty; a failure (normally: not empty) is not counted.
Error tryRemoveDirectory(const Context& ctx, const fs::FsPtr& f, const std::string& dir) {
  if (fs::GetConfig()->DryRun) {
    fs::Logf(fs::LogDirName(f, dir), "Not deleting as dry run is set");
    return Error();
  }
  fs::Debugf(fs::LogDirName(f, dir), "Removing directory");
  return f->Rmdir(ctx, dir);
}

}  // namespace

Error copyEmptyDirectories(const Context& ctx, const fs::FsPtr& f,
                           const std::map<std::string, fs::DirEntryPtr>& dirs) {
  if (dirs.empty()) return Error();
  int ok = 0;
  int failed = 0;
  for (const auto& [remote, entry] : dirs) {
    if (dynamic_cast<fs::Directory*>(entry.get()) == nullptr) {
      fs::Errorf(f, "Not a directory: %v", entry);
      continue;
    }
    Error err = makeDirectory(ctx, f, remote);
    if (err) {
      fs::Errorf(fs::LogDirName(f, remote), "Failed to Mkdir: %v", err);
      ++failed;
    } else {
      ++ok;
    }
  }
  if (failed > 0) fs::Debugf(f, "failed to copy %d directories", failed);
  if (ok > 0) fs::Debugf(f, "copied %d directories", ok);
  return Error();
}

Error deleteEmptyDirectories(const Context& ctx, const fs::FsPtr& f,
                             const std::map<std::string, fs::DirEntryPtr>& dirs) {
  if (dirs.empty()) return Error();
  if (accounting::Stats(ctx)->Errored() && !fs::GetConfig()->IgnoreErrors) {
    fs::Errorf(f, "%v", fs::ErrorNotDeletingDirs());
    return fs::ErrorNotDeletingDirs();
  }
  int ok = 0;
  int failed = 0;
  // The map is in byte order of the paths, so walking it backwards meets every directory before
  // its parent.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const auto& [remote, entry] = *it;
    if (dynamic_cast<fs::Directory*>(entry.get()) == nullptr) {
      fs::Errorf(f, "Not a directory: %v", entry);
      continue;
    }
    Error err = tryRemoveDirectory(ctx, f, remote);
    if (err) {
      fs::Debugf(fs::LogDirName(f, remote), "Failed to Rmdir: %v", err);
      ++failed;
    } else {
      ++ok;
    }
  }
  if (failed > 0) fs::Debugf(f, "failed to delete %d directories", failed);
  if (ok > 0) fs::Debugf(f, "deleted %d directories", ok);
  return Error();
}

Error MoveDir(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool deleteEmptySrcDirs,
              bool copyEmptySrcDirs) {
  if (operations::Same(*fdst, *fsrc)) {
    fs::Errorf(fdst, "Nothing to do as source and destination are the same");
    return Error();
  }
  // Refused before a server-side move is tried: moving a tree into itself (or its parent into it)
  // is never what the user wants, and not every server refuses it.
  if (operations::Overlapping(*fdst, *fsrc)) return fserrors::FatalError(fs::ErrorOverlapping());
  const auto& dir_move = fdst->Features()->DirMove;
  if (dir_move && operations::SameConfig(*fsrc, *fdst) && filter::ActiveFilter()->InActive()) {
    if (fs::GetConfig()->DryRun) {
      fs::Logf(fdst, "Not doing server side directory move as --dry-run");
      return Error();
    }
    fs::Debugf(fdst, "Using server side directory move");
    Error err = dir_move(ctx, fsrc, "", "");
    if (!err) {
      fs::Infof(fdst, "Server side directory move succeeded");
      return Error();
    }
    if (err == fs::ErrorCantDirMove() || err == fs::ErrorDirExists()) {
      fs::Infof(fdst, "Server side directory move failed - fallback to file moves: %v", err);
    } else {
      fs::CountError(err);
      fs::Errorf(fdst, "Server side directory move failed: %v", err);
      return err;
    }
  }
  return moveDir(ctx, fdst, fsrc, deleteEmptySrcDirs, copyEmptySrcDirs);
}

Error DirMove(const Context& ctx, const fs::FsPtr& f, const std::string& srcRemote, const std::string& dstRemote) {
  if (const auto& dir_move = f->Features()->DirMove) return dir_move(ctx, f, srcRemote, dstRemote);

  auto tree = walk::NewDirTree(ctx, f, srcRemote, true, -1);
  if (!tree.ok()) return errors::Wrap(tree.error(), "RenameDir tree walk");
  const std::vector<std::string> dirs = tree->Dirs();  // srcRemote itself first

  for (const auto& dir : dirs) {
    if (Error err = f->Mkdir(ctx, Rebase(dir, srcRemote, dstRemote)); err) {
      return errors::Wrap(err, "RenameDir mkdir");
    }
  }

  struct Rename {
    fs::ObjectPtr obj;
    std::string newPath;
  };
  const int transfers = std::max(1, fs::GetConfig()->Transfers);
  Channel<Rename> renames(static_cast<size_t>(transfers));
  Error err;
  {
    // Derived from the caller's context, so that cancelling the caller stops the moves too.
    TaskGroup group(ctx, transfers);
    for (int i = 0; i < transfers; ++i) {
      group.Go([&f, &renames](const Context& gctx) -> Error {
        while (auto r = renames.Recv(gctx)) {
          fs::ObjectPtr existing;
          if (auto found = f->NewObject(gctx, r->newPath); found.ok()) existing = std::move(found).value();
          auto moved = operations::Move(gctx, f, existing, r->newPath, r->obj);
          if (!moved.ok()) return moved.error();
          if (gctx.Cancelled()) return gctx.Err();
        }
        return Error();
      });
    }
    bool all_queued = true;
    for (const auto& [dir, entries] : *tree) {
      const std::string new_dir = Rebase(dir, srcRemote, dstRemote);
      for (const auto& entry : entries) {
        auto obj = std::dynamic_pointer_cast<fs::Object>(entry);
        if (!obj) continue;
        if (!renames.Send(Rename{obj, fspath::JoinRemote(new_dir, Leaf(obj->Remote()))}, group.ctx())) {
          all_queued = false;
          break;
        }
      }
      if (!all_queued) break;
    }
    renames.Close();
    err = group.Wait();
    // Workers stopped by a cancellation of the caller leave objects behind without an error of
    // their own: that must not count as a finished rename.
    if (!err && group.ctx().Cancelled()) err = group.ctx().Err();
  }
  if (err) return errors::Wrap(err, "RenameDir renames");

  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    if (Error rm = f->Rmdir(ctx, *it); rm) return errors::Wrap(rm, "RenameDir rmdir");
  }
  return Error();
}

}  // namespace zorvex::sync

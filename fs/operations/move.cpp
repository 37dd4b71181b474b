/*
 * Moves one object and runs the single-file copy and move. moveOrCopyFile looks up both ends,
 * settles the special cases (same place, letter case, backup and compare directories) and then
 * hands the pair to Copy or Move. Move wraps MoveWithTransfer in a checking record; that body
 * tries the remote's own Move and falls back to Copy plus a delete of the source. The order
 * protects data: on the fallback path the source is deleted last, after the copy has succeeded
 * and, where the object supports it, been synced.
 */
#include "fs/operations/move.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fspath/fspath.h"
#include "fs/fsyncer.h"
#include "fs/log.h"
#include "fs/operations/copy.h"
#include "fs/operations/decision.h"
#include "fs/operations/delete.h"
#include "fs/operations/dest.h"
#include "lib/random/random.h"
#include "lib/strings/strings.h"

namespace zorvex::operations {

namespace {

// fs::CountError is a hook that may be unset, so it is tested before the call; the error still
// reaches the caller through the return value.
void CountError(const Error& err) {
  if (fs::CountError) fs::CountError(err);
}

// The body of Move, between the opening and the finishing of its checking record.
Result<fs::ObjectPtr> MoveWithTransfer(const Context& ctx, const fs::FsPtr& fdst, const fs::ObjectPtr& dst,
                                       const std::string& remote, const fs::ObjectPtr& src) {
  // Stands before the choice of path because the server-side path may delete dst. The result is
  // ok() even when dst is null, so callers must test the pointer as well.
  if (fs::GetConfig()->DryRun) {
    fs::Logf(src, "Not moving as --dry-run");
    return dst;
  }
  fs::Features& features = *fdst->Features();
  fs::InfoPtr src_fs = src->Fs();
  // Two remotes of one configuration qualify at once; two configurations of the same type qualify
  // only if the destination sets ServerSideAcrossConfigs.
  const bool server_side =
      features.Move && src_fs != nullptr &&
      (SameConfig(*src_fs, *fdst) || (SameRemoteType(*src_fs, *fdst) && features.ServerSideAcrossConfigs));
  if (server_side) {
    // On a case-insensitive remote dst can be src under another spelling, and deleting it would
    // lose the only copy of the data.
    if (dst && !SameObject(*src, *dst)) {
      ZX_RETURN_IF_ERROR(DeleteFile(ctx, dst));
    }
    Result<fs::ObjectPtr> moved = features.Move(ctx, src, remote);
    if (moved.ok()) {
      fs::Infof(src, "Moved (server side)");
      return moved;
    }
    // Only ErrorCantMove goes on to the copy below. Any other failure ends the move here, with the
    // source not deleted by this function.
    if (moved.error() != fs::ErrorCantMove()) {
      CountError(moved.error());
      fs::Errorf(src, "Couldn't move: %v", moved.error());
      return moved;
    }
    fs::Debugf(src, "Can't move, switching to copy");
  }
  Result<fs::ObjectPtr> copied = Copy(ctx, fdst, dst, remote, src);
  // Skipped by the destination: the source stays, and that is no failure.
  if (copied.error() == fs::ErrorNameNotStored()) return copied;
  if (!copied.ok()) {
    fs::Errorf(src, "Not deleting source as copy failed: %v", copied.error());
    return copied;
  }
  // The source is about to go: the copy must outlive a crash first.
  if (auto* syncer = dynamic_cast<fs::Fsyncer*>(copied->get())) {
    // A failed sync counts as a failed copy: the function returns before the delete, so the source
    // stays although the destination was already written.
    if (Error err = syncer->Fsync(ctx)) {
      CountError(err);
      fs::Errorf(src, "Not deleting source as copy failed: %v", err);
      return err;
    }
  }
  ZX_RETURN_IF_ERROR(DeleteFile(ctx, src));
  return copied;
}

}  // namespace

Result<fs::ObjectPtr> Move(const Context& ctx, const fs::FsPtr& fdst, const fs::ObjectPtr& dst,
                           const std::string& remote, const fs::ObjectPtr& src) {
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewCheckingTransfer(*src);
  Result<fs::ObjectPtr> r = MoveWithTransfer(ctx, fdst, dst, remote, src);
  // A name the destination does not store is recorded as success in the statistics, while r still
  // carries the error so the caller can tell that nothing was moved.
  tr->Done(r.error() == fs::ErrorNameNotStored() ? Error() : r.error());
  return r;
}

// Looks at the destination alone; whether a particular source qualifies is decided for each pair
// in MoveWithTransfer.
bool CanServerSideMove(fs::Fs& fdst) {
  fs::Features& f = *fdst.Features();
  return static_cast<bool>(f.Move) || static_cast<bool>(f.Copy);
}

// Compares full paths, so different roots can still match: root "src" with "f" equals an empty
// root with "src/f". An object without an Fs matches nothing, not even itself.
bool SameObject(fs::Object& a, fs::Object& b) {
  fs::InfoPtr af = a.Fs();
  fs::InfoPtr bf = b.Fs();
  if (af == nullptr || bf == nullptr || !SameConfig(*af, *bf)) return false;
  std::string a_path = fspath::JoinRootPath({af->Root(), a.Remote()});
  std::string b_path = fspath::JoinRootPath({bf->Root(), b.Remote()});
  if (bf->Features()->CaseInsensitive) {
    a_path = strings::ToLowerASCII(std::move(a_path));
    b_path = strings::ToLowerASCII(std::move(b_path));
  }
  return a_path == b_path;
}

Error moveOrCopyFile(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc,
                     const std::string& dst_file_name, const std::string& src_file_name, bool copy) {
  const auto ci = fs::GetConfig();
  const std::string dst_file_path = fspath::JoinRootPath({fdst->Root(), dst_file_name});
  const std::string src_file_path = fspath::JoinRootPath({fsrc->Root(), src_file_name});
  // Runs before any look-up, so it succeeds even if the file does not exist. The comparison is
  // exact; "a.txt" against "A.txt" passes on to the case handling below.
  if (fdst->Name() == fsrc->Name() && dst_file_path == src_file_path) {
    fs::Debugf(fdst, "don't need to copy/move %s, it is already at target location", dst_file_name);
    return Error();
  }
  auto op = [copy](const Context& c, const fs::FsPtr& f, const fs::ObjectPtr& dst, const std::string& remote,
                   const fs::ObjectPtr& src) { return copy ? Copy(c, f, dst, remote, src) : Move(c, f, dst, remote, src); };

  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr src_obj, fsrc->NewObject(ctx, src_file_name));
  fs::ObjectPtr dst_obj;
  // Not found is a normal outcome and leaves dst_obj null. Other errors stop here, since treating
  // them as an empty destination could overwrite a file unseen.
  if (Result<fs::ObjectPtr> found = fdst->NewObject(ctx, dst_file_name); found.ok()) {
    dst_obj = std::move(found).value();
  } else if (found.error() != fs::ErrorObjectNotFound()) {
    return found.error();
  }

  // A change of letter case only, on a remote that does not tell the two names apart: moving
  // straight to the new name would be a move onto itself, so go through a temporary name.
  if (!copy && fdst->Name() == fsrc->Name() && fdst->Features()->CaseInsensitive &&
      dst_file_name != src_file_name && strings::ToLowerASCII(dst_file_path) == strings::ToLowerASCII(src_file_path)) {
    const std::string tmp_name = dst_file_name + "-zorvex-move-" + random::String(8);
    // The test is inverted: the look-up has to fail with ErrorObjectNotFound for the temporary
    // name to be free.
    if (Result<fs::ObjectPtr> existing = fdst->NewObject(ctx, tmp_name); existing.ok()) {
      return errors::New("found an already existing file with a randomly generated name. Try the operation again");
    } else if (existing.error() != fs::ErrorObjectNotFound()) {
      return errors::Wrap(existing.error(), "error while attempting to move file to a temporary location");
    }
    // One transfer record spans both renames; each Move inside also opens its own checking record.
    accounting::TransferPtr tr = accounting::Stats(ctx)->NewTransfer(*src_obj);
    auto rename = [&]() -> Error {
      Result<fs::ObjectPtr> tmp = Move(ctx, fdst, nullptr, tmp_name, src_obj);
      if (!tmp.ok()) return errors::Wrap(tmp.error(), "error while moving file to temporary location");
      // Under --dry-run the first move gives nothing back, and there is nothing to move on.
      if (*tmp == nullptr) return Error();
      // Passes null rather than dst_obj, which was looked up before the first move and may stand
      // for the file that has just left its old name.
      return Move(ctx, fdst, nullptr, dst_file_name, *tmp).error();
    };
    Error err = rename();
    tr->Done(err);
    return err;
  }

  fs::FsPtr backup_dir;
  // Resolved before anything is changed, so an unusable backup directory fails the call with both
  // files intact.
  if (!ci->BackupDir.empty() || !ci->Suffix.empty()) {
    Result<fs::FsPtr> b = BackupDir(ctx, fdst, fsrc, src_file_name);
    if (!b.ok()) return errors::Wrap(b.error(), "creating Fs for --backup-dir failed");
    backup_dir = std::move(b).value();
  }
  // CompareDest wins when both options are set. With neither, dest_dir stays null and is still
  // passed on.
  fs::FsPtr dest_dir;
  if (!ci->CompareDest.empty()) {
    ZX_ASSIGN_OR_RETURN(dest_dir, GetCompareDest(ctx));
  } else if (!ci->CopyDest.empty()) {
    ZX_ASSIGN_OR_RETURN(dest_dir, GetCopyDest(ctx, fdst));
  }

  // True means the file needs no transfer, which skips NeedTransfer as well and leads to the
  // source handling at the end.
  ZX_ASSIGN_OR_RETURN(bool no_transfer, CompareOrCopyDest(ctx, fdst, dst_obj, src_obj, dest_dir, backup_dir));
  if (!no_transfer && NeedTransfer(ctx, dst_obj, src_obj)) {
    // As a directory run does: an immutable destination file is never replaced.
    if (ci->Immutable && dst_obj) {
      fs::Errorf(dst_obj, "Source and destination exist but do not match: immutable file modified");
      return fs::ErrorImmutableModified();
    }
    // The old file now lives in the backup directory, so the operation must see an empty
    // destination instead of an object that is no longer there.
    if (dst_obj && backup_dir) {
      if (Error err = MoveBackupDir(ctx, backup_dir, dst_obj)) return errors::Wrap(err, "moving to --backup-dir failed");
      dst_obj = nullptr;
    }
    Error err = op(ctx, fdst, dst_obj, dst_file_name, src_obj).error();
    return err == fs::ErrorNameNotStored() ? Error() : err;
  }
  // Reached when nothing had to be transferred. A copy is then finished with an empty error; a
  // move still has to remove its source.
  accounting::TransferPtr tr = accounting::Stats(ctx)->NewCheckingTransfer(*src_obj);
  Error err;
  if (!copy) err = DeleteFile(ctx, src_obj);
  tr->Done(err);
  return err;
}

Error CopyFile(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, const std::string& dst_file_name,
               const std::string& src_file_name) {
  return moveOrCopyFile(ctx, fdst, fsrc, dst_file_name, src_file_name, true);
}

Error MoveFile(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, const std::string& dst_file_name,
               const std::string& src_file_name) {
  return moveOrCopyFile(ctx, fdst, fsrc, dst_file_name, src_file_name, false);
}

}  // namespace zorvex::operations

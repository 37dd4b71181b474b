/*
 * Decides whether a file can be settled from a second directory instead of being transferred. The
 * two getters turn the settings into cached remotes and reject unusable ones with fatal errors;
 * CompareOrCopyDest then takes such a remote and hands each file to compareDest or copyDest. A
 * false result means the normal transfer goes ahead, while an error means the question could not
 * be settled.
 */
#include "fs/operations/dest.h"

#include <utility>

#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/operations/copy.h"
#include "fs/operations/decision.h"
#include "fs/operations/delete.h"

namespace zorvex::operations {

namespace {

Error Fatal(Error err) { return fserrors::FatalError(std::move(err)); }

// The remote for a --compare-dest or --copy-dest setting.
Result<fs::FsPtr> GetDestDir(const Context& ctx, const std::string& setting, const char* flag) {
  // A null remote without an error is treated as a failure too, so callers can use a successful
  // result without a null check.
  fs::NewFsResult made = cache::Get(ctx, setting);
  if (made.err || made.fs == nullptr) {
    return Fatal(errors::Errorf("Failed to make fs for %s %q: %v", flag, setting,
                                made.err ? made.err : errors::New("no remote")));
  }
  return made.fs;
}

// The object at the path of dst (or of src when there is no dst) in dir; null when there is none.
Result<fs::ObjectPtr> LookUp(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src,
                             const fs::FsPtr& dir) {
  // The destination's name wins because it may differ from the source's: when a is copied over an
  // existing b, b is looked up.
  const std::string remote = dst ? dst->Remote() : src->Remote();
  Result<fs::ObjectPtr> found = dir->NewObject(ctx, remote);
  if (!found.ok() && found.error() == fs::ErrorObjectNotFound()) return fs::ObjectPtr();
  return found;
}

}  // namespace

Result<fs::FsPtr> GetCompareDest(const Context& ctx) {
  return GetDestDir(ctx, fs::GetConfig()->CompareDest, "--compare-dest");
}

Result<fs::FsPtr> GetCopyDest(const Context& ctx, const fs::FsPtr& fdst) {
  ZX_ASSIGN_OR_RETURN(fs::FsPtr dir, GetDestDir(ctx, fs::GetConfig()->CopyDest, "--copy-dest"));
  // Checked before the copy feature, so a directory that fails both tests is reported as being on
  // another remote.
  if (!SameConfig(*dir, *fdst)) {
    return Fatal(errors::New("parameter to --copy-dest has to be on the same remote as destination"));
  }
  if (!dir->Features()->Copy) {
    return Fatal(errors::New("can't use --copy-dest on a remote which doesn't support server side copy"));
  }
  return dir;
}

Result<bool> compareDest(const Context& ctx, const fs::ObjectPtr& dst, const fs::ObjectPtr& src,
                         const fs::FsPtr& compare_dir) {
  const auto ci = fs::GetConfig();
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr found, LookUp(ctx, dst, src, compare_dir));
  if (found == nullptr) return false;
  // The final false keeps equal from updating the modification time of the found object, so the
  // compare directory stays untouched.
  if (operations::equal(ctx, *src, *found, ci->SizeOnly, ci->CheckSum, false)) {
    fs::Debugf(src, "Destination found in --compare-dest, skipping");
    return true;
  }
  return false;
}

Result<bool> copyDest(const Context& ctx, const fs::FsPtr& fdst, fs::ObjectPtr& dst, const fs::ObjectPtr& src,
                      const fs::FsPtr& copy_dir, const fs::FsPtr& backup_dir) {
  const auto ci = fs::GetConfig();
  // Saved now because dst may be reset to null below, while the copy still needs its name.
  const std::string remote = dst ? dst->Remote() : src->Remote();
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr found, LookUp(ctx, dst, src, copy_dir));
  if (found == nullptr) return false;
  if (!operations::equal(ctx, *src, *found, ci->SizeOnly, ci->CheckSum, false)) {
    fs::Debugf(src, "Destination not found in --copy-dest");
    return false;
  }
  // Reached when the copy directory holds an equal file. Unlike the comparison above, this one may
  // correct the destination's modification time, unless NoUpdateModTime is set.
  if (dst && operations::equal(ctx, *src, *dst, ci->SizeOnly, ci->CheckSum, !ci->NoUpdateModTime)) {
    fs::Debugf(src, "Unchanged skipping");
    return true;
  }
  if (dst && backup_dir) {
    // Returned as an error and not as false: a normal transfer would otherwise go on to overwrite
    // a file that has no backup.
    if (Error err = MoveBackupDir(ctx, backup_dir, dst)) return errors::Wrap(err, "moving to --backup-dir failed");
    dst = nullptr;
  }
  if (!Copy(ctx, fdst, dst, remote, found).ok()) {
    fs::Errorf(src, "Destination found in --copy-dest, error copying");
    return false;
  }
  fs::Debugf(src, "Destination found in --copy-dest, using server side copy");
  return true;
}

// The settings, not dir itself, select the branch, so dir must come from the getter that matches
// the setting in force.
Result<bool> CompareOrCopyDest(const Context& ctx, const fs::FsPtr& fdst, fs::ObjectPtr& dst,
                               const fs::ObjectPtr& src, const fs::FsPtr& dir, const fs::FsPtr& backup_dir) {
  const auto ci = fs::GetConfig();
  if (dir == nullptr) return false;
  if (!ci->CompareDest.empty()) return compareDest(ctx, dst, src, dir);
  if (!ci->CopyDest.empty()) return copyDest(ctx, fdst, dst, src, dir, backup_dir);
  return false;
}

}  // namespace zorvex::operations

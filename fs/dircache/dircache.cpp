/*
 * Resolves slash-separated paths to directory IDs one level at a time and remembers the results in
 * a forward and a reverse map. FindDir, FindPath and FindRoot take mu_ and then call Resolve,
 * which asks the backend only for levels the maps lack. FindRoot resolves the root from the true
 * root, then replaces the maps' contents so that later paths are relative to it. Code that needs
 * both locks takes mu_ before cache_mu_. DirMove combines two such caches to work out the IDs for
 * moving a directory.
 */
#include "fs/dircache/dircache.h"

#include "fs/errors.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::dircache {
namespace {

// The result is a view into the caller's characters, so it must not outlive them. Inner slashes
// stay, and "//" becomes empty.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

SplitResult SplitPath(std::string_view path) {
  // "a/b/c" gives ("a/b", "c"). The directory part can be split again, which is how Resolve climbs
  // towards the empty path.
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {std::string(), std::string(path)};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

DirCache::DirCache(std::string_view root, std::string true_root_id, DirCacher& fs)
    : fs_(fs), true_root_id_(std::move(true_root_id)), root_(Trim(root)) {
  ResetRoot();
}

std::unique_ptr<DirCache> New(std::string_view root, std::string true_root_id, DirCacher& fs) {
  return std::make_unique<DirCache>(root, std::move(true_root_id), fs);
}

std::optional<std::string> DirCache::Get(const std::string& path) const {
  std::shared_lock lock(cache_mu_);
  auto it = cache_.find(path);
  if (it == cache_.end()) return std::nullopt;
  // The ID is copied out while the lock is held, so the caller's string survives a later Put or
  // Flush.
  return it->second;
}

std::optional<std::string> DirCache::GetInv(const std::string& id) const {
  std::shared_lock lock(cache_mu_);
  auto it = inv_cache_.find(id);
  if (it == inv_cache_.end()) return std::nullopt;
  return it->second;
}

void DirCache::Put(const std::string& path, const std::string& id) {
  std::unique_lock lock(cache_mu_);
  cache_[path] = id;
  inv_cache_[id] = path;
}

void DirCache::Flush() {
  std::unique_lock lock(cache_mu_);
  cache_.clear();
  inv_cache_.clear();
}

void DirCache::FlushDir(const std::string& path) {
  // This must come before cache_mu_ is taken: ResetRoot locks mu_ and then cache_mu_ itself, so
  // holding cache_mu_ here would invert the lock order and lock it twice.
  if (path.empty()) {
    ResetRoot();
    return;
  }
  std::unique_lock lock(cache_mu_);
  auto forget = [this](std::map<std::string, std::string>::iterator it) {
    auto inv = inv_cache_.find(it->second);
    // An ID put under a second path has its reverse entry redirected there. After Put("a", "1")
    // and Put("b", "1"), flushing a must keep 1 → b.
    if (inv != inv_cache_.end() && inv->second == it->first) inv_cache_.erase(inv);
    return cache_.erase(it);
  };
  if (auto it = cache_.find(path); it != cache_.end()) forget(it);
  // Entries below path are contiguous in the sorted map, from path + "/" on.
  const std::string prefix = path + "/";
  // The path itself is erased separately because names such as "a.b" sort between "a" and "a/".
  // Erasing yields the next iterator, which drives the loop.
  for (auto it = cache_.lower_bound(prefix); it != cache_.end() && it->first.starts_with(prefix);) it = forget(it);
}

Result<std::string> DirCache::Resolve(const Context& ctx, const std::string& path, bool create) {
  // This ends the recursion, and because it reads root_id_ and not the map, it works even after
  // Flush has removed the empty path's entry.
  if (path.empty()) return root_id_;
  if (std::optional<std::string> id = Get(path); id && !id->empty()) return *id;
  SplitResult split = SplitPath(path);
  // For a/b/c with only a cached, this recurses to a/b and then to a, which hits the map; b and c
  // are then looked up in that order on the way back.
  ZX_ASSIGN_OR_RETURN(std::string parent_id, Resolve(ctx, split.directory, create));
  ZX_ASSIGN_OR_RETURN(std::optional<std::string> found, fs_.FindLeaf(ctx, parent_id, split.leaf));
  std::string id;
  if (found) {
    id = std::move(*found);
  } else if (!create) {
    return fs::ErrorDirNotFound();
  } else {
    Result<std::string> made = fs_.CreateDir(ctx, parent_id, split.leaf);
    if (!made.ok()) return errors::Wrap(made.error(), "failed to make directory");
    id = std::move(*made);
  }
  // Put takes cache_mu_ for itself, so that lock is not held during the backend calls above and
  // Get can run meanwhile.
  Put(path, id);
  return id;
}

Result<std::string> DirCache::FindDir(const Context& ctx, std::string_view path, bool create) {
  std::lock_guard lock(mu_);
  return Resolve(ctx, std::string(path), create);
}

Result<PathID> DirCache::FindPath(const Context& ctx, std::string_view path, bool create) {
  if (path.empty()) return errors::New("internal error: can't call FindPath with root directory");
  SplitResult split = SplitPath(path);
  std::lock_guard lock(mu_);
  // Only the directory part is resolved; the leaf is never looked up, so it may name a file or
  // nothing at all.
  ZX_ASSIGN_OR_RETURN(std::string directory_id, Resolve(ctx, split.directory, create));
  return PathID{std::move(split.leaf), std::move(directory_id)};
}

Error DirCache::FindRoot(const Context& ctx, bool create) {
  std::lock_guard lock(mu_);
  // Checked under mu_, so a caller that waited for another thread's FindRoot sees its result and
  // does not resolve the old path against the new base.
  if (found_root_) return Error();
  ZX_ASSIGN_OR_RETURN(std::string id, Resolve(ctx, root_, create));
  // The root fields are written under both locks, so String can read them under the map lock.
  std::unique_lock cache_lock(cache_mu_);
  // The parent must be read before the maps are cleared. For root a/b this takes the ID of a,
  // which Resolve cached on the way; for an empty root it takes the entry of the empty path
  // itself.
  auto parent = cache_.find(SplitPath(root_).directory);
  root_parent_id_ = parent == cache_.end() ? std::string() : parent->second;
  root_id_ = id;
  found_root_ = true;
  cache_.clear();
  inv_cache_.clear();
  cache_[""] = root_id_;
  inv_cache_[root_id_] = "";
  return Error();
}

Result<PathID> DirCache::FindRootAndPath(const Context& ctx, std::string_view path, bool create) {
  // FindRoot releases mu_ before FindPath takes it again, as the mutex is not recursive.
  ZX_RETURN_IF_ERROR(FindRoot(ctx, create));
  return FindPath(ctx, path, create);
}

std::string DirCache::RootID() {
  std::lock_guard lock(mu_);
  if (!found_root_) stdlog::FatalLine("Internal Error: RootID() called before FindRoot");
  return root_id_;
}

Result<std::string> DirCache::RootParentID() {
  std::lock_guard lock(mu_);
  if (!found_root_) return errors::New("internal error: RootID() called before FindRoot");
  if (root_parent_id_.empty()) return errors::New("internal error: didn't find rootParentID");
  if (root_id_ == true_root_id_) return errors::New("is root directory");
  return root_parent_id_;
}

void DirCache::ResetRoot() {
  std::lock_guard lock(mu_);
  ResetRootLocked();
}

// Restores the true root as base. root_id_ and the entry for the empty path change under one hold
// of cache_mu_, so String does not see one without the other.
void DirCache::ResetRootLocked() {
  std::unique_lock cache_lock(cache_mu_);
  found_root_ = false;
  cache_.clear();
  inv_cache_.clear();
  root_id_ = true_root_id_;
  cache_[""] = true_root_id_;
  inv_cache_[true_root_id_] = "";
}

std::string DirCache::String() const {
  std::shared_lock lock(cache_mu_);
  std::string out = "DirCache{\n";
  out += gofmt::Sprintf("\ttrueRootID: %q,\n", true_root_id_);
  out += gofmt::Sprintf("\troot: %q,\n", root_);
  out += gofmt::Sprintf("\trootID: %q,\n", root_id_);
  out += gofmt::Sprintf("\trootParentID: %q,\n", root_parent_id_);
  out += gofmt::Sprintf("\tfoundRoot: %v,\n", found_root_.load());
  out += "\tcache: {\n";
  for (const auto& [path, id] : cache_) out += gofmt::Sprintf("\t\t%q: %q,\n", path, id);
  out += "\t},\n";
  out += "\tinvCache: {\n";
  for (const auto& [id, path] : inv_cache_) out += gofmt::Sprintf("\t\t%q: %q,\n", id, path);
  out += "\t},\n";
  out += "}\n";
  return out;
}

Result<DirMoveIDs> DirMove(const Context& ctx, const fs::FsPtr& src_fs, DirCache& src_cache, std::string_view src_root,
                           std::string_view src_remote, DirCache& dst_cache, std::string_view dst_root,
                           std::string_view dst_remote, const std::string& true_root_id, DirCacher& dst_fs) {
  src_root = Trim(src_root);
  dst_root = Trim(dst_root);
  // A side names its true root when both its root and its remote are empty, and such a directory
  // has no parent or leaf to work with.
  if ((src_root.empty() && src_remote.empty()) || (dst_root.empty() && dst_remote.empty())) {
    fs::Debugf(src_fs, "DirMove error: Can't move root");
    return errors::New("can't move root directory");
  }
  // Done before anything on the destination side, so a missing source root fails without creating
  // directories.
  ZX_RETURN_IF_ERROR(src_cache.FindRoot(ctx, false));
  DirMoveIDs ids;
  if (!dst_remote.empty()) {
    ZX_RETURN_IF_ERROR(dst_cache.FindRoot(ctx, true));
    ZX_ASSIGN_OR_RETURN(PathID where, dst_cache.FindPath(ctx, dst_remote, true));
    ids.dst_leaf = std::move(where.leaf);
    ids.dst_directory_id = std::move(where.directory_id);
    // FindPath has resolved only the parents. This checks the leaf without creating it, and "not
    // found" is the one outcome that lets the move go on.
    Result<std::string> existing = dst_cache.FindDir(ctx, dst_remote, false);
    if (existing.ok()) return fs::ErrorDirExists();
    if (existing.error() != fs::ErrorDirNotFound()) return existing.error();
  } else {
    // Only a root that does not exist (yet) can be the destination.
    if (dst_cache.FoundRoot()) return fs::ErrorDirExists();
    Error found = dst_cache.FindRoot(ctx, false);
    if (!found) return fs::ErrorDirExists();
    if (found != fs::ErrorDirNotFound()) return found;
    // A fresh cache with an empty root has the true root as its base without a FindRoot call, so
    // dst_root can be resolved as an ordinary path. For d/e/f it creates d/e if needed and gives
    // the leaf f.
    DirCache top("", true_root_id, dst_fs);
    ZX_ASSIGN_OR_RETURN(PathID where, top.FindPath(ctx, dst_root, true));
    ids.dst_leaf = std::move(where.leaf);
    ids.dst_directory_id = std::move(where.directory_id);
  }
  ZX_ASSIGN_OR_RETURN(ids.src_id, src_cache.FindDir(ctx, src_remote, false));
  if (!src_remote.empty()) {
    // Every level is cached by now: no lookups.
    ZX_ASSIGN_OR_RETURN(PathID where, src_cache.FindPath(ctx, src_remote, false));
    ids.src_leaf = std::move(where.leaf);
    ids.src_directory_id = std::move(where.directory_id);
  } else {
    // src_root is not empty here, because the check at the top refused an empty root with an empty
    // remote.
    ids.src_leaf = SplitPath(src_root).leaf;
    ZX_ASSIGN_OR_RETURN(ids.src_directory_id, src_cache.RootParentID());
  }
  return ids;
}

}  // namespace zorvex::dircache

#pragma once
// The directory-ID cache of backends whose service addresses directories by opaque IDs.
//
// To reach a/b/c such a backend looks up a in the root directory, then b inside the ID of a, and so
// on. A `DirCache` remembers path → ID (and ID → path) for everything resolved, resolves a path
// level by level through the backend's two lookups (`DirCacher`), creates missing directories on
// demand, and keeps track of the remote's root: the directory the remote was opened on, which may
// lie below the service's true root and may not exist yet.
//
// Paths have "/" between components and no leading or trailing "/"; the empty path names the base.
// Until `FindRoot` has succeeded the base is the service's true root; afterwards it is the
// remote's root, and `ResetRoot` (or `FlushDir("")`) switches back.
//
//   dircache::DirCache dc(root, "0", *this);             // in the backend's constructor
//   ZX_RETURN_IF_ERROR(dc.FindRoot(ctx, false));
//   ZX_ASSIGN_OR_RETURN(auto where, dc.FindPath(ctx, "dir/file.txt", true));
//   // where.leaf == "file.txt", where.directory_id is the ID of dir (created if missing)
//
// Thread-safety: two locks. One serialises every lookup (FindDir, FindPath, FindRoot, RootID,
// RootParentID, ResetRoot), the backend's FindLeaf and CreateDir calls included, so one remote
// resolves or creates only one path at a time and never creates a directory twice. The other
// guards only the two maps: Get, GetInv, Put, Flush and FlushDir of a non-empty path take it alone
// and may run while a lookup is under way. The lookup lock is always taken first; FoundRoot reads
// its flag without a lock.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fs/dir_entries.h"
#include "fs/errors.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::dircache {

// The two lookups a backend supplies.
class DirCacher {
 public:
  virtual ~DirCacher() = default;
  // The ID of the directory called leaf inside the directory parent_id; nothing when there is none.
  // An error only for failures of the lookup itself.
  virtual Result<std::optional<std::string>> FindLeaf(const Context& ctx, const std::string& parent_id,
                                                      const std::string& leaf) = 0;
  // Creates the directory leaf inside parent_id and returns its ID.
  virtual Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) = 0;
};

// What FindPath and FindRootAndPath give: the last component and the ID of the directory holding it.
struct PathID {
  std::string leaf;
  std::string directory_id;
};

// (directory, leaf) of a path split at its last "/"; ("", path) when it has none.
struct SplitResult {
  std::string directory;
  std::string leaf;
};
SplitResult SplitPath(std::string_view path);

class DirCache {
 public:
  // An empty cache for the remote rooted at root (relative to the true root; leading and trailing
  // "/" are dropped) over the service's true root true_root_id, whose lookups fs serves. fs is not
  // owned and must outlive the cache. The empty path maps to true_root_id; the root is not found.
  DirCache(std::string_view root, std::string true_root_id, DirCacher& fs);
  DirCache(const DirCache&) = delete;
  DirCache& operator=(const DirCache&) = delete;

  // The cached ID of a path; nothing when absent.
  std::optional<std::string> Get(const std::string& path) const;
  // The cached path of an ID; nothing when absent.
  std::optional<std::string> GetInv(const std::string& id) const;
  // Records path → id and id → path.
  void Put(const std::string& path, const std::string& id);
  // Empties both maps (the empty path still resolves to the current base's ID).
  void Flush();
  // Forgets path and everything below it (a/b flushes a/b and a/b/c, not a/bc), with the reverse
  // entries. The empty path means ResetRoot.
  void FlushDir(const std::string& path);

  // The ID of the directory at path, resolved level by level from the deepest cached level, each
  // level found or created cached on the way. Errors: fs::ErrorDirNotFound() (the value itself)
  // for a missing level without create; the backend's lookup error unchanged; "failed to make
  // directory: <cause>" when creating fails. Levels resolved before a failing one stay cached.
  Result<std::string> FindDir(const Context& ctx, std::string_view path, bool create);
  // For the path of an object or directory: its leaf and the ID of its directory (created when
  // asked). The empty path gives "internal error: can't call FindPath with root directory".
  Result<PathID> FindPath(const Context& ctx, std::string_view path, bool create);
  // Finds (or creates) the remote's root and makes it the base: afterwards every path is relative
  // to it and the cache holds only the root's entry. Does nothing once found. On error nothing
  // changes except that the levels resolved so far stay cached, relative to the true root.
  Error FindRoot(const Context& ctx, bool create);
  // FindRoot, then FindPath (each under the lookup lock on its own).
  Result<PathID> FindRootAndPath(const Context& ctx, std::string_view path, bool create);
  // Whether FindRoot has succeeded since creation or the last reset.
  bool FoundRoot() const { return found_root_.load(); }
  // The ID of the remote's root. Calling it before FindRoot has succeeded is a programming error:
  // the program stops with "Internal Error: RootID() called before FindRoot".
  std::string RootID();
  // The ID of the root's parent. Errors: "internal error: RootID() called before FindRoot",
  // "internal error: didn't find rootParentID" (none was recorded), "is root directory" (the
  // remote's root is the true root).
  Result<std::string> RootParentID();
  // Forgets the found root: the cache is emptied and the true root becomes the base again.
  void ResetRoot();

  // A description for debugging, one item per line:
  //   DirCache{
  //   \ttrueRootID: "…",  root, rootID, rootParentID likewise,  foundRoot: false,
  //   \tcache: { \t\t"path": "id", … \t},  invCache: { \t\t"id": "path", … \t},
  //   }
  std::string String() const;

 private:
  // Both need mu_ held.
  Result<std::string> Resolve(const Context& ctx, const std::string& path, bool create);
  void ResetRootLocked();

  mutable std::shared_mutex cache_mu_;
  std::map<std::string, std::string> cache_;      // path → ID
  std::map<std::string, std::string> inv_cache_;  // ID → path

  std::mutex mu_;
  DirCacher& fs_;
  const std::string true_root_id_;
  const std::string root_;
  std::string root_id_;
  std::string root_parent_id_;
  std::atomic<bool> found_root_{false};
};

// A new cache, as the constructor makes it.
std::unique_ptr<DirCache> New(std::string_view root, std::string true_root_id, DirCacher& fs);

// What a directory move needs to know, as DirMove finds it.
struct DirMoveIDs {
  std::string src_id;            // the directory being moved
  std::string src_directory_id;  // the directory holding it
  std::string src_leaf;          // its name there
  std::string dst_directory_id;  // the directory it goes into (made if it was missing)
  std::string dst_leaf;          // its new name there
};

// The common steps of a backend's Fs::DirMove, once the backend has checked that src_fs is of
// its own type: src_remote below the remote rooted at src_root (cache src_cache) is to become
// dst_remote below the remote rooted at dst_root (cache dst_cache, lookups dst_fs, service root
// true_root_id). src_fs is only the subject of the log lines.
//
// Refuses to move either root ("can't move root directory"); finds the source's root; makes the
// destination's parents; gives fs::ErrorDirExists() when the destination exists. An empty
// dst_remote means the destination remote's root itself: it must not exist yet, and its parent
// is found (made) from the true root through a cache of its own, so dst_cache keeps its root
// unfound. The source's holding directory is the root's parent when src_remote is empty. Lookup
// errors are returned unchanged (fs::ErrorDirNotFound() for a missing source).
Result<DirMoveIDs> DirMove(const Context& ctx, const fs::FsPtr& src_fs, DirCache& src_cache, std::string_view src_root,
                           std::string_view src_remote, DirCache& dst_cache, std::string_view dst_root,
                           std::string_view dst_remote, const std::string& true_root_id, DirCacher& dst_fs);

// The end of a backend's NewFs, for a root that may name a file. f is the remote made on root,
// cache its directory cache. When that root is found: f. Otherwise the parent of root is opened
// (make_remote(parent_root) gives the remote and a pointer to its cache); when the parent's root
// is not found either: f. Else new_object(parent, leaf) looks the leaf up: an object gives the
// parent with fs::ErrorIsFile(), fs::ErrorObjectNotFound() gives f, another error gives no remote
// and that error.
//
//   auto [chosen, err] = dircache::RootOrFile(ctx, f, *f->dir_cache_, root,
//       [&](const std::string& dir) { FsRef p = makeFs(dir); return std::pair{p, p->dir_cache_.get()}; },
//       [&](Fs& p, const std::string& leaf) { return p.NewObject(ctx, leaf); });
template <class F, class MakeRemote, class NewObject>
std::pair<std::shared_ptr<F>, Error> RootOrFile(const Context& ctx, std::shared_ptr<F> f, DirCache& cache,
                                                std::string_view root, MakeRemote&& make_remote,
                                                NewObject&& new_object) {
  if (!cache.FindRoot(ctx, false)) return {std::move(f), Error()};
  SplitResult split = SplitPath(root);
  auto [parent, parent_cache] = make_remote(split.directory);
  if (parent_cache->FindRoot(ctx, false)) return {std::move(f), Error()};
  auto found = new_object(*parent, split.leaf);
  if (!found.ok()) {
    if (found.error() != fs::ErrorObjectNotFound()) return {nullptr, found.error()};
    return {std::move(f), Error()};
  }
  return {std::move(parent), fs::ErrorIsFile()};
}

}  // namespace zorvex::dircache

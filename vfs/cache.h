#pragma once
// The disk cache of a VFS: whole local copies of the files that read-write handles work on, in a
// directory tree under <CacheDir>/vfs/<remote name>/<remote root> (directories 0700, files 0600),
// with per-path records (open counts on a file and on every directory above it, last access, size)
// and a background cleaner that trims the tree by age, by total size and by removing empty
// directories.
//
//   ZX_ASSIGN_OR_RETURN(auto c, cache::newCache(ctx, f, &v->Opt));  // starts the cleaner
//   c->open("a/b.txt");  ...  c->close("a/b.txt");
//
// Cache names are VFS paths cleaned by `clean` ("" is the cache root). The cache keeps no index:
// what it knows beyond the files lives in memory and is rebuilt by the cleaner's walk.
//
// Copies not uploaded. A copy whose upload to the remote failed holds the only instance of the
// user's edit. `setPending` marks it in its record and with an empty marker file at the same name
// in a parallel tree, <CacheDir>/vfsMeta/<remote name>/<remote root>, so that a later run knows
// (newCache reads the markers before it returns). A marked copy is never purged by age or size,
// and the read-write handle never refreshes it from the remote; its upload is retried at the close
// of its last writer and on every cleaning pass (through the function given to setUploader), and
// the mark is cleared only after an upload succeeded.
//
// Errors: newCache wraps a failure to make the local remote with "failed to create cache remote";
// mkdir wraps with "make cache directory failed". Removal and walk failures of the cleaner are
// logged by name and never stop a pass.
//
// Ownership: shared (the VFS and the read-write handles it made hold it). `stop` (or the end of
// the context given to newCache) ends the cleaner; the destructor stops it and waits for it. The
// tree on disk outlives the record.
//
// Thread-safety: every operation may be called from any thread. itemMu guards item and used, and
// is a leaf lock: no other VFS lock is taken under it (the uploader runs without it). Names with a
// leading underscore expect the caller to hold itemMu. Each purge step holds it for the whole
// step; the walk takes it once per entry.
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fs/types.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"
#include "vfs/options.h"

namespace zorvex::vfs {

// One file or directory known to the cache.
struct cacheItem {
  int opens = 0;        // open read-write handles on the file, or on files at or below the directory
  Time atime;           // last open or close, or the file system's access time found by a walk
  bool isFile = false;
  int64_t size = 0;     // bytes of the cached file (0 for directories)
  bool pending = false;  // a file whose copy holds data not yet uploaded (see setPending)
};

struct cacheNamedItem {
  std::string name;
  cacheItem* item = nullptr;
};

// Sortable oldest atime first.
class cacheNamedItems : public std::vector<cacheNamedItem> {
 public:
  using std::vector<cacheNamedItem>::vector;
  int64_t Len() const { return static_cast<int64_t>(size()); }
  void Swap(int64_t i, int64_t j) { std::swap((*this)[i], (*this)[j]); }
  bool Less(int64_t i, int64_t j) const { return (*this)[i].item->atime.Before((*this)[j].item->atime); }
};

// The cache name of a VFS path: "/" trimmed from both ends, cleaned lexically ("." elements and
// repeated separators go, ".." cancels the element before it, never climbing above the root); ""
// for the root.
std::string clean(std::string_view path);

class cache : public std::enable_shared_from_this<cache> {
  struct Tag {};

 public:
  // Uploads the cached copy of a name to the remote; no error when it is stored there.
  using UploadFunc = std::function<Error(const Context& ctx, const std::string& name)>;
  // Deletes one path; whether it is gone (removeDir's shape).
  using RemoveFunc = std::function<void(const std::string& name)>;
  using RemoveDirFunc = std::function<bool(const std::string& name)>;

  cache(Tag, fs::FsPtr f, const Options* opt, std::string root, std::string metaRoot);
  ~cache();

  // The cache of remote with the owning VFS's options (read on every pass, so they must outlive
  // the cache): logs "vfs cache root is %q" at DEBUG, gets the local remote of the root through the
  // remote cache ("failed to create cache remote" wrapping the cause), reads the markers of copies
  // not uploaded, makes the root directory (0700; "failed to create cache directory" wrapping the
  // cause, so the VFS runs without a cache) and starts the cleaner under ctx.
  static Result<std::shared_ptr<cache>> newCache(const Context& ctx, const fs::FsPtr& remote, const Options* opt);

  // The operating-system path of a name.
  std::string toOSPath(std::string_view name) const;
  // Makes the directories above name (0700) and returns the path of its file. The name is used as
  // given. "make cache directory failed" wrapping the cause.
  Result<std::string> mkdir(std::string_view name);
  // The open count of the cleaned name, 0 when unknown; makes no record.
  int opens(std::string_view name);
  // Counts an open on the cleaned name and every directory above it (atime now).
  void open(std::string_view name);
  // Takes the open back ("cache: double close" at ERROR per element below zero) and records the
  // file's size on disk.
  void close(std::string_view name);
  // Whether the copy exists on disk and is not a directory.
  bool exists(std::string_view name) const;
  // Deletes the copy (not recursive): INFO "Removed from cache", or ERROR "Failed to remove from
  // cache: %v". Records are untouched.
  void remove(std::string_view name);
  // Moves the copy of old_name (a file, or a directory with everything below it) to new_name, with
  // its records and its marks of copies not uploaded; a rename of the file or directory does it, so
  // the copy stays with its node and never shows under a name that now means another file. A copy
  // a handle has open moves too (its descriptor follows); its record under the old name stays,
  // emptied, for that handle's close. Failures are logged by name ("Failed to rename in cache: %v").
  // With unless_open, a copy that a handle has open under old_name stays where it is and false is
  // returned: after a delayed rename, the copy under the old name may be another file's by then (a
  // file made again under that name), checked and moved under one lock so an open cannot slip in.
  bool rename(std::string_view old_name, std::string_view new_name, bool unless_open = false);
  // Deletes the path when it is an empty directory; true when it is gone.
  bool removeDir(std::string_view name);
  // Records a known directory and the directories above it, up to the first one already known.
  void cacheDir(std::string_view name);
  // Records a file found by a walk: atime when newer (or new), size always.
  void updateStat(std::string_view name, Time t, int64_t size);
  // Walks the tree under the root (a directory before its contents, names in order, links not
  // followed); visit gets the OS path, its lstat and the name. An error of visit, or a root that
  // cannot be looked at, stops the walk; entries that vanish meanwhile are skipped, those that
  // cannot be read are logged by name ("Failed to read cache file: %v", "Failed to read cache
  // directory: %v") and skipped.
  Error walk(const std::function<Error(const std::string& osPath, const struct ::stat& st,
                                       const std::string& name)>& visit);
  // walk, with the OS paths below the root left empty unless paths is set.
  Error walkPaths(const std::function<Error(const std::string& osPath, const struct ::stat& st,
                                            const std::string& name)>& visit,
                  bool paths);
  // Rebuilds records and `used` from the tree (the lock only per entry).
  Error updateStats();
  void purgeOld(std::chrono::nanoseconds maxAge);
  void purgeOverQuota(int64_t quota);
  void purgeEmptyDirs();
  // One cleaning pass: walk, age, quota, empty directories, uploads of copies not uploaded, then
  // INFO "Cleaned the cache: objects %d (was %d), total size %v (was %v)". Nothing when the root
  // does not exist. The uploads run under ctx; without one, under the context the cache was made
  // with.
  void clean(const Context& ctx);
  void clean() { clean(ctx_); }
  // The background task: a pass at once and every CachePollInterval until ctx ends; none when the
  // interval is <= 0.
  void cleaner(const Context& ctx);
  // Deletes the whole tree (and the markers of copies not uploaded).
  Error cleanUp();
  // Ends the cleaner and waits for it.
  void stop();

  // ---- Private copies of whole-file uploads (O_WHOLE) ----
  // A new empty file (0600) for one handle alone, under <CacheDir>/vfsUpload: outside the tree, so
  // the cleaner never counts, purges or uploads it and no other handle opens it. Its descriptor
  // (opened read-write and locked with flock) and its path. "failed to create upload copy"
  // wrapping the cause. The first call of a cache removes the copies left behind by a process that
  // died in the middle of an upload (unlocked and unwritten for an hour).
  Result<std::pair<int, std::string>> newUploadCopy(const Context& ctx);
  // The local remote of that directory, for uploading a copy from it (null before newUploadCopy).
  fs::FsPtr uploadFs();

  // ---- Copies not uploaded ----
  // Marks (or unmarks) the copy of a name as holding data the remote lacks, in memory and on disk
  // (a marker failure is logged by name). Unmarking removes the marker.
  void setPending(std::string_view name, bool pending);
  bool pending(std::string_view name);
  // The size of the copy of a name while it is marked not uploaded; none otherwise.
  std::optional<int64_t> pendingSize(std::string_view name);
  // The function the cleaner retries uploads with (the VFS sets it; on success it clears the
  // mark); empty: no retries.
  void setUploader(UploadFunc fn);
  // Tries the upload of every marked copy that has no open handle; ERROR naming the file on each
  // failure; none once ctx is cancelled. Called by clean.
  void retryUploads(const Context& ctx);

  // The local remote at the root: copies are read and written through it.
  fs::FsPtr f;
  const Options* opt;
  const std::string root;
  const std::string metaRoot;  // where the markers of copies not uploaded live

  // ---- Internals (the caller holds itemMu) ----
  std::mutex itemMu;
  using ItemMap = std::map<std::string, cacheItem, std::less<>>;
  ItemMap item;
  int64_t used = 0;
  // The current time (tests replace it before use).
  std::function<Time()> now = [] { return Time::Now(); };
  std::pair<cacheItem*, bool> _get(bool isFile, std::string_view name);
  void _open(bool isFile, std::string_view name);
  void _close(bool isFile, std::string_view name);
  void _purgeOld(std::chrono::nanoseconds maxAge, const RemoveFunc& remove);
  void _purgeOverQuota(int64_t quota, const RemoveFunc& remove);
  void _purgeEmptyDirs(const RemoveDirFunc& removeDir);
  // The names of the directory records and of the copies not uploaded, so the steps that need
  // only those do not scan every record.
  std::set<std::string, std::less<>> dirNames_;
  std::set<std::string, std::less<>> pendingNames_;
  // updateStat and cacheDir of a name that is clean already (the walk's) and is taken under the
  // lock.
  void _updateStatClean(const std::string& name, Time t, int64_t size);
  void _cacheDirClean(const std::string& name);
  // Records dir and the directories above it, up to the first one already known. itemMu held.
  void _addDirs(std::string_view dir);
  // The record of a name, looked for first just after the one the walk found last (the walk goes
  // in name order, so this is nearly always where it is); end() when there is none.
  ItemMap::iterator _walkFind(const std::string& name);
  // Where the walk's last record is; end() outside a walk. Every erasure resets it.
  ItemMap::iterator walkHint_ = item.end();

 private:
  void loadPending();
  std::string markerPath(std::string_view name) const;

  std::mutex uploadCopyMu_;  // leaf lock guarding uploadFs_
  fs::FsPtr uploadFs_;
  std::mutex uploadMu_;  // one retry pass at a time; guards uploader_
  UploadFunc uploader_;
  Context ctx_;  // the one newCache was given
  std::unique_ptr<TaskGroup> tasks_;
};

using CachePtr = std::shared_ptr<cache>;

}  // namespace zorvex::vfs

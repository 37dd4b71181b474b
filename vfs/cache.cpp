#include "vfs/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/sizesuffix.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::vfs {

namespace stdfs = std::filesystem;

std::string clean(std::string_view path) {
  return fspath::Confine(path);
}

namespace {

// The parent cache name ("" for a name without "/").
std::string_view parentOf(std::string_view name) {
  const size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

// a joined with b by the path separator and cleaned lexically (b relative, may be empty).
std::string joinClean(const std::string& a, std::string_view b) {
  return stdfs::path(a + "/" + std::string(b)).lexically_normal().string();
}

std::string trimTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Makes dir and every missing directory above it with mode (before the umask).
Error mkdirAll(const std::string& dir, mode_t mode) {
  struct ::stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return errors::Wrapf(errors::Errno(ENOTDIR), "mkdir %s", dir);
  }
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string p = dir.substr(0, pos);
    if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST) return errors::Wrapf(errors::Errno(errno), "mkdir %s", p);
  }
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return errors::Wrapf(errors::Errno(ENOTDIR), "mkdir %s", dir);
  return Error();
}

Time statAtime(const struct ::stat& st) { return Time::Unix(st.st_atim.tv_sec, st.st_atim.tv_nsec); }

}  // namespace

cache::cache(Tag, fs::FsPtr f_, const Options* opt_, std::string root_, std::string metaRoot_)
    : f(std::move(f_)), opt(opt_), root(std::move(root_)), metaRoot(std::move(metaRoot_)) {}

cache::~cache() { stop(); }

Result<CachePtr> cache::newCache(const Context& ctx, const fs::FsPtr& remote, const Options* opt) {
  const std::string base = config::CacheDir();
  const std::string root = trimTrailingSlash(joinClean(base, "vfs/" + remote->Name() + "/" + remote->Root()));
  const std::string metaRoot =
      trimTrailingSlash(joinClean(base, "vfsMeta/" + remote->Name() + "/" + remote->Root()));
  fs::Debugf(nullptr, "vfs cache root is %q", root);
  fs::NewFsResult r = ::zorvex::cache::Get(ctx, root);
  if (r.fs == nullptr) return errors::Wrap(r.err ? r.err : Errorf("no remote"), "failed to create cache remote");
  // A root that cannot be a directory (a file in its place, no room, no permission) would fail
  // every open that needs a copy: the cache is refused here instead, and the VFS runs without it.
  if (Error err = mkdirAll(root, 0700)) return errors::Wrap(err, "failed to create cache directory");
  auto c = std::make_shared<cache>(Tag{}, r.fs, opt, root, metaRoot);
  c->loadPending();
  c->ctx_ = ctx;
  c->tasks_ = std::make_unique<TaskGroup>(ctx);
  // The task does not own the cache: the destructor stops it and waits for it.
  c->tasks_->Go([raw = c.get()](const Context& task_ctx) {
    raw->cleaner(task_ctx);
    return Error();
  });
  return c;
}

namespace {

// Removes the copies a process that died in the middle of an upload left behind: those no handle
// holds locked and that nothing has written for an hour (so that a copy just made by another
// process, not locked yet, is never taken).
void sweepUploadCopies(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const time_t old = ::time(nullptr) - 3600;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).substr(0, 7) != "upload-") continue;
    const std::string p = dir + "/" + e->d_name;
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    struct ::stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_mtime < old && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::unlink(p.c_str()) == 0) fs::Infof(nullptr, "Removed %q left behind by an interrupted upload", p);
    }
    ::close(fd);
  }
  ::closedir(d);
}

}  // namespace

Result<std::pair<int, std::string>> cache::newUploadCopy(const Context& ctx) {
  const std::string dir = trimTrailingSlash(joinClean(config::CacheDir(), "vfsUpload"));
  {
    std::lock_guard l(uploadCopyMu_);
    if (uploadFs_ == nullptr) {
      if (Error err = mkdirAll(dir, 0700)) return errors::Wrap(err, "failed to create upload copy");
      fs::NewFsResult r = ::zorvex::cache::Get(ctx, dir);
      if (r.fs == nullptr) return errors::Wrap(r.err ? r.err : Errorf("no remote"), "failed to create upload copy");
      uploadFs_ = r.fs;
      sweepUploadCopies(dir);
    }
  }
  std::string path = dir + "/upload-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return errors::Wrap(errors::Errno(errno), "failed to create upload copy");
  // Locked for as long as the handle has it open (the lock goes with the descriptor).
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return std::pair<int, std::string>(fd, std::move(path));
}

fs::FsPtr cache::uploadFs() {
  std::lock_guard l(uploadCopyMu_);
  return uploadFs_;
}

void cache::stop() {
  if (tasks_ == nullptr) return;
  tasks_->Cancel();
  tasks_->Wait().Ignore();
}

std::string cache::toOSPath(std::string_view name) const {
  if (name.empty()) return root;
  return trimTrailingSlash(joinClean(root, name));
}

std::string cache::markerPath(std::string_view name) const {
  return trimTrailingSlash(joinClean(metaRoot, name));
}

Result<std::string> cache::mkdir(std::string_view name) {
  std::string_view parent = parentOf(name);
  if (parent == "." || parent == "/") parent = {};
  const size_t slash = name.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::string dir = toOSPath(parent);
  if (Error err = mkdirAll(dir, 0700)) return errors::Wrap(err, "make cache directory failed");
  cacheDir(parent);
  return joinClean(dir, leaf);
}

std::pair<cacheItem*, bool> cache::_get(bool isFile, std::string_view name) {
  auto it = item.find(name);
  if (it != item.end()) return {&it->second, true};
  cacheItem ci;
  ci.atime = now();
  ci.isFile = isFile;
  auto [pos, _] = item.emplace(std::string(name), ci);
  if (!isFile) dirNames_.emplace(name);
  return {&pos->second, false};
}

int cache::opens(std::string_view name) {
  const std::string n = vfs::clean(name);
  std::lock_guard l(itemMu);
  auto it = item.find(n);
  return it == item.end() ? 0 : it->second.opens;
}

void cache::_open(bool isFile, std::string_view name) {
  for (;;) {
    cacheItem* ci = _get(isFile, name).first;
    ++ci->opens;
    ci->atime = now();
    if (name.empty()) break;
    name = parentOf(name);
    isFile = false;
  }
}

void cache::open(std::string_view name) {
  const std::string n = vfs::clean(name);
  std::lock_guard l(itemMu);
  _open(true, n);
}

void cache::_close(bool isFile, std::string_view name) {
  for (;;) {
    cacheItem* ci = _get(isFile, name).first;
    --ci->opens;
    ci->atime = now();
    if (ci->opens < 0) fs::Errorf(name, "cache: double close");
    if (name.empty()) break;
    name = parentOf(name);
    isFile = false;
  }
}

void cache::close(std::string_view name) {
  const std::string n = vfs::clean(name);
  // The file's size is looked at before the lock is taken, which no disk call holds up; the
  // directories above have no size of their own.
  std::optional<int64_t> size;
  if (struct ::stat st; ::stat(toOSPath(n).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) size = st.st_size;
  std::lock_guard l(itemMu);
  _close(true, n);
  if (size) _get(true, n).first->size = *size;
}

bool cache::exists(std::string_view name) const {
  struct ::stat st;
  return ::stat(toOSPath(name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void cache::remove(std::string_view name) {
  const std::string p = toOSPath(name);
  if (::unlink(p.c_str()) == 0 || errno == ENOENT) {
    fs::Infof(name, "Removed from cache");
  } else {
    fs::Errorf(name, "Failed to remove from cache: %v", errors::Errno(errno));
  }
}

bool cache::rename(std::string_view old_name, std::string_view new_name, bool unless_open) {
  const std::string from = vfs::clean(old_name);
  const std::string to = vfs::clean(new_name);
  if (from == to || from.empty() || to.empty() || to.starts_with(from + "/")) return false;
  // Held over the moves too: an open of the old name waits until the copy has gone.
  std::lock_guard l(itemMu);
  if (unless_open) {
    auto it = item.find(from);
    if (it != item.end() && it->second.opens != 0) return false;
  }
  // Moves one tree entry (and everything below it) to its new place; nothing there is no error.
  auto move = [&](const std::string& os_from, const std::string& os_to) -> Error {
    struct ::stat st;
    if (::lstat(os_from.c_str(), &st) != 0) return Error();
    ZX_RETURN_IF_ERROR(mkdirAll(stdfs::path(os_to).parent_path().string(), 0700));
    if (::rename(os_from.c_str(), os_to.c_str()) == 0) return Error();
    const int e = errno;
    if (S_ISDIR(st.st_mode) && (e == ENOTEMPTY || e == EEXIST)) {
      // A directory moved onto one the cache already has: entry by entry.
      for (const auto& entry : stdfs::directory_iterator(os_from)) {
        std::error_code ec;
        stdfs::rename(entry.path(), stdfs::path(os_to) / entry.path().filename(), ec);
        if (ec) return errors::Wrapf(errors::Errno(ec.value()), "rename %s", entry.path().string());
      }
      ::rmdir(os_from.c_str());
      return Error();
    }
    return errors::Wrapf(errors::Errno(e), "rename %s", os_from);
  };
  if (Error err = move(toOSPath(from), toOSPath(to))) fs::Errorf(from, "Failed to rename in cache: %v", err);
  if (Error err = move(markerPath(from), markerPath(to))) {
    fs::Errorf(from, "Failed to move the not uploaded mark: %v", err);
  }
  walkHint_ = item.end();
  std::vector<std::pair<std::string, cacheItem>> moved;
  for (auto it = item.lower_bound(from); it != item.end();) {
    const std::string& name = it->first;
    if (name != from && !(name.starts_with(from) && name.size() > from.size() && name[from.size()] == '/')) {
      if (name > from + "0") break;  // "/" sorts just below "0": nothing further is below from
      ++it;
      continue;
    }
    cacheItem ci = it->second;
    const std::string dest = to + name.substr(from.size());
    ci.opens = 0;
    moved.emplace_back(dest, ci);
    pendingNames_.erase(name);
    if (it->second.opens != 0) {
      // A handle has it open under the old name and will close it by that name: the old record
      // stays for that, with nothing left in it.
      it->second.pending = false;
      it->second.size = 0;
      ++it;
    } else {
      dirNames_.erase(name);
      it = item.erase(it);
    }
  }
  for (auto& [dest, ci] : moved) {
    auto [pos, inserted] = item.try_emplace(dest, ci);
    if (!inserted) {
      const int opens = pos->second.opens;
      pos->second = ci;
      pos->second.opens = opens;
    }
    if (!ci.isFile) dirNames_.insert(dest);
    if (ci.pending) pendingNames_.insert(dest);
  }
  _addDirs(parentOf(to));  // the directories above the new place
  return true;
}

bool cache::removeDir(std::string_view name) {
  const std::string p = toOSPath(name);
  if (::rmdir(p.c_str()) == 0) {
    fs::Debugf(name, "Removed empty directory");
    return true;
  }
  const int e = errno;
  if (e == ENOENT) return true;
  if (e == EEXIST || e == ENOTEMPTY) return false;
  fs::Errorf(name, "Failed to remove cached dir: %v", errors::Errno(e));
  return false;
}

void cache::cacheDir(std::string_view name) { _cacheDirClean(vfs::clean(name)); }

cache::ItemMap::iterator cache::_walkFind(const std::string& n) {
  if (walkHint_ != item.end()) {
    if (walkHint_->first == n) return walkHint_;
    if (auto next = std::next(walkHint_); next != item.end() && next->first == n) return walkHint_ = next;
  }
  auto it = item.find(n);
  if (it != item.end()) walkHint_ = it;
  return it;
}

void cache::_cacheDirClean(const std::string& n) {
  std::lock_guard l(itemMu);
  if (_walkFind(n) != item.end()) return;
  _addDirs(n);
}

void cache::_addDirs(std::string_view cur) {
  for (;;) {
    if (item.contains(cur)) break;
    cacheItem ci;
    ci.atime = now();
    item.emplace(std::string(cur), ci);
    dirNames_.emplace(cur);
    if (cur.empty()) break;
    cur = parentOf(cur);
  }
}

void cache::updateStat(std::string_view name, Time t, int64_t size) { _updateStatClean(vfs::clean(name), t, size); }

void cache::_updateStatClean(const std::string& n, Time t, int64_t size) {
  std::lock_guard l(itemMu);
  auto it = _walkFind(n);
  const bool found = it != item.end();
  cacheItem* ci = found ? &it->second : _get(true, n).first;
  if (!found || t.After(ci->atime)) {
    fs::Debugf(n, "updateTime: setting atime to %v", t);
    ci->atime = t;
  }
  ci->size = size;
}

namespace {

using Visit = std::function<Error(const std::string&, const struct ::stat&, const std::string&)>;

// Depth-first walk in name order of the directory open as fd (taken over), whose path is dir (kept
// only when paths is set) and whose name relative to the root is rel. Subdirectories are opened
// relative to their parent, so no path is looked up twice.
Error walkDir(int fd, const std::string& dir, const std::string& rel, const Visit& visit, bool paths) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    fs::Errorf(rel, "Failed to read cache directory: %v", errors::Errno(errno));
    ::close(fd);
    return Error();
  }
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  Error err;
  std::string path;
  for (const auto& n : names) {
    const std::string name = rel.empty() ? n : rel + "/" + n;
    struct ::stat st;
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry gone between the listing and the look (a removal racing the walk) is skipped;
      // one that cannot be looked at is logged by name.
      if (errno != ENOENT) fs::Errorf(name, "Failed to read cache file: %v", errors::Errno(errno));
      continue;
    }
    if (paths) path = dir + "/" + n;
    if ((err = visit(path, st, name))) break;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        if (errno != ENOENT) fs::Errorf(name, "Failed to read cache directory: %v", errors::Errno(errno));
        continue;
      }
      if ((err = walkDir(sub, path, name, visit, paths))) break;
    }
  }
  ::closedir(d);
  return err;
}

// walkDir from the directory at root (root itself not visited); a root that cannot be opened is an
// error.
Error walkTree(const std::string& root, const Visit& visit, bool paths) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::Wrapf(errors::Errno(errno), "open %s", root);
  return walkDir(fd, root, "", visit, paths);
}

}  // namespace

Error cache::walk(const Visit& visit) { return walkPaths(visit, true); }

Error cache::walkPaths(const Visit& visit, bool paths) {
  struct ::stat st;
  if (::lstat(root.c_str(), &st) != 0) return errors::Wrapf(errors::Errno(errno), "lstat %s", root);
  ZX_RETURN_IF_ERROR(visit(root, st, ""));
  if (!S_ISDIR(st.st_mode)) return Error();
  return walkTree(root, visit, paths);
}

Error cache::updateStats() {
  int64_t total = 0;
  {
    std::lock_guard l(itemMu);
    walkHint_ = item.end();
  }
  // The paths are not needed here: the walk spares making them.
  Error err = walkPaths([&](const std::string&, const struct ::stat& st, const std::string& name) -> Error {
    // The walk's names are clean already.
    if (S_ISDIR(st.st_mode)) {
      _cacheDirClean(name);
    } else {
      _updateStatClean(name, statAtime(st), st.st_size);
      total += st.st_size;
    }
    return Error();
  }, false);
  std::lock_guard l(itemMu);
  used = total;
  walkHint_ = item.end();
  return err;
}

void cache::_purgeOld(std::chrono::nanoseconds maxAge, const RemoveFunc& removeFn) {
  const Time cutoff = now().Add(-maxAge);
  for (auto it = item.begin(); it != item.end();) {
    const cacheItem& ci = it->second;
    if (ci.isFile && ci.opens == 0 && !ci.pending && ci.atime.Before(cutoff)) {
      removeFn(it->first);
      walkHint_ = item.end();
      it = item.erase(it);
    } else {
      ++it;
    }
  }
}

void cache::purgeOld(std::chrono::nanoseconds maxAge) {
  std::lock_guard l(itemMu);
  _purgeOld(maxAge, [this](const std::string& n) { remove(n); });
}

void cache::_purgeOverQuota(int64_t quota, const RemoveFunc& removeFn) {
  if (quota <= 0 || used < quota) return;
  cacheNamedItems items;
  for (auto& [name, ci] : item) {
    if (ci.isFile && ci.opens == 0 && !ci.pending) items.push_back({name, &ci});
  }
  std::sort(items.begin(), items.end(),
            [](const cacheNamedItem& a, const cacheNamedItem& b) { return a.item->atime.Before(b.item->atime); });
  for (const auto& ni : items) {
    if (used < quota) break;
    removeFn(ni.name);
    used -= ni.item->size;
    walkHint_ = item.end();
    item.erase(ni.name);
  }
}

void cache::purgeOverQuota(int64_t quota) {
  std::lock_guard l(itemMu);
  _purgeOverQuota(quota, [this](const std::string& n) { remove(n); });
}

void cache::_purgeEmptyDirs(const RemoveDirFunc& removeDirFn) {
  // dirNames_ is in ascending byte order: from the last, a directory comes before its ancestors.
  for (auto it = dirNames_.end(); it != dirNames_.begin();) {
    --it;
    auto rec = item.find(*it);
    if (rec == item.end() || rec->second.isFile) {
      it = dirNames_.erase(it);  // the record went another way
      continue;
    }
    if (rec->second.opens != 0 || !removeDirFn(*it)) continue;
    walkHint_ = item.end();
    item.erase(rec);
    it = dirNames_.erase(it);
  }
}

void cache::purgeEmptyDirs() {
  std::lock_guard l(itemMu);
  _purgeEmptyDirs([this](const std::string& n) { return removeDir(n); });
}

void cache::clean(const Context& ctx) {
  struct ::stat st;
  if (::stat(root.c_str(), &st) != 0) return;
  size_t oldItems;
  int64_t oldUsed;
  {
    std::lock_guard l(itemMu);
    oldItems = item.size();
    oldUsed = used;
  }
  if (Error err = updateStats()) fs::Errorf(nullptr, "Error traversing cache %q: %v", root, err);
  purgeOld(opt->CacheMaxAge);
  purgeOverQuota(opt->CacheMaxSize.value());
  purgeEmptyDirs();
  retryUploads(ctx);
  size_t newItems;
  int64_t newUsed;
  {
    std::lock_guard l(itemMu);
    newItems = item.size();
    newUsed = used;
  }
  fs::Infof(nullptr, "Cleaned the cache: objects %d (was %d), total size %v (was %v)", newItems, oldItems,
            fs::SizeSuffix(newUsed), fs::SizeSuffix(oldUsed));
}

void cache::cleaner(const Context& ctx) {
  const std::chrono::nanoseconds interval = opt->CachePollInterval;
  if (interval <= std::chrono::nanoseconds::zero()) {
    fs::Debugf(nullptr, "Cache cleaning thread disabled because poll interval <= 0");
    return;
  }
  clean(ctx);
  while (!ctx.SleepFor(interval)) clean(ctx);
  fs::Debugf(nullptr, "cache cleaner exiting");
}

Error cache::cleanUp() {
  std::error_code ec;
  stdfs::remove_all(root, ec);
  if (ec) return errors::Wrapf(errors::Errno(ec.value()), "remove %s", root);
  stdfs::remove_all(metaRoot, ec);
  if (ec) return errors::Wrapf(errors::Errno(ec.value()), "remove %s", metaRoot);
  return Error();
}

// ---- Copies not uploaded ----

void cache::setPending(std::string_view name, bool isPending) {
  const std::string n = vfs::clean(name);
  {
    std::lock_guard l(itemMu);
    if (isPending) {
      _get(true, n).first->pending = true;
      pendingNames_.insert(n);
    } else if (auto it = item.find(n); it != item.end()) {
      it->second.pending = false;
      pendingNames_.erase(n);
    }
  }
  const std::string marker = markerPath(n);
  if (isPending) {
    // One call per mark where the directory is there already (every upload marks its copy):
    // the directories are made only when it is missing.
    auto make = [&]() -> int {
      if (::mknod(marker.c_str(), S_IFREG | 0600, 0) == 0) return 0;
      if (errno == ENOENT) return ENOENT;
      // A mark there already (or something else in its place), or a file system that makes no
      // files this way: an ordinary create, which fails on a directory.
      const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return errno;
      ::close(fd);
      return 0;
    };
    Error err;
    int code = make();
    if (code == ENOENT) {
      err = mkdirAll(stdfs::path(marker).parent_path().string(), 0700);
      if (!err) code = make();
    }
    if (!err && code != 0) err = errors::Errno(code);
    if (err) {
      fs::Errorf(n, "Failed to mark cached copy as not uploaded: %v", err);
      return;
    }
  } else if (::unlink(marker.c_str()) != 0 && errno != ENOENT) {
    fs::Errorf(n, "Failed to clear the not uploaded mark: %v", errors::Errno(errno));
  }
}

bool cache::pending(std::string_view name) {
  const std::string n = vfs::clean(name);
  std::lock_guard l(itemMu);
  auto it = item.find(n);
  return it != item.end() && it->second.pending;
}

std::optional<int64_t> cache::pendingSize(std::string_view name) {
  {
    std::lock_guard l(itemMu);
    if (pendingNames_.empty()) return std::nullopt;
  }
  if (!pending(name)) return std::nullopt;
  struct ::stat st;
  if (::stat(toOSPath(vfs::clean(name)).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

void cache::loadPending() {
  struct ::stat st;
  if (::stat(metaRoot.c_str(), &st) != 0) return;
  Error err = walkTree(metaRoot, [&](const std::string&, const struct ::stat& est, const std::string& name) {
    if (S_ISDIR(est.st_mode)) return Error();
    if (!exists(name)) {
      // The copy is gone: nothing is left to upload, so the marker goes too.
      fs::Errorf(name, "Cached copy not uploaded has vanished from the cache");
      ::unlink(markerPath(name).c_str());
      return Error();
    }
    fs::Infof(name, "Cached copy not uploaded yet: will retry the upload");
    std::lock_guard l(itemMu);
    _get(true, name).first->pending = true;
    pendingNames_.insert(name);
    return Error();
  }, false);
  if (err) fs::Errorf(nullptr, "Error reading the not uploaded marks %q: %v", metaRoot, err);
}

void cache::setUploader(UploadFunc fn) {
  std::lock_guard l(uploadMu_);
  uploader_ = std::move(fn);
}

void cache::retryUploads(const Context& ctx) {
  std::lock_guard u(uploadMu_);
  if (!uploader_) return;
  std::vector<std::string> names;
  {
    std::lock_guard l(itemMu);
    for (const auto& name : pendingNames_) {
      auto it = item.find(name);
      if (it != item.end() && it->second.pending && it->second.opens == 0) names.push_back(name);
    }
  }
  for (const auto& name : names) {
    if (ctx.Cancelled()) return;
    if (Error err = uploader_(ctx, name)) fs::Errorf(name, "Failed to upload cached copy, will retry: %v", err);
  }
}

}  // namespace zorvex::vfs

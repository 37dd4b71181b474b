#include "fs/walk/walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/filter/filter.h"
#include "fs/list/list.h"
#include "fs/log.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::walk {

using dirtree::DirTree;
using dirtree::parentDir;

Error ErrorSkipDir() {
  static const Error* e = new Error(errors::New("skip this directory"));
  return *e;
}

Error ErrorCantListR() {
  static const Error* e = new Error(errors::New("recursive directory listing not available"));
  return *e;
}

namespace {

Error UnknownObjectType(const fs::DirEntryPtr& entry) {
  return errors::New(gofmt::Sprintf("unknown object type %s", list::EntryTypeName(entry)));
}

bool IsObject(const fs::DirEntryPtr& entry) { return dynamic_cast<const fs::Object*>(entry.get()) != nullptr; }
bool IsDirectory(const fs::DirEntryPtr& entry) { return dynamic_cast<const fs::Directory*>(entry.get()) != nullptr; }

std::string_view Leaf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int Slashes(std::string_view path) { return static_cast<int>(std::count(path.begin(), path.end(), '/')); }

void CountError(const Error& err) {
  if (fs::CountError) fs::CountError(err);
}

// One queued directory of a walk.
struct listJob {
  std::string remote;
  int depth = 0;  // how many more levels below it may be queued; 0 none, negative no limit
};

// The directories seen during a recursive listing of a bucket-based remote, and whether each came
// as an entry of its own ("delivered"). The listed directory and its ancestors are not recorded.
class dirMap {
 public:
  explicit dirMap(std::string root) : root_(std::move(root)) {}

  Error addEntries(const fs::DirEntries& entries) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const fs::DirEntryPtr& entry : entries) {
      if (IsObject(entry)) {
        add(parentDir(entry->Remote()), false);
      } else if (IsDirectory(entry)) {
        add(entry->Remote(), true);
      } else {
        return UnknownObjectType(entry);
      }
    }
    return Error();
  }

  // Delivers one directory entry for every directory recorded as not delivered, in byte order.
  Error sendEntries(const fs::ListRCallback& callback) {
    std::vector<std::string> dirs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [dir, delivered] : m_) {
        if (!delivered) dirs.push_back(dir);
      }
    }
    if (dirs.empty()) return Error();
    std::sort(dirs.begin(), dirs.end());
    const Time now = Time::Now();
    ListRHelper helper(callback);
    for (std::string& dir : dirs) ZX_RETURN_IF_ERROR(helper.Add(fs::NewDir(std::move(dir), now)));
    return helper.Flush();
  }

 private:
  // Records dir with the flag, and its ancestors below the root as not delivered. Called with mu_.
  void add(std::string dir, bool delivered) {
    while (dir != root_ && !dir.empty()) {
      auto it = m_.find(dir);
      if (it != m_.end() && (it->second || !delivered)) return;
      m_[dir] = delivered;
      dir = parentDir(dir);
      delivered = false;
    }
  }

  std::mutex mu_;
  std::unordered_map<std::string, bool> m_;
  const std::string root_;
};

Error walkR(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, int max_level,
            const Func& fn, const fs::ListRFn& lister) {
  ZX_ASSIGN_OR_RETURN(DirTree dirs, walkRDirTree(ctx, f, path, include_all, max_level, lister));
  std::unordered_set<std::string> skipped;
  // Whether dir lies below a directory whose sub-directories were skipped.
  auto below_skipped = [&skipped](std::string dir) {
    if (skipped.empty()) return false;
    while (!dir.empty()) {
      dir = parentDir(dir);
      if (skipped.contains(dir)) return true;
    }
    return false;
  };
  for (const std::string& dir : dirs.Dirs()) {
    if (below_skipped(dir)) continue;
    ZX_RETURN_IF_ERROR(ctx.Err());
    auto it = dirs.find(dir);
    fs::DirEntries entries = std::move(it->second);
    Error err = fn(dir, std::move(entries), Error());
    if (err == ErrorSkipDir()) {
      skipped.insert(dir);
    } else if (err) {
      return err;
    }
  }
  return Error();
}

Error walkListR(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, int max_level,
                const Func& fn) {
  fs::ListRFn lister = f->Features()->ListR;
  if (!lister) return ErrorCantListR();
  return walkR(ctx, f, path, include_all, max_level, fn, lister);
}

Error walkListDirSorted(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all,
                        int max_level, const Func& fn) {
  return walk(ctx, f, path, include_all, max_level, fn, list::DirSorted);
}

Result<DirTree> walkNDirTree(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all,
                             int max_level, const listDirFunc& list_dir) {
  DirTree dirs;
  // A missing start directory goes back to the caller without the walk's own report: for a
  // destination it is no error (the matcher takes it for empty), and a caller that fails on it
  // reports it itself.
  Error start_missing;
  Error err = walk(
      ctx, f, path, include_all, max_level,
      [&](const std::string& dir, fs::DirEntries entries, Error list_err) -> Error {
        if (list_err) {
          if (dir == path && errors::Is(list_err, fs::ErrorDirNotFound())) {
            start_missing = list_err;
            return ErrorSkipDir();
          }
          return list_err;
        }
        dirs[dir] = std::move(entries);
        return Error();
      },
      list_dir);
  if (err) return err;
  if (start_missing) return start_missing;
  return dirs;
}

// The files-from lister over f's NewObject.
fs::ListRFn FilesFromLister(const Context& ctx, const fs::FsPtr& f, const filter::Filter& fi) {
  return fi.MakeListR(ctx, [f](const Context& c, const std::string& remote) { return f->NewObject(c, remote); });
}

Error listR(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, ListType type,
            const fs::ListRCallback& callback, const fs::ListRFn& lister, bool synthesise) {
  std::shared_ptr<filter::Filter> fi = filter::ActiveFilter();
  auto include_dir = fi->IncludeDirectory(ctx, f);
  if (fi->InActive()) include_all = true;
  std::optional<dirMap> dm;
  if (synthesise) dm.emplace(path);
  std::mutex mu;
  ZX_RETURN_IF_ERROR(lister(ctx, path, [&](fs::DirEntries entries) -> Error {
    if (dm) ZX_RETURN_IF_ERROR(dm->addEntries(entries));
    type.Filter(&entries);
    if (!include_all) {
      size_t kept = 0;
      for (size_t i = 0; i < entries.size(); ++i) {
        fs::DirEntryPtr& entry = entries[i];
        bool include = false;
        if (auto* o = dynamic_cast<fs::Object*>(entry.get())) {
          include = fi->IncludeObject(ctx, *o);
        } else if (IsDirectory(entry)) {
          ZX_ASSIGN_OR_RETURN(include, include_dir(entry->Remote()));
        } else {
          return UnknownObjectType(entry);
        }
        if (!include) {
          fs::Debugf(entry, "Excluded from sync (and deletion)");
          continue;
        }
        if (kept != i) entries[kept] = std::move(entry);
        ++kept;
      }
      entries.resize(kept);
    }
    std::lock_guard<std::mutex> lock(mu);
    return callback(std::move(entries));
  }));
  if (dm) return dm->sendEntries(callback);
  return Error();
}

Error listRwalk(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, int max_level,
                ListType type, const fs::ListRCallback& callback) {
  Error list_err;
  Error walk_err = Walk(ctx, f, path, include_all, max_level,
                        [&](const std::string& dir, fs::DirEntries entries, Error err) -> Error {
                          if (err) {
                            CountError(err);
                            fs::Errorf(fs::LogDirName(f, dir), "error listing: %v", err);
                            list_err = err;
                            return Error();
                          }
                          type.Filter(&entries);
                          return callback(std::move(entries));
                        });
  if (list_err) return list_err;
  return walk_err;
}

}  // namespace

// ---- Walk ----

Error Walk(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, int max_level,
           const Func& fn) {
  std::shared_ptr<filter::Filter> fi = filter::ActiveFilter();
  const auto ci = fs::GetConfig();
  if (ci->NoTraverse && fi->HaveFilesFrom()) {
    return walkR(ctx, f, path, include_all, max_level, fn, FilesFromLister(ctx, f, *fi));
  }
  if ((max_level < 0 || max_level > 1) && ci->UseListR && f->Features()->ListR) {
    return walkListR(ctx, f, path, include_all, max_level, fn);
  }
  return walkListDirSorted(ctx, f, path, include_all, max_level, fn);
}

Error walk(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, int max_level,
           const Func& fn, const listDirFunc& list_dir) {
  const int checkers = std::max(1, fs::GetConfig()->Checkers);
  // Cancelled when the walk stops, so that listings still in flight end early.
  auto [walk_ctx, cancel_walk] = WithCancel(ctx);

  // The queue is unbounded, so a worker never waits to queue the sub-directories it found; the
  // outstanding count (jobs queued or being worked on) says when the walk is complete.
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<listJob> queue;
  int64_t outstanding = 1;
  bool stopped = false;  // by the first error of fn, or by cancellation
  Error first_err;
  queue.push_back(listJob{path, max_level - 1});

  // Held while fn runs, so it never runs twice at once. Taken before mu, never while holding it.
  std::mutex fn_mu;

  // The caller's context is asked too: a child context learns of its parent's cancellation a
  // moment after the parent itself.
  auto cancelled = [&] { return ctx.Cancelled() || walk_ctx.Cancelled(); };

  auto stop = [&](Error err) {
    // Called with mu held.
    if (!stopped) {
      stopped = true;
      outstanding -= static_cast<int64_t>(queue.size());
      queue.clear();
    }
    if (err && !first_err) first_err = std::move(err);
    cv.notify_all();
  };

  auto worker = [&] {
    for (;;) {
      listJob job;
      {
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, walk_ctx.Done(), [&] { return stopped || !queue.empty() || outstanding == 0; });
        // Cancelled from outside with work left: stop. With nothing left the walk is complete.
        if (!stopped && outstanding > 0 && cancelled()) stop(Error());
        if (stopped || queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }

      fs::DirEntries entries;
      Error list_err;
      {
        Result<fs::DirEntries> listed = list_dir(walk_ctx, f, include_all, job.remote);
        if (listed.ok()) {
          entries = std::move(listed).value();
        } else {
          list_err = listed.error();
        }
      }
      // Noted before fn runs, as fn may reorder or change the entries.
      std::vector<listJob> jobs;
      if (!list_err && job.depth != 0) {
        for (const fs::DirEntryPtr& entry : entries) {
          if (IsDirectory(entry)) jobs.push_back(listJob{entry->Remote(), job.depth - 1});
        }
      }

      Error err;
      bool failed = false;
      {
        std::lock_guard<std::mutex> fn_lock(fn_mu);
        bool skip;
        {
          std::lock_guard<std::mutex> lock(mu);
          if (!stopped && cancelled()) stop(Error());
          skip = stopped;
        }
        if (skip) return;
        err = fn(job.remote, std::move(entries), list_err);
        if (err && err != ErrorSkipDir()) {
          failed = true;
          std::lock_guard<std::mutex> lock(mu);
          stop(err);
        }
      }
      if (failed) {
        cancel_walk();
        CountError(err);
        fs::Errorf(fs::LogDirName(f, job.remote), "error listing: %v", err);
        return;
      }

      std::lock_guard<std::mutex> lock(mu);
      if (stopped) return;
      if (!err && !jobs.empty()) {
        outstanding += static_cast<int64_t>(jobs.size());
        for (listJob& j : jobs) queue.push_back(std::move(j));
      }
      --outstanding;
      cv.notify_all();
    }
  };

  Error start_err = RunWorkers(walk_ctx, checkers, worker);
  cancel_walk();
  if (start_err && !first_err) first_err = start_err;

  if (first_err) return first_err;
  if (stopped) return ctx.Err() ? ctx.Err() : ErrCanceled();
  return Error();
}

// ---- Trees ----

Result<DirTree> walkRDirTree(const Context& ctx, const fs::FsPtr& f, const std::string& start, bool include_all,
                             int max_level, const fs::ListRFn& lister) {
  std::shared_ptr<filter::Filter> fi = filter::ActiveFilter();
  DirTree dirs;
  std::map<std::string, bool> to_prune;
  auto include_dir = fi->IncludeDirectory(ctx, f);
  std::mutex mu;
  // Depths count from start, so that max_level means the same as in a walk of start.
  const int base = start.empty() ? 0 : Slashes(start) + 1;

  // A recursive listing cannot skip an excluded sub-tree, so its contents still arrive; they are
  // dropped here as a walk directory by directory would never have seen them. visible tells
  // whether a directory and each of its ancestors below start pass the directory test, asking the
  // test once per directory.
  const bool check_ancestors = !include_all && fi->UsesDirectoryFilters();
  std::unordered_map<std::string, bool> visible_dirs;
  auto visible = [&](const std::string& dir) -> Result<bool> {
    std::vector<std::string> unknown;  // dir and its ancestors not yet decided, deepest first
    bool up = true;
    for (std::string d = dir; d != start && !d.empty(); d = parentDir(d)) {
      auto it = visible_dirs.find(d);
      if (it != visible_dirs.end()) {
        up = it->second;
        break;
      }
      unknown.push_back(d);
    }
    for (auto it = unknown.rbegin(); it != unknown.rend(); ++it) {
      if (up) {
        ZX_ASSIGN_OR_RETURN(up, include_dir(*it));
      }
      visible_dirs[*it] = up;
    }
    return up;
  };

  const std::string prefix = start.empty() ? std::string() : start + "/";

  Error err = lister(ctx, start, [&](fs::DirEntries entries) -> Error {
    std::lock_guard<std::mutex> lock(mu);
    for (fs::DirEntryPtr& entry : entries) {
      const std::string remote = entry->Remote();
      // The files-from lister yields every listed file wherever it is; only those below start
      // belong to this tree.
      if (!remote.starts_with(prefix) || remote.size() == prefix.size()) continue;
      const int depth = Slashes(remote) - base;
      if (auto* o = dynamic_cast<fs::Object*>(entry.get())) {
        bool included = include_all || fi->IncludeObject(ctx, *o);
        if (included && check_ancestors) {
          ZX_ASSIGN_OR_RETURN(included, visible(parentDir(remote)));
        }
        if (!included) {
          fs::Debugf(entry, "Excluded from sync (and deletion)");
        } else if (max_level >= 0 && depth >= max_level) {
          // Too deep: make sure the deepest directory still in range is there.
          std::string dir = remote;
          for (int i = depth; i >= max_level; --i) dir = parentDir(dir);
          dirs.CheckParent(start, dir);
        } else {
          dirs.Add(entry);
        }
        if (!include_all && !fi->Opt.ExcludeFile.empty() && Leaf(remote) == fi->Opt.ExcludeFile) {
          to_prune[parentDir(remote)] = true;
          fs::Debugf(Leaf(remote), "Excluded from sync (and deletion) based on exclude file");
        }
      } else if (IsDirectory(entry)) {
        bool included = false;
        if (check_ancestors) {
          ZX_ASSIGN_OR_RETURN(included, visible(remote));
        } else {
          ZX_ASSIGN_OR_RETURN(included, include_dir(remote));
        }
        if (!include_all && !included) {
          fs::Debugf(entry, "Excluded from sync (and deletion)");
        } else if (max_level < 0 || depth <= max_level - 1) {
          if (depth == max_level - 1) {
            dirs.Add(entry);  // its contents are beyond the limit
          } else {
            dirs.AddDir(entry);
          }
        }
      } else {
        return UnknownObjectType(entry);
      }
    }
    return Error();
  });
  if (err) return err;

  dirs.CheckParents(start);
  if (dirs.empty()) dirs[start];
  ZX_RETURN_IF_ERROR(dirs.Prune(std::move(to_prune)));
  dirs.Sort();
  return dirs;
}

Result<DirTree> NewDirTree(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all,
                           int max_level) {
  std::shared_ptr<filter::Filter> fi = filter::ActiveFilter();
  if (fs::GetConfig()->NoTraverse && fi->HaveFilesFrom()) {
    return walkRDirTree(ctx, f, path, include_all, max_level, FilesFromLister(ctx, f, *fi));
  }
  fs::ListRFn lister = f->Features()->ListR;
  if (max_level == 0 || max_level == 1 || !lister) {
    return walkNDirTree(ctx, f, path, include_all, max_level, list::DirSorted);
  }
  return walkRDirTree(ctx, f, path, include_all, max_level, lister);
}

// ---- Recursive listings ----

void ListType::Filter(fs::DirEntries* entries) const {
  if (*this == ListAll) return;
  size_t kept = 0;
  for (size_t i = 0; i < entries->size(); ++i) {
    fs::DirEntryPtr& entry = (*entries)[i];
    bool keep = false;
    if (IsObject(entry)) {
      keep = Objects();
    } else if (IsDirectory(entry)) {
      keep = Dirs();
    } else {
      fs::Errorf(nullptr, "Unknown object type %s", list::EntryTypeName(entry));
    }
    if (!keep) continue;
    if (kept != i) (*entries)[kept] = std::move(entry);
    ++kept;
  }
  entries->resize(kept);
}

Error ListR(const Context& ctx, const fs::FsPtr& f, const std::string& path, bool include_all, int max_level,
            ListType type, const fs::ListRCallback& callback) {
  std::shared_ptr<filter::Filter> fi = filter::ActiveFilter();
  fs::ListRFn lister = f->Features()->ListR;
  if (lister && !fi->HaveFilesFrom() && max_level < 0 && fi->Opt.ExcludeFile.empty() &&
      !fi->UsesDirectoryFilters()) {
    return listR(ctx, f, path, include_all, type, callback, lister, type.Dirs() && f->Features()->BucketBased);
  }
  return listRwalk(ctx, f, path, include_all, max_level, type, callback);
}

ListRHelper::ListRHelper(fs::ListRCallback callback) : callback_(std::move(callback)) {
  entries_.reserve(kListRHelperBatch);
}

ListRHelper NewListRHelper(fs::ListRCallback callback) { return ListRHelper(std::move(callback)); }

Error ListRHelper::send() {
  fs::DirEntries batch;
  batch.swap(entries_);
  entries_.reserve(kListRHelperBatch);
  return callback_(std::move(batch));
}

Error ListRHelper::Add(fs::DirEntryPtr entry) {
  if (entry == nullptr) return Error();
  entries_.push_back(std::move(entry));
  if (entries_.size() >= kListRHelperBatch) return send();
  return Error();
}

Error ListRHelper::Flush() {
  if (entries_.empty()) return Error();
  return send();
}

}  // namespace zorvex::walk

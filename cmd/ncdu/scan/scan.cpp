/*
 * Builds a tree of directory records from one walk of a remote and keeps its totals current while
 * entries are removed. Scan submits the walk as a task; for each listed directory the callback
 * looks up the parent's record, has newDir hook in the new one and signals the queues. newDir
 * passes the directory's own amounts up through its ancestors with addUpLocked, and Remove does
 * the same with the sign reversed. The two may run on different threads, so both take the tree's
 * lock before any record's.
 */
#include "cmd/ncdu/scan/scan.h"

#include <string_view>
#include <utility>

#include "fs/config_info.h"
#include "fs/walk/walk.h"
#include "lib/executor/executor.h"

namespace zorvex::cmd::ncdu::scan {

namespace scan_internal {
// What every record of one scan shares: the lock that serialises changes of the tree's shape.
struct Tree {
  // newDir holds this from its check for removed directories until the totals are added, so a
  // removal cannot fall in between.
  std::mutex mu;
};
}  // namespace scan_internal

namespace {

// "a/b/c" gives "c", and "c" gives itself. The result points into path and is valid only as long
// as path is.
std::string_view leafOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool isObject(const fs::DirEntryPtr& entry) { return dynamic_cast<const fs::Object*>(entry.get()) != nullptr; }
bool isDirectory(const fs::DirEntryPtr& entry) {
  return dynamic_cast<const fs::Directory*>(entry.get()) != nullptr;
}

}  // namespace

// ---- Dir ----

DirPtr Dir::Parent() const { return parent_.lock(); }

fs::DirEntries Dir::Entries() const { return entries_; }

std::pair<int64_t, int64_t> Dir::Attr() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {size_, count_};
}

EntryAttr Dir::AttrI(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  const fs::DirEntryPtr& entry = entries_[i];
  if (!isDirectory(entry)) return EntryAttr{entry->Size(), 0, false, true};
  auto it = dirs_.find(std::string(leafOf(entry->Remote())));
  if (it == dirs_.end()) return EntryAttr{0, 0, true, false};
  auto [size, count] = it->second->Attr();
  return EntryAttr{size, count, true, true};
}

EntryDir Dir::GetDir(size_t i) const {
  std::lock_guard<std::mutex> lock(mu_);
  const fs::DirEntryPtr& entry = entries_[i];
  if (!isDirectory(entry)) return EntryDir{nullptr, false};
  auto it = dirs_.find(std::string(leafOf(entry->Remote())));
  return EntryDir{it == dirs_.end() ? nullptr : it->second, true};
}

// For example, removing a directory of 70 bytes and 2 objects from a root at 75 and 3 leaves 5 and
// 1.
void Dir::Remove(size_t i) {
  std::lock_guard<std::mutex> tree_lock(tree_->mu);
  int64_t size = 0;
  int64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const fs::DirEntryPtr& entry = entries_[i];
    if (isDirectory(entry)) {
      std::string leaf(leafOf(entry->Remote()));
      deleting_.erase(leaf);
      auto it = dirs_.find(leaf);
      if (it != dirs_.end()) {
        // The totals are read before the erase, which may free the record. Records deeper down
        // keep removed_ false; they count as cut off because coveredLocked climbs through this
        // one.
        std::tie(size, count) = it->second->Attr();
        it->second->removed_ = true;
        dirs_.erase(it);
      } else {
        // Its totals were never added; its listing, should it still come, must stay out.
        removedUnread_.insert(std::move(leaf));
      }
    } else {
      size = entry->Size();
      count = 1;
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  // mu_ must be released by now: addUpLocked locks it again, and std::mutex is not recursive.
  addUpLocked(-size, -count);
}

bool Dir::Detached() const {
  std::lock_guard<std::mutex> tree_lock(tree_->mu);
  return detachedLocked();
}

void Dir::SetDeleting(size_t i, bool deleting) {
  std::lock_guard<std::mutex> tree_lock(tree_->mu);
  std::string leaf;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!isDirectory(entries_[i])) return;
    leaf = std::string(leafOf(entries_[i]->Remote()));
  }
  if (deleting) {
    deleting_.insert(std::move(leaf));
  } else {
    deleting_.erase(leaf);
  }
}

bool Dir::detachedLocked() const {
  if (removed_) return true;
  DirPtr parent = parent_.lock();
  return parent && parent->coveredLocked(leafOf(path_), false);
}

// Climbs towards the root, checking at each record the name of the child it came from. For leaf f
// under d/s3 it looks for f in d/s3, s3 in d, then d in the root.
bool Dir::coveredLocked(std::string_view leaf, bool with_deleting) const {
  std::string name(leaf);
  DirPtr keep;  // holds the record being looked at
  for (const Dir* d = this; d != nullptr;) {
    if (d->removedUnread_.contains(name)) return true;
    if (with_deleting && d->deleting_.contains(name)) return true;
    if (d->removed_) return true;
    // The name is copied before keep changes, since that may free the record d points to.
    name = std::string(leafOf(d->path_));
    keep = d->parent_.lock();
    d = keep.get();
  }
  return false;
}

void Dir::addUpLocked(int64_t size, int64_t count) {
  if (size == 0 && count == 0) return;
  DirPtr keep;  // holds the record being updated
  for (Dir* d = this; d != nullptr;) {
    {
      std::lock_guard<std::mutex> lock(d->mu_);
      d->size_ += size;
      d->count_ += count;
    }
    // A record cut off the tree passes nothing further up: its totals were taken off there.
    if (d->removed_) return;
    keep = d->parent_.lock();
    d = keep.get();
  }
}

DirPtr newDir(const DirPtr& parent, const std::string& path, fs::DirEntries entries,
              const std::shared_ptr<scan_internal::Tree>& tree) {
  DirPtr d(new Dir());
  // A directory whose parent was not found cannot take the tree from it, so it uses the one passed
  // in and shares the scan's lock.
  d->tree_ = parent ? parent->tree_ : (tree ? tree : std::make_shared<scan_internal::Tree>());
  d->parent_ = parent;
  d->path_ = path;
  d->entries_ = std::move(entries);
  int64_t size = 0;
  int64_t count = 0;
  for (const fs::DirEntryPtr& entry : d->entries_) {
    if (isObject(entry)) {
      ++count;
      size += entry->Size();
    }
  }
  d->size_ = size;
  d->count_ = count;
  if (!parent) return d;

  std::lock_guard<std::mutex> tree_lock(d->tree_->mu);
  if (parent->coveredLocked(leafOf(path), false)) {
    // Listed before the user removed it (or a directory above it): it belongs to no total.
    d->removed_ = true;
    return d;
  }
  {
    std::lock_guard<std::mutex> lock(parent->mu_);
    parent->dirs_[std::string(leafOf(path))] = d;
  }
  parent->addUpLocked(size, count);
  return d;
}

bool deletedBelow(const DirPtr& parent, const std::string& path) {
  if (!parent) return false;
  std::lock_guard<std::mutex> tree_lock(parent->tree_->mu);
  return parent->coveredLocked(leafOf(path), true);
}

// ---- Scanner ----

Scanner::~Scanner() { Stop(); }

void Scanner::Stop() {
  // Cancelling comes first, as waiting alone could last until the whole walk is done.
  if (cancel_) cancel_();
  if (task_) task_->Wait();
}

std::unique_ptr<Scanner> Scan(const Context& ctx, const fs::FsPtr& f, std::function<void()> notify) {
  std::unique_ptr<Scanner> s(new Scanner());
  auto [scan_ctx, cancel] = WithCancel(ctx);
  s->cancel_ = cancel;
  auto task = std::make_shared<WaitGroup>();
  // Counted before Submit, so Wait cannot return while the task is still queued.
  task->Add();
  // Urgent: the viewer waits on what this task puts on the queues.
  Error started = Executor::Default().Submit([task, scan_ctx, f, notify, root = s->root_, err_q = s->errors_,
                                              updates = s->updates_] {
    auto notified = [&notify](bool sent) {
      if (sent && notify) notify();
    };
    auto tree = std::make_shared<scan_internal::Tree>();
    // Directory path → record; the scan task's alone.
    std::unordered_map<std::string, DirPtr> parents;
    Error err = walk::Walk(
        scan_ctx, f, "", false, fs::GetConfig()->MaxDepth,
        [&](const std::string& path, fs::DirEntries entries, Error list_err) -> Error {
          DirPtr parent;
          bool found = true;
          if (!path.empty()) {
            auto it = parents.find(parentOf(path));
            if (it == parents.end()) {
              found = false;
            } else {
              parent = it->second;
            }
          }
          if (list_err) {
            // A directory the user has deleted meanwhile cannot be listed: not a failure of the scan.
            if (deletedBelow(parent, path)) return walk::ErrorSkipDir();
            return list_err;
          }
          if (!found) {
            notified(err_q->Send(Errorf("couldn't find parent for %q", path), scan_ctx));
          }
          DirPtr d = newDir(parent, path, std::move(entries), tree);
          // Records removed later stay in this map, so a directory still listed below one finds
          // its parent and is recognised as removed.
          parents[path] = d;
          if (path.empty()) notified(root->Send(d, scan_ctx));
          // Nothing below a directory the user has deleted is worth listing.
          if (d->Detached()) return walk::ErrorSkipDir();
          // A signal already pending stands for this one too, so the walk does not wait for a slow
          // reader here.
          notified(updates->TrySend(Signal{}));
          return Error();
        });
    if (err) notified(err_q->Send(errors::Wrap(err, "ncdu listing failed"), scan_ctx));
    // Sent after success and failure alike. The queue has room for one value, so this waits until
    // an earlier error has been read or the scan is cancelled.
    notified(err_q->Send(Error(), scan_ctx));
    task->Done();
  }, /*urgent=*/true);
  // No task will call Done in this case, so task_ is left empty and Stop does not wait.
  if (started) {
    if (s->errors_->TrySend(errors::Wrap(started, "ncdu listing failed")) && notify) notify();
    return s;
  }
  s->task_ = std::move(task);
  return s;
}

}  // namespace zorvex::cmd::ncdu::scan

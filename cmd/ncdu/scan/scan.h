#pragma once
// The disk-usage scan behind the ncdu browser: a background task walks a whole remote once and
// builds, directory by directory, an in-memory tree of `Dir` records carrying the totals of their
// subtrees. The browser shows the tree while it grows and removes entries from it when the user
// deletes them. Nothing here writes to the remote.
//
//   auto s = scan::Scan(ctx, f);
//   scan::DirPtr root = *s->Root().Recv();     // once the root directory has been listed
//   Error err = *s->Errors().Recv();           // a scan error, or none when the scan has ended
//
// Totals: a Dir's count and size are its own objects plus the totals of every sub-directory that
// has been read (a directory not listed yet, or beyond --max-depth, contributes nothing and is
// "not read yet"). Only objects count; an object of unknown size (-1) adds -1. Each new directory
// is added once to every ancestor, so any directory's totals are read in constant time.
//
// Removal while the scan runs: an entry removed with Remove is gone for good. When the removed
// entry is a directory whose listing (or that of something below it) the walk has still to hand
// over, that listing is kept out of the tree's totals, and a failure to list it (the directory has
// usually been deleted by then) is not a scan error.
//
// Thread-safety: every Dir operation may be called from any thread; all but Parent, Path and
// Entries take the record's lock. Changes of the tree's shape (a new Dir, Remove) are serialised
// by one lock per tree, taken before any record's lock; no operation holds two record locks at
// once except AttrI (the directory's, then the sub-directory's).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "fs/types.h"
#include "lib/concurrency/channel.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::ncdu::scan {

class Dir;
using DirPtr = std::shared_ptr<Dir>;

// What AttrI answers for one entry.
struct EntryAttr {
  int64_t size = 0;
  int64_t count = 0;
  bool isDir = false;
  bool readable = false;
};

// What GetDir answers for one entry.
struct EntryDir {
  DirPtr dir;          // the sub-directory's record, or none when not read yet (or an object)
  bool isDir = false;  // whether the entry is a directory
};

namespace scan_internal {
struct Tree;
}

// One directory that has been listed.
class Dir {
 public:
  // The parent Dir; none for the root and for a directory whose parent was not found.
  DirPtr Parent() const;
  // The directory's path relative to the remote's root, slash-separated, "" for the root.
  const std::string& Path() const { return path_; }
  // A new list holding the same entries, in listing order. Call it from the task that removes
  // entries (the browser's), which is the only one that changes the list.
  fs::DirEntries Entries() const;
  // (size, count) of the whole subtree read so far.
  std::pair<int64_t, int64_t> Attr() const;
  // Entry i of Entries: an object gives (its size, 0, false, true); a directory that has been
  // read its sub-directory's Attr() and (true, true); a directory not read yet (0, 0, true, false).
  EntryAttr AttrI(size_t i) const;
  // Entry i of Entries: for a directory (its record or none, true), for an object (none, false).
  EntryDir GetDir(size_t i) const;
  // Removes entry i and takes its amounts off this directory and every ancestor: an object's size
  // and 1; a read directory's totals (its record leaves the tree); nothing for a directory not
  // read yet, whose listing is then kept out of the tree should the walk still hand it over.
  // Ends a SetDeleting mark of the entry. i must be within Entries().
  void Remove(size_t i);

  // Marks entry i (a directory) as being deleted from the remote, or no longer. Meanwhile a
  // failure to list it, or anything below it, is not a scan error (the walk may come upon the
  // directory while it is half gone); what is listed still counts until the entry is removed.
  // i must be within Entries().
  void SetDeleting(size_t i, bool deleting);

  // Whether this record is cut off the tree: removed, or never attached because it lies in a
  // removed directory.
  bool Detached() const;

 private:
  friend DirPtr newDir(const DirPtr& parent, const std::string& path, fs::DirEntries entries,
                       const std::shared_ptr<scan_internal::Tree>& tree);
  friend bool deletedBelow(const DirPtr& parent, const std::string& path);

  Dir() = default;
  // Whether this record, or an ancestor, is cut off the tree. Needs the tree's lock.
  bool detachedLocked() const;
  // Whether a child of this record named leaf lies in a removed part of the tree (with_deleting:
  // or in one being deleted). Needs the tree's lock.
  bool coveredLocked(std::string_view leaf, bool with_deleting) const;
  // Adds (size, count) to every record from this one up to the first one cut off (included).
  // Needs the tree's lock.
  void addUpLocked(int64_t size, int64_t count);

  std::shared_ptr<scan_internal::Tree> tree_;
  std::weak_ptr<Dir> parent_;
  std::string path_;

  mutable std::mutex mu_;  // guards count_, size_, dirs_ and the removal of entries
  int64_t count_ = 0;
  int64_t size_ = 0;
  fs::DirEntries entries_;
  std::unordered_map<std::string, DirPtr> dirs_;

  // Guarded by the tree's lock.
  bool removed_ = false;                           // cut off the tree
  std::unordered_set<std::string> removedUnread_;  // leaves of removed directories not read yet
  std::unordered_set<std::string> deleting_;       // leaves of directories being deleted
};

// Builds the record of a newly listed directory (it keeps entries as they are), counts its
// objects, hooks it into parent's sub-directories and adds its totals to every ancestor. Under a
// removed directory (or in place of one removed before it was read) the record is made but left
// out of the tree and of every total. tree is shared by all records of one scan (made when
// empty).
DirPtr newDir(const DirPtr& parent, const std::string& path, fs::DirEntries entries,
              const std::shared_ptr<scan_internal::Tree>& tree = nullptr);

// Whether the directory path, a child of parent, lies in a part of the tree the user removed or is
// deleting.
bool deletedBelow(const DirPtr& parent, const std::string& path);

// An update signal carries nothing.
struct Signal {};

// The queues of a running scan and its task. Destroying it stops the scan (its context is
// cancelled, so a listing in flight ends early and pending puts give up) and waits for the task.
class Scanner {
 public:
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  ~Scanner();

  // Receives the root Dir once, as soon as the root directory has been listed. Capacity 1.
  Channel<DirPtr>& Root() { return *root_; }
  // Receives at most one scan error, then one empty Error that marks the end of the scan.
  // Capacity 1.
  Channel<Error>& Errors() { return *errors_; }
  // Receives a signal whenever the tree has grown; at most one is ever pending. Capacity 1.
  Channel<Signal>& Updates() { return *updates_; }

  // Cancels the scan and waits for its task to end. Safe to call more than once.
  void Stop();

 private:
  friend std::unique_ptr<Scanner> Scan(const Context& ctx, const fs::FsPtr& f, std::function<void()> notify);
  Scanner() = default;

  std::shared_ptr<Channel<DirPtr>> root_ = std::make_shared<Channel<DirPtr>>(1);
  std::shared_ptr<Channel<Error>> errors_ = std::make_shared<Channel<Error>>(1);
  std::shared_ptr<Channel<Signal>> updates_ = std::make_shared<Channel<Signal>>(1);
  CancelFunc cancel_;
  std::shared_ptr<WaitGroup> task_;  // done when the scan task has ended
};

// Starts the scan task on f and returns at once. The walk starts at f's root, leaves out what the
// active filter excludes and stops at --max-depth. notify, when given, is called from the scan
// task after every value put on one of the queues (so a waiter can watch several queues at once).
// Errors on the error queue: "ncdu listing failed" wrapping the first listing failure (which stops
// the scan), "couldn't find parent for %q" for a directory whose parent was never listed.
std::unique_ptr<Scanner> Scan(const Context& ctx, const fs::FsPtr& f, std::function<void()> notify = nullptr);

}  // namespace zorvex::cmd::ncdu::scan

/*
 * Directory nodes of the VFS tree: each keeps a timed cache of its remote listing, answers lookups
 * from it, and makes, removes and renames entries. Lookups go through _readDir, which lists the
 * remote once the cache is too old and merges the result into items_, reusing nodes already there.
 * Directory changes reach the remote first and the cached tree once they succeed. mu_ guards the
 * listing and is taken parent before child; meta_mu_ guards path, parent, entry and time and may
 * be taken inside mu_, not the reverse. DirHandle pages through a snapshot of one listing.
 */
#include "vfs/dir.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/list/list.h"
#include "fs/log.h"
#include "fs/sync/sync.h"
#include "fs/walk/walk.h"
#include "lib/gofmt/gofmt.h"
#include "vfs/cache.h"
#include "vfs/file.h"
#include "vfs/internal.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {

// ---- Dir ----

Dir::Dir(Tag, vfs::VFS* vfs, fs::FsPtr f, DirPtr parent, fs::DirectoryPtr entry)
    : vfs_(vfs), inode_(newInode()), f_(std::move(f)), parent_(std::move(parent)), entry_(std::move(entry)) {
  path_ = entry_->Remote();
  modTime_ = entry_->ModTime(vfs_->RootContext());
}

// Nodes must be owned by a shared_ptr from the start, because Open, Mkdir, Create and the listing
// merge call shared_from_this().
DirPtr Dir::newDir(vfs::VFS* vfs, fs::FsPtr f, DirPtr parent, fs::DirectoryPtr entry) {
  return std::make_shared<Dir>(Tag{}, vfs, std::move(f), std::move(parent), std::move(entry));
}

// The returned pointer stays valid across a rename, which puts a new entry in place of this one
// and does not edit it.
fs::DirEntryPtr Dir::DirEntry() const {
  std::lock_guard l(meta_mu_);
  return entry_;
}

Time Dir::ModTime() const {
  std::lock_guard l(meta_mu_);
  return modTime_;
}

uint32_t Dir::Mode() const { return vfs_->Opt.DirPerms; }

// The root has an empty path and answers "/"; "a/b" answers "b".
std::string Dir::Name() const {
  std::string p = Path();
  if (p.empty()) return "/";
  return internal::Leaf(p);
}

std::string Dir::Path() const {
  std::lock_guard l(meta_mu_);
  return path_;
}

DirPtr Dir::parent() const {
  std::lock_guard l(meta_mu_);
  return parent_;
}

std::string Dir::String() const { return Path() + "/"; }

std::string Dir::String(const Dir* d) { return d == nullptr ? "<nil *Dir>" : d->String(); }

Time Dir::now() const { return vfs_->Now(); }

Result<HandlePtr> Dir::Open(const Context&, int flags) {
  // Just the access mode is tested, so other flags such as O_CREAT pass along with O_RDONLY.
  // Nothing is listed here: the handle reads the directory at its first Readdir.
  if ((flags & O_ACCMODE) != O_RDONLY) {
    fs::Errorf(this, "Can only open directories read only");
    return EPERM_();
  }
  return HandlePtr(std::make_shared<DirHandle>(shared_from_this()));
}

// The time is kept in memory: neither entry_ nor the remote is told, and a later rename of this
// directory sets modTime_ back to the entry's own time.
Error Dir::SetModTime(const Context&, Time t) {
  if (vfs_->Opt.ReadOnly) return EROFS_();
  std::lock_guard l(meta_mu_);
  modTime_ = t;
  return Error();
}

// ---- The listing cache ----

std::pair<std::chrono::nanoseconds, bool> Dir::age(Time now) const {
  // A zero read_ means never read or invalidated, and is stale whatever DirCacheTime is. Otherwise
  // the limit itself still counts as fresh: with a DirCacheTime of 5m, a listing exactly 5m old is
  // used and one a nanosecond older is read again.
  if (read_.IsZero()) return {std::chrono::nanoseconds(0), true};
  const std::chrono::nanoseconds a = now.Sub(read_);
  return {a, a > vfs_->Opt.DirCacheTime};
}

bool Dir::fresh() const {
  std::lock_guard l(mu_);
  return !age(now()).second;
}

// Needs mu_ held, and holds it during the remote listing, so concurrent lookups here wait for one
// listing and then share it. On an error read_ is not advanced, so the next call tries again.
Error Dir::_readDir(const Context& ctx) {
  // Taken before the listing starts, so a slow listing counts as older, not newer, than what it
  // shows.
  const Time when = now();
  const auto [a, stale] = age(when);
  if (!stale) return Error();
  const std::string p = Path();
  if (a != std::chrono::nanoseconds(0)) fs::Debugf(p, "Re-reading directory (%v old)", a);
  Result<fs::DirEntries> entries = list::DirSorted(ctx, f_, false, p);
  fs::DirEntries none;
  const fs::DirEntries* got = &none;
  if (entries.ok()) {
    // A directory the remote does not know is merged as an empty listing, not reported as an
    // error; other errors leave the old items in place.
    got = &*entries;
  } else if (!errors::Is(entries.error(), fs::ErrorDirNotFound())) {
    return entries.error();
  }
  ZX_RETURN_IF_ERROR(_readDirFromEntries(ctx, *got, nullptr, Time()));
  read_ = when;
  return Error();
}

Error Dir::readDir(const Context& ctx) {
  std::lock_guard l(mu_);
  // Forces the listing whatever its age. If it fails, read_ stays zero and the next lookup lists
  // again.
  read_ = Time();
  Error err = _readDir(ctx);
  dropIfDetachedLocked();
  return err;
}

// A directory can be detached while someone still holds its node, and a lookup on it then fills
// items_ again. Callers run this after taking what they need from items_, since children and
// parent hold each other by shared_ptr and would otherwise keep each other alive.
void Dir::dropIfDetachedLocked() {
  if (!detached_) return;
  for (auto& [leaf, node] : items_) {
    if (node->IsDir()) static_cast<Dir&>(*node).detach();
  }
  clearLocked();
}

// Merges a listing into items_, with mu_ held. With a null tree just this level is filled and when
// is unused; with a tree each subdirectory is filled from it too and stamped with when. The new
// map is built aside and swapped in at the end, so a failure part way never loses an old name.
Error Dir::_readDirFromEntries(const Context& ctx, const fs::DirEntries& entries, const dirtree::DirTree* tree,
                               Time when) {
  const DirPtr self = shared_from_this();
  Items next;
  next.reserve(entries.size());
  // On failure what was merged so far joins the old items and nothing is removed.
  auto keep_partial = [&] {
    for (auto& [leaf, node] : next) items_.insert_or_assign(leaf, std::move(node));
    touched();
  };
  for (const fs::DirEntryPtr& entry : entries) {
    std::string leaf = internal::Leaf(entry->Remote());
    // Entries with these leaves would name the directory itself or its parent, so they get no
    // node.
    if (leaf == "." || leaf == "..") continue;
    NodePtr old;
    if (auto it = items_.find(leaf); it != items_.end()) old = it->second;
    NodePtr node;
    if (auto o = std::dynamic_pointer_cast<fs::Object>(entry)) {
      // A known file keeps its node and just takes the new object, so whoever holds the node goes
      // on seeing the same file. If the name was a directory before, a new file node is made and
      // the old one is detached below.
      if (old != nullptr && old->IsFile()) {
        static_cast<File&>(*old).setObjectNoUpdate(std::move(o));
        node = std::move(old);
      } else {
        node = File::newFile(self, std::move(o), leaf);
      }
    } else if (auto d = std::dynamic_pointer_cast<fs::Directory>(entry)) {
      DirPtr sub = old != nullptr && old->IsDir() ? std::static_pointer_cast<Dir>(old) : nullptr;
      if (sub == nullptr) sub = newDir(vfs_, f_, self, std::move(d));
      if (tree != nullptr) {
        // The child's lock is taken while this directory's is held: the parent-before-child order
        // that walk also follows.
        std::lock_guard l(sub->mu_);
        Error err = sub->_readDirFromDirTree(ctx, *tree, when);
        // A zero time after a failure makes the child list itself again at its next lookup, so a
        // half-merged listing is not taken as complete.
        sub->read_ = err ? Time() : when;
        if (err) {
          keep_partial();
          return err;
        }
      }
      node = std::move(sub);
    } else {
      Error err = Errorf("unknown type %s", list::EntryTypeName(entry));
      fs::Errorf(this, "readDir error: %v", err);
      keep_partial();
      return err;
    }
    next.insert_or_assign(std::move(leaf), std::move(node));
  }
  // A file node the listing does not show stays while it is being written: dropping it would hide
  // it from lookups, and a second open of its name would start a second, racing upload. Any other
  // node the listing does not show is gone.
  std::vector<DirPtr> dropped;
  for (auto& [leaf, node] : items_) {
    auto it = next.find(leaf);
    if (it == next.end() && node->IsFile() && static_cast<File&>(*node).beingWritten()) {
      next.emplace(leaf, node);
    } else if ((it == next.end() || it->second != node) && node->IsDir()) {
      dropped.push_back(std::static_pointer_cast<Dir>(node));
    }
  }
  items_.swap(next);
  touched();
  // A directory that left the tree lets go of its children, which hold it as their parent.
  for (const DirPtr& d : dropped) d->detach();
  return Error();
}

Error Dir::_readDirFromDirTree(const Context& ctx, const dirtree::DirTree& tree, Time when) {
  static const fs::DirEntries kNone;
  // A directory with no key in the tree is merged as empty, which drops its cached children apart
  // from files being written.
  auto it = tree.find(Path());
  return _readDirFromEntries(ctx, it != tree.end() ? it->second : kNone, &tree, when);
}

Error Dir::readDirTree(const Context& ctx) {
  const std::string p = Path();
  // The time is taken before the walk and the walk runs without mu_, so lookups can go on from the
  // old listing while the whole tree is fetched. The duration in the log uses the steady clock,
  // because now() is the VFS's own clock.
  const Time when = now();
  const auto start = std::chrono::steady_clock::now();
  fs::Debugf(p, "Reading directory tree");
  ZX_ASSIGN_OR_RETURN(dirtree::DirTree tree, walk::NewDirTree(ctx, f_, p, false, -1));
  std::lock_guard l(mu_);
  // If the merge fails, this directory stays marked as unread and the next lookup lists it.
  read_ = Time();
  if (Error err = _readDirFromDirTree(ctx, tree, when)) {
    dropIfDetachedLocked();
    return err;
  }
  fs::Debugf(p, "Reading directory tree done in %s",
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
  read_ = when;
  dropIfDetachedLocked();
  return Error();
}

Result<NodePtr> Dir::stat(const Context& ctx, const std::string& leaf) {
  std::lock_guard l(mu_);
  Error err = _readDir(ctx);
  NodePtr found;
  if (!err) {
    auto it = items_.find(leaf);
    // The node is copied out before dropIfDetachedLocked, which may empty items_; the copy keeps
    // it alive for the caller.
    if (it != items_.end()) found = it->second;
  }
  dropIfDetachedLocked();
  if (err) return err;
  if (found == nullptr) return ENOENT_();
  return found;
}

Result<NodePtr> Dir::Stat(const Context& ctx, const std::string& name) {
  Result<NodePtr> r = stat(ctx, name);
  // A missing name is an ordinary answer to a lookup, so it is returned without an ERROR line.
  if (!r.ok() && r.error() != ENOENT_()) fs::Errorf(this, "Dir.Stat error: %v", r.error());
  return r;
}

Result<bool> Dir::isEmpty(const Context& ctx) {
  std::lock_guard l(mu_);
  Error err = _readDir(ctx);
  // Read before the drop: on a detached directory the drop empties items_, and a full directory
  // would then look empty to Remove.
  const bool empty = items_.empty();
  dropIfDetachedLocked();
  if (err) return err;
  return empty;
}

// Finds a node among those already cached and never lists the remote, so null means "not cached",
// not "does not exist". An empty rel gives this directory. Empty elements are skipped: "a//b"
// yields "a", "" and "b", and the middle one is passed over. A file in the middle of the path
// gives null. One directory is locked at a time.
NodePtr Dir::cachedNode(const std::string& rel) {
  NodePtr cur = shared_from_this();
  std::string_view rest = internal::TrimSlashes(rel);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty()) continue;
    if (!cur->IsDir()) return nullptr;
    Dir& d = static_cast<Dir&>(*cur);
    NodePtr found;
    {
      std::lock_guard l(d.mu_);
      auto it = d.items_.find(std::string(elem));
      if (it != d.items_.end()) found = it->second;
    }
    if (found == nullptr) return nullptr;
    cur = std::move(found);
  }
  return cur;
}

// Visits the cached subtree children first, without listing. Each directory's mu_ is held while
// its subtree is walked and while fn runs on it, so fn must not lock d.mu_ again, nor call methods
// that do, such as stat or delObject.
void Dir::walk(const std::function<void(Dir& d)>& fn) {
  std::lock_guard l(mu_);
  for (auto& [leaf, node] : items_) {
    if (node->IsDir()) static_cast<Dir&>(*node).walk(fn);
  }
  fn(*this);
}

void Dir::addObject(const NodePtr& node) {
  std::string name = node->Name();
  NodePtr replaced;
  {
    std::lock_guard l(mu_);
    if (detached_) return;  // a directory out of the tree keeps no children
    auto [it, inserted] = items_.try_emplace(std::move(name), node);
    // The name was taken: the new node wins. The old one is detached after the lock is released,
    // unless it is the same node added again, which must keep its children.
    if (!inserted) {
      replaced = std::move(it->second);
      it->second = node;
    }
    touched();
  }
  if (replaced != nullptr && replaced != node && replaced->IsDir()) static_cast<Dir&>(*replaced).detach();
}

// Takes this directory and everything cached below it out of use. The flag stays set, so addObject
// and Mkdir enter no more children, and nodes still held elsewhere drop what a later lookup lists.
void Dir::detach() {
  walk([](Dir& d) {
    d.detached_ = true;
    d.clearLocked();
  });
}

void Dir::delObject(const std::string& leaf) {
  NodePtr dropped;  // destroyed after the lock is released
  std::lock_guard l(mu_);
  if (auto it = items_.find(leaf); it != items_.end()) {
    dropped = std::move(it->second);
    items_.erase(it);
    touched();
  }
}

// Invalidates in two steps. The parent of the path loses its read time but keeps its items, so its
// next lookup lists again and can reuse the nodes. For a directory, the cached subtree is then
// cleared as well. Only cached nodes are touched; a path that was never looked up needs nothing.
void Dir::ForgetPath(const std::string& rel, fs::EntryType entry_type) {
  const std::string joined = internal::Join(Path(), internal::TrimSlashes(rel));
  // An empty joined path is the root, which has no parent to invalidate.
  if (!joined.empty()) {
    const std::string parent_path = internal::Parent(joined);
    NodePtr n = vfs_->Root()->cachedNode(parent_path);
    if (n != nullptr && n->IsDir()) {
      Dir& d = static_cast<Dir&>(*n);
      std::lock_guard l(d.mu_);
      if (!d.read_.IsZero()) {
        fs::Debugf(d.Path(), "invalidating directory cache");
        d.read_ = Time();
      }
    }
  }
  if (entry_type == fs::EntryDirectory) {
    NodePtr n = cachedNode(rel);
    if (n != nullptr && n->IsDir()) {
      // The target stays in its parent's items_ and can be listed again, so it must not be marked
      // as detached.
      const Dir* target = static_cast<const Dir*>(n.get());
      static_cast<Dir&>(*n).walk([target](Dir& d) {
        fs::Debugf(d.Path(), "forgetting directory cache");
        // Every directory below the target leaves the tree with its parent's listing.
        if (&d != target) d.detached_ = true;
        d.clearLocked();
      });
    }
  }
}

void Dir::ForgetAll() { ForgetPath("", fs::EntryDirectory); }

// ---- Listing and changing ----

Result<Nodes> Dir::ReadDirAll(const Context& ctx) {
  std::lock_guard l(mu_);
  if (Error err = _readDir(ctx)) {
    fs::Debugf(this, "Dir.ReadDirAll error: %v", err);
    return err;
  }
  // The sorted list is kept between calls and rebuilt when sorted_ok_ is false. The keys are views
  // into items_, valid because mu_ is held throughout.
  if (!sorted_ok_) {
    // Every child's path is this directory's path, "/" and its leaf name, so ordering by the leaf
    // (the item's key) is ordering by path, without building a path per child.
    std::vector<std::pair<std::string_view, const NodePtr*>> keyed;
    keyed.reserve(items_.size());
    for (const auto& [leaf, node] : items_) keyed.emplace_back(leaf, &node);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    sorted_.clear();
    sorted_.reserve(keyed.size());
    for (const auto& [leaf, node] : keyed) sorted_.push_back(*node);
    sorted_ok_ = true;
  }
  // The caller gets a copy and can walk it without the lock; RemoveAll needs this, as removing a
  // child directory changes items_ during its loop.
  Nodes out = sorted_;
  dropIfDetachedLocked();
  return out;
}

namespace {

// EINVAL_() with an ERROR line naming the path, for a name with a control character.
Error refuseControlChars(const std::string& path, const char* what) {
  fs::Errorf(nullptr, "%s %q: can't store a name with control characters", what, path);
  return EINVAL_();
}

}  // namespace

Result<FilePtr> Dir::Create(const std::string& name, int) {
  if (vfs_->Opt.ReadOnly) return EROFS_();
  if (!internal::ValidLeaf(name)) return EINVAL_();
  if (internal::HasControlChar(name)) return refuseControlChars(internal::Join(Path(), name), "Dir.Create");
  // The node has no object yet and is not entered in items_ here. An existing file of that name is
  // not looked for either.
  return File::newFile(shared_from_this(), nullptr, name);
}

Result<DirPtr> Dir::Mkdir(const Context& ctx, const std::string& name) {
  if (vfs_->Opt.ReadOnly) return EROFS_();
  if (!internal::ValidLeaf(name)) return EINVAL_();
  const std::string new_path = internal::Join(Path(), name);
  if (internal::HasControlChar(name)) return refuseControlChars(new_path, "Dir.Mkdir");
  Result<NodePtr> found = stat(ctx, name);
  if (found.ok()) {
    // Making a directory that already exists succeeds with the existing node; a file of that name
    // gives EEXIST.
    if ((*found)->IsDir()) return std::static_pointer_cast<Dir>(*found);
    return EEXIST_();
  }
  if (found.error() != ENOENT_()) {
    fs::Errorf(this, "Dir.Mkdir failed to read directory: %v", found.error());
    return found.error();
  }
  // mu_ is not held during the remote call, so the tree may change meanwhile; the checks below,
  // under the lock, deal with that.
  if (Error err = f_->Mkdir(ctx, new_path)) {
    fs::Errorf(this, "Dir.Mkdir failed to create directory: %v", err);
    return err;
  }
  DirPtr d = newDir(vfs_, f_, shared_from_this(), fs::NewDir(new_path, Time::Now()));
  std::lock_guard l(mu_);
  if (detached_) return d;
  // Another Mkdir of the same name may have entered its node meanwhile: keep that one.
  auto [it, inserted] = items_.try_emplace(name, d);
  if (!inserted) {
    // A directory entered meanwhile is returned and d is discarded, so the name keeps a single
    // node. A file entered meanwhile gives way to the new directory.
    if (it->second->IsDir()) return std::static_pointer_cast<Dir>(it->second);
    it->second = d;
  }
  touched();
  return d;
}

Error Dir::Remove(const Context& ctx) {
  if (vfs_->Opt.ReadOnly) return EROFS_();
  Result<bool> empty = isEmpty(ctx);
  if (!empty.ok()) {
    fs::Errorf(this, "Dir.Remove dir error: %v", empty.error());
    return empty.error();
  }
  if (!*empty) {
    fs::Errorf(this, "Dir.Remove not empty");
    return ENOTEMPTY_();
  }
  // The cached tree is changed after the remote agrees: if Rmdir fails, the node stays in its
  // parent and keeps its state.
  if (Error err = f_->Rmdir(ctx, Path())) {
    fs::Errorf(this, "Dir.Remove failed to remove directory: %v", err);
    return err;
  }
  // The name is cut from the parent first, so new lookups there no longer find this node; detach
  // then empties it for those who still hold it.
  if (DirPtr p = parent()) p->delObject(Name());
  detach();
  return Error();
}

Error Dir::RemoveAll(const Context& ctx) {
  if (vfs_->Opt.ReadOnly) return EROFS_();
  Result<Nodes> nodes = ReadDirAll(ctx);
  if (!nodes.ok()) {
    fs::Errorf(this, "Dir.RemoveAll failed to read directory: %v", nodes.error());
    return nodes.error();
  }
  // Depth first, stopping at the first failure: what was removed before it stays removed. The
  // directory itself goes last, through Remove, which refuses it if anything is left.
  for (const NodePtr& n : *nodes) {
    if (Error err = n->RemoveAll(ctx)) {
      fs::Errorf(n->Path(), "Dir.RemoveAll failed to remove: %v", err);
      return err;
    }
  }
  return Remove(ctx);
}

Error Dir::RemoveName(const Context& ctx, const std::string& name) {
  if (vfs_->Opt.ReadOnly) return EROFS_();
  Result<NodePtr> n = stat(ctx, name);
  if (!n.ok()) {
    fs::Errorf(this, "Dir.Remove error: %v", n.error());
    return n.error();
  }
  // The node decides how it is removed, so a directory that is not empty is refused with
  // ENOTEMPTY.
  return (*n)->Remove(ctx);
}

// Moves one child to new_name in dest, which may be this same directory. The kind of the node's
// entry picks the way: no entry means a file without an object yet, an Object a file on the
// remote, a Directory a move of the whole subtree. The names in both parents change last, once the
// move has succeeded.
Error Dir::Rename(const Context& ctx, const std::string& old_name, const std::string& new_name,
                  const DirPtr& dest) {
  if (vfs_->Opt.ReadOnly) return EROFS_();
  const std::string old_path = internal::Join(Path(), old_name);
  auto fail = [&](Error err) {
    fs::Errorf(old_path, "Dir.Rename error: %v", err);
    return err;
  };
  if (dest == nullptr || !internal::ValidLeaf(new_name)) return fail(EINVAL_());
  const std::string new_path = internal::Join(dest->Path(), new_name);
  if (internal::HasControlChar(new_name)) return refuseControlChars(new_path, "Dir.Rename");
  Result<NodePtr> found = stat(ctx, old_name);
  if (!found.ok()) return fail(found.error());
  const NodePtr node = *found;
  // A file renamed onto another's name: the node of the file there stops naming what is at its
  // path. Told before the move, so that an open of it racing the move can see it happen.
  FilePtr replaced;
  if (NodePtr there = dest->cachedNode(new_name); there != nullptr && there != node && there->IsFile()) {
    replaced = std::static_pointer_cast<File>(there);
    replaced->markReplaced();
  }
  // Ends the mark on each return below, failed or not, so every markReplaced has its endReplaced.
  struct ReplaceEnd {
    FilePtr f;
    ~ReplaceEnd() {
      if (f != nullptr) f->endReplaced();
    }
  } replace_end{replaced};
  const fs::DirEntryPtr entry = node->DirEntry();
  if (entry == nullptr) {
    if (!node->IsFile()) {
      fs::Errorf(old_path, "Dir.Rename can't rename open file that is not a vfs.File");
      return EPERM_();
    }
    if (Error err = static_cast<File&>(*node).rename(ctx, dest, new_name)) return fail(err);
  } else if (std::dynamic_pointer_cast<fs::Object>(entry) != nullptr) {
    if (!node->IsFile()) return fail(Errorf("Fs %q can't rename file that is not a vfs.File", f_->String()));
    // A failed lookup counts as nothing being there. A file at the new name is let through, to be
    // replaced by the move.
    if (Result<NodePtr> there = dest->stat(ctx, new_name); there.ok() && (*there)->IsDir()) {
      fs::Errorf(new_path, "Dir.Rename error: can't rename file %q onto a directory", old_path);
      return errors::Errno(EISDIR);
    }
    if (Error err = static_cast<File&>(*node).rename(ctx, dest, new_name)) return fail(err);
  } else if (auto dir_entry = std::dynamic_pointer_cast<fs::Directory>(entry)) {
    const fs::Features* feat = f_->Features();
    // Any one of the three will do. Without them the rename is refused before an empty target
    // directory could be removed.
    if (!feat->DirMove && !feat->Move && !feat->Copy) {
      return fail(Errorf("Fs %q can't rename directories (no DirMove, Move or Copy)", f_->String()));
    }
    // Onto an existing name, as on a disk: an empty directory there is replaced, a directory with
    // something in it is refused (ENOTEMPTY), and so is a file (ENOTDIR).
    if (Result<NodePtr> there = dest->stat(ctx, new_name); there.ok() && *there != node) {
      if (!(*there)->IsDir()) {
        fs::Errorf(new_path, "Dir.Rename error: can't rename directory %q onto a file", old_path);
        return errors::Errno(ENOTDIR);
      }
      Dir& target = static_cast<Dir&>(**there);
      Result<bool> empty = target.isEmpty(ctx);
      if (!empty.ok()) return fail(empty.error());
      if (!*empty) {
        fs::Errorf(new_path, "Dir.Rename error: can't rename directory %q onto a directory that is not empty", old_path);
        return ENOTEMPTY_();
      }
      // Remove also takes the target out of dest's items_, so the moved node finds the name free.
      if (Error err = target.Remove(ctx)) return fail(err);
    }
    if (Error err = sync::DirMove(ctx, f_, dir_entry->Remote(), new_path)) return fail(err);
    // The entry is shared with whoever called DirEntry(), so the new path goes into a copy.
    fs::DirPtr new_entry = fs::NewDirCopy(ctx, *dir_entry);
    new_entry->SetRemote(new_path);
    if (node->IsDir()) {
      fs::Debugf(dir_entry, "Updating dir with %v %p", new_entry, static_cast<const void*>(node.get()));
      static_cast<Dir&>(*node).rename(dest, new_entry);
    }
  } else {
    Error err = Errorf("unknown type %s", list::EntryTypeName(entry));
    fs::Errorf(Path(), "Dir.Rename error: %v", err);
    return err;
  }
  // Delete before add: when a name is renamed to itself in one directory, the reverse order would
  // erase the entry just added. The old name is passed in because a renamed directory node already
  // answers to its new one, which addObject uses as the key.
  delObject(old_name);
  dest->addObject(node);
  return Error();
}

void Dir::rename(const DirPtr& dest, fs::DirectoryPtr entry) {
  const std::string old_path = Path();
  const std::string new_path = entry->Remote();
  // Read before entry is moved into entry_ below.
  const Time t = entry->ModTime(vfs_->RootContext());
  {
    std::lock_guard l(meta_mu_);
    parent_ = dest;
    path_ = new_path;
    entry_ = std::move(entry);
    modTime_ = t;
  }
  // The directory and everything cached below it answer under the new path at once: the nodes
  // (and the kernel's references to them) stay, each directory below takes its new path, and each
  // file learns that its object has moved with it. Dropping them instead would leave the nodes
  // the kernel still holds pointing at the old place.
  walk([&](Dir& d) {
    if (&d != this) {
      std::lock_guard l(d.meta_mu_);
      // The "/" keeps siblings with a common prefix out. Moving "a/b" to "c" turns "a/b/x/y" into
      // "c" + "/x/y" = "c/x/y", while "a/bc" would not match.
      if (d.path_ == old_path || d.path_.starts_with(old_path + "/")) {
        d.path_ = new_path + d.path_.substr(old_path.size());
        if (d.entry_ != nullptr) {
          fs::DirPtr moved = fs::NewDirCopy(vfs_->RootContext(), *d.entry_);
          moved->SetRemote(d.path_);
          d.entry_ = moved;
        }
      }
    }
    // Runs after d has its new path, so a file asking its parent for the path gets the new one.
    // The walk holds d.mu_ here.
    for (const auto& [leaf, node] : d.items_) {
      if (node->IsFile()) static_cast<File&>(*node).parentMoved();
    }
  });
  // The cached copies go along, unless a handle has one of them open: that handle still reads,
  // writes and uploads it by the old name (its upload then follows the node like a delayed
  // rename).
  if (vfs_->Opt.CacheMode > CacheModeOff) {
    if (CachePtr c = vfs_->diskCache(); c != nullptr) c->rename(old_path, new_path, true);
  }
}

// ---- DirHandle ----

Result<std::vector<NodePtr>> DirHandle::Readdir(const Context& ctx, int count) {
  std::lock_guard l(mu_);
  // The first call takes a snapshot of the listing; later calls page through it and do not see
  // changes made since.
  if (!have_) {
    ZX_ASSIGN_OR_RETURN(Nodes nodes, d_->ReadDirAll(ctx));
    fis_.assign(std::make_move_iterator(nodes.begin()), std::make_move_iterator(nodes.end()));
    next_ = 0;
    have_ = true;
  }
  const size_t left = fis_.size() - next_;
  size_t n = left;
  // With a positive count the end is reported as EOF: 5 entries read by 2 give 2, 2, 1, then EOF.
  // With zero or less the rest comes at once, and an empty rest is an empty list, not an error.
  if (count > 0) {
    if (left == 0) return io::ErrEOF();
    n = std::min(left, static_cast<size_t>(count));
  }
  // The nodes are moved out, leaving null pointers behind in fis_; next_ only moves forward until
  // Close resets it, so they are not handed out.
  std::vector<NodePtr> out(std::make_move_iterator(fis_.begin() + static_cast<ptrdiff_t>(next_)),
                           std::make_move_iterator(fis_.begin() + static_cast<ptrdiff_t>(next_ + n)));
  next_ += n;
  return out;
}

Result<std::vector<std::string>> DirHandle::Readdirnames(const Context& ctx, int count) {
  // Shares the read position with Readdir, so mixing the two calls continues through the same
  // snapshot.
  ZX_ASSIGN_OR_RETURN(std::vector<NodePtr> nodes, Readdir(ctx, count));
  std::vector<std::string> names;
  names.reserve(nodes.size());
  for (const NodePtr& n : nodes) names.push_back(n->Name());
  return names;
}

Error DirHandle::Close(const Context&) {
  std::lock_guard l(mu_);
  // Drops the snapshot and its hold on the nodes. A Readdir after this takes a new one and starts
  // from the beginning.
  have_ = false;
  fis_.clear();
  next_ = 0;
  return Error();
}

std::string DirHandle::String() const {
  if (d_ == nullptr) return "<nil *DirHandle.d>";
  return d_->Path() + "/" + " (r)";
}

}  // namespace zorvex::vfs

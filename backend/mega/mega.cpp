/*
 * Implements the mega remote over a Client session: paths are resolved in the session's copy of
 * the node tree, while changes and transfers go to the service through paced(). NewFs takes a
 * session from the login table, or logs one in, and builds an Fs around it; remotes with the same
 * user and password share that session. Fs caches its root node, and mkdir_mu_ keeps folder
 * creation and purges apart. Object holds the Node snapshot of one file and reads it on demand.
 * Open wraps a Download in OpenObject; Update sends chunks to an Upload, then deletes the old
 * version.
 */
#include "backend/mega/mega.h"

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "backend/mega/api_client.h"
#include "backend/mega/client.h"
#include "backend/mega/mega_internal.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "lib/concurrency/guarded.h"
#include "lib/gofmt/gofmt.h"
#include "lib/readers/readers.h"

namespace zorvex::backend::mega {

// One static value, because callers recognise this error by comparing with ==. An error made
// elsewhere with the same text is not meant to match.
Error ErrNotFound() {
  static const Error e = errors::New("Object (typically, node or user) not found");
  return e;
}

namespace {

// The label the client's own log lines carry.
constexpr const char* kClientLabel = "mega-client";
// The longest a move or a purge waits for the event of its change. The result of the wait is not
// looked at, so a late event delays the call but does not fail it.
constexpr std::chrono::milliseconds kEventWait{500};

// A static inside a function is built on first use, so a call made during another file's static
// initialisation still finds it ready.
Guarded<internal::ClientFactory>& factory() {
  static Guarded<internal::ClientFactory> f;
  return f;
}
Guarded<internal::Settings>& settings() {
  static Guarded<internal::Settings> s;
  return s;
}

// The sessions logged in, by user name and password. The lock is held through the whole of NewFs.
std::mutex login_table_mu;
// Holds a shared reference to each session, so a login outlives the remotes using it until
// ForgetLogins clears the table. Touch it only with login_table_mu held.
std::map<std::pair<std::string, std::string>, ClientPtr>& loginTable() {
  static std::map<std::pair<std::string, std::string>, ClientPtr> t;
  return t;
}

// A path split just after its last "/": the parent part ("" without a "/") and the last element.
std::pair<std::string, std::string> splitLast(const std::string& p) {
  // "a/b/c" gives {"a/b", "c"}, "c" gives {"", "c"} and "a/" gives {"a", ""}.
  const size_t at = p.rfind('/');
  if (at == std::string::npos) return {"", p};
  return {p.substr(0, at), p.substr(at + 1)};
}

class Fs;
using FsRef = std::shared_ptr<Fs>;

// A file of the remote. info_ is empty until readMetaData, a listing, a move or an upload sets it;
// until then size, time and ID read as zero values. fs_ keeps the Fs alive for as long as the
// object is.
class Object final : public fs::Object, public fs::IDer {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override {
    std::lock_guard<std::mutex> l(mu_);
    return info_ ? info_->size : 0;
  }
  Time ModTime(const Context&) override {
    std::lock_guard<std::mutex> l(mu_);
    return info_ ? info_->time : Time();
  }
  bool Storable() const override { return true; }
  std::string ID() override {
    std::lock_guard<std::mutex> l(mu_);
    return info_ ? info_->handle : std::string();
  }
  Result<std::string> Hash(const Context&, hash::Type) override { return hash::ErrUnsupported(); }
  // The service's time stamp cannot be changed from here, which is why Fs::Precision reports
  // modification times as unsupported.
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTime(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  Error readMetaData(const Context& ctx);
  // Returns a copy, so callers can work on the node without holding mu_ while another thread
  // replaces it.
  std::optional<Node> info() const {
    std::lock_guard<std::mutex> l(mu_);
    return info_;
  }
  void setInfo(std::optional<Node> n) {
    std::lock_guard<std::mutex> l(mu_);
    info_ = std::move(n);
  }

  FsRef fs_;
  std::string remote_;

 private:
  mutable std::mutex mu_;
  std::optional<Node> info_;
};
using ObjectRef = std::shared_ptr<Object>;

// The remote itself. Lookups read the session's tree without a request; the calls that change
// something resolve their nodes first and then send each request through paced(). Methods ending
// in Locked expect the caller to hold mkdir_mu_, which is not recursive, so the plain findRoot and
// mkdir must not be called with it held.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::DirCacheFlusher,
                 public fs::PublicLinker,
                 public fs::PutUncheckeder,
                 public fs::MergeDirser,
                 public fs::CleanUpper,
                 public fs::Abouter,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt, ClientPtr srv, std::shared_ptr<fs::Pacer> pacer)
      : name_(std::move(name)), root_(std::move(root)), opt_(std::move(opt)), srv_(std::move(srv)),
        pacer_(std::move(pacer)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return fs::ModTimeNotSupported; }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("mega root '%s'", root_); }
  void DirCacheFlush() override {}

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  Error Rmdir(const Context& ctx, const std::string& dir) override { return purgeCheck(ctx, dir, true); }
  Error Purge(const Context& ctx) override { return purgeCheck(ctx, "", false); }
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Error MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) override;
  Error CleanUp(const Context& ctx) override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;
  Result<fs::Usage> About(const Context& ctx) override;

  // One service call through the pacer, never retried there (the client retries by itself).
  template <class F>
  Error paced(const Context& ctx, F&& fn) {
    // The false tells the pacer not to try again. A PacedResult carries only an error here, so
    // callers that need a value assign it to a captured variable inside fn.
    return pacer_->CallNoRetry(ctx, [&]() -> pacer::PacedResult { return {false, fn()}; });
  }

  Result<Node> findRoot(const Context& ctx, bool create);
  // findRoot for a caller that holds mkdir_mu_.
  Result<Node> findRootLocked(const Context& ctx, bool create);
  void clearRoot() {
    std::lock_guard<std::mutex> l(root_node_mu_);
    root_node_.reset();
  }
  // Follows a path from start to a node of any kind. findDir and findObject add the check of the
  // kind and turn ErrNotFound() into the fs error for a folder or a file.
  Result<Node> findNode(const Node& start, const std::string& path) const;
  Result<Node> findDir(const Node& start, const std::string& path) const;
  Result<Node> findObject(const Node& start, const std::string& path) const;
  Result<Node> lookupDir(const Context& ctx, const std::string& dir);
  Result<std::pair<Node, std::string>> lookupParentDir(const Context& ctx, const std::string& remote);
  Result<Node> readMetaDataForPath(const Context& ctx, const std::string& remote);
  Result<Node> mkdir(const Context& ctx, const Node& start, const std::string& path);
  Result<Node> mkdirLocked(const Context& ctx, const Node& start, const std::string& path);
  Result<std::pair<Node, std::string>> mkdirParent(const Context& ctx, const std::string& remote);
  // Follows the hard_delete option: the node is destroyed when it is set and goes to the trash
  // otherwise.
  Error deleteNode(const Context& ctx, const Node& node) {
    return paced(ctx, [&] { return srv_->Delete(ctx, node, opt_.HardDelete); });
  }
  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);
  Error move(const Context& ctx, const std::string& dst_remote, Fs& src_fs, const std::string& src_remote,
             const Node& node);
  Result<ObjectRef> newObjectWithInfo(const Context& ctx, const std::string& remote, std::optional<Node> node);
  void waitForEvents(const Context& ctx, const std::unique_ptr<EventWaiter>& waiter) {
    if (waiter) waiter->Wait(ctx, kEventWait);
  }

  std::string name_;
  std::string root_;
  Options opt_;
  ClientPtr srv_;
  std::shared_ptr<fs::Pacer> pacer_;
  fs::Features features_;

 private:
  // Lock order: mkdir_mu_ before root_node_mu_, never the other way.
  std::mutex root_node_mu_;
  // The node root_ stands for, empty until it was first found. Whatever removes or moves the root
  // must call clearRoot, or later lookups would start from a stale node.
  std::optional<Node> root_node_;
  // Keeps looking a folder up and making it one step. Names need not be unique on the service, so
  // two threads making the same path at once could otherwise leave two folders of one name.
  std::mutex mkdir_mu_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- Roots and lookups ----

Result<Node> Fs::findRoot(const Context& ctx, bool create) {
  {
    // The usual case: a cached root is returned without waiting for a folder creation or a purge
    // that holds mkdir_mu_.
    std::lock_guard<std::mutex> l(root_node_mu_);
    if (root_node_) return *root_node_;
  }
  // Looking the root up and making it run under mkdir_mu_, so a removal of the root (which holds
  // it too) never interleaves with them and no deleted root is cached.
  std::lock_guard<std::mutex> l(mkdir_mu_);
  return findRootLocked(ctx, create);
}

Result<Node> Fs::findRootLocked(const Context& ctx, bool create) {
  {
    // Checked again, since another thread may have found or made the root while this one waited
    // for mkdir_mu_.
    std::lock_guard<std::mutex> l(root_node_mu_);
    if (root_node_) return *root_node_;
  }
  Result<Node> found = findDir(srv_->Root(), root_);
  if (!found.ok()) {
    // Only a missing folder may be created. A root that names a file comes back as ErrorIsFile
    // even with create set, and NewFs relies on that for a remote that points at a file.
    if (found.error() != fs::ErrorDirNotFound() || !create) return found.error();
    found = mkdirLocked(ctx, srv_->Root(), root_);
    if (!found.ok()) return found.error();
  }
  std::lock_guard<std::mutex> l(root_node_mu_);
  root_node_ = *found;
  return *found;
}

Result<Node> Fs::findNode(const Node& start, const std::string& path) const {
  const std::vector<std::string> names = internal::splitNodePath(path);
  // An empty path names start itself; PublicLink uses this to link the root.
  if (names.empty()) return start;
  ZX_ASSIGN_OR_RETURN(std::vector<Node> nodes, srv_->PathLookup(start, names));
  if (nodes.empty()) return ErrNotFound();
  return nodes.back();
}

Result<Node> Fs::findDir(const Node& start, const std::string& path) const {
  Result<Node> n = findNode(start, path);
  // Errors are matched by identity, so the session's not-found value has to be translated for
  // callers that compare with ErrorDirNotFound. Other errors pass unchanged.
  if (!n.ok()) return n.error() == ErrNotFound() ? fs::ErrorDirNotFound() : n.error();
  if (!n->IsDir()) return fs::ErrorIsFile();
  return n;
}

Result<Node> Fs::findObject(const Node& start, const std::string& path) const {
  Result<Node> n = findNode(start, path);
  if (!n.ok()) return n.error() == ErrNotFound() ? fs::ErrorObjectNotFound() : n.error();
  if (n->IsDir()) return fs::ErrorNotAFile();
  return n;
}

Result<Node> Fs::lookupDir(const Context& ctx, const std::string& dir) {
  ZX_ASSIGN_OR_RETURN(Node root, findRoot(ctx, false));
  return findDir(root, dir);
}

Result<std::pair<Node, std::string>> Fs::lookupParentDir(const Context& ctx, const std::string& remote) {
  // Only the parent has to exist; whether there is a node called leaf is not checked.
  auto [parent, leaf] = splitLast(remote);
  ZX_ASSIGN_OR_RETURN(Node node, lookupDir(ctx, parent));
  return std::pair{node, leaf};
}

Result<Node> Fs::readMetaDataForPath(const Context& ctx, const std::string& remote) {
  ZX_ASSIGN_OR_RETURN(Node root, findRoot(ctx, false));
  return findObject(root, remote);
}

Result<Node> Fs::mkdir(const Context& ctx, const Node& start, const std::string& path) {
  std::lock_guard<std::mutex> l(mkdir_mu_);
  return mkdirLocked(ctx, start, path);
}

Result<Node> Fs::mkdirLocked(const Context& ctx, const Node& start, const std::string& path) {
  const std::vector<std::string> names = internal::splitNodePath(path);
  // An empty path asks for start itself, so nothing is looked up or made.
  if (names.empty()) return start;
  // The deepest part of the path that exists.
  size_t have = names.size();
  Node node = start;
  for (; have > 0; --have) {
    Result<std::vector<Node>> found =
        srv_->PathLookup(start, std::vector<std::string>(names.begin(), names.begin() + have));
    if (found.ok()) {
      if (!found->empty()) node = found->back();
      break;
    }
    // Only not-found means a shorter path is worth trying. Any other failure must stop here, or
    // folders that already exist could be made a second time.
    if (found.error() != ErrNotFound()) return errors::Wrap(found.error(), "mkdir lookup failed");
  }
  for (size_t i = have; i < names.size(); ++i) {
    Result<Node> made = ErrNotFound();
    Error err = paced(ctx, [&] {
      // Each new folder becomes the parent of the next. When one fails, those made before it stay.
      made = srv_->CreateDir(ctx, names[i], node);
      return made.error();
    });
    if (err) return errors::Wrap(err, "mkdir create node failed");
    node = *made;
  }
  return node;
}

Result<std::pair<Node, std::string>> Fs::mkdirParent(const Context& ctx, const std::string& remote) {
  // Makes the root too when it is missing. findRoot and mkdir each take mkdir_mu_ in turn, so the
  // caller must not hold it.
  ZX_ASSIGN_OR_RETURN(Node root, findRoot(ctx, true));
  auto [parent, leaf] = splitLast(remote);
  ZX_ASSIGN_OR_RETURN(Node node, mkdir(ctx, root, parent));
  return std::pair{node, leaf};
}

// ---- Directories ----

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  // The listing comes from the session's tree. Children with the same name give separate entries
  // with the same remote.
  ZX_ASSIGN_OR_RETURN(Node node, lookupDir(ctx, dir));
  Result<std::vector<Node>> children = srv_->Children(node);
  if (!children.ok()) return errors::Wrap(children.error(), "list failed");
  fs::DirEntries entries;
  entries.reserve(children->size());
  for (Node& child : *children) {
    // Built before the switch, because the file case moves the child, and its name with it, into
    // the object.
    const std::string remote = fspath::Join(dir, child.name);
    switch (child.kind) {
      case NodeKind::kFile: {
        ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, std::move(child)));
        entries.push_back(std::move(o));
        break;
      }
      case NodeKind::kFolder:
      case NodeKind::kRoot:
      case NodeKind::kInbox:
      case NodeKind::kTrash:
        // The handle travels as the directory's ID; MergeDirs needs it to tell folders of one name
        // apart.
        entries.push_back(fs::NewDir(remote, child.time)->SetID(child.handle));
        break;
    }
  }
  return entries;
}

Error Fs::Mkdir(const Context& ctx, const std::string& dir) {
  // A missing root is made here first, so Mkdir with an empty dir creates the root itself.
  ZX_ASSIGN_OR_RETURN(Node root, findRoot(ctx, true));
  Result<Node> made = mkdir(ctx, root, dir);
  return errors::Wrap(made.error(), "Mkdir failed");
}

// Shared by Rmdir and Purge: check refuses a folder that has children. mkdir_mu_ is held to the
// end, including the wait, so this Fs makes no folder between the check for emptiness and the
// removal.
Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  std::lock_guard<std::mutex> l(mkdir_mu_);
  // The Locked form, because findRoot would lock mkdir_mu_ a second time and hang.
  ZX_ASSIGN_OR_RETURN(Node root, findRootLocked(ctx, false));
  ZX_ASSIGN_OR_RETURN(Node node, findDir(root, dir));
  // The top of the drive is never removed, however the path to it was spelt.
  if (node.handle == srv_->Root().handle) return errors::New("can't purge root directory");
  if (check) {
    Result<std::vector<Node>> children = srv_->Children(node);
    if (!children.ok()) return errors::Wrap(children.error(), "purgeCheck GetChildren failed");
    if (!children->empty()) return fs::ErrorDirectoryNotEmpty();
  }
  // Made before the delete: a waiter counts only events delivered after it was made, so one made
  // later could miss this one and wait out the full time.
  std::unique_ptr<EventWaiter> waiter = srv_->WaitEventsStart();
  if (Error err = deleteNode(ctx, node)) return errors::Wrap(err, "delete directory node failed");
  // The purged folder was this remote's root, so the cached node is dropped; the next findRoot
  // looks it up again, or makes it.
  if (node.handle == root.handle) clearRoot();
  waitForEvents(ctx, waiter);
  return Error();
}

// Moves a node, file or folder, to dst_remote on the server. An empty remote on either side means
// that Fs's root itself, whose parent lies outside the remote and is found from the top of the
// drive. Changing the parent and changing the name are separate requests, and either is left out
// when nothing differs. It calls mkdir, so mkdir_mu_ must not be held.
Error Fs::move(const Context& ctx, const std::string& dst_remote, Fs& src_fs, const std::string& src_remote,
               const Node& node) {
  Result<std::pair<Node, std::string>> dst = ErrNotFound();
  if (!dst_remote.empty()) {
    dst = mkdirParent(ctx, dst_remote);
  } else {
    // With the root "a/b" the node goes into "a" under the name "b"; the missing part of "a" is
    // made.
    auto [parent, leaf] = splitLast(root_);
    Result<Node> p = mkdir(ctx, srv_->Root(), parent);
    dst = p.ok() ? Result<std::pair<Node, std::string>>(std::pair{*p, leaf}) : p.error();
  }
  if (!dst.ok()) return errors::Wrap(dst.error(), "server side move failed to make dst parent dir");
  Result<std::pair<Node, std::string>> src = ErrNotFound();
  if (!src_remote.empty()) {
    // The source's parent is looked up only to see whether the parent changes. Nothing is created
    // on the source side.
    src = src_fs.lookupParentDir(ctx, src_remote);
  } else {
    auto [parent, leaf] = splitLast(src_fs.root_);
    Result<Node> p = src_fs.findDir(src_fs.srv_->Root(), parent);
    src = p.ok() ? Result<std::pair<Node, std::string>>(std::pair{*p, leaf}) : p.error();
  }
  if (!src.ok()) return errors::Wrap(src.error(), "server side move failed to lookup src parent dir");
  const auto& [dst_parent, dst_leaf] = *dst;
  const auto& [src_parent, src_leaf] = *src;
  // Parents are compared by handle, since two folders can share a path. Going from "a/x" to "b/x"
  // only moves, "a/x" to "a/y" only renames, and "a/x" to "b/y" does both.
  const bool moving = dst_parent.handle != src_parent.handle;
  const bool renaming = dst_leaf != src_leaf;
  // The wait is for the event of the last change.
  std::unique_ptr<EventWaiter> waiter;
  if (moving) {
    // When a rename follows, its own waiter is made further down, so the move's event is not
    // waited for.
    if (!renaming) waiter = srv_->WaitEventsStart();
    if (Error err = paced(ctx, [&] { return srv_->Move(ctx, node, dst_parent); })) {
      return errors::Wrap(err, "server side move failed");
    }
  }
  if (renaming) {
    waiter = srv_->WaitEventsStart();
    // node is the snapshot from before the move, which is enough because the session finds it by
    // handle. If this fails after a move, the node is already in the new folder under its old
    // name.
    if (Error err = paced(ctx, [&] { return srv_->Rename(ctx, node, dst_leaf); })) {
      return errors::Wrap(err, "server side rename failed");
    }
  }
  waitForEvents(ctx, waiter);
  return Error();
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* so = dynamic_cast<Object*>(src.get());
  // A node of another session (another account) cannot move here on the server.
  if (so == nullptr || so->fs_->srv_ != srv_) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  // Fills the object's snapshot if it has none yet, so info() below holds a value.
  if (Error err = so->readMetaData(ctx)) return err;
  const Node node = *so->info();
  // A file already at the destination is replaced: it goes once the move has succeeded.
  std::optional<Node> old;
  // The handles are compared so that a file moved onto itself is not deleted as its own old
  // version. A failed lookup counts as nothing to replace.
  if (Result<Node> existing = readMetaDataForPath(ctx, remote); existing.ok() && existing->handle != node.handle) {
    old = *existing;
  }
  ZX_RETURN_IF_ERROR(move(ctx, remote, *so->fs_, so->remote_, node));
  if (old) {
    // Until this delete both files carry the same name. If it fails, the moved file is in place
    // and the old one stays beside it.
    if (Error err = deleteNode(ctx, *old)) return errors::Wrap(err, "server side move failed to remove old version");
  }
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  // Prefers the session's current snapshot, which can show the new name; if the tree does not have
  // the node, the old snapshot still has the right handle.
  Node moved = srv_->NodeByHandle(node.handle).value_or(node);
  o->setInfo(std::move(moved));
  return fs::ObjectPtr(std::move(o));
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                  const std::string& dst_remote) {
  Fs* sf = dynamic_cast<Fs*>(src.get());
  if (sf == nullptr || sf->srv_ != srv_) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  ZX_ASSIGN_OR_RETURN(Node node, sf->lookupDir(ctx, src_remote));
  // The destination must be absent. A missing destination root also gives ErrorDirNotFound here,
  // while a file in the way falls into the wrapped error below.
  Result<Node> existing = lookupDir(ctx, dst_remote);
  if (existing.ok()) return fs::ErrorDirExists();
  if (existing.error() != fs::ErrorDirNotFound()) {
    return errors::Wrap(existing.error(), "DirMove error while checking dest directory");
  }
  ZX_RETURN_IF_ERROR(move(ctx, dst_remote, *sf, src_remote, node));
  // The source remote's own root has moved away, so its cached node no longer matches its path.
  if (src_remote.empty()) sf->clearRoot();
  return Error();
}

Error Fs::MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) {
  // With fewer than two folders there is nothing to merge.
  if (dirs.size() < 2) return Error();
  // The first folder is the one that stays; the children of the others are moved into it. Folders
  // are found by ID, because their paths may be the same.
  std::optional<Node> dst = srv_->NodeByHandle(dirs[0]->ID());
  if (!dst) return errors::Errorf("MergeDirs failed to find node for: %v", dirs[0]->Remote());
  for (size_t i = 1; i < dirs.size(); ++i) {
    const fs::DirectoryPtr& dir = dirs[i];
    std::optional<Node> src = srv_->NodeByHandle(dir->ID());
    if (!src) return errors::Errorf("MergeDirs failed to find node for: %v", dir->Remote());
    Result<std::vector<Node>> children = srv_->Children(*src);
    if (!children.ok()) {
      return errors::Wrapf(errors::Wrap(children.error(), "list failed"), "MergeDirs list failed on %v",
                           dir->Remote());
    }
    for (const Node& child : *children) {
      fs::Infof(dir, "merging %q", child.name);
      // Children keep their names, so a name present in both folders ends up twice in the first
      // one. A failure returns at once and leaves the earlier moves done.
      if (Error err = paced(ctx, [&] { return srv_->Move(ctx, child, *dst); })) {
        return errors::Wrapf(err, "MergeDirs move failed on %q in %v", child.name, dir->Remote());
      }
    }
    fs::Infof(dir, "removing empty directory");
    // Reached only when every listed child was moved out.
    if (Error err = deleteNode(ctx, *src)) {
      return errors::Wrapf(err, "MergeDirs move failed to rmdir %q", dir->Remote());
    }
  }
  return Error();
}

Error Fs::CleanUp(const Context& ctx) {
  Result<std::vector<Node>> items = srv_->Children(srv_->Trash());
  if (!items.ok()) {
    return errors::Wrap(errors::Wrap(items.error(), "list failed"), "CleanUp failed to list items in trash");
  }
  fs::Infof(this, "Deleting %d items from the trash", items->size());
  Error last;
  int failed = 0;
  for (const Node& item : *items) {
    fs::Debugf(this, "Deleting trash %q", item.name);
    // Always destroys, whatever hard_delete says, since the nodes are in the trash already. A
    // failure is counted and the loop goes on, so one bad item does not keep the rest; the last
    // error is returned.
    if (Error err = paced(ctx, [&] { return srv_->Delete(ctx, item, true); })) {
      ++failed;
      last = err;
    }
  }
  fs::Infof(this, "Deleted %d items from the trash with %d errors", items->size(), failed);
  return last;
}

Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  Result<Node> root = findRoot(ctx, false);
  if (!root.ok()) return errors::Wrap(root.error(), "PublicLink failed to find root node");
  // Accepts a file or a folder, unlike the lookups through findDir and findObject.
  Result<Node> node = findNode(*root, remote);
  if (!node.ok()) return errors::Wrap(node.error(), "PublicLink failed to find path");
  // The true puts the decryption key into the link.
  Result<std::string> link = srv_->Link(ctx, *node, true);
  if (!link.ok()) return errors::Wrap(link.error(), "PublicLink failed to create link");
  return link;
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  Result<Quota> q = ErrNotFound();
  Error err = paced(ctx, [&] {
    q = srv_->GetQuota(ctx);
    return q.error();
  });
  if (err) return errors::Wrap(err, "failed to get Mega Quota");
  // Free is derived, as the service reports only the limit and the use: 50 GiB with 20 GiB used
  // gives 30 GiB.
  return fs::Usage{.Total = q->total, .Used = q->used, .Free = q->total - q->used};
}

// ---- Objects ----

Result<ObjectRef> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, std::optional<Node> node) {
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  // With a node, as from List, no lookup is needed. Without one the object is returned only if the
  // file exists.
  if (!node) {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  } else {
    if (node->IsDir()) return fs::ErrorNotAFile();
    o->setInfo(std::move(node));
  }
  return o;
}

Error Object::readMetaData(const Context& ctx) {
  // A snapshot already held is kept as it is, so repeated calls do not look the path up again.
  if (info()) return Error();
  Result<Node> n = fs_->readMetaDataForPath(ctx, remote_);
  // For a file, a missing parent folder is the same as a missing file. Put depends on this to
  // treat an upload into a new folder as a new file.
  if (!n.ok()) return n.error() == fs::ErrorDirNotFound() ? fs::ErrorObjectNotFound() : n.error();
  if (n->IsDir()) return fs::ErrorNotAFile();
  setInfo(std::move(*n));
  return Error();
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, std::nullopt));
  return fs::ObjectPtr(std::move(o));
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  Result<ObjectRef> existing = newObjectWithInfo(ctx, src->Remote(), std::nullopt);
  if (!existing.ok()) {
    // Only a missing file leads to a plain upload; a folder at that path or any other failure is
    // returned.
    if (existing.error() == fs::ErrorObjectNotFound()) return PutUnchecked(ctx, in, src, {});
    return existing.error();
  }
  ZX_RETURN_IF_ERROR((*existing)->Update(ctx, in, src, options));
  return fs::ObjectPtr(std::move(*existing));
}

Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions& options) {
  // Refused before the parent folders are made, so a refused upload makes nothing.
  if (src->Size() < 0) return errors::New("mega backend can't upload a file of unknown length");
  // createObject: the parent folders are made first.
  ZX_RETURN_IF_ERROR(mkdirParent(ctx, src->Remote()).error());
  auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
  // The object is new and holds no node, so Update finds no old version to delete. A file of the
  // same name already there stays as a duplicate.
  ZX_RETURN_IF_ERROR(o->Update(ctx, in, src, options));
  return fs::ObjectPtr(std::move(o));
}

// The stream Open hands out: one chunk of the download session held at a time. It also writes
// itself out (io::WriterTo), each chunk straight from the session's buffer.
class OpenObject final : public io::ReadCloser, public io::WriterTo {
 public:
  OpenObject(const Context& ctx, FsRef f, std::unique_ptr<Download> d, int64_t skip)
      : ctx_(ctx), f_(std::move(f)), d_(std::move(d)), skip_(skip) {}

  io::IoResult Read(std::span<std::byte> p) override {
    std::lock_guard<std::mutex> l(mu_);
    if (Error err = fillLocked()) return {0, err};
    // A read stays within the current chunk: with 100 bytes left in it, a request for 4096 returns
    // 100, and the next call fetches more.
    const size_t n = std::min(p.size(), chunk_.size() - pos_);
    std::memcpy(p.data(), chunk_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }

  io::WriteToResult WriteTo(io::Writer& w) override {
    std::lock_guard<std::mutex> l(mu_);
    int64_t total = 0;
    for (;;) {
      // The loop has no other end: the end of the file arrives as fillLocked's io::ErrEOF and is
      // returned with the count so far.
      if (Error err = fillLocked()) return {total, err};
      const auto rest = std::as_bytes(std::span(chunk_.data() + pos_, chunk_.size() - pos_));
      io::IoResult r = w.Write(rest);
      // Advanced by what was really written, even on an error, so a later Read or WriteTo goes on
      // at the right byte.
      pos_ += r.n;
      total += static_cast<int64_t>(r.n);
      if (r.err) return {total, r.err};
      if (r.n < rest.size()) return {total, io::ErrShortWrite()};
    }
  }

  Error Close() override {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return Error();
    // Finish checks the integrity code if every chunk was fetched, so a damaged file can show up
    // only here, after all its bytes were read. Callers need the result of Close.
    if (Error err = f_->paced(ctx_, [&] { return d_->Finish(ctx_); })) {
      return errors::Wrap(err, "failed to finish download");
    }
    closed_ = true;
    return Error();
  }

 private:
  // Makes bytes of the current chunk ready (fetching the next one when it is used up), or says
  // why there are none: the stream is closed, the end, a failure.
  Error fillLocked() {
    if (closed_) return errors::New("read on closed file");
    // Whole chunks before the start are passed over without being fetched.
    while (skip_ > 0 && id_ < d_->Chunks()) {
      // With a start at 200000 and chunks of 131072 and 262144 bytes, the first chunk is passed
      // over, skip_ becomes 68928, and the second is fetched and read from that position. A start
      // past the end uses up all chunks, and getChunk then reports the end.
      Result<ChunkLocation> loc = d_->Location(id_);
      if (!loc.ok()) return loc.error();
      if (skip_ < loc->size) break;
      skip_ -= loc->size;
      ++id_;
    }
    if (pos_ < chunk_.size()) return Error();
    ZX_RETURN_IF_ERROR(getChunk());
    if (skip_ > 0) {
      pos_ = std::min<size_t>(skip_, chunk_.size());
      skip_ = 0;
    }
    // An empty chunk leaves nothing to read, so the next one is tried until there are bytes or an
    // error.
    return pos_ < chunk_.size() ? Error() : fillLocked();
  }

 private:
  Error getChunk() {
    if (id_ >= d_->Chunks()) return io::ErrEOF();
    // The last chunk's bytes are gone with the next call.
    chunk_ = {};
    pos_ = 0;
    Result<std::string_view> data = ErrNotFound();
    Error err = f_->paced(ctx_, [&] {
      data = d_->Chunk(ctx_, id_);
      return data.error();
    });
    if (err) return err;
    // Advanced only after success: a read after a failed fetch asks for the same chunk again.
    ++id_;
    chunk_ = *data;
    return Error();
  }

  std::mutex mu_;
  // The opener's context: the chunks are fetched under it.
  Context ctx_;
  FsRef f_;
  std::unique_ptr<Download> d_;
  int id_ = 0;
  // Bytes still to be passed over before the first one handed out; zero once reading has begun.
  int64_t skip_ = 0;
  std::string_view chunk_;  // the download's, until its next chunk
  size_t pos_ = 0;
  bool closed_ = false;
};

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  const fs::OpenRange r = fs::DecodeOpenOptions(options, Size(), *this);
  // A copy taken once, so the download refers to one node even if an update replaces info_
  // meanwhile.
  const std::optional<Node> node = info();
  if (!node) return fs::ErrorObjectNotFound();
  std::unique_ptr<Download> d;
  Error err = fs_->paced(ctx, [&] {
    Result<std::unique_ptr<Download>> got = fs_->srv_->NewDownload(ctx, *node);
    if (!got.ok()) return got.error();
    d = std::move(*got);
    return Error();
  });
  if (err) return errors::Wrap(err, "open download file failed");
  // The stream takes over the download session and shares the Fs, so both outlast the object if
  // need be. The start offset becomes skip_.
  fs::ReadCloserPtr stream = std::make_unique<OpenObject>(ctx, fs_, std::move(d), r.offset);
  // A negative limit means to the end of the file. Otherwise the wrapper ends the stream after
  // r.limit bytes.
  if (r.limit >= 0) stream = readers::NewLimitedReadCloser(std::move(stream), r.limit);
  return stream;
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  const int64_t size = src->Size();
  // The size has to be known up front, because the session cuts the file into chunks from it.
  if (size < 0) return errors::New("mega backend can't upload a file of unknown length");
  // Safe to repeat after PutUnchecked has made the folders: mkdir then finds the whole path and
  // creates nothing.
  Result<std::pair<Node, std::string>> parent = fs_->mkdirParent(ctx, remote_);
  if (!parent.ok()) return errors::Wrap(parent.error(), "update make parent dir failed");
  std::unique_ptr<Upload> u;
  Error err = fs_->paced(ctx, [&] {
    Result<std::unique_ptr<Upload>> got = fs_->srv_->NewUpload(ctx, parent->first, parent->second, size);
    if (!got.ok()) return got.error();
    u = std::move(*got);
    return Error();
  });
  if (err) return errors::Wrap(err, "upload file failed to create session");
  // One chunk in memory at a time.
  const std::vector<int64_t> sizes = u->ChunkSizes();
  std::string buf;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Resized for each chunk, since the sizes vary and SendChunk may have encrypted the buffer in
    // place. ReadFull then overwrites all of it.
    buf.resize(static_cast<size_t>(sizes[i]));
    io::IoResult r = io::ReadFull(in, std::as_writable_bytes(std::span(buf.data(), buf.size())));
    // A source that ends before the chunk is full is an error. The function returns without
    // Finish, so no node is made and the old version stays.
    if (r.err) return errors::Wrap(r.err, "upload failed to read data");
    if (Error err = fs_->paced(ctx, [&] { return u->SendChunk(ctx, static_cast<int>(i), buf); })) {
      return errors::Wrap(err, "upload file failed to upload chunk");
    }
  }
  Result<Node> made = ErrNotFound();
  err = fs_->paced(ctx, [&] {
    made = u->Finish(ctx);
    return made.error();
  });
  if (err) return errors::Wrap(err, "failed to finish upload");
  // The old version goes only now that the new one is complete.
  if (std::optional<Node> old = info()) {
    // For a moment both versions exist under one name. If the delete fails, the object still
    // refers to the old node although the new one is on the service.
    if (Error err = fs_->deleteNode(ctx, *old)) return errors::Wrap(err, "upload failed to remove old version");
    setInfo(std::nullopt);
  }
  if (made->IsDir()) return fs::ErrorNotAFile();
  setInfo(std::move(*made));
  return Error();
}

Error Object::Remove(const Context& ctx) {
  // An object that has no node yet is looked up first, so info() below holds a value.
  if (Error err = readMetaData(ctx)) return errors::Wrap(err, "Remove object failed");
  return errors::Wrap(fs_->deleteNode(ctx, *info()), "Remove object failed");
}

}  // namespace

namespace internal {

ClientFactory SetClientFactory(ClientFactory f) {
  // Returns the factory that was set before, so a caller can put it back. An empty factory makes
  // NewFs use NewAPIClient.
  return factory().With([&](ClientFactory& current) { return std::exchange(current, std::move(f)); });
}

// Later remotes log in afresh. Existing ones keep their session through their own reference. The
// call waits while a NewFs is running, which holds the same lock.
void ForgetLogins() {
  std::lock_guard<std::mutex> l(login_table_mu);
  loginTable().clear();
}

Settings GetSettings() { return settings().Get(); }

// NewFs reads min_sleep when it builds the pacer, so a change affects remotes made afterwards.
void SetSettings(Settings s) { settings().Set(std::move(s)); }

std::vector<std::string> splitNodePath(std::string_view path) {
  // Cleaning first and then dropping empty names and "." makes "/a//b/" give {"a", "b"}, and an
  // empty path or "/" an empty list, which the callers take to mean the start node.
  const std::string clean = fspath::Clean(path);
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= clean.size()) {
    size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    std::string name = clean.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(std::move(name));
    // Steps past the slash. For the last name end is clean.size(), so start goes one beyond it and
    // the loop stops.
    start = end + 1;
  }
  return names;
}

}  // namespace internal

// Builds a remote: reads the options, gets a shared or new session, then probes the root. A root
// that does not exist is no error, as the first write makes it. A root that is a file gives the
// remote of its parent folder together with ErrorIsFile, so callers must expect both a result and
// an error.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root_in,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  if (!opt.Pass.empty()) {
    Result<std::string> pass = obscure::Reveal(opt.Pass);
    if (!pass.ok()) return {nullptr, errors::Wrap(pass.error(), "couldn't decrypt password")};
    opt.Pass = std::move(*pass);
  }
  // Remotes of this backend are made one at a time, so one pair logs in once.
  std::lock_guard<std::mutex> login_lock(login_table_mu);
  // Keyed by the revealed password, so two configurations share a session whenever their passwords
  // are equal after Reveal.
  const std::pair<std::string, std::string> key{opt.User, opt.Pass};
  ClientPtr srv;
  if (auto it = loginTable().find(key); it != loginTable().end()) {
    srv = it->second;
  } else {
    const internal::ClientFactory make = factory().Get();
    srv = make ? make() : NewAPIClient();
    // The client's setters have to run before Login. A session found in the table keeps the setup
    // of the remote that first made it, including its debug hook.
    srv->SetHTTPClient(fshttp::NewClient(*fs::GetConfig()));
    srv->SetRetries(fs::GetConfig()->LowLevelRetries);
    // The client's notices (a node left out of the tree) at NOTICE, the rest at INFO.
    srv->SetLogHook([](std::string_view text) {
      if (text.starts_with("NOTICE: ")) {
        // 8 is the length of "NOTICE: ", which the log level now expresses.
        fs::Logf(kClientLabel, "%s", text.substr(8));
      } else {
        fs::Infof(kClientLabel, "%s", text);
      }
    });
    if (opt.Debug) srv->SetDebugHook([](std::string_view text) { fs::Debugf(kClientLabel, "%s", text); });
    if (Error err = srv->Login(ctx, opt.User, opt.Pass)) return {nullptr, errors::Wrap(err, "couldn't login")};
    // Stored only after the login succeeded, so a failed attempt leaves nothing behind and the
    // next NewFs starts with a new client.
    loginTable()[key] = srv;
  }
  std::string root = root_in;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();
  std::shared_ptr<fs::Pacer> pacer = fs::NewPacer(pacer::NewDefault(
      pacer::MinSleep(internal::GetSettings().min_sleep), pacer::MaxSleep(std::chrono::seconds(2)),
      pacer::DecayConstant(2)));
  auto f = std::make_shared<Fs>(name, root, opt, srv, pacer);
  // Folders may hold several nodes of one name, which is what makes duplicates, PutUnchecked and
  // MergeDirs meaningful for this remote.
  f->features_.DuplicateFiles = true;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  // Does not create anything. When the root exists this also fills the cache; errors other than
  // ErrorIsFile are left for the first operation to meet.
  Result<Node> found = f->findRoot(ctx, false);
  if (!found.ok() && found.error() == fs::ErrorIsFile()) {
    // "a/b/file.txt" becomes the root "a/b". For "file.txt" the parent part is empty, and the line
    // below turns the cleaned form of it back into the empty root.
    std::string parent = fspath::Clean(splitLast(fspath::Clean(root)).first);
    if (parent == "." || parent == "/") parent.clear();
    f->root_ = parent;
    f->clearRoot();
    return {f, fs::ErrorIsFile()};
  }
  return {f, Error()};
}

fs::RegInfo* Register() {
  // The static makes registration happen once, however often Register is called; later calls
  // return the same pointer.
  static fs::RegInfo* info = fs::Register({
      .Name = "mega",
      .Description = "Mega",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "user", .Help = "User name", .Required = true},
              {.Name = "pass", .Help = "Password.", .Required = true, .IsPassword = true},
              {.Name = "debug",
               .Help = "Output more debug from Mega.\n\nIf this flag is set (along with -vv) it will print further "
                       "debugging\ninformation from the mega backend.",
               .Default = false,
               .Advanced = true},
              {.Name = "hard_delete",
               .Help = "Delete files permanently rather than putting them into the trash.\n\nNormally the mega "
                       "backend will put all deletions into the trash rather\nthan permanently deleting them.  If "
                       "you specify this then zorvex will\npermanently delete objects instead.",
               .Default = false,
               .Advanced = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::mega

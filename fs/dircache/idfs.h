#pragma once
// The steps a backend over a DirCache takes alike, written once, in two layers a backend derives
// its Fs from (CRTP: the steps call the backend's own members, no virtual calls).
//
// IDFs<Fs, Object>: what needs only the cache: an object about to be created (its leaf and its
// folder's ID), Mkdir, the shared part of Rmdir and Purge, DirMove through the cache, and the end
// of NewFs for a root that may name a file. Members it uses: root_ (the remote's root),
// dir_cache_ (its DirCache, a pointer), shared_from_this(); the Fs is a DirCacher.
//
// IDLister<Fs, Item, Object>: the above, and what a listing of one folder by ID gives: the
// DirCacher's FindLeaf (the folder in its parent's listing), an object from a listing item or
// from its metadata, a file's item found in its folder's listing, List, and Rmdir's empty check.
//
//   class Fs final : public fs::Fs, …, public dircache::IDLister<Fs, api::Item, Object>,
//                    public std::enable_shared_from_this<Fs> {
//     // The hooks:
//     Result<bool> listAll(const Context& ctx, const std::string& dir_id, bool folders_only,
//                          bool files_only, const dircache::ListFn<api::Item>& fn);
//     static bool itemIsDir(const api::Item& item);
//     Result<std::string> CreateDir(…) override;            // the DirCacher's creation
//   };
//
// IDObject<Object, Fs>: the object side: its Fs and remote, and the size, time and ID such a
// service gives, read on first need through the object's readMetaData(const Context&) const and
// kept (the backend fills them, and has_meta_, under mu_).
//
// listAll calls fn on the folder's items, names in their local form, until fn returns true, and
// says whether it stopped early. Hooks with a default, which a backend hides with its own static
// function of the same name: itemName (item.Name), itemID (item.ID), itemModTime
// (item.ModTime(), the time of a listed folder) and sameLeaf (whether a listed file name is the
// one looked for: equal bytes). The Object is made from (std::shared_ptr<Fs>, remote); for
// IDLister it has setMetaData(const Item&) and readMetaData(const Context&), both giving an Error.
//
// Thread-safety: as the backend's own calls; the steps keep no state of their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "fs/dir.h"
#include "fs/dircache/dircache.h"
#include "fs/errors.h"
#include "fs/fs.h"
#include "fs/log.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::dircache {

// The callback of a backend's listing: true stops it.
template <class Item>
using ListFn = std::function<bool(const Item&)>;

template <class Derived, class Object>
class IDFs {
 public:
  using ObjectRef = std::shared_ptr<Object>;
  // An object about to be created: its leaf and the ID of the folder that is to hold it.
  struct Created {
    ObjectRef o;
    std::string leaf, dir_id;
  };

  // An object without metadata for remote, its leaf and its folder's ID, the folders made when
  // missing.
  Result<Created> createObject(const Context& ctx, const std::string& remote) {
    ZX_ASSIGN_OR_RETURN(PathID where, self().dir_cache_->FindRootAndPath(ctx, remote, true));
    return Created{std::make_shared<Object>(self().shared_from_this(), remote), std::move(where.leaf),
                   std::move(where.directory_id)};
  }

  // Fs::Mkdir: the root and dir made where missing.
  Error mkdir(const Context& ctx, const std::string& dir) {
    ZX_RETURN_IF_ERROR(self().dir_cache_->FindRoot(ctx, true));
    if (!dir.empty()) ZX_RETURN_IF_ERROR(self().dir_cache_->FindDir(ctx, dir, true).error());
    return Error();
  }

  // The shared part of Rmdir and Purge. The service's top folder is never removed ("can't purge
  // root directory"). remove(dir_id) removes the folder (and checks what it must first); once
  // it has, the cache forgets dir.
  Error purgeDir(const Context& ctx, const std::string& dir, const std::function<Error(const std::string& dir_id)>& remove) {
    if (self().root_.empty() && dir.empty()) return errors::New("can't purge root directory");
    DirCache& cache = *self().dir_cache_;
    ZX_RETURN_IF_ERROR(cache.FindRoot(ctx, false));
    ZX_ASSIGN_OR_RETURN(std::string dir_id, cache.FindDir(ctx, dir, false));
    ZX_RETURN_IF_ERROR(remove(dir_id));
    cache.FlushDir(dir);
    return Error();
  }

  // Fs::DirMove: a source of another type gives fs::ErrorCantDirMove(); the checks and IDs of
  // dircache::DirMove; move(source, ids) asks the service; once it has, the source's cache
  // forgets src_remote.
  Error dirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                const std::string& dst_remote, const std::string& true_root_id,
                const std::function<Error(Derived& src, const DirMoveIDs& ids)>& move) {
    auto* src = dynamic_cast<Derived*>(src_fs.get());
    if (src == nullptr) {
      fs::Debugf(src_fs, "Can't move directory - not same remote type");
      return fs::ErrorCantDirMove();
    }
    ZX_ASSIGN_OR_RETURN(DirMoveIDs ids, DirMove(ctx, src_fs, *src->dir_cache_, src->root_, src_remote,
                                                *self().dir_cache_, self().root_, dst_remote, true_root_id, self()));
    ZX_RETURN_IF_ERROR(move(*src, ids));
    src->dir_cache_->FlushDir(src_remote);
    return Error();
  }

  // The end of NewFs (RootOrFile): f, or, when its root names a file, the remote on the root's
  // parent, which make_parent(parent_root) gives, with fs::ErrorIsFile().
  template <class MakeParent>
  static std::pair<std::shared_ptr<Derived>, Error> rootOrFile(const Context& ctx, std::shared_ptr<Derived> f,
                                                               const std::string& root, MakeParent&& make_parent) {
    DirCache& cache = *f->dir_cache_;
    return RootOrFile(
        ctx, std::move(f), cache, root,
        [&](const std::string& dir) {
          std::shared_ptr<Derived> parent = make_parent(dir);
          DirCache* parent_cache = parent->dir_cache_.get();
          return std::pair{std::move(parent), parent_cache};
        },
        [&](Derived& parent, const std::string& leaf) { return parent.NewObject(ctx, leaf); });
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

template <class Derived, class Item, class Object>
class IDLister : public IDFs<Derived, Object>, public DirCacher {
  using Base = IDFs<Derived, Object>;

 public:
  using typename Base::ObjectRef;
  using Base::purgeDir;

  static const std::string& itemName(const Item& item) { return item.Name; }
  static const std::string& itemID(const Item& item) { return item.ID; }
  static Time itemModTime(const Item& item) { return item.ModTime(); }
  static bool sameLeaf(const std::string& listed, const std::string& wanted) { return listed == wanted; }

  // The folder called leaf, found in its parent's listing of folders (names compared exactly).
  Result<std::optional<std::string>> FindLeaf(const Context& ctx, const std::string& parent_id,
                                              const std::string& leaf) override {
    std::optional<std::string> id;
    ZX_RETURN_IF_ERROR(self().listAll(ctx, parent_id, true, false, [&](const Item& item) {
                               if (Derived::itemName(item) != leaf) return false;
                               id = Derived::itemID(item);
                               return true;
                             }).error());
    return id;
  }

  // An object from a listing item, or, without one, by reading its metadata.
  Result<ObjectRef> newObjectWithInfo(const Context& ctx, const std::string& remote, const Item* item) {
    auto o = std::make_shared<Object>(self().shared_from_this(), remote);
    if (item != nullptr) {
      ZX_RETURN_IF_ERROR(o->setMetaData(*item));
    } else {
      ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
    }
    return o;
  }

  // The item of path, found in its folder's listing (files only unless asked otherwise; the leaf
  // compared by sameLeaf). A folder on the way or the item missing: fs::ErrorObjectNotFound().
  Result<Item> readMetaDataForPath(const Context& ctx, const std::string& path, bool folders_only = false,
                                   bool files_only = true) {
    Result<PathID> where = self().dir_cache_->FindRootAndPath(ctx, path, false);
    if (!where.ok()) {
      if (where.error() == fs::ErrorDirNotFound()) return fs::ErrorObjectNotFound();
      return where.error();
    }
    std::optional<Item> found;
    ZX_RETURN_IF_ERROR(self().listAll(ctx, where->directory_id, folders_only, files_only, [&](const Item& item) {
                               if (!Derived::sameLeaf(Derived::itemName(item), where->leaf)) return false;
                               found = item;
                               return true;
                             }).error());
    if (!found) return fs::ErrorObjectNotFound();
    return std::move(*found);
  }

  // Fs::List: folders are cached and listed with their ID, files made objects from their items
  // (the first that fails ends the listing with its error).
  Result<fs::DirEntries> listEntries(const Context& ctx, const std::string& dir) {
    DirCache& cache = *self().dir_cache_;
    ZX_RETURN_IF_ERROR(cache.FindRoot(ctx, false));
    ZX_ASSIGN_OR_RETURN(std::string dir_id, cache.FindDir(ctx, dir, false));
    fs::DirEntries entries;
    Error item_err;
    const auto owner = self().shared_from_this();
    ZX_RETURN_IF_ERROR(self().listAll(ctx, dir_id, false, false, [&](const Item& item) {
                               std::string remote = dir.empty() ? std::string(Derived::itemName(item))
                                                                : dir + "/" + Derived::itemName(item);
                               if (Derived::itemIsDir(item)) {
                                 std::string id = Derived::itemID(item);
                                 cache.Put(remote, id);
                                 entries.push_back(fs::NewDir(std::move(remote), Derived::itemModTime(item))
                                                       ->SetID(std::move(id)));
                                 return false;
                               }
                               auto o = std::make_shared<Object>(owner, std::move(remote));
                               if (Error err = o->setMetaData(item)) {
                                 item_err = std::move(err);
                                 return true;
                               }
                               entries.push_back(std::move(o));
                               return false;
                             }).error());
    if (item_err) return item_err;
    return entries;
  }

  // purgeDir with Rmdir's empty check: with check_empty, a folder whose listing shows anything
  // gives fs::ErrorDirectoryNotEmpty() and a failed listing its error, wrapped with list_what
  // when given; then remove(dir_id).
  Error purgeDir(const Context& ctx, const std::string& dir, bool check_empty, const char* list_what,
                 const std::function<Error(const std::string& dir_id)>& remove) {
    return purgeDir(ctx, dir, [&](const std::string& dir_id) -> Error {
      if (check_empty) {
        Result<bool> found = self().listAll(ctx, dir_id, false, false, [](const Item&) { return true; });
        if (!found.ok()) return list_what ? errors::Wrap(found.error(), list_what) : found.error();
        if (*found) return fs::ErrorDirectoryNotEmpty();
      }
      return remove(dir_id);
    });
  }

 private:
  Derived& self() { return static_cast<Derived&>(*this); }
};

template <class Derived, class FsT>
class IDObject : public fs::Object, public fs::IDer {
 public:
  IDObject(std::shared_ptr<FsT> f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override { return fs_; }
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  bool Storable() const override { return true; }
  std::string ID() override {
    std::lock_guard<std::mutex> l(mu_);
    return id_;
  }
  // Size and ModTime read the metadata when there is none yet; a failure is logged and gives 0
  // and the present time.
  int64_t Size() const override {
    if (Error err = self().readMetaData(Context())) {
      fs::Logf(remote_, "Failed to read metadata: %v", err);
      return 0;
    }
    std::lock_guard<std::mutex> l(mu_);
    return size_;
  }
  Time ModTime(const Context& ctx) override {
    if (Error err = self().readMetaData(ctx)) {
      fs::Logf(remote_, "Failed to read metadata: %v", err);
      return Time::Now();
    }
    std::lock_guard<std::mutex> l(mu_);
    return mod_time_;
  }

  std::shared_ptr<FsT> fs_;
  std::string remote_;

 protected:
  // Guards the fields below and the backend's own: listings, uploads and time changes may
  // arrive from several tasks.
  mutable std::mutex mu_;
  mutable bool has_meta_ = false;
  mutable int64_t size_ = 0;
  mutable Time mod_time_;
  mutable std::string id_;

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace zorvex::dircache

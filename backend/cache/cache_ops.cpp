// The cache remote's listings, directory operations, writes, copies and moves.
#include <algorithm>
#include <optional>
#include <set>

#include "backend/cache/cache.h"
#include "backend/cache/clock.h"
#include "backend/cache/directory.h"
#include "backend/cache/object.h"
#include "fs/errors.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/operations/change.h"
#include "fs/walk/walk.h"

namespace zorvex::backend::cache {
namespace {

// Keeps background uploads paused for the length of a scope and resumes them on every way out,
// early error returns included. A null remote makes it do nothing.
class PauseGuard {
 public:
  explicit PauseGuard(CacheRemote* f) : f_(f) {
    if (f_) f_->PauseUploads();
  }
  ~PauseGuard() {
    if (f_) f_->ResumeUploads();
  }
  // A copy would resume the uploads a second time when it is destroyed, possibly while the first
  // guard is still in use.
  PauseGuard(const PauseGuard&) = delete;
  PauseGuard& operator=(const PauseGuard&) = delete;

 private:
  CacheRemote* f_;
};

// Collects the files at all depths below dir; directories are left out. If the walk fails, the
// files found so far are dropped and only the error is returned. The callers use it to see what
// waits in the temporary area.
Result<std::vector<fs::ObjectPtr>> ObjectsBelow(const Context& ctx, const fs::FsPtr& f, const std::string& dir) {
  std::vector<fs::ObjectPtr> out;
  Error err = walk::ListR(ctx, f, dir, /*include_all=*/true, /*max_level=*/-1, walk::ListObjects,
                          [&](fs::DirEntries entries) -> Error {
                            entries.ForObject([&](const fs::ObjectPtr& o) { out.push_back(o); });
                            return Error();
                          });
  if (err) return err;
  return out;
}

// Gives the part before the last slash: "a/b/c.txt" gives "a/b", while "c.txt" gives "", the root.
std::string ParentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : CleanPath(p.substr(0, slash));
}

// The last instant still counts as warm: a record stamped at second 100 with an age of 60 seconds
// is warm up to and including second 160.
bool Warm(const Time& cache_ts, std::chrono::nanoseconds age) { return !Now().After(cache_ts.Add(age)); }

}  // namespace

// ---- Finding and listing ----

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  // Looks in three places in turn: the store, the temporary area, the wrapped remote. Only a warm
  // record ends the search at the store; whatever is found further down is saved, so that a later
  // lookup can use it.
  fs::Debugf(this, "new object '%s'", remote);
  auto self = shared_from_this();
  auto co = cache::NewObject(self, remote);
  // GetObject fills in co itself. An error here counts as a miss and is only logged, since the
  // file may still be found at its source.
  if (Error err = store_->GetObject(*co)) {
    fs::Debugf(remote, "find: error: %v", err);
  } else {
    Time ts;
    {
      // The timestamp is copied under the object's lock, and the lock is released before the age
      // check and the logging.
      auto lock = co->Lock();
      ts = co->CacheTs;
    }
    if (Warm(ts, InfoAge())) {
      fs::Debugf(*co, "find: warm object: %v, expiring on: %v", *co, ts.Add(InfoAge()));
      return fs::ObjectPtr(co);
    }
    fs::Debugf(*co, "find: cold object: %+v", *co);
  }
  Result<fs::ObjectPtr> found = fs::ErrorObjectNotFound();
  // The temporary area is asked before the wrapped remote, so a file waiting for upload hides an
  // older one at the same path. List gives waiting files the same precedence.
  if (tempFs_) {
    found = tempFs_->NewObject(ctx, remote);
    if (found.ok()) {
      fs::Debugf(*found, "find: found in local cache fs");
    } else {
      fs::Debugf(remote, "find: not found in local cache fs");
    }
  }
  if (!found.ok()) found = Wrapped()->NewObject(ctx, remote);
  if (!found.ok()) {
    fs::Debugf(remote, "find failed: not found in either local or remote fs");
    // This is the wrapped remote's error, which has replaced the one from the temporary area.
    return found.error();
  }
  auto made = ObjectFromOriginal(ctx, self, *found);
  made->persist();
  fs::Debugf(*made, "find: cached object");
  return fs::ObjectPtr(made);
}

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  // Answers from the store when the record is warm. Otherwise it merges waiting files, directories
  // of the temporary area and the wrapped remote's listing, removes stored entries that are gone,
  // saves the rest and stamps the directory again.
  fs::Debugf(this, "list '%s'", dir);
  auto self = shared_from_this();
  auto cd = ShallowDirectory(self, dir);
  fs::DirEntries stored;
  Result<fs::DirEntries> got = store_->GetDirEntries(*cd);
  if (!got.ok()) {
    fs::Debugf(dir, "list: error: %v", got.error());
  } else {
    // Kept even when the listing is cold, because the comparison further down needs the old
    // entries to find out which have vanished.
    stored = std::move(*got);
    const bool warm = cd->CacheTs && Warm(*cd->CacheTs, InfoAge());
    if (!warm) {
      fs::Debugf(dir, "list: cold listing: %v", cd->CacheTs ? *cd->CacheTs : Time());
    } else if (!stored.empty()) {
      fs::Debugf(dir, "list: warm %v from cache for: %v, expiring on: %v", stored.size(), cd->abs(),
                 cd->CacheTs->Add(InfoAge()));
      return stored;
    } else {
      // A warm but empty listing is not returned: the source is asked again, so an empty directory
      // costs a source call on each listing.
      fs::Debugf(dir, "list: empty listing");
    }
  }

  // Files waiting in the temporary area come first.
  fs::DirEntries result;
  std::set<std::string> waiting;  // their paths below the root
  if (tempFs_) {
    Result<std::vector<std::string>> queued = store_->searchPendingUploadFromDir(cd->abs());
    if (!queued.ok()) {
      // A queue that can't be read does not fail the listing; it goes on with no waiting files.
      fs::Errorf(dir, "list: error getting pending uploads: %v", queued.error());
    } else {
      fs::Debugf(dir, "list: read %v from temp fs", queued->size());
      for (const std::string& p : *queued) {
        const std::string rel = RemotePathOf(Root(), p);
        Result<fs::ObjectPtr> o = tempFs_->NewObject(ctx, rel);
        if (!o.ok()) {
          fs::Debugf(dir, "list: temp file not found in local fs: %v", o.error());
          // A queued path without a file in the area is not added to waiting, so a file of the
          // same name at the source is still listed.
          continue;
        }
        auto co = ObjectFromOriginal(ctx, self, *o);
        co->persist();
        fs::Debugf(*co, "list: cached temp object");
        waiting.insert(co->Remote());
        result.push_back(co);
      }
    }
  }

  // Directories that so far exist only in the temporary area (made by writes waiting there).
  fs::DirEntries temp_dirs;
  if (tempFs_) {
    // An error is ignored here, since a directory usually need not exist in the area at all.
    if (Result<fs::DirEntries> local = tempFs_->List(ctx, dir); local.ok()) {
      local->ForDir([&](const fs::DirectoryPtr& d) { temp_dirs.push_back(d); });
    }
  }
  Result<fs::DirEntries> listed = Wrapped()->List(ctx, dir);
  if (!listed.ok()) {
    // A directory that exists only in the temporary area is listed from there.
    if (listed.error() != fs::ErrorDirNotFound() || (result.empty() && temp_dirs.empty())) return listed.error();
    // An empty source listing lets the merging and clean-up below run as usual on what the
    // temporary area holds.
    listed = fs::DirEntries{};
  }
  fs::DirEntries source = std::move(*listed);
  fs::Debugf(dir, "list: read %v from source", source.size());
  {
    // A directory present in both places is taken from the source, so it appears once in the
    // result.
    std::set<std::string> source_dirs;
    source.ForDir([&](const fs::DirectoryPtr& d) { source_dirs.insert(d->Remote()); });
    for (const auto& d : temp_dirs) {
      if (!source_dirs.contains(d->Remote())) source.push_back(d);
    }
  }
  source.Sort();

  // Entries that vanished at the source leave the store (a directory with its subtree and chunks);
  // a file still waiting for upload is not one of them.
  {
    // Built after the temporary directories were added to source, so a directory that exists only
    // in the area counts as present and keeps its record.
    std::set<std::string> present;
    for (const auto& e : source) present.insert(e->Remote());
    for (const auto& e : stored) {
      const std::string rel = e->Remote();
      if (present.contains(rel) || waiting.contains(rel)) continue;
      if (auto o = std::dynamic_pointer_cast<Object>(e)) {
        // Also protects waiting files when the queue could not be read and waiting is therefore
        // empty.
        if (tempFs_ && o->isTempFile()) continue;
        store_->RemoveObject(StorePathOf(rel)).Ignore();
      } else {
        store_->RemoveDir(StorePathOf(rel)).Ignore();
      }
      fs::Debugf(dir, "list: remove entry: %v", rel);
    }
  }

  // At this point result holds only the waiting files. The sorted source entries are appended
  // after them and the whole is not sorted again: with z.txt waiting and a.txt at the source, the
  // order is z.txt, a.txt.
  result.Sort();
  std::vector<std::shared_ptr<Object>> objects;
  std::vector<DirectoryPtr> dirs;
  for (const auto& e : source) {
    if (auto o = std::dynamic_pointer_cast<fs::Object>(e)) {
      if (waiting.contains(o->Remote())) continue;  // the waiting file wins
      auto co = ObjectFromOriginal(ctx, self, o);
      objects.push_back(co);
      result.push_back(co);
    } else if (auto d = std::dynamic_pointer_cast<fs::Directory>(e)) {
      auto cdir = DirectoryFromOriginal(ctx, self, d);
      result.push_back(cdir);
      Result<DirectoryPtr> old = store_->GetDir(cdir->abs());
      // A directory is saved when it has no record, no timestamp, or one that is still warm. An
      // expired record is left out of the batch, so listing the parent does not overwrite it.
      if (!old.ok() || !(*old)->CacheTs || Now().Before((*old)->CacheTs->Add(InfoAge()))) dirs.push_back(cdir);
    } else {
      fs::Debugf(e, "list: Unknown object type %T", e);
    }
  }
  // One transaction for the listing's objects.
  std::vector<const Object*> raw;
  raw.reserve(objects.size());
  // The raw pointers are borrowed from objects, which keeps the entries alive until the function
  // returns.
  for (const auto& o : objects) raw.push_back(o.get());
  // Errors from the store are only logged from here on: the listing itself is complete, and the
  // caller gets it either way.
  if (Error e = store_->AddObjects(raw)) fs::Errorf(dir, "list: error caching objects from listing %v", e);
  if (Error e = store_->AddBatchDir(dirs)) {
    fs::Errorf(dir, "list: error caching directories from listing %v", dir);
  } else {
    fs::Debugf(dir, "list: cached directories: %v", dirs.size());
  }
  // The stamp is what makes the next List of this directory warm. It is set after the source was
  // read and the entries were handed to the store.
  cd->CacheTs = Now();
  if (Error e = store_->AddBatchDir({cd})) {
    fs::Errorf(cd->abs(), "list: save error: '%v'", e);
  } else {
    fs::Debugf(dir, "list: cached dir: '%v', cache ts: %v", cd->abs(), *cd->CacheTs);
  }
  return result;
}

// Walks depth first through List, so each level can be answered from the store and refreshes it
// when cold. A directory's contents reach the helper before the directory itself: a/x comes before
// a.
Error Fs::recurse(const Context& ctx, const std::string& dir, walk::ListRHelper& helper) {
  ZX_ASSIGN_OR_RETURN(fs::DirEntries entries, List(ctx, dir));
  for (const auto& e : entries) {
    if (std::dynamic_pointer_cast<fs::Directory>(e)) ZX_RETURN_IF_ERROR(recurse(ctx, e->Remote(), helper));
    ZX_RETURN_IF_ERROR(helper.Add(e));
  }
  return Error();
}

Error Fs::ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) {
  fs::Debugf(this, "list recursively from '%s'", dir);
  auto self = shared_from_this();
  // When the wrapped remote can list recursively, its entries are saved batch by batch and then
  // passed on unchanged. Otherwise recurse does the walk. A failure to save an entry is ignored,
  // but an unknown entry type ends the listing with an error.
  if (auto& listr = Wrapped()->Features()->ListR) {
    return listr(ctx, dir, [&](fs::DirEntries entries) -> Error {
      for (const auto& e : entries) {
        if (auto o = std::dynamic_pointer_cast<fs::Object>(e)) {
          store_->AddObject(*ObjectFromOriginal(ctx, self, o)).Ignore();
        } else if (auto d = std::dynamic_pointer_cast<fs::Directory>(e)) {
          store_->AddDir(*DirectoryFromOriginal(ctx, self, d)).Ignore();
        } else {
          return errors::Errorf("Unknown object type %T", e);
        }
      }
      return callback(std::move(entries));
    });
  }
  walk::ListRHelper helper = walk::NewListRHelper(callback);
  ZX_RETURN_IF_ERROR(recurse(ctx, dir, helper));
  // Delivers the entries the helper still holds; without it, the last incomplete batch would never
  // reach the callback.
  return helper.Flush();
}

// ---- Directories ----

Error Fs::Mkdir(const Context& ctx, const std::string& dir) {
  fs::Debugf(this, "mkdir '%s'", dir);
  // The wrapped remote goes first, so a failure there leaves the store unchanged. Once the
  // directory exists, a store error is only logged.
  ZX_RETURN_IF_ERROR(Wrapped()->Mkdir(ctx, dir));
  fs::Debugf(dir, "mkdir: created dir in source fs");
  auto nd = NewDirectory(shared_from_this(), CleanPath(dir));
  if (Error e = store_->AddDir(*nd)) {
    fs::Errorf(dir, "mkdir: add error: %v", e);
  } else {
    fs::Debugf(*nd, "mkdir: added to cache");
  }
  // The parent's stored listing does not have the new directory yet, so it must not go on being
  // used as warm.
  expireParent(dir, "mkdir");
  return Error();
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  fs::Debugf(this, "rmdir '%s'", dir);
  if (!tempFs_) {
    ZX_RETURN_IF_ERROR(Wrapped()->Rmdir(ctx, dir));
    fs::Debugf(dir, "rmdir: removed dir in source fs");
  } else {
    // With uploads paused, a waiting file can't leave the area for the wrapped remote between the
    // checks below.
    PauseGuard pause(this);
    // The directory may exist only in the temporary area. It is removed from the wrapped remote
    // only if it can be listed there, so its absence is not an error.
    if (Wrapped()->List(ctx, dir).ok()) {
      ZX_RETURN_IF_ERROR(Wrapped()->Rmdir(ctx, dir));
      fs::Debugf(dir, "rmdir: removed dir in source fs");
    }
    Result<std::vector<fs::ObjectPtr>> waiting = ObjectsBelow(ctx, tempFs_, dir);
    if (!waiting.ok()) {
      fs::Errorf(dir, "rmdir: error getting pending uploads: %v", waiting.error());
    } else {
      fs::Debugf(dir, "rmdir: read %v from temp fs", waiting->size());
      if (!waiting->empty()) {
        fs::Errorf(dir, "rmdir: temporary dir not empty: %v", waiting->size());
        return fs::ErrorDirectoryNotEmpty();
      }
      // An empty directory left in the area would still be listed.
      if (!CleanPath(dir).empty()) tempFs_->Rmdir(ctx, dir).Ignore();
    }
  }
  const std::string sp = StorePathOf(dir);
  if (Error e = store_->RemoveDir(sp)) {
    fs::Errorf(dir, "rmdir: remove error: %v", e);
  } else {
    fs::Debugf(sp, "rmdir: removed from cache");
  }
  expireParent(dir, "rmdir");
  return Error();
}

// Empties the temporary area and its queue, and returns whether any file was waiting. The caller
// must make sure that tempFs_ is set, as it is used without a check.
Result<bool> Fs::purgeWaitingUploads(const Context& ctx) {
  PauseGuard pause(this);
  ZX_ASSIGN_OR_RETURN(std::vector<fs::ObjectPtr> waiting, ObjectsBelow(ctx, tempFs_, ""));
  // Refuse before removing anything: a file whose upload has begun reaches the wrapped remote
  // whatever is done here.
  for (const fs::ObjectPtr& o : waiting) {
    // A failed lookup counts as not started, so a file without a queue entry does not block the
    // purge. If one file of several has started, the call fails with all of them still in place.
    Result<bool> started = store_->SearchPendingUpload(StorePathOf(o->Remote()));
    if (started.ok() && *started) return errors::Errorf("%v is currently uploading, can't purge", o->Remote());
  }
  for (const fs::ObjectPtr& o : waiting) {
    if (Error e = o->Remove(ctx)) return errors::Wrapf(e, "purge: failed to remove %v from the temporary area", o->Remote());
    // The queue entry goes only after its file is gone. If a removal fails, that file and the ones
    // after it remain queued.
    store_->removePendingUpload(StorePathOf(o->Remote())).Ignore();
  }
  // The area's directories would otherwise still be listed.
  operations::Rmdirs(ctx, tempFs_, "", /*leave_root=*/true).Ignore();
  return !waiting.empty();
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                  const std::string& dst_remote) {
  fs::Debugf(this, "move dir '%s'/'%s' -> '%s'/'%s'", src ? src->Root() : "", src_remote, Root(), dst_remote);
  auto& dirmove = Wrapped()->Features()->DirMove;
  if (!dirmove) return fs::ErrorCantDirMove();
  auto from = std::dynamic_pointer_cast<Fs>(src);
  // The source must also be a cache remote, because the move itself runs between the two wrapped
  // remotes.
  if (!from) {
    fs::Errorf(src, "can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  // Only the names of the wrapped remotes are compared, so two cache remotes with different roots
  // over the same one are accepted.
  if (from->Wrapped()->Name() != Wrapped()->Name()) {
    fs::Errorf(src, "can't move directory - not wrapping same remotes");
    return fs::ErrorCantDirMove();
  }
  if (!tempFs_) {
    ZX_RETURN_IF_ERROR(dirmove(ctx, from->Wrapped(), src_remote, dst_remote));
    fs::Debugf(src_remote, "movedir: dir moved in the source fs");
  } else {
    PauseGuard pause(this);
    // A directory may exist in the wrapped remote, in the temporary area or in both, and each part
    // is moved where it lies. Only when both lack it is it reported as not found.
    const bool in_wrapped = from->Wrapped()->List(ctx, src_remote).ok();
    const bool in_temp = tempFs_->List(ctx, src_remote).ok();
    if (!in_wrapped && !in_temp) return fs::ErrorDirNotFound();
    if (in_wrapped) {
      ZX_RETURN_IF_ERROR(dirmove(ctx, from->Wrapped(), src_remote, dst_remote));
      fs::Debugf(src_remote, "movedir: dir moved in the source fs");
    }
    if (in_temp) {
      ZX_ASSIGN_OR_RETURN(std::vector<fs::ObjectPtr> waiting, ObjectsBelow(ctx, tempFs_, src_remote));
      auto self = shared_from_this();
      for (const auto& o : waiting) {
        auto co = ObjectFromOriginal(ctx, self, o);
        if (co->isTempFile() && co->tempFileStartedUpload()) {
          fs::Errorf(*co, "can't move - upload has already started. need to finish that");
          return fs::ErrorCantDirMove();
        }
      }
      fs::Debugf(src_remote, "dirmove: read %v from temp fs", waiting.size());
      auto& temp_move = tempFs_->Features()->DirMove;
      if (!temp_move) {
        fs::Errorf(src_remote, "dirmove: can't move dir in temp fs");
        return fs::ErrorCantDirMove();
      }
      ZX_RETURN_IF_ERROR(temp_move(ctx, tempFs_, src_remote, dst_remote));
      // Queue entries are keyed by path, and the move has just changed the paths of the waiting
      // files, so the queue has to be brought into line while uploads are still paused.
      ZX_RETURN_IF_ERROR(store_->ReconcileTempUploads(ctx, *this));
    }
  }
  // Uses the source remote's root, which may differ from this one's: root "base" and src_remote
  // "a/b" give "base/a/b".
  const std::string old_path = CleanPath(fspath::Join(from->Root(), src_remote));
  if (Error e = store_->RemoveDir(old_path)) {
    fs::Errorf(old_path, "dirmove: remove error: %v", e);
  } else {
    fs::Debugf(old_path, "dirmove: removed cached dir");
  }
  expireParent(src_remote, "dirmove");
  expireParent(dst_remote, "dirmove");
  return Error();
}

// ---- Writes ----

Result<fs::ObjectPtr> Fs::put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options, const PutFn& put_fn) {
  // Shared by Put, PutUnchecked and PutStream, which differ only in put_fn. With a temporary area
  // the data goes there and is queued, and put_fn is not called; without one, put_fn sends it to
  // the wrapped remote.
  auto self = shared_from_this();
  const std::string store_path = StorePathOf(src->Remote());
  fs::ObjectPtr uploaded;
  if (tempFs_) {
    Result<fs::ObjectPtr> o = tempFs_->Put(ctx, in, src, options);
    if (!o.ok()) {
      fs::Errorf(src, "put: failed to upload in temp fs: %v", o.error());
      return o.error();
    }
    fs::Infof(*o, "put: uploaded in temp fs");
    // Queued only after the area holds the whole file, so an upload can't pick up a file that is
    // still being written.
    if (Error e = store_->addPendingUpload(store_path, false)) {
      fs::Errorf(*o, "put: failed to queue for upload: %v", e);
      return e;
    }
    fs::Infof(*o, "put: queued for upload");
    uploaded = *o;
  } else {
    Result<fs::ObjectPtr> o = fs::ErrorObjectNotFound();
    if (opt_.StoreWrites) {
      // The upload reads from the reader that cacheReader hands it rather than from in, which lets
      // one pass over the data serve both the upload and the store.
      o = cacheReader(in, src, [&](io::Reader& r) { return put_fn(ctx, r, src, options); });
      if (o.ok()) fs::Debugf(*o, "put: uploaded to remote fs and saved in cache");
    } else {
      o = put_fn(ctx, in, src, options);
      if (o.ok()) fs::Debugf(*o, "put: uploaded to remote fs");
    }
    if (!o.ok()) {
      fs::Errorf(src, "put: error uploading: %v", o.error());
      return o.error();
    }
    uploaded = *o;
  }
  auto co = ObjectFromOriginal(ctx, self, uploaded);
  // The record of an earlier version goes, with its chunks; chunks this upload stored stay.
  if (!opt_.StoreWrites || tempFs_) store_->RemoveObject(store_path).Ignore();
  // Must come after the removal above, which works on the same store path and would otherwise
  // delete the new record.
  co->persist();
  fs::Debugf(*co, "put: added to cache");
  expireParent(co->Remote(), "put");
  return fs::ObjectPtr(co);
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  fs::Debugf(this, "put data at '%s'", src->Remote());
  // The lambda calls Wrapped() only when put runs it, so with a temporary area the wrapped Put is
  // not touched here.
  return put(ctx, in, src, options, [this](const Context& c, io::Reader& r, const fs::ObjectInfoPtr& s,
                                           const fs::OpenOptions& o) { return Wrapped()->Put(c, r, s, o); });
}

Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions& options) {
  auto fn = Wrapped()->Features()->PutUnchecked;
  // Checked before any data is read. The wrapped remote must offer the call even when a temporary
  // area is set and put writes there instead.
  if (!fn) return errors::New("can't PutUnchecked");
  fs::Debugf(this, "put data unchecked in '%s'", src->Remote());
  return put(ctx, in, src, options, fn);
}

Result<fs::ObjectPtr> Fs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const fs::OpenOptions& options) {
  auto fn = Wrapped()->Features()->PutStream;
  if (!fn) return errors::New("can't PutStream");
  fs::Debugf(this, "put data streaming in '%s'", src->Remote());
  return put(ctx, in, src, options, fn);
}

// ---- Server-side copies and moves ----

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  fs::Debugf(this, "copy obj '%s' -> '%s'", src, remote);
  // Starts as the wrapped remote's copy function and is replaced further down by the temporary
  // area's when the file lies there. A wrapped remote without Copy ends the call in both cases.
  auto copy = Wrapped()->Features()->Copy;
  if (!copy) {
    fs::Errorf(src, "source remote (%v) doesn't support Copy", src->Fs());
    return fs::ErrorCantCopy();
  }
  auto o = std::dynamic_pointer_cast<Object>(src);
  if (!o || !o->CacheFs) {
    fs::Errorf(src, "can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  if (o->CacheFs->WrappedFs()->Name() != Wrapped()->Name()) {
    fs::Errorf(src, "can't copy - not wrapping same remotes");
    return fs::ErrorCantCopy();
  }
  // The copy works on the underlying object from Source(), so that has to be brought up to date
  // first. The real error is logged, and the caller sees ErrorCantCopy.
  if (Error e = o->refreshFromSource(ctx, false)) {
    fs::Errorf(this, "can't copy %v - %v", *o, e);
    return fs::ErrorCantCopy();
  }
  if (o->isTempFile()) {
    // The store can still hold a record of a temporary file from a run that had the area switched
    // on, so the area has to be checked for here.
    if (!tempFs_) {
      fs::Errorf(*o, "can't copy - this is a local cached file but this feature is turned off this run");
      return fs::ErrorCantCopy();
    }
    copy = tempFs_->Features()->Copy;
    if (!copy) {
      fs::Errorf(*o, "parent remote (%v) doesn't support Copy", tempFs_);
      return fs::ErrorCantCopy();
    }
  }
  Result<fs::ObjectPtr> made = copy(ctx, o->Source(), remote);
  if (!made.ok()) {
    fs::Errorf(*o, "%v", made.error());
    // Once the copy has been tried, its own error is returned instead of ErrorCantCopy.
    return made.error();
  }
  fs::Debugf(*made, "copy: file copied");
  auto co = ObjectFromOriginal(ctx, shared_from_this(), *made);
  co->persist();
  fs::Debugf(*co, "copy: added to cache");
  expireParent(co->Remote(), "copy");
  expireParent(o->Remote(), "copy");
  return fs::ObjectPtr(co);
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  fs::Debugf(this, "moving obj '%s' -> %s", src, remote);
  auto move = Wrapped()->Features()->Move;
  if (!move) {
    fs::Errorf(src, "source remote (%v) doesn't support Move", src->Fs());
    return fs::ErrorCantMove();
  }
  auto o = std::dynamic_pointer_cast<Object>(src);
  if (!o || !o->CacheFs) {
    fs::Errorf(src, "can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  if (o->CacheFs->WrappedFs()->Name() != Wrapped()->Name()) {
    fs::Errorf(src, "can't move - not wrapping same remote types");
    return fs::ErrorCantMove();
  }
  if (Error e = o->refreshFromSource(ctx, false)) {
    fs::Errorf(this, "can't move %v - %v", *o, e);
    return fs::ErrorCantMove();
  }
  // Filled only for a file in the temporary area, and then it holds uploads paused until the
  // function returns. Its being set also marks that case further down. emplace is needed because
  // PauseGuard can't be copied.
  std::optional<PauseGuard> pause;
  if (o->isTempFile()) {
    if (!tempFs_) {
      fs::Errorf(*o, "can't move - this is a local cached file but this feature is turned off this run");
      return fs::ErrorCantMove();
    }
    pause.emplace(this);
    // Asked only after the pause. In the other order, an upload could begin between this answer
    // and the move.
    if (o->tempFileStartedUpload()) {
      fs::Errorf(*o, "can't move - upload has already started. need to finish that");
      return fs::ErrorCantMove();
    }
    move = tempFs_->Features()->Move;
    if (!move) {
      fs::Errorf(*o, "parent remote (%v) doesn't support Move", tempFs_);
      return fs::ErrorCantMove();
    }
    const std::string dest = StorePathOf(remote);
    // The entry is found by its old store path and gets the new destination and the time of the
    // move. For a moment the queue names a file that is not there yet, and the pause keeps an
    // upload from acting on it.
    Error e = store_->updatePendingUpload(o->StorePath(), [&](tempUploadInfo& t) {
      t.DestPath = dest;
      t.AddedOn = Now();
      return Error();
    });
    if (e) {
      fs::Errorf(*o, "failed to rename queued file for upload: %v", e);
      return fs::ErrorCantMove();
    }
    fs::Debugf(*o, "move: queued file moved to %v", remote);
  }
  Result<fs::ObjectPtr> moved = move(ctx, o->Source(), remote);
  if (!moved.ok()) {
    fs::Errorf(*o, "error moving: %v", moved.error());
    return moved.error();
  }
  fs::Debugf(*moved, "move: file moved");
  if (pause) {
    // The directory the file left in the area goes when it is empty now, so it is not listed.
    const std::string from_dir = ParentOf(o->Remote());
    // Moving a/x to a/y leaves the directory alone, while moving a/x to b/x tries to remove a.
    // Rmdir fails if a still holds files, and that error is ignored. A file from the root has no
    // directory to remove.
    if (!from_dir.empty() && from_dir != ParentOf(remote)) tempFs_->Rmdir(ctx, from_dir).Ignore();
  }
  // The old record goes before the new one is saved, so that if both had the same path the new one
  // would remain. A store error is only logged, as the file has already moved.
  if (Error e = store_->RemoveObject(o->StorePath())) {
    fs::Errorf(*o, "move: remove error: %v", e);
  } else {
    fs::Debugf(*o, "move: removed from cache");
  }
  expireParent(o->Remote(), "move");
  auto co = ObjectFromOriginal(ctx, shared_from_this(), *moved);
  co->persist();
  fs::Debugf(*co, "move: added to cache");
  // The old parent was expired because it still lists the file, and the new one because it does
  // not list it yet.
  expireParent(co->Remote(), "move");
  return fs::ObjectPtr(co);
}

}  // namespace zorvex::backend::cache

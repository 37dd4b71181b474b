#pragma once
// Object: a file as the cache remote hands it out. It holds the file's metadata as last seen at
// the source, the time it was seen, and the source object once fetched; the fields marked "json"
// are its record in the store (persistent.h).
//
// Freshness: the metadata is warm while now is not after CacheTs plus the remote's info age.
// ModTime, Size, Storable and Hash refresh stale metadata (or metadata a change notification
// named) from the source first; refresh failures there are ignored and the last values used.
// Open reads through the remote's chunked read handle; Update, Remove and SetModTime go to the
// source and keep the store in step. With a temporary upload area, a file whose upload has begun
// is refused by Update ("%v is currently uploading, can't update") and Remove ("%v is currently
// uploading, can't delete").
//
// Thread-safety: refreshes from the source run one at a time per object; the metadata fields are
// guarded by a lock of the object, so every operation may be called from several tasks at once.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "backend/cache/cache_remote.h"
#include "fs/hash/hash.h"
#include "fs/types.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::cache {

class Object : public fs::Object, public fs::ObjectUnWrapper, public std::enable_shared_from_this<Object> {
 public:
  Object() = default;

  // Set while the entry is built, then fixed.
  fs::FsPtr ParentFs;     // the wrapped remote, or the temporary upload area while queued
  CacheRemotePtr CacheFs; // the cache remote this entry belongs to
  std::string Name;       // json "name"
  std::string Dir;        // json "dir"

  // The metadata; read and written under Lock().
  int64_t CacheModTime = 0;            // json "modTime", Unix nanoseconds
  int64_t CacheSize = 0;               // json "size"
  bool CacheStorable = false;          // json "storable"
  std::string CacheType = "Object";    // json "cacheType": "Object" or "TempObject"
  Time CacheTs;                        // json "cacheTs"
  std::optional<std::map<hash::Type, std::string>> CacheHashes;  // json "CacheHashes" (null: none)

  std::unique_lock<std::mutex> Lock() const { return std::unique_lock(mu_); }
  // Dir joined with Name.
  std::string StorePath() const;
  // The source object; none until fetched.
  fs::ObjectPtr Source() const;

  // fs::Object
  fs::InfoPtr Fs() const override;
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Time ModTime(const Context& ctx) override;
  std::string Remote() const override;
  int64_t Size() const override;
  bool Storable() const override;
  std::string String() const override { return Remote(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  fs::ObjectPtr UnWrap() override { return Source(); }

  // Takes the source's metadata, CacheTs now and an empty hash table.
  void updateData(const Context& ctx, const fs::ObjectPtr& source);
  // refreshFromSource with force when the metadata is stale or a change notification named it.
  Error refresh(const Context& ctx);
  // Fetches the source object unless one is held and force is not set, then persists.
  Error refreshFromSource(const Context& ctx, bool force);
  // Writes the record; a failure is logged only.
  void persist();
  // Whether the file is in the upload queue (sets CacheType accordingly).
  bool isTempFile();
  // Whether it is queued and its upload has begun.
  bool tempFileStartedUpload();

  jsonw::OrderedJson ToJSON() const;
  Error FromJSON(std::string_view text);

 private:
  bool Stale() const;  // under mu_

  mutable std::mutex mu_;
  std::mutex refreshMutex_;
  fs::ObjectPtr source_;  // under mu_
};

// Constructors. remote is a path below the cache remote's root.
// NewObject: no source; queued in the temporary upload area -> ParentFs that area, "TempObject".
std::shared_ptr<Object> NewObject(const CacheRemotePtr& f, const std::string& remote);
// NewObject with the queue lookup already done (queued: whether the store path is queued).
std::shared_ptr<Object> NewObjectQueued(const CacheRemotePtr& f, const std::string& remote, bool queued);
// From a source object, filled by updateData.
std::shared_ptr<Object> ObjectFromOriginal(const Context& ctx, const CacheRemotePtr& f, const fs::ObjectPtr& o);

}  // namespace zorvex::backend::cache

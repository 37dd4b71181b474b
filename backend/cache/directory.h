#pragma once
// Directory: a directory as the cache remote hands it out, with its metadata as last seen at the
// source. Dir (store path of the parent) and Name (last component) make its store path; the
// fields marked "json" are its record in the store (persistent.h).
//
// Thread-safety: the fields are set while the entry is built or refreshed by one task; the
// accessors only read them.
#include <memory>
#include <optional>
#include <string>

#include "backend/cache/cache_remote.h"
#include "fs/types.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::cache {

class Directory : public fs::Directory {
 public:
  Directory() = default;

  fs::DirectoryPtr source;       // the source directory entry, or none
  CacheRemotePtr CacheFs;        // the cache remote it belongs to
  std::string Name;              // json "name" (empty for the top)
  std::string Dir;               // json "dir"
  int64_t CacheModTime = 0;      // json "modTime", Unix nanoseconds
  int64_t CacheSize = 0;         // json "size"
  int64_t CacheItems = 0;        // json "items"
  std::string CacheType = "Directory";  // json "cacheType"
  std::optional<Time> CacheTs;   // json "CacheTs", absent when none

  // Its store path: Dir joined with Name, cleaned.
  std::string abs() const;
  fs::InfoPtr Fs() const;

  std::string ID() const override;
  int64_t Items() const override { return CacheItems; }
  Time ModTime(const Context& ctx) override;
  std::string Remote() const override;
  int64_t Size() const override { return CacheSize; }
  std::string String() const override { return Remote(); }

  // The record, fields in order.
  jsonw::OrderedJson ToJSON() const;
  // Fills the fields whose keys text holds; an error when it is not such a record.
  Error FromJSON(std::string_view text);
};

// Constructors. remote is a path below the cache remote's root.
// ShallowDirectory: Dir, Name from the store path, modification time now, no CacheTs.
std::shared_ptr<Directory> ShallowDirectory(const CacheRemotePtr& f, const std::string& remote);
// NewDirectory: ShallowDirectory with CacheTs now.
std::shared_ptr<Directory> NewDirectory(const CacheRemotePtr& f, const std::string& remote);
// From a source entry: its time, size and item count, CacheTs now.
std::shared_ptr<Directory> DirectoryFromOriginal(const Context& ctx, const CacheRemotePtr& f,
                                                 const fs::DirectoryPtr& d);

}  // namespace zorvex::backend::cache

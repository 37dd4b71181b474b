#pragma once
// Bucket-based object stores: splitting a path into bucket and path in the bucket, and a per-remote
// record of what is known about each bucket (exists, deleted, or unknown), so that a backend
// creates a bucket at most once before its first upload and does not delete one twice.
//
// Thread-safety: a `Cache` may be used from any number of threads. Creations run one at a time,
// and so do removals (a creation and a removal may overlap). The status lock is never held while a
// create or remove function runs, only while an exists function runs; an exists function must
// therefore not use the same cache. Lock order: the creation or removal lock, then the status lock.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "lib/errors/errors.h"

namespace zorvex::bucket {

// "bucket already deleted"; compared by identity.
Error ErrAlreadyDeleted();

// Creates the bucket.
using CreateFn = std::function<Error()>;
// Asks the service whether the bucket exists.
using ExistsFn = std::function<Result<bool>()>;
// Removes the bucket.
using RemoveFn = std::function<Error()>;

// "b/dir/file" → {"b", "dir/file"}; "b/" → {"b", ""}; "b" → {"b", ""}; "" → {"", ""}. The bucket
// is the text before the first "/".
std::pair<std::string, std::string> Split(std::string_view path);

class Cache {
 public:
  Cache() = default;
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Record a bucket as existing / as deleted. The empty name (the root) is ignored.
  void MarkOK(std::string_view bucket);
  void MarkDeleted(std::string_view bucket);
  // True only for a bucket recorded as deleted.
  bool IsDeleted(std::string_view bucket) const;

  // Makes sure the bucket exists, calling create unless it is known to exist. For a bucket known
  // to be deleted, exists (when given) is asked first and its answer recorded: its error is
  // returned, and "exists" needs no creation. A failed create is returned and records nothing. The
  // empty name needs nothing.
  Error Create(std::string_view bucket, const CreateFn& create, const ExistsFn& exists = nullptr);
  // Removes the bucket with remove, unless it is known to be deleted (then ErrAlreadyDeleted,
  // without calling remove). Success records it as deleted; remove's result is returned. The
  // empty name needs nothing.
  Error Remove(std::string_view bucket, const RemoveFn& remove);

 private:
  mutable std::mutex mu_;                            // guards status_
  std::map<std::string, bool, std::less<>> status_;  // true: exists, false: deleted
  std::mutex create_mu_;
  std::mutex remove_mu_;
};

// A new cache with no buckets known.
std::unique_ptr<Cache> NewCache();

}  // namespace zorvex::bucket

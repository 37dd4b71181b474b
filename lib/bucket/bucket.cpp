/*
 * Splits bucket paths and keeps a map of buckets known to exist or to be deleted; a name absent
 * from it is unknown. Create and Remove each hold their own lock throughout, so a second caller
 * waits and then finds the first one's result. The status lock is released around the callback and
 * taken again to record success.
 */
#include "lib/bucket/bucket.h"

namespace zorvex::bucket {

Error ErrAlreadyDeleted() {
  // Made once and never freed, so each call copies the same error and it outlives static
  // destruction.
  static const Error* e = new Error(errors::New("bucket already deleted"));
  return *e;
}

std::pair<std::string, std::string> Split(std::string_view path) {
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), std::string()};
  // For "b/" the second substr starts at the end of the text, which is valid and gives "".
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

std::unique_ptr<Cache> NewCache() { return std::make_unique<Cache>(); }

void Cache::MarkOK(std::string_view bucket) {
  if (bucket.empty()) return;
  std::scoped_lock lock(mu_);
  status_.insert_or_assign(std::string(bucket), true);
}

void Cache::MarkDeleted(std::string_view bucket) {
  if (bucket.empty()) return;
  std::scoped_lock lock(mu_);
  status_.insert_or_assign(std::string(bucket), false);
}

bool Cache::IsDeleted(std::string_view bucket) const {
  std::scoped_lock lock(mu_);
  auto it = status_.find(bucket);
  return it != status_.end() && !it->second;
}

Error Cache::Create(std::string_view bucket, const CreateFn& create, const ExistsFn& exists) {
  if (bucket.empty()) return Error();
  std::scoped_lock create_lock(create_mu_);
  std::unique_lock lock(mu_);
  auto it = status_.find(bucket);
  if (it != status_.end() && !it->second && exists) {
    // A bucket deleted by us may have been made again by someone else.
    Result<bool> found = exists();
    // Returning here leaves the bucket recorded as deleted, so the next Create probes again.
    if (!found.ok()) return found.error();
    it->second = *found;
    if (*found) return Error();
  }
  if (it != status_.end() && it->second) return Error();
  lock.unlock();
  Error err = create();
  lock.lock();
  if (err) return err;
  status_.insert_or_assign(std::string(bucket), true);
  return Error();
}

Error Cache::Remove(std::string_view bucket, const RemoveFn& remove) {
  if (bucket.empty()) return Error();
  std::scoped_lock remove_lock(remove_mu_);
  std::unique_lock lock(mu_);
  if (auto it = status_.find(bucket); it != status_.end() && !it->second)
    return ErrAlreadyDeleted();
  lock.unlock();
  Error err = remove();
  lock.lock();
  if (!err) status_.insert_or_assign(std::string(bucket), false);
  return err;
}

}  // namespace zorvex::bucket

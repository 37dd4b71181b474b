/*
 * Maps paths below a store's root to a bucket and a path in it, and picks the hook to call from
 * which of the two is empty. SetRoot has to come first, since Split builds on the stored root.
 * List and ListR send their prefix listings through listBucket, which records readable buckets in
 * the same cache that MakeBucket and RemoveBucket go through.
 */
#include "fs/bucket/lister.h"

#include <tuple>

#include "fs/errors.h"
#include "fs/fspath/fspath.h"
#include "fs/walk/walk.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::bucket {

Lister::Lister(std::string name, std::string noun, Hooks hooks)
    : name_(std::move(name)), noun_(std::move(noun)), hooks_(std::move(hooks)) {}

// For example, "/photos/2024/" is stored as "photos/2024", with root bucket "photos" and root
// directory "2024".
void Lister::SetRoot(std::string_view root) {
  while (root.starts_with("/")) root.remove_prefix(1);
  while (root.ends_with("/")) root.remove_suffix(1);
  root_ = std::string(root);
  std::tie(root_bucket_, root_directory_) = bucket::Split(root_);
}

std::string Lister::String() const {
  if (root_bucket_.empty()) return name_ + " root";
  if (root_directory_.empty()) return gofmt::Sprintf("%s %s %s", name_, noun_, root_bucket_);
  return gofmt::Sprintf("%s %s %s path %s", name_, noun_, root_bucket_, root_directory_);
}

std::pair<std::string, std::string> Lister::Split(const std::string& remote) const {
  // The hook gets the root and the remote as they are, neither joined nor confined.
  if (hooks_.Split) return hooks_.Split(root_, remote);
  return bucket::Split(fspath::Confine(root_ + "/" + remote));
}

Error Lister::listBucket(const Context& ctx, const ListRequest& req, const AddEntryFn& add) {
  ZX_RETURN_IF_ERROR(hooks_.ListPrefix(ctx, req, [&](fs::DirEntryPtr e) -> Error {
    if (!e) return Error();
    return add(std::move(e));
  }));
  // Reached only after a listing without error, so a failed one leaves the cache as it was.
  cache_.MarkOK(req.bucket);
  return Error();
}

Result<fs::DirEntries> Lister::List(const Context& ctx, const std::string& dir) {
  auto [bucket, directory] = Split(dir);
  if (bucket.empty()) {
    if (!directory.empty()) return fs::ErrorListBucketRequired();
    ZX_ASSIGN_OR_RETURN(fs::DirEntries buckets, hooks_.ListBuckets(ctx));
    // The entry's remote name serves as the cache key, so ListBuckets must return plain bucket
    // names.
    for (const auto& b : buckets) cache_.MarkOK(b->Remote());
    return buckets;
  }
  fs::DirEntries entries;
  // directory counts from the bucket, not from the root: with root "photos/2024" and dir "jan" it
  // is "2024/jan" and prefix is "2024", so key "2024/jan/x.jpg" becomes "jan/x.jpg".
  ListRequest req{.bucket = bucket, .directory = directory, .prefix = root_directory_,
                  .add_bucket = root_bucket_.empty(), .recurse = false};
  ZX_RETURN_IF_ERROR(listBucket(ctx, req, [&](fs::DirEntryPtr e) -> Error {
    entries.push_back(std::move(e));
    return Error();
  }));
  return entries;
}

Error Lister::ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) {
  auto [bucket, directory] = Split(dir);
  walk::ListRHelper helper(callback);
  auto add = [&](fs::DirEntryPtr e) { return helper.Add(std::move(e)); };
  if (!bucket.empty()) {
    ListRequest req{.bucket = bucket, .directory = directory, .prefix = root_directory_,
                    .add_bucket = root_bucket_.empty(), .recurse = true};
    ZX_RETURN_IF_ERROR(listBucket(ctx, req, add));
  } else {
    ZX_ASSIGN_OR_RETURN(fs::DirEntries buckets, hooks_.ListBuckets(ctx));
    for (const auto& b : buckets) cache_.MarkOK(b->Remote());
    for (const auto& b : buckets) {
      // The bucket goes out ahead of its content, so the callback gets a parent before its
      // children.
      ZX_RETURN_IF_ERROR(helper.Add(b));
      ListRequest req{.bucket = b->Remote(), .directory = "", .prefix = root_directory_,
                      .add_bucket = true, .recurse = true};
      ZX_RETURN_IF_ERROR(listBucket(ctx, req, add));
    }
  }
  // Delivers the entries still held in the last batch; without it the end of the listing would be
  // lost.
  return helper.Flush();
}

Error Lister::Rmdir(const Context& ctx, const std::string& dir) {
  auto [bucket, directory] = Split(dir);
  // With root "photos", dir "" names the bucket and goes on to the removal, while dir "2024"
  // succeeds without calling a hook.
  if (bucket.empty() || !directory.empty()) return Error();
  if (hooks_.CheckEmpty) ZX_RETURN_IF_ERROR(hooks_.CheckEmpty(ctx, bucket));
  return RemoveBucket(ctx, bucket);
}

Error Lister::MakeBucket(const Context& ctx, const std::string& bucket) {
  // Stays empty when the store has no such hook; a lambda around an empty hook would throw when
  // called.
  ExistsFn exists;
  if (hooks_.BucketExists) exists = [&]() { return hooks_.BucketExists(ctx, bucket); };
  return cache_.Create(bucket, [&]() { return hooks_.CreateBucket(ctx, bucket); }, exists);
}

Error Lister::RemoveBucket(const Context& ctx, const std::string& bucket) {
  return cache_.Remove(bucket, [&]() { return hooks_.RemoveBucket(ctx, bucket); });
}

}  // namespace zorvex::bucket

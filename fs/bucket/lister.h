#pragma once
// The listing and bucket skeleton of a bucket-based object store (a remote whose top level is a set
// of buckets or containers, each a flat set of keys with "/" read as a directory separator).
//
// A store fills the hooks with the calls of its service; the lister does the rest, alike for every
// store:
//   - the root: SetRoot strips leading and trailing "/" and splits it into the root bucket and the
//     path in it (bucket::Split); String() names the remote "<Name> root",
//     "<Name> <noun> <bucket>" or "<Name> <noun> <bucket> path <path>";
//   - List(dir): dir is split (the Split hook); at the top (no bucket) it lists the buckets, and a
//     path with no bucket is fs::ErrorListBucketRequired(); in a bucket it runs one prefix listing
//     (ListPrefix, not recursive);
//   - ListR(dir): the same, recursive; at the top each bucket is delivered, then everything in it;
//     entries go to the callback in batches (walk::ListRHelper);
//   - Mkdir(dir) creates dir's bucket through the bucket cache (MakeBucket: at most once, with the
//     BucketExists hook asked first for a bucket known to be deleted); a path inside a bucket needs
//     nothing more, since directories only exist as key prefixes;
//   - Rmdir(dir) removes a bucket (RemoveBucket, through the cache: never twice) only when dir
//     names one; any other directory needs nothing (it is gone with its last key).
// The bucket cache records as existing every bucket a bucket listing returns and every bucket one
// of its prefix listings read without error.
//
// Names handed to the hooks and the entries they make: in a prefix listing a store strips
// ListRequest::prefix (plus its "/") from each key, puts "<bucket>/" in front when add_bucket
// is set, and makes an entry of that remote name; a null entry is skipped.
//
// Errors: a hook's error ends the call and is returned as it is (a store answers
// fs::ErrorDirNotFound() for a missing bucket itself). The lister adds no messages of its own.
//
// Thread-safety: after SetRoot (called while the store is being made, before it is shared) every
// call may run on any number of threads at once; the hooks must allow that too. The lister holds
// no lock while a hook runs, except the bucket cache's creation or removal lock (see
// lib/bucket/bucket.h): CreateBucket and RemoveBucket must not call MakeBucket or RemoveBucket.
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "fs/types.h"
#include "lib/bucket/bucket.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::bucket {

// One prefix listing of one bucket.
struct ListRequest {
  std::string bucket;
  // The path in the bucket to list, without "/" at either end ("": the whole bucket).
  std::string directory;
  // The path in the bucket the remote is rooted at, stripped from every key ("" at the bucket).
  std::string prefix;
  // Names get "<bucket>/" in front: the remote is rooted above the buckets.
  bool add_bucket = false;
  // Everything below directory, not only its direct entries and sub-directories.
  bool recurse = false;
};

// Takes one entry of a listing; an error ends the listing with it.
using AddEntryFn = std::function<Error(fs::DirEntryPtr entry)>;

struct Hooks {
  // The buckets of the account as directory entries (name, and whatever the service tells of
  // them: time, size, count).
  std::function<Result<fs::DirEntries>(const Context& ctx)> ListBuckets;
  // Runs one prefix listing to its end, page by page, handing each entry to add.
  std::function<Error(const Context& ctx, const ListRequest& req, const AddEntryFn& add)> ListPrefix;
  // Creates the bucket.
  std::function<Error(const Context& ctx, const std::string& bucket)> CreateBucket;
  // Optional: whether a bucket exists, asked before creating one recorded as deleted.
  std::function<Result<bool>(const Context& ctx, const std::string& bucket)> BucketExists;
  // Removes the bucket.
  std::function<Error(const Context& ctx, const std::string& bucket)> RemoveBucket;
  // Optional: asked by Rmdir before the removal (outside the cache's removal lock) for services
  // that would remove a bucket with its content; an error (fs::ErrorDirectoryNotEmpty()) ends it.
  std::function<Error(const Context& ctx, const std::string& bucket)> CheckEmpty;
  // Optional: the bucket and the path in it of a path below the root. The default resolves "."
  // and ".." lexically (fspath::Clean) without climbing above the buckets.
  std::function<std::pair<std::string, std::string>(const std::string& root, const std::string& remote)> Split;
};

class Lister {
 public:
  // name starts the remote's description ("S3"), noun names a bucket in it ("bucket", "container").
  Lister(std::string name, std::string noun, Hooks hooks = {});
  // Sets the hooks; only while the store is being made.
  void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
  Lister(const Lister&) = delete;
  Lister& operator=(const Lister&) = delete;

  void SetRoot(std::string_view root);
  const std::string& Root() const { return root_; }
  const std::string& RootBucket() const { return root_bucket_; }
  const std::string& RootDirectory() const { return root_directory_; }
  std::string String() const;

  // The bucket and the path in it of remote, a path relative to the root.
  std::pair<std::string, std::string> Split(const std::string& remote) const;

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir);
  Error ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback);
  Error Mkdir(const Context& ctx, const std::string& dir) { return MakeBucket(ctx, Split(dir).first); }
  Error Rmdir(const Context& ctx, const std::string& dir);

  // Makes sure the bucket exists (the empty name needs nothing): for uploads and copies.
  Error MakeBucket(const Context& ctx, const std::string& bucket);
  // Removes the bucket through the cache (ErrAlreadyDeleted when known to be deleted): for purges.
  Error RemoveBucket(const Context& ctx, const std::string& bucket);

  Cache& BucketCache() { return cache_; }

 private:
  Error listBucket(const Context& ctx, const ListRequest& req, const AddEntryFn& add);

  std::string name_, noun_;
  Hooks hooks_;
  std::string root_, root_bucket_, root_directory_;
  Cache cache_;
};

// The base of a bucket store's remote: Root, String, List, ListR, Mkdir and Rmdir are its
// lister's. The store fills the hooks in its constructor (lister_.SetHooks) and sets the root
// while it is made (lister_.SetRoot).
class BucketFs : public fs::Fs, public fs::ListRer {
 public:
  std::string Root() const override { return lister_.Root(); }
  std::string String() const override { return lister_.String(); }
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override { return lister_.List(ctx, dir); }
  Error ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) override {
    return lister_.ListR(ctx, dir, callback);
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return lister_.Mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return lister_.Rmdir(ctx, dir); }

  Lister& lister() { return lister_; }
  const Lister& lister() const { return lister_; }

 protected:
  BucketFs(std::string name, std::string noun) : lister_(std::move(name), std::move(noun)) {}

  Lister lister_;
};

}  // namespace zorvex::bucket

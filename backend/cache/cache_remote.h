#pragma once
// What the cache store and the cached entries reach in the cache remote they belong to.
//
// The cache remote (the `cache` backend's `Fs`) implements this interface; the store
// (persistent.h), `Object` and `Directory` (object.h, directory.h) use only what is here, so they
// can be built and tested without the remote. Tests implement it with a small fake.
//
// Thread-safety: every operation may be called from several tasks at once.
#include <chrono>
#include <memory>
#include <string>

#include "fs/dir_entries.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::backend::cache {

class Object;
class Persistent;

class CacheRemote {
 public:
  virtual ~CacheRemote() = default;

  // The remote as its entries report it from Fs().
  virtual fs::InfoPtr CacheInfo() = 0;
  // The remote's root, cleaned as a store path ("" for the top of the wrapped remote).
  virtual std::string CacheRoot() const = 0;
  // How long records stay warm (option info_age).
  virtual std::chrono::nanoseconds InfoAge() const = 0;
  // The remote's store; never empty while the remote is in use.
  virtual std::shared_ptr<Persistent> CacheStore() = 0;
  // How long a queued file rests before the uploader takes it (option tmp_wait_time).
  virtual std::chrono::nanoseconds TempWaitTime() const = 0;
  // The wrapped remote.
  virtual fs::FsPtr WrappedFs() = 0;
  // The temporary upload area's remote; empty when the remote has none.
  virtual fs::FsPtr TempUploadFs() = 0;
  // Whether a change notification named remote (a path below the root) since the last question;
  // the question clears the mark.
  virtual bool isNotifiedRemote(const std::string& remote) = 0;
  // Tells the remote that wraps this one (if it listens) that remote changed.
  virtual void notifyChangeUpstreamIfNeeded(const std::string& remote, fs::EntryType type) = 0;
  // Holds the background uploader from starting uploads until the matching ResumeUploads; calls
  // nest. Only called when the remote has a temporary upload area.
  virtual void PauseUploads() = 0;
  virtual void ResumeUploads() = 0;
  // A reading handle on object's data, positioned at 0.
  virtual Result<std::unique_ptr<io::ReadSeekCloser>> NewObjectHandle(const Context& ctx,
                                                                      const std::shared_ptr<Object>& object) = 0;
};

using CacheRemotePtr = std::shared_ptr<CacheRemote>;

// The remote path (below the root) of a store path: the store path with root and the one "/"
// after it cut off; the whole path when root is empty, "" when the path is the root itself.
std::string RemotePathOf(const std::string& root, const std::string& store_path);

}  // namespace zorvex::backend::cache

#pragma once
// Two implementations of the object interfaces that need no backend:
//
//   NewStaticObjectInfo: an ObjectInfo of fixed values, used to describe a stream being uploaded
//     (size -1 when its length is not known in advance) or generated test data;
//   MemoryObject: an object held in memory, living on the pseudo-remote MemoryFs(). A stream
//     shorter than the streaming cutoff is read into one so that the destination learns its size
//     and hashes before the upload.
//
// Thread-safety: nothing here locks. A MemoryObject is used by one transfer at a time; MemoryFs
// has no state and may be used from any thread.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/features.h"
#include "fs/types.h"

namespace zorvex::object {

using HashMap = std::map<hash::Type, std::string>;

// A description made of the given values. Fs() is info (may be empty), Remote() and String() are
// remote. When info is given and hashes is absent, the map gets one entry with the empty digest
// (meaning "not known") per member of info's Hashes. Hash answers the map's entry for the kind
// (possibly empty) and no error; with no map, an empty map or no entry, hash::ErrUnsupported().
fs::ObjectInfoPtr NewStaticObjectInfo(std::string remote, Time mod_time, int64_t size, bool storable,
                                      std::optional<HashMap> hashes, fs::InfoPtr info);

// The pseudo-remote memory objects belong to: named "memory", root "", precision 1 ns, every hash
// kind. It lists nothing, finds nothing (ErrorObjectNotFound), cannot make directories (the error
// "memoryFs: can't make directory"), and Rmdir gives ErrorDirNotFound. Put makes a MemoryObject
// from the source's Remote and ModTime and applies Update to it.
class MemoryFsType;
const std::shared_ptr<MemoryFsType>& MemoryFs();

// An object held in memory: remote path, modification time and content.
class MemoryObject final : public fs::Object {
 public:
  MemoryObject(std::string remote, Time mod_time, std::vector<std::byte> content);

  // The content itself, not a copy.
  std::vector<std::byte>& Content() { return content_; }
  const std::vector<std::byte>& Content() const { return content_; }

  // MemoryFs().
  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  Time ModTime(const Context& ctx) override;
  // The number of content bytes.
  int64_t Size() const override { return static_cast<int64_t>(content_.size()); }
  // Always true.
  bool Storable() const override { return true; }
  // The digest of the content for one kind. An unknown kind gives the error of
  // hash::NewMultiHasherTypes; hash::None gives "" and no error.
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  // Sets the modification time; never fails.
  Error SetModTime(const Context& ctx, Time t) override;
  // A reader over the content, or the part a RangeOption or SeekOption selects (each applies to
  // the whole content, so the last one decides; a selection past the end stops at the end, an
  // offset at or beyond the end selects nothing). Other mandatory options are logged at NOTICE as
  // "Unsupported mandatory option: %v". Never fails; Close does nothing.
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  // Replaces the content with the data of src from in, then sets the modification time to src's
  // (also when reading failed). A src of size 0 empties the content without reading; a negative
  // size, or one larger than the storage already reserved, reads in to its end into new storage;
  // otherwise exactly that many bytes are read into the current storage, and fewer give
  // io::ErrUnexpectedEOF() (io::ErrEOF() when none came). After a failed read the content must
  // not be relied on.
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  // Always the error "memoryObject.Remove not supported".
  Error Remove(const Context& ctx) override;

 private:
  std::string remote_;
  Time mod_time_;
  std::vector<std::byte> content_;
};

std::shared_ptr<MemoryObject> NewMemoryObject(std::string remote, Time mod_time, std::vector<std::byte> content);
// The same with the content given as text.
std::shared_ptr<MemoryObject> NewMemoryObject(std::string remote, Time mod_time, std::string_view content);

// What MemoryFsType::PutMemory gives: the new object, also when the error is set.
struct MemoryPutResult {
  std::shared_ptr<MemoryObject> object;
  Error err;
};

class MemoryFsType final : public fs::Fs {
 public:
  // A new, empty record on every call (per thread): no flags, no optional operation. Earlier
  // results of the same thread are reset.
  fs::Features* Features() override;
  hash::Set Hashes() const override { return hash::Supported; }
  std::string Name() const override { return "memory"; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::nanoseconds(1); }
  std::string Root() const override { return ""; }
  std::string String() const override { return "memory"; }

  // An empty listing and no error.
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  // The error "memoryFs: can't make directory".
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  // ErrorObjectNotFound().
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  // PutMemory, returning its object on success and its error otherwise.
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  // ErrorDirNotFound().
  Error Rmdir(const Context& ctx, const std::string& dir) override;

  // A MemoryObject with src's Remote and ModTime and no content, updated from in with the same
  // arguments; the object is returned together with Update's error.
  MemoryPutResult PutMemory(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options);
};

}  // namespace zorvex::object

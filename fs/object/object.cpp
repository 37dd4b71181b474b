/*
 * Describes objects by fixed values and keeps whole objects in a byte vector. Put goes through
 * PutMemory, which creates an empty MemoryObject and fills it with Update; Open later copies the
 * selected bytes into a reader of their own. Hash and Size are worked out from the current bytes
 * on each call, so edits made through Content() show up at once. All memory objects answer Fs()
 * with the one instance from MemoryFs(), which keeps no list of them: an object lives only as long
 * as someone holds its pointer.
 */
#include "fs/object/object.h"

#include <algorithm>

#include "fs/errors.h"
#include "fs/log.h"

namespace zorvex::object {
namespace {

class StaticObjectInfo final : public fs::ObjectInfo {
 public:
  StaticObjectInfo(std::string remote, Time mod_time, int64_t size, bool storable,
                   std::optional<HashMap> hashes, fs::InfoPtr info)
      : remote_(std::move(remote)),
        mod_time_(mod_time),
        size_(size),
        storable_(storable),
        hashes_(std::move(hashes)),
        fs_(std::move(info)) {}

  fs::InfoPtr Fs() const override { return fs_; }
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  Time ModTime(const Context&) override { return mod_time_; }
  int64_t Size() const override { return size_; }
  bool Storable() const override { return storable_; }

  // An entry holding "" counts as success, which lets callers tell "digest not known" from "kind
  // not supported". The test for an absent map must come first, because the lookup dereferences
  // the optional.
  Result<std::string> Hash(const Context&, hash::Type type) override {
    if (!hashes_ || hashes_->empty()) return hash::ErrUnsupported();
    if (auto it = hashes_->find(type); it != hashes_->end()) return it->second;
    return hash::ErrUnsupported();
  }

 private:
  std::string remote_;
  Time mod_time_;
  int64_t size_;
  bool storable_;
  std::optional<HashMap> hashes_;
  fs::InfoPtr fs_;
};

// A reader over its own copy of the selected bytes, so that later changes to the object's content
// cannot reach a reader that is still open.
class BytesReader final : public io::ReadCloser {
 public:
  explicit BytesReader(std::vector<std::byte> data) : data_(std::move(data)) {}
  // The end is reported by a separate call: the last bytes come without an error, and only the
  // next Read gives ErrEOF. With 5 bytes and a buffer of 3, the calls yield 3, 2, then 0 with
  // ErrEOF.
  io::IoResult Read(std::span<std::byte> p) override {
    if (pos_ >= data_.size()) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), data_.size() - pos_);
    std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, p.begin());
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::vector<std::byte> data_;
  size_t pos_ = 0;
};

}  // namespace

fs::ObjectInfoPtr NewStaticObjectInfo(std::string remote, Time mod_time, int64_t size, bool storable,
                                      std::optional<HashMap> hashes, fs::InfoPtr info) {
  // Only an absent map is filled in; an empty map passed by the caller stays empty and makes every
  // Hash call unsupported. The kinds are read here once, before info is moved into the new object.
  if (info != nullptr && !hashes) {
    hashes.emplace();
    for (hash::Type t : info->Hashes().Array()) hashes->emplace(t, "");
  }
  return std::make_shared<StaticObjectInfo>(std::move(remote), mod_time, size, storable, std::move(hashes),
                                            std::move(info));
}

// ---- MemoryObject ----

MemoryObject::MemoryObject(std::string remote, Time mod_time, std::vector<std::byte> content)
    : remote_(std::move(remote)), mod_time_(mod_time), content_(std::move(content)) {}

std::shared_ptr<MemoryObject> NewMemoryObject(std::string remote, Time mod_time, std::vector<std::byte> content) {
  return std::make_shared<MemoryObject>(std::move(remote), mod_time, std::move(content));
}

// Copies the text, so the caller's buffer need not outlive the call, then continues in the vector
// overload.
std::shared_ptr<MemoryObject> NewMemoryObject(std::string remote, Time mod_time, std::string_view content) {
  auto bytes = io::AsBytes(content);
  return NewMemoryObject(std::move(remote), mod_time, std::vector<std::byte>(bytes.begin(), bytes.end()));
}

fs::InfoPtr MemoryObject::Fs() const { return MemoryFs(); }

Time MemoryObject::ModTime(const Context&) { return mod_time_; }

Result<std::string> MemoryObject::Hash(const Context&, hash::Type type) {
  // The hasher is built for the single requested kind, so no other digest is computed.
  ZX_ASSIGN_OR_RETURN(auto hasher, hash::NewMultiHasherTypes(hash::Set(type)));
  ZX_RETURN_IF_ERROR(hasher->Write(content_).err);
  auto sums = hasher->Sums();
  auto it = sums.find(type);
  // hash::None leaves no entry in the sums, so a missing entry becomes "" rather than an error.
  return it == sums.end() ? std::string() : it->second;
}

Error MemoryObject::SetModTime(const Context&, Time t) {
  mod_time_ = t;
  return Error();
}

Result<fs::ReadCloserPtr> MemoryObject::Open(const Context&, const fs::OpenOptions& options) {
  const int64_t size = static_cast<int64_t>(content_.size());
  int64_t start = 0;
  int64_t end = size;  // one past the last byte selected
  // Selects from offset for limit bytes (-1: to the end), clamped to the content.
  auto select = [&](int64_t offset, int64_t limit) {
    // Clamping first keeps size - offset from going negative. Comparing limit with that difference
    // avoids computing offset + limit, which could overflow for a huge limit. With size 10, offset
    // 8 and limit 93, 93 > 2 and so end is 10.
    offset = std::clamp<int64_t>(offset, 0, size);
    start = offset;
    end = (limit < 0 || limit > size - offset) ? size : offset + limit;
  };
  const fs::OpenRange range = fs::DecodeOpenOptions(options, size, this);
  select(range.offset, range.limit);
  // Relies on select having left 0 <= start <= end <= size; otherwise the iterators would leave
  // the vector.
  return fs::ReadCloserPtr(std::make_unique<BytesReader>(
      std::vector<std::byte>(content_.begin() + start, content_.begin() + end)));
}

Error MemoryObject::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                           const fs::OpenOptions&) {
  const int64_t size = src->Size();
  Error err;
  // clear() keeps the reserved storage, so a later Update may still read in place.
  if (size == 0) {
    content_.clear();
  } else if (size < 0 || static_cast<uint64_t>(size) > content_.capacity()) {
    Result<std::string> all = io::ReadAll(in);
    if (all.ok()) {
      auto bytes = io::AsBytes(*all);
      content_.assign(bytes.begin(), bytes.end());
    } else {
      err = all.error();
    }
  } else {
    // ReadFull fills exactly the vector's current length, so the resize sets how much is read. It
    // stays within capacity and does not reallocate.
    content_.resize(static_cast<size_t>(size));
    err = io::ReadFull(in, content_).err;
  }
  mod_time_ = src->ModTime(ctx);
  return err;
}

Error MemoryObject::Remove(const Context&) { return errors::New("memoryObject.Remove not supported"); }

// ---- MemoryFs ----

const std::shared_ptr<MemoryFsType>& MemoryFs() {
  // The pointer is allocated once and never freed, so it stays valid for objects that are still
  // used while static destructors run at exit.
  static const auto* f = new std::shared_ptr<MemoryFsType>(std::make_shared<MemoryFsType>());
  return *f;
}

fs::Features* MemoryFsType::Features() {
  // Each thread has one record, so a returned pointer stays usable after the call, but the next
  // call on that thread clears what it points to.
  thread_local fs::Features record;
  record = fs::Features();
  return &record;
}

Result<fs::DirEntries> MemoryFsType::List(const Context&, const std::string&) { return fs::DirEntries(); }

Error MemoryFsType::Mkdir(const Context&, const std::string&) {
  return errors::New("memoryFs: can't make directory");
}

Result<fs::ObjectPtr> MemoryFsType::NewObject(const Context&, const std::string&) {
  return fs::ErrorObjectNotFound();
}

MemoryPutResult MemoryFsType::PutMemory(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                        const fs::OpenOptions& options) {
  // Starts without storage, so a source of non-zero size takes the read-to-the-end branch of
  // Update.
  auto o = std::make_shared<MemoryObject>(src->Remote(), src->ModTime(ctx), std::vector<std::byte>());
  Error err = o->Update(ctx, in, src, options);
  return {std::move(o), std::move(err)};
}

Result<fs::ObjectPtr> MemoryFsType::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                        const fs::OpenOptions& options) {
  MemoryPutResult r = PutMemory(ctx, in, src, options);
  // On failure the partly filled object is released with r; callers who need it use PutMemory
  // instead.
  if (r.err) return r.err;
  return fs::ObjectPtr(std::move(r.object));
}

Error MemoryFsType::Rmdir(const Context&, const std::string&) { return fs::ErrorDirNotFound(); }

}  // namespace zorvex::object

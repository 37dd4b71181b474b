/*
 * Builds a fixed in-memory table of five embedded files plus a root directory, and opens
 * independent read handles on its entries. The AssetFS constructor turns each byte array into a
 * record that the map owns, and the root record holds plain pointers to those same records. Open
 * looks up a cleaned path and picks one of three handle classes by the record's dynamic type. A
 * handle borrows its record and keeps its own position, so the table must outlive it; Assets
 * ensures that by never destroying the table.
 */
#include "cmd/serve/dlna/data/data.h"

#include <algorithm>

#include "fs/fspath/fspath.h"
#include "lib/readers/gzip.h"

namespace zorvex::cmd::serve::dlna::data {
namespace {

#include "cmd/serve/dlna/data/assets.inc"

Time At(int64_t unix_sec, int64_t nsec) { return Time::Unix(unix_sec, nsec).UTC(); }

class AssetDir final : public AssetHandle {
 public:
  explicit AssetDir(const AssetDirInfo* info) : info_(info) {}
  const FileInfo& Stat() const override { return *info_; }
  io::IoResult Read(std::span<std::byte>) override {
    return {0, Errorf("cannot Read from directory %s", info_->Name())};
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    // Rewinding sets pos_ to 0, so the next Readdir starts again from the first entry.
    if (offset == 0 && whence == io::kSeekStart) {
      pos_ = 0;
      return int64_t{0};
    }
    return Errorf("unsupported Seek in directory %s", info_->Name());
  }
  Error Close() override { return Error(); }
  Result<std::vector<const FileInfo*>> Readdir(int count) override {
    const auto& all = info_->Entries();
    // pos_ counts entries already returned, not bytes. It never passes all.size(), because n is
    // capped by left, so this unsigned subtraction cannot wrap.
    const size_t left = all.size() - pos_;
    // Only a positive count reports the end; with count <= 0 an exhausted directory gives an empty
    // list and no error.
    if (count > 0 && left == 0) return io::ErrEOF();
    size_t n = left;
    // With five entries, Readdir(2) leaves three, and a following Readdir(10) returns just those
    // three.
    if (count > 0 && static_cast<size_t>(count) < left) n = static_cast<size_t>(count);
    std::vector<const FileInfo*> out(all.begin() + static_cast<ptrdiff_t>(pos_),
                                     all.begin() + static_cast<ptrdiff_t>(pos_ + n));
    pos_ += n;
    return out;
  }

 private:
  const AssetDirInfo* info_;
  size_t pos_ = 0;
};

class AssetFile final : public AssetHandle {
 public:
  explicit AssetFile(const AssetFileInfo* info) : info_(info) {}
  const FileInfo& Stat() const override { return *info_; }
  io::IoResult Read(std::span<std::byte> p) override {
    auto c = info_->Content();
    if (pos_ < 0) return {0, errors::New("bytes.Reader.Read: negative position")};
    // This test must come before the subtraction below, which would wrap for a position past the
    // end.
    if (pos_ >= static_cast<int64_t>(c.size())) return {0, io::ErrEOF()};
    size_t n = std::min(p.size(), c.size() - static_cast<size_t>(pos_));
    std::copy_n(reinterpret_cast<const std::byte*>(c.data()) + pos_, n, p.data());
    pos_ += static_cast<int64_t>(n);
    return {n, Error()};
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    // offset counts from the base that whence selects: in a 100-byte file, -4 from the end gives
    // 96. A target past the end is accepted, and the next Read then reports EOF.
    int64_t target = offset;
    if (whence == io::kSeekCurrent) {
      target += pos_;
    } else if (whence == io::kSeekEnd) {
      target += info_->Size();
    } else if (whence != io::kSeekStart) {
      return Errorf("invalid whence value: %v", whence);
    }
    if (target < 0) return errors::New("bytes.Reader.Seek: negative position");
    pos_ = target;
    return target;
  }
  Error Close() override { return Error(); }
  Result<std::vector<const FileInfo*>> Readdir(int) override {
    return Errorf("cannot Readdir from file %s", info_->Name());
  }

 private:
  const AssetFileInfo* info_;
  int64_t pos_ = 0;
};

// Each handle has its own GzipBytes reader over the shared compressed bytes, so two handles on one
// record do not move each other's position.
class AssetCompressedFile final : public AssetHandle {
 public:
  explicit AssetCompressedFile(const AssetCompressedFileInfo* info) : info_(info), gz_(info->GzipBytes()) {}
  const FileInfo& Stat() const override { return *info_; }

  Result<int64_t> Seek(int64_t offset, int whence) override { return gz_.Seek(offset, whence); }

  // A position before the start cannot be read (rather than silently reading the start).
  io::IoResult Read(std::span<std::byte> p) override {
    // Close releases nothing and only sets closed_, so Read has to test the flag itself.
    if (closed_) return {0, errors::New("read of closed asset file")};
    return gz_.Read(p);
  }

  Error Close() override {
    if (closed_) return errors::New("close of closed asset file");
    closed_ = true;
    return Error();
  }

  Result<std::vector<const FileInfo*>> Readdir(int) override {
    return Errorf("cannot Readdir from file %s", info_->Name());
  }

 private:
  const AssetCompressedFileInfo* info_;
  readers::GzipBytes gz_;
  bool closed_ = false;
};

}  // namespace

// The static local keeps one error object for all calls, which lets errors::Is recognise it inside
// Open's path error.
Error ErrNotExist() {
  static const Error e = errors::New("file does not exist");
  return e;
}

AssetFS::AssetFS() {
  auto compressed = [&](std::string name, Time t, std::span<const unsigned char> gz) {
    // The uncompressed size is worked out once here, so Size on the record needs no decompression.
    auto info = std::make_unique<AssetCompressedFileInfo>(name, t, gz, readers::GzipBytes(gz).Size());
    // The pointer is taken before the move; moving a unique_ptr leaves the record at the same
    // address, so p stays valid in the root's list.
    const FileInfo* p = info.get();
    entries_["/" + name] = std::move(info);
    return p;
  };
  auto plain = [&](std::string name, Time t, std::span<const unsigned char> content) {
    auto info = std::make_unique<AssetFileInfo>(name, t, content);
    const FileInfo* p = info.get();
    entries_["/" + name] = std::move(info);
    return p;
  };
  // Braced initialisers run from left to right, and this order is what Readdir returns, whatever
  // the map's key order is.
  std::vector<const FileInfo*> list = {
      compressed("ConnectionManager.xml", At(1558895590, 628803626), k_ConnectionManager_xml_gz),
      compressed("ContentDirectory.xml", At(1558895593, 318736031), k_ContentDirectory_xml_gz),
      compressed("X_MS_MediaReceiverRegistrar.xml", At(1558895370, 798626046), k_X_MS_MediaReceiverRegistrar_xml_gz),
      plain("zorvex-120x120.png", At(1558895370, 798942692), k_zorvex_120x120_png),
      plain("zorvex-48x48.png", At(1558895370, 799532805), k_zorvex_48x48_png),
  };
  // The root comes last because it takes over the finished list of pointers.
  entries_["/"] = std::make_unique<AssetDirInfo>("/", At(1558895470, 658546797), std::move(list));
}

Result<std::unique_ptr<AssetHandle>> AssetFS::Open(std::string_view name) const {
  std::string clean = fspath::Clean("/" + std::string(name));
  auto it = entries_.find(clean);
  if (it == entries_.end()) return errors::NewPathError("open", clean, ErrNotExist());
  const FileInfo* info = it->second.get();
  if (auto* c = dynamic_cast<const AssetCompressedFileInfo*>(info)) {
    return std::unique_ptr<AssetHandle>(new AssetCompressedFile(c));
  }
  if (auto* d = dynamic_cast<const AssetDirInfo*>(info)) return std::unique_ptr<AssetHandle>(new AssetDir(d));
  // The static_cast holds because the constructor stores just three record types and the other two
  // were handled above. A new record type needs its own branch before this line.
  return std::unique_ptr<AssetHandle>(new AssetFile(static_cast<const AssetFileInfo*>(info)));
}

const AssetFS& Assets() {
  static const AssetFS* a = new AssetFS();
  return *a;
}

}  // namespace zorvex::cmd::serve::dlna::data

#pragma once
// The built-in files of the DLNA server: the three UPnP service descriptions and the two icons,
// compiled into the program as a small read-only file system served under "/static/".
//
//   ZX_ASSIGN_OR_RETURN(auto f, data::Assets().Open("/ContentDirectory.xml"));
//   auto text = io::ReadAll(*f);           // the uncompressed description
//
// The descriptions are stored gzip-compressed and decompressed as they are read, so a reader sees
// only the text; the icons are stored as they are. Entries and their order: "/" (a directory)
// listing ConnectionManager.xml, ContentDirectory.xml, X_MS_MediaReceiverRegistrar.xml,
// zorvex-120x120.png, zorvex-48x48.png. Sizes are those of the files in this folder.
//
// Thread-safety: Assets() is built once and only read afterwards; any number of threads may open
// and read it at once. Each Open gives an independent handle, used by one thread at a time.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::cmd::serve::dlna::data {

// "file does not exist" (compared by identity): Open's cause for a name not in the table.
Error ErrNotExist();

// What every entry record and open handle tells about its file.
class FileInfo {
 public:
  virtual ~FileInfo() = default;
  // The last path element; "/" for the root.
  virtual std::string Name() const = 0;
  // The uncompressed size for files, 0 for the directory.
  virtual int64_t Size() const = 0;
  // 0444 for files; the directory bit with 0755 for the directory (kModeDir | 0755).
  virtual uint32_t Mode() const = 0;
  virtual Time ModTime() const = 0;
  virtual bool IsDir() const = 0;
  virtual void* Sys() const { return nullptr; }
};

inline constexpr uint32_t kModeDir = 1u << 31;

class AssetDirInfo final : public FileInfo {
 public:
  AssetDirInfo(std::string name, Time mod_time, std::vector<const FileInfo*> entries)
      : name_(std::move(name)), mod_time_(mod_time), entries_(std::move(entries)) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return 0; }
  uint32_t Mode() const override { return kModeDir | 0755; }
  Time ModTime() const override { return mod_time_; }
  bool IsDir() const override { return true; }
  const std::vector<const FileInfo*>& Entries() const { return entries_; }

 private:
  std::string name_;
  Time mod_time_;
  std::vector<const FileInfo*> entries_;
};

class AssetFileInfo final : public FileInfo {
 public:
  AssetFileInfo(std::string name, Time mod_time, std::span<const unsigned char> content)
      : name_(std::move(name)), mod_time_(mod_time), content_(content) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return static_cast<int64_t>(content_.size()); }
  uint32_t Mode() const override { return 0444; }
  Time ModTime() const override { return mod_time_; }
  bool IsDir() const override { return false; }
  std::span<const unsigned char> Content() const { return content_; }
  // Marks content that gains nothing from compression (PNG images).
  void NotWorthGzipCompressing() const {}

 private:
  std::string name_;
  Time mod_time_;
  std::span<const unsigned char> content_;
};

class AssetCompressedFileInfo final : public FileInfo {
 public:
  AssetCompressedFileInfo(std::string name, Time mod_time, std::span<const unsigned char> gz, int64_t size)
      : name_(std::move(name)), mod_time_(mod_time), gz_(gz), size_(size) {}
  std::string Name() const override { return name_; }
  int64_t Size() const override { return size_; }
  uint32_t Mode() const override { return 0444; }
  Time ModTime() const override { return mod_time_; }
  bool IsDir() const override { return false; }
  // The stored gzip stream, for a handler able to send it unchanged.
  std::span<const unsigned char> GzipBytes() const { return gz_; }

 private:
  std::string name_;
  Time mod_time_;
  std::span<const unsigned char> gz_;
  int64_t size_;
};

// An open entry. Files read and seek (a compressed one decompresses lazily: a seek only records the
// position; a read after a backward seek decompresses again from the start, after a forward one it
// skips bytes). Errors:
//   Readdir of a file: "cannot Readdir from file %s" (the name);
//   Read of the directory: "cannot Read from directory %s"; Seek of the directory other than to 0
//   from the start: "unsupported Seek in directory %s";
//   Readdir(count > 0) of the directory when every entry has been returned: io::ErrEOF().
// Seek of a file returns the new position and never fails (a negative one is not refused; reads
// there give an error). Close of the directory and of a plain file never fails.
class AssetHandle : public io::ReadSeekCloser, public FileInfo {
 public:
  // The entry record itself.
  virtual const FileInfo& Stat() const = 0;
  // Up to count entries (all that remain for count <= 0), in stored order.
  virtual Result<std::vector<const FileInfo*>> Readdir(int count) = 0;

  std::string Name() const override { return Stat().Name(); }
  int64_t Size() const override { return Stat().Size(); }
  uint32_t Mode() const override { return Stat().Mode(); }
  Time ModTime() const override { return Stat().ModTime(); }
  bool IsDir() const override { return Stat().IsDir(); }
};

class AssetFS {
 public:
  AssetFS();
  // Opens "/" + name cleaned lexically (x, /x and /a/../x are the same). A name not in the table:
  // the path error "open <clean path>: file does not exist" (cause ErrNotExist()).
  Result<std::unique_ptr<AssetHandle>> Open(std::string_view name) const;

 private:
  std::map<std::string, std::unique_ptr<FileInfo>, std::less<>> entries_;
};

// The built-in files; made on first use, never destroyed.
const AssetFS& Assets();

}  // namespace zorvex::cmd::serve::dlna::data

#pragma once
// The settings of a file-system view of a remote: the Options record every VFS is made from, its
// built-in defaults DefaultOpt, the cache-mode value CacheMode, and VFSHelp, the help text of the
// commands that serve a VFS. The flags that fill the process-wide copy live in vfs/vfsflags.
//
// Thread-safety: Options and CacheMode are plain values; DefaultOpt and VFSHelp are constants.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "fs/sizesuffix.h"
#include "lib/errors/errors.h"

namespace zorvex::vfs {

// The directory bit of a file mode: the top bit, above the permission bits.
inline constexpr uint32_t ModeDir = 1u << 31;
// The permission bits of a file mode.
inline constexpr uint32_t ModePerm = 0777;

// The level of use of the disk cache. Higher levels include the lower ones, so callers compare by
// order (`opt.CacheMode >= CacheModeWrites`). A flag value ("off", "minimal", "writes", "full").
class CacheMode {
 public:
  constexpr CacheMode() = default;
  constexpr explicit CacheMode(uint8_t v) : v_(v) {}
  constexpr uint8_t value() const { return v_; }
  friend constexpr auto operator<=>(CacheMode, CacheMode) = default;

  // "off", "minimal", "writes", "full"; any other value "CacheMode(%d)".
  std::string String() const;
  // Exactly one of the four texts (letter case matters, no trimming); anything else fails with
  // "Unknown cache mode level %q" and leaves the value unchanged.
  Error Set(std::string_view text);
  // "CacheMode".
  std::string Type() const { return "CacheMode"; }

 private:
  uint8_t v_ = 0;
};

inline constexpr CacheMode CacheModeOff{0};
inline constexpr CacheMode CacheModeMinimal{1};
inline constexpr CacheMode CacheModeWrites{2};
inline constexpr CacheMode CacheModeFull{3};

// What a VFS is made from. New copies it, so a VFS never sees later changes to the record it was
// given.
struct Options {
  bool NoSeek = false;                    // read handles refuse to seek
  bool NoChecksum = false;                // hashes are not compared after a download or upload
  bool ReadOnly = false;                  // every change fails with EROFS before reaching the remote
  bool NoModTime = false;                 // modification times are neither read nor written
  std::chrono::nanoseconds DirCacheTime{};  // how long a listing (and the usage figures) stay fresh
  std::chrono::nanoseconds PollInterval{};  // handed to the remote's change notification; 0: off
  int Umask = 0;                          // bits removed from DirPerms and FilePerms by New
  uint32_t UID = 0;                       // owner reported for every node
  uint32_t GID = 0;                       // group reported for every node
  uint32_t DirPerms = 0;                  // mode reported for directories (New adds ModeDir)
  uint32_t FilePerms = 0;                 // mode reported for files
  fs::SizeSuffix ChunkSize;               // the first ranged read of a read handle
  fs::SizeSuffix ChunkSizeLimit;          // the limit the ranged reads double up to; -1: none
  vfs::CacheMode CacheMode;               // the level of use of the disk cache
  std::chrono::nanoseconds CacheMaxAge{};       // cached files unused for longer are removed
  fs::SizeSuffix CacheMaxSize;                  // the disk cache's size limit; -1: none
  std::chrono::nanoseconds CachePollInterval{};  // the disk-cache cleaner's interval; <= 0: off
};

// The built-in defaults: what New uses when it is given no options.
inline constexpr Options DefaultOpt = {
    .NoSeek = false,
    .NoChecksum = false,
    .ReadOnly = false,
    .NoModTime = false,
    .DirCacheTime = std::chrono::minutes(5),
    .PollInterval = std::chrono::minutes(1),
    .Umask = 0,
    .UID = 0xFFFFFFFFu,
    .GID = 0xFFFFFFFFu,
    .DirPerms = 0777,
    .FilePerms = 0666,
    .ChunkSize = 128 * fs::mebi,
    .ChunkSizeLimit = -1,
    .CacheMode = CacheModeOff,
    .CacheMaxAge = std::chrono::hours(1),
    .CacheMaxSize = -1,
    .CachePollInterval = std::chrono::minutes(1),
};

// The Markdown help about the directory cache, file buffering and file caching that the commands
// serving a VFS append to their long help.
extern const std::string_view VFSHelp;

}  // namespace zorvex::vfs

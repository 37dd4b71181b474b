#pragma once
// Helpers of the local backend that have no remote of their own, kept apart so the tests can
// reach them. Nothing here is part of the backend's interface.
//
// Thread-safety: the functions are pure or touch only the file system; NameMap locks itself;
// the pre-allocation state is one process-wide atomic.
#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "fs/fspath/fspath.h"
#include "fs/types.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::backend::local {

// The suffix of the link files that stand for symbolic links on remotes without them.
inline constexpr std::string_view kLinkSuffix = ".zorvexlink";
// Device number standing for "not known" (and for every device without one-file-system).
inline constexpr uint64_t kDevUnset = 0xDEADBEEFCAFEBABEULL;

// Lexical cleaning of a slash-separated path: repeated separators collapse, "." elements go, ".."
// removes the element before it (at the top of an absolute path it vanishes), a trailing
// separator goes; an empty result is ".".
std::string CleanLexical(std::string_view path);
// The cleaned absolute form of path: relative paths (the empty one included) are taken from the
// working directory; when that cannot be read, the cleaned relative path is returned.
std::string CleanPath(std::string_view path);
// Everything before the last "/" of a cleaned path: "/a/b" → "/a", "/a" → "/", "a" → ".".
std::string ParentDir(std::string_view path);

// Whether s is valid UTF-8 (no surrogates, no over-long forms).
bool ValidUTF8(std::string_view s);
// s with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Whether s holds a control character (U+0000 to U+001F, or U+007F).
bool HasControlChars(std::string_view s);

// The map from cleaned directory remotes to their names on disk (for names that were not valid
// UTF-8). Never pruned; guarded by a reader/writer lock.
class NameMap {
 public:
  // The name on disk stored for name, else name itself.
  std::string Load(const std::string& name) const;
  // Remembers that out stands for in (when they differ) and returns out.
  std::string Save(const std::string& in, const std::string& out);

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::string> m_;
};

// The system's error for the last call, as an error of operation op on path ("lstat /x: …").
Error PathErrno(std::string_view op, std::string_view path, int code);
// Whether err is (or wraps) the system's "does not exist" (ENOENT, or ENOTDIR for a path through
// a file).
bool IsNotExist(const Error& err);
// Whether err is (or wraps) a permission error (EACCES or EPERM).
bool IsPermission(const Error& err);

// The metadata of one path: lstat (follow false) or stat (follow true). Errors are path errors
// named after the call.
Result<struct stat> StatPath(const std::string& path, bool follow);
// The modification time of a stat record, in the local zone.
Time StatModTime(const struct stat& st);

// While one of these lives on a thread (a listing of one directory), StatModTime works out the
// local zone's offset once for each run of entries with the same modification second, not once
// per entry: the files of a directory mostly share their seconds, and the offset of one second is
// the same throughout one listing. Nested ones each keep their own.
class ModTimeMemo {
 public:
  ModTimeMemo() : outer_(current_) { current_ = this; }
  ~ModTimeMemo() { current_ = outer_; }
  ModTimeMemo(const ModTimeMemo&) = delete;
  ModTimeMemo& operator=(const ModTimeMemo&) = delete;

 private:
  friend Time StatModTime(const struct stat& st);
  static thread_local ModTimeMemo* current_;
  ModTimeMemo* const outer_;
  bool valid_ = false;
  int64_t sec_ = 0;
  int32_t offset_ = 0;
};

// The device number of st with one_file_system, else kDevUnset.
uint64_t ReadDevice(const struct stat& st, bool one_file_system);

// Makes path and its missing parents as directories (0777 less the umask). An existing directory
// is no error; something else in the way is ENOTDIR.
Error MkdirAll(const std::string& path);
// Removes path and everything below it, never following symbolic links. A missing path is no
// error.
Error RemoveAll(const std::string& path);
// An open file descriptor, closed when the owner goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int get() const { return fd_; }
  void Reset();

 private:
  int fd_ = -1;
};

// The message of a change refused because a symbolic link below the root leads out of it:
// "not following symlink %q out of %q: it leads to %q". Such errors are marked not to be retried.
Error OutsideRootError(const std::string& link, const std::string& root, const std::string& target);

// Opens the directory dir (a cleaned absolute path at or below root) for changes made by name
// inside it (openat, renameat, unlinkat …), so that nothing outside root is ever changed through a
// symbolic link. The root is opened as given (its own path, links included, is the user's
// choice); below it, each element is opened in turn without following links, and an element that
// is a symbolic link is followed only when the directory it leads to lies beneath the root —
// otherwise the OutsideRootError. With make, missing directories (the root included) are made
// (0777 less the umask); a file in the way is ENOTDIR as a "mkdir" path error. Without make, a
// missing element is a path error that IsNotExist recognises. The descriptor is an O_PATH one.
Result<UniqueFd> OpenDirBeneath(const std::string& root, const std::string& dir, bool make);

// One directory entry opened for a change: its directory and its name there.
struct EntryAt {
  UniqueFd dir;
  std::string name;
};
// The entry of path (a cleaned absolute path at or below root): its parent directory by
// OpenDirBeneath, and its name. The root itself is reached through its parent, opened as given
// (made with make).
Result<EntryAt> EntryBeneath(const std::string& root, const std::string& path, bool make);

// What path (a cleaned absolute path at or below root) leads to when it is read by name, under the
// rule changes follow: a symbolic link on the way, or in path's own place, is followed only to a
// place beneath root, otherwise the OutsideRootError. Gives the stat of what path leads to (a
// link's target's, never the link's own); a missing element is a path error that IsNotExist
// recognises. The root itself is taken as given.
Result<struct stat> StatBeneath(const std::string& root, const std::string& path);

// Sets the access and modification time of path to t; of the link itself (never following it)
// with nofollow. A failure is a path error named "lchtimes" (nofollow) or "chtimes".
Error SetTimes(const std::string& path, Time t, bool nofollow);

// Reserves size bytes of disk for the open file fd from offset 0 without changing its size. Sizes
// of 0 or less do nothing. The modes (keep size; keep size with hole punching) are tried in
// order; a mode the file system does not support moves the process-wide index on, so the
// process stops trying once both were refused (and that is no error). Other failures are
// returned.
Error PreAllocate(int64_t size, int fd);
// Uploads of fewer bytes than this reserve nothing.
constexpr int64_t kPreAllocateFrom = int64_t{1} << 20;
// The process-wide index of the next pre-allocation mode to try (0, 1, or 2 when given up), for
// tests.
std::atomic<int>& PreAllocateIndexForTest();

// The standard text form of a time: "2006-01-02 15:04:05.999999999 -0700 MST" (the fraction without
// trailing zeros, left out when whole; the zone abbreviation of the local zone when the offset is
// the local one, "UTC" for offset 0, else the numeric offset again).
std::string TimeString(Time t);

// The reader of an open file that tells the kernel to drop the page cache behind it, in windows
// of 32 pages, from a worker task of its own (fed through a queue of 64 ranges and joined on
// Close). The worker starts when the first window has been read; a file closed before that gets
// its one piece of advice from Close itself, so small files cost no thread. Bytes moved out of the
// file inside the kernel (io::FileSource, which the reader is) are advised as if read. Owns fd
// and closes it on Close. subject names the object in DEBUG lines. When the sequential advice fails, a plain
// file reader is returned.
// offset is where reading starts, limit how much will be read (below 1: to the end).
std::unique_ptr<io::ReadCloser> NewFadviseReadCloser(std::string subject, int fd, int64_t offset, int64_t limit);

// Reads of fewer bytes than this keep their pages in the page cache: the drop is meant for long
// sequential transfers, and small files are the ones read again soon (a server's requests).
constexpr int64_t kDropCacheFrom = int64_t{1} << 20;

// The reader of an open file of size bytes read from offset for limit bytes (below 0: to the
// end). A long read that does not keep the cache gets NewFadviseReadCloser; one that keeps it only
// the sequential advice and a plain FileReader; a short read a plain FileReader, no advice at all.
std::unique_ptr<io::ReadCloser> NewLocalFileReader(std::string subject, int fd, int64_t size, int64_t offset,
                                                   int64_t limit, bool keep_cache);

// A plain reader of an open file that owns fd and closes it on Close; it offers the file to
// writers that copy inside the kernel (io::FileSource).
class FileReader final : public io::ReadCloser, public io::FileSource {
 public:
  explicit FileReader(int fd) : fd_(fd) {}
  ~FileReader() override;
  io::IoResult Read(std::span<std::byte> p) override;
  Error Close() override;
  int SourceFd() override { return fd_; }
  Result<int64_t> BeginMove(int64_t want) override;
  void Moved(int64_t) override {}
  int fd() const { return fd_; }
  // Gives up ownership of the descriptor and returns it.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The temporary file a write goes through before it is renamed over the file it replaces has a
// name of fspath's temporary form (fspath::TempNameWith). Listings show such files like any other
// and never change them. A write tries fspath::FirstTempName first, so that it meets and clears
// away what a killed write of the same name left behind (RemoveAbandonedTemp); writes that find
// that name held by a live writer take random digits instead.
using fspath::FirstTempName;
using fspath::IsTempName;
using fspath::TempNameWith;

// Removes the temporary file name of the directory dfd when no writer holds it any more, that is
// when the process writing it ended before the file was renamed into place. Writers hold an
// exclusive flock(2) on a temporary file from just after creating it until it is renamed or
// removed, and a writer that finds its new file gone once it holds the lock (removed in the moment
// between creating and locking it) starts again under another name. Returns whether the file was
// removed. Only a writer about to use that very name calls it.
bool RemoveAbandonedTemp(int dfd, const std::string& name);
// RemoveAbandonedTemp of FirstTempName(name) in dfd, with an INFO line naming subject when it
// removed something: what a killed write of name left behind, cleared by whatever puts a new
// file under that name.
void ClearLeftOver(int dfd, const std::string& name, const std::string& subject);

// Copies made inside the kernel: the count of files written with copy_file_range(2) since the
// process started, and the call itself, which tests may replace (to make it fail, or to stop
// it from moving the bytes) and put back with the default.
std::atomic<int64_t>& KernelCopiesForTest();
using CopyRangeFn = ssize_t (*)(int fd_in, int fd_out, size_t len);
ssize_t DefaultCopyRange(int fd_in, int fd_out, size_t len);
std::atomic<CopyRangeFn>& CopyRangeForTest();

// read(2) without EINTR: the count, ErrEOF at the end of the file, or the system's error as a
// path error of "read".
io::IoResult ReadFd(int fd, std::span<std::byte> p);

}  // namespace zorvex::backend::local

/*
 * Wraps POSIX calls on paths, names, directory entries and open files, mostly reporting a failure
 * with its operation, path and errno. Lookups below a root walk down from a descriptor of that
 * root one component at a time, and a symlink is accepted only when its resolved target lies
 * inside; the entry and stat helpers build on that walk. Long reads go through a wrapper that
 * queues the ranges already read for an executor task, which advises the kernel to drop them and
 * must be finished before the descriptor is closed. A per-thread time offset and a process-wide
 * fallocate mode outlive single calls.
 */
#include "backend/local/local_internal.h"

#include "fs/fspath/fspath.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <utf8proc.h>

#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"
#include "lib/concurrency/channel.h"
#include "lib/executor/executor.h"

namespace zorvex::backend::local {

// ---- Paths ----

std::string CleanLexical(std::string_view path) { return fspath::Clean(path); }

// A relative path is joined to the working directory. The buffer starts at 4096 bytes and doubles
// while getcwd reports ERANGE; once it has passed 1 MiB, or on another error, the cleaned relative
// path is returned, or "." for an empty one.
std::string CleanPath(std::string_view path) {
  std::string cleaned = path.empty() ? std::string() : CleanLexical(path);
  if (!cleaned.empty() && cleaned.front() == '/') return cleaned;
  std::vector<char> buf(4096);
  while (::getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) return cleaned.empty() ? "." : cleaned;
    buf.resize(buf.size() * 2);
  }
  return fspath::Join(buf.data(), cleaned);
}

// Purely textual: "a/b" gives "a", "/a" gives "/", and a bare "a" gives ".". The root is its own
// parent, so a caller that climbs must stop there.
std::string ParentDir(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// ---- Names ----

namespace {

// The length of the valid UTF-8 sequence at the start of s, or 0 when it is not one.
size_t ValidSequence(std::string_view s) {
  utf8proc_int32_t cp = 0;
  // A negative result is an error code, which the return below folds into 0 together with an empty
  // input.
  const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                              static_cast<utf8proc_ssize_t>(s.size()), &cp);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

}  // namespace

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    // ASCII bytes are valid by themselves, so the library is called just for sequences that start
    // with a high byte.
    if (c < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    const size_t n = ValidSequence(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

// Each byte that starts no valid sequence becomes one U+FFFD, and scanning resumes at the very
// next byte. A lone 0xFF gives one replacement, while the cut-off pair E2 82 gives two. Valid
// input comes back unchanged.
std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s.front());
    size_t n = c < 0x80 ? 1 : ValidSequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      n = 1;
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

bool HasControlChars(std::string_view s) {
  for (char ch : s) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative
    // and pass for a control character.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// A name without an entry maps to itself, which is why Save can skip names that were not changed.
// Readers share the lock.
std::string NameMap::Load(const std::string& name) const {
  std::shared_lock<std::shared_mutex> l(mu_);
  auto it = m_.find(name);
  return it == m_.end() ? name : it->second;
}

std::string NameMap::Save(const std::string& in, const std::string& out) {
  if (in != out) {
    std::unique_lock<std::shared_mutex> l(mu_);
    // Keyed by the converted name, so that Load leads back from it to the original. If two
    // originals convert to the same name, the later one wins.
    m_[out] = in;
  }
  return out;
}

// ---- System calls ----

Error PathErrno(std::string_view op, std::string_view path, int code) {
  return errors::NewPathError(std::string(op), std::string(path), errors::Errno(code));
}

// ENOTDIR counts as well: looking up "f/x" where "f" is a plain file fails with it, and "f/x" does
// not exist then either.
bool IsNotExist(const Error& err) {
  const int code = errors::ErrnoOf(err);
  return code == ENOENT || code == ENOTDIR;
}

bool IsPermission(const Error& err) {
  const int code = errors::ErrnoOf(err);
  return code == EACCES || code == EPERM;
}

Result<struct stat> StatPath(const std::string& path, bool follow) {
  struct stat st{};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return PathErrno(follow ? "stat" : "lstat", path, errno);
  return st;
}

thread_local ModTimeMemo* ModTimeMemo::current_ = nullptr;

// Converts to local time. With a memo set for this thread, the zone offset is looked up once and
// reused as long as the following files have the same modification second; a different second
// looks it up again, so a daylight-saving change is never missed.
Time StatModTime(const struct stat& st) {
  const Time t = Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  ModTimeMemo* memo = ModTimeMemo::current_;
  if (memo == nullptr || t.IsZero()) return t.Local();
  if (!memo->valid_ || memo->sec_ != t.UnixSec()) {
    memo->sec_ = t.UnixSec();
    memo->offset_ = t.Local().Offset();
    memo->valid_ = true;
  }
  return t.In(memo->offset_);
}

uint64_t ReadDevice(const struct stat& st, bool one_file_system) {
  // With the option off every entry reports the same value, so comparing devices finds no file
  // system boundary.
  if (!one_file_system) return kDevUnset;
  return static_cast<uint64_t>(st.st_dev);
}

// Works from the top down by recursing on the parent first. An existing directory, or a symlink to
// one, is success because stat follows links; anything else existing under the name is ENOTDIR.
Error MkdirAll(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return PathErrno("mkdir", path, ENOTDIR);
  }
  const std::string parent = ParentDir(path);
  if (parent != path && parent != "." && parent != "/") ZX_RETURN_IF_ERROR(MkdirAll(parent));
  if (::mkdir(path.c_str(), 0777) != 0) {
    // Saved before the lstat below, which may overwrite errno.
    const int code = errno;
    // Made meanwhile by someone else: as good as made here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return PathErrno("mkdir", path, code);
  }
  return Error();
}

// Removes a tree depth first; a path that does not exist is success. The lstat keeps a symlink
// from being followed: the link is unlinked and its target stays.
Error RemoveAll(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Error();
    return PathErrno("lstat", path, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return PathErrno("unlink", path, errno);
    return Error();
  }
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) {
    // An unreadable empty directory can still go.
    if (::rmdir(path.c_str()) == 0) return Error();
    return PathErrno("open", path, errno);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it
  // has to be zero beforehand.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return PathErrno("readdirent", path, read_errno);
  Error first;
  // The names were collected and the directory closed first, so the recursion does not hold one
  // open descriptor per level. A failing child does not stop its siblings.
  for (const std::string& name : names) {
    Error err = RemoveAll(path + "/" + name);
    if (err && !first) first = err;
  }
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    // The child's error says why the directory is not empty, so it is preferred to the plain rmdir
    // failure. If rmdir succeeds, earlier child errors no longer matter.
    if (first) return first;
    return PathErrno("rmdir", path, errno);
  }
  return Error();
}

void UniqueFd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Error OutsideRootError(const std::string& link, const std::string& root, const std::string& target) {
  return fserrors::NoRetryError(Errorf("not following symlink %q out of %q: it leads to %q", link, root, target));
}

namespace {

// Where an open directory is, with every link resolved: from /proc, else by resolving the path it
// was opened by.
std::string ResolvedPath(int fd, const std::string& opened_as) {
  char buf[PATH_MAX + 1];
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  // readlink adds no terminating zero, so the string is built from the returned length.
  const ssize_t n = ::readlink(proc.c_str(), buf, PATH_MAX);
  if (n > 0 && buf[0] == '/') return std::string(buf, static_cast<size_t>(n));
  char* real = ::realpath(opened_as.c_str(), nullptr);
  if (real == nullptr) return std::string();
  std::string out(real);
  std::free(real);
  return out;
}

// A textual test on resolved or cleaned paths. The slash check keeps "/database" from counting as
// inside "/data". An empty path, which is how ResolvedPath reports failure, is never beneath
// anything, so an unresolvable target is refused.
bool IsBeneath(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty()) return false;
  if (root == "/" || path == root) return true;
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

}  // namespace

// Opens dir by walking from root, for example "/data/a/b" below "/data" as "a" and then "b", each
// relative to the descriptor reached before. A directory renamed during the walk therefore cannot
// redirect the remaining steps. With make set, missing directories are created, the root included.
// The result is an O_PATH descriptor, good for the *at calls but not for reading.
Result<UniqueFd> OpenDirBeneath(const std::string& root, const std::string& dir, bool make) {
  if (!IsBeneath(dir, root)) return fserrors::NoRetryError(Errorf("%q is not inside %q", dir, root));
  UniqueFd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0 && errno == ENOENT && make) {
    ZX_RETURN_IF_ERROR(MkdirAll(root));
    top = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (top.get() < 0) return PathErrno(make ? "mkdir" : "open", root, errno);
  const char* const op = make ? "mkdir" : "open";
  UniqueFd cur;           // the directory reached below the root; none while at the root
  std::string root_real;  // where the root is, worked out at the first link met
  std::string at = root;
  std::string_view rest = std::string_view(dir).substr(root.size());
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const size_t end = rest.find('/');
    const std::string name(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    if (name.empty()) continue;
    at = at == "/" ? "/" + name : at + "/" + name;
    // Points at the descriptor of the level above, which cur keeps open until the next level has
    // been opened and moved in.
    const int here = cur.get() >= 0 ? cur.get() : top.get();
    for (int tries = 0;; ++tries) {
      // O_NOFOLLOW together with O_DIRECTORY makes a symlink fail with ENOTDIR, just as a plain
      // file does; the fstatat below tells the two apart.
      UniqueFd next(::openat(here, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() >= 0) {
        cur = std::move(next);
        break;
      }
      const int code = errno;
      // After mkdirat the open is tried again, since another process may create or remove the
      // directory in between. Three rounds are allowed, then ENOENT is returned.
      if (code == ENOENT && make && tries < 3) {
        if (::mkdirat(here, name.c_str(), 0777) != 0 && errno != EEXIST) return PathErrno("mkdir", at, errno);
        continue;
      }
      if (code != ENOTDIR) return PathErrno(op, at, code);
      struct stat st{};
      if (::fstatat(here, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return PathErrno(op, at, errno);
      if (!S_ISLNK(st.st_mode)) return PathErrno(op, at, ENOTDIR);
      // A link: followed only to a directory inside the root.
      UniqueFd followed(::openat(here, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (followed.get() < 0) return PathErrno(op, at, errno);
      if (root_real.empty()) root_real = ResolvedPath(top.get(), root);
      const std::string target = ResolvedPath(followed.get(), at);
      // Both sides are resolved, so a root that is itself reached through a link still compares
      // correctly. The descriptor that was checked is the one kept, so changing the link
      // afterwards has no effect on this walk.
      if (!IsBeneath(target, root_real)) return OutsideRootError(at, root, target.empty() ? "?" : target);
      cur = std::move(followed);
      break;
    }
  }
  if (cur.get() >= 0) return cur;
  return top;
}

// Splits path into an open parent directory and a last name that has not been looked up, so the
// caller decides whether to follow it. A path ending in a slash has no last name and gives EINVAL.
Result<EntryAt> EntryBeneath(const std::string& root, const std::string& path, bool make) {
  const std::string parent = ParentDir(path);
  const size_t slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return PathErrno("open", path, EINVAL);
  // The root's own parent lies outside the root, so the beneath check would refuse it; it is
  // opened directly instead.
  if (path == root) {
    if (make) ZX_RETURN_IF_ERROR(MkdirAll(parent));
    UniqueFd fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return PathErrno(make ? "mkdir" : "open", parent, errno);
    return EntryAt{std::move(fd), std::move(name)};
  }
  ZX_ASSIGN_OR_RETURN(UniqueFd fd, OpenDirBeneath(root, parent, make));
  return EntryAt{std::move(fd), std::move(name)};
}

// Stats the target of a link, but just when that target is inside the root. The root itself may be
// a link to anywhere and is simply followed.
Result<struct stat> StatBeneath(const std::string& root, const std::string& path) {
  struct stat st{};
  if (path == root) {
    if (::stat(root.c_str(), &st) != 0) return PathErrno("stat", root, errno);
    return st;
  }
  ZX_ASSIGN_OR_RETURN(EntryAt entry, EntryBeneath(root, path, false));
  if (::fstatat(entry.dir.get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return PathErrno("lstat", path, errno);
  if (!S_ISLNK(st.st_mode)) return st;
  // The target is pinned by an O_PATH descriptor, which needs no read permission and does not
  // block on a FIFO. Its location and its stat are then taken from the same object.
  UniqueFd target(::openat(entry.dir.get(), entry.name.c_str(), O_PATH | O_CLOEXEC));
  if (target.get() < 0) return PathErrno("stat", path, errno);
  UniqueFd top(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return PathErrno("open", root, errno);
  const std::string root_real = ResolvedPath(top.get(), root);
  const std::string where = ResolvedPath(target.get(), path);
  if (!IsBeneath(where, root_real)) return OutsideRootError(path, root, where.empty() ? "?" : where);
  if (::fstat(target.get(), &st) != 0) return PathErrno("stat", path, errno);
  return st;
}

Error SetTimes(const std::string& path, Time t, bool nofollow) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(t.UnixSec());
  ts[0].tv_nsec = t.Nanosecond();
  // Access and modification time are set to the same value.
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, nofollow ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    return PathErrno(nofollow ? "lchtimes" : "chtimes", path, errno);
  }
  return Error();
}

// ---- Pre-allocation ----

std::atomic<int>& PreAllocateIndexForTest() {
  // Allocated once and never freed, so it stays usable while other statics are being destroyed.
  static std::atomic<int>* index = new std::atomic<int>(0);
  return *index;
}

// Tries the fallocate modes from the shared index on. A mode the file system does not support
// moves the index forward for the whole process, so later files skip it. When none is left the
// result is success, as the file can be written without it; other errors, such as a full disk, are
// returned. A size of zero or less returns early because fallocate rejects it.
Error PreAllocate(int64_t size, int fd) {
  if (size <= 0) return Error();
  // Keep the size; then keep the size and punch holes.
  static constexpr int kModes[] = {FALLOC_FL_KEEP_SIZE, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE};
  constexpr int kCount = static_cast<int>(std::size(kModes));
  std::atomic<int>& shared = PreAllocateIndexForTest();
  int index = shared.load();
  while (index < kCount) {
    if (::fallocate(fd, kModes[index], 0, static_cast<off_t>(size)) == 0) return Error();
    const int code = errno;
    if (code != EOPNOTSUPP) return errors::Errno(code);
    ++index;
    shared.store(index);
    fs::Debugf(nullptr, "preAllocate: got error on fallocate, trying combination %d/%d: %v", index, kCount,
               errors::Errno(code));
  }
  return Error();
}

// ---- Time text ----

std::string TimeString(Time t) {
  std::string out = t.Format("%Y-%m-%d %H:%M:%S");
  // Trailing zeros are cut: 500000000 ns prints as ".5", and a whole second has no fraction at
  // all.
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", ns);
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  const int32_t offset = t.Offset();
  const int32_t abs = offset < 0 ? -offset : offset;
  char zone[16];
  // The sign is taken apart from the digits, so an offset of -12600 seconds has abs 12600 and
  // prints as "-0330".
  std::snprintf(zone, sizeof zone, "%c%02d%02d", offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  out += ' ';
  out += zone;
  out += ' ';
  std::string abbrev;
  const time_t sec = static_cast<time_t>(t.UnixSec());
  struct tm tm{};
  // The system's zone name is used only if the local offset at that instant equals the one in t.
  // Otherwise a zero offset is called "UTC" and any other repeats its digits.
  if (::localtime_r(&sec, &tm) != nullptr && tm.tm_gmtoff == offset && tm.tm_zone != nullptr) abbrev = tm.tm_zone;
  if (abbrev.empty()) abbrev = offset == 0 ? "UTC" : zone;
  out += abbrev;
  return out;
}

// ---- Reading files ----

io::IoResult ReadFd(int fd, std::span<std::byte> p) {
  // A zero-length read returns 0, which the loop below would report as the end of the file.
  if (p.empty()) return {0, Error()};
  for (;;) {
    const ssize_t n = ::read(fd, p.data(), p.size());
    if (n > 0) return {static_cast<size_t>(n), Error()};
    if (n == 0) return {0, io::ErrEOF()};
    if (errno == EINTR) continue;
    return {0, PathErrno("read", "fd " + std::to_string(fd), errno)};
  }
}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

io::IoResult FileReader::Read(std::span<std::byte> p) {
  if (fd_ < 0) return {0, errors::New("read of a closed file")};
  return ReadFd(fd_, p);
}

Result<int64_t> FileReader::BeginMove(int64_t want) {
  if (fd_ < 0) return errors::New("read of a closed file");
  return want;
}

// The descriptor is forgotten before close is called, so neither a second Close nor the destructor
// can close a number that may since belong to another file, even when this close fails.
Error FileReader::Close() {
  if (fd_ < 0) return errors::New("close of a closed file");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return PathErrno("close", "fd " + std::to_string(fd), errno);
  return Error();
}

namespace {

struct OffsetLength {
  int64_t offset = 0;
  int64_t length = 0;
};

constexpr size_t kFadviseQueue = 64;
constexpr int64_t kFadviseWindowPages = 32;

int64_t PageSize() {
  static const int64_t size = [] {
    const long n = ::sysconf(_SC_PAGESIZE);
    return n > 0 ? static_cast<int64_t>(n) : int64_t{4096};
  }();
  return size;
}

// The cache advice of one open file: the reading task queues the ranges it has passed, the worker
// tells the kernel they are no longer needed, off the reading path.
class FadviseReadCloser final : public io::ReadCloser, public io::FileSource {
 public:
  // Both positions start at offset. Bytes from last_pos_ up to cur_pos_ have been read but not yet
  // released; the window is 32 pages, which is 131072 bytes with 4096-byte pages.
  FadviseReadCloser(std::string subject, int fd, int64_t offset)
      : subject_(std::move(subject)),
        file_(fd),
        last_pos_(offset),
        cur_pos_(offset),
        window_(kFadviseWindowPages * PageSize()),
        queue_(kFadviseQueue) {}

  ~FadviseReadCloser() override {
    if (!closed_) Close().Ignore();
  }

  // Advises sequential reading; false (after stopping the worker) when the kernel refuses.
  bool Sequential(int64_t limit) {
    const int rc = ::posix_fadvise(file_.fd(), cur_pos_, limit < 1 ? 0 : limit, POSIX_FADV_SEQUENTIAL);
    if (rc == 0) return true;
    fs::Debugf(subject_, "fadvise sequential failed on file descriptor %d: %s", file_.fd(),
               errors::Errno(rc).Message());
    StopWorker();
    return false;
  }

  // Hands the file over (the worker must have stopped).
  int ReleaseFd() {
    // Marks the object closed so that the destructor leaves the descriptor to its new owner.
    closed_ = true;
    return file_.Release();
  }

  io::IoResult Read(std::span<std::byte> p) override {
    io::IoResult r = file_.Read(p);
    Passed(static_cast<int64_t>(r.n));
    return r;
  }

  int SourceFd() override { return file_.SourceFd(); }
  Result<int64_t> BeginMove(int64_t want) override { return file_.BeginMove(want); }
  // Bytes moved straight from the descriptor bypass Read, so they are counted here to keep the
  // position right.
  void Moved(int64_t n) override { Passed(n); }

  Error Close() override {
    if (closed_) return errors::New("close of a closed file");
    closed_ = true;
    // Length 0 reaches to the end of the file. A file read in less than one window never started
    // the worker: its one range is released here, which costs less than a thread.
    const OffsetLength rest{last_pos_, cur_pos_ - last_pos_};
    last_pos_ = cur_pos_;
    if (worker_) {
      // The last range has to be sent before StopWorker closes the queue. The file is closed only
      // after the worker has finished, since its advice would otherwise go to a closed or reused
      // descriptor.
      if (!queue_.TrySend(rest)) DontNeed(rest);
      StopWorker();
    } else {
      DontNeed(rest);
    }
    return file_.Close();
  }

 private:
  // The reading position moved on by n bytes: every full window behind it goes to the worker.
  void Passed(int64_t n) {
    cur_pos_ += n;
    // With a window of 131072, two reads of 100000 bytes from offset 0 release nothing after the
    // first and the whole range of 200000 after the second.
    if (cur_pos_ >= last_pos_ + window_) {
      Release(OffsetLength{last_pos_, cur_pos_ - last_pos_});
      last_pos_ = cur_pos_;
    }
  }

  void DontNeed(const OffsetLength& r) {
    const int rc = ::posix_fadvise(file_.fd(), r.offset, r.length, POSIX_FADV_DONTNEED);
    if (rc != 0) {
      fs::Debugf(subject_, "fadvise dontneed failed on file descriptor %d: %s", file_.fd(),
                 errors::Errno(rc).Message());
    }
  }

  // Hands a range passed by the reads to the worker, an executor task started with the first one,
  // so that the many small files of a tree never pay for a task. Without a thread to spare, or while
  // the worker is behind, the advice is given on the reading task.
  void Release(const OffsetLength& r) {
    if (!worker_ && !no_worker_) {
      auto w = std::make_shared<Worker>();
      // The task shares ownership of w but only borrows this. If it was given up before it
      // started, it returns without touching the reader, which may be gone by then.
      Error err = Executor::Default().Submit([this, w] {
        {
          std::lock_guard<std::mutex> l(w->mu);
          if (w->given_up) return;
          w->started = true;
        }
        Work();
        std::lock_guard<std::mutex> l(w->mu);
        w->done = true;
        w->cv.notify_all();
      });
      if (err) {
        // Remembered, so a refused task is not submitted again for every window of the same file.
        no_worker_ = true;
      } else {
        worker_ = std::move(w);
      }
    }
    if (no_worker_ || !queue_.TrySend(r)) DontNeed(r);
  }

  void Work() {
    while (std::optional<OffsetLength> r = queue_.Recv()) DontNeed(*r);
  }

  // Waits for the worker; one that has not started yet (the executor at its cap) is given up and
  // its ranges released here, so that a reader never waits for a thread.
  void StopWorker() {
    queue_.Close();
    if (!worker_) return;
    std::unique_lock<std::mutex> l(worker_->mu);
    // Decided under the mutex the task also takes, so exactly one side drains the queue: a task
    // that has set started is waited for, and one that comes later sees given_up.
    if (!worker_->started) {
      worker_->given_up = true;
      l.unlock();
      Work();
      return;
    }
    worker_->cv.wait(l, [&] { return worker_->done; });
  }

  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false;
    bool given_up = false;
    bool done = false;
  };

  const std::string subject_;
  FileReader file_;
  int64_t last_pos_;
  int64_t cur_pos_;
  const int64_t window_;
  Channel<OffsetLength> queue_;
  std::shared_ptr<Worker> worker_;  // set once the worker task was handed to the executor
  bool no_worker_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<io::ReadCloser> NewFadviseReadCloser(std::string subject, int fd, int64_t offset, int64_t limit) {
  auto f = std::make_unique<FadviseReadCloser>(std::move(subject), fd, offset);
  // The file continues in a plain reader at the same position, so a refusal costs the cache advice
  // and not the read.
  if (!f->Sequential(limit)) return std::make_unique<FileReader>(f->ReleaseFd());
  return f;
}

std::unique_ptr<io::ReadCloser> NewLocalFileReader(std::string subject, int fd, int64_t size, int64_t offset,
                                                   int64_t limit, bool keep_cache) {
  // The span is what can really be read: size 1000, offset 800 and limit 500 leave 200. A negative
  // limit means up to the end. Spans below kDropCacheFrom get a plain reader with no advice at
  // all.
  const int64_t left = std::max<int64_t>(size - std::max<int64_t>(offset, 0), 0);
  const int64_t span = limit >= 0 ? std::min(limit, left) : left;
  if (span < kDropCacheFrom) return std::make_unique<FileReader>(fd);
  if (!keep_cache) return NewFadviseReadCloser(std::move(subject), fd, offset, limit);
  if (const int rc = ::posix_fadvise(fd, offset, limit < 1 ? 0 : limit, POSIX_FADV_SEQUENTIAL); rc != 0) {
    fs::Debugf(subject, "fadvise sequential failed on file descriptor %d: %s", fd, errors::Errno(rc).Message());
  }
  return std::make_unique<FileReader>(fd);
}

bool RemoveAbandonedTemp(int dfd, const std::string& name) {
  // O_NONBLOCK keeps the open from hanging on a FIFO of that name, and O_NOFOLLOW refuses a
  // symlink.
  const int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat by_fd{}, by_name{};
  // The lock attempt fails at once if another open file holds a lock, and the file is then left
  // alone. Only regular files are removed.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &by_fd) == 0 && S_ISREG(by_fd.st_mode)) {
    // Still the same file under that name (its writer may have renamed it into place meanwhile).
    const bool same = ::fstatat(dfd, name.c_str(), &by_name, AT_SYMLINK_NOFOLLOW) == 0 &&
                      by_name.st_dev == by_fd.st_dev && by_name.st_ino == by_fd.st_ino;
    if (same) removed = ::unlinkat(dfd, name.c_str(), 0) == 0;
  }
  ::close(fd);
  return removed;
}

}  // namespace zorvex::backend::local

namespace zorvex::backend::local {

// Looks at just the first temporary name for this entry. Nothing is logged or reported when no
// file was removed.
void ClearLeftOver(int dfd, const std::string& name, const std::string& subject) {
  const std::string temp = FirstTempName(name);
  if (RemoveAbandonedTemp(dfd, temp)) {
    fs::Infof(subject, "Removed %q left behind by an interrupted transfer", temp);
  }
}

}  // namespace zorvex::backend::local

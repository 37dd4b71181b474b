/*
 * Finds, loads and saves the ini configuration and answers lookups in it from one document shared
 * by the whole process. Init must set the paths first; the document is then loaded by whichever
 * accessor needs it first, decrypting the file where it starts with the encryption marker. Changes
 * go to the document in memory, and a save takes a lock file, reads the file again, applies the
 * difference between the document and the last known file contents, and renames a finished
 * temporary copy over the old file. Functions ending in Locked need the state's mu held, and the
 * file lock is taken inside it.
 */
#include "fs/config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "fs/config/config_internal.h"
#include "fs/config/rc.h"
#include "fs/config_info.h"
#include "fs/env.h"
#include "fs/log.h"
#include "lib/random/random.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"

// Walked by FileSections, which looks for variables by pattern and so can't ask for them by name.
extern char** environ;

namespace zorvex::config {

// Defined in crypt.cpp.
std::optional<std::string> openBox(std::string_view data, std::string_view key);
void readKeyFile(std::string_view path);
void wipe(std::string& s);

namespace {

namespace stdfs = std::filesystem;

// A line equal to this says that everything after it is encrypted. The shorter prefix below
// catches other versions: "ZORVEX_ENCRYPT_V1:" gives an error instead of being parsed as ini text.
constexpr std::string_view kEncryptionMarker = "ZORVEX_ENCRYPT_V0:";
constexpr std::string_view kEncryptionPrefix = "ZORVEX_ENCRYPT_V";
// Names a file to take the key from. Decrypt uses it ahead of a key in memory and unsets the
// variable once the file has been read.
constexpr const char* kKeyFileEnv = "_ZORVEX_CONFIG_KEY_FILE";

// State shared by the whole process. mu is the outer lock, held through file access and password
// prompts; path_mu and doc_mu are held just long enough to copy or replace a value, so a lookup in
// a loaded document doesn't wait for a save.
struct State {
  std::mutex path_mu;  // config_path, cache_dir
  std::string config_path;
  std::string cache_dir;

  // Serialises loading, SetValueAndSave and saving; never taken while doc_mu is held.
  std::mutex mu;
  // Covers the pointer, not what the document contains: callers go on using the document after the
  // lock is released.
  std::mutex doc_mu;  // doc
  std::shared_ptr<ini::File> doc;
  // Under mu: the document as this process last read or wrote the file. What the document in
  // memory holds beyond it is this process's change, which a save applies to the file as it is
  // then.
  std::shared_ptr<const ini::File> base;
  // Under mu: the key the file was last read or written with (empty: plain), so that the file can
  // be read again after the password was changed in memory.
  std::string disk_key;
  // Keeps the limiters from being started again when the configuration is loaded a second time.
  std::once_flag limiters_once;
};

// Allocated once and never freed, so it can still be used while static objects are being
// destroyed.
State& S() {
  static State* s = new State();
  return *s;
}

// Hands out a shared pointer, so the caller's document stays alive even if SetDoc replaces it
// meanwhile.
std::shared_ptr<ini::File> CurrentDoc() {
  std::lock_guard<std::mutex> l(S().doc_mu);
  return S().doc;
}

void SetDoc(std::shared_ptr<ini::File> doc) {
  std::lock_guard<std::mutex> l(S().doc_mu);
  S().doc = std::move(doc);
}

// Keeps an unset variable apart from one set to the empty string, which counts as set in FileGet
// and for ZORVEX_CONFIG. The value is copied because a later change of the environment may
// invalidate the pointer.
std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string NonEmptyEnv(const char* name) { return Getenv(name).value_or(""); }

std::string Join(std::string_view a, std::string_view b) {
  return (stdfs::path(a) / stdfs::path(b)).lexically_normal().string();
}

// Follows symbolic links, and takes every failure as absence, also a directory on the way that may
// not be searched.
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Keeps the errno inside the error, where readConfigText finds it again to tell a missing file
// from one that can't be read. Callers that close a descriptor first save errno, since close may
// change it.
Error PathErr(std::string op, std::string path, int code) {
  return errors::NewPathError(std::move(op), std::move(path), errors::Errno(code));
}

// mkdir -p with the given mode for every level that is missing.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return PathErr("mkdir", dir, ENOTDIR);
  }
  stdfs::path p(dir);
  // Works from the deepest level up: if only /a exists, /a/b/c first calls itself for /a/b, which
  // finds /a and is created, and then c is made. The root is its own parent, so the second test
  // ends the recursion.
  if (p.has_parent_path() && p.parent_path() != p) {
    ZX_RETURN_IF_ERROR(MkdirAll(p.parent_path().string(), mode));
  }
  // Another process may create the same directory after the stat above, so an existing one is no
  // failure.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return PathErr("mkdir", dir, errno);
  return {};
}

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErr("open", path, errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathErr("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  // write may take fewer bytes than it was given. The part taken is dropped from the view and the
  // loop goes on with the rest.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathErr("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---- Loading ----

void SetDiskKey(std::string key) {
  // Has to come before the assignment, which gives up the old key's buffer.
  wipe(S().disk_key);
  S().disk_key = std::move(key);
}

// A missing file is a normal start and gives an empty document, while any other error goes to
// Fatalf. The lines after it count on a document being set, so they rely on Fatalf not returning.
void LoadConfigLocked() {
  Result<ini::File> r = loadConfigFile();
  if (!r.ok()) {
    if (r.error() == ErrorConfigFileNotFound()) {
      fs::Logf(nullptr, "Config file %q not found - using defaults", ConfigPath());
      SetDoc(std::make_shared<ini::File>());
    } else {
      stdlog::Fatalf("Failed to load config file %q: %v", ConfigPath(), r.error());
    }
  } else {
    fs::Debugf(nullptr, "Using config file from %q", ConfigPath());
    SetDoc(std::make_shared<ini::File>(std::move(r).value()));
  }
  // A copy, not the same pointer: the document is changed in place later, and a base that changed
  // with it would make applyChanges find no difference and the save would lose the change.
  S().base = std::make_shared<const ini::File>(*CurrentDoc());
  // Read only after loading, because Decrypt may have obtained the key on the way.
  SetDiskKey(configKey());
  std::call_once(S().limiters_once, startLimiters);
}

// Needs mu held. The check comes first because another thread may have loaded the document while
// this one waited for the lock.
std::shared_ptr<ini::File> DocLocked() {
  if (auto doc = CurrentDoc()) return doc;
  LoadConfigLocked();
  return CurrentDoc();
}

Result<ini::File> Decrypt(std::string_view rest) {
  Result<std::string> decoded = base64Decode(rest);
  if (!decoded.ok()) return errors::Wrap(decoded.error(), "failed to load base64 encoded data");
  if (decoded->size() < 40) return errors::New("Configuration data too short");
  // Repeats until a key opens the data. The key file is tried first, then the key in memory, then
  // a prompt. A key that fails is cleared at the bottom, so the next pass asks again or, where
  // asking is not allowed, returns the error.
  for (;;) {
    if (std::string key_file = NonEmptyEnv(kKeyFileEnv); !key_file.empty()) {
      readKeyFile(key_file);
      // The file is gone now; later loads of this process use the key in memory.
      ::unsetenv(kKeyFileEnv);
    } else if (!hasConfigKey()) {
      if (!fs::GetConfig()->AskPassword) {
        return errors::New(
            "unable to decrypt configuration and not allowed to ask for password - set "
            "ZORVEX_CONFIG_PASS to your configuration password");
      }
      getConfigPassword("Enter configuration password:");
    }
    if (std::optional<std::string> plain = openBox(*decoded, configKey())) {
      // The key was right once the data opens, so a parse error is returned as it is and doesn't
      // lead to another password prompt.
      Result<ini::File> doc = ini::File::Parse(*plain);
      wipe(*plain);
      return doc;
    }
    fs::Errorf(nullptr, "Couldn't decrypt configuration, most likely wrong password.");
    clearConfigKey();
  }
}

// ---- Saving ----

// The file's temporary copies while it is saved: "." + name + "." + 16 hex digits + ".tmp" in its
// directory. Saves run one at a time under the file lock, so one found while the lock is held is
// left over from a save that was killed.
constexpr std::string_view kTempSuffix = ".tmp";

bool IsTempName(std::string_view entry, std::string_view name) {
  if (!entry.starts_with(".") || !entry.ends_with(kTempSuffix)) return false;
  entry.remove_prefix(1);
  entry.remove_suffix(kTempSuffix.size());
  // For "zorvex.conf", 11 characters long, the trimmed entry must have 28: the name, a dot and 16
  // digits. The length is compared before the character after the name is looked at, so that index
  // exists.
  if (!entry.starts_with(name) || entry.size() != name.size() + 17 || entry[name.size()] != '.') return false;
  return entry.substr(name.size() + 1).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Deletes the temporary file on every way out of a save attempt.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // After a successful rename nothing is left under this path, so ENOENT is the normal case there
  // and isn't logged.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      fs::Errorf(nullptr, "Failed to remove temp config file: %v", PathErr("remove", path_, errno));
    }
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  Error Close() {
    int fd = fd_;
    // Cleared before the call, so the destructor doesn't close the number again even if close
    // fails; by then it could belong to a file another thread opened.
    fd_ = -1;
    if (::close(fd) != 0) return PathErr("close", path_, errno);
    return {};
  }

 private:
  int fd_;
  std::string path_;
};

Result<std::unique_ptr<TempFile>> CreateTemp(const std::string& dir, const std::string& name) {
  static constexpr char kHex[] = "0123456789abcdef";
  int last_errno = EEXIST;
  for (int i = 0; i < 10000; i++) {
    std::string tag;
    for (int d = 0; d < 16; d++) tag += kHex[random::Intn(16)];
    std::string path = Join(dir, "." + name + "." + tag + std::string(kTempSuffix));
    // O_EXCL makes the open fail if the name is taken, so an existing file is never written to.
    // Mode 0600 applies from the moment of creation, before the first byte is in it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::make_unique<TempFile>(fd, std::move(path));
    last_errno = errno;
    // Only a taken name is worth another try. Other errors, such as a directory without write
    // permission, would come back for each new name.
    if (errno != EEXIST) {
      return Errorf("Failed to create temp file for new config: %v", PathErr("open", path, errno));
    }
  }
  return Errorf("Failed to create temp file for new config: %v",
                PathErr("open", Join(dir, "." + name + ".*" + std::string(kTempSuffix)), last_errno));
}

// Makes the rename itself last through a crash, as the new name is stored in the directory and not
// in the file. A failure is ignored: the new file is already in place.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// The lock every saving process takes on "<file>.lock" beside the file (the lock file itself is
// never removed: removing it would let two processes lock different files of the same name).
class FileLock {
 public:
  // Waits without a time limit until the lock is free. O_CLOEXEC keeps the descriptor out of
  // programs this process starts, which would otherwise go on holding the lock.
  static Result<std::unique_ptr<FileLock>> Take(const std::string& path) {
    const std::string lock_path = path + ".lock";
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Errorf("Failed to lock config file: %v", PathErr("open", lock_path, errno));
    while (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return Errorf("Failed to lock config file: %v", PathErr("flock", lock_path, e));
    }
    return std::unique_ptr<FileLock>(new FileLock(fd));
  }
  ~FileLock() { ::close(fd_); }  // closing releases the lock
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

// Removes the temporary copies of earlier saves that never finished. Only called under the lock.
void RemoveLeftovers(const std::string& dir, const std::string& name) {
  // With an error code in place of exceptions, a directory that can't be listed ends the loop
  // quietly and the save goes on.
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!IsTempName(entry, name)) continue;
    const std::string path = it->path().string();
    if (::unlink(path.c_str()) == 0) {
      fs::Debugf(nullptr, "Removed temp config file left by an interrupted save: %q", path);
    } else if (errno != ENOENT) {
      fs::Errorf(nullptr, "Failed to remove temp config file: %v", PathErr("remove", path, errno));
    }
  }
}

// The file as it is now, for applying a change to it: decrypted with the key in force or with the
// one it was last read or written with; never asks for a password.
Result<ini::File> ReadForSaveLocked() {
  // Stands in for Decrypt, which could prompt and would keep other processes waiting on the file
  // lock meanwhile. A key that fails here is not cleared. SaveAttemptLocked answers an error by
  // writing its own copy, SetValueAndSave by giving up.
  return readConfigText(ConfigPath(), [](std::string_view rest) -> Result<ini::File> {
    Result<std::string> decoded = base64Decode(rest);
    if (!decoded.ok()) return errors::Wrap(decoded.error(), "failed to load base64 encoded data");
    // After a password change from A to B the file is still encrypted with A: configKey() gives B,
    // which fails, and disk_key gives A, which opens it.
    for (const std::string& key : {configKey(), S().disk_key}) {
      if (key.empty()) continue;
      if (std::optional<std::string> plain = openBox(*decoded, key)) {
        Result<ini::File> doc = ini::File::Parse(*plain);
        wipe(*plain);
        return doc;
      }
    }
    return errors::New("couldn't decrypt configuration with the password in use");
  });
}

// Writes doc as the file: a temporary copy in the same directory, synced, given the old file's
// permissions and group, then renamed over the file.
Error WriteDocLocked(const ini::File& doc, const std::string& path, const std::string& dir, const std::string& name) {
  // Placed in the target's own directory because a rename can't cross file systems. From here on
  // each early return removes the temporary file through its destructor.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<TempFile> tmp, CreateTemp(dir, name));

  Result<std::string> text = doc.Serialize();
  if (!text.ok()) return Errorf("Failed to save config file: %v", text.error());
  std::string data;
  std::string key = configKey();
  if (key.empty()) {
    data = std::move(*text);
  } else {
    std::string nonce(24, '\0');
    io::IoResult got = random::SecureReader().Read(std::as_writable_bytes(std::span(nonce)));
    // A new random nonce belongs to each save. A short read fails the save, as the rest of the
    // string would still be zero bytes.
    if (got.err || got.n != nonce.size()) {
      wipe(*text);
      wipe(key);
      return Errorf("nonce short read: %d", got.err ? 0 : got.n);
    }
    data = encryptConfig(*text, key, nonce);
    wipe(*text);
  }
  Error err = WriteAll(tmp->fd(), data, tmp->path());
  wipe(data);
  // Has to precede the rename: otherwise a crash could leave the final name pointing at a file
  // whose contents never reached the disk.
  if (!err && ::fsync(tmp->fd()) != 0) err = PathErr("sync", tmp->path(), errno);
  if (err) {
    wipe(key);
    return Errorf("Failed to write temp config file: %v", err);
  }
  // Closed explicitly because close can still report a failed write, and the old file must not be
  // replaced after one.
  if (Error err = tmp->Close()) {
    wipe(key);
    return Errorf("Failed to close config file: %v", err);
  }

  struct stat st;
  const bool have_old = ::stat(path.c_str(), &st) == 0;
  mode_t mode = 0600;
  if (!have_old) {
    fs::Debugf(nullptr, "Using default permissions for config file: %v", modeString(mode));
  } else if ((st.st_mode & 07777) != 0600) {
    // Drops the file type and keeps the permission bits: 0100640 & 07777 is 0640. Without an old
    // file the mode stays 0600.
    mode = st.st_mode & 07777;
    fs::Debugf(nullptr, "Keeping previous permissions for config file: %v", modeString(st.st_mode));
  }
  // Comes before chmod, since changing the group can clear set-id bits that chmod then restores.
  // Only the group is carried over; the owner is the current user. A failure is logged at debug
  // level and the save continues.
  if (have_old && ::chown(tmp->path().c_str(), ::getuid(), st.st_gid) != 0) {
    fs::Debugf(nullptr, "Failed to keep previous owner of config file: %v", PathErr("chown", tmp->path(), errno));
  }
  if (::chmod(tmp->path().c_str(), mode) != 0) {
    fs::Errorf(nullptr, "Failed to set permissions on config file: %v", PathErr("chmod", tmp->path(), errno));
  }
  // One rename replaces the old file, so there is no moment without a complete configuration.
  if (::rename(tmp->path().c_str(), path.c_str()) != 0) {
    wipe(key);
    return Errorf("Failed to move newly written config from %s to final location: %v", tmp->path(),
                  PathErr("rename", tmp->path(), errno));
  }
  SyncDir(dir);
  // Only now is the file encrypted with this key. Had one of the steps above failed, the old file
  // would still need the old key to be read.
  SetDiskKey(std::move(key));
  // Earlier versions kept the previous file under this name during a save.
  const std::string old = path + ".old";
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) {
    fs::Errorf(nullptr, "Failed to remove backup config file: %v", PathErr("remove", old, errno));
  }
  return {};
}

struct SavePlace {
  std::string path, dir, name;
};

Result<SavePlace> PrepareSave() {
  SavePlace place;
  place.path = ConfigPath();
  stdfs::path p(place.path);
  place.dir = p.parent_path().string();
  // A bare file name such as ".zorvex.conf", the last resort of makeConfigPath, has no parent, and
  // the directory is opened and listed by name later.
  if (place.dir.empty()) place.dir = ".";
  place.name = p.filename().string();
  if (Error err = MkdirAll(place.dir, 0777)) return errors::Wrap(err, "failed to create config directory");
  return place;
}

// One save: under the file lock, the file is read as it is now, this process's change (what the
// document in memory holds beyond base) is applied to it, and the result is written and becomes
// the document in memory (in place, so references to it stay good). A file that cannot be read
// again is replaced by the document in memory, as a save without merging would.
Error SaveAttemptLocked() {
  // Loaded (which may ask for the password) before the lock is taken.
  std::shared_ptr<ini::File> doc = DocLocked();
  ZX_ASSIGN_OR_RETURN(SavePlace place, PrepareSave());
  // Held until the function returns, so reading, merging and renaming are one step as far as other
  // saving processes can tell.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<FileLock> lock, FileLock::Take(place.path));
  RemoveLeftovers(place.dir, place.name);

  ini::File merged;
  Result<ini::File> disk = ReadForSaveLocked();
  // A missing file counts as an empty one, so just the sections this process made or changed are
  // written. Sections it left alone stay deleted.
  if (disk.ok() || disk.error() == ErrorConfigFileNotFound()) {
    if (disk.ok()) merged = std::move(disk).value();
    const ini::File base = S().base ? *S().base : ini::File();
    applyChanges(base, *doc, merged);
  } else {
    fs::Logf(nullptr, "Config file %q could not be read again before saving (%v): writing this process's copy",
             place.path, disk.error());
    merged = *doc;
  }
  // On failure neither the document nor base has been touched, so a retry works out the same
  // change again. After success both equal the file, and the change isn't applied a second time by
  // the next save.
  ZX_RETURN_IF_ERROR(WriteDocLocked(merged, place.path, place.dir, place.name));
  *doc = merged;
  S().base = std::make_shared<const ini::File>(std::move(merged));
  return {};
}

void SaveConfigLocked() {
  // The setting counts retries, so one is added for the first try: 3 gives 4 tries, and a negative
  // value still gives one.
  const int tries = std::max(0, fs::GetConfig()->LowLevelRetries) + 1;
  Error last;
  for (int i = 0; i < tries; i++) {
    last = SaveAttemptLocked();
    if (!last) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(random::Intn(1000)));
  }
  stdlog::Fatalf("Failed to save config after %d tries: %v", tries, last);
}

struct HomeCache {
  std::mutex mu;
  std::optional<std::string> home;
};

HomeCache& Home() {
  static HomeCache* h = new HomeCache();
  return *h;
}

}  // namespace

// One object for the whole process, because callers recognise this error with ==.
Error ErrorConfigFileNotFound() {
  static const Error* e = new Error(errors::New("config file not found"));
  return *e;
}

// ---- Paths ----

Result<std::string> homeDir() {
  HomeCache& h = Home();
  std::lock_guard<std::mutex> l(h.mu);
  // Only a home that was found is remembered. After a failure the next call looks again.
  if (h.home) return *h.home;
  if (std::string home = NonEmptyEnv("HOME"); !home.empty()) {
    h.home = home;
    return home;
  }
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it knows no limit, and 16384 bytes are used then.
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
  // A return code of 0 with no entry means that the user isn't in the database. pw_dir points into
  // buf, which is why it is copied before returning.
  if (rc == 0 && found != nullptr && found->pw_dir != nullptr && *found->pw_dir != '\0') {
    h.home = std::string(found->pw_dir);
    return *h.home;
  }
  if (rc != 0) return errors::Wrap(errors::Errno(rc), "failed to look up the current user");
  return errors::New("HOME is not set and the current user has no home directory in the account database");
}

void resetHomeDirForTest() {
  std::lock_guard<std::mutex> l(Home().mu);
  Home().home.reset();
}

// Looks for an existing file beside the program, then in the configuration directory, then as a
// dot file in the home directory. If there is none, it chooses where a new one would go, in the
// order configuration directory, dot file, current directory.
std::string makeConfigPath(std::string_view exe_path, std::span<const std::string> args) {
  if (!exe_path.empty()) {
    std::string beside = Join(stdfs::path(exe_path).parent_path().string(), "zorvex.conf");
    if (Exists(beside)) return beside;
  }
  Result<std::string> home = homeDir();
  std::string config_dir;
  if (std::string xdg = NonEmptyEnv("XDG_CONFIG_HOME"); !xdg.empty()) {
    config_dir = Join(xdg, "zorvex");
  } else if (home.ok()) {
    config_dir = Join(Join(*home, ".config"), "zorvex");
  }
  std::string in_config_dir;
  if (!config_dir.empty()) {
    in_config_dir = Join(config_dir, "zorvex.conf");
    if (Exists(in_config_dir)) return in_config_dir;
  }
  std::string dot_file;
  if (home.ok()) {
    dot_file = Join(*home, ".zorvex.conf");
    if (Exists(dot_file)) return dot_file;
  }
  // With a path given by the user the default chosen here won't be used, so its directory is not
  // created and no warning is logged.
  bool explicit_config = Getenv("ZORVEX_CONFIG").has_value();
  for (const std::string& a : args) {
    if (a == "--config" || a.starts_with("--config=")) explicit_config = true;
  }
  // The left side skips MkdirAll altogether for an explicit path. Otherwise the directory is made
  // now, and if that fails the choice falls to the dot file.
  if (!in_config_dir.empty() && (explicit_config || !MkdirAll(config_dir, 0777))) return in_config_dir;
  if (!dot_file.empty()) return dot_file;
  // Reached only when homeDir failed, since a home directory always yields a dot file path. That
  // is why home.error() can be read below.
  if (!explicit_config) {
    fs::Errorf(nullptr, "Couldn't find home directory or read HOME or XDG_CONFIG_HOME environment variables.");
    fs::Errorf(nullptr, "Defaulting to storing config in current directory.");
    fs::Errorf(nullptr, "Use --config flag to workaround.");
    fs::Errorf(nullptr, "Error was: %v", home.error());
  }
  return ".zorvex.conf";
}

// Takes the first of XDG_CACHE_HOME, HOME with "/.cache", TMPDIR and "/tmp" that isn't empty.
// Unlike homeDir it doesn't ask the account database.
std::string makeCacheDir() {
  std::string dir = NonEmptyEnv("XDG_CACHE_HOME");
  if (dir.empty()) {
    if (std::string home = NonEmptyEnv("HOME"); !home.empty()) dir = home + "/.cache";
  }
  if (dir.empty()) dir = NonEmptyEnv("TMPDIR");
  if (dir.empty()) dir = "/tmp";
  return Join(dir, "zorvex");
}

// Must run before the first access to the configuration, as the path is empty until then. If the
// link to the program can't be read, exe is empty and makeConfigPath skips the place beside it.
void Init(std::span<const std::string> args) {
  std::error_code ec;
  std::string exe = stdfs::read_symlink("/proc/self/exe", ec).string();
  SetConfigPath(makeConfigPath(exe, args));
  SetCacheDir(makeCacheDir());
  fs::ConfigFileGet = [](const std::string& section, const std::string& key) { return FileGetFlag(section, key); };
  fs::ConfigFileSet = [](const std::string& section, const std::string& key, const std::string& value) {
    return SetValueAndSave(section, key, value);
  };
  AddConfigCalls();
}

std::string ConfigPath() {
  std::lock_guard<std::mutex> l(S().path_mu);
  return S().config_path;
}

void SetConfigPath(std::string path) {
  std::lock_guard<std::mutex> l(S().path_mu);
  S().config_path = std::move(path);
}

std::string DefaultCacheDir() { return makeCacheDir(); }

std::string CacheDir() {
  std::lock_guard<std::mutex> l(S().path_mu);
  return S().cache_dir;
}

void SetCacheDir(std::string dir) {
  std::lock_guard<std::mutex> l(S().path_mu);
  S().cache_dir = std::move(dir);
}

// ---- Loading ----

Result<ini::File> loadConfigFile() {
  // The environment password is used only while no key is set, so it doesn't replace one entered
  // or changed during the run. If it is rejected, loading goes on and may still ask.
  if (!hasConfigKey()) {
    if (std::string pass = NonEmptyEnv("ZORVEX_CONFIG_PASS"); !pass.empty()) {
      if (Error err = setConfigPassword(pass)) {
        fs::Errorf(nullptr, "Using ZORVEX_CONFIG_PASS returned: %v", err);
      } else {
        fs::Debugf(nullptr, "Using ZORVEX_CONFIG_PASS password.");
      }
      wipe(pass);
    }
  }
  return readConfigText(ConfigPath(), Decrypt);
}

Result<ini::File> readConfigText(const std::string& path,
                                 const std::function<Result<ini::File>(std::string_view)>& decrypt) {
  Result<std::string> data = ReadWholeFile(path);
  if (!data.ok()) {
    if (errors::ErrnoOf(data.error()) == ENOENT) return ErrorConfigFileNotFound();
    return data.error();
  }
  std::string_view text = *data;
  size_t pos = 0;
  // Looks for the first line that is neither blank nor a comment, and that line alone decides. A
  // marker after ordinary ini text is not recognised.
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = strings::TrimUnicodeSpace(text.substr(pos, end - pos));
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    // pos already stands behind the marker's line break, so decrypt gets only the encoded text.
    if (line == kEncryptionMarker) return decrypt(text.substr(pos));
    if (line.starts_with(kEncryptionPrefix)) {
      return errors::New("unsupported configuration encryption - update zorvex for support");
    }
    break;
  }
  return ini::File::Parse(text);
}

// Merges three versions: what differs between base and changed is applied to target, and the rest
// of target stays as another process may have left it. Where both changed the same key, this
// process's value wins.
void applyChanges(const ini::File& base, const ini::File& changed, ini::File& target) {
  const auto copy_section = [&](const std::string& section) {
    // Removing the section first gets rid of keys that only the target has, and makes the new one
    // go to the end.
    target.DeleteSection(section);
    Result<std::vector<std::pair<std::string, std::string>>> keys = changed.Section(section);
    if (!keys.ok()) return;
    // A section without keys exists from its header on.
    if (keys->empty()) {
      target.Set(section, "placeholder", "x");
      target.DeleteKey(section, "placeholder");
    }
    for (const auto& [key, value] : *keys) {
      target.Set(section, key, value);
      target.SetKeyComment(section, key, changed.KeyComment(section, key));
    }
    if (!keys->empty()) target.SetSectionComment(section, changed.SectionComment(section));
  };
  for (const std::string& section : base.Sections()) {
    if (!changed.HasSection(section)) target.DeleteSection(section);
  }
  // A section this process replaced (deleted and made again, as `config create` of an existing
  // name does) now comes after one that followed it: it goes whole, to the end of the file.
  std::map<std::string, size_t, std::less<>> base_place;
  // Numbers the sections in order from 0, as the size is taken before each insertion.
  for (const std::string& section : base.Sections()) base_place.emplace(section, base_place.size());
  std::set<std::string, std::less<>> moved;
  size_t furthest = 0;
  bool any = false;
  for (const std::string& section : changed.Sections()) {
    auto at = base_place.find(section);
    if (at == base_place.end()) continue;
    // With base A, B, C and changed A, C, B the places read 0, 2, 1. B lies before the furthest
    // place seen, 2, so it was deleted and made again. New sections have no place and are passed
    // over.
    if (any && at->second < furthest) {
      moved.insert(section);
      continue;
    }
    furthest = at->second;
    any = true;
  }
  for (const std::string& section : changed.Sections()) {
    if (moved.contains(section)) {
      copy_section(section);
      continue;
    }
    if (!base.HasSection(section) || !target.HasSection(section)) {
      // Made here (or re-made after another process deleted it): this process's section whole.
      if (base.HasSection(section) && changed.Section(section).value() == base.Section(section).value()) continue;
      copy_section(section);
      continue;
    }
    const auto before = base.Section(section).value();
    const auto after = changed.Section(section).value();
    std::map<std::string, std::string, std::less<>> old_values(before.begin(), before.end());
    for (const auto& [key, value] : before) {
      if (!changed.HasKey(section, key)) target.DeleteKey(section, key);
    }
    for (const auto& [key, value] : after) {
      auto it = old_values.find(key);
      // Unchanged keys are left alone so that another process's values survive. If base has a=1
      // and b=1, this process sets b=2 and the file now says a=5, the result is a=5 and b=2.
      if (it != old_values.end() && it->second == value) continue;
      target.Set(section, key, value);
      if (it == old_values.end()) target.SetKeyComment(section, key, changed.KeyComment(section, key));
    }
  }
}

// Reads the file even if a document is loaded, and replaces it together with base, so changes that
// were never saved are dropped. Holders of the earlier document keep that one.
void LoadConfig() {
  std::lock_guard<std::mutex> l(S().mu);
  LoadConfigLocked();
}

std::shared_ptr<ini::File> getConfigData() {
  // Answers without mu once a document exists. Otherwise DocLocked checks again under the lock, so
  // two threads starting together load the file once. Code that holds mu must use DocLocked
  // instead, because mu can't be locked twice by one thread.
  if (auto doc = CurrentDoc()) return doc;
  std::lock_guard<std::mutex> l(S().mu);
  return DocLocked();
}

// ---- Accessors ----

std::pair<std::string, bool> FileGetFlag(std::string_view section, std::string_view key) {
  Result<std::string> v = getConfigData()->Get(section, key);
  if (!v.ok()) return {std::string(), false};
  return {std::move(v).value(), true};
}

// The environment value is passed as the fallback, so it is meant for keys the document lacks. A
// variable set to the empty string still counts as set.
std::string FileGet(std::string_view section, std::string_view key) {
  auto doc = getConfigData();
  if (std::optional<std::string> env = Getenv(fs::ConfigToEnv(section, key).c_str())) {
    return doc->ValueOr(section, key, *env);
  }
  return doc->Value(section, key);
}

std::string FileGet(std::string_view section, std::string_view key, std::string_view def) {
  auto doc = getConfigData();
  std::optional<std::string> env = Getenv(fs::ConfigToEnv(section, key).c_str());
  return doc->ValueOr(section, key, env ? std::string_view(*env) : def);
}

// Storing an empty value removes the key. The change stays in memory until something saves it.
void FileSet(std::string_view section, std::string_view key, std::string_view value) {
  if (value.empty()) {
    FileDeleteKey(section, key);
    return;
  }
  getConfigData()->Set(section, key, value);
}

bool FileDeleteKey(std::string_view section, std::string_view key) {
  return getConfigData()->DeleteKey(section, key);
}

// Adds remotes defined only by environment variables: "ZORVEX_CONFIG_DISK_TYPE=local" yields
// "disk". Names are not compared with those from the file, so one present in both is listed twice.
std::vector<std::string> FileSections() {
  std::vector<std::string> sections = getConfigData()->Sections();
  constexpr std::string_view kPrefix = "ZORVEX_CONFIG_";
  constexpr std::string_view kSuffix = "_TYPE=";
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    std::string_view entry(*e);
    // The whole entry must match: no line break anywhere, and the shortest name before "_TYPE=".
    if (!entry.starts_with(kPrefix) || entry.find('\n') != std::string_view::npos) continue;
    size_t at = entry.find(kSuffix, kPrefix.size());
    if (at == std::string_view::npos) continue;
    sections.push_back(toLower(entry.substr(kPrefix.size(), at - kPrefix.size())));
  }
  return sections;
}

// Reads the file anew and leaves the document in memory as it is. Values saved by other processes
// are seen, while changes this process hasn't saved are not. mu is released before the lookup, as
// the fresh document is local.
Result<std::string> FileGetFresh(std::string_view section, std::string_view key) {
  Result<ini::File> fresh = [] {
    std::lock_guard<std::mutex> l(S().mu);
    return loadConfigFile();
  }();
  if (!fresh.ok()) return fresh.error();
  return fresh->Get(section, key);
}

// Saves a single value by setting it in the file as it is now, without merging through
// applyChanges. Failures to prepare, lock or write are tried again, while a file that can't be
// read ends the call at once.
Error SetValueAndSave(std::string_view section, std::string_view key, std::string_view value) {
  std::lock_guard<std::mutex> l(S().mu);
  std::shared_ptr<ini::File> doc = DocLocked();
  doc->Set(section, key, value);
  const int tries = std::max(0, fs::GetConfig()->LowLevelRetries) + 1;
  Error last;
  for (int i = 0; i < tries; i++) {
    Result<SavePlace> place = PrepareSave();
    Result<std::unique_ptr<FileLock>> lock = place.ok() ? FileLock::Take(place->path)
                                                        : Result<std::unique_ptr<FileLock>>(place.error());
    if (lock.ok()) {
      RemoveLeftovers(place->dir, place->name);
      Result<ini::File> fresh = ReadForSaveLocked();
      if (!fresh.ok()) {
        // Without a file nothing is created: the value stays in memory and the call succeeds.
        if (fresh.error() == ErrorConfigFileNotFound()) return {};
        return fresh.error();
      }
      // A section that exists only in memory isn't added to the file by this call; the lookup's
      // error goes back to the caller.
      if (Result<std::vector<std::pair<std::string, std::string>>> s = fresh->Section(section); !s.ok()) {
        return s.error();
      }
      fresh->Set(section, key, value);
      last = WriteDocLocked(*fresh, place->path, place->dir, place->name);
      if (!last) {
        *doc = *fresh;
        S().base = std::make_shared<const ini::File>(std::move(fresh).value());
        return {};
      }
    } else {
      last = lock.error();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random::Intn(1000)));
  }
  stdlog::Fatalf("Failed to save config after %d tries: %v", tries, last);
  return last;
}

// The next access loads the configuration again, with no key left over. The limiters are not
// started a second time.
void resetForTest() {
  std::lock_guard<std::mutex> l(S().mu);
  SetDoc(nullptr);
  S().base.reset();
  SetDiskKey(std::string());
  clearConfigKey();
}

// One attempt whose error goes to the caller. SaveConfig below repeats the attempt instead and
// ends in Fatalf if none succeeds.
Error saveConfig() {
  std::lock_guard<std::mutex> l(S().mu);
  return SaveAttemptLocked();
}

void SaveConfig() {
  std::lock_guard<std::mutex> l(S().mu);
  SaveConfigLocked();
}

std::string modeString(unsigned mode) {
  std::string s(10, '-');
  switch (mode & S_IFMT) {
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFLNK: s[0] = 'L'; break;
    case S_IFIFO: s[0] = 'p'; break;
    case S_IFSOCK: s[0] = 'S'; break;
    case S_IFCHR: s[0] = 'c'; break;
    case S_IFBLK: s[0] = 'D'; break;
    default: break;
  }
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) {
    // The nine permission bits are taken from the highest down. For 0640 bits 8, 7 and 5 are set,
    // which fill places 1, 2 and 4 and give "-rw-r-----". A mode without type bits, such as plain
    // 0600, keeps the leading dash.
    if (mode & (1u << (8 - i))) s[1 + i] = rwx[i];
  }
  return s;
}

}  // namespace zorvex::config

/*
 * Keeps a cache's directory tree, chunk timestamps and pending-upload queue in one LMDB file, and
 * the chunk bytes as plain files in a data directory. LMDB keys are flat, so nested buckets are
 * imitated by key prefixes, with a one-byte tag telling a bucket from a record. GetPersistent
 * hands out one shared store per database path and connects it before use; methods then run their
 * work as a callback in Update or View, which hold envMu_ shared so that Close cannot pull the
 * environment away. Chunk files are written before their time record, and clean-up walks those
 * records oldest first. Queue methods that read an entry and write it back also take
 * tempQueueMux_.
 */
#include "backend/cache/persistent.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "backend/cache/clock.h"
#include "backend/cache/directory.h"
#include "backend/cache/object.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/sizesuffix.h"
#include "fs/walk/walk.h"

namespace zorvex::backend::cache {

namespace stdfs = std::filesystem;

// ---- Small helpers ----

std::string CleanPath(std::string_view p) {
  std::string c = fspath::Clean(p);
  // Both spellings of the top become "", which Components splits into no parts, so GetBucket stops
  // at the root bucket itself.
  if (c == "." || c == "/") return "";
  return c;
}

// Big-endian, so that LMDB's byte order of keys is also number order: 258 becomes six zero bytes,
// then 1, then 2. A negative value has its top bit set and sorts after all the positive ones.
std::string Itob(int64_t v) {
  std::string b(8, '\0');
  uint64_t u = static_cast<uint64_t>(v);
  for (int i = 7; i >= 0; --i) {
    b[i] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return b;
}

// The inverse of Itob. Fewer than eight bytes give 0, and bytes past the eighth are ignored. The
// cast to unsigned char matters: a byte of 0x80 or more would otherwise be sign-extended and spoil
// the bits above it.
int64_t Btoi(std::string_view b) {
  if (b.size() < 8) return 0;
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>(b[i]);
  return static_cast<int64_t>(u);
}

// Returns the same value on each call, so CleanChunksBySize can compare an error with it and stay
// quiet about a closed database.
Error ErrDatabaseNotOpen() {
  static const Error err = errors::New("database not open");
  return err;
}

namespace {

// Key prefixes of the emulated buckets (see persistent.h).
constexpr std::string_view kRoot = "r/";
constexpr std::string_view kRootTs = "t/";
constexpr std::string_view kDataTs = "d/";
constexpr std::string_view kPending = "p/";
constexpr std::string_view kIndex = "i/";
constexpr char kBucketTag = 'b';
constexpr char kValueTag = 'v';

// Large enough never to fill with metadata; the file grows only as pages are used.
constexpr size_t kMapSize = size_t{256} << 30;

Error MdbError(int rc) { return errors::New(mdb_strerror(rc)); }

// The store path up to and including its last "/", and the rest, each cleaned.
std::pair<std::string, std::string> SplitStorePath(std::string_view fp) {
  // For "a/b/c" the last slash is at 3, so the parent is cleaned from "a/b/" and the name from
  // "c". A path ending in a slash gives an empty name.
  size_t i = fp.rfind('/');
  if (i == std::string_view::npos) return {"", CleanPath(fp)};
  return {CleanPath(fp.substr(0, i + 1)), CleanPath(fp.substr(i + 1))};
}

// The cleaned parent of a cleaned store path ("" for the top and for top-level entries).
std::string ParentOf(std::string_view p) {
  // A lone leading slash is kept, so "/a" yields "/", which CleanPath turns into "". Each step
  // gives a shorter path, which is what ends the upward walk in ExpireDir.
  size_t i = p.rfind('/');
  if (i == std::string_view::npos) return "";
  return CleanPath(p.substr(0, i == 0 ? 1 : i));
}

// Empty parts are skipped: "/a//b" gives "a" and "b", and an empty path gives none. The last round
// sets start to one past the end, which ends the loop.
std::vector<std::string> Components(std::string_view p) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) out.emplace_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The first key above every key that starts with prefix (prefix ends in a byte below 0xff).
std::string PrefixEnd(std::string prefix) {
  while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff) prefix.pop_back();
  // For "d/" this gives "d0", as '0' is the byte after '/'. Last seeks to that key and steps back
  // by one.
  if (!prefix.empty()) prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

// substr shortens itself when s is shorter than p, so a short key simply compares unequal.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An index key is this prefix plus the eight-byte time key of the chunk's record, and its value is
// empty. For path "a/b" at offset 0 it reads "i/a/b", a NUL, eight zero bytes, then the time. The
// NUL keeps the entries of "a/b" apart from those of "a/bc", and the entries of one chunk sort by
// time.
std::string IndexPrefix(const std::string& fp, int64_t offset) {
  std::string k(kIndex);
  k += fp;
  k += '\0';
  k += Itob(offset);
  return k;
}

// ---- Records ----

std::string EncodeChunkInfo(const chunkInfo& ci) {
  jsonw::OrderedJson j = jsonw::OrderedJson::object();
  j["Path"] = ci.Path;
  j["Offset"] = ci.Offset;
  j["Size"] = ci.Size;
  return jsonw::Marshal(j).value();
}

// A field that is absent keeps its default, but one of the wrong type rejects the whole record.
// Callers get no value rather than an error and treat such a record as unusable.
std::optional<chunkInfo> DecodeChunkInfo(std::string_view text) {
  auto parsed = jsonw::Parse(text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  chunkInfo ci;
  const jsonw::Json& j = *parsed;
  if (auto it = j.find("Path"); it != j.end()) {
    if (!it->is_string()) return std::nullopt;
    ci.Path = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair{"Offset", &ci.Offset}, std::pair{"Size", &ci.Size}}) {
    if (auto it = j.find(key); it != j.end()) {
      if (!it->is_number_integer()) return std::nullopt;
      *field = it->get<int64_t>();
    }
  }
  return ci;
}

Result<std::string> EncodeUploadInfo(const tempUploadInfo& t) {
  jsonw::OrderedJson j = jsonw::OrderedJson::object();
  j["DestPath"] = t.DestPath;
  j["AddedOn"] = t.AddedOn.RFC3339Nano();
  j["Started"] = t.Started;
  return jsonw::Marshal(j);
}

// Takes an optional so that the result of Txn::Get can be passed straight in: a missing key then
// comes back as an error like malformed text does, and callers test one thing. Absent fields keep
// their defaults.
Result<tempUploadInfo> DecodeUploadInfo(std::optional<std::string_view> text) {
  if (!text) return errors::New("unexpected end of JSON input");
  auto parsed = jsonw::Parse(*text);
  if (!parsed.ok()) return parsed.error();
  if (!parsed->is_object()) return errors::New("json: cannot unmarshal into an upload record");
  tempUploadInfo t;
  const jsonw::Json& j = *parsed;
  if (auto it = j.find("DestPath"); it != j.end()) {
    if (!it->is_string()) return errors::New("json: DestPath is not a string");
    t.DestPath = it->get<std::string>();
  }
  if (auto it = j.find("AddedOn"); it != j.end()) {
    std::optional<Time> at;
    if (it->is_string()) at = Time::ParseRFC3339(it->get<std::string>());
    if (!at) return errors::New("json: AddedOn is not a time");
    t.AddedOn = *at;
  }
  if (auto it = j.find("Started"); it != j.end()) {
    if (!it->is_boolean()) return errors::New("json: Started is not a boolean");
    t.Started = it->get<bool>();
  }
  return t;
}

// Allocated once and not freed, as is the map below, so both still exist while static destructors
// run at exit.
std::mutex& StoresMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::shared_ptr<Persistent>>& Stores() {
  static auto* stores = new std::map<std::string, std::shared_ptr<Persistent>>;
  return *stores;
}

}  // namespace

std::string tempUploadInfo::String() const {
  return gofmt::Sprintf("%v - %v (%v)", DestPath, Started, AddedOn);
}

// ---- Transactions ----

class Persistent::Txn {
 public:
  // Borrows the transaction: Update and View begin it and commit or abort it, so a Txn must not be
  // kept beyond the callback it is passed to.
  Txn(MDB_txn* txn, MDB_dbi dbi) : txn_(txn), dbi_(dbi) {}

  // The value of key, valid until the transaction ends.
  std::optional<std::string_view> Get(std::string_view key) {
    // LMDB takes non-const pointers but does not write through a key, hence the const_cast. Any
    // failure of mdb_get, not just a missing key, reads as no value.
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v;
    if (mdb_get(txn_, dbi_, &k, &v) != 0) return std::nullopt;
    return std::string_view(static_cast<const char*>(v.mv_data), v.mv_size);
  }

  Error Put(std::string_view key, std::string_view value) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v{value.size(), const_cast<char*>(value.data())};
    // With flags 0 an existing value is replaced. LMDB limits the key length, so a very long path
    // makes this fail instead of being cut.
    if (int rc = mdb_put(txn_, dbi_, &k, &v, 0); rc != 0) return MdbError(rc);
    return Error();
  }

  // A missing key is no error.
  Error Del(std::string_view key) {
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    int rc = mdb_del(txn_, dbi_, &k, nullptr);
    if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
    return Error();
  }

  // Calls fn(key, value) for each key from start on, in order, while fn returns true and the
  // keys begin with prefix.
  Error Scan(std::string_view prefix, std::string_view start,
             const std::function<bool(std::string_view, std::string_view)>& fn) {
    // The callback may read through the same transaction, as GetChunkTs does, but the views it
    // gets point into LMDB's pages, so callers copy what they keep and write only after the scan.
    // Stopping early, by prefix or by fn, leaves rc at 0; running off the end of the database
    // gives MDB_NOTFOUND, which is no error either.
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn_, dbi_, &cur); rc != 0) return MdbError(rc);
    MDB_val k{start.size(), const_cast<char*>(start.data())};
    MDB_val v;
    int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    while (rc == 0) {
      std::string_view key(static_cast<const char*>(k.mv_data), k.mv_size);
      if (!StartsWith(key, prefix)) break;
      if (!fn(key, std::string_view(static_cast<const char*>(v.mv_data), v.mv_size))) break;
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(cur);
    if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
    return Error();
  }

  // The first key not below key, and its value.
  std::optional<std::pair<std::string_view, std::string_view>> Seek(std::string_view key) {
    MDB_cursor* cur = nullptr;
    if (mdb_cursor_open(txn_, dbi_, &cur) != 0) return std::nullopt;
    MDB_val k{key.size(), const_cast<char*>(key.data())};
    MDB_val v;
    std::optional<std::pair<std::string_view, std::string_view>> out;
    if (mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE) == 0) {
      out.emplace(std::string_view(static_cast<const char*>(k.mv_data), k.mv_size),
                  std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
    }
    mdb_cursor_close(cur);
    return out;
  }

  // The last key beginning with prefix, and its value.
  std::optional<std::pair<std::string_view, std::string_view>> Last(std::string_view prefix) {
    MDB_cursor* cur = nullptr;
    if (mdb_cursor_open(txn_, dbi_, &cur) != 0) return std::nullopt;
    // The seek lands on the first key past the prefix, so the one before it is the last candidate.
    // With no key past it, the last key of the database is the candidate. For "d/" the seek may
    // land on "i/" and the step back then finds the newest chunk record. The prefix test below
    // covers the case where nothing matches.
    std::string end = PrefixEnd(std::string(prefix));
    MDB_val k{end.size(), end.data()};
    MDB_val v;
    int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    rc = mdb_cursor_get(cur, &k, &v, rc == 0 ? MDB_PREV : MDB_LAST);
    std::optional<std::pair<std::string_view, std::string_view>> out;
    if (rc == 0) {
      std::string_view key(static_cast<const char*>(k.mv_data), k.mv_size);
      if (StartsWith(key, prefix)) {
        out.emplace(key, std::string_view(static_cast<const char*>(v.mv_data), v.mv_size));
      }
    }
    mdb_cursor_close(cur);
    return out;
  }

  // Deletes every key beginning with prefix.
  Error DelPrefix(std::string_view prefix) {
    MDB_cursor* cur = nullptr;
    if (int rc = mdb_cursor_open(txn_, dbi_, &cur); rc != 0) return MdbError(rc);
    MDB_val k{prefix.size(), const_cast<char*>(prefix.data())};
    MDB_val v;
    int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    while (rc == 0) {
      std::string_view key(static_cast<const char*>(k.mv_data), k.mv_size);
      if (!StartsWith(key, prefix)) break;
      if (rc = mdb_cursor_del(cur, 0); rc != 0) break;
      // Seeking again, rather than stepping on from a deleted position, finds the next key
      // whatever page it is on.
      k = MDB_val{prefix.size(), const_cast<char*>(prefix.data())};
      rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    }
    mdb_cursor_close(cur);
    if (rc != 0 && rc != MDB_NOTFOUND) return MdbError(rc);
    return Error();
  }

  // ---- The root tree ----

  // The key prefix of the bucket at a (cleaned) store path, made on the way when create is set;
  // none when missing, when a name holds a record or when creating fails.
  std::optional<std::string> GetBucket(std::string_view path, bool create) {
    // Path "a/b" becomes the key "r/a", NUL, "b", NUL. Ending each name with a NUL makes all the
    // keys below "a" one unbroken range that leaves out "ab". The callers that pass create return
    // an error when they get none, so Update aborts and buckets made on the way are undone.
    std::string p(kRoot);
    if (!Get(p)) {
      if (!create || Put(p, std::string(1, kBucketTag))) return std::nullopt;
    }
    for (const std::string& c : Components(path)) {
      // A NUL inside a name would read as the end of that name and put the entry one level deeper.
      if (c.find('\0') != std::string::npos) return std::nullopt;
      p += c;
      p += '\0';
      auto v = Get(p);
      if (!v) {
        if (!create || Put(p, std::string(1, kBucketTag))) return std::nullopt;
      } else if (v->empty() || (*v)[0] != kBucketTag) {
        return std::nullopt;
      }
    }
    return p;
  }

  // The nested bucket name of bucket, made when missing; an error when the name holds a record.
  Result<std::string> NestedBucket(const std::string& bucket, std::string_view name) {
    std::string k = bucket + std::string(name) + '\0';
    auto v = Get(k);
    // Turning a record into a bucket would lose the record, so a name held by a file is refused.
    if (v && (v->empty() || (*v)[0] != kBucketTag)) return errors::New("incompatible value");
    if (!v) ZX_RETURN_IF_ERROR(Put(k, std::string(1, kBucketTag)));
    return k;
  }

  // The record under name in bucket (without its tag); none for a missing key or a bucket.
  std::optional<std::string_view> GetRecord(const std::string& bucket, std::string_view name) {
    auto v = Get(bucket + std::string(name) + '\0');
    if (!v || v->empty() || (*v)[0] != kValueTag) return std::nullopt;
    // The view still points into LMDB's memory: parse or copy it before the transaction ends or
    // writes.
    return v->substr(1);
  }

  Error PutRecord(const std::string& bucket, std::string_view name, std::string_view json) {
    std::string k = bucket + std::string(name) + '\0';
    // Overwriting a bucket's tag would leave its children under a key that no longer counts as a
    // bucket, out of reach of GetBucket.
    if (auto v = Get(k); v && !v->empty() && (*v)[0] == kBucketTag) return errors::New("incompatible value");
    std::string val(1, kValueTag);
    val += json;
    return Put(k, val);
  }

  MDB_txn* raw() const { return txn_; }

 private:
  MDB_txn* txn_;
  MDB_dbi dbi_;
};

// ---- Life ----

Persistent::Persistent(std::string db_path, std::string data_path, Features features)
    : dbPath_(std::move(db_path)), dataPath_(std::move(data_path)), features_(features) {}

// The environment is closed before the descriptor that carries the file lock, so no other process
// can open the store while this one still has it mapped. connect's failure path and Close keep the
// same order.
Persistent::~Persistent() {
  std::unique_lock lock(envMu_);
  if (env_ != nullptr) mdb_env_close(env_);
  if (lockFd_ >= 0) ::close(lockFd_);
}

// One LMDB file must not be opened twice in a process, so stores are shared by path. For a known
// path the data path and features passed in are ignored; a store that was closed is connected
// again with its own. StoresMu is held throughout, so other callers wait while connect waits for
// the file lock.
Result<std::shared_ptr<Persistent>> Persistent::GetPersistent(const std::string& db_path, const std::string& data_path,
                                                              const Features& features) {
  std::lock_guard lock(StoresMu());
  auto& stores = Stores();
  if (auto it = stores.find(db_path); it != stores.end()) {
    if (!it->second->IsOpen()) ZX_RETURN_IF_ERROR(it->second->connect());
    return it->second;
  }
  std::shared_ptr<Persistent> b(new Persistent(db_path, data_path, features));
  if (Error err = b->connect()) {
    fs::Errorf(db_path, "Error opening storage cache. Is there another zorvex running on the same remote? %v", err);
    return err;
  }
  // Only a store that connected is kept, so a call after a failure starts afresh.
  stores.emplace(db_path, b);
  return b;
}

bool Persistent::IsOpen() const {
  std::shared_lock lock(envMu_);
  return open_;
}

// Matches a leaf such as ".a.0123456789abcdef.partial", which at 27 bytes is the shortest that
// passes. ReconcileTempUploads uses it to leave unfinished files out of the queue.
bool IsWriteInProgressName(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  constexpr std::string_view kSuffix = ".partial";
  constexpr size_t kDigits = 16;
  // "." + at least one byte of name + "." + digits + suffix.
  if (leaf.size() < 1 + 1 + 1 + kDigits + kSuffix.size() || leaf.front() != '.' || !leaf.ends_with(kSuffix)) {
    return false;
  }
  // In the 27-byte example the digits start at 27 - 8 - 16 = 3 and the dot before them is at 2.
  // Upper-case hex digits do not match.
  const std::string_view digits = leaf.substr(leaf.size() - kSuffix.size() - kDigits, kDigits);
  if (leaf[leaf.size() - kSuffix.size() - kDigits - 1] != '.') return false;
  return std::all_of(digits.begin(), digits.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Makes each missing directory with mode 0700; ones already there keep the mode they have. An
// empty dir does nothing and reports no error.
void MakePrivateDirs(const std::string& dir, std::error_code& ec) {
  ec.clear();
  if (dir.empty()) return;
  // Starting at 1 skips a leading slash: "/a/b" makes "/a" at position 2 and "/a/b" at the end,
  // position 4.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string p = dir.substr(0, pos);
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) {
      ec = std::error_code(errno, std::generic_category());
      return;
    }
  }
  // mkdir also answers EEXIST for a plain file, so the last component is checked to be a
  // directory.
  if (!stdfs::is_directory(dir, ec) && !ec) ec = std::make_error_code(std::errc::not_a_directory);
}

namespace {

// Takes the exclusive lock on fd, retrying until wait has passed (zero: for ever).
Error LockFile(int fd, std::chrono::nanoseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // The lock is tried without blocking, since a blocking flock could not respect the deadline.
    // The deadline is checked only after a failed try, so even a tiny wait gets one attempt.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Error();
    if (errno != EWOULDBLOCK && errno != EINTR) return errors::Errno(errno);
    if (wait.count() > 0 && std::chrono::steady_clock::now() >= deadline) return errors::New("timeout");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

// Order matters here: the data directory, then the file lock, then the LMDB environment, then
// open_, and last the bucket marks and the index, which go through Update and so need open_ to be
// set.
Error Persistent::connect() {
  std::error_code ec;
  MakePrivateDirs(dataPath_, ec);
  if (ec) {
    return errors::Wrapf(errors::Errno(ec.value()), "failed to create a data directory %q", dataPath_);
  }
  {
    // This block ends before Purge and Update are called, because both take envMu_ themselves and
    // would wait for ever on a lock this thread holds.
    std::unique_lock lock(envMu_);
    // Undoes whatever part of the opening was reached and resets both handles, so that connect can
    // be called again and the destructor closes nothing twice.
    auto fail = [&](Error err) {
      if (env_ != nullptr) mdb_env_close(env_);
      env_ = nullptr;
      if (lockFd_ >= 0) ::close(lockFd_);
      lockFd_ = -1;
      return errors::Wrapf(std::move(err), "failed to open a cache connection to %q", dbPath_);
    };
    // The store holds what the remote holds: other users of the machine may not read it.
    lockFd_ = ::open(dbPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd_ < 0) return fail(errors::Errno(errno));
    ::fchmod(lockFd_, 0600);  // made by an earlier run with a wider mode
    if (Error err = LockFile(lockFd_, features_.DbWaitTime)) return fail(err);
    // When creation fails there is no environment to close, so env_ is cleared before fail looks
    // at it. After a failed mdb_env_open, by contrast, the handle must still be closed, and fail
    // does that.
    if (int rc = mdb_env_create(&env_); rc != 0) {
      env_ = nullptr;
      return fail(MdbError(rc));
    }
    // The map size is only a limit on the address range, and the reader count sets the slots in
    // the lock file; the latter can be set only before mdb_env_open.
    mdb_env_set_mapsize(env_, kMapSize);
    mdb_env_set_maxreaders(env_, 1024);
    // MDB_NOSUBDIR makes dbPath_ the data file itself, with LMDB's lock file beside it under
    // "-lock". MDB_NOTLS ties a reader slot to its transaction instead of its thread.
    // MDB_NOMETASYNC saves a flush on each commit: a system crash may undo the last commit but
    // leaves the database consistent.
    if (int rc = mdb_env_open(env_, dbPath_.c_str(), MDB_NOSUBDIR | MDB_NOTLS | MDB_NOMETASYNC, 0600); rc != 0) {
      return fail(MdbError(rc));
    }
    ::chmod((dbPath_ + "-lock").c_str(), 0600);
    int dead = 0;
    // Frees reader slots left by processes that died; a stale reader would keep LMDB from reusing
    // old pages, and the file would grow.
    mdb_reader_check(env_, &dead);
    MDB_txn* txn = nullptr;
    // The null name opens the unnamed main database, which all the buckets share. The handle is
    // usable by other transactions only once this one has committed, so dbi_ is set after that.
    if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return fail(MdbError(rc));
    MDB_dbi dbi;
    if (int rc = mdb_dbi_open(txn, nullptr, 0, &dbi); rc != 0) {
      mdb_txn_abort(txn);
      return fail(MdbError(rc));
    }
    if (int rc = mdb_txn_commit(txn); rc != 0) return fail(MdbError(rc));
    dbi_ = dbi;
    open_ = true;
  }
  if (features_.PurgeDb) Purge();
  Update([&](Txn& tx) {
    // kIndex is not in this list, since its missing mark is what tells the step below to build the
    // index. The result of the whole update is ignored, and connect still succeeds when it fails.
    for (std::string_view b : {kRoot, kRootTs, kDataTs, kPending}) {
      if (!tx.Get(b)) tx.Put(b, std::string(1, kBucketTag)).Ignore();
    }
    // The chunk index is built once from the records when a database has none.
    if (!tx.Get(kIndex)) {
      // Keys are gathered first and written after the scan, so nothing is written while the cursor
      // is still walking the same database.
      std::vector<std::string> keys;
      ZX_RETURN_IF_ERROR(tx.Scan(kDataTs, kDataTs, [&](std::string_view k, std::string_view v) {
        // A timed key is "d/" plus eight bytes, ten in all; this passes over the bucket's own
        // two-byte mark.
        if (k.size() != kDataTs.size() + 8) return true;
        if (auto ci = DecodeChunkInfo(v); ci && ci->Path.find('\0') == std::string::npos) {
          keys.push_back(IndexPrefix(ci->Path, ci->Offset) + std::string(k.substr(kDataTs.size())));
        }
        return true;
      }));
      for (const std::string& k : keys) ZX_RETURN_IF_ERROR(tx.Put(k, ""));
      // Written last and in the same transaction as the entries: if an entry fails, everything is
      // aborted and the next connect builds the index again.
      ZX_RETURN_IF_ERROR(tx.Put(kIndex, std::string(1, kBucketTag)));
    }
    return Error();
  }).Ignore();
  return Error();
}

// Commits when fn returns no error and aborts otherwise, so returning an error is how a callback
// undoes its writes. LMDB allows one writer at a time, which also means fn must not call Update:
// the inner call would wait for the outer one. A closed store gives ErrDatabaseNotOpen.
Error Persistent::Update(const std::function<Error(Txn&)>& fn) {
  std::shared_lock lock(envMu_);
  if (!open_) return ErrDatabaseNotOpen();
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, 0, &txn); rc != 0) return MdbError(rc);
  Txn t(txn, dbi_);
  if (Error err = fn(t)) {
    mdb_txn_abort(txn);
    return err;
  }
  if (int rc = mdb_txn_commit(txn); rc != 0) return MdbError(rc);
  return Error();
}

// Runs fn on a read-only snapshot, which neither blocks writers nor sees what they commit
// meanwhile.
Error Persistent::View(const std::function<Error(Txn&)>& fn) const {
  std::shared_lock lock(envMu_);
  if (!open_) return ErrDatabaseNotOpen();
  MDB_txn* txn = nullptr;
  if (int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn); rc != 0) return MdbError(rc);
  Txn t(txn, dbi_);
  Error err = fn(t);
  // A read transaction has nothing to commit, so aborting is the normal way to end it. Views
  // obtained in fn are invalid from here on.
  mdb_txn_abort(txn);
  return err;
}

// Takes cleanupMux_ before envMu_, the same order as Purge and CleanChunksBySize, so they cannot
// deadlock. The exclusive lock waits for running transactions to finish. GetPersistent can connect
// the store again later.
void Persistent::Close() {
  std::lock_guard cleanup(cleanupMux_);
  std::unique_lock lock(envMu_);
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  if (lockFd_ >= 0 && ::close(lockFd_) != 0) fs::Errorf(this, "closing handle: %v", errors::Errno(errno));
  lockFd_ = -1;
  open_ = false;
}

void Persistent::Purge() {
  std::lock_guard cleanup(cleanupMux_);
  PurgeLocked().Ignore();
}

// The caller holds cleanupMux_. Problems are logged or ignored, so the result is always no error.
Error Persistent::PurgeLocked() {
  Update([&](Txn& tx) {
    // kPending is left out on purpose: queued uploads survive a purge of the cache. Deleting by
    // prefix also takes the bucket's mark, which is why each one is put back.
    for (std::string_view b : {kRoot, kRootTs, kDataTs, kIndex}) {
      tx.DelPrefix(b).Ignore();
      tx.Put(b, std::string(1, kBucketTag)).Ignore();
    }
    return Error();
  }).Ignore();
  std::error_code ec;
  stdfs::remove_all(dataPath_, ec);
  if (ec) fs::Errorf(this, "issue removing data folder: %v", errors::Errno(ec.value()));
  MakePrivateDirs(dataPath_, ec);
  if (ec) fs::Errorf(this, "issue creating data folder: %v", errors::Errno(ec.value()));
  return Error();
}

// ---- Directory and file records ----

Result<DirectoryPtr> Persistent::GetDir(const std::string& remote) {
  auto d = std::make_shared<Directory>();
  Error err = View([&](Txn& tx) -> Error {
    // A directory's own data sits in its bucket under the name ".", next to its children. A bucket
    // may exist without it, having been made only on the way to something deeper, and that counts
    // as not found.
    auto bucket = tx.GetBucket(remote, false);
    if (!bucket) return errors::Errorf("couldn't open bucket (%v)", remote);
    auto rec = tx.GetRecord(*bucket, ".");
    if (!rec) return errors::Errorf("%v not found", remote);
    return d->FromJSON(*rec);
  });
  if (err) return err;
  return d;
}

Error Persistent::AddDir(const Directory& dir) { return AddDirs({&dir}); }

Error Persistent::AddBatchDir(const std::vector<DirectoryPtr>& dirs) {
  std::vector<const Directory*> list;
  list.reserve(dirs.size());
  for (const DirectoryPtr& d : dirs) list.push_back(d.get());
  return AddDirs(list);
}

Error Persistent::AddDirs(const std::vector<const Directory*>& dirs) {
  if (dirs.empty()) return Error();
  return Update([&](Txn& tx) -> Error {
    // The parent is taken from the first directory and used for the whole batch, so all of them
    // must share the same Dir. Any failure undoes the whole batch.
    const std::string& parent_dir = dirs.front()->Dir;
    auto parent = tx.GetBucket(parent_dir, true);
    if (!parent) return errors::Errorf("couldn't open bucket (%v)", parent_dir);
    for (const Directory* d : dirs) {
      std::string bucket = *parent;
      // A directory with an empty name is the parent itself, so its record goes into the parent
      // bucket.
      if (!d->Name.empty()) {
        ZX_ASSIGN_OR_RETURN(bucket, tx.NestedBucket(*parent, d->Name));
      }
      auto encoded = jsonw::Marshal(d->ToJSON());
      if (!encoded.ok()) return errors::Errorf("couldn't marshal object (%v): %v", *d, encoded.error());
      ZX_RETURN_IF_ERROR(tx.PutRecord(bucket, ".", *encoded));
    }
    return Error();
  });
}

// Refreshes dir from its stored record and lists its direct children. Everything needed is copied
// into raws inside the transaction; the entry objects are built after it has ended.
Result<fs::DirEntries> Persistent::GetDirEntries(Directory& dir) {
  struct Raw {
    std::string name;
    bool is_dir = false;
    std::optional<std::string> record;
    bool queued = false;
  };
  std::vector<Raw> raws;
  const bool has_temp = dir.CacheFs && dir.CacheFs->TempUploadFs() != nullptr;
  const std::string abs = dir.abs();
  Error err = View([&](Txn& tx) -> Error {
    auto bucket = tx.GetBucket(abs, false);
    if (!bucket) return errors::Errorf("couldn't open bucket (%v)", abs);
    auto rec = tx.GetRecord(*bucket, ".");
    if (!rec) return errors::Errorf("missing cached dir: %v", dir);
    if (Error e = dir.FromJSON(*rec)) return errors::Errorf("error during unmarshalling obj: %v", e);
    const std::string& p = *bucket;
    std::string start = p;
    // Seeks from name to name instead of stepping through keys, so a large subtree below a child
    // costs one seek and not a walk over all its keys.
    while (auto kv = tx.Seek(start)) {
      std::string_view k = kv->first;
      if (!StartsWith(k, p)) break;
      std::string_view rest = k.substr(p.size());
      size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) {  // the bucket's own mark
        start = std::string(k) + '\0';
        continue;
      }
      std::string name(rest.substr(0, nul));
      // For child "b" the keys below it start with "b" and a NUL, and "b" followed by byte 1 sorts
      // just above them all. A later name such as "bc" sorts higher still and is found next.
      start = p + name + '\x01';  // past this name and all below it
      // Skips the directory's own record and a key that belongs to something deeper than a direct
      // child.
      if (rest.size() != nul + 1 || name == ".") continue;
      std::string_view v = kv->second;
      Raw r;
      r.name = name;
      r.is_dir = !v.empty() && v[0] == kBucketTag;
      if (r.is_dir) {
        if (auto drec = tx.GetRecord(p + name + '\0', ".")) r.record = std::string(*drec);
      } else {
        r.record = std::string(v.substr(v.empty() ? 0 : 1));
        // The queue is keyed by the cleaned full store path, so the child's path is built in that
        // form before the lookup.
        if (has_temp) r.queued = tx.Get(std::string(kPending) + CleanPath(abs + "/" + name)).has_value();
      }
      raws.push_back(std::move(r));
    }
    return Error();
  });
  if (err) return err;
  fs::DirEntries entries;
  entries.reserve(raws.size());
  const std::string remote = dir.Remote();
  for (Raw& r : raws) {
    std::string child = remote.empty() ? r.name : remote + "/" + r.name;
    if (r.is_dir) {
      auto d = NewDirectory(dir.CacheFs, child);
      // A child directory without a readable record is still listed, with what NewDirectory gives
      // it; a file whose record cannot be read is left out.
      if (r.record) {
        if (Error e = d->FromJSON(*r.record)) fs::Debugf(r.name, "error during unmarshalling obj: %v", e);
      }
      entries.push_back(d);
    } else {
      auto o = NewObjectQueued(dir.CacheFs, child, r.queued);
      if (Error e = o->FromJSON(*r.record)) {
        fs::Debugf(r.name, "error during unmarshalling obj: %v", e);
        continue;
      }
      entries.push_back(o);
    }
  }
  return entries;
}

// Maps a store path to its place under dataPath_: "a/b" at offset 1024 becomes dataPath_ +
// "/a/b/1024". A negative offset gives the directory that holds the chunks of that entry.
Result<std::string> Persistent::ChunkFilePath(const std::string& fp, int64_t offset) const {
  // A NUL would cut the path short when it is handed to the system.
  if (fp.find('\0') != std::string::npos) return errors::Errorf("invalid store path %q", fp);
  std::string c = CleanPath(fp);
  size_t lead = c.find_first_not_of('/');
  c = lead == std::string::npos ? "" : c.substr(lead);
  // Only ".." itself or a leading "../" is refused, so a name such as "..a" is accepted. Without
  // this test RemoveChunkFiles could delete a tree outside the data directory.
  if (c == ".." || StartsWith(c, "../")) {
    return errors::Errorf("store path %q leads outside the chunk directory", fp);
  }
  std::string p = dataPath_;
  if (!c.empty()) p += "/" + c;
  if (offset >= 0) p += "/" + std::to_string(offset);
  return p;
}

Error Persistent::CheckStorePath(const std::string& fp) const {
  auto path = ChunkFilePath(fp, -1);
  return path.ok() ? Error() : path.error();
}

// An empty path stands for the whole data directory, so callers that mean a single object must
// rule it out first. Only files go: the time records stay until CleanChunksBySize reaches them.
void Persistent::RemoveChunkFiles(const std::string& fp) {
  auto dir = ChunkFilePath(fp, -1);
  if (!dir.ok()) return;
  std::error_code ec;
  stdfs::remove_all(*dir, ec);
}

Error Persistent::RemoveDir(const std::string& fp) {
  // Checked before any change, so a refused path touches neither the database nor the files.
  ZX_RETURN_IF_ERROR(CheckStorePath(fp));
  Error err;
  if (fp.empty()) {
    err = Update([&](Txn& tx) -> Error {
      if (Error e = tx.DelPrefix(kRoot)) {
        fs::Debugf(fp, "couldn't delete from cache: %v", e);
        return e;
      }
      return tx.Put(kRoot, std::string(1, kBucketTag));
    });
  } else {
    err = Update([&](Txn& tx) -> Error {
      auto [parent_path, name] = SplitStorePath(fp);
      auto parent = tx.GetBucket(parent_path, false);
      if (!parent) return errors::Errorf("couldn't open bucket (%v)", fp);
      // The trailing NUL limits the delete to this directory and what is below it: removing "a"
      // leaves "ab" alone.
      std::string k = *parent + name + '\0';
      auto v = tx.Get(k);
      Error e;
      if (!v) {
        e = errors::New("bucket not found");
      } else if (v->empty() || (*v)[0] != kBucketTag) {
        e = errors::New("incompatible value");
      } else {
        e = tx.DelPrefix(k);
      }
      // A missing bucket is only logged and the chunk files are still removed below. A missing
      // parent returns an error instead, and the files stay.
      if (e) fs::Debugf(fp, "couldn't delete from cache: %v", e);
      return Error();
    });
  }
  if (err) return err;
  RemoveChunkFiles(fp);
  std::error_code ec;
  // Removing the top deletes dataPath_ itself, so it is made again for the chunks to come.
  MakePrivateDirs(dataPath_, ec);
  return Error();
}

// Stamps this directory and each stored ancestor with a time InfoAge in the past. For "a/b" the
// walk visits "a/b", "a" and then "". Without a CacheFs the age is zero and the stamp is the
// present time.
Error Persistent::ExpireDir(Directory& dir) {
  const std::chrono::nanoseconds age = dir.CacheFs ? dir.CacheFs->InfoAge() : std::chrono::nanoseconds(0);
  const Time t = Now().Add(-age);
  dir.CacheTs = t;
  return Update([&](Txn& tx) -> Error {
    std::string p = dir.abs();
    for (;;) {
      if (auto bucket = tx.GetBucket(p, false)) {
        if (auto rec = tx.GetRecord(*bucket, ".")) {
          Directory d;
          // FromJSON returns an error when it fails, so the negation means the record was read.
          // Levels with no record or an unreadable one are passed over and the walk goes on.
          if (!d.FromJSON(*rec)) {
            fs::Debugf(dir, "cache: expired %v", p);
            d.CacheTs = t;
            if (auto encoded = jsonw::Marshal(d.ToJSON()); encoded.ok()) tx.PutRecord(*bucket, ".", *encoded).Ignore();
          }
        }
      }
      // Tested after the work and not in the loop's head, so that the top directory is stamped
      // too.
      if (p.empty()) break;
      p = ParentOf(p);
    }
    return Error();
  });
}

// Dir and Name of obj are the lookup key and must be set; the remaining fields are filled from the
// record.
Error Persistent::GetObject(Object& obj) {
  return View([&](Txn& tx) -> Error {
    auto bucket = tx.GetBucket(obj.Dir, false);
    if (!bucket) return errors::Errorf("couldn't open parent bucket for %v", obj.Dir);
    auto rec = tx.GetRecord(*bucket, obj.Name);
    if (!rec) return errors::Errorf("couldn't find object (%v)", obj.Name);
    return obj.FromJSON(*rec);
  });
}

// The JSON is made before the transaction starts, so the single writer slot is not held meanwhile.
Error Persistent::AddObject(const Object& obj) {
  auto encoded = jsonw::Marshal(obj.ToJSON());
  return Update([&](Txn& tx) -> Error {
    auto bucket = tx.GetBucket(obj.Dir, true);
    if (!bucket) return errors::Errorf("couldn't open parent bucket for %v", obj);
    if (!encoded.ok()) return errors::Errorf("couldn't marshal object (%v) info: %v", obj, encoded.error());
    if (Error e = tx.PutRecord(*bucket, obj.Name, *encoded)) {
      return errors::Errorf("couldn't cache object (%v) info: %v", obj, e);
    }
    return Error();
  });
}

// All objects are encoded before the transaction opens, so one that cannot be encoded fails the
// call with nothing written. The writes then succeed or are undone together.
Error Persistent::AddObjects(const std::vector<const Object*>& objs) {
  if (objs.empty()) return Error();
  std::vector<std::string> encoded;
  encoded.reserve(objs.size());
  for (const Object* obj : objs) {
    auto e = jsonw::Marshal(obj->ToJSON());
    if (!e.ok()) return errors::Errorf("couldn't marshal object (%v) info: %v", *obj, e.error());
    encoded.push_back(std::move(*e));
  }
  return Update([&](Txn& tx) -> Error {
    std::string last_dir;
    std::optional<std::string> bucket;
    for (size_t i = 0; i < objs.size(); ++i) {
      const Object& obj = *objs[i];
      // The bucket is looked up again only when Dir changes, so objects grouped by directory need
      // one lookup per group.
      if (!bucket || obj.Dir != last_dir) {
        bucket = tx.GetBucket(obj.Dir, true);
        last_dir = obj.Dir;
        if (!bucket) return errors::Errorf("couldn't open parent bucket for %v", obj);
      }
      if (Error e = tx.PutRecord(*bucket, obj.Name, encoded[i])) {
        return errors::Errorf("couldn't cache object (%v) info: %v", obj, e);
      }
    }
    return Error();
  });
}

// Trouble with the record itself is only logged, and the chunk files are removed all the same; a
// refused path, a missing parent or a failed commit returns before that.
Error Persistent::RemoveObject(const std::string& fp) {
  ZX_RETURN_IF_ERROR(CheckStorePath(fp));
  auto [parent_path, name] = SplitStorePath(fp);
  ZX_RETURN_IF_ERROR(Update([&](Txn& tx) -> Error {
    auto parent = tx.GetBucket(parent_path, false);
    if (!parent) return errors::Errorf("couldn't open parent bucket for %v", parent_path);
    std::string k = *parent + name + '\0';
    if (auto v = tx.Get(k); v && !v->empty() && (*v)[0] == kBucketTag) {
      fs::Debugf(fp, "couldn't delete obj from storage: %v", errors::New("incompatible value"));
    } else if (Error e = tx.Del(k)) {
      fs::Debugf(fp, "couldn't delete obj from storage: %v", e);
    }
    return Error();
  }));
  // With an empty path this would delete the chunks of every object.
  if (!CleanPath(fp).empty()) RemoveChunkFiles(fp);
  return Error();
}

// Moves the object's stamp back by InfoAge and stores it. The chunk files are removed on request
// even when storing failed, and that error is still returned.
Error Persistent::ExpireObject(Object& obj, bool with_data) {
  const std::chrono::nanoseconds age = obj.CacheFs ? obj.CacheFs->InfoAge() : std::chrono::nanoseconds(0);
  {
    // The object's lock covers only the change of the stamp and is released before the database
    // write.
    auto lock = obj.Lock();
    obj.CacheTs = Now().Add(-age);
  }
  Error err = AddObject(obj);
  if (with_data && !CleanPath(obj.StorePath()).empty()) RemoveChunkFiles(obj.StorePath());
  return err;
}

bool Persistent::HasEntry(const std::string& remote) {
  auto [d, n] = SplitStorePath(remote);
  bool found = false;
  View([&](Txn& tx) -> Error {
    auto bucket = tx.GetBucket(d, false);
    // Presence of the key is enough, so files and directories both count. The top, which has no
    // name, gives false, and so does a closed database.
    if (bucket && !n.empty()) found = tx.Get(*bucket + n + '\0').has_value();
    return Error();
  }).Ignore();
  return found;
}

jsonw::Json Persistent::Stats() {
  // The present time stands in for both ends of each range when there is nothing to report, as in
  // an empty or closed store.
  const std::string now = Now().Local().RFC3339Nano();
  jsonw::Json data = {{"oldest-ts", now},    {"newest-ts", now},     {"oldest-file", ""},
                      {"newest-file", ""},   {"total-chunks", 0},    {"total-size", 0}};
  jsonw::Json files = {{"oldest-ts", now}, {"newest-ts", now}, {"oldest-name", ""}, {"newest-name", ""},
                       {"total-files", 0}};
  View([&](Txn& tx) -> Error {
    int64_t dirs = 0, recs = 0;
    tx.Scan(kRoot, kRoot, [&](std::string_view k, std::string_view v) {
      if (k.size() == kRoot.size() || v.empty()) return true;
      (v[0] == kBucketTag ? dirs : recs) += 1;
      return true;
    }).Ignore();
    files["total-dir"] = dirs;
    files["total-files"] = recs;
    int64_t chunks = 0, size = 0;
    auto ts_of = [](std::string_view k, std::string_view prefix) {
      return Time::UnixNano(Btoi(k.substr(prefix.size()))).Local().RFC3339Nano();
    };
    std::optional<std::pair<std::string, std::string>> first;
    tx.Scan(kDataTs, kDataTs, [&](std::string_view k, std::string_view v) {
      if (k.size() == kDataTs.size()) return true;
      auto ci = DecodeChunkInfo(v);
      // Time keys ascend, so the first one scanned is the oldest chunk. It fixes the oldest time
      // even when its record cannot be decoded; the file name is then empty.
      if (!first) first.emplace(ts_of(k, kDataTs), ci ? ci->Path : "");
      if (ci) {
        ++chunks;
        size += ci->Size;
      }
      return true;
    }).Ignore();
    data["total-chunks"] = chunks;
    data["total-size"] = size;
    if (first) {
      data["oldest-ts"] = first->first;
      data["oldest-file"] = first->second;
    }
    // With no chunks, Last returns the bucket's own mark, which the length test rules out.
    if (auto last = tx.Last(kDataTs); last && last->first.size() > kDataTs.size()) {
      auto ci = DecodeChunkInfo(last->second);
      data["newest-ts"] = ts_of(last->first, kDataTs);
      data["newest-file"] = ci ? ci->Path : "";
    }
    bool first_name = true;
    tx.Scan(kRootTs, kRootTs, [&](std::string_view k, std::string_view v) {
      if (k.size() == kRootTs.size()) return true;
      if (first_name) {
        files["oldest-ts"] = ts_of(k, kRootTs);
        files["oldest-name"] = std::string(v);
        first_name = false;
      }
      // One timed key is enough, so the scan stops here.
      return false;
    }).Ignore();
    if (auto last = tx.Last(kRootTs); last && last->first.size() > kRootTs.size()) {
      files["newest-ts"] = ts_of(last->first, kRootTs);
      files["newest-name"] = std::string(last->second);
    }
    return Error();
  }).Ignore();
  return jsonw::Json{{"data", data}, {"files", files}};
}

// ---- Chunks ----

bool Persistent::HasChunk(const Object& obj, int64_t offset) {
  auto path = ChunkFilePath(obj.StorePath(), offset);
  if (!path.ok()) return false;
  struct stat st;
  if (::stat(path->c_str(), &st) == 0) return true;
  // Only ENOENT means the chunk is absent. After another failure, such as denied access, it counts
  // as present, and GetChunk on it would report the error.
  return errno != ENOENT;
}

Result<ChunkData> Persistent::GetChunk(const Object& obj, int64_t offset) {
  ZX_ASSIGN_OR_RETURN(std::string path, ChunkFilePath(obj.StorePath(), offset));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::NewPathError("open", path, errors::Errno(errno));
  struct stat st;
  // The size is only a hint for the buffer and is zero when fstat fails. The content is whatever
  // read returns until it reports the end.
  auto data = NewChunkBuffer(::fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  std::byte buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may change errno.
      int e = errno;
      ::close(fd);
      return errors::NewPathError("read", path, errors::Errno(e));
    }
    if (n == 0) break;
    data->insert(data->end(), buf, buf + n);
  }
  ::close(fd);
  return ChunkData(std::move(data));
}

Error Persistent::AddChunk(const std::string& fp, ChunkData data, int64_t offset) {
  // Null data is stored as an empty chunk. The vector is static so that the span does not point at
  // something already destroyed.
  static const std::vector<std::byte> kEmpty;
  return AddChunkBytes(fp, data ? std::span<const std::byte>(*data) : std::span<const std::byte>(kEmpty), offset);
}

namespace {

// Writes data to a new file beside path and renames it over path, so readers see the old chunk
// or the whole new one.
Error WriteChunkFile(const std::string& path, std::span<const std::byte> data) {
  // The process id and this counter keep names apart between processes and threads: chunk "0" is
  // first written as ".0.tmp", the id, "-" and the count. The file lies in the same directory as
  // its target, so the rename stays on one file system and replaces the target in one step.
  static std::atomic<uint64_t> counter{0};
  size_t slash = path.rfind('/');
  std::string tmp = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".tmp" +
                    std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errors::NewPathError("open", tmp, errors::Errno(errno));
  const std::byte* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes is turned into EIO; going round again could loop for ever.
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      return errors::NewPathError("write", tmp, errors::Errno(e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the file is renamed only after close
  // succeeded.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::NewPathError("close", tmp, errors::Errno(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::NewPathError("rename", tmp, errors::Errno(e));
  }
  return Error();
}

}  // namespace

// Stores the bytes, then replaces the chunk's time record. The file comes first, so a failed write
// leaves the old record as it was. The index uses fp exactly as passed, not cleaned, so GetChunkTs
// must be given the same spelling.
Error Persistent::AddChunkBytes(const std::string& fp, std::span<const std::byte> data, int64_t offset) {
  ZX_ASSIGN_OR_RETURN(std::string path, ChunkFilePath(fp, offset));
  std::error_code ec;
  // The error is not looked at here: without the directory, WriteChunkFile cannot open its file
  // and returns the reason.
  MakePrivateDirs(path.substr(0, path.rfind('/')), ec);
  ZX_RETURN_IF_ERROR(WriteChunkFile(path, data));
  return Update([&](Txn& tx) -> Error {
    const int64_t now = Now().UnixNanos();
    const std::string prefix = IndexPrefix(fp, offset);
    // The keys are copied out because the loop below deletes them, and LMDB's views do not stay
    // valid across a write in the same transaction.
    std::vector<std::string> index_keys;
    tx.Scan(prefix, prefix, [&](std::string_view k, std::string_view) {
      if (k.size() == prefix.size() + 8) index_keys.emplace_back(k);
      return true;
    }).Ignore();
    bool kept = false;
    for (const std::string& ik : index_keys) {
      const std::string tk = ik.substr(prefix.size());
      const std::string rk = std::string(kDataTs) + tk;
      auto rec = tx.Get(rk);
      std::optional<chunkInfo> ci;
      if (rec) ci = DecodeChunkInfo(*rec);
      // The record is compared with the chunk as well as looked up, since its time key may by now
      // belong to another chunk.
      if (!ci || ci->Path != fp || ci->Offset != offset) {
        tx.Del(ik).Ignore();  // an index entry whose record went
        continue;
      }
      // A record dated later than now, as after the clock was set back, is kept, and no new one is
      // written; further records of this chunk are dropped.
      if (!kept && Btoi(tk) > now) {
        kept = true;
        continue;
      }
      // The record goes before its index entry. If that fails the entry stays, so the record can
      // still be found by the next call.
      if (Error e = tx.Del(rk)) {
        fs::Debugf(fp, "failed to clean chunk: %v", e);
        continue;
      }
      tx.Del(ik).Ignore();
    }
    if (kept) return Error();
    // Chunks stored in the same nanosecond each keep a record: the later one takes the next free
    // time key instead of replacing the other's record.
    int64_t t = now;
    while (tx.Get(std::string(kDataTs) + Itob(t))) ++t;
    const std::string tk = Itob(t);
    // The record and its index entry share one time key. For "a/b", offset 0, five bytes at time
    // 100, "d/" plus Itob(100) holds the JSON, and IndexPrefix("a/b", 0) plus Itob(100) holds
    // nothing.
    Error e = tx.Put(std::string(kDataTs) + tk, EncodeChunkInfo({fp, offset, static_cast<int64_t>(data.size())}));
    if (!e) e = tx.Put(prefix + tk, "");
    if (e) fs::Debugf(fp, "failed to timestamp chunk: %v", e);
    return Error();
  });
}

// Goes through the index, so only this chunk's entries are read and not all the records. An entry
// whose record is gone or names another chunk is skipped; the time returned is decoded from the
// key itself.
Result<Time> Persistent::GetChunkTs(const std::string& fp, int64_t offset) {
  std::optional<Time> found;
  Error err = View([&](Txn& tx) -> Error {
    const std::string prefix = IndexPrefix(fp, offset);
    return tx.Scan(prefix, prefix, [&](std::string_view k, std::string_view) {
      if (k.size() != prefix.size() + 8) return true;
      std::string tk(k.substr(prefix.size()));
      auto rec = tx.Get(std::string(kDataTs) + tk);
      if (!rec) return true;
      auto ci = DecodeChunkInfo(*rec);
      if (!ci || ci->Path != fp || ci->Offset != offset) return true;
      found = Time::UnixNano(Btoi(tk));
      return false;
    });
  });
  if (err) return err;
  if (!found) return errors::Errorf("not found %v-%v", fp, offset);
  return *found;
}

// Deletes the oldest chunks until the recorded sizes fit max_size. With sizes 40, 50 and 30 and a
// limit of 100, the excess is 20; removing the first takes left to -20, the loop stops, and 80
// remain. cleanupMux_ keeps this from running alongside Purge or Close.
void Persistent::CleanChunksBySize(int64_t max_size) {
  std::lock_guard cleanup(cleanupMux_);
  Error err = Update([&](Txn& tx) -> Error {
    if (!tx.Get(kDataTs)) return errors::Errorf("Couldn't open (%v) bucket", "dataTs");
    struct Rec {
      std::string key;
      chunkInfo ci;
    };
    std::vector<Rec> recs;
    int64_t total = 0;
    ZX_RETURN_IF_ERROR(tx.Scan(kDataTs, kDataTs, [&](std::string_view k, std::string_view v) {
      if (k.size() != kDataTs.size() + 8) return true;
      if (auto ci = DecodeChunkInfo(v)) {
        total += ci->Size;
        recs.push_back({std::string(k), std::move(*ci)});
      }
      return true;
    }));
    if (total <= max_size) return Error();
    const int64_t excess = total - max_size;
    int64_t left = excess;
    int removed = 0;
    for (const Rec& r : recs) {
      if (Error e = tx.Del(r.key)) {
        fs::Errorf(r.ci.Path, "failed deleting chunk ts during cleanup (%v): %v", r.ci.Offset, e);
        continue;
      }
      // Building the index leaves out paths that contain a NUL, so there is no entry to delete for
      // them.
      if (r.ci.Path.find('\0') == std::string::npos) {
        tx.Del(IndexPrefix(r.ci.Path, r.ci.Offset) + r.key.substr(kDataTs.size())).Ignore();
      }
      auto path = ChunkFilePath(r.ci.Path, r.ci.Offset);
      // A record whose file is already gone is dropped, but it frees no space, so it does not
      // lower left and the loop goes on to the next chunk.
      if (path.ok() && ::unlink(path->c_str()) == 0) {
        ++removed;
        left -= r.ci.Size;
        if (left <= 0) break;
      }
    }
    if (removed > 0) fs::Infof("cache-cleanup", "chunks %v, est. size: %v", removed, fs::SizeSuffix(excess));
    return Error();
  });
  if (err && err != ErrDatabaseNotOpen()) fs::Errorf("cache", "cleanup failed: %v", err);
}

// ---- The pending-upload queue ----

Error Persistent::addPendingUpload(const std::string& dest, bool started) {
  // An existing entry for the same dest is replaced, and its waiting time starts again.
  return Update([&](Txn& tx) -> Error {
    tempUploadInfo t{dest, Now(), started};
    auto encoded = EncodeUploadInfo(t);
    if (!encoded.ok()) return errors::Errorf("couldn't marshal object (%v) info: %v", dest, encoded.error());
    if (Error e = tx.Put(std::string(kPending) + dest, *encoded)) {
      return errors::Errorf("couldn't cache object (%v) info: %v", dest, e);
    }
    return Error();
  });
}

// Picks the first waiting upload at or below root in key order and marks it started in the same
// transaction, so two callers are not given the same one. Finding none is reported as an error.
Result<std::string> Persistent::getPendingUpload(const std::string& root, std::chrono::nanoseconds wait) {
  std::lock_guard lock(tempQueueMux_);
  std::string result;
  Error err = Update([&](Txn& tx) -> Error {
    const std::string prefix = std::string(kPending) + root;
    std::vector<std::pair<std::string, tempUploadInfo>> due;
    const Time now = Now();
    tx.Scan(prefix, prefix, [&](std::string_view k, std::string_view v) {
      if (k.size() == kPending.size()) return true;  // the bucket's own mark
      // For root "a" the scan also meets "ab", whose byte at index 1 is 'b', so it is skipped;
      // "a/x" has '/' there and stays.
      std::string_view name = k.substr(kPending.size());
      // At or below root as a path: root itself or root + "/"; every entry for the empty root.
      if (!root.empty() && name.size() > root.size() && name[root.size()] != '/') return true;
      auto rec = DecodeUploadInfo(v);
      if (!rec.ok()) {
        fs::Errorf(this, "failed to read pending upload: %v", rec.error());
        return true;
      }
      // An upload is due from the moment wait has fully passed, including that exact instant. The
      // key is copied because the entry is rewritten after the scan.
      if (!rec->Started && !now.Before(rec->AddedOn.Add(wait))) due.emplace_back(std::string(k), std::move(*rec));
      return true;
    }).Ignore();
    for (auto& [key, rec] : due) {
      rec.Started = true;
      auto encoded = EncodeUploadInfo(rec);
      Error e = encoded.ok() ? tx.Put(key, *encoded) : encoded.error();
      if (e) {
        fs::Errorf(this, "failed to update pending upload: %v", e);
        // An entry that could not be marked is not handed out; the next due one is tried.
        continue;
      }
      result = rec.DestPath;
      return Error();
    }
    return errors::New("no pending upload found");
  });
  if (err) return err;
  return result;
}

// The result says whether the upload has started. An upload that is not queued is an error, not
// false.
Result<bool> Persistent::SearchPendingUpload(const std::string& dest) {
  bool started = false;
  Error err = View([&](Txn& tx) -> Error {
    auto rec = DecodeUploadInfo(tx.Get(std::string(kPending) + dest));
    if (!rec.ok()) return errors::Errorf("pending upload (%v) not found %v", dest, rec.error());
    started = rec->Started;
    return Error();
  });
  if (err) return err;
  return started;
}

Result<std::vector<std::string>> Persistent::searchPendingUploadFromDir(const std::string& dir) {
  std::vector<std::string> out;
  Error err = View([&](Txn& tx) -> Error {
    return tx.Scan(kPending, kPending, [&](std::string_view k, std::string_view v) {
      if (k.size() == kPending.size()) return true;
      auto rec = DecodeUploadInfo(v);
      if (!rec.ok()) {
        fs::Errorf(this, "failed to read pending upload: %v", rec.error());
        return true;
      }
      // Only direct children match: for "a/b/c" the parent is "a/b", so asking for "a" does not
      // return it. dir must be in cleaned form, "" for the top.
      if (ParentOf(CleanPath(rec->DestPath)) == dir) out.push_back(rec->DestPath);
      return true;
    });
  });
  if (err) return err;
  return out;
}

// Makes a started upload available again. AddedOn is unchanged, so it does not wait a second time
// before getPendingUpload can return it.
Error Persistent::rollbackPendingUpload(const std::string& dest) {
  std::lock_guard lock(tempQueueMux_);
  return Update([&](Txn& tx) -> Error {
    auto rec = DecodeUploadInfo(tx.Get(std::string(kPending) + dest));
    if (!rec.ok()) return errors::Errorf("pending upload (%v) not found %v", dest, rec.error());
    rec->Started = false;
    auto encoded = EncodeUploadInfo(*rec);
    Error e = encoded.ok() ? tx.Put(std::string(kPending) + rec->DestPath, *encoded) : encoded.error();
    if (e) return errors::Errorf("pending upload not updated %v", e);
    return Error();
  });
}

Error Persistent::removePendingUpload(const std::string& dest) {
  std::lock_guard lock(tempQueueMux_);
  // Removing an upload that is not queued is no error, as Del accepts a missing key.
  return Update([&](Txn& tx) { return tx.Del(std::string(kPending) + dest); });
}

// Applies change to an entry that has not started. It runs inside the write transaction, so it
// must not call a method that opens its own. An error from it aborts the update and leaves the
// entry as it was.
Error Persistent::updatePendingUpload(const std::string& dest, const std::function<Error(tempUploadInfo&)>& change) {
  std::lock_guard lock(tempQueueMux_);
  return Update([&](Txn& tx) -> Error {
    auto rec = DecodeUploadInfo(tx.Get(std::string(kPending) + dest));
    if (!rec.ok()) return errors::Errorf("pending upload (%v) not found %v", dest, rec.error());
    if (rec->Started) return errors::Errorf("pending upload already started %v", dest);
    ZX_RETURN_IF_ERROR(change(*rec));
    // The destination is also the key, so a new one means deleting the old key and writing under
    // the new. Moving "a/x" to "a/y" keeps AddedOn unless change alters it; setting it to ""
    // removes the entry.
    if (dest != rec->DestPath) {
      ZX_RETURN_IF_ERROR(tx.Del(std::string(kPending) + dest));
      if (rec->DestPath.empty()) return Error();
    }
    auto encoded = EncodeUploadInfo(*rec);
    Error e = encoded.ok() ? tx.Put(std::string(kPending) + rec->DestPath, *encoded) : encoded.error();
    if (e) return errors::Errorf("pending upload not updated %v", e);
    return Error();
  });
}

// Fails when the upload has already started, because updatePendingUpload refuses such entries; of
// two callers, only one succeeds.
Error Persistent::SetPendingUploadToStarted(const std::string& dest) {
  return updatePendingUpload(dest, [](tempUploadInfo& t) {
    t.Started = true;
    return Error();
  });
}

// Rebuilds the queue from the files found in the temporary area. Entries without a file vanish,
// and each file found is queued as not started with its wait beginning now.
Error Persistent::ReconcileTempUploads(const Context& ctx, CacheRemote& f) {
  fs::FsPtr tmp = f.TempUploadFs();
  if (!tmp) return errors::New("no temporary upload area");
  // The area is listed before the transaction, so the writer lock is not held during a listing;
  // the queue is still replaced all at once or not at all.
  std::vector<std::string> files;
  ZX_RETURN_IF_ERROR(walk::ListR(ctx, tmp, "", true, -1, walk::ListObjects, [&](fs::DirEntries entries) {
    for (const auto& e : entries) {
      // A file the local disk is still writing (or one a killed process left half written) is
      // no upload: its real name appears, and is queued, when it is complete.
      if (!std::dynamic_pointer_cast<fs::Object>(e) || IsWriteInProgressName(e->Remote())) continue;
      files.push_back(e->Remote());
    }
    return Error();
  }));
  fs::InfoPtr info = f.CacheInfo();
  fs::Debugf(info, "reconciling temporary uploads");
  const std::string root = f.CacheRoot();
  return Update([&](Txn& tx) -> Error {
    tx.DelPrefix(kPending).Ignore();
    // An error from here on aborts the transaction, which also brings back the entries deleted
    // above.
    ZX_RETURN_IF_ERROR(tx.Put(kPending, std::string(1, kBucketTag)));
    const Time now = Now();
    for (const std::string& file : files) {
      // Listed names are relative to the temporary area, so the cache root is put in front: with
      // root "r", file "a.txt" is queued as "r/a.txt".
      tempUploadInfo t{CleanPath(fspath::Join(root, file)), now, false};
      auto encoded = EncodeUploadInfo(t);
      if (!encoded.ok()) return errors::Errorf("couldn't marshal object (%v) info: %v", file, encoded.error());
      if (Error e = tx.Put(std::string(kPending) + t.DestPath, *encoded)) {
        return errors::Errorf("couldn't cache object (%v) info: %v", t.DestPath, e);
      }
      fs::Debugf(info, "reconciled temporary upload: %v", t.DestPath);
    }
    return Error();
  });
}

Error Persistent::ReconcileTempUploadsOnce(const Context& ctx, CacheRemote& f) {
  // Held during the whole reconciliation, so a second caller waits and then finds it done.
  std::lock_guard lock(reconcileMu_);
  if (reconciled_) return Error();
  ZX_RETURN_IF_ERROR(ReconcileTempUploads(ctx, f));
  // Set only after success, so a failed attempt is repeated by the next call.
  reconciled_ = true;
  return Error();
}

void Persistent::PurgeTempUploads() {
  std::lock_guard lock(tempQueueMux_);
  Update([&](Txn& tx) {
    // Empties only the queue; the files in the temporary area are not touched. The delete takes
    // the bucket's mark too, so it is written again.
    tx.DelPrefix(kPending).Ignore();
    tx.Put(kPending, std::string(1, kBucketTag)).Ignore();
    return Error();
  }).Ignore();
}

}  // namespace zorvex::backend::cache

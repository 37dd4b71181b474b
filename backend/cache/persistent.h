#pragma once
// Persistent: the cache backend's store on disk.
//
// One database file per cache remote name (NAME.db, an LMDB environment in a single file) holds
// the records of the directories and files seen through the cache, the timestamps of stored chunks
// and the queue of pending uploads; beside it a directory tree of chunk files holds file data.
// Every path given to the store is a store path: the cache remote's root joined with the entry's
// path and cleaned (CleanPath), naming the entry below the top of the wrapped remote.
//
// Layout. The database emulates buckets as key prefixes, so each bucket, and each bucket with all
// below it, is one range of keys in byte order:
//   "r/"               the bucket "root" (its own key marks that it exists)
//   P + name + "\0"    in the root tree bucket P: a nested bucket (value "b"; its keys follow,
//                      with this key as their prefix) or a record (value "v" + JSON); the
//                      Directory record of bucket P is the key P + ".\0"
//   "d/" + time key    "dataTs": chunk-timestamp records (chunkInfo JSON)
//   "p/" + store path  "pending": pending-upload records (tempUploadInfo JSON)
//   "t/" + time key    "rootTs": names; nothing writes here, Stats reads it
//   "i/" + path "\0" + offset + time key
//                      an index of "dataTs" by chunk (8-byte big-endian numbers), kept in step
//                      with it in the same transactions, so AddChunk needs no walk
// A time key is 8 bytes: signed Unix nanoseconds, big-endian (Itob / Btoi).
//
// Chunk files: chunk directory / store path / decimal offset, written to a temporary file beside
// the chunk and renamed into place, so a chunk file is always whole. A store path that leads
// above the chunk directory after cleaning (a leading "..") is refused; a leading "/" stays below
// it.
//
// Locking: one process at a time holds a database: the open takes an exclusive flock on the file,
// retried until `DbWaitTime` (zero: without limit). Commits are flushed with the data but without
// syncing the meta page (MDB_NOMETASYNC): a crash of the process keeps every commit, a crash of
// the machine may lose the last one and keeps the file intact.
//
// Errors: record operations return errors with the messages documented per operation; after Close
// every database operation fails with ErrDatabaseNotOpen() (compare by identity) until the next
// GetPersistent connects again; chunk-file reads still work.
//
// Thread-safety: every operation may be called from several tasks at once. Read-write transactions
// run one at a time, read transactions beside them. No operation opens a second transaction while
// its own is open.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "backend/cache/cache_remote.h"
#include "backend/cache/chunk_storage.h"
#include "fs/dir_entries.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

struct MDB_env;

namespace zorvex::backend::cache {

class Directory;
class Object;
using DirectoryPtr = std::shared_ptr<Directory>;
using ObjectPtr = std::shared_ptr<Object>;

// The store's own settings.
struct Features {
  bool PurgeDb = false;                      // wipe metadata and chunk files on every open
  std::chrono::nanoseconds DbWaitTime{0};    // how long the open waits for another process's lock
};

// Lexical cleaning of a "/" path; "." and "/" become "" (the top).
std::string CleanPath(std::string_view p);
// Whether the last element of path is the name the local disk writes a file under before it is
// renamed into place ("." + name + "." + 16 lower-case hexadecimal digits + ".partial"): a file
// of the temporary upload area still being written (or left by a killed process), never one to
// upload.
bool IsWriteInProgressName(std::string_view path);
// The 8-byte big-endian form of a signed number, and back (Btoi of fewer than 8 bytes is 0).
std::string Itob(int64_t v);
int64_t Btoi(std::string_view b);

// The fixed error of every database operation on a closed store.
Error ErrDatabaseNotOpen();

// A chunk-timestamp record.
struct chunkInfo {
  std::string Path;
  int64_t Offset = 0;
  int64_t Size = 0;
};

// A pending-upload record; String: "%v - %v (%v)" of DestPath, Started, AddedOn.
struct tempUploadInfo {
  std::string DestPath;
  Time AddedOn;
  bool Started = false;
  std::string String() const;
};

// Makes dir and every missing directory above it with mode 0700: the store's files hold what the
// remote holds, so other users of the machine may not look in. Existing directories are left as
// they are. ec is set on failure.
void MakePrivateDirs(const std::string& dir, std::error_code& ec);

class Persistent : public ChunkStorage, public std::enable_shared_from_this<Persistent> {
 public:
  Persistent(const Persistent&) = delete;
  Persistent& operator=(const Persistent&) = delete;
  ~Persistent() override;

  // The store for db_path, made and connected on first use, connected again when closed. One
  // store per database path in the process; the settings of a later call are not applied.
  // Another process holding the database: waits DbWaitTime, then logs "Error opening storage
  // cache. Is there another zorvex running on the same remote? %v" and fails.
  static Result<std::shared_ptr<Persistent>> GetPersistent(const std::string& db_path, const std::string& data_path,
                                                           const Features& features);

  std::string String() const { return "<Cache DB> " + dbPath_; }
  const std::string& DbPath() const { return dbPath_; }
  const std::string& DataPath() const { return dataPath_; }
  bool IsOpen() const;

  // ---- Directory and file records ----

  // The Directory record at a store path. "couldn't open bucket (%v)", "%v not found".
  Result<DirectoryPtr> GetDir(const std::string& remote);
  Error AddDir(const Directory& dir);
  // Stores directories of one parent (the first one's Dir) in one transaction; empty: nothing.
  Error AddBatchDir(const std::vector<DirectoryPtr>& dirs);
  // Refreshes dir from its record and returns its cached children in byte order of their names.
  // "couldn't open bucket (%v)", "missing cached dir: %v", "error during unmarshalling obj: %v".
  Result<fs::DirEntries> GetDirEntries(Directory& dir);
  // Forgets a directory, its subtree and their chunk files; "" forgets everything ("dataTs" and
  // "pending" stay).
  Error RemoveDir(const std::string& fp);
  // Marks dir and every ancestor with a record stale, the top last.
  Error ExpireDir(Directory& dir);
  // Fills obj from its record. "couldn't open parent bucket for %v", "couldn't find object (%v)".
  Error GetObject(Object& obj);
  Error AddObject(const Object& obj);
  // Stores several object records in one transaction; the first failure ends it and nothing is
  // stored. Empty: nothing.
  Error AddObjects(const std::vector<const Object*>& objs);
  Error RemoveObject(const std::string& fp);
  Error ExpireObject(Object& obj, bool with_data);
  bool HasEntry(const std::string& remote);
  // {"data": {...}, "files": {...}}: see the command that prints them. Always succeeds.
  jsonw::Json Stats();
  // Wipes the metadata ("root", "rootTs", "dataTs") and the chunk files; the queue stays.
  void Purge();
  // Closes the database.
  void Close();

  // ---- Chunks ----

  bool HasChunk(const Object& obj, int64_t offset) override;
  Result<ChunkData> GetChunk(const Object& obj, int64_t offset) override;
  // Writes the chunk file (temporary file, then rename) and its one timestamp record.
  Error AddChunk(const std::string& fp, ChunkData data, int64_t offset) override;
  Error AddChunkBytes(const std::string& fp, std::span<const std::byte> data, int64_t offset);
  // When the chunk was stored; "not found %v-%v".
  Result<Time> GetChunkTs(const std::string& fp, int64_t offset);
  void CleanChunksByAge(std::chrono::nanoseconds) override {}
  void CleanChunksByNeed(int64_t) override {}
  // Deletes the oldest chunks until the rest fit max_size; INFO "chunks %v, est. size: %v".
  void CleanChunksBySize(int64_t max_size) override;
  // The chunk file of fp at offset, or the error of a path leading outside the chunk directory.
  Result<std::string> ChunkFilePath(const std::string& fp, int64_t offset) const;

  // ---- The pending-upload queue ----

  Error addPendingUpload(const std::string& dest, bool started);
  // The first due record at or below root (a path; all for ""), marked started.
  // "no pending upload found".
  Result<std::string> getPendingUpload(const std::string& root, std::chrono::nanoseconds wait);
  // Whether dest is queued (no error) and started. "pending upload (%v) not found %v".
  Result<bool> SearchPendingUpload(const std::string& dest);
  Result<std::vector<std::string>> searchPendingUploadFromDir(const std::string& dir);
  Error rollbackPendingUpload(const std::string& dest);
  Error removePendingUpload(const std::string& dest);
  Error updatePendingUpload(const std::string& dest, const std::function<Error(tempUploadInfo&)>& change);
  Error SetPendingUploadToStarted(const std::string& dest);
  // Rebuilds the queue from the files of f's temporary upload area, all or nothing.
  Error ReconcileTempUploads(const Context& ctx, CacheRemote& f);
  void PurgeTempUploads();
  // ReconcileTempUploads once per store in the process: the first call rebuilds the queue (so
  // entries left started by a killed process, and files written but never queued, are waiting
  // again); later calls, once one has succeeded, do nothing.
  Error ReconcileTempUploadsOnce(const Context& ctx, CacheRemote& f);

  class Txn;  // internal

 private:
  Persistent(std::string db_path, std::string data_path, Features features);
  Error connect();
  // Runs fn in a read-write (write) or read-only transaction; ErrDatabaseNotOpen when closed.
  Error Update(const std::function<Error(Txn&)>& fn);
  Error View(const std::function<Error(Txn&)>& fn) const;
  Error PurgeLocked();
  Error AddDirs(const std::vector<const Directory*>& dirs);
  // Removes the chunk files of store path fp (the file's directory and all below it).
  void RemoveChunkFiles(const std::string& fp);
  // The error of a store path that leads outside the chunk directory.
  Error CheckStorePath(const std::string& fp) const;

  const std::string dbPath_;
  const std::string dataPath_;
  const Features features_;

  mutable std::shared_mutex envMu_;  // guards env_, lockFd_, open_: shared for transactions
  MDB_env* env_ = nullptr;
  unsigned dbi_ = 0;
  int lockFd_ = -1;
  bool open_ = false;

  std::mutex cleanupMux_;
  std::mutex tempQueueMux_;
  std::mutex reconcileMu_;
  bool reconciled_ = false;  // under reconcileMu_
};

}  // namespace zorvex::backend::cache

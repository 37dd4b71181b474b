#pragma once
// memfs: a complete remote held in memory, for tests of everything that works on remotes.
//
//   auto f = memfs::New();                                  // empty, every optional feature on
//   auto o = f->WriteObject(ctx, "dir/file.txt", "hello", t);
//   auto g = memfs::New({.root = "dir", .store = f->store(), .copy = false});  // same data, no Copy
//   f->InjectError(memfs::Op::kPut, fserrors::RetryErrorText("try again"), 2);  // next 2 Puts fail
//
// Data lives in a Store; several remotes (with different roots and options) may share one store, so
// server-side Copy, Move and DirMove work between them. A store holds directories (made explicitly
// or as the parents of stored objects; the store's root always exists) and objects with content and
// modification time. Objects may be looked up case-insensitively (a store option) and, with
// `duplicate_files`, several objects may share one name (made with PutUnchecked).
//
// Behaviour of the operations, as a backend's:
//   List        ErrorDirNotFound() for a missing directory (or one that is an object).
//   NewObject   ErrorObjectNotFound(); ErrorNotAFile() for a directory. With duplicates: the first.
//   Put         replaces the content of an existing object of that name (the first of duplicates);
//               makes missing parent directories. Fails when the path is a directory or a parent
//               is an object. Reads the data to its end whatever the source's size says (-1
//               included), and stores what was read.
//   Mkdir       makes the directory and its parents; fails where an object has that name.
//   Rmdir       ErrorDirNotFound(), ErrorDirectoryNotEmpty(). Removing the store's root only
//               checks that it is empty.
//   Copy, Move  only between remotes of the same store, else ErrorCantCopy() / ErrorCantMove().
//   DirMove     only between remotes of the same store, else ErrorCantDirMove(); ErrorDirExists()
//               when the destination exists, ErrorDirNotFound() when the source does not.
//   Purge       removes the root and everything under it (ErrorDirNotFound() when missing).
//   ListR       every entry under the directory, in batches of `list_r_batch`.
//   About       Used and Objects, and Total and Free when `quota` is set.
// Modification times are kept to `precision` (truncated when stored). With
// fs::ModTimeNotSupported the time of upload is kept and SetModTime gives ErrorCantSetModTime().
// Hashes: every kind of `hashes` (MD5 and SHA-1 by default), computed on first request; other
// kinds give hash::ErrUnsupported(). Every operation first fails with the context's error when
// the context is cancelled, then consults the fault injection (InjectError, SetHook).
//
// Objects returned share the stored record: an Update through one object is seen by all objects
// of that name, and after Remove (or a Move away) the others answer ErrorObjectNotFound() to Open,
// SetModTime and Remove. Update of a removed object stores it again.
//
// Thread-safety: everything may be called from any thread; a store has one lock, and callbacks
// (ListR's, the hook) are called without it.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/features.h"
#include "fs/types.h"

namespace zorvex::memfs {

class Store;
class MemFs;
class MemObject;
using MemFsPtr = std::shared_ptr<MemFs>;

// The data of one or more remotes. Case-insensitive stores treat names that differ only in ASCII
// letter case as the same name (keeping the case first written).
std::shared_ptr<Store> NewStore(bool case_insensitive = false);

struct Options {
  std::string name = "memfs";                      // the configuration name (Name)
  std::string root;                                // the root within the store ("" = its root)
  std::shared_ptr<Store> store;                    // shared data; empty: a new store
  bool case_insensitive = false;                   // for a new store (see NewStore)
  std::chrono::nanoseconds precision{1};           // or fs::ModTimeNotSupported
  hash::Set hashes{hash::MD5.value() | hash::SHA1.value()};
  bool duplicate_files = false;                    // offer PutUnchecked, which may make duplicates
  std::optional<int64_t> quota;                    // About's Total (and Free)
  int list_r_batch = 1000;                         // entries per ListR callback
  bool hash_reads_content = false;                 // Features::HashReadsContent, as the local disk
  // Optional features; each off leaves its Features field absent.
  bool copy = true;
  bool move = true;
  bool dir_move = true;
  bool purge = true;
  bool list_r = true;
  bool put_stream = true;
  bool about = true;
};

// A remote on a new or shared store, rooted at opts.root taken as a directory (whether or not it
// exists yet).
MemFsPtr New(Options opts = {});

// As a backend constructor: when opts.root names an object, the remote is rooted at its parent
// directory and returned together with fs::ErrorIsFile().
fs::NewFsResult NewFs(Options opts = {});

// The operations fault injection and counting know. Object operations count on the remote the
// object came from.
enum class Op {
  kList,
  kNewObject,
  kPut,
  kMkdir,
  kRmdir,
  kOpen,
  kUpdate,
  kRemove,
  kSetModTime,
  kHash,
  kCopy,
  kMove,
  kDirMove,
  kPurge,
  kListR,
  kPutStream,
  kPutUnchecked,
  kAbout,
  kCount_,  // the number of operations, not one itself
};
// "List", "NewObject", … as the operations are named.
std::string_view OpName(Op op);

// One stored object, as Files lists it.
struct FileEntry {
  std::string path;     // relative to the remote's root
  std::string content;
  Time mod_time;
};

// A called hook: (operation, the path it is about relative to the remote's root) → an error to
// fail the call with, or none to let it run.
using Hook = std::function<Error(Op op, const std::string& path)>;

class MemFs final : public fs::Fs,
                    public fs::Copier,
                    public fs::Mover,
                    public fs::DirMover,
                    public fs::Purger,
                    public fs::ListRer,
                    public fs::PutStreamer,
                    public fs::PutUncheckeder,
                    public fs::Abouter,
                    public std::enable_shared_from_this<MemFs> {
  struct Tag {};

 public:
  MemFs(Tag, Options opts, std::shared_ptr<Store> store);

  // ---- Fs ----
  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return opts_.hashes; }
  std::string Name() const override { return opts_.name; }
  std::chrono::nanoseconds Precision() const override { return opts_.precision; }
  std::string Root() const override { return opts_.root; }
  // "name:root".
  std::string String() const override;
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Rmdir(const Context& ctx, const std::string& dir) override;

  // ---- Optional operations ----
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Error Purge(const Context& ctx) override;
  Error ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Result<fs::Usage> About(const Context& ctx) override;

  // ---- Test helpers ----
  const std::shared_ptr<Store>& store() const { return store_; }
  const Options& options() const { return opts_; }
  // Stores content under remote with that modification time (through Put, so it counts and
  // faults apply).
  Result<fs::ObjectPtr> WriteObject(const Context& ctx, const std::string& remote, std::string_view content,
                                    Time mod_time);
  // Every object under the root, sorted by path (duplicates in the order made).
  std::vector<FileEntry> Files() const;
  // Every directory under the root (not the root itself), sorted.
  std::vector<std::string> Dirs() const;

  // ---- Fault injection and counting ----
  // The next `count` calls of op fail with err (count < 0: every call until cleared). Replaces an
  // earlier injection for op.
  void InjectError(Op op, Error err, int count = 1);
  // The next `count` readers that Open returns fail with err once they have given `after_bytes`
  // bytes (count < 0: every reader until cleared).
  void InjectReadError(int64_t after_bytes, Error err, int count = 1);
  // Called at the start of every operation after the injected errors; empty to remove.
  void SetHook(Hook hook);
  // Removes every injection and the hook.
  void ClearFaults();
  // How many times op was called (including calls that failed).
  int64_t Calls(Op op) const;
  void ResetCalls();

 private:
  friend MemFsPtr New(Options opts);
  friend fs::NewFsResult NewFs(Options opts);
  friend class MemObject;

  // Counts the call, then gives the context's error, an injected error or the hook's.
  Error Enter(const Context& ctx, Op op, const std::string& path);
  // The read failure for the next reader, if one is injected.
  std::optional<std::pair<int64_t, Error>> TakeReadFault();
  // The store path of a path relative to the root.
  std::string Abs(std::string_view rel) const;
  // The path relative to the root of a store path under it.
  std::string Rel(std::string_view abs) const;
  // The modification time as stored: truncated to the precision, or the time of upload when
  // times are not kept.
  Time Kept(Time t) const;
  Result<fs::ObjectPtr> PutCommon(const Context& ctx, Op op, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  bool unchecked);

  Options opts_;
  std::shared_ptr<Store> store_;
  fs::Features features_;

  mutable std::mutex fault_mu_;
  struct Fault {
    Error err;
    int remaining = 0;
  };
  std::array<Fault, static_cast<size_t>(Op::kCount_)> faults_;
  struct ReadFault {
    int64_t after = 0;
    Error err;
    int remaining = 0;
  } read_fault_;
  std::shared_ptr<const Hook> hook_;
  std::array<std::atomic<int64_t>, static_cast<size_t>(Op::kCount_)> calls_{};
};

}  // namespace zorvex::memfs

#pragma once
// The local backend: a directory tree of this machine's file system as a remote.
//
//   local::Register();                                       // at start-up, from backend/all
//   auto [f, err] = fs::NewFs(ctx, "/data");                  // a bare path is a local remote
//
//   local::Options opt;                                       // or directly, without settings
//   opt.FollowSymlinks = true;                                // -L
//   auto [g, err2] = local::NewFsFromOptions("local", "/data", opt);
//   if (err2 == fs::ErrorIsFile()) { /* g is rooted at the file's directory */ }
//
// Paths: the root is cleaned and made absolute (a relative root is taken from the working
// directory). Remote paths are the paths below the root with "/" as separator; a name that is not
// valid UTF-8 is listed with U+FFFD in place of each bad byte (once logged at NOTICE per raw name),
// and a directory listed that way can be listed again under its cleaned name. Names are neither
// normalised nor case-folded.
//
// Symbolic links, by option:
//   none              a link is an object with the link's own metadata, not storable (left out of
//                     listings with the NOTICE "Can't follow symlink without -L/--copy-links");
//                     reading it reads through the link
//   SkipSymlinks      as none, without the NOTICE
//   FollowSymlinks    the target's metadata is used: links to directories list as directories,
//                     links to files as those files; a dangling link is a counted error and left out
//   TranslateSymlinks a link is the object NAME + ".zorvexlink" whose content is the link's target
//                     text; writing such an object makes a link (the bare name is not found)
// FollowSymlinks together with TranslateSymlinks is refused.
//
// Changes stay inside the root: every write, removal, new directory and rename is made by name
// in a directory reached from the root element by element (OpenDirBeneath), and a symbolic link on
// the way is followed only when it leads to a directory beneath the root. A change that a link
// would lead out of the root is refused with "not following symlink %q out of %q: it leads to %q"
// (marked not to be retried), so it counts as an error of the run and a sync deletes nothing after
// it. A link in a file's place is replaced or removed itself, never written through. Without
// FollowSymlinks and TranslateSymlinks, reads of a path asked for by name (NewObject, List) follow
// the same rule: an object reached through a link out of the root is found (so that a write can
// replace the link) but Open refuses it with that error, List refuses such a directory, and a link
// inside the root that NewObject finds has its target's size and time.
//
// Errors: List gives fs::ErrorDirNotFound() for a missing directory (or a path that is not a
// directory) and a "failed to open directory %q" error for one that cannot be opened. A directory
// the user may not read or search is such an error too (marked not to be retried), never an empty
// listing and never "not found", so that no sync takes its contents for deleted.
// NewObject gives fs::ErrorObjectNotFound(), fs::ErrorPermissionDenied(), or fs::ErrorNotAFile()
// wrapped with the quoted remote for a directory. Rmdir of a directory with entries gives
// fs::ErrorDirectoryNotEmpty(). Move and DirMove give fs::ErrorCantMove() / fs::ErrorCantDirMove()
// where a rename is impossible (across file systems), so the caller copies instead.
//
// Ownership: remotes and objects are shared (std::shared_ptr); an object keeps its remote alive.
// Readers from Open belong to the caller, who closes them.
//
// Thread-safety: every operation may be called from many tasks at once. The file system itself
// is the only arbiter of concurrent changes to the same path.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "backend/local/local_internal.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/features.h"
#include "fs/fsyncer.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::local {

// The backend's options (keys as in a remote's configuration section).
struct Options {
  bool NoUNC = false;              // nounc: long path names on Windows; no effect here
  bool FollowSymlinks = false;     // copy_links (-L): follow links and copy what they point to
  bool TranslateSymlinks = false;  // links (-l): links to and from ".zorvexlink" files
  bool SkipSymlinks = false;       // skip_links: no warning about skipped links
  bool NoUTFNorm = false;          // no_unicode_normalization: deprecated, does nothing
  bool NoCheckUpdated = false;     // no_check_updated: do not check that sources stay unchanged
  bool OneFileSystem = false;      // one_file_system (-x): do not cross file-system boundaries
  bool CaseSensitive = false;      // case_sensitive: report the remote case sensitive
  bool CaseInsensitive = false;    // case_insensitive: report the remote case insensitive
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(NoUNC, "nounc"),
                   ZX_FIELD(FollowSymlinks, "copy_links"),
                   ZX_FIELD(TranslateSymlinks, "links"),
                   ZX_FIELD(SkipSymlinks, "skip_links"),
                   ZX_FIELD(NoUTFNorm, "no_unicode_normalization"),
                   ZX_FIELD(NoCheckUpdated, "no_check_updated"),
                   ZX_FIELD(OneFileSystem, "one_file_system"),
                   ZX_FIELD(CaseSensitive, "case_sensitive"),
                   ZX_FIELD(CaseInsensitive, "case_insensitive"));
  // clang-format on
};

// Registers the backend "local" ("Local Disk") with its nine options the first time (backend/all
// calls it at start-up); later calls return the same registration.
fs::RegInfo* Register();

// The registered constructor: fills Options from the remote's settings map (a value that does not
// parse is that error), then NewFsFromOptions.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

class Fs;
class Object;
using FsPtr = std::shared_ptr<Fs>;
using ObjectPtr = std::shared_ptr<Object>;

// Makes a local remote named name at root. A root naming a regular file (or, with
// TranslateSymlinks, a symbolic link) gives a remote rooted at the file's directory together with
// fs::ErrorIsFile(). A root that does not exist (or cannot be read) is no error: Mkdir("") makes
// it. Fails with "can't use -l/--links with -L/--copy-links" for that combination.
fs::NewFsResult NewFsFromOptions(const std::string& name, const std::string& root, const Options& opt);

class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::PutStreamer,
                 public fs::Abouter,
                 public fs::OpenWriterAter,
                 public std::enable_shared_from_this<Fs> {
  struct Tag {};

 public:
  Fs(Tag, std::string name, std::string root, Options opt);

  // ---- Info ----
  fs::Features* Features() override { return &features_; }
  // Every hash kind.
  hash::Set Hashes() const override { return hash::Supported; }
  std::string Name() const override { return name_; }
  std::string Root() const override { return root_; }
  // "Local file system at ROOT".
  std::string String() const override;
  // The finest of 1 ns, 10 ns … 100 ms that a file in the system's temporary directory keeps
  // (probed once per remote, on first call), else 1 s.
  std::chrono::nanoseconds Precision() const override;

  // ---- Fs ----
  // The entries in directory order (unsorted). Entries whose metadata cannot be read are logged,
  // counted and left out; unstorable entries and directories on other file systems (with
  // OneFileSystem) are left out. A listing changes nothing on disk: the temporary files of writes
  // (and what killed writes left behind) are listed like any other file. With FollowSymlinks, a
  // link to a directory that contains it (a loop, by device and inode) is logged once as
  // "Listing error: symlink loop: %q leads back to %q, which contains it", counted (not to be
  // retried) and left out.
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  // Writes the file (making its directories), replacing one that exists only once the new content
  // is complete (as Object::Update), and sets its time.
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  // Makes the directory and its parents; Mkdir("") makes the root.
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  // Removes an empty directory. Never removes a file.
  Error Rmdir(const Context& ctx, const std::string& dir) override;

  // ---- Optional operations ----
  // Removes the root and everything below it; "can't purge non directory: %q" for a root that is
  // not a directory.
  Error Purge(const Context& ctx) override;
  // Renames a local object to remote (replacing a file there); "can't move file onto non-file"
  // when a directory or special file is in the way.
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  // Renames a directory of another local remote; fs::ErrorDirExists() when the destination exists.
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  // As Put; the source's size may be -1.
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override;
  // Total, Used and Free of the file system holding the root; "failed to read disk usage" on error.
  Result<fs::Usage> About(const Context& ctx) override;
  // A writer at offsets of a file of the given size (pre-allocated). The data goes to a temporary
  // file beside the destination, which Close renames over it once every byte of size was written
  // ("incomplete write: %d of %d bytes written" otherwise); the writer also offers
  // fs::WriterAtAborter, and neither Abort nor a failed Close touches an existing destination. The
  // caller sets the time. "can't open a symlink for random writing" for a link object.
  Result<fs::WriterAtCloserPtr> OpenWriterAt(const Context& ctx, const std::string& remote, int64_t size) override;

  const Options& options() const { return opt_; }

  // ---- Used by the objects and the tests ----
  // The remote with its invalid UTF-8 bytes replaced (logged once per raw name).
  std::string CleanRemote(const std::string& name);
  // The absolute local path of a remote path.
  std::string LocalPath(const std::string& remote) const;
  // An object for remote at local_path ("" = derived from remote); the disk is not touched.
  ObjectPtr NewLocalObject(const std::string& remote, std::string local_path);
  // The object at remote with metadata from info, or read from the disk when info is null.
  Result<ObjectPtr> NewObjectWithInfo(const std::string& remote, std::string local_path,
                                      const struct stat* info);
  // The metadata reader of this remote: stat with FollowSymlinks, lstat otherwise.
  Result<struct stat> Lstat(const std::string& path) const { return StatPath(path, opt_.FollowSymlinks); }
  // The device of the root as last read (kDevUnset when unknown or without OneFileSystem).
  uint64_t Dev() const { return dev_.load(std::memory_order_relaxed); }
  // The probe behind Precision, with a temporary file in tmpdir.
  static std::chrono::nanoseconds ReadPrecision(const std::string& tmpdir);

 private:
  friend fs::NewFsResult NewFsFromOptions(const std::string& name, const std::string& root, const Options& opt);
  friend class Object;

  const std::string name_;
  std::string root_;
  const Options opt_;
  fs::Features features_;
  std::atomic<uint64_t> dev_{kDevUnset};
  mutable std::once_flag precision_once_;
  mutable std::chrono::nanoseconds precision_{0};
  std::mutex wmu_;
  std::set<std::string> warned_;
  NameMap dir_names_;
  std::mutex object_hashes_mu_;  // guards the hash maps of every object of this remote
};

// One file (or, with TranslateSymlinks, one symbolic link) of a local remote.
class Object final : public fs::Object,
                     public fs::Fsyncer,
                     public fs::MultiHashObject,
                     public std::enable_shared_from_this<Object> {
 public:
  Object(FsPtr f, std::string remote, std::string path, bool translated_link);

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  // From the last metadata read; the disk is not touched.
  int64_t Size() const override;
  Time ModTime(const Context& ctx) override;
  // False (with a NOTICE) for names with control characters, symbolic links unless translated,
  // pipes, sockets and devices; false silently for directories.
  bool Storable() const override;
  // The digest of the content (for a link object, of its target text), cached while the size and
  // modification time stay as they are. Errors "hash: failed to stat/open/read/close".
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  // The digests of every supported kind in types, as Hash gives them: those not cached are all
  // computed in one read of the content.
  Result<std::map<hash::Type, std::string>> Hashes(const Context& ctx, hash::Set types) override;
  // Sets access and modification time (of the link itself for a link object).
  // fs::ErrorCantSetModTime() for a file reached through a symbolic link (-L), whose time is not
  // this remote's to change: the caller writes the file anew, replacing the link.
  Error SetModTime(const Context& ctx, Time t) override;
  // RangeOption, SeekOption and HashesOption are honoured. With hashes requested and reading from
  // the start, every read first checks that the file keeps the size and time it had (unless
  // NoCheckUpdated): "can't copy - source file is being updated (…)"; a complete read caches the
  // digests. A reader of the whole file without hashes offers the file to writers that copy inside
  // the kernel (io::FileSource), with the same check before every piece moved that way.
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  // Writes the file (or link) from in, with the source's modification time. The new content is
  // written beside the file under a temporary name and renamed over it once complete (and synced
  // when it replaces a file), so a failed or cancelled write leaves the old file as it was (and
  // nothing temporary behind).
  // A symbolic link in the file's place (also one followed with -L) is replaced by the new file,
  // never written through; a replaced file's permission bits are kept. A temporary file that a
  // killed write of the same name left behind is removed on the way. Cached digests are dropped, or replaced by those of
  // HashesOption computed on the way (taken from in instead when it is a hash::DigestingReader of
  // those kinds whose digests cover exactly the bytes stored). When no hashes are asked for and in
  // offers a file
  // (io::FileSource: a local file read whole, possibly through accounting), the bytes are copied
  // inside the kernel (copy_file_range) in pieces counted by in; where the kernel cannot copy
  // between the two files they go through memory as usual. A source that does not give exactly
  // the source's size then fails ("can't copy - source file is being updated (…)").
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  // Removes the file (for a link object, the link itself). A write's temporary file that its
  // writer still holds is left to it, and one already gone is no error: either way it is not there
  // once its writer is done.
  Error Remove(const Context& ctx) override;
  // Syncs the file's content to the disk.
  Error Fsync(const Context& ctx) override;

  // ---- For the remote and the tests ----
  const std::string& path() const { return path_; }
  bool translated_link() const { return translated_link_; }
  // Makes Open fail with err: the object was reached through a link that leads out of the root.
  void SetReadRefused(Error err) { read_refused_ = std::move(err); }
  mode_t mode() const;
  // Reads the metadata through the remote's metadata reader and keeps it.
  Error ReadMetadata();
  void SetMetadata(const struct stat& st);

 private:
  friend class Fs;
  friend class LocalOpenFile;

  // The digests known for the content, with the size and time the content had then.
  struct HashCache {
    int64_t size = 0;
    Time mod_time;
    std::map<hash::Type, std::string> sums;
  };

  Result<fs::ReadCloserPtr> OpenTranslatedLink(int64_t offset, int64_t limit);
  // The link-object half of Update: the link is made under a temporary name and renamed over the
  // entry in its place.
  Error UpdateLink(const Context& ctx, io::Reader& source, const fs::ObjectInfoPtr& src);
  // Replaces the cached digests with sums, valid for content of that size and time.
  void SetHashes(int64_t size, Time mod_time, std::map<hash::Type, std::string> sums);
  // Forgets the cached digests.
  void ClearHashes();

  const FsPtr fs_;
  const std::string remote_;
  const std::string path_;
  const bool translated_link_;
  Error read_refused_;  // set once by NewObject, before the object is shared
  // Opened with fs::KeepCacheOption once (read through the VFS, which reads files again): its
  // digest's read keeps the pages too, rather than dropping them under the reader it runs beside.
  std::atomic<bool> keep_cache_{false};

  mutable std::mutex meta_mu_;  // guards size_, mode_, mod_time_, written_
  int64_t size_ = 0;
  mode_t mode_ = 0;
  Time mod_time_;
  // The file as this object's last Update left it: a SetModTime of the time it already has needs
  // no change while the file at the path is still that one, untouched (same inode and ctime).
  struct Written {
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctim {};
  } written_;
  // Guarded by fs_->object_hashes_mu_; absent until first computed.
  std::unique_ptr<HashCache> hashes_;
};

}  // namespace zorvex::backend::local

#pragma once
// The interfaces every remote and every entry of a listing implements.
//
//   Info        read-only description of a remote (what an object points back to)
//   Fs          one remote rooted at a path: lists, finds, stores, makes and removes directories
//   DirEntry    what objects and directories have in common
//   Directory   one directory of a listing
//   ObjectInfo  what a source offers to a destination (path, size, time, hashes, owner)
//   Object      one stored file: adds reading, replacing, removing and setting the time
//
// Capabilities only some remotes have are separate one-operation interfaces (Purger, Copier …)
// that a remote's class also derives from; callers do not look for them directly but test the
// function fields of the remote's `Features` record (fs/features.h), which are filled from them.
// Objects may implement MimeTyper, IDer, ObjectUnWrapper, SetTierer and GetTierer, found with
// dynamic_cast; a reader returned by Open may implement RangeSeeker.
//
// Ownership: remotes and entries are shared through std::shared_ptr (FsPtr, ObjectPtr …). An
// object keeps the remote it came from alive through Fs(). Streams handed out by Open belong to
// the caller. Arguments passed by reference are only used during the call.
//
// Paths: a remote path (what Remote returns) is relative to the root of its Fs, uses "/" as the
// separator and has no leading "/"; the root itself is "". Sizes are signed byte counts; -1 means
// unknown (data of unknown length, such as a streamed upload). Times are zorvex::Time with
// nanoseconds; spans of time are std::chrono::nanoseconds.
//
// Thread-safety: the operations of Fs and Object, and the optional operations, may be called from
// several tasks at once (the transfer engine runs several checkers and transferrers on one remote);
// each implementation guards its own state. Every operation that takes a Context ends when the
// context is cancelled.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/dir_entries.h"
#include "fs/hash/hash.h"
#include "fs/open_options.h"
#include "lib/concurrency/channel.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::fs {

class Features;

// The precision of a remote that keeps no modification times: 100 years.
inline constexpr std::chrono::nanoseconds ModTimeNotSupported{3153600000000000000};

// The kind of change passed to a change-notification function. 0 and 1 are not used.
using EntryType = int32_t;
inline constexpr EntryType EntryDirectory = 2;  // a directory changed
inline constexpr EntryType EntryObject = 3;     // an object changed
// Whether t is one of the change kinds above.
constexpr bool IsValidEntryType(EntryType t) { return t == EntryDirectory || t == EntryObject; }

// Quota and usage as `About` reports them. Each count is either absent or present; a present 0
// is not the same as absent. The JSON form (fs/usage_json.h) leaves absent fields out.
struct Usage {
  std::optional<int64_t> Total;    // "total": quota of bytes
  std::optional<int64_t> Used;     // "used": bytes in use
  std::optional<int64_t> Trashed;  // "trashed": bytes in the trash
  std::optional<int64_t> Other;    // "other": bytes used by other things (mail, photos …)
  std::optional<int64_t> Free;     // "free": bytes that can still be stored
  std::optional<int64_t> Objects;  // "objects": the number of objects
  friend bool operator==(const Usage&, const Usage&) = default;
};

// A writer at arbitrary offsets (multi-threaded downloads write several ranges at once), closed
// when done.
using WriterAtCloser = io::WriterAtCloser;
using WriterAtCloserPtr = std::unique_ptr<WriterAtCloser>;

// What Open hands out: the caller reads and then closes it.
using ReadCloserPtr = std::unique_ptr<io::ReadCloser>;

// Receives one batch of a recursive listing; an error stops the listing and is returned by ListR.
using ListRCallback = std::function<Error(DirEntries entries)>;
// The function type of ListR: (context, directory path, callback).
using ListRFn = std::function<Error(const Context& ctx, const std::string& dir, const ListRCallback& callback)>;

// A queue of objects between tasks.
using ObjectsChan = Channel<ObjectPtr>;

// A source object and its destination.
struct ObjectPair {
  ObjectPtr Src;
  ObjectPtr Dst;
};

// The change-notification callback: (path relative to the root, EntryDirectory or EntryObject).
using ChangeNotifyFunc = std::function<void(const std::string& path, EntryType type)>;
// The queue of polling intervals a change notifier reads (0 pauses polling; closing ends it).
using PollIntervalChan = std::shared_ptr<Channel<std::chrono::nanoseconds>>;

// ---- The description interfaces ----

// The read-only description of a remote.
class Info {
 public:
  Info() = default;
  Info(const Info&) = delete;
  Info& operator=(const Info&) = delete;
  virtual ~Info() = default;

  // The remote's record of optional capabilities. Owned by the remote: the same record on every
  // call, alive as long as the remote. Built while the remote is made and only read afterwards.
  virtual fs::Features* Features() = 0;
  // The hash kinds the remote can report.
  virtual hash::Set Hashes() const = 0;
  // The configuration name the remote was made under.
  virtual std::string Name() const = 0;
  // How exactly modification times are kept; ModTimeNotSupported when they are not kept at all.
  virtual std::chrono::nanoseconds Precision() const = 0;
  // The root path of the remote.
  virtual std::string Root() const = 0;
  // A description for messages and logs.
  virtual std::string String() const = 0;
};

// What objects and directories have in common.
class DirEntry {
 public:
  DirEntry() = default;
  DirEntry(const DirEntry&) = delete;
  DirEntry& operator=(const DirEntry&) = delete;
  virtual ~DirEntry() = default;

  // The modification time; may have to ask the service.
  virtual Time ModTime(const Context& ctx) = 0;
  // The path relative to the root of the remote.
  virtual std::string Remote() const = 0;
  // The size in bytes; -1 when unknown.
  virtual int64_t Size() const = 0;
  // A description for messages and logs (normally the remote path).
  virtual std::string String() const = 0;
};

// One directory of a listing.
class Directory : public DirEntry {
 public:
  // The service's identifier of the directory; empty when it has none.
  virtual std::string ID() const = 0;
  // The number of entries inside; -1 when unknown.
  virtual int64_t Items() const = 0;
};

// What a source offers to a destination. Also implemented by in-memory and wrapped descriptions.
class ObjectInfo : public DirEntry {
 public:
  // The remote this belongs to; may be empty for a description that belongs to none.
  virtual InfoPtr Fs() const = 0;
  // The digest of the given kind as lower-case hex. Empty text (and no error) when the value is
  // not available; hash::ErrUnsupported() when the remote does not keep that kind.
  virtual Result<std::string> Hash(const Context& ctx, hash::Type type) = 0;
  // False for things a transfer must skip (such as a local name with control characters).
  virtual bool Storable() const = 0;
};

// One stored file.
class Object : public ObjectInfo {
 public:
  // Reads the object's data, honouring mandatory options (a RangeOption or SeekOption).
  virtual Result<ReadCloserPtr> Open(const Context& ctx, const OpenOptions& options) = 0;
  // Deletes the object.
  virtual Error Remove(const Context& ctx) = 0;
  // Sets the stored modification time. ErrorCantSetModTime() when the remote cannot;
  // ErrorCantSetModTimeWithoutDelete() when only a new upload would do.
  virtual Error SetModTime(const Context& ctx, Time t) = 0;
  // Replaces the object's data and metadata with those of src, reading the data from in. After
  // success the object describes the new data.
  virtual Error Update(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                       const OpenOptions& options) = 0;
};

// One remote rooted at a path.
class Fs : public Info {
 public:
  // The objects and directories directly inside dir ("" is the root), not recursive, in no
  // particular order; each entry's remote path is dir joined with its leaf name.
  // ErrorDirNotFound() when dir does not exist; ErrorListBucketRequired() from a bucket-based
  // remote listed at a root that needs a bucket.
  virtual Result<DirEntries> List(const Context& ctx, const std::string& dir) = 0;
  // Makes the directory and whatever it needs; an existing directory is no error.
  virtual Error Mkdir(const Context& ctx, const std::string& dir) = 0;
  // The object at remote. ErrorObjectNotFound() when there is none; ErrorNotAFile() when the path
  // names a directory or something that is not a regular file.
  virtual Result<ObjectPtr> NewObject(const Context& ctx, const std::string& remote) = 0;
  // Stores the data read from in under src's remote path with src's modification time and returns
  // the new object. src's size may be -1 only where the remote offers PutStream.
  virtual Result<ObjectPtr> Put(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                const OpenOptions& options) = 0;
  // Removes an empty directory; ErrorDirectoryNotEmpty() when it is not empty.
  virtual Error Rmdir(const Context& ctx, const std::string& dir) = 0;
};

// A backend constructor's result. A constructor whose root names a file returns a working remote
// rooted at the file's parent together with ErrorIsFile(); otherwise either a remote and no
// error, or no remote and the error.
struct NewFsResult {
  FsPtr fs;
  Error err;
};

// Bound forms of NewObject and Put of one remote, for code that takes them as function values.
using NewObjectFn = std::function<Result<ObjectPtr>(const Context& ctx, const std::string& remote)>;
using PutFn = std::function<Result<ObjectPtr>(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                              const OpenOptions& options)>;

// ---- Optional interfaces of a remote (each becomes a Features field through Fill) ----

// Deletes the root directory of the remote and everything under it. ErrorCantPurge() means that
// this remote cannot be purged; the caller then deletes file by file.
class Purger {
 public:
  virtual ~Purger() = default;
  virtual Error Purge(const Context& ctx) = 0;
};

// Server-side copy of src (an object of this backend) to remote. ErrorCantCopy() means that the
// copy is not possible between these two; the caller then downloads and uploads.
class Copier {
 public:
  virtual ~Copier() = default;
  virtual Result<ObjectPtr> Copy(const Context& ctx, const ObjectPtr& src, const std::string& remote) = 0;
};

// Server-side move of src to remote. ErrorCantMove() makes the caller copy and delete.
class Mover {
 public:
  virtual ~Mover() = default;
  virtual Result<ObjectPtr> Move(const Context& ctx, const ObjectPtr& src, const std::string& remote) = 0;
};

// Server-side move of directory src_remote of src to dst_remote of this remote.
// ErrorCantDirMove() or ErrorDirExists() make the caller move file by file.
class DirMover {
 public:
  virtual ~DirMover() = default;
  virtual Error DirMove(const Context& ctx, const FsPtr& src, const std::string& src_remote,
                        const std::string& dst_remote) = 0;
};

// Returns at once and starts a background task that polls for changes. Each span received from
// intervals sets the polling interval (0 stops polling until another span arrives); the task ends
// when the queue is closed. For every change found it calls notify with the path and EntryDirectory
// or EntryObject.
class ChangeNotifier {
 public:
  virtual ~ChangeNotifier() = default;
  virtual void ChangeNotify(const Context& ctx, ChangeNotifyFunc notify, PollIntervalChan intervals) = 0;
};

// The remote this one wraps.
class UnWrapper {
 public:
  virtual ~UnWrapper() = default;
  virtual FsPtr UnWrap() = 0;
};

// Keeps track of the remote that wraps this one. The wrapper owns this remote, so an
// implementation keeps the wrapper as a weak reference (std::weak_ptr) to avoid a cycle.
class Wrapper {
 public:
  virtual ~Wrapper() = default;
  // The remote that wraps this one; empty when none.
  virtual FsPtr WrapFs() = 0;
  // Tells this remote which remote wraps it.
  virtual void SetWrapper(const FsPtr& wrapper) = 0;
};

// Forgets cached directory information.
class DirCacheFlusher {
 public:
  virtual ~DirCacheFlusher() = default;
  virtual void DirCacheFlush() = 0;
};

// A shareable link to remote. ErrorCantShareDirectories() where directories cannot be shared.
class PublicLinker {
 public:
  virtual ~PublicLinker() = default;
  virtual Result<std::string> PublicLink(const Context& ctx, const std::string& remote) = 0;
};

// As Put, without checking for an existing object of the same name (may make duplicates).
class PutUncheckeder {
 public:
  virtual ~PutUncheckeder() = default;
  virtual Result<ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                         const OpenOptions& options) = 0;
};

// As Put, for data of unknown size (src's Size is -1). Without it a caller spools the data to a
// temporary local remote first.
class PutStreamer {
 public:
  virtual ~PutStreamer() = default;
  virtual Result<ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                      const OpenOptions& options) = 0;
};

// Moves the contents of the second and later directories into the first and removes the emptied
// ones.
class MergeDirser {
 public:
  virtual ~MergeDirser() = default;
  virtual Error MergeDirs(const Context& ctx, const std::vector<DirectoryPtr>& dirs) = 0;
};

// Empties the trash or removes old versions.
class CleanUpper {
 public:
  virtual ~CleanUpper() = default;
  virtual Error CleanUp(const Context& ctx) = 0;
};

// Recursive listing of everything under dir, delivered in batches to callback. A callback error
// stops the listing and is returned.
class ListRer {
 public:
  virtual ~ListRer() = default;
  virtual Error ListR(const Context& ctx, const std::string& dir, const ListRCallback& callback) = 0;
};

// Quota and usage.
class Abouter {
 public:
  virtual ~Abouter() = default;
  virtual Result<Usage> About(const Context& ctx) = 0;
};

// A writer for remote, of the given final size, that accepts data at any offset.
class OpenWriterAter {
 public:
  virtual ~OpenWriterAter() = default;
  virtual Result<WriterAtCloserPtr> OpenWriterAt(const Context& ctx, const std::string& remote, int64_t size) = 0;
};

// Offered by a writer from OpenWriterAt that leaves the destination as it was until a complete
// write is closed. Abort gives up the write instead of closing it: nothing written is kept, the
// destination is untouched, and the writer may only be destroyed afterwards. A failed Close of
// such a writer leaves the destination untouched as well, so a caller that gives up never has to
// clean up the destination.
class WriterAtAborter {
 public:
  virtual ~WriterAtAborter() = default;
  virtual Error Abort() = 0;
};

// Details of the logged-in user.
class UserInfoer {
 public:
  virtual ~UserInfoer() = default;
  virtual Result<std::map<std::string, std::string>> UserInfo(const Context& ctx) = 0;
};

// Ends the program's authorisation with the service (for example revokes the stored token).
class Disconnecter {
 public:
  virtual ~Disconnecter() = default;
  virtual Error Disconnect(const Context& ctx) = 0;
};

// ---- Optional interfaces of an object ----

// The object's MIME type; empty when it has none.
class MimeTyper {
 public:
  virtual ~MimeTyper() = default;
  virtual std::string MimeType(const Context& ctx) = 0;
};

// Digests of several kinds at once: an object that must read its content to hash it (a local
// file) computes every kind asked for in one read. The result holds a digest for each kind of
// types that the object's remote supports (others are left out; an empty digest means the remote
// holds none). Errors as Hash's; a failure gives no digest at all.
class MultiHashObject {
 public:
  virtual ~MultiHashObject() = default;
  virtual Result<std::map<hash::Type, std::string>> Hashes(const Context& ctx, hash::Set types) = 0;
};

// The service's identifier of the object.
class IDer {
 public:
  virtual ~IDer() = default;
  virtual std::string ID() = 0;
};

// The object this one wraps, or none.
class ObjectUnWrapper {
 public:
  virtual ~ObjectUnWrapper() = default;
  virtual ObjectPtr UnWrap() = 0;
};

// Moves the object to a storage tier.
class SetTierer {
 public:
  virtual ~SetTierer() = default;
  virtual Error SetTier(const std::string& tier) = 0;
};

// The object's storage tier.
class GetTierer {
 public:
  virtual ~GetTierer() = default;
  virtual std::string GetTier() = 0;
};

// ---- Optional interface of a reader returned by Open ----

// Repositions an open reader: whence is io::kSeekStart, io::kSeekCurrent or io::kSeekEnd; length
// says how much will be read next (<= 0: unknown). Returns the new offset.
class RangeSeeker {
 public:
  virtual ~RangeSeeker() = default;
  virtual Result<int64_t> RangeSeek(const Context& ctx, int64_t offset, int whence, int64_t length) = 0;
};

// ---- Helpers ----

// Follows ObjectUnWrapper::UnWrap while the object implements it and it returns an object; the
// innermost object, or o itself when it wraps nothing.
ObjectPtr UnWrapObject(ObjectPtr o);

// Whether remote exists on f, through NewObject. ErrorObjectNotFound(), ErrorNotAFile() and
// ErrorPermissionDenied() give false and no error; any other error is returned.
Result<bool> FileExists(const Context& ctx, Fs& f, const std::string& remote);

// The modification window to compare times of the given remotes with: the coarsest of
// GetConfig()->ModifyWindow and each remote's Precision (null entries are skipped), or
// ModTimeNotSupported as soon as one remote keeps no times.
// Call as GetModifyWindow({fdst.get(), fsrc.get()}).
std::chrono::nanoseconds GetModifyWindow(const std::vector<const Info*>& remotes);

}  // namespace zorvex::fs

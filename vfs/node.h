#pragma once
// The node and handle interfaces of the VFS, the default handle behaviour, the node ordering, the
// open flags and the process-wide inode counter.
//
// A Node is a directory (Dir) or a regular file (File) of one VFS. Name, Size, Mode, ModTime, IsDir
// and Sys give every node the shape of a file-information record, so nodes serve wherever such a
// record is wanted (a directory handle's Readdir, a handle's Stat). Operations that may reach the
// remote take a Context first; the rest answer from memory.
//
// A Handle is an open file or directory, shaped like an operating-system file. What may wait on
// the remote takes the caller's Context first (a mount passes the kernel request's, which an
// interrupt cancels); the same operations without one run under the VFS's root context, and make
// the handle a stream of lib/io. baseHandle gives every operation a default (mostly ENOSYS_());
// each handle kind overrides what it supports.
//
// Ownership: nodes and handles are shared (NodePtr, HandlePtr). A node points to its VFS without
// owning it: the VFS must outlive every node and handle of it.
//
// Thread-safety: each implementation says; nodes may be used from any number of threads.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/timeutil/timeutil.h"
#include "vfs/errors.h"

namespace zorvex::vfs {

class VFS;
class Node;
class Handle;
class Dir;
class File;
using NodePtr = std::shared_ptr<Node>;
using HandlePtr = std::shared_ptr<Handle>;
using DirPtr = std::shared_ptr<Dir>;
using FilePtr = std::shared_ptr<File>;

// ---- Open flags: the Linux values (those of <fcntl.h> here) ----
// The access mode is in the two low bits (O_ACCMODE); 3 is not a valid mode. O_RDONLY, O_WRONLY,
// O_RDWR, O_EXCL, O_TRUNC, O_APPEND and O_SYNC are the system's; O_CREATE is the system's O_CREAT.
inline constexpr int O_CREATE = O_CREAT;
static_assert(O_RDONLY == 0 && O_WRONLY == 1 && O_RDWR == 2 && O_ACCMODE == 3);
static_assert(O_CREATE == 0x40 && O_EXCL == 0x80 && O_TRUNC == 0x200 && O_APPEND == 0x400 && O_SYNC == 0x101000);
// The servers' uploads of a whole file (not a system flag, never passed to one): an open with
// O_TRUNC, or with O_CREATE of a file that has no object yet, gets a read-write handle with a
// copy of its own instead of the one the node's handles share, and replaces the file only at its
// clean close, the last clean close winning (vfs/read_write.h). Two clients uploading one name at
// once so never mix their bytes. Without the disk cache it changes nothing: a streamed upload
// already goes to a name of its own on the remote. A mount never sets it: its writers share the
// file as on a local disk.
inline constexpr int O_WHOLE = 0x40000000;

// The text form of open flags for log lines: the access mode ("O_RDONLY", "O_WRONLY", "O_RDWR", or
// "0x3"), then each of "O_APPEND", "O_CREATE", "O_EXCL", "O_SYNC" (any bit of O_SYNC), "O_TRUNC",
// "O_WHOLE" that is set, then the remaining bits as "0x%X" when there are any; joined with "|".
std::string decodeOpenFlags(int flags);

// The next inode number: one process-wide counter shared by every VFS, starting at 0 and
// incremented atomically, so the first node of the process gets 1. Numbers are never reused.
uint64_t newInode();

class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  virtual ~Node() = default;

  // The remote entry behind the node; null for a file that has no remote object yet.
  virtual fs::DirEntryPtr DirEntry() const = 0;
  virtual uint64_t Inode() const = 0;
  virtual bool IsDir() const = 0;
  virtual bool IsFile() const = 0;
  virtual Time ModTime() const = 0;
  // The VFS's DirPerms (with ModeDir) for a directory, its FilePerms for a file.
  virtual uint32_t Mode() const = 0;
  // The leaf name; "/" for the root.
  virtual std::string Name() const = 0;
  // Opens the node with the system's open flags and picks the handle kind.
  virtual Result<HandlePtr> Open(const Context& ctx, int flags) = 0;
  // The path from the VFS root: no leading "/", "" for the root.
  virtual std::string Path() const = 0;
  // Removes the node (a directory only when it is empty).
  virtual Error Remove(const Context& ctx) = 0;
  // Removes the node and everything below it.
  virtual Error RemoveAll(const Context& ctx) = 0;
  virtual Error SetModTime(const Context& ctx, Time t) = 0;
  // The size in bytes (0 for a directory).
  virtual int64_t Size() const = 0;
  // Flushes the node (nothing to do for a directory).
  virtual Error Sync() = 0;
  // Always null.
  virtual void* Sys() const { return nullptr; }
  // Changes a file's size; a directory answers ENOSYS_().
  virtual Error Truncate(const Context& ctx, int64_t size) = 0;
  // The owning VFS.
  virtual vfs::VFS* VFS() const = 0;
};

// A list of nodes, ordered by Path byte by byte (as Dir::ReadDirAll returns children).
class Nodes : public std::vector<NodePtr> {
 public:
  using std::vector<NodePtr>::vector;
  int64_t Len() const { return static_cast<int64_t>(size()); }
  bool Less(int64_t i, int64_t j) const;
  void Swap(int64_t i, int64_t j);
  // Sorts in place by Path (each node's path is read once).
  void Sort();
};

class Handle : public io::ReadSeekCloser, public io::ReaderAt, public io::Writer, public io::WriterAt {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() override = default;

  // ---- Operations that may reach the remote: ctx cancels what they wait for ----
  // A cancelled read, write, flush or close returns ctx's error. A cancelled write leaves the
  // handle unable to store anything (its close aborts), as after any failed write.
  virtual io::IoResult Read(const Context& ctx, std::span<std::byte> p) = 0;
  virtual io::IoResult ReadAt(const Context& ctx, std::span<std::byte> p, int64_t off) = 0;
  virtual Result<int64_t> Seek(const Context& ctx, int64_t offset, int whence) = 0;
  virtual io::IoResult Write(const Context& ctx, std::span<const std::byte> p) = 0;
  virtual io::IoResult WriteAt(const Context& ctx, std::span<const std::byte> p, int64_t off) = 0;
  virtual io::IoResult WriteString(const Context& ctx, std::string_view s) = 0;
  virtual Error Close(const Context& ctx) = 0;
  // Closes the handle without storing anything written through it: a write handle stops its
  // upload and the remote file stays as it was (a new file is not created). For the servers, when
  // a client's upload broke off before its end. Other handles simply Close.
  virtual Error Abort(const Context& ctx) { return Close(ctx); }
  virtual Error Flush(const Context& ctx) = 0;
  virtual Error Release(const Context& ctx) = 0;
  virtual Error Truncate(const Context& ctx, int64_t size) = 0;
  // Directory entries as file-information records (nodes); see DirHandle.
  virtual Result<std::vector<NodePtr>> Readdir(const Context& ctx, int count) = 0;
  virtual Result<std::vector<std::string>> Readdirnames(const Context& ctx, int count) = 0;

  // ---- The same under the VFS's own context (cancelled by VFS::Shutdown) ----
  // These make a handle the streams of lib/io (Reader, ReaderAt, Seeker, Writer, WriterAt,
  // Closer), as the servers hand it to their content routines.
  io::IoResult Read(std::span<std::byte> p) final { return Read(ioContext(), p); }
  io::IoResult ReadAt(std::span<std::byte> p, int64_t off) final { return ReadAt(ioContext(), p, off); }
  Result<int64_t> Seek(int64_t offset, int whence) final { return Seek(ioContext(), offset, whence); }
  io::IoResult Write(std::span<const std::byte> p) final { return Write(ioContext(), p); }
  io::IoResult WriteAt(std::span<const std::byte> p, int64_t off) final { return WriteAt(ioContext(), p, off); }
  io::IoResult WriteString(std::string_view s) { return WriteString(ioContext(), s); }
  Error Close() final { return Close(ioContext()); }
  Error Abort() { return Abort(ioContext()); }
  Error Flush() { return Flush(ioContext()); }
  Error Release() { return Release(ioContext()); }
  Error Truncate(int64_t size) { return Truncate(ioContext(), size); }
  Result<std::vector<NodePtr>> Readdir(int count) { return Readdir(ioContext(), count); }
  Result<std::vector<std::string>> Readdirnames(int count) { return Readdirnames(ioContext(), count); }

  // ---- Operations on the handle alone ----
  virtual Error Chdir() = 0;
  virtual Error Chmod(uint32_t mode) = 0;
  virtual Error Chown(int uid, int gid) = 0;
  virtual uintptr_t Fd() = 0;
  virtual std::string Name() = 0;
  virtual NodePtr Node() = 0;
  virtual Result<NodePtr> Stat() = 0;
  virtual Error Sync() = 0;
  // A description for log lines.
  virtual std::string String() const = 0;

 protected:
  // The root context of the node's VFS; the background context for a handle without a node.
  const Context& ioContext();
};

// Makes the context-free forms of Handle visible beside a handle kind's own overrides (which
// would hide them otherwise).
#define ZX_VFS_HANDLE_STREAM_FORMS                                                                       \
  using Handle::Read;                                                                                  \
  using Handle::ReadAt;                                                                                \
  using Handle::Seek;                                                                                  \
  using Handle::Write;                                                                                 \
  using Handle::WriteAt;                                                                               \
  using Handle::WriteString;                                                                           \
  using Handle::Close;                                                                                 \
  using Handle::Abort;                                                                                 \
  using Handle::Flush;                                                                                 \
  using Handle::Release;                                                                               \
  using Handle::Truncate;                                                                              \
  using Handle::Readdir;                                                                               \
  using Handle::Readdirnames

// The defaults every handle kind starts from: ENOSYS_() for everything except Fd (0), Name (""),
// Node (null) and Sync (success). Holds no state.
class baseHandle : public Handle {
 public:
  ZX_VFS_HANDLE_STREAM_FORMS;
  Error Chdir() override { return ENOSYS_(); }
  Error Chmod(uint32_t) override { return ENOSYS_(); }
  Error Chown(int, int) override { return ENOSYS_(); }
  Error Close(const Context&) override { return ENOSYS_(); }
  uintptr_t Fd() override { return 0; }
  Error Flush(const Context&) override { return ENOSYS_(); }
  std::string Name() override { return {}; }
  NodePtr Node() override { return nullptr; }
  io::IoResult Read(const Context&, std::span<std::byte>) override { return {0, ENOSYS_()}; }
  io::IoResult ReadAt(const Context&, std::span<std::byte>, int64_t) override { return {0, ENOSYS_()}; }
  Result<std::vector<NodePtr>> Readdir(const Context&, int) override { return ENOSYS_(); }
  Result<std::vector<std::string>> Readdirnames(const Context&, int) override { return ENOSYS_(); }
  Error Release(const Context&) override { return ENOSYS_(); }
  Result<int64_t> Seek(const Context&, int64_t, int) override { return ENOSYS_(); }
  Result<NodePtr> Stat() override { return ENOSYS_(); }
  Error Sync() override { return Error(); }
  Error Truncate(const Context&, int64_t) override { return ENOSYS_(); }
  io::IoResult Write(const Context&, std::span<const std::byte>) override { return {0, ENOSYS_()}; }
  io::IoResult WriteAt(const Context&, std::span<const std::byte>, int64_t) override { return {0, ENOSYS_()}; }
  io::IoResult WriteString(const Context&, std::string_view) override { return {0, ENOSYS_()}; }
  std::string String() const override { return "<baseHandle>"; }
};

}  // namespace zorvex::vfs

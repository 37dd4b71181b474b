#pragma once
// The objects a mount serves to the kernel: thin adapters over the VFS that convert attributes,
// requests and errors and decide nothing themselves (caching, open modes and uploads stay in the
// VFS).
//
//   FS          the file system: Root, Statfs
//   Dir         a directory node: Attr, Setattr, Lookup, ReadDirAll, Create, Mkdir, Remove, Rename,
//               Fsync, Link
//   File        a file node: Attr, Setattr, Open, Fsync and the extended-attribute calls
//   FileHandle  an open file: Read, Write, Flush, Release
//
// Every operation but the extended-attribute ones is traced at DEBUG (entry and exit line) naming
// the directory as its path with "/", the file as its path, the handle by its description.
// Errors are returned as the VFS gives them; translateError turns them into the error number the
// kernel gets.
//
// Every operation that may reach the remote takes the request's context first: the serving layer
// gives each kernel request one below the VFS's root context, cancelled when the kernel interrupts
// a request that only reads or moves data (translateError gives a cancellation EINTR).
//
// Ownership: an adapter holds its VFS node or handle shared and nothing else; adapters are made per
// request and cheap to copy. The VFS must outlive them.
// Thread-safety: adapters hold no state of their own; any number of requests may run at once (the
// VFS does the locking).
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"
#include "vfs/vfs.h"

namespace zorvex::cmd::mount {

// The set-attribute bits of the kernel protocol that the adapters look at.
inline constexpr uint32_t kSetattrSize = 8;
inline constexpr uint32_t kSetattrMtime = 32;
inline constexpr uint32_t kSetattrMtimeNow = 256;

// An attribute record as the kernel gets it. Inode and link count are left 0 here; the serving
// layer fills them.
struct Attributes {
  std::chrono::nanoseconds Valid{0};
  uint64_t Inode = 0;
  uint64_t Size = 0;
  uint64_t Blocks = 0;  // 512-byte blocks
  Time Atime, Mtime, Ctime, Crtime;
  uint32_t Mode = 0;    // file type and permission bits, as in st_mode
  uint32_t Nlink = 0;
  uint32_t Uid = 0;
  uint32_t Gid = 0;
  std::string String() const;
};

// A set-attribute request: which fields are valid (the bits above) and their values.
struct SetattrRequest {
  uint32_t Valid = 0;
  uint64_t Size = 0;
  Time Mtime;
  std::string String() const;
};

// The file-system statistics reply.
struct StatfsResponse {
  uint64_t Blocks = 0, Bfree = 0, Bavail = 0, Files = 0, Ffree = 0;
  uint32_t Bsize = 0, Namelen = 0, Frsize = 0;
  std::string String() const;
};

// One directory entry: Type 4 for a directory, 8 for a regular file; Inode is left 0 (the serving
// layer gives the kernel the node's id, as a 0 would make the C library skip the entry).
struct Dirent {
  uint64_t Inode = 0;
  uint32_t Type = 0;
  std::string Name;
  vfs::NodePtr node;
};

// The error for the kernel: 0 for none; EINTR for a cancelled context (an interrupted request);
// the Linux error number of the innermost cause of err when
// it is one of the VFS errors (ENOENT, EEXIST, EPERM, EBADF for ECLOSED and EBADF, ENOTEMPTY,
// ESPIPE, EROFS, ENOSYS, EINVAL); else the number the error carries (the first VFS error or
// system-call error along its chain: ENOSPC from a full disk, ENAMETOOLONG, EINVAL); EIO only for
// an error that carries none, logged at ERROR ("IO error: %v") since the kernel gets nothing more.
int translateError(const Error& err);

class File;
class Dir;
class FileHandle;

// A VFS node wrapped by its kind.
using Node = std::variant<Dir, File>;

class FileHandle {
 public:
  explicit FileHandle(vfs::HandlePtr h) : h_(std::move(h)) {}
  const vfs::HandlePtr& handle() const { return h_; }
  std::string String() const { return h_->String(); }

  // Reads up to buf.size() bytes at offset into buf (the caller's, reused from request to
  // request: a fresh buffer of 128 KiB is a fresh memory mapping, faulted in and unmapped each
  // time). End of file is no error: the count read so far (maybe 0). Any other error returns no
  // data.
  Result<size_t> Read(const Context& ctx, std::span<std::byte> buf, int64_t offset);
  // The number of bytes written.
  Result<size_t> Write(const Context& ctx, std::span<const std::byte> data, int64_t offset);
  Error Flush(const Context& ctx);
  Error Release(const Context& ctx);

 private:
  vfs::HandlePtr h_;
};

class File {
 public:
  File(vfs::FilePtr f, std::chrono::nanoseconds attr_timeout) : f_(std::move(f)), attr_timeout_(attr_timeout) {}
  const vfs::FilePtr& file() const { return f_; }
  std::string String() const { return f_->Path(); }

  Attributes Attr() const;
  // Modification time (the request's, else now) unless NoModTime; then the size when asked, whose
  // result wins.
  Error Setattr(const Context& ctx, const SetattrRequest& req);
  // The VFS File's Open with the flags exactly as the kernel sent them.
  Result<FileHandle> Open(const Context& ctx, int flags);
  Error Fsync() { return Error(); }
  // Extended attributes are not offered: ENOSYS, without a trace line.
  int Getxattr() const;
  int Listxattr() const;
  int Setxattr() const;
  int Removexattr() const;

 private:
  vfs::FilePtr f_;
  std::chrono::nanoseconds attr_timeout_;
};

class Dir {
 public:
  Dir(vfs::DirPtr d, std::chrono::nanoseconds attr_timeout) : d_(std::move(d)), attr_timeout_(attr_timeout) {}
  const vfs::DirPtr& dir() const { return d_; }
  std::string String() const { return d_->Path() + "/"; }

  Attributes Attr() const;
  // Nothing under NoModTime; else the modification time: now when asked for, else the request's.
  // Everything else is ignored.
  Error Setattr(const Context& ctx, const SetattrRequest& req);
  // The child named name.
  Result<Node> Lookup(const Context& ctx, const std::string& name);
  // The children in path order.
  Result<std::vector<Dirent>> ReadDirAll(const Context& ctx);
  struct Created {
    vfs::FilePtr file;
    vfs::HandlePtr handle;
  };
  // A new file opened with flags plus O_CREATE; EROFS on a read-only VFS.
  Result<Created> Create(const Context& ctx, const std::string& name, int flags);
  Result<vfs::DirPtr> Mkdir(const Context& ctx, const std::string& name);
  // Removes a file or an empty directory.
  Error Remove(const Context& ctx, const std::string& name);
  // Renames old_name to new_name in dest; dest must be a Dir ("Unknown Dir type %T").
  Error Rename(const Context& ctx, const std::string& old_name, const std::string& new_name, const Node* dest);
  Error Fsync() { return Error(); }
  // Hard links are not offered: ENOSYS.
  int Link();

 private:
  vfs::DirPtr d_;
  std::chrono::nanoseconds attr_timeout_;
};

class FS {
 public:
  FS(vfs::VFSPtr v, fs::FsPtr f, std::chrono::nanoseconds attr_timeout)
      : VFS(std::move(v)), f(std::move(f)), attr_timeout_(attr_timeout) {}
  Dir Root() const;
  StatfsResponse Statfs(const Context& ctx) const;

  vfs::VFSPtr VFS;
  fs::FsPtr f;

 private:
  std::chrono::nanoseconds attr_timeout_;
};

// Wraps a VFS node by its kind.
Node wrapNode(const vfs::NodePtr& n, std::chrono::nanoseconds attr_timeout);

}  // namespace zorvex::cmd::mount

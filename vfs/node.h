#pragma once
// The node and handle interfaces of the VFS, the default handle behaviour, the node ordering, the
// open flags and the process-wide inode counter.
//
// A Node is a directory (Dir) or a regular file (File) of one VFS. Name, Size, Mode, ModTime, IsDir
// and Sys give every node the shape of a file-information record, so nodes serve wherever such a
// record is wanted (a directory handle's Readdir, a handle's Stat). Operations that may reach the
// remote take a Context first; the rest answer from memory.
//
// A Handle is an open file or directory, shaped like an operating-system file (and, like the
// streams of lib/io, without a Context: reads and writes run until done or failed). baseHandle gives
// every operation a default (mostly ENOSYS_()); each handle kind overrides what it supports.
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

// The text form of open flags for log lines: the access mode ("O_RDONLY", "O_WRONLY", "O_RDWR", or
// "0x3"), then each of "O_APPEND", "O_CREATE", "O_EXCL", "O_SYNC" (any bit of O_SYNC), "O_TRUNC"
// that is set, then the remaining bits as "0x%X" when there are any; joined with "|".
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

class Handle {
 public:
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  virtual ~Handle() = default;

  virtual Error Chdir() = 0;
  virtual Error Chmod(uint32_t mode) = 0;
  virtual Error Chown(int uid, int gid) = 0;
  virtual Error Close() = 0;
  // Closes the handle without storing anything written through it: a write handle stops its
  // upload and the remote file stays as it was (a new file is not created). For the servers, when
  // a client's upload broke off before its end. Other handles simply Close.
  virtual Error Abort() { return Close(); }
  virtual uintptr_t Fd() = 0;
  virtual Error Flush() = 0;
  virtual std::string Name() = 0;
  virtual NodePtr Node() = 0;
  virtual io::IoResult Read(std::span<std::byte> p) = 0;
  virtual io::IoResult ReadAt(std::span<std::byte> p, int64_t off) = 0;
  // Directory entries as file-information records (nodes); see DirHandle.
  virtual Result<std::vector<NodePtr>> Readdir(int count) = 0;
  virtual Result<std::vector<std::string>> Readdirnames(int count) = 0;
  virtual Error Release() = 0;
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  virtual Result<NodePtr> Stat() = 0;
  virtual Error Sync() = 0;
  virtual Error Truncate(int64_t size) = 0;
  virtual io::IoResult Write(std::span<const std::byte> p) = 0;
  virtual io::IoResult WriteAt(std::span<const std::byte> p, int64_t off) = 0;
  virtual io::IoResult WriteString(std::string_view s) = 0;
  // A description for log lines.
  virtual std::string String() const = 0;
};

// The defaults every handle kind starts from: ENOSYS_() for everything except Fd (0), Name (""),
// Node (null) and Sync (success). Holds no state.
class baseHandle : public Handle {
 public:
  Error Chdir() override { return ENOSYS_(); }
  Error Chmod(uint32_t) override { return ENOSYS_(); }
  Error Chown(int, int) override { return ENOSYS_(); }
  Error Close() override { return ENOSYS_(); }
  uintptr_t Fd() override { return 0; }
  Error Flush() override { return ENOSYS_(); }
  std::string Name() override { return {}; }
  NodePtr Node() override { return nullptr; }
  io::IoResult Read(std::span<std::byte>) override { return {0, ENOSYS_()}; }
  io::IoResult ReadAt(std::span<std::byte>, int64_t) override { return {0, ENOSYS_()}; }
  Result<std::vector<NodePtr>> Readdir(int) override { return ENOSYS_(); }
  Result<std::vector<std::string>> Readdirnames(int) override { return ENOSYS_(); }
  Error Release() override { return ENOSYS_(); }
  Result<int64_t> Seek(int64_t, int) override { return ENOSYS_(); }
  Result<NodePtr> Stat() override { return ENOSYS_(); }
  Error Sync() override { return Error(); }
  Error Truncate(int64_t) override { return ENOSYS_(); }
  io::IoResult Write(std::span<const std::byte>) override { return {0, ENOSYS_()}; }
  io::IoResult WriteAt(std::span<const std::byte>, int64_t) override { return {0, ENOSYS_()}; }
  io::IoResult WriteString(std::string_view) override { return {0, ENOSYS_()}; }
  std::string String() const override { return "<baseHandle>"; }

};

}  // namespace zorvex::vfs

/*
 * Connects the kernel's file system requests to the VFS layer. FS, Dir, File and FileHandle are
 * thin wrappers: a method starts a trace, calls the VFS object it holds, reports the outcome
 * through the exit function of that trace and returns it. Requests begin at FS::Root, Dir::Lookup
 * leads to further nodes through wrapNode, and File::Open or Dir::Create yields the handle used
 * for reading and writing. Failures mostly travel as Error values, which translateError maps to
 * the kernel's error numbers.
 */
#include "cmd/mount/fs.h"

#include <sys/stat.h>

#include <cerrno>

#include "fs/log.h"
#include "fs/log/logsetup/trace.h"
#include "lib/context/context.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "vfs/errors.h"

namespace zorvex::cmd::mount {
namespace {

constexpr uint64_t kBlockSize = 4096;
// 2^38 blocks of 4096 bytes are 2^50 bytes, 1 PiB. Statfs reports this size where the VFS knows no
// real one.
constexpr uint64_t kFixedBlocks = uint64_t{1} << 38;
// Reported as both the total and the free number of files, as Statfs takes no file count from the
// VFS.
constexpr uint64_t kFixedFiles = 1000000000;

std::string timeText(const Time& t) { return gofmt::Sprintf("%v", t); }

}  // namespace

std::string Attributes::String() const {
  // The mode is printed in octal with its type bits: a directory with permissions 0755 shows as
  // 40755.
  return gofmt::Sprintf("{Valid:%v Inode:%d Size:%d Blocks:%d Atime:%s Mtime:%s Ctime:%s Crtime:%s Mode:%o Nlink:%d Uid:%d Gid:%d}",
                        Valid, Inode, Size, Blocks, timeText(Atime), timeText(Mtime), timeText(Ctime), timeText(Crtime),
                        Mode, Nlink, Uid, Gid);
}

std::string SetattrRequest::String() const {
  return gofmt::Sprintf("{Valid:%#x Size:%d Mtime:%s}", Valid, Size, timeText(Mtime));
}

std::string StatfsResponse::String() const {
  return gofmt::Sprintf("{Blocks:%d Bfree:%d Bavail:%d Files:%d Ffree:%d Bsize:%d Namelen:%d Frsize:%d}", Blocks, Bfree,
                        Bavail, Files, Ffree, Bsize, Namelen, Frsize);
}

namespace {

// The kernel's number for one VFS error value or system error; 0 when e is neither.
int numberOf(const Error& e) {
  // The well-known error values are compared first; the numeric codes below are tried only when
  // none of them matches.
  if (e == vfs::ENOENT_()) return ENOENT;
  if (e == vfs::EEXIST_()) return EEXIST;
  if (e == vfs::EPERM_()) return EPERM;
  if (e == vfs::ECLOSED_()) return EBADF;
  if (e == vfs::EINVAL_()) return EINVAL;
  // A code not listed here gives 0, which the callers take as "no number known", not as success.
  if (const auto* code = e.As<vfs::ErrorCode>()) {
    switch (code->code()) {
      case 1: return ENOTEMPTY;
      case 2: return ESPIPE;
      case 3: return EBADF;
      case 4: return EROFS;
      case 5: return ENOSYS;
      default: return 0;
    }
  }
  // Numbers that are zero or negative are treated as unknown, so they cannot pass for success.
  if (const auto* sys = e.As<errors::ErrnoError>()) return sys->code() > 0 ? sys->code() : 0;
  return 0;
}

}  // namespace

// Works in stages: success, an interrupted request, the root cause, then the wrapping errors, and
// last a plain EIO. 0 is returned only for success.
int translateError(const Error& err) {
  if (!err) return 0;
  // An interrupted request: the program's call was interrupted, nothing failed.
  if (errors::Is(err, ErrCanceled())) return EINTR;
  Error cause = err;
  // Never stops early, so cause ends up as the last error visited, the innermost one. Without any
  // wrapping it is err itself.
  errors::Walk(err, [&](const Error& e) {
    cause = e;
    return false;
  });
  // Code 0 stands for success even though it comes as an error value. It must be tested before
  // numberOf, whose 0 would send it on to the EIO at the end.
  if (const auto* code = cause.As<vfs::ErrorCode>(); code != nullptr && code->code() == 0) return 0;
  if (int n = numberOf(cause)) return n;
  // Then the number the error carries further out (a full disk, a name too long for the remote):
  // a program should see what went wrong, not a bare I/O error.
  int carried = 0;
  errors::Walk(err, [&](const Error& e) {
    carried = numberOf(e);
    // Stops at the first error that has a number, so the outermost such number wins.
    return carried != 0;
  });
  if (carried != 0) return carried;
  // Only errors without a number are logged, because EIO alone would hide what happened.
  fs::Errorf(nullptr, "IO error: %v", err);
  return EIO;
}

// IsDir decides the cast, and static_pointer_cast does not check it: a node must report true
// exactly when it is a vfs::Dir. The timeout is handed on so that nodes found later report the
// same validity as the root.
Node wrapNode(const vfs::NodePtr& n, std::chrono::nanoseconds attr_timeout) {
  if (n->IsDir()) return Dir(std::static_pointer_cast<vfs::Dir>(n), attr_timeout);
  return File(std::static_pointer_cast<vfs::File>(n), attr_timeout);
}

// ---- FS ----

Dir FS::Root() const {
  auto exit = logsetup::Trace("", "");
  Dir d(VFS->Root(), attr_timeout_);
  std::string node = d.String();
  exit("node=%+v, err=%v", node, Error());
  return d;
}

StatfsResponse FS::Statfs(const Context& ctx) const {
  auto exit = logsetup::Trace("", "");
  StatfsResponse r;
  // Starts with the fixed figures; each is replaced below only if the VFS knows the real value,
  // with a negative value meaning unknown.
  r.Blocks = r.Bfree = r.Bavail = kFixedBlocks;
  r.Files = r.Ffree = kFixedFiles;
  r.Bsize = kBlockSize;
  r.Frsize = kBlockSize;
  r.Namelen = 255;
  const vfs::VFS::StatfsResult usage = VFS->Statfs(ctx);
  if (usage.total >= 0) r.Blocks = static_cast<uint64_t>(usage.total) / kBlockSize;
  // Uses Blocks, so it has to follow the line that sets it. With a total of 8388608 bytes and
  // 1048576 used, Blocks is 2048 and Bfree is 2048 - 256 = 1792.
  if (usage.used >= 0) r.Bfree = r.Blocks - static_cast<uint64_t>(usage.used) / kBlockSize;
  if (usage.free >= 0) r.Bavail = static_cast<uint64_t>(usage.free) / kBlockSize;
  exit("stat=%+v, err=%v", r, Error());
  return r;
}

// ---- Dir ----

Attributes Dir::Attr() const {
  auto exit = logsetup::Trace(String(), "");
  Attributes a;
  const vfs::Options& opt = d_->VFS()->Opt;
  a.Valid = attr_timeout_;
  a.Uid = opt.UID;
  a.Gid = opt.GID;
  // The mask keeps the configured permissions to the twelve permission bits, so they cannot
  // disturb the file type.
  a.Mode = S_IFDIR | (opt.DirPerms & 07777);
  // The VFS gives one time per node, so all four times are that one.
  a.Atime = a.Mtime = a.Ctime = a.Crtime = d_->ModTime();
  exit("attr=%+v, err=%v", a, Error());
  return a;
}

Error Dir::Setattr(const Context& ctx, const SetattrRequest& req) {
  auto exit = logsetup::Trace(String(), "stat=%+v", req);
  Error err;
  // With NoModTime set, the request succeeds without changing anything. Other attributes in the
  // request are ignored either way.
  if (!d_->VFS()->Opt.NoModTime) {
    if (req.Valid & kSetattrMtimeNow) {
      err = d_->SetModTime(ctx, Time::Now());
    } else if (req.Valid & kSetattrMtime) {
      err = d_->SetModTime(ctx, req.Mtime);
    }
  }
  exit("err=%v", err);
  return err;
}

Result<Node> Dir::Lookup(const Context& ctx, const std::string& name) {
  auto exit = logsetup::Trace(String(), "name=%q", name);
  // The VFS error is returned as it is, so a missing name keeps its identity and can still become
  // ENOENT in translateError.
  auto n = d_->Stat(ctx, name);
  if (!n.ok()) {
    exit("node=%+v, err=%v", "<nil>", n.error());
    return n.error();
  }
  Node node = wrapNode(*n, attr_timeout_);
  exit("node=%+v, err=%v", (*n)->Path(), Error());
  return node;
}

Result<std::vector<Dirent>> Dir::ReadDirAll(const Context& ctx) {
  auto exit = logsetup::Trace(String(), "");
  auto items = d_->ReadDirAll(ctx);
  if (!items.ok()) {
    exit("item=%d, err=%v", -1, items.error());
    return items.error();
  }
  std::vector<Dirent> out;
  out.reserve(items->size());
  for (const vfs::NodePtr& n : *items) {
    // The inode is left at 0 and the type is 4 for a directory and 8 for anything else. The node
    // travels along with the entry.
    out.push_back(Dirent{0, n->IsDir() ? 4u : 8u, n->Name(), n});
  }
  exit("item=%d, err=%v", static_cast<int64_t>(out.size()), Error());
  return out;
}

Result<Dir::Created> Dir::Create(const Context& ctx, const std::string& name, int flags) {
  auto exit = logsetup::Trace(String(), "name=%q", name);
  auto file = d_->Create(name, flags);
  if (!file.ok()) {
    exit("node=%v, handle=%v, err=%v", "<nil>", "<nil>", file.error());
    return file.error();
  }
  // Creating takes two steps: the directory makes the node, then the node is opened. O_CREATE is
  // added in case the caller's flags lack it.
  auto h = (*file)->Open(ctx, flags | vfs::O_CREATE);
  if (!h.ok()) {
    exit("node=%v, handle=%v, err=%v", "<nil>", "<nil>", h.error());
    return h.error();
  }
  exit("node=%v, handle=%v, err=%v", (*file)->Path(), (*h)->String(), Error());
  return Created{*file, *h};
}

Result<vfs::DirPtr> Dir::Mkdir(const Context& ctx, const std::string& name) {
  auto exit = logsetup::Trace(String(), "name=%q", name);
  auto d = d_->Mkdir(ctx, name);
  if (!d.ok()) {
    exit("node=%+v, err=%v", "<nil>", d.error());
    return d.error();
  }
  exit("node=%+v, err=%v", (*d)->Path() + "/", Error());
  return *d;
}

Error Dir::Remove(const Context& ctx, const std::string& name) {
  auto exit = logsetup::Trace(String(), "name=%q", name);
  Error err = d_->RemoveName(ctx, name);
  exit("err=%v", err);
  return err;
}

Error Dir::Rename(const Context& ctx, const std::string& old_name, const std::string& new_name, const Node* dest) {
  // The destination may be absent or may be a File, so its text is worked out before the trace
  // starts.
  std::string dest_text = "<nil>";
  if (dest != nullptr) dest_text = std::visit([](const auto& n) { return n.String(); }, *dest);
  auto exit = logsetup::Trace(String(), "oldName=%q, newName=%q, newDir=%+v", old_name, new_name, dest_text);
  Error err;
  // get_if gives null for a File, so a missing destination and one that is not a directory end in
  // the same error branch, and the VFS is not called.
  const Dir* dest_dir = dest == nullptr ? nullptr : std::get_if<Dir>(dest);
  if (dest_dir == nullptr) {
    err = Errorf("Unknown Dir type %s", dest == nullptr ? std::string("<nil>") : std::string("*mount.File"));
  } else {
    err = d_->Rename(ctx, old_name, new_name, dest_dir->d_);
  }
  exit("err=%v", err);
  return err;
}

int Dir::Link() {
  auto exit = logsetup::Trace(String(), "req=%v, old=%v", "link", "<node>");
  exit("new=%v, err=%v", "<nil>", vfs::ENOSYS_());
  // Hard links are not supported; the number is returned directly, without going through
  // translateError.
  return ENOSYS;
}

// ---- File ----

Attributes File::Attr() const {
  auto exit = logsetup::Trace(String(), "");
  Attributes a;
  const vfs::Options& opt = f_->VFS()->Opt;
  a.Valid = attr_timeout_;
  a.Uid = opt.UID;
  a.Gid = opt.GID;
  a.Mode = S_IFREG | (opt.FilePerms & 07777);
  const int64_t size = f_->Size();
  // A negative size from the VFS is shown as 0; converted directly it would become a huge unsigned
  // number.
  a.Size = size < 0 ? 0 : static_cast<uint64_t>(size);
  // Counts units of 512 bytes, rounded up: 0 bytes give 0, 512 give 1 and 513 give 2. This is not
  // the 4096-byte block of Statfs.
  a.Blocks = (a.Size + 511) / 512;
  a.Atime = a.Mtime = a.Ctime = a.Crtime = f_->ModTime();
  exit("a=%+v, err=%v", a, Error());
  return a;
}

Error File::Setattr(const Context& ctx, const SetattrRequest& req) {
  auto exit = logsetup::Trace(String(), "a=%+v", req);
  Error err;
  if (!f_->VFS()->Opt.NoModTime) {
    if (req.Valid & kSetattrMtime) {
      err = f_->SetModTime(ctx, req.Mtime);
    } else if (req.Valid & kSetattrMtimeNow) {
      err = f_->SetModTime(ctx, Time::Now());
    }
  }
  if (req.Valid & kSetattrSize) err = f_->Truncate(ctx, static_cast<int64_t>(req.Size));
  exit("err=%v", err);
  return err;
}

Result<FileHandle> File::Open(const Context& ctx, int flags) {
  auto exit = logsetup::Trace(String(), "flags=%v", vfs::decodeOpenFlags(flags));
  // The kernel learns the size before the first read: the data a read-only handle serves is
  // opened now, so that both are of one version.
  auto h = f_->OpenAtOnce(ctx, flags);
  if (!h.ok()) {
    exit("fh=%v, err=%v", "<nil>", h.error());
    return h.error();
  }
  exit("fh=%v, err=%v", (*h)->String(), Error());
  return FileHandle(*h);
}

// Extended attributes are not supported. These four answer with the number itself and leave no
// trace.
int File::Getxattr() const { return ENOSYS; }
int File::Listxattr() const { return ENOSYS; }
int File::Setxattr() const { return ENOSYS; }
int File::Removexattr() const { return ENOSYS; }

// ---- FileHandle ----

Result<size_t> FileHandle::Read(const Context& ctx, std::span<std::byte> buf, int64_t offset) {
  auto exit = logsetup::Trace(String(), "len=%d, offset=%d", static_cast<int64_t>(buf.size()), offset);
  io::IoResult r = h_->ReadAt(ctx, buf, offset);
  // Reaching the end of the file is not a failure: the bytes read so far are returned, which may
  // be fewer than asked for or none.
  if (r.err && r.err != io::ErrEOF()) {
    exit("read=%d, err=%v", int64_t{0}, r.err);
    return r.err;
  }
  exit("read=%d, err=%v", static_cast<int64_t>(r.n), Error());
  return r.n;
}

Result<size_t> FileHandle::Write(const Context& ctx, std::span<const std::byte> data, int64_t offset) {
  auto exit = logsetup::Trace(String(), "len=%d, offset=%d", static_cast<int64_t>(data.size()), offset);
  io::IoResult r = h_->WriteAt(ctx, data, offset);
  if (r.err) {
    exit("written=%d, err=%v", static_cast<int64_t>(r.n), r.err);
    // After a failed write the caller gets only the error; the number of bytes written before it
    // appears in the trace alone.
    return r.err;
  }
  exit("written=%d, err=%v", static_cast<int64_t>(r.n), Error());
  return static_cast<size_t>(r.n);
}

Error FileHandle::Flush(const Context& ctx) {
  auto exit = logsetup::Trace(String(), "");
  Error err = h_->Flush(ctx);
  exit("err=%v", err);
  return err;
}

Error FileHandle::Release(const Context& ctx) {
  auto exit = logsetup::Trace(String(), "");
  // The handle's error is passed back unchanged, as in Flush, so it can still be mapped by
  // translateError.
  Error err = h_->Release(ctx);
  exit("err=%v", err);
  return err;
}

}  // namespace zorvex::cmd::mount

#include "cmd/serve/sftp/vfs_handler.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "lib/gofmt/gofmt.h"
#include "vfs/dir.h"
#include "vfs/errors.h"
#include "vfs/file.h"
#include "vfs/node.h"

namespace zorvex::cmd::serve::sftp {
namespace {

namespace sftpserver = ::zorvex::sftpserver;

sftpserver::Attrs AttrsOf(const vfs::NodePtr& n) {
  sftpserver::Attrs a;
  a.flags = sftpserver::kAttrSize | sftpserver::kAttrPermissions | sftpserver::kAttrACModTime;
  a.size = static_cast<uint64_t>(std::max<int64_t>(n->Size(), 0));
  a.permissions = (n->IsDir() ? S_IFDIR : S_IFREG) | (n->Mode() & 0777);
  a.mtime = a.atime = static_cast<uint32_t>(n->ModTime().UnixSec());
  return a;
}

std::string LongName(const vfs::NodePtr& n) {
  const uint32_t m = n->Mode() & 0777;
  std::string perm = n->IsDir() ? "d" : "-";
  const char* rwx = "rwx";
  for (int i = 8; i >= 0; --i) perm += (m & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  time_t t = static_cast<time_t>(n->ModTime().UnixSec());
  struct tm tm {};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%b %e %H:%M", &tm);
  return gofmt::Sprintf("%s    1 0        0        %8d %s %s", perm, n->Size(), std::string(when), n->Name());
}

// Size and modification time of a SETSTAT or FSETSTAT; h is the open handle for FSETSTAT.
Error ApplyAttrs(const Context& ctx, const vfs::NodePtr& node, const vfs::HandlePtr& h, bool write_refused,
                 const sftpserver::Attrs& a) {
  if (!node) return Error();
  if (a.flags & sftpserver::kAttrSize) {
    // A handle the VFS refused to write through changes nothing, its size included: a client
    // that cuts the file back after a failed resume would otherwise empty it.
    if (write_refused) return vfs::EPERM_();
    Error err = h ? h->Truncate(static_cast<int64_t>(a.size)) : node->Truncate(ctx, static_cast<int64_t>(a.size));
    if (err) return err;
  }
  if ((a.flags & sftpserver::kAttrACModTime) && a.mtime != 0) {
    ZX_RETURN_IF_ERROR(node->SetModTime(ctx, Time::Unix(a.mtime)));
  }
  return Error();
}

// An open VFS file behind an SFTP handle.
class VFSFile : public sftpserver::File {
 public:
  VFSFile(vfs::HandlePtr h, vfs::NodePtr node) : h_(std::move(h)), node_(std::move(node)) {}

  io::IoResult ReadAt(std::span<std::byte> p, int64_t off) override { return h_->ReadAt(p, off); }
  io::IoResult WriteAt(std::span<const std::byte> p, int64_t off) override {
    io::IoResult r = h_->WriteAt(p, off);
    if (r.err == vfs::EPERM_()) write_refused_ = true;
    return r;
  }
  Result<sftpserver::Attrs> Stat() override {
    vfs::NodePtr n = node_;
    auto st = h_->Stat();
    if (st.ok()) n = *st;
    if (!n) return vfs::ENOENT_();
    return AttrsOf(n);
  }
  Error SetStat(const Context& ctx, const sftpserver::Attrs& a) override {
    return ApplyAttrs(ctx, node_, h_, write_refused_, a);
  }
  Error Close() override { return h_->Close(); }
  // The conversation ended with the handle open: the old file stays, a new name is not made.
  Error Abort() override { return h_->Abort(); }

 private:
  vfs::HandlePtr h_;
  vfs::NodePtr node_;
  bool write_refused_ = false;  // the VFS refused a write through this handle
};

}  // namespace

Result<std::unique_ptr<sftpserver::File>> VFSHandler::Open(const Context& ctx, const std::string& path,
                                                           uint32_t pflags) {
  int flags = 0;
  const bool r = pflags & sftpserver::kOpenRead, w = pflags & sftpserver::kOpenWrite;
  if (r && w) {
    flags = O_RDWR;
  } else if (w) {
    flags = O_WRONLY;
  } else {
    flags = O_RDONLY;
  }
  // Append is not passed down: every write carries its offset and lands there.
  if (w) {
    if (pflags & sftpserver::kOpenCreat) flags |= O_CREAT;
    if (pflags & sftpserver::kOpenTrunc) flags |= O_TRUNC;
    if (pflags & sftpserver::kOpenExcl) flags |= O_EXCL;
    // Truncating or making a file is an upload of a whole file: it replaces the file at its close
    // only, whatever another client uploads to that name meanwhile.
    if (pflags & (sftpserver::kOpenCreat | sftpserver::kOpenTrunc)) flags |= vfs::O_WHOLE;
  }
  auto h = vfs_.OpenFile(ctx, path, flags, 0777);
  if (!h.ok()) return h.error();
  vfs::NodePtr node = (*h)->Node();
  if (!node) {
    auto n = vfs_.Stat(ctx, path);
    if (n.ok()) node = *n;
  }
  return std::unique_ptr<sftpserver::File>(new VFSFile(*h, node));
}

Result<std::vector<sftpserver::Entry>> VFSHandler::ReadDir(const Context& ctx, const std::string& path) {
  auto n = vfs_.Stat(ctx, path);
  if (!n.ok()) return n.error();
  auto d = std::dynamic_pointer_cast<vfs::Dir>(*n);
  if (!(*n)->IsDir() || !d) return errors::New("not a directory");
  auto entries = d->ReadDirAll(ctx);
  if (!entries.ok()) return entries.error();
  std::vector<sftpserver::Entry> out;
  out.reserve(entries->size());
  for (const vfs::NodePtr& e : *entries) out.push_back(sftpserver::Entry{e->Name(), LongName(e), AttrsOf(e)});
  return out;
}

Result<sftpserver::Attrs> VFSHandler::Stat(const Context& ctx, const std::string& path) {
  auto n = vfs_.Stat(ctx, path);
  if (!n.ok()) return n.error();
  return AttrsOf(*n);
}

Error VFSHandler::SetStat(const Context& ctx, const std::string& path, const sftpserver::Attrs& a) {
  auto n = vfs_.Stat(ctx, path);
  if (!n.ok()) return n.error();
  return ApplyAttrs(ctx, *n, nullptr, false, a);
}

Error VFSHandler::Mkdir(const Context& ctx, const std::string& path) {
  auto pl = vfs_.StatParent(ctx, path);
  if (!pl.ok()) return pl.error();
  if (pl->leaf.empty()) return vfs::EEXIST_();
  auto d = pl->dir->Mkdir(ctx, pl->leaf);
  return d.ok() ? Error() : d.error();
}

Error VFSHandler::Rmdir(const Context& ctx, const std::string& path) {
  auto n = vfs_.Stat(ctx, path);
  if (!n.ok()) return n.error();
  // Only a directory: a file named here stays.
  if (!(*n)->IsDir()) return errors::New("not a directory");
  return (*n)->Remove(ctx);
}

Error VFSHandler::Remove(const Context& ctx, const std::string& path) {
  auto n = vfs_.Stat(ctx, path);
  if (!n.ok()) return n.error();
  return (*n)->Remove(ctx);
}

Error VFSHandler::Rename(const Context& ctx, const std::string& from, const std::string& to) {
  return vfs_.Rename(ctx, from, to);
}

uint32_t VFSHandler::StatusOf(const Error& err) {
  switch (vfs::Errno(err)) {
    case ENOENT:
      return sftpserver::kNoSuchFile;
    case EPERM:
    case EACCES:
    case EROFS:
      return sftpserver::kPermissionDenied;
    case ENOSYS:
      return sftpserver::kOpUnsupported;
    default:
      return sftpserver::kFailure;
  }
}

}  // namespace zorvex::cmd::serve::sftp

#pragma once
// The SFTP request server's Handler over a VFS: what `serve sftp` answers file requests from.
//
// Open maps the client's flags onto the VFS's (read, write or both; create, truncate and
// exclusive with write; append is not passed down: every write carries its offset). A handle the
// VFS refused a write through changes nothing afterwards, its size included. SETSTAT and FSETSTAT
// truncate to a given size and set a non-zero modification time; permissions, owners and access
// times are ignored. RMDIR removes only directories. Errors map to status codes through
// vfs::Errno.
//
// Thread-safety: one handler may serve many conversations at once; the VFS does its own locking.
#include <string>

#include "lib/sftpserver/sftpserver.h"
#include "vfs/vfs.h"

namespace zorvex::cmd::serve::sftp {

class VFSHandler : public sftpserver::Handler {
 public:
  explicit VFSHandler(vfs::VFS& v) : vfs_(v) {}

  Result<std::unique_ptr<sftpserver::File>> Open(const Context& ctx, const std::string& path, uint32_t pflags) override;
  Result<std::vector<sftpserver::Entry>> ReadDir(const Context& ctx, const std::string& path) override;
  Result<sftpserver::Attrs> Stat(const Context& ctx, const std::string& path) override;
  Error SetStat(const Context& ctx, const std::string& path, const sftpserver::Attrs& a) override;
  Error Mkdir(const Context& ctx, const std::string& path) override;
  Error Rmdir(const Context& ctx, const std::string& path) override;
  Error Remove(const Context& ctx, const std::string& path) override;
  Error Rename(const Context& ctx, const std::string& from, const std::string& to) override;
  uint32_t StatusOf(const Error& err) override;

 private:
  vfs::VFS& vfs_;
};

}  // namespace zorvex::cmd::serve::sftp

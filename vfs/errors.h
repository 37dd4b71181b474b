#pragma once
// The errors of the VFS.
//
// Two kinds, all compared by identity (`err == vfs::ENOENT_()`):
// - the VFS's own error codes (an 8-bit `ErrorCode` whose text comes from a table): OK "Success",
//   ENOTEMPTY "Directory not empty", ESPIPE "Illegal seek", EBADF "Bad file descriptor", EROFS "Read
//   only file system", ENOSYS "Function not implemented"; a code above 5 reads "Low level error %d";
// - five shared file-error values, the ones file operations report: ENOENT "file does not exist",
//   EEXIST "file already exists", EPERM "permission denied", EINVAL "invalid argument", ECLOSED
//   "file already closed".
// The names carry a trailing underscore because the C library defines the bare ones as macros.
// Each value knows the operating-system error number it stands for (Errno), for the mount; a shared
// file-error value is also SameAs a system-call error of that number, so
// errors::Is(vfs::ENOENT_(), errors::Errno(ENOENT)) holds.
//
// Thread-safety: the values are made once, on first use, and immutable.
#include <cstdint>
#include <string>

#include "lib/errors/errors.h"

namespace zorvex::vfs {

// A VFS error code. Message gives the table's text.
class ErrorCode final : public ErrorNode {
 public:
  explicit ErrorCode(uint8_t code) : code_(code) {}
  uint8_t code() const { return code_; }
  std::string Message() const override;

 private:
  uint8_t code_;
};

// The values of the codes 1 to 5; OK is no error at all (an empty Error).
Error ENOTEMPTY_();
Error ESPIPE_();
Error EBADF_();
Error EROFS_();
Error ENOSYS_();

// The shared file-error values.
Error ENOENT_();
Error EEXIST_();
Error EPERM_();
Error EINVAL_();
Error ECLOSED_();

// The text of a code: "Success" for 0, the table's text for 1 to 5, "Low level error %d" above.
std::string ErrorCodeText(uint8_t code);

// The operating-system error number of a VFS error (the first one found along err's chain, or
// the errno of a system-call error in it): ENOTEMPTY, ESPIPE, EBADF, EROFS, ENOSYS, ENOENT,
// EEXIST, EPERM, EINVAL, EBADF for ECLOSED, EIO for any code above 5 and for any other error;
// 0 for no error.
int Errno(const Error& err);

}  // namespace zorvex::vfs

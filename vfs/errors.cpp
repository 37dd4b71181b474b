/*
 * Builds the shared VFS error values and turns an error chain back into one system error number.
 * Each accessor creates its value on first call and then hands out the same node, so comparison by
 * identity works. The values come in two node types: one holds a small code whose text and number
 * come from switches, the other carries both itself.
 */
#include "vfs/errors.h"

#include <cerrno>
#include <memory>

#include "lib/gofmt/gofmt.h"

namespace zorvex::vfs {

namespace {

// A shared file-error value: a fixed text, and the system error number it stands for.
class FileError final : public ErrorNode {
 public:
  FileError(std::string text, int errno_code) : text_(std::move(text)), errno_(errno_code) {}
  std::string Message() const override { return text_; }
  // Matches itself or a system-call error with the same number, but not an ErrorCode: ECLOSED_()
  // matches an ErrnoError of EBADF, yet not EBADF_().
  bool SameAs(const ErrorNode& other) const override {
    if (this == &other) return true;
    const auto* e = dynamic_cast<const errors::ErrnoError*>(&other);
    return e != nullptr && e->code() == errno_;
  }
  int errno_code() const { return errno_; }

 private:
  std::string text_;
  int errno_;
};

// Makes a new node on every call, so accessors keep the result in a static; two calls with the
// same code would not be identical.
Error Code(uint8_t code) { return Error(std::make_shared<ErrorCode>(code)); }
Error File(const char* text, int code) { return Error(std::make_shared<FileError>(text, code)); }

}  // namespace

std::string ErrorCodeText(uint8_t code) {
  switch (code) {
    case 0: return "Success";
    case 1: return "Directory not empty";
    case 2: return "Illegal seek";
    case 3: return "Bad file descriptor";
    case 4: return "Read only file system";
    case 5: return "Function not implemented";
    default: return gofmt::Sprintf("Low level error %d", static_cast<int>(code));
  }
}

std::string ErrorCode::Message() const { return ErrorCodeText(code_); }

Error ENOTEMPTY_() {
  static const Error e = Code(1);
  return e;
}
Error ESPIPE_() {
  static const Error e = Code(2);
  return e;
}
Error EBADF_() {
  static const Error e = Code(3);
  return e;
}
Error EROFS_() {
  static const Error e = Code(4);
  return e;
}
Error ENOSYS_() {
  static const Error e = Code(5);
  return e;
}
Error ENOENT_() {
  static const Error e = File("file does not exist", ENOENT);
  return e;
}
Error EEXIST_() {
  static const Error e = File("file already exists", EEXIST);
  return e;
}
Error EPERM_() {
  static const Error e = File("permission denied", EPERM);
  return e;
}
Error EINVAL_() {
  static const Error e = File("invalid argument", EINVAL);
  return e;
}
Error ECLOSED_() {
  static const Error e = File("file already closed", EBADF);
  return e;
}

int Errno(const Error& err) {
  if (!err) return 0;
  int found = 0;
  // Returning true marks the match, so an outer error with a number wins over those it wraps.
  errors::Walk(err, [&](const Error& e) {
    if (const auto* c = e.As<ErrorCode>()) {
      switch (c->code()) {
        case 0: found = 0; return true;
        case 1: found = ENOTEMPTY; return true;
        case 2: found = ESPIPE; return true;
        case 3: found = EBADF; return true;
        case 4: found = EROFS; return true;
        case 5: found = ENOSYS; return true;
        default: found = EIO; return true;
      }
    }
    if (const auto* f = e.As<FileError>()) {
      found = f->errno_code();
      return true;
    }
    if (const auto* s = e.As<errors::ErrnoError>()) {
      found = s->code();
      return true;
    }
    return false;
  });
  // A non-empty error must not read as success, so a found 0, as from code 0, also becomes EIO.
  return found == 0 ? EIO : found;
}

}  // namespace zorvex::vfs

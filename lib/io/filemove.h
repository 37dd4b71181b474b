#pragma once
// MoveFileBytes: bytes of an io::FileSource's file sent to a connection inside the kernel
// (sendfile), as the file servers answer a read of a whole local file that nothing transforms.
//
//   io::FileSink sink{.send_file = ..., .write = ...};
//   io::IoResult r = io::MoveFileBytes(source, source.SourceFd(), length, sink);
//
// The source is asked before each piece (BeginMove: its change check, the transfer limit) and
// told after it (Moved), the file's offset past the piece by then. The last bytes (kHeldBack, or
// all of a shorter length) are not left to the kernel: they are read into memory first, the
// source is asked once more, and only then written. So every byte that goes out was read before
// a check found the file as it was when opened, and a file changed or cut while it is sent ends
// the reply short (the sink's peer sees a cut body), never complete with mixed bytes.
//
// Thread-safety: one call per source at a time.
#include <cstdint>
#include <functional>
#include <span>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::io {

struct FileSink {
  // Sends n bytes of the file fd from offset off inside the kernel: the count sent, and an error
  // when fewer went (ErrUnexpectedEOF for a file that ended).
  std::function<IoResult(int fd, int64_t off, int64_t n)> send_file;
  // Writes bytes from memory, all of them or an error.
  std::function<Error(std::span<const std::byte>)> write;
  // Asked before each piece, when set: an error ends the move (a transfer given up).
  std::function<Error()> before_piece;
};

// The largest piece one sendfile is given, and the end kept back for the last check.
inline constexpr int64_t kMovePiece = int64_t{8} << 20;
inline constexpr int64_t kHeldBack = int64_t{64} << 10;

// Moves length bytes of fd, src's file, from its current offset to sink. n counts the bytes that
// went out. Errors: ErrUnexpectedEOF when the file ends first, else the source's (BeginMove), the
// sink's or the system's. The file's offset is left past the bytes that went out.
IoResult MoveFileBytes(FileSource& src, int fd, int64_t length, const FileSink& sink);

}  // namespace zorvex::io

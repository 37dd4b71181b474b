/*
 * Sends a file range in two phases: pieces through sink.send_file, then a tail read into memory
 * and sent through sink.write. Both phases pass through begin for permission and moved for
 * accounting, so pos, done and the descriptor's offset advance together.
 */
#include "lib/io/filemove.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace zorvex::io {

IoResult MoveFileBytes(FileSource& src, int fd, int64_t length, const FileSink& sink) {
  off_t pos = ::lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return {0, errors::Errno(errno)};
  int64_t done = 0;
  auto moved = [&](int64_t n) {
    pos += static_cast<off_t>(n);
    done += n;
    ::lseek(fd, pos, SEEK_SET);
    src.Moved(n);
  };
  auto begin = [&](int64_t want) -> Result<int64_t> {
    if (sink.before_piece) ZX_RETURN_IF_ERROR(sink.before_piece());
    ZX_ASSIGN_OR_RETURN(int64_t granted, src.BeginMove(want));
    // A grant below 1 still becomes one byte, so the loops advance; want is at least 1 at both
    // calls.
    return std::clamp<int64_t>(granted, 1, want);
  };
  auto result = [&](Error err) { return IoResult{static_cast<size_t>(done), std::move(err)}; };

  // For 10 MiB, 64 KiB is held and the rest goes by kernel: at full grants, 8 MiB and then 1984
  // KiB.
  const int64_t held = std::min(std::max<int64_t>(length, 0), kHeldBack);
  const int64_t by_kernel = std::max<int64_t>(length, 0) - held;
  while (done < by_kernel) {
    auto want = begin(std::min(kMovePiece, by_kernel - done));
    if (!want.ok()) return result(want.error());
    IoResult r = sink.send_file(fd, pos, *want);
    // Counted before the error is looked at, since a failed send may have moved some bytes.
    if (r.n > 0) moved(static_cast<int64_t>(r.n));
    if (r.err) return result(r.err);
    if (r.n == 0) return result(ErrUnexpectedEOF());
  }
  if (held == 0) return result(Error());

  // The end is read before the last check, so nothing read after it goes out.
  std::vector<std::byte> tail(static_cast<size_t>(held));
  size_t got = 0;
  while (got < tail.size()) {
    // pread leaves the descriptor's offset alone, so it still marks only what was sent.
    const ssize_t n = ::pread(fd, tail.data() + got, tail.size() - got, pos + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return result(errors::Errno(errno));
    if (n == 0) return result(ErrUnexpectedEOF());
    got += static_cast<size_t>(n);
  }
  size_t sent = 0;
  while (sent < tail.size()) {
    auto want = begin(static_cast<int64_t>(tail.size() - sent));
    if (!want.ok()) return result(want.error());
    const auto piece = std::span<const std::byte>(tail).subspan(sent, static_cast<size_t>(*want));
    if (Error err = sink.write(piece)) return result(err);
    sent += piece.size();
    moved(static_cast<int64_t>(piece.size()));
  }
  return result(Error());
}

}  // namespace zorvex::io

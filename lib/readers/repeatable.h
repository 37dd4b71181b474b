#pragma once
// RepeatableReader: a stream that keeps every byte it has read from its source, so that a failed
// upload of a chunk can seek back and send the chunk again. A new one is made per chunk.
//
// Reading at the end of the kept bytes reads from the source into the caller's buffer and keeps
// what arrived, passing the source's count and error on unchanged; reading anywhere else copies
// from the kept bytes (no error). Seeking moves only within the kept bytes: the end (whence 2) is
// the end of what has been read, not of the source.
//
// Seek errors (the position stays as it was):
//   "fs.RepeatableReader.Seek: invalid whence"        whence other than 0, 1, 2
//   "fs.RepeatableReader.Seek: negative position"     a target before the start
//   "fs.RepeatableReader.Seek: offset is unavailable" a target beyond the kept bytes
//
// Ownership: the source is not owned and must outlive the reader. The kept bytes live in a
// vector that may be handed in (to reuse its storage) and taken back out with TakeBuffer.
//
// Thread-safety: Read, Seek and TakeBuffer are serialised by a lock, so a retry on one thread may
// seek while a transport on another reads.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::readers {

class RepeatableReader : public io::ReadSeeker {
 public:
  // Keeps its bytes in buf's storage (emptied first; it grows beyond its capacity when needed).
  explicit RepeatableReader(io::Reader& in, std::vector<std::byte> buf = {});
  // The same over at most limit bytes of in.
  RepeatableReader(io::Reader& in, std::vector<std::byte> buf, int64_t limit);
  RepeatableReader(const RepeatableReader&) = delete;
  RepeatableReader& operator=(const RepeatableReader&) = delete;

  io::IoResult Read(std::span<std::byte> p) override;
  // The new position, or one of the errors above.
  Result<int64_t> Seek(int64_t offset, int whence) override;

  // Seek with the position the error cases report as well: 0 for an invalid whence or a negative
  // target; offset − (target − kept length) for an unavailable one.
  struct SeekResult {
    int64_t position = 0;
    Error err;
  };
  SeekResult SeekWithPosition(int64_t offset, int whence);

  // Hands back the storage of the kept bytes for reuse; the reader is then empty, at position 0.
  std::vector<std::byte> TakeBuffer();

 private:
  std::mutex mu_;
  std::optional<io::LimitedReader> limited_;
  io::Reader& in_;
  int64_t i_ = 0;              // read position within b_
  std::vector<std::byte> b_;   // every byte read from the source so far
};

std::unique_ptr<RepeatableReader> NewRepeatableReader(io::Reader& in);
std::unique_ptr<RepeatableReader> NewRepeatableReaderBuffer(io::Reader& in, std::vector<std::byte> buf);
std::unique_ptr<RepeatableReader> NewRepeatableLimitReaderBuffer(io::Reader& in, std::vector<std::byte> buf,
                                                                 int64_t size);

}  // namespace zorvex::readers

#pragma once
// ChunkedReader reads one object as a sequence of ranged opens instead of one open of the whole
// object. The first range has the initial size and each following range is twice as large as the
// one before, up to the maximum: with initial size I and limit L the ranges are I, 2I, 4I … each
// starting where the previous one ended, until a size would exceed L, and L from then on. A reader
// that only looks at the start of a large file so asks the service for little data, while one that
// streams the whole file soon asks for large ranges.
//
// Every range is opened with fs::KeepCacheOption: the VFS, its one user, reads the same files again.
//
// A seek only records where the next range starts (and, with RangeSeek, how long it is): the next
// read opens there, restarting the sequence at I (after a range of the given length). When the
// stream now open can reposition itself (fs::RangeSeeker), a new range is asked of it instead of
// opening the object again.
//
// A read fills the whole buffer unless the object ends or an error occurs, crossing as many range
// boundaries as needed. At the object's end it returns the bytes with io::ErrEOF. When a range
// ends short before the object's known size, the read gives io::ErrUnexpectedEOF rather than a
// truncated end. A failed open, a stream error or a short range end the read with the bytes read
// so far; the next read opens a range again at the position reached.
//
// Errors: ErrorFileClosed() for every operation after Close (Open only when it has to open);
// ErrorInvalidSeek() for a seek outside [0, size), which also puts the next range's start back to
// 0; the object's open errors and its stream's errors as they are.
//
// Logging: at DEBUG, with the object as subject, each step of a read, each range opened and each
// seek.
//
// Thread-safety: every operation takes one lock and holds it while it opens or reads, so a Close
// or seek from another thread waits for a read in progress to finish.
#include <cstdint>
#include <memory>
#include <mutex>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::chunkedreader {

// "file already closed". Compared by identity.
Error ErrorFileClosed();
// "invalid seek position". Compared by identity.
Error ErrorInvalidSeek();

class ChunkedReader : public io::ReadSeekCloser, public fs::RangeSeeker {
 public:
  // See New.
  ChunkedReader(const Context& ctx, fs::ObjectPtr o, int64_t initial_chunk_size, int64_t max_chunk_size);
  ChunkedReader(const ChunkedReader&) = delete;
  ChunkedReader& operator=(const ChunkedReader&) = delete;

  // Opens the current range when no usable stream is open; otherwise does nothing.
  Error Open();

  io::IoResult Read(std::span<std::byte> p) override;

  // Marks where the next range starts: offset from the start (whence 0), from the object's end
  // (whence 2) or from the current position (any other whence); length ≥ 1 makes the next range
  // that long, anything less restarts at the initial size. Returns the new position, or
  // ErrorInvalidSeek() (the position is then 0). The open stream is neither closed nor moved; ctx
  // is not kept (ranges are opened with the reader's own context).
  Result<int64_t> RangeSeek(const Context& ctx, int64_t offset, int whence, int64_t length) override;

  // RangeSeek with the reader's own context and no length.
  Result<int64_t> Seek(int64_t offset, int whence) override;

  // Closes the open stream and returns that close's error. A second Close gives ErrorFileClosed().
  Error Close() override;

 private:
  int64_t PositionLocked() const;
  Error OpenRangeLocked();
  Error ResetReaderLocked(fs::ReadCloserPtr rc);
  void ReopenAtPositionLocked();

  const Context ctx_;        // for every open of a range
  std::mutex mu_;
  const fs::ObjectPtr o_;
  fs::ReadCloserPtr rc_;     // the stream of the range now open, if any
  int64_t offset_ = -1;      // position of the next byte rc_ gives; -1: a range must be opened
  int64_t chunk_offset_ = 0; // where the current range starts
  int64_t chunk_size_;       // size of the current range; -1: to the end of the object
  int64_t initial_chunk_size_;
  int64_t max_chunk_size_;   // -1: no limit
  bool custom_chunk_size_ = false;  // the current range's size came from a seek's length
  bool closed_ = false;
};

// A reader of o whose first range is initial_chunk_size bytes (≤ 0: no chunking, one open to the
// end) and whose ranges grow to at most max_chunk_size bytes (-1: no limit; a limit below the
// initial size becomes the initial size). Nothing is opened until Open or the first Read. o must
// not be null.
std::unique_ptr<ChunkedReader> New(const Context& ctx, fs::ObjectPtr o, int64_t initial_chunk_size,
                                   int64_t max_chunk_size);

}  // namespace zorvex::chunkedreader

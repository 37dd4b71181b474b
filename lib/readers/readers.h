#pragma once
// Small stream adapters shared by the backends and the operations.
//
//   CountingReader     counts the bytes read through it
//   NoCloser           hides a stream's close from a consumer that closes what it is given
//   ReadFill           reads until a buffer is full or the stream stops
//   LimitedReadCloser  at most n bytes of a stream, and closes that stream when closed
//
// RepeatableReader (lib/readers/repeatable.h) keeps what it read so a chunk can be sent again.
//
// Thread-safety: none of these lock; each is used by one thread at a time.
#include <cstdint>
#include <memory>
#include <span>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::readers {

// Passes reads through to a stream it does not own and counts the bytes they gave (also the
// bytes that came with an error).
class CountingReader : public io::Reader {
 public:
  explicit CountingReader(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override;
  // The total count of bytes read so far.
  uint64_t BytesRead() const { return read_; }

 private:
  io::Reader& in_;
  uint64_t read_ = 0;
};

// A counting reader over in, which must outlive it.
std::unique_ptr<CountingReader> NewCountingReader(io::Reader& in);

// Reads from a stream and offers nothing else: whoever holds it cannot close the stream.
class noClose : public io::Reader {
 public:
  explicit noClose(std::shared_ptr<io::Reader> in) : in_(std::move(in)) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_->Read(p); }

 private:
  std::shared_ptr<io::Reader> in_;
};

// The stream to hand to a consumer that closes what it is given (such as a request body): no
// stream gives none; a stream that can be closed (an io::Closer) comes back wrapped in a
// noClose, which shares ownership of it; any other stream comes back as it is.
std::shared_ptr<io::Reader> NoCloser(std::shared_ptr<io::Reader> in);

// Reads into the rest of p again and again until p is full or a read returns an error. Returns
// the total count with that error; no error when p was filled (even when the stream had more to
// say). When the last bytes arrive together with ErrEOF the count is full and the error ErrEOF.
io::IoResult ReadFill(io::Reader& in, std::span<std::byte> p);

// Gives at most limit bytes of the stream it owns in total, then ErrEOF; Close closes the stream.
class LimitedReadCloser : public io::ReadCloser {
 public:
  LimitedReadCloser(std::unique_ptr<io::ReadCloser> in, int64_t limit)
      : in_(std::move(in)), remaining_(limit) {}
  io::IoResult Read(std::span<std::byte> p) override;
  Error Close() override { return in_->Close(); }
  // The bytes still allowed.
  int64_t Remaining() const { return remaining_; }

 private:
  std::unique_ptr<io::ReadCloser> in_;
  int64_t remaining_;
};

std::unique_ptr<LimitedReadCloser> NewLimitedReadCloser(std::unique_ptr<io::ReadCloser> in, int64_t limit);

}  // namespace zorvex::readers

#pragma once
// gzip decoding, the one decoder for every user: response bodies and the servers' built-in assets.
//
//   GzipReader  decodes a gzip stream (several members in a row too) read from another stream
//   GzipBytes   the decoded bytes of a gzip stream held in memory, seekable
//
// Thread-safety: none; each is used by one thread at a time.
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::readers {

// Decodes a gzip stream from the inner body, which it owns. An empty inner body reads as empty;
// a truncated stream gives io::ErrUnexpectedEOF, damaged data "gzip: " and zlib's message.
class GzipReader : public io::ReadCloser {
 public:
  explicit GzipReader(std::unique_ptr<io::ReadCloser> inner);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;
  io::IoResult Read(std::span<std::byte> p) override;
  Error Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> inner_;
  z_stream zs_{};
  bool ok_ = false;
  std::vector<unsigned char> in_;
  bool in_eof_ = false;
  bool any_input_ = false;
  bool member_end_ = false;
  Error inner_err_;
  Error err_;
};

// The decoded bytes of a gzip stream in memory that outlives it. A seek only moves the position;
// the next read decodes up to it, from the start again when it lies behind what was decoded, so a
// position past the end reads as the end and a negative one fails the read.
class GzipBytes final : public io::ReadSeeker {
 public:
  explicit GzipBytes(std::span<const unsigned char> gz);
  // The decoded size as the gzip trailer records it (modulo 2^32: meant for small assets).
  int64_t Size() const;
  io::IoResult Read(std::span<std::byte> p) override;
  // Errors: a whence other than io::kSeekStart, kSeekCurrent, kSeekEnd.
  Result<int64_t> Seek(int64_t offset, int whence) override;

 private:
  void Restart();

  std::span<const unsigned char> gz_;
  std::unique_ptr<GzipReader> decoder_;
  int64_t decoded_ = 0;  // bytes the decoder has given
  int64_t pos_ = 0;
};

}  // namespace zorvex::readers

#pragma once
// Internal: transparent gzip decoding of response bodies.
#include <zlib.h>

#include <memory>
#include <vector>

#include "lib/io/io.h"

namespace zorvex::httpclient::internal {

// Decodes a gzip stream (several members in a row too) from the inner body, which it owns.
// An empty inner body reads as empty; a truncated stream gives io::ErrUnexpectedEOF, damaged data
// "gzip: " and zlib's message.
class GzipReader : public io::ReadCloser {
 public:
  explicit GzipReader(std::unique_ptr<io::ReadCloser> inner);
  ~GzipReader() override;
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

}  // namespace zorvex::httpclient::internal

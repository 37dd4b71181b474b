#pragma once
// ViewReader: a reader over bytes the caller keeps alive while it is used (no copy of them), with
// Seek: a request body the transport may send again on a retry.
//
//   req.body = std::make_unique<io::ViewReader>(chunk);  // chunk outlives the request
//
// Thread-safety: one user at a time.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "lib/io/io.h"

namespace zorvex::io {

class ViewReader final : public ReadSeekCloser {
 public:
  explicit ViewReader(std::string_view s) : s_(s) {}
  IoResult Read(std::span<std::byte> p) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override { return Error(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace zorvex::io

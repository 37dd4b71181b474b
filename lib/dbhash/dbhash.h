#pragma once
// The Dropbox content hash: the input is cut into blocks of 4 MiB (the last may be shorter), each
// block is hashed with SHA-256, and the digest is the SHA-256 of the concatenated block digests.
// An empty input has no block, so its digest is the SHA-256 of nothing.
//
// Thread-safety: one task at a time. Copying a hasher copies its running state; a moved-from
// hasher may only be destroyed, assigned to or Reset.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/io/io.h"

// OpenSSL's digest context, kept out of this header.
struct evp_md_ctx_st;

namespace zorvex::dbhash {

// Digest length in bytes.
inline constexpr int kSize = 32;
// The block size reported by the hasher: SHA-256's.
inline constexpr int kBlockSize = 64;
// The length of the blocks the input is cut into.
inline constexpr int64_t kChunkSize = 4 * 1024 * 1024;

class digest final : public io::Writer {
 public:
  // A fresh hasher (the state of Reset).
  digest();
  ~digest() override;
  digest(const digest& other);
  digest& operator=(const digest& other);
  digest(digest&& other) noexcept;
  digest& operator=(digest&& other) noexcept;

  // Hashes p. Accepts every byte; never fails.
  io::IoResult Write(std::span<const std::byte> p) override;
  // Appends the digest of everything written so far to prefix. It works on a copy of the state,
  // so it may be called at any point and writing may go on afterwards.
  std::vector<std::byte> Sum(std::vector<std::byte> prefix = {}) const;
  // Back to the fresh state.
  void Reset();
  int Size() const { return kSize; }
  int BlockSize() const { return kBlockSize; }

 private:
  // Bytes in the current block.
  int64_t n_ = 0;
  // Running SHA-256 of the current block.
  evp_md_ctx_st* blockHash_ = nullptr;
  // Running SHA-256 over the digests of the finished blocks.
  evp_md_ctx_st* totalHash_ = nullptr;
};

// A fresh hasher.
digest New();

}  // namespace zorvex::dbhash

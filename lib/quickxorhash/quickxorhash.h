#pragma once
// QuickXorHash: the 160-bit content hash the OneDrive service publishes for its files.
//
// The state is a 160-bit register. Byte number k of the whole stream (counted from 0) is XORed in at
// bit position 11·k mod 160, wrapping from bit 159 to bit 0 when it straddles the end. The digest is
// the register as 20 bytes, least significant first, with the stream length (64 bits, least
// significant first) XORed into its last 8 bytes.
//
// Thread-safety: a plain value; one task at a time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/io/io.h"

namespace zorvex::quickxorhash {

// Digest length in bytes.
inline constexpr int kSize = 20;
// The block size the hasher reports (it has no block structure of its own).
inline constexpr int kBlockSize = 64;

class quickXorHash final : public io::Writer {
 public:
  // The all-zero state: the hash of nothing.
  quickXorHash() = default;

  // Folds p into the state. Accepts every byte; never fails.
  io::IoResult Write(std::span<const std::byte> p) override;
  // Appends the digest of everything written so far to prefix; the state does not change, so
  // writing may go on.
  std::vector<std::byte> Sum(std::vector<std::byte> prefix = {}) const;
  // Back to the all-zero state.
  void Reset() { *this = quickXorHash(); }
  int Size() const { return kSize; }
  int BlockSize() const { return kBlockSize; }

 private:
  // Cells 0 and 1 use all 64 bits; cell 2 only its low 32 bits.
  std::array<uint64_t, 3> data_{};
  uint64_t lengthSoFar_ = 0;
  // Bit position (0–159) at which the next byte starts.
  int shiftSoFar_ = 0;
};

// A fresh hasher.
quickXorHash New();

}  // namespace zorvex::quickxorhash

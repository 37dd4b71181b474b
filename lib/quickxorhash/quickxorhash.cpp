#include "lib/quickxorhash/quickxorhash.h"

#include <algorithm>
#include <cstring>

namespace zorvex::quickxorhash {
namespace {

constexpr int kWidthInBits = 160;
constexpr int kShift = 11;

}  // namespace

io::IoResult quickXorHash::Write(std::span<const std::byte> p) {
  const size_t len = p.size();
  if (len == 0) {
    return {0, Error()};
  }
  // Bytes 160 apart land on the same bit position, so XOR them together first and place each of
  // the (at most) 160 folded bytes once. XOR distributes over the shifts, so this is the same as
  // placing every byte on its own.
  std::array<uint64_t, kWidthInBits / 8> words{};
  const size_t whole = len / kWidthInBits;
  const std::byte* src = p.data();
  for (size_t c = 0; c < whole; ++c, src += kWidthInBits) {
    std::array<uint64_t, kWidthInBits / 8> chunk;
    std::memcpy(chunk.data(), src, kWidthInBits);
    for (size_t w = 0; w < words.size(); ++w) {
      words[w] ^= chunk[w];
    }
  }
  std::array<uint8_t, kWidthInBits> folded;
  std::memcpy(folded.data(), words.data(), kWidthInBits);
  for (size_t i = 0; i < len % kWidthInBits; ++i) {
    folded[i] ^= static_cast<uint8_t>(src[i]);
  }

  int cell = shiftSoFar_ / 64;
  int bit = shiftSoFar_ % 64;
  const size_t iterations = std::min<size_t>(len, kWidthInBits);
  for (size_t i = 0; i < iterations; ++i) {
    const bool last_cell = cell == 2;
    const int width = last_cell ? 32 : 64;
    const uint64_t x = folded[i];
    if (bit <= width - 8) {
      data_[cell] ^= x << bit;
    } else {
      // The byte straddles two cells (or wraps from the top of the register to its bottom).
      data_[cell] ^= x << bit;
      data_[last_cell ? 0 : cell + 1] ^= x >> (width - bit);
    }
    bit += kShift;
    while (bit >= width) {
      cell = last_cell ? 0 : cell + 1;
      bit -= width;
    }
  }
  // Cell 2 keeps only its low 32 bits meaningful; drop what a straddling byte pushed above them.
  data_[2] &= 0xffffffffu;

  shiftSoFar_ = static_cast<int>((shiftSoFar_ + kShift * (len % kWidthInBits)) % kWidthInBits);
  lengthSoFar_ += len;
  return {len, Error()};
}

std::vector<std::byte> quickXorHash::Sum(std::vector<std::byte> prefix) const {
  std::array<uint8_t, kSize> out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(data_[0] >> (8 * i));
    out[8 + i] = static_cast<uint8_t>(data_[1] >> (8 * i));
  }
  for (int i = 0; i < 4; ++i) {
    out[16 + i] = static_cast<uint8_t>(data_[2] >> (8 * i));
  }
  for (int i = 0; i < 8; ++i) {
    out[12 + i] ^= static_cast<uint8_t>(lengthSoFar_ >> (8 * i));
  }
  for (uint8_t b : out) {
    prefix.push_back(static_cast<std::byte>(b));
  }
  return prefix;
}

quickXorHash New() { return quickXorHash(); }

}  // namespace zorvex::quickxorhash

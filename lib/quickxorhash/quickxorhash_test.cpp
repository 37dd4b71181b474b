#include "lib/quickxorhash/quickxorhash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::quickxorhash {
namespace {

std::vector<std::byte> Pattern(size_t n) {
  std::vector<std::byte> p(n);
  for (size_t i = 0; i < n; ++i) {
    p[i] = static_cast<std::byte>((i * 31 + 7) & 0xff);
  }
  return p;
}

std::string Hex(const std::vector<std::byte>& b) {
  std::string out;
  for (std::byte x : b) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[std::to_integer<int>(x) >> 4];
    out += kHex[std::to_integer<int>(x) & 0xf];
  }
  return out;
}

std::string HashOf(std::span<const std::byte> data) {
  quickXorHash h = New();
  h.Write(data);
  return Hex(h.Sum());
}

// Expected digests worked out from the definition as a 160-bit register in which byte k of the
// stream lands at bit 11·k mod 160, with the length XORed into the last 8 bytes.
TEST(QuickXorHash, KnownDigests) {
  struct Case {
    std::vector<std::byte> data;
    std::string want;
  } cases[] = {
      {{}, "0000000000000000000000000000000000000000"},
      {{std::byte{'a'}}, "6100000000000000000000000100000000000000"},
      {{std::byte{'a'}, std::byte{'b'}}, "6110030000000000000000000200000000000000"},
      // Crosses the 160-byte period and wraps bytes from the top of the register to the bottom.
      {Pattern(200), "0a2c9984aac302f89642f49a7619307107f34e93"},
      {Pattern(1000), "5f85fb702eff71580f64cae38eef9f394b1aeda6"},
      {Pattern(1024 * 1024 + 3), "4e7122d36fb5db25a5548a1ff864470d78c465f5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashOf(c.data), c.want) << "length " << c.data.size();
  }
}

TEST(QuickXorHash, SplitWritesGiveTheSameDigest) {
  const std::vector<std::byte> data = Pattern(400);
  const std::string want = HashOf(data);
  std::span<const std::byte> all(data);
  for (size_t cut = 0; cut <= data.size(); ++cut) {
    quickXorHash h;
    h.Write(all.first(cut));
    h.Write(all.subspan(cut));
    ASSERT_EQ(Hex(h.Sum()), want) << "cut at " << cut;
  }
  // Many uneven writes of a large input.
  const std::vector<std::byte> big = Pattern(1024 * 1024 + 3);
  quickXorHash h;
  size_t off = 0;
  for (size_t step = 1; off < big.size(); step = step * 7 % 1009 + 1) {
    const size_t n = std::min(step, big.size() - off);
    h.Write(std::span<const std::byte>(big).subspan(off, n));
    off += n;
  }
  EXPECT_EQ(Hex(h.Sum()), "4e7122d36fb5db25a5548a1ff864470d78c465f5");
}

TEST(QuickXorHash, SumKeepsStateAndAppendsToPrefix) {
  const std::vector<std::byte> data = Pattern(1000);
  quickXorHash h;
  h.Write(std::span<const std::byte>(data).first(300));
  std::vector<std::byte> prefix = {std::byte{0xaa}};
  std::vector<std::byte> mid = h.Sum(prefix);
  ASSERT_EQ(mid.size(), 21u);
  EXPECT_EQ(mid[0], std::byte{0xaa});
  EXPECT_EQ(Hex(h.Sum()), Hex(h.Sum()));
  h.Write(std::span<const std::byte>(data).subspan(300));
  EXPECT_EQ(Hex(h.Sum()), "5f85fb702eff71580f64cae38eef9f394b1aeda6");
  h.Reset();
  EXPECT_EQ(Hex(h.Sum()), std::string(40, '0'));
  EXPECT_EQ(h.Size(), 20);
  EXPECT_EQ(h.BlockSize(), 64);
}

}  // namespace
}  // namespace zorvex::quickxorhash

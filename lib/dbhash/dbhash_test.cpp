#include "lib/dbhash/dbhash.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zorvex::dbhash {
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

// Writes data in writes of the given size (all at once for 0).
std::string HashOf(const std::vector<std::byte>& data, size_t step = 0) {
  digest h = New();
  std::span<const std::byte> rest(data);
  while (!rest.empty()) {
    const size_t n = step == 0 ? rest.size() : std::min(step, rest.size());
    io::IoResult r = h.Write(rest.first(n));
    EXPECT_EQ(r.n, n);
    EXPECT_FALSE(r.err);
    rest = rest.subspan(n);
  }
  return Hex(h.Sum());
}

// Expected values: SHA-256 over the concatenated SHA-256 digests of each 4 MiB block, computed with
// the openssl command-line tool.
TEST(DropboxHash, KnownDigests) {
  struct Case {
    std::vector<std::byte> data;
    std::string want;
  } cases[] = {
      // No block at all: SHA-256 of nothing.
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{std::byte{'a'}, std::byte{'b'}, std::byte{'c'}},
       "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
      // Exactly one block, one block and one byte, and two blocks and a bit.
      {Pattern(4194304), "bca3e93b94c12aa6c47bcc903e7083767d74b2e587671c3363a44c2b81264132"},
      {Pattern(4194305), "0f58159d5fe331a084fa22edb858ab75855e20634735b15ff70b84a340b5f517"},
      {Pattern(9 * 1024 * 1024 + 5), "c04e7ea1affc0f429802303012e9a05430de163dff429cdd86b4a49cfa99c544"},
      {std::vector<std::byte>(4194304), "c7e946d101855255d919ef0c70718633adf77d3dfb3adeeecf5d0cb4e951be58"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HashOf(c.data), c.want) << "length " << c.data.size();
    // Write sizes that do not divide the block size cross its boundaries mid-write.
    EXPECT_EQ(HashOf(c.data, 1000003), c.want) << "length " << c.data.size();
  }
  EXPECT_EQ(HashOf(Pattern(4194305), 4093), "0f58159d5fe331a084fa22edb858ab75855e20634735b15ff70b84a340b5f517");
}

TEST(DropboxHash, SumMidStreamDoesNotDisturbTheDigest) {
  const std::vector<std::byte> data = Pattern(9 * 1024 * 1024 + 5);
  std::span<const std::byte> all(data);
  digest h;
  // Sum inside a block, at a block boundary and before anything was written; twice in a row too.
  EXPECT_EQ(Hex(h.Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  h.Write(all.first(100));
  const std::string at100 = Hex(h.Sum());
  EXPECT_EQ(Hex(h.Sum()), at100);
  h.Write(all.subspan(100, 4194304 - 100));
  EXPECT_EQ(Hex(h.Sum()), "bca3e93b94c12aa6c47bcc903e7083767d74b2e587671c3363a44c2b81264132");
  h.Write(all.subspan(4194304));
  std::vector<std::byte> prefix = {std::byte{1}, std::byte{2}};
  std::vector<std::byte> sum = h.Sum(prefix);
  ASSERT_EQ(sum.size(), 34u);
  EXPECT_EQ(sum[0], std::byte{1});
  EXPECT_EQ(Hex(std::vector<std::byte>(sum.begin() + 2, sum.end())),
            "c04e7ea1affc0f429802303012e9a05430de163dff429cdd86b4a49cfa99c544");
}

TEST(DropboxHash, CopyAndReset) {
  const std::vector<std::byte> data = Pattern(4194305);
  digest h;
  h.Write(std::span<const std::byte>(data).first(4194300));
  digest copy = h;
  copy.Write(std::span<const std::byte>(data).subspan(4194300));
  EXPECT_EQ(Hex(copy.Sum()), "0f58159d5fe331a084fa22edb858ab75855e20634735b15ff70b84a340b5f517");
  // The original did not see the copy's bytes.
  EXPECT_NE(Hex(h.Sum()), Hex(copy.Sum()));
  h.Reset();
  EXPECT_EQ(Hex(h.Sum()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  digest moved = std::move(copy);
  moved.Reset();
  EXPECT_EQ(Hex(moved.Sum()), Hex(h.Sum()));
  EXPECT_EQ(h.Size(), 32);
  EXPECT_EQ(h.BlockSize(), 64);
}

}  // namespace
}  // namespace zorvex::dbhash

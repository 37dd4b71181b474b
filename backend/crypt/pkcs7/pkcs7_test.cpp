/*
 * Checks padding at block size 8 by a round trip through Pad and Unpad, then checks the error text
 * for malformed input and the exit on a bad block size. Bytes and Text convert between strings and
 * byte vectors, so the tables can hold padding as escaped characters.
 */
#include "backend/crypt/pkcs7/pkcs7.h"

#include <gtest/gtest.h>

#include <string>

namespace zorvex::backend::crypt::pkcs7 {
namespace {

std::vector<std::byte> Bytes(std::string_view s) {
  auto b = std::as_bytes(std::span<const char>(s.data(), s.size()));
  return {b.begin(), b.end()};
}

std::string Text(std::span<const std::byte> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

TEST(Pkcs7, PadAddsOneToAWholeBlock) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", std::string(8, '\x08')},
      {"1", "1" + std::string(7, '\x07')},
      {"1234567", "1234567\x01"},
      {"12345678", "12345678" + std::string(8, '\x08')},
      {"123456789", "123456789" + std::string(7, '\x07')},
  };
  for (const auto& tc : cases) {
    // Kept in a named variable because back is a view into it and is read two lines further on.
    std::vector<std::byte> padded = Pad(8, Bytes(tc.in));
    EXPECT_EQ(Text(padded), tc.want) << tc.in;
    Result<std::span<const std::byte>> back = Unpad(8, padded);
    ASSERT_TRUE(back.ok()) << tc.in << ": " << back.error().Message();
    EXPECT_EQ(Text(*back), tc.in);
  }
}

TEST(Pkcs7, UnpadErrorsInOrder) {
  // Several inputs break more than one rule, so the text pins the order of the checks: "1234567"
  // also ends in a byte above 8, yet the length error must win.
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "Bad PKCS#7 padding - not padded"},
      {"1234567", "Bad PKCS#7 padding - not a multiple of blocksize"},
      {"1234567\x09", "Bad PKCS#7 padding - too long"},
      {std::string("1234567\0", 8), "Bad PKCS#7 padding - too short"},
      {"123456\x01\x02", "Bad PKCS#7 padding - not all the same"},
      {"1234\x03\x04\x04\x04", "Bad PKCS#7 padding - not all the same"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Unpad(8, Bytes(tc.in)).error().Message(), tc.want) << tc.in;
  }
  // A last byte equal to the block size takes the whole block.
  Result<std::span<const std::byte>> whole = Unpad(4, Bytes("\x04\x04\x04\x04"));
  ASSERT_TRUE(whole.ok());
  EXPECT_TRUE(whole->empty());
}

TEST(Pkcs7DeathTest, BadMultipleStopsTheProgram) {
  // Empty data shows that n is checked first; otherwise Unpad would return "not padded" instead of
  // ending the program.
  EXPECT_EXIT(Pad(1, {}), ::testing::ExitedWithCode(1), "bad multiple");
  EXPECT_EXIT((void)Unpad(256, {}), ::testing::ExitedWithCode(1), "bad multiple");
}

}  // namespace
}  // namespace zorvex::backend::crypt::pkcs7

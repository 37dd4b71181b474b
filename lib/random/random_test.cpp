/*
 * Checks the random helpers by the shape of their results, since the values change from run to
 * run. Exact output is compared only for Password, whose source can be replaced by a reader with
 * known bytes or a fixed error.
 */
#include "lib/random/random.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

#include "lib/testutil/readers.h"

namespace zorvex::random {
namespace {

// Gives the bytes of a fixed text, then the end of the stream.
class FixedReader : public io::Reader {
 public:
  explicit FixedReader(std::string data) : r_(std::move(data)) {}
  io::IoResult Read(std::span<std::byte> p) override { return r_.Read(p); }

 private:
  io::StringReader r_;
};

TEST(StringTest, AlphabetByPosition) {
  EXPECT_EQ(String(0), "");
  EXPECT_EQ(String(-3), "");
  const std::string_view consonants = "bcdfghjklmnpqrstvwxyz", vowels = "aeiou", digits = "0123456789";
  // Every character of every alphabet turns up, and nothing else: catches an alphabet cut short.
  std::set<char> seen[3];
  // Each 17-character text has 9 consonants, 6 vowels and 2 digits (positions 7 and 15). 200
  // rounds thus draw 400 digits, so missing one of the ten by chance is negligible.
  for (int round = 0; round < 200; round++) {
    std::string s = String(17);
    ASSERT_EQ(s.size(), 17u);
    for (size_t i = 0; i < s.size(); i++) {
      int pos = static_cast<int>(i % 8);
      int cls = pos == 7 ? 2 : pos % 2;
      std::string_view want = cls == 0 ? consonants : cls == 1 ? vowels : digits;
      ASSERT_NE(want.find(s[i]), std::string_view::npos) << s << " at " << i;
      seen[cls].insert(s[i]);
    }
  }
  EXPECT_EQ(seen[0].size(), consonants.size());
  EXPECT_EQ(seen[1].size(), vowels.size());
  EXPECT_EQ(seen[2].size(), digits.size());
  EXPECT_NE(String(16), String(16));
}

TEST(PasswordTest, LengthFromBits) {
  struct Case {
    int bits;
    // The length follows from whole bytes: 129 bits need 17 bytes, which encode to (17 * 4 + 2) /
    // 3 = 23 characters.
    size_t len;
  } cases[] = {{0, 0}, {-8, 0}, {1, 2}, {8, 2}, {9, 3}, {128, 22}, {129, 23}};
  for (const auto& c : cases) {
    Result<std::string> pw = Password(c.bits);
    ASSERT_TRUE(pw.ok()) << c.bits << ": " << pw.error().Message();
    EXPECT_EQ(pw->size(), c.len) << c.bits;
    EXPECT_EQ(pw->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *pw;
  }
  EXPECT_NE(*Password(128), *Password(128));
}

TEST(PasswordTest, UnpaddedUrlSafeEncoding) {
  // 0xfb 0xff is "+/8=" in the standard alphabet.
  FixedReader two(std::string("\xfb\xff", 2));
  // The bits split into 62, 63 and 60, the last padded with two zero bits: "-", "_" and "8".
  EXPECT_EQ(*Password(16, two), "-_8");
  // The explicit length is needed because the text starts with a zero byte. The first three bytes
  // give indexes 0 to 3, and the lone 0xff gives 63 and 48.
  FixedReader four(std::string("\x00\x10\x83\xff", 4));
  EXPECT_EQ(*Password(32, four), "ABCD_w");
}

TEST(PasswordTest, SourceErrors) {
  testutil::FailingReader failing("", errors::New("device gone"));
  EXPECT_EQ(Password(64, failing).error().Message(), "password read failed: device gone");
  // 64 bits ask for 8 bytes; the stream ends after 3, which is reported as a count and not as a
  // read failure.
  FixedReader short_source("abc");
  EXPECT_EQ(Password(64, short_source).error().Message(), "password short read: 3");
  FixedReader empty("");
  EXPECT_EQ(Password(8, empty).error().Message(), "password short read: 0");
}

TEST(PseudoRandomTest, Ranges) {
  EXPECT_EQ(Intn(0), 0);
  EXPECT_EQ(Intn(1), 0);
  for (int i = 0; i < 1000; i++) {
    int64_t v = Intn(3);
    ASSERT_TRUE(v >= 0 && v < 3) << v;
    double f = Float64();
    ASSERT_TRUE(f >= 0 && f < 1) << f;
  }
}

}  // namespace
}  // namespace zorvex::random

/*
 * Checks how sizes print, parse, fail to parse and read from a stream. The tables concentrate on
 * the edges: the steps from one unit to the next, the limit of int64_t, and negative values, which
 * print as "off". Parsing and printing are tested apart, since rounding to three decimals means
 * that printed text does not always give back the same count.
 */
#include "fs/sizesuffix.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zorvex::fs {
namespace {

TEST(SizeSuffix, Print) {
  struct Case {
    int64_t in;
    const char* want;
    const char* unit;
  } cases[] = {
      {-1, "off", "off"},
      {-5, "off", "off"},
      {0, "0", "0 Bytes"},
      {1, "1", "1 Bytes"},
      {1023, "1023", "1023 Bytes"},
      {1024, "1k", "1 kBytes"},
      {1025, "1.001k", "1.001 kBytes"},
      {1536, "1.500k", "1.500 kBytes"},
      {1048576, "1M", "1 MBytes"},
      {1572864, "1.500M", "1.500 MBytes"},
      {int64_t{1} << 30, "1G", "1 GBytes"},
      {int64_t{1} << 40, "1T", "1 TBytes"},
      {int64_t{1} << 50, "1P", "1 PBytes"},
      {int64_t{3} << 55, "96P", "96 PBytes"},
      {INT64_MAX, "8192P", "8192 PBytes"},  // the quotient rounds up to 2^63
  };
  for (const Case& c : cases) {
    // Both forms come from the same value, so each row also shows that Unit differs from String
    // only by the blank and the word, and that "off" takes neither.
    SizeSuffix s(c.in);
    EXPECT_EQ(s.String(), c.want) << c.in;
    EXPECT_EQ(s.Unit("Bytes"), c.unit) << c.in;
  }
}

// A number without a letter counts KiB, so "10" is 10 * 1024 = 10240 while "1b" is 1. "9e18b" lies
// just under 2^63, about 9.22e18, and "8191P" is the last whole "P" that fits.
TEST(SizeSuffix, Parse) {
  struct Case {
    const char* in;
    int64_t want;
  } cases[] = {
      {"off", -1}, {"OFF", -1}, {"Off", -1}, {"0", 0}, {"1b", 1}, {"1B", 1}, {"10", 10240},
      {"0.5", 512}, {"1.", 1024}, {"1K", 1024}, {"1k", 1024}, {"1.5M", 1572864}, {"1m", 1048576},
      {"1g", int64_t{1} << 30}, {"1T", int64_t{1} << 40}, {"1p", int64_t{1} << 50}, {"1e3b", 1000},
      {"0.3b", 0},  // truncated toward zero
      {"8191P", int64_t{8191} << 50}, {"9e18b", 9000000000000000000},
  };
  for (const Case& c : cases) {
    SizeSuffix s;
    Error err = s.Set(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(s.value(), c.want) << c.in;
  }
}

// The last character is read as the unit, so "1E" fails on its suffix and not as a broken
// exponent. Messages about the number quote it without the letter ("-1"), the one about size
// quotes the whole text ("8192P").
TEST(SizeSuffix, ParseErrorsLeaveValue) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "empty string"},
      {"1x", "bad suffix 'x'"},
      {"1E", "bad suffix 'E'"},
      {"-1M", "size can't be negative \"-1\""},
      {"-0.5", "size can't be negative \"-0.5\""},
      {"M", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1.5.5k", "strconv.ParseFloat: parsing \"1.5.5\": invalid syntax"},
      {" 1k", "strconv.ParseFloat: parsing \" 1\": invalid syntax"},
      {"1e999k", "strconv.ParseFloat: parsing \"1e999\": value out of range"},
      {"nank", "strconv.ParseFloat: parsing \"nan\": invalid syntax"},
      // Values of 2^63 bytes and more would wrap into a negative count, which means "off".
      {"8192P", "size too large \"8192P\": must be less than 8192P"},
      {"9.3e18b", "size too large \"9.3e18b\": must be less than 8192P"},
      {"1e30", "size too large \"1e30\": must be less than 8192P"},
      {"infk", "size too large \"infk\": must be less than 8192P"},
  };
  for (const Case& c : cases) {
    // 42 is neither the default 0 nor the -1 of "off", so any write before the error would be
    // seen.
    SizeSuffix s(42);
    Error err = s.Set(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.msg) << c.in;
    EXPECT_EQ(s.value(), 42) << c.in;
  }
}

TEST(SizeSuffix, ScanReadsOneToken) {
  std::istringstream in("  1.5M  2k\n");
  SizeSuffix a, b, c(7);
  ASSERT_FALSE(a.Scan(in));
  ASSERT_FALSE(b.Scan(in));
  EXPECT_EQ(a.value(), 1572864);
  EXPECT_EQ(b.value(), 2048);
  // Both tokens are used up by now; the empty read is an error and c keeps its 7.
  EXPECT_EQ(c.Scan(in).Message(), "empty string");
  EXPECT_EQ(c.value(), 7);
}

}  // namespace
}  // namespace zorvex::fs

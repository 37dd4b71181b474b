/*
 * Checks the float-seconds text in both directions: listed counts are formatted and parsed back to
 * the same count, further texts are only parsed, and malformed ones must fail. The last test goes
 * through Time values.
 */
#include "lib/timeutil/floattime/floattime.h"

#include <gtest/gtest.h>

#include <limits>

namespace zorvex {
namespace {

TEST(FloatString, NanosecondsToText) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "0.000000001"},
      {1500000000, "1.5"},
      {1000000000, "1"},
      {1234567890123456789, "1234567890.123456789"},
      {-1500000000, "-1.5"},
      {-500000000, "-0.5"},
      {std::numeric_limits<int64_t>::min(), "-9223372036.854775808"},
      {std::numeric_limits<int64_t>::max(), "9223372036.854775807"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nsToFloatString(c.ns), c.text) << c.ns;
    Result<int64_t> back = floatStringToNs(c.text);
    ASSERT_TRUE(back.ok()) << c.text;
    EXPECT_EQ(*back, c.ns) << c.text;
  }
}

TEST(FloatString, TextToNanoseconds) {
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {
      {"1.5", 1500000000}, {".5", 500000000},   {"1.", 1000000000},        {".", 0},
      {"-1.5", -1500000000}, {"-0.5", -500000000}, {"1.1234567899", 1123456789}, {"+2", 2000000000},
  };
  // "." has neither whole nor fraction digits, yet the padding turns it into nine zeros, hence 0.
  for (const auto& c : cases) {
    Result<int64_t> got = floatStringToNs(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.ns) << c.text;
  }
  // With nine zeros appended, "99999999999" has 20 digits and exceeds a signed 64-bit count;
  // "1.2.3" is split at its first point, which leaves the second one among the digits.
  for (const char* bad : {"", "1e9", "1.2.3", "abc", "99999999999"}) {
    EXPECT_FALSE(floatStringToNs(bad).ok()) << bad;
    EXPECT_FALSE(FloatStringToTime(bad).ok()) << bad;
  }
}

TEST(FloatString, Times) {
  Time t = Time::Unix(1500000000, 123456789);
  EXPECT_EQ(TimeToFloatString(t), "1500000000.123456789");
  Result<Time> back = FloatStringToTime("1500000000.123456789");
  ASSERT_TRUE(back.ok());
  // Equal compares the instant alone, so the local offset of the parsed time does not matter.
  EXPECT_TRUE(back->Equal(t));
  // Far outside the nanosecond range: clamped, still parseable.
  EXPECT_EQ(TimeToFloatString(Time::Unix(int64_t{1} << 40)), "9223372036.854775807");
}

}  // namespace
}  // namespace zorvex

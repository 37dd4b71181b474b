/*
 * Checks the parsing, both printed forms and stream scanning of Duration against tables of worked
 * values. Failed parses must also leave the old value in place. The expected spans are built from
 * chrono literals, so they do not depend on the unit table under test.
 */
#include "fs/duration.h"

#include <sstream>

#include <gtest/gtest.h>

namespace zorvex::fs {
namespace {

using namespace std::chrono_literals;
constexpr std::chrono::nanoseconds kDay = 24h;

// Case matters in the units: "1m" is a minute and "1M" is 30 days. The row "292y" is the largest
// whole number of years that still fits, and "0.1ns" is cut to zero.
TEST(Duration, Parse) {
  struct Case {
    const char* in;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"0", 0s},        {"10", 10s},          {"1.5", 1500ms},     {"-2", -2s},
      {"300ms", 300ms}, {"-1.5h", -90min},    {"2h45m", 165min},   {"1m", 1min},
      {"1us", 1us},     {"1\u00b5s", 1us},    {"1d", kDay},        {"1.5d", 36h},
      {"-1d", -kDay},   {"2w", 14 * kDay},    {"1M", 30 * kDay},   {"1y", 365 * kDay},
      {"1e3", 1000s},   {"0.1ns", 0ns},
      {"292y", 292 * 365 * kDay},
  };
  for (const Case& c : cases) {
    Result<Duration> d = ParseDuration(c.in);
    ASSERT_TRUE(d.ok()) << c.in << ": " << d.error().Message();
    EXPECT_EQ(d->ns(), c.want) << c.in;
  }
  Result<Duration> off = ParseDuration("off");
  ASSERT_TRUE(off.ok());
  EXPECT_EQ(*off, DurationOff);
  EXPECT_FALSE(off->IsSet());
  // Zero is a set value; only "off" counts as unset.
  EXPECT_TRUE(Duration(0s).IsSet());
}

// Number errors quote what is left after the suffix is removed, range errors quote the whole text.
// "1e10" means seconds, so it is 1e19 nanoseconds and exceeds the limit of about 9.22e18, while
// "1e999" already fails as a number.
TEST(Duration, ParseErrorsLeaveValue) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"OFF", "strconv.ParseFloat: parsing \"OFF\": invalid syntax"},
      {"", "strconv.ParseFloat: parsing \"\": invalid syntax"},
      {"1d2h", "strconv.ParseFloat: parsing \"1d2h\": invalid syntax"},
      {"xd", "strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {"1e999", "strconv.ParseFloat: parsing \"1e999\": value out of range"},
      {"nan", "strconv.ParseFloat: parsing \"nan\": invalid syntax"},
      // Spans beyond the signed 64-bit count of nanoseconds must not wrap.
      {"1e12y", "duration out of range \"1e12y\": must be between -292y and 292y"},
      {"-300y", "duration out of range \"-300y\": must be between -292y and 292y"},
      {"1e10", "duration out of range \"1e10\": must be between -292y and 292y"},
      {"inf", "duration out of range \"inf\": must be between -292y and 292y"},
  };
  for (const Case& c : cases) {
    // A non-zero start value makes a reset to zero on failure visible.
    Duration d(5s);
    Error err = d.Set(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.msg) << c.in;
    EXPECT_EQ(d.ns(), 5s) << c.in;
  }
}

// The two forms differ on purpose: 30 days is "1M" in String but "4w2d" in ReadableString, which
// has no months, and 300us is "0s" there. The last row is the smallest int64, whose sign cannot be
// flipped in signed arithmetic.
TEST(Duration, Print) {
  struct Case {
    std::chrono::nanoseconds in;
    const char* string;
    const char* readable;
  } cases[] = {
      {0s, "0s", "0s"},
      {1500ms, "1.5s", "1s500ms"},
      {5min, "5m0s", "5m"},
      {90min, "1h30m0s", "1h30m"},
      {1h, "1h0m0s", "1h"},
      {36h, "1.5d", "1d12h"},
      {-kDay, "-1d", "-1d"},
      {7 * kDay, "1w", "1w"},
      {10 * kDay, "1.4285714285714286w", "1w3d"},
      {30 * kDay, "1M", "4w2d"},
      {364 * kDay, "12.133333333333333M", "52w"},
      {365 * kDay, "1y", "1y"},
      {400 * kDay, "1.095890410958904y", "1y5w"},
      {300us, "300\u00b5s", "0s"},
      {-1ms, "-1ms", "-1ms"},
      {std::chrono::nanoseconds(INT64_MIN), "-292.471208677536y", "-292y24w3d23h47m16s854ms"},
  };
  for (const Case& c : cases) {
    Duration d(c.in);
    EXPECT_EQ(d.String(), c.string) << c.in.count();
    EXPECT_EQ(d.ReadableString(), c.readable) << c.in.count();
  }
  EXPECT_EQ(DurationOff.String(), "off");
  EXPECT_EQ(DurationOff.ReadableString(), "off");
}

// What String prints, Set reads back to the same value.
TEST(Duration, RoundTrip) {
  // 10 and 400 days print as long fractions of a week and a year, so they show that the printed
  // digits suffice to get the exact nanosecond count back.
  for (std::chrono::nanoseconds v : std::initializer_list<std::chrono::nanoseconds>{0ns, 1500ms, -kDay, 36h, 10 * kDay, 400 * kDay, 90min}) {
    Duration back;
    ASSERT_FALSE(back.Set(Duration(v).String())) << Duration(v).String();
    EXPECT_EQ(back.ns(), v) << Duration(v).String();
  }
  Duration back;
  ASSERT_FALSE(back.Set(DurationOff.String()));
  EXPECT_EQ(back, DurationOff);
}

TEST(Duration, Scan) {
  // The leading blank and the tab check that each Scan skips white space and takes one token,
  // leaving the next for the following call.
  std::istringstream in(" 1d\t5m ");
  Duration a, b;
  ASSERT_FALSE(a.Scan(in));
  ASSERT_FALSE(b.Scan(in));
  EXPECT_EQ(a.ns(), kDay);
  EXPECT_EQ(b.ns(), 5min);
}

}  // namespace
}  // namespace zorvex::fs

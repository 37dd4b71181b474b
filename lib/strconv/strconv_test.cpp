/*
 * Runs tables of texts through the parsers and compares values exactly and error messages as a
 * whole. The refused texts for ParseFloat come in two groups, bad syntax and out of range, and
 * there the cause is also looked up through the error chain.
 */
#include "lib/strconv/strconv.h"

#include <cmath>

#include <gtest/gtest.h>

namespace zorvex::strconv {
namespace {

TEST(ParseFloat, Accepts) {
  // The inputs in hexadecimal take a binary exponent: 0x1.8p1 is 1.5 * 2 = 3, and 0X_1p-2 is 1 /
  // 4.
  struct Case {
    const char* in;
    double want;
  } cases[] = {
      {"1", 1},          {"-1.5", -1.5},     {"+.5", 0.5},         {"1.", 1},
      {"1e3", 1000},     {"1E-2", 0.01},     {"1_000.5", 1000.5},  {"0x1.8p1", 3},
      {"0X_1p-2", 0.25}, {"1e-400", 0},      {"00012", 12},        {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const Case& c : cases) {
    Result<double> r = ParseFloat(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_TRUE(std::isinf(*ParseFloat("-Infinity")) && *ParseFloat("-Infinity") < 0);
  EXPECT_TRUE(std::isinf(*ParseFloat("inf")));
  EXPECT_TRUE(std::isnan(*ParseFloat("NaN")));
  // -0.0 == 0 holds, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(*ParseFloat("-1e-400")));
}

TEST(ParseFloat, Rejects) {
  for (const char* in : {"", "x", "1e", "1e+", "e5", ".", "-", "0x1", "0x1.8", "1__0", "_1", "1_", "1_.5",
                         "+nan", "infx", "infin", "1 ", " 1", "1.2.3", "1,5", "12k"}) {
    Result<double> r = ParseFloat(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), "strconv.ParseFloat: parsing " + gofmt::Quote(in) + ": invalid syntax");
    EXPECT_TRUE(errors::Is(r.error(), ErrSyntax()));
  }
  // The last exponent would not fit an int64_t; it must still count as too large.
  for (const char* in : {"1e999", "-1e309", "0x1p1024", "1e99999999999999999999"}) {
    Result<double> r = ParseFloat(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().Message(), "strconv.ParseFloat: parsing " + gofmt::Quote(in) + ": value out of range");
    EXPECT_TRUE(errors::Is(r.error(), ErrRange()));
  }
}

TEST(Atoi, LimitsAndErrors) {
  EXPECT_EQ(*Atoi("+08"), 8);
  EXPECT_EQ(*Atoi("-5"), -5);
  EXPECT_EQ(*Atoi("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(*Atoi("-9223372036854775808"), INT64_MIN);
  // One above the largest value: the digits fit the accumulator's limit, and only the missing
  // minus makes it out of range.
  EXPECT_EQ(Atoi("9223372036854775808").error().Message(),
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(Atoi("99999999999999999999x").error().Message(),
            "strconv.Atoi: parsing \"99999999999999999999x\": invalid syntax");
  // "1_0" is refused here though ParseFloat takes underscores.
  for (const char* in : {"", "+", "1a", "1_0", " 1", "1.0"}) {
    EXPECT_EQ(Atoi(in).error().Message(), "strconv.Atoi: parsing " + gofmt::Quote(in) + ": invalid syntax") << in;
  }
  EXPECT_EQ(ParseInt("x").error().Message(), "strconv.ParseInt: parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace zorvex::strconv

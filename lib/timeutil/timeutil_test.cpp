/*
 * Exercises the span text and its parser, the Time value and the calendar functions against fixed
 * values. The results do not depend on the machine's clock or zone, as instants come from Unix or
 * parsed text and offsets are given explicitly.
 */
#include "lib/timeutil/calendar.h"
#include "lib/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <tuple>

namespace zorvex {
namespace {

using namespace std::chrono_literals;

TEST(DurationString, StandardSpanText) {
  struct Case {
    Nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1h, "1h0m0s"},       {5min, "5m0s"},           {90s, "1m30s"},
      {1500ms, "1.5s"},     {300ms, "300ms"},     {1500us, "1.5ms"},        {2us, "2\u00b5s"},
      {7ns, "7ns"},         {-2500ms, "-2.5s"},   {Nanoseconds(3600000000001), "1h0m0.000000001s"},
      {Nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.d.count();
}

TEST(ParseStdDuration, Grammar) {
  EXPECT_EQ(ParseStdDuration("300ms"), 300ms);
  EXPECT_EQ(ParseStdDuration("-1.5h"), -90min);
  EXPECT_EQ(ParseStdDuration("2h45m"), 165min);
  EXPECT_EQ(ParseStdDuration("0"), 0ns);
  EXPECT_EQ(ParseStdDuration("1\u00b5s"), 1us);
  EXPECT_EQ(ParseStdDuration(".5s"), 500ms);
  std::string err;
  EXPECT_FALSE(ParseStdDuration("1d", &err));
  EXPECT_EQ(err, "time: unknown unit \"d\" in duration \"1d\"");
  EXPECT_FALSE(ParseStdDuration("10", &err));
  EXPECT_EQ(err, "time: missing unit in duration \"10\"");
  EXPECT_FALSE(ParseStdDuration("", &err));
  // The 14 digits fit the number itself, but in nanoseconds that many hours exceed int64, so the
  // check before the multiplication by the unit rejects them.
  EXPECT_FALSE(ParseStdDuration("99999999999999h", &err));
  EXPECT_EQ(err, "time: invalid duration \"99999999999999h\"");
}

TEST(Time, RFC3339AndFields) {
  Time t = Time::Unix(1136214245, 500000000);  // 2006-01-02T15:04:05.5Z
  EXPECT_EQ(t.RFC3339Nano(), "2006-01-02T15:04:05.5Z");
  EXPECT_EQ(t.In(-7 * 3600).RFC3339Nano(), "2006-01-02T08:04:05.5-07:00");
  EXPECT_EQ(t.Fields().weekday, 1);  // Monday
  auto p = Time::ParseRFC3339("2006-01-02T08:04:05.5-07:00");
  ASSERT_TRUE(p);
  // Equal ignores the offset, so the next line checks it separately.
  EXPECT_TRUE(p->Equal(t));
  EXPECT_EQ(p->Offset(), -7 * 3600);
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().RFC3339Nano(), "0001-01-01T00:00:00Z");
  // Half a second plus the odd half of 1500ms makes exactly 1000000000 nanoseconds, the smallest
  // sum that Add must carry.
  EXPECT_EQ(t.Add(1500ms).Sub(t), 1500ms);
  EXPECT_EQ(t.Truncate(1s).Nanosecond(), 0);
  EXPECT_FALSE(Time::ParseRFC3339("2006-01-02 nope"));
}

}  // namespace
// The cases sit where the arithmetic turns: both sides of the epoch, the leap day of 2000, the day
// after the 28-day February of 1900, and the end of year -1, directly before year 0.
TEST(Calendar, DaysAndCivilDatesRoundTrip) {
  struct Case {
    int64_t y;
    int m, d;
    int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},     {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},  {1, 1, 1, -719162},     {-1, 12, 31, -719529}, {2038, 1, 19, 24855},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    int64_t y = 0;
    int m = 0, d = 0;
    CivilFromDays(c.days, y, m, d);
    EXPECT_EQ(std::tuple(y, m, d), std::tuple(c.y, c.m, c.d)) << c.days;
  }
  // Years divisible by 100 are leap only when 400 divides them, hence 28 days for 1900 and 29 for
  // 2000.
  EXPECT_EQ(DaysInMonth(2024, 2), 29);
  EXPECT_EQ(DaysInMonth(1900, 2), 28);
  EXPECT_EQ(DaysInMonth(2000, 2), 29);
  EXPECT_EQ(DaysInMonth(2023, 4), 30);
  EXPECT_EQ(DaysInMonth(2023, 12), 31);
}

}  // namespace zorvex

/*
 * Checks the schedule's parsing, printing and lookup. MustParse builds a table from text, At makes
 * a UTC time in a known week, and the tests then compare the slots, the printed form or the limit
 * at that time. Times are chosen at the edges: the exact minute of a slot, the minute before it,
 * and the stretch before the week's first slot.
 */
#include "fs/bwtimetable.h"

#include <gtest/gtest.h>

namespace zorvex::fs {
namespace {

// Sunday 2024-01-07 00:00 UTC plus the given day (0 = Sunday), hour and minute.
Time At(int day, int hour, int minute) {
  return Time::Unix(1704585600 + int64_t{day} * 86400 + hour * 3600 + minute * 60);
}

// A parse failure is reported but does not stop the test, which goes on with the empty table.
BwTimetable MustParse(std::string_view text) {
  BwTimetable tt;
  Error err = tt.Set(text);
  EXPECT_FALSE(err) << text << ": " << err.Message();
  return tt;
}

TEST(BwTimetable, SingleRate) {
  BwTimetable tt = MustParse("512k");
  ASSERT_EQ(tt.slots.size(), 1u);
  EXPECT_EQ(tt.slots[0], (BwTimeSlot{0, 0, 512 * 1024}));
  EXPECT_EQ(tt.LimitAt(At(3, 14, 30)).Bandwidth, 512 * 1024);
  EXPECT_EQ(tt.String(), "Sunday-0000,512k");
  EXPECT_EQ(MustParse("1M").String(), "Sunday-0000,1M");
  // "off" is stored as -1, and a negative bandwidth means no limit.
  EXPECT_EQ(MustParse("off").LimitAt(At(0, 0, 0)).Bandwidth, -1);

  // A single rate replaces whatever was there.
  BwTimetable t2 = MustParse("08:00,1M");
  ASSERT_FALSE(t2.Set("2M"));
  EXPECT_EQ(t2.String(), "Sunday-0000,2M");
}

TEST(BwTimetable, DailyEntries) {
  BwTimetable tt = MustParse("08:00,512k 19:00,10M");
  ASSERT_EQ(tt.slots.size(), 14u);
  for (int day = 0; day < 7; day++) {
    EXPECT_EQ(tt.slots[day], (BwTimeSlot{day, 800, 512 * 1024}));
    // Slots are grouped by entry, not sorted by time: 0 to 6 hold 08:00 and 7 to 13 hold 19:00.
    EXPECT_EQ(tt.slots[7 + day], (BwTimeSlot{day, 1900, 10 * 1024 * 1024}));
  }
  // Before the week's first slot the last slot of the table (Saturday 19:00) is in force.
  EXPECT_EQ(tt.LimitAt(At(0, 3, 0)), (BwTimeSlot{6, 1900, 10 * 1024 * 1024}));
  EXPECT_EQ(tt.LimitAt(At(0, 8, 0)), (BwTimeSlot{0, 800, 512 * 1024}));
  EXPECT_EQ(tt.LimitAt(At(2, 18, 59)), (BwTimeSlot{2, 800, 512 * 1024}));
  // A slot takes effect in its own minute; one minute earlier the 08:00 slot still applied.
  EXPECT_EQ(tt.LimitAt(At(2, 19, 0)), (BwTimeSlot{2, 1900, 10 * 1024 * 1024}));
  // The search reaches back over midnight to Tuesday 19:00.
  EXPECT_EQ(tt.LimitAt(At(3, 7, 59)), (BwTimeSlot{2, 1900, 10 * 1024 * 1024}));
  EXPECT_EQ(tt.String().substr(0, 50), "Sunday-0800,512k Monday-0800,512k Tuesday-0800,512");
}

TEST(BwTimetable, WeekdayEntries) {
  BwTimetable tt = MustParse("Mon-08:00,512k Fri-17:00,off");
  ASSERT_EQ(tt.slots.size(), 2u);
  EXPECT_EQ(tt.String(), "Monday-0800,512k Friday-1700,off");
  EXPECT_EQ(tt.LimitAt(At(3, 12, 0)).Bandwidth, 512 * 1024);  // Wednesday
  EXPECT_EQ(tt.LimitAt(At(0, 9, 0)).Bandwidth, -1);           // Sunday morning: the last slot
  // One minute before the week's first slot, Friday's "off" still carries over.
  EXPECT_EQ(tt.LimitAt(At(1, 7, 59)).Bandwidth, -1);
  EXPECT_EQ(tt.LimitAt(At(6, 23, 59)).Bandwidth, -1);

  // Day names in any case, short or long; the time is read in its own zone.
  BwTimetable t2 = MustParse("SUNDAY-00:00,1k saturday-23:00,2k");
  EXPECT_EQ(t2.LimitAt(At(0, 22, 30)).Bandwidth, 1024);
  EXPECT_EQ(t2.LimitAt(At(0, 22, 30).In(3600)).Bandwidth, 1024);   // Sunday 23:30
  // An offset of -82800 s moves 22:30 back 23 hours to Saturday 23:30, past the 23:00 slot.
  EXPECT_EQ(t2.LimitAt(At(0, 22, 30).In(-86400 + 3600)).Bandwidth, 2048);  // Saturday 23:30
}

TEST(BwTimetable, TiesAndOrder) {
  // Entries are kept in the order given; of two slots at the same time the later one wins.
  BwTimetable tt = MustParse("Tue-10:00,1k Mon-09:00,2k Tue-10:00,3k");
  EXPECT_EQ(tt.String(), "Tuesday-1000,1k Monday-0900,2k Tuesday-1000,3k");
  // Both Tuesday slots are 60 minutes old at 11:00, so the tie goes to the later entry, 3k.
  EXPECT_EQ(tt.LimitAt(At(2, 11, 0)).Bandwidth, 3 * 1024);
  EXPECT_EQ(tt.LimitAt(At(1, 12, 0)).Bandwidth, 2 * 1024);
  // Sunday noon is before every slot, so the last one in the table applies.
  EXPECT_EQ(tt.LimitAt(At(0, 12, 0)).Bandwidth, 3 * 1024);
  // Set with entries appends to the table.
  ASSERT_FALSE(tt.Set("Wed-01:00,4k Thu-01:00,5k"));
  // Each entry that names a day adds one slot: 3 + 2 = 5.
  EXPECT_EQ(tt.slots.size(), 5u);
  EXPECT_EQ(BwTimetable().LimitAt(At(0, 0, 0)), (BwTimeSlot{0, 0, -1}));
  EXPECT_EQ(BwTimetable().String(), "");
}

TEST(BwTimetable, ErrorsLeaveTable) {
  // A text with neither space nor comma is read as a rate, so "08:00" fails as a number. In
  // "-1:00" the dash separates an empty weekday, and a double space makes an empty entry.
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "empty string"},
      {"08:00", "strconv.ParseFloat: parsing \"08:00\": invalid syntax"},
      {"1x", "bad suffix 'x'"},
      {"8:00,1M", "invalid time specification (hh:mm): \"8:00\""},
      {"24:00,1M", "invalid hour (must be between 00 and 23): \"24\""},
      {"-1:00,1M", "invalid weekday: \"\""},
      {"ab:00,1M", "invalid hour in time specification \"ab:00\": strconv.Atoi: parsing \"ab\": invalid syntax"},
      {"08:60,1M", "invalid minute (must be between 00 and 59): \"60\""},
      {"08:x1,1M", "invalid minute in time specification: \"08:x1\": strconv.Atoi: parsing \"x1\": invalid syntax"},
      {"Xyz-08:00,1M", "invalid weekday: \"xyz\""},
      {"Mon-Tue-08:00,1M", "invalid time specification: \"Mon-Tue-08:00\""},
      {"08:00,1M,2M", "invalid time/bandwidth specification: \"08:00,1M,2M\""},
      {"08:00,1M  09:00,2M", "invalid time/bandwidth specification: \"\""},
      {"08:00,1M 09:00,1q", "bad suffix 'q'"},
      {"08:00,1M 09:00", "invalid time/bandwidth specification: \"09:00\""},
  };
  for (const Case& c : cases) {
    // Starting from a filled table reveals both a wiped table and a half-applied one, as with the
    // good first entry of "08:00,1M 09:00,1q".
    BwTimetable tt = MustParse("Mon-01:00,1k");
    Error err = tt.Set(c.in);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.msg) << c.in;
    EXPECT_EQ(tt.String(), "Monday-0100,1k") << c.in;
  }
}

}  // namespace
}  // namespace zorvex::fs

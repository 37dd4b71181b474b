/*
 * Checks parsing and printing of dump flags, including unnamed bits and a failed parse.
 */
#include "fs/dump_flags.h"

#include <gtest/gtest.h>

namespace zorvex::fs {
namespace {

TEST(DumpFlags, ParseAndPrint) {
  struct Case {
    const char* in;
    int64_t want;
    const char* printed;
  } cases[] = {
      {"", 0, ""},
      {" Headers , bodies ,", 3, "headers,bodies"},
      {"openfiles,headers", 129, "headers,openfiles"},
      {"requests,responses,auth,filters,goroutines", 124, "requests,responses,auth,filters,goroutines"},
      {",,AUTH", 16, "auth"},
  };
  for (const Case& c : cases) {
    // Starts with the eight named bits set, so a Set that merged instead of replacing would show
    // up, most plainly for the empty text, which must give 0.
    DumpFlags f(255);
    Error err = f.Set(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(int64_t{f}, c.want) << c.in;
    EXPECT_EQ(f.String(), c.printed) << c.in;
  }
  EXPECT_EQ(DumpFlags(259).String(), "headers,bodies,Unknown-0x100");
  // Two unnamed bits, 0x100 and 0x200, are reported as one number.
  EXPECT_EQ(DumpFlags(0x300).String(), "Unknown-0x300");
  EXPECT_TRUE(DumpFlags(3).Has(DumpFlags::DumpBodies));
  EXPECT_EQ(DumpFlagsList(), "headers,bodies,requests,responses,auth,filters,goroutines,openfiles");
}

TEST(DumpFlags, UnknownNameLeavesValue) {
  DumpFlags f(4);
  // The valid "headers" comes first to show that a later bad name discards it as well. The message
  // quotes the name trimmed and in lower case.
  Error err = f.Set("headers, Nope ");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Unknown dump flag \"nope\"");
  EXPECT_EQ(int64_t{f}, 4);
}

}  // namespace
}  // namespace zorvex::fs

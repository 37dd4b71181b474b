/*
 * Captures lines through SetOutput and compares their whole text, and runs the fatal path in a
 * child process.
 */
#include "lib/stdlog/stdlog.h"

#include <gtest/gtest.h>

#include <regex>

namespace zorvex::stdlog {
namespace {

TEST(StdLog, HeaderAndNewline) {
  std::string got;
  SetOutput([&](std::string_view l) { got += l; });
  Printf("hello %d", 1);
  Output("already\n");
  SetFlags(0);
  SetPrefix("p: ");
  Output("bare");
  SetFlags(kStdFlags);
  SetPrefix("");
  // The settings are shared by the whole process and the lambda refers to the local got, so both
  // are put back before the test ends.
  SetOutput(nullptr);
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d hello 1\n)"
                                               R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d already\n)"
                                               "p: bare\n")))
      << got;
}

TEST(StdLog, CallerPosition) {
  std::string got;
  SetOutput([&](std::string_view l) { got += l; });
  // Taken once: both positions expected below name this line, not those of the OutputAt calls.
  auto here = std::source_location::current();
  SetFlags(kLongFile);
  OutputAt("long", here);
  SetFlags(kLongFile | kShortFile);
  OutputAt("short", here);
  Output("no position");
  SetFlags(0);
  OutputAt("none", here);
  SetFlags(kStdFlags);
  SetOutput(nullptr);
  std::string line = std::to_string(here.line());
  EXPECT_EQ(got, std::string(here.file_name()) + ":" + line + ": long\n" +
                     "stdlog_test.cpp:" + line + ": short\n" + "no position\n" + "none\n");
}

TEST(StdLogDeathTest, FatalExitsWithOne) {
  // EXPECT_EXIT matches the child's standard error, which is where lines go by default.
  EXPECT_EXIT(Fatalf("Couldn't find flag %q", "x"), testing::ExitedWithCode(1), "Couldn't find flag \"x\"");
}

}  // namespace
}  // namespace zorvex::stdlog

/*
 * Compares whole output strings of the Go-style formatting functions with what they must produce.
 * Two small structs with a String() method stand in for printable types, passed by value and
 * through raw, shared and unique pointers. Wrong verbs and wrong argument counts are covered too:
 * they show up as text in the result.
 */
#include "lib/gofmt/gofmt.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace zorvex::gofmt {
namespace {

struct Named {
  std::string String() const { return "named!"; }
};

// Converts to an integer and also has String(), so the verb decides: %v takes the text and %d the
// number, giving "DEBUG=7".
struct Level {
  int v;
  operator int64_t() const { return v; }
  std::string String() const { return "DEBUG"; }
};

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s:%q", "remote", "a\"b\n"), "remote:\"a\\\"b\\n\"");
  // The sign counts towards the width and the zeros follow it: -42 under %05d is "-0042".
  EXPECT_EQ(Sprintf("%d %5d %-5d| %05d %x %X %o %b", 42, 7, 7, -42, 255, 255, 8, 5),
            "42     7 7    | -0042 ff FF 10 101");
  EXPECT_EQ(Sprintf("%v %v %v", true, 1.5, 1e21), "true 1.5 1e+21");
  EXPECT_EQ(Sprintf("%v %v %v", 1000000.0, 100000.0, 0.0001), "1e+06 100000 0.0001");
  // 2.5 is an exact tie and goes to the even neighbour, 2.
  EXPECT_EQ(Sprintf("%.3f %.0f %5.1f%%", 1.5005, 2.5, 99.44), "1.500 2 " " 99.4%");
  EXPECT_EQ(Sprintf("%q %c", 'x', 'y'), "'x' y");
  EXPECT_EQ(Sprintf("%v", Named{}), "named!");
  EXPECT_EQ(Sprintf("%v=%d", Level{7}, Level{7}), "DEBUG=7");
  EXPECT_EQ(Sprintf("%v", std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(Sprintf("%04.4d", 800), "0800");
  EXPECT_EQ(Sprintf("%-6s|%6s", "INFO", "ab"), "INFO  |    ab");
  // Precision counts characters, not bytes: "hé" is three bytes in UTF-8.
  EXPECT_EQ(Sprintf("%.2s", "héllo"), "hé");
  EXPECT_EQ(Sprintf("%x", "hi"), "6869");
  EXPECT_EQ(Sprintf("100%%"), "100%");
}

TEST(Sprintf, PointersToStringers) {
  Named n;
  const Named* raw = &n;
  const Named* null_raw = nullptr;
  auto shared = std::make_shared<Named>();
  std::shared_ptr<Named> null_shared;
  std::unique_ptr<Named> unique = std::make_unique<Named>();
  EXPECT_EQ(Sprintf("%v %s %v %v %v", raw, null_raw, shared, null_shared, unique),
            "named! <nil> named! <nil> named!");
}

TEST(Sprintf, Mismatches) {
  EXPECT_EQ(Sprintf("%d", "x"), "%!d(string=x)");
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("a", 1), "a%!(EXTRA int=1)");
}

TEST(Quote, Escapes) {
  EXPECT_EQ(Quote("tab\there"), "\"tab\\there\"");
  EXPECT_EQ(Quote("µs"), "\"µs\"");
  // A byte that is not valid UTF-8 is escaped as hex, while "µ" above stays as it is.
  EXPECT_EQ(Quote(std::string("\x01\xff", 2)), "\"\\x01\\xff\"");
  EXPECT_EQ(QuoteRune('\''), "'\\''");
}

TEST(FormatFloatShortest, Forms) {
  EXPECT_EQ(FormatFloatShortest(1.4285714285714286, 'f'), "1.4285714285714286");
  EXPECT_EQ(FormatFloatShortest(36.0 / 24, 'f'), "1.5");
  EXPECT_EQ(FormatFloatShortest(1234567.0), "1.234567e+06");
  EXPECT_EQ(FormatFloatShortest(-0.5), "-0.5");
  EXPECT_EQ(FormatFloatShortest(0), "0");
}

}  // namespace
}  // namespace zorvex::gofmt

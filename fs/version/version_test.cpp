/*
 * Checks version parsing, its error texts, the clamping of oversized numbers and the ordering of
 * versions. The parsing and ordering tests run tables of cases through New or Cmp, with the input
 * in each failure message to identify the row. The clamping test also redirects the process-wide
 * log output into a local string, and undoes that before its checks.
 */
#include "fs/version/version.h"

#include <gtest/gtest.h>

#include <limits>

#include "fs/version_text.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::version {
namespace {

TEST(VersionTest, New) {
  struct Case {
    std::string text;
    std::string want;  // String() of the result
    bool git;
  } cases[] = {
      {"v1.49.4", "1.49.4", false},
      {"zorvex v1.49", "1.49", false},
      {"v1.49-12-gabcdef", "1.49.0.12", false},
      {"v1.49.4-12-gabc-beta", "1.49.4.12", false},
      {"v1.49.4-12-g_x-Y9-βeta", "1.49.4.12", false},
      {"v1.49-12", "1.49.0.12", false},
      {"v1.49-DEV", "1.49.999.999", true},
      {"zorvex v1.49.4-DEV", "1.49.4.999.999", false},
      {"v1.49-3-gabc-DEV", "1.49.0.3.999.999", false},
      {"v001.049", "1.49", false},
  };
  for (const auto& c : cases) {
    Result<Version> v = New(c.text);
    // Stops the test at the first text that fails to parse, since the lines below read the value.
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().Message();
    EXPECT_EQ(v->String(), c.want) << c.text;
    EXPECT_EQ(v->IsGit(), c.git) << c.text;
  }
  EXPECT_EQ(*New("v1.49.4"), (Version{1, 49, 4}));
  // Ties the test to the program's own version text, so the numbers here must change with
  // kVersion. A text that fails to parse yields an empty Version and fails the comparison.
  EXPECT_EQ(New(fs::kVersion).value_or(Version{}), (Version{1, 49, 4}));
}

TEST(VersionTest, NewErrors) {
  struct Case {
    // The text quoted in the message. It differs from the input where a "-DEV" was removed: only
    // one is taken off, so "v1.49.4-DEV-DEV" is reported with the other still on.
    std::string text, shown;
  } cases[] = {
      {"1.49.4", "1.49.4"},
      {"v1.49.4-beta", "v1.49.4-beta"},
      {"v1.49.4-DEV-DEV", "v1.49.4-DEV"},
      {"", ""},
      {"v1", "v1"},
      {"v1.", "v1."},
      {"v1.49.", "v1.49."},
      {"V1.49", "V1.49"},
      {"v1.49 ", "v1.49 "},
      {"zorvex  v1.49", "zorvex  v1.49"},
      {"v1.49-12-", "v1.49-12-"},
      {"v1.49-12-g", "v1.49-12-g"},
      {"v1.49-12-abc", "v1.49-12-abc"},
      {"v1.49-12-gab.c", "v1.49-12-gab.c"},
      {"v1.49.4.1", "v1.49.4.1"},
      {"v1.-1", "v1.-1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(New(c.text).error().Message(), "failed to match version string \"" + c.shown + "\"") << c.text;
  }
}

TEST(VersionTest, TooLargeNumberIsLoggedAndClamped) {
  std::string logged;
  stdlog::SetOutput([&](std::string_view line) { logged += line; });
  // Twenty nines exceed the 64-bit maximum, which has nineteen digits.
  Result<Version> v = New("v99999999999999999999.1");
  // Comes before the ASSERT, which can leave the test early; the lambda refers to a local string
  // and must not stay installed after it is gone.
  stdlog::SetOutput(nullptr);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_EQ(*v, (Version{std::numeric_limits<int64_t>::max(), 1}));
  EXPECT_NE(logged.find("ERROR : Failed to parse \"99999999999999999999\" as int from "
                        "\"v99999999999999999999.1\": parsing \"99999999999999999999\": value out of range"),
            std::string::npos)
      << logged;
}

TEST(VersionTest, Cmp) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max(), kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    Version a, b;
    int sign;
  } cases[] = {
      {{1, 49, 4}, {1, 50}, -1},
      {{1, 50}, {1, 49, 4}, 1},
      {{1, 49}, {1, 49, 0}, -1},
      {{1, 49, 0}, {1, 49}, 1},
      {{1, 49, 4}, {1, 49, 4}, 0},
      {{}, {}, 0},
      {{2}, {1, 99, 99}, 1},
      {{1, 49, 999, 999}, {1, 49, 4}, 1},
      {{kMax}, {-1}, 1},
      {{kMin}, {1}, -1},
  };
  for (const auto& c : cases) {
    int64_t got = c.a.Cmp(c.b);
    // Cmp returns a difference and not just -1, 0 or 1, so the table compares signs.
    int sign = got < 0 ? -1 : got > 0 ? 1 : 0;
    EXPECT_EQ(sign, c.sign) << c.a.String() << " vs " << c.b.String() << " gave " << got;
  }
  // The first unequal pair decides, 49 - 47 = 2; the patch numbers 4 and 9 are not reached.
  EXPECT_EQ((Version{1, 49, 4}).Cmp(Version{1, 47, 9}), 2);
}

}  // namespace
}  // namespace zorvex::version

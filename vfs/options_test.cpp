/*
 * Checks the cache-mode texts in both directions, the built-in option defaults and the headings of
 * the help text. The expected values are written out rather than derived, so changing a default or
 * renaming a section means changing it here as well.
 */
#include "vfs/options.h"

#include <gtest/gtest.h>

namespace zorvex::vfs {
namespace {

TEST(CacheMode, TextsAndRefusals) {
  struct Case {
    std::string text;
    int want;  // -1: refused
  } cases[] = {{"off", 0}, {"minimal", 1}, {"writes", 2}, {"full", 3}, {"FULL", -1}, {" full", -1}, {"", -1}};
  for (const Case& c : cases) {
    // Starts from minimal rather than the default off, so a refused text that reset the mode to
    // zero would be noticed.
    CacheMode m = CacheModeMinimal;
    Error err = m.Set(c.text);
    if (c.want < 0) {
      EXPECT_EQ(err.Message(), "Unknown cache mode level \"" + c.text + "\"");
      EXPECT_EQ(m, CacheModeMinimal) << c.text;
    } else {
      EXPECT_FALSE(err) << c.text;
      EXPECT_EQ(m.value(), c.want) << c.text;
      EXPECT_EQ(m.String(), c.text);
    }
  }
  // 7 lies beyond the four named modes and takes the numeric form.
  EXPECT_EQ(CacheMode(7).String(), "CacheMode(7)");
  EXPECT_EQ(CacheModeOff.Type(), "CacheMode");
  EXPECT_TRUE(CacheModeFull > CacheModeWrites && CacheModeWrites > CacheModeMinimal);
}

TEST(Options, Defaults) {
  EXPECT_EQ(DefaultOpt.DirCacheTime, std::chrono::minutes(5));
  EXPECT_EQ(DefaultOpt.PollInterval, std::chrono::minutes(1));
  // This is 0xFFFFFFFF, all 32 bits set.
  EXPECT_EQ(DefaultOpt.UID, 4294967295u);
  EXPECT_EQ(DefaultOpt.DirPerms, 0777u);
  EXPECT_EQ(DefaultOpt.FilePerms, 0666u);
  EXPECT_EQ(DefaultOpt.ChunkSize.String(), "128M");
  // A limit of -1 prints as "off", the text for no limit.
  EXPECT_EQ(DefaultOpt.ChunkSizeLimit.String(), "off");
  EXPECT_EQ(DefaultOpt.CacheMaxSize.value(), -1);
  EXPECT_EQ(DefaultOpt.CacheMaxAge, std::chrono::hours(1));
  EXPECT_EQ(DefaultOpt.CacheMode, CacheModeOff);
}

TEST(Options, HelpHasItsSections) {
  const std::string help(VFSHelp);
  for (const char* heading : {"### Directory Cache", "### File Buffering", "### File Caching",
                              "#### --vfs-cache-mode off", "#### --vfs-cache-mode minimal",
                              "#### --vfs-cache-mode writes", "#### --vfs-cache-mode full"}) {
    EXPECT_NE(help.find(heading), std::string::npos) << heading;
  }
}

}  // namespace
}  // namespace zorvex::vfs

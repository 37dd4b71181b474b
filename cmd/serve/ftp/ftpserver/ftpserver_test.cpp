/*
 * Checks, by direct calls on fixed input with no server running, how a path argument is resolved
 * against a working directory, how a passive port range is parsed and how a file is printed as a
 * long listing line.
 */
#include "cmd/serve/ftp/ftpserver/ftpserver.h"

#include <gtest/gtest.h>

namespace zorvex::ftpserver {
namespace {

TEST(FTPServerPaths, ResolveNeverClimbsAboveRoot) {
  struct Case {
    const char* cwd;
    const char* arg;
    const char* want;
  } cases[] = {
      {"/", "", "/"},          {"/", "a/b", "/a/b"},          {"/a", "b", "/a/b"},
      {"/a", "/c", "/c"},      {"/a/b", "..", "/a"},          {"/", "..", "/"},
      {"/a", "../../..", "/"}, {"/", "../../etc/passwd", "/etc/passwd"},
      {"/a", "./b//c/", "/a/b/c"}, {"/a", "b/../../..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResolvePath(c.cwd, c.arg), c.want) << c.cwd << " + " << c.arg;
}

TEST(FTPServerPaths, PortRanges) {
  EXPECT_EQ(ParsePortRange("30000-32000").value(), (std::pair<int, int>{30000, 32000}));
  EXPECT_EQ(ParsePortRange("2121").value(), (std::pair<int, int>{2121, 2121}));
  // Ports must lie in 1 to 65535 and run upwards, and the entire string must be used up:
  // "1000-2000x" fails on its last character alone.
  for (const char* bad : {"", "-", "5-4", "0-10", "1-65536", "a-b", "10-", "1000-2000x"}) {
    auto r = ParsePortRange(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().Message(), std::string("invalid passive port range \"") + bad + "\"");
  }
}

TEST(FTPServerListing, LsLongLines) {
  const Time now = Time::Unix(1798372800);  // 2026-12-27 12:00 UTC
  FileInfo f{.name = "a file.txt", .size = 1234, .mod_time = Time::Unix(1798369200), .mode = 0644,
             .owner = "alice", .group = "staff"};
  EXPECT_EQ(ListLine(f, now), "-rw-r--r-- 1 alice staff         1234 Dec 27 11:00 a file.txt");
  // Without an owner and group both print as ftp, and a time years before now shows the year in
  // place of the clock.
  FileInfo d{.name = "old", .dir = true, .mod_time = Time::Unix(1600000000), .mode = 0755};
  EXPECT_EQ(ListLine(d, now), "drwxr-xr-x 1 ftp ftp            0 Sep 13  2020 old");
}

}  // namespace
}  // namespace zorvex::ftpserver

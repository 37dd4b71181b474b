/*
 * Tests for the checks on a mount point and for the making of a volume name. The two file-system
 * tests each build a small tree in a temporary directory and compare the returned error, often its
 * full text, with what is expected. The volume name test works on strings alone, as a table of
 * inputs and results.
 */
#include "cmd/mountlib/mountlib.h"
#include "lib/testutil/tempdir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace zorvex::cmd::mountlib {
namespace {

TEST(CheckMountpointOverlap, RefusesNestedPathsAfterResolvingLinks) {
  testutil::TempDir base_dir("mountlib");
  const std::string base = base_dir.path();
  // ASSERT rather than EXPECT, because the cases below mean nothing if the tree could not be
  // built.
  ASSERT_EQ(::mkdir((base + "/a").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/a/in").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/ab").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((base + "/a").c_str(), (base + "/link").c_str()), 0);
  struct Case {
    std::string root, mountpoint;
    bool overlap;
  } cases[] = {
      {base + "/a", base + "/a", true},
      {base + "/a", base + "/a/in", true},
      {base + "/a/in", base + "/a", true},
      {base + "/a", base + "/link/in", true},  // through a symbolic link
      {base + "/a", base + "/ab", false},      // a prefix of the name is not a parent
      {base + "/ab", base + "/a/", false},
      {base + "/a", base + "/missing/below", false},
  };
  for (const Case& c : cases) {
    // An error means overlap, so its truth value is compared with the flag of the case.
    Error err = checkMountpointOverlap(c.root, c.mountpoint);
    EXPECT_EQ(static_cast<bool>(err), c.overlap) << c.root << " " << c.mountpoint;
  }
  // Both paths in the message are the resolved ones with a slash at the end: "/link" is reported
  // as "/a/".
  Error err = checkMountpointOverlap(base + "/a", base + "/link");
  EXPECT_EQ(err.Message(), "mount point \"" + base + "/a/\" and directory to be mounted \"" + base +
                               "/a/\" mustn't overlap");
}

TEST(CheckMountEmpty, EmptyHiddenMissingAndFile) {
  testutil::TempDir base_dir("mountlib");
  const std::string base = base_dir.path();
  ASSERT_EQ(::mkdir((base + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((base + "/hidden").c_str(), 0755), 0);
  // The temporary stream is closed at the end of the statement, so the file is on disk before the
  // check runs.
  std::ofstream(base + "/hidden/.dot") << "x";
  std::ofstream(base + "/file") << "x";
  const std::string advice = " If you want to mount it anyway use: --allow-non-empty option";

  EXPECT_FALSE(checkMountEmpty(base + "/empty"));
  EXPECT_EQ(checkMountEmpty(base + "/hidden").Message(), "Directory is not empty: " + base + "/hidden" + advice);
  EXPECT_EQ(checkMountEmpty(base + "/missing").Message(),
            "Can not open: " + base + "/missing: open " + base + "/missing: no such file or directory");
  // A plain file can be opened but not read as a directory, so the message carries both the advice
  // and the read error.
  EXPECT_EQ(checkMountEmpty(base + "/file").Message(), "Directory is not empty: " + base + "/file" + advice +
                                                           ": readdirent " + base + "/file: not a directory");
}

TEST(VolumeName, ColonsAndSlashesBecomeBlanks) {
  struct Case {
    std::string given, name, root, want;
  } cases[] = {
      {"", "drive", "media/films", "drive media films"},
      {"a:b/c", "drive", "media", "a b c"},
      {"", "", "/tmp/dir", "tmp dir"},
      {"\u00a0vol\u2003", "x", "y", "vol"},  // Unicode white space is trimmed too
  };
  for (const Case& c : cases) EXPECT_EQ(volumeName(c.given, c.name, c.root), c.want) << c.given;
}

}  // namespace
}  // namespace zorvex::cmd::mountlib

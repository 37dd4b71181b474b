// The hidden info command probing real directories on the local disk: the findings it prints, the
// check flags, several paths, and that it leaves nothing behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "test/run.h"

namespace zorvex::e2e {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Every entry below root, directories with a trailing "/".
std::set<std::string> Contents(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    // Paths are taken relative to root, so the expected sets hold whatever name the temporary
    // directory got: root/made comes out as "made/".
    std::string rel = e.path().lexically_relative(root).string();
    out.insert(e.is_directory() ? rel + "/" : rel);
  }
  return out;
}

TEST(InfoCommand, ProbesTheLocalDiskAndRemovesItsFiles) {
  const std::string dir = TempDir();
  // A file that was there before the probe: the last check then shows both that the probe's own
  // files are gone and that the user's file stayed.
  std::ofstream(dir + "/keep.txt") << "mine";
  Outcome o = Zorvex({"info", "-v", dir});
  EXPECT_EQ(o.status, 0) << o.err;
  // Compared whole, so -v must not let log lines into stdout. 0x00 and 0x2F are NUL and "/", the
  // two bytes a POSIX file name can't hold. The other findings depend on the file system under the
  // temporary directory: one with a shorter name limit, or one that normalizes names, fails here.
  EXPECT_EQ(o.out,
            "// local\n"
            "stringNeedsEscaping = []byte{\n"
            "\t0x00, 0x2F\n"
            "}\n"
            "maxFileLength = 255\n"
            "canWriteUnnormalized = true\n"
            "canReadUnnormalized   = true\n"
            "canReadRenormalized   = false\n"
            "canStream = true\n");
  EXPECT_THAT(o.err, HasSubstr("INFO  : Local file system at " + dir + ": Trying to create control character file names"));
  // The other side of maxFileLength = 255: the first length that is refused.
  EXPECT_THAT(o.err, HasSubstr("Couldn't write file with name length 256: "));
  EXPECT_EQ(Contents(dir), std::set<std::string>{"keep.txt"});
}

TEST(InfoCommand, CheckFlagsAndSeveralPaths) {
  const std::string base = TempDir();
  // Neither "made" nor "made/here" exists yet, so the command has to make two levels. Only the
  // last one is removed afterwards, which is why "made/" is expected below.
  const std::string made = base + "/made/here";
  Outcome o = Zorvex({"info", "--check-control=false", "--check-normalization=false", base, made});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out,
            "// local\nmaxFileLength = 255\ncanStream = true\n"
            "// local\nmaxFileLength = 255\ncanStream = true\n");
  EXPECT_EQ(Contents(base), std::set<std::string>{"made/"}) << "a path made for the probe goes again";

  // The first run removed made/here, so this one makes it again, and must remove it even though no
  // check is on. What is left of the output is one header for each path.
  Outcome quiet = Zorvex({"info", "--check-control=false", "--check-length=false", "--check-normalization=false",
                          "--check-streaming=false", base, made});
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(quiet.out, "// local\n// local\n");
  EXPECT_EQ(Contents(base), std::set<std::string>{"made/"});
}

TEST(InfoCommand, BadInput) {
  Outcome none = Zorvex({"info"});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("Command info needs 1 arguments minimum: you provided 0 non flag arguments: []"));

  const std::string dir = TempDir();
  std::ofstream(dir + "/file") << "x";
  // The parent is a regular file, so the mkdir fails whatever rights the test runs with. The empty
  // stdout shows that not even the "// local" header comes out before the directory is there.
  Outcome under_file = Zorvex({"info", "--retries", "1", dir + "/file/sub"});
  EXPECT_EQ(under_file.status, 1) << under_file.err;
  EXPECT_THAT(under_file.err, HasSubstr("Failed to info: couldn't mkdir: "));
  EXPECT_EQ(under_file.out, "");

  // "maybe" is not a boolean, so the command stops at its flags and dir keeps just the file made
  // above.
  Outcome flag = Zorvex({"info", "--check-length=maybe", dir});
  EXPECT_EQ(flag.status, 1);
  EXPECT_THAT(flag.err, HasSubstr("--check-length"));
  EXPECT_EQ(Contents(dir), std::set<std::string>{"file"});
}

TEST(InfoCommand, HiddenFromTheCommandList) {
  Outcome o = Zorvex({"help"});
  EXPECT_EQ(o.status, 0);
  // The description is searched for, not the word "info", which other help text may well contain.
  EXPECT_THAT(o.out, Not(HasSubstr("Discovers file name or other limitations for paths.")));
  Outcome help = Zorvex({"info", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.out, HasSubstr("--check-normalization "));
  EXPECT_THAT(help.out, HasSubstr("Check uploads with indeterminate file size. (default true)"));
}

}  // namespace
}  // namespace zorvex::e2e

/*
 * Runs the path functions over tables of inputs and wanted results, with the input printed on a
 * mismatch. No fixture is needed, because the functions look at text alone; the rows concentrate
 * on the edges, such as empty parts, extra colons, doubled slashes and "..".
 */
#include "fs/fspath/fspath.h"

#include <gtest/gtest.h>

namespace zorvex::fspath {
namespace {

TEST(Parse, NamedRemotesAndLocalPaths) {
  struct Case {
    std::string in, name, path;
  };
  // A rejected string must come back whole as the path. In "::x" the scan starts after the first
  // colon and meets no name character, and the bytes of an accented letter are not ASCII letters,
  // so both are local paths.
  const Case cases[] = {
      {"remote:dir/file.txt", "remote", "dir/file.txt"},
      {"remote:", "remote", ""},
      {"a:b:c", "a", "b:c"},
      {"my remote:x", "my remote", "x"},
      {"my-remote_2:x", "my-remote_2", "x"},
      {":s3:bucket/key", ":s3", "bucket/key"},
      {":s3:", ":s3", ""},
      {"my.remote:x", "", "my.remote:x"},
      {"/home/x:y", "", "/home/x:y"},
      {"./file", "", "./file"},
      {"", "", ""},
      {":", "", ":"},
      {"::x", "", "::x"},
      {":abc", "", ":abc"},
      {"remote", "", "remote"},
      // The pattern's "." does not match a line feed, so such a string is a local path.
      {"remote:a\nb", "", "remote:a\nb"},
      {"remote:a\rb", "remote", "a\rb"},
      {"r\xc3\xa9mote:x", "", "r\xc3\xa9mote:x"},
  };
  for (const Case& c : cases) {
    Parsed p = Parse(c.in);
    EXPECT_EQ(p.name, c.name) << c.in;
    EXPECT_EQ(p.path, c.path) << c.in;
  }
}

TEST(Split, ParentAndLeaf) {
  struct Case {
    std::string in, parent, leaf;
  };
  // In each row parent and leaf put together give the input back, so the cut loses nothing.
  const Case cases[] = {
      {"remote:dir/file.txt", "remote:dir/", "file.txt"},
      {"remote:file.txt", "remote:", "file.txt"},
      {"/home/user/file.txt", "/home/user/", "file.txt"},
      {"file.txt", "", "file.txt"},
      {"remote:dir/", "remote:dir/", ""},
      {"remote:", "remote:", ""},
      {":s3:bucket/a/b", ":s3:bucket/a/", "b"},
      {"a:b:c/d", "a:b:c/", "d"},
  };
  for (const Case& c : cases) {
    SplitResult s = Split(c.in);
    EXPECT_EQ(s.parent, c.parent) << c.in;
    EXPECT_EQ(s.leaf, c.leaf) << c.in;
  }
}

TEST(JoinRootPath, SkipsLeadingEmptyAndCleans) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  };
  // Only the first non-empty element can keep a double slash: "x" and "//" join to "x///", which
  // cleans to "x". In "a/../.." the first ".." consumes "a" and the second stays.
  const Case cases[] = {
      {{"remote:dir", ""}, "remote:dir"},
      {{"a", "", "b"}, "a/b"},
      {{"//server/share", "x"}, "//server/share/x"},
      {{"", "/x/../y"}, "/y"},
      {{"", ""}, ""},
      {{}, ""},
      {{"", "", "a/./b/"}, "a/b"},
      {{"/", ".."}, "/"},
      {{"a", "../.."}, ".."},
      {{"x", "//"}, "x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JoinRootPath(c.in), c.want) << testing::PrintToString(c.in);
  }
}

// The two joins of two parts: Join cleans (file system paths), JoinRemote only adds the slash
// (remote paths that are clean already).
TEST(Join, TwoParts) {
  struct Case {
    std::string a, b, join, remote;
  };
  // "/a/" and "../b" show the difference best: both joins build "/a//../b", which Join cleans to
  // "/b" and JoinRemote returns untouched.
  const Case cases[] = {
      {"", "", "", ""},
      {"", "f", "f", "f"},
      {"d", "", "d", "d"},
      {"d", "f", "d/f", "d/f"},
      {"a", "b/../c", "a/c", "a/b/../c"},
      {"/a/", "../b", "/b", "/a//../b"},
      {"", "x/", "x", "x/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(c.a, c.b), c.join) << c.a << " + " << c.b;
    EXPECT_EQ(JoinRemote(c.a, c.b), c.remote) << c.a << " + " << c.b;
  }
}

// Clean and Confine are lib/strings' CleanPath and ConfinePath, tested there.
TEST(CleanAndConfine, AreTheSharedPathCore) {
  // The second ".." is already at the root and is dropped, whereas the relative path below keeps
  // its leading "..".
  EXPECT_EQ(Confine("a/../../b/./c"), "b/c");
  EXPECT_EQ(Clean("../a/./b/.."), "../a");
}

}  // namespace
}  // namespace zorvex::fspath

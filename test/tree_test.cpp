// The tree command run on real directories: layout, attributes, sort orders, output file, the
// closing counts, and the messages and exit statuses of bad input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "test/run.h"

namespace zorvex::e2e {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// Base for the pinned modification times; tests add offsets to it. A day later, kT0 + 86400, is
// the "Mar 05 05:06" that the -D case expects for c.jpg.
constexpr int64_t kT0 = 1614834367;  // 2021-03-04 05:06:07 UTC

// A directory from TempDir() that tests fill with files of known size and time. It holds nothing
// but the path, so a copy refers to the same directory, and there is no cleanup here.
class Scratch {
 public:
  Scratch() : root_(TempDir()) {}
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  // Creates missing parent directories, so "sub/deeper/d.tar.gz" works on an empty root.
  void File(const std::string& rel, const std::string& content, int64_t mtime = kT0) const {
    stdfs::create_directories(stdfs::path(Path(rel)).parent_path());
    // The unnamed stream is flushed and closed at the end of this statement. That must come before
    // the times are set, since a later write would move the modification time again.
    std::ofstream(Path(rel), std::ios::binary) << content;
    // Access time first, then modification time. The change time cannot be set this way; the
    // system stamps it with the current time.
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, Path(rel).c_str(), times, 0);
  }
  void Dir(const std::string& rel) const { stdfs::create_directories(Path(rel)); }

 private:
  std::string root_;
};

// a.txt, b10.log, b9.log, .hidden, sub/c.jpg, sub/deeper/d.tar.gz, and the empty directory empty.
Scratch Fixture() {
  Scratch s;
  s.File("a.txt", std::string(2000, 'a'), kT0 + 300);
  s.File("b10.log", "1234567", kT0 + 100);
  s.File("b9.log", "123", kT0 + 200);
  s.File(".hidden", "h");
  s.File("sub/c.jpg", "cc", kT0 + 86400);
  s.File("sub/deeper/d.tar.gz", "dddd");
  s.Dir("empty");
  return s;
}

// Runs the tree command with the given arguments. TZ is fixed so that the dates printed by -D do
// not depend on the machine's zone.
Outcome Tree(std::vector<std::string> args) {
  args.insert(args.begin(), "tree");
  return Zorvex(args, {{"TZ", "UTC"}});
}

TEST(TreeCommand, DefaultLayout) {
  Scratch s = Fixture();
  Outcome o = Tree({s.Root()});
  EXPECT_EQ(o.status, 0) << o.err;
  // Names sort by character, so b10.log precedes b9.log. The counts leave out the root and
  // .hidden: the directories are empty, sub and deeper, and the files are the five shown.
  EXPECT_EQ(o.out,
            "/\n"
            "├── a.txt\n"
            "├── b10.log\n"
            "├── b9.log\n"
            "├── empty\n"
            "└── sub\n"
            "    ├── c.jpg\n"
            "    └── deeper\n"
            "        └── d.tar.gz\n"
            "\n"
            "3 directories, 5 files\n");
  EXPECT_THAT(o.err, Not(HasSubstr("ERROR")));
}

TEST(TreeCommand, AttributeFlags) {
  Scratch s = Fixture();
  // Directory sizes are sums over what is listed: sub is 2 + 4 = 6 and the root 2000 + 7 + 3 + 0 +
  // 6 = 2016, without the one byte of .hidden. With --level 1 the subdirectories are not entered,
  // so their size prints as question marks.
  struct Case {
    std::vector<std::string> flags;
    // The whole of stdout, compared exactly. Filters on file names leave directories in place:
    // --include "*.jpg" still shows empty and deeper. With --max-depth 2, deeper appears but
    // d.tar.gz, at depth 3, does not. With -d the closing line drops the file count.
    std::string want;
  } cases[] = {
      {{"-s", "--noreport"},
       "[       2016]  /\n"
       "├── [       2000]  a.txt\n"
       "├── [          7]  b10.log\n"
       "├── [          3]  b9.log\n"
       "├── [          0]  empty\n"
       "└── [          6]  sub\n"
       "    ├── [          2]  c.jpg\n"
       "    └── [          4]  deeper\n"
       "        └── [          4]  d.tar.gz\n"},
      {{"--human", "--level", "1", "--noreport"},
       "[2.0K]  /\n"
       "├── [2.0K]  a.txt\n"
       "├── [   7]  b10.log\n"
       "├── [   3]  b9.log\n"
       "├── [????]  empty\n"
       "└── [????]  sub\n"},
      {{"-p", "-D", "--noreport", "--include", "*.jpg"},
       "/\n"
       "├── empty\n"
       "└── sub\n"
       "    ├── [-rw-rw-rw- Mar 05 05:06]  c.jpg\n"
       "    └── deeper\n"},
      {{"-Q", "--full-path", "-i", "--noreport", "--max-depth", "2"},
       "\"/\"\n\"/a.txt\"\n\"/b10.log\"\n\"/b9.log\"\n\"/empty\"\n\"/sub\"\n\"/sub/c.jpg\"\n\"/sub/deeper\"\n"},
      {{"-C", "--noreport", "--exclude", "*.{txt,log}"},
       "\x1b[1;34m/\x1b[0m\n"
       "├── \x1b[1;34mempty\x1b[0m\n"
       "└── \x1b[1;34msub\x1b[0m\n"
       "    ├── \x1b[1;35mc.jpg\x1b[0m\n"
       "    └── \x1b[1;34mdeeper\x1b[0m\n"
       "        └── \x1b[1;31md.tar.gz\x1b[0m\n"},
      {{"-a", "--level", "1"},
       "/\n├── .hidden\n├── a.txt\n├── b10.log\n├── b9.log\n├── empty\n└── sub\n\n2 directories, 4 files\n"},
      {{"-d"}, "/\n├── empty\n└── sub\n    └── deeper\n\n3 directories\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    args.push_back(s.Root());
    Outcome o = Tree(args);
    // The first flag labels a failure, so every row needs at least one flag.
    EXPECT_EQ(o.status, 0) << c.flags[0] << ": " << o.err;
    EXPECT_EQ(o.out, c.want) << c.flags[0];
  }
}

// The entries below the root, in order, as `tree -i --noreport` prints them.
std::string Entries(const Outcome& o) {
  // Joins the lines with single spaces, which lets a test state an order as one short string.
  // Without -i the branch drawing would end up in the result, and without --noreport the blank
  // line and the counts would.
  std::string got;
  std::istringstream lines(o.out);
  std::string line;
  std::getline(lines, line);  // the root
  while (std::getline(lines, line)) got += (got.empty() ? "" : " ") + line;
  return got;
}

TEST(TreeCommand, SortFlags) {
  Scratch s;
  // Sizes and times are chosen so that the orders differ: by name a, b10, b9; by version a, b9,
  // b10; by size b9, b10, a; by time b10, b9, a. A flag that picked the wrong key would therefore
  // show.
  s.File("a.txt", std::string(2000, 'a'), kT0 + 300);
  s.File("b10.log", "1234567", kT0 + 100);
  s.File("b9.log", "123", kT0 + 200);
  // The ctime rows expect the order of the modification times, although the files are created as
  // a, b10, b9. --sort-modtime wins over --sort size, -r has no effect together with -U, and an
  // unknown sort key falls back to name order with status 0.
  struct Case {
    std::vector<std::string> flags;
    std::string want;
  } cases[] = {
      {{}, "a.txt b10.log b9.log"},
      {{"--sort", "name", "-r"}, "b9.log b10.log a.txt"},
      {{"--version"}, "a.txt b9.log b10.log"},
      {{"--sort", "version"}, "a.txt b9.log b10.log"},
      {{"--sort", "size"}, "b9.log b10.log a.txt"},
      {{"--sort", "size", "--sort-reverse"}, "a.txt b10.log b9.log"},
      {{"-t"}, "b10.log b9.log a.txt"},
      {{"--sort", "mtime", "-r"}, "a.txt b9.log b10.log"},
      {{"--sort-ctime"}, "b10.log b9.log a.txt"},
      {{"--sort", "ctime"}, "b10.log b9.log a.txt"},
      {{"--sort-modtime", "--sort", "size"}, "b10.log b9.log a.txt"},
      {{"-U", "-r"}, "a.txt b10.log b9.log"},
      {{"--sort", "bogus"}, "a.txt b10.log b9.log"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.flags;
    for (const char* a : {"-i", "--noreport"}) args.emplace_back(a);
    args.push_back(s.Root());
    Outcome o = Tree(args);
    EXPECT_EQ(o.status, 0) << o.err;
    // Built from all flags rather than flags[0], because the first row has none.
    std::string label;
    for (const std::string& f : c.flags) label += f + " ";
    EXPECT_EQ(Entries(o), c.want) << label;
  }

  // Directories are needed here, and the flat set above has none.
  Scratch mixed = Fixture();
  EXPECT_EQ(Entries(Tree({"--dirsfirst", "--level", "1", "-i", "--noreport", mixed.Root()})),
            "empty sub a.txt b10.log b9.log");
  EXPECT_EQ(Entries(Tree({"--dirsfirst", "-U", "--level", "1", "-i", "--noreport", mixed.Root()})),
            "a.txt b10.log b9.log empty sub")
      << "-U disables it";
}

TEST(TreeCommand, EdgeCasesOfTheCounts) {
  Scratch empty;
  Outcome o = Tree({empty.Root()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "/\n\n0 directories, 0 files\n");

  // Three directories and no file: the plain report counts 0 directories, while --dirs-only counts
  // all 3 for the same drawing.
  Scratch dirs;
  dirs.Dir("x/y");
  dirs.Dir("z");
  EXPECT_EQ(Tree({dirs.Root()}).out, "/\n├── x\n│   └── y\n└── z\n\n0 directories, 0 files\n");
  EXPECT_EQ(Tree({"--dirs-only", dirs.Root()}).out, "/\n├── x\n│   └── y\n└── z\n\n3 directories\n");
}

TEST(TreeCommand, FileArgumentListsThatFile) {
  Scratch s = Fixture();
  // The root line is still "/", and the sibling directory deeper is not listed.
  Outcome o = Tree({s.Path("sub/c.jpg")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "/\n└── c.jpg\n\n0 directories, 1 files\n");
}

TEST(TreeCommand, OutputFile) {
  Scratch s = Fixture();
  const std::string out = TempDir() + "/tree.txt";
  // Longer than the listing that replaces it, so a file that was overwritten but not truncated
  // would keep a tail of old text and fail the comparison.
  std::ofstream(out) << "old content that is longer than the new one, and more, and more ..........";
  Outcome o = Tree({"-o", out, "--level", "1", s.Path("sub")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "");
  std::ifstream in(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "/\n├── c.jpg\n└── deeper\n\n1 directories, 1 files\n");
  // This path is not created beforehand, so the command itself decides the permissions of the new
  // file.
  const std::string made = TempDir() + "/made.txt";
  ASSERT_EQ(Tree({"-o", made, s.Path("sub")}).status, 0);
  // umask can be read only by setting it, so the old value is put back at once. This happens after
  // the command has run, which therefore inherited the real mask. With 022 the expected mode is
  // 0666 & ~022 = 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  // The parent directory does not exist. The command must fail without falling back to printing
  // the listing on stdout.
  Outcome bad = Tree({"--output", s.Path("no/such/dir/tree.txt"), s.Root()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("failed to create output file: open " + s.Path("no/such/dir/tree.txt") +
                                 ": no such file or directory"));
  EXPECT_EQ(bad.out, "");
}

TEST(TreeCommand, BadInput) {
  Scratch s = Fixture();
  // Wrong usage ends with status 1, both for the number of arguments and for a level that is not a
  // number; a directory that does not exist gives 3.
  Outcome none = Tree({});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("Command tree needs 1 arguments minimum: you provided 0 non flag arguments: []"));

  Outcome two = Tree({s.Root(), s.Root()});
  EXPECT_EQ(two.status, 1);
  EXPECT_THAT(two.err, HasSubstr("Command tree needs 1 arguments maximum: you provided 2 non flag arguments"));

  Outcome level = Tree({"--level", "deep", s.Root()});
  EXPECT_EQ(level.status, 1);
  EXPECT_THAT(level.err, HasSubstr("--level"));

  Outcome missing = Tree({s.Path("nowhere")});
  EXPECT_EQ(missing.status, 3) << missing.err;
  // MatchesRegex has to match the whole text. The leading group admits earlier log lines, [^\n]*
  // keeps the message on one line, and the final newline makes it the last line of stderr.
  EXPECT_THAT(missing.err, MatchesRegex("(.|\n)*Failed to tree[^\n]*: directory not found\n"));
  EXPECT_EQ(missing.out, "");
}

TEST(TreeCommand, HelpListsTheFlags) {
  Outcome o = Zorvex({"tree", "--help"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("For example\n\n    $ zorvex tree remote:path\n    /\n    ├── file1\n"));
  EXPECT_THAT(o.out, HasSubstr("    1 directories, 5 files\n"));
  // Leading blanks check the column layout, where a flag without a short form is indented further.
  // The trailing blank makes sure the flag name ends there.
  for (const char* line : {"  -d, --dirs-only ", "List directories only.", "      --dirsfirst ",
                           "List directories before files (-U disables).", "  -o, --output string ",
                           "      --sort string ", "Select sort: name,version,size,mtime,ctime."}) {
    EXPECT_THAT(o.out, HasSubstr(line));
  }
  // The general help must list the command with its one-line description too.
  Outcome listing = Zorvex({"help"});
  EXPECT_THAT(listing.out, HasSubstr("List the contents of the remote in a tree like fashion.\n"));
}

}  // namespace
}  // namespace zorvex::e2e

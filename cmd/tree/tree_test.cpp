/*
 * Checks the tree command from the printed text down to its helpers. Most tests fill an in-memory
 * remote, run Tree through the Print helper and compare the whole output, so a change in spacing
 * or connectors shows up at once. FakeFs replaces the view where a node has to fail, and
 * CountingEntry counts requests for modification times. The last tests call the formatting,
 * comparison and colour helpers directly with values at their limits.
 */
#include "cmd/tree/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fs/errors.h"
#include "fs/fstest/memfs/memfs.h"

namespace zorvex::cmd::tree {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kT0 = 1614834367;  // 2021-03-04 05:06:07 UTC

// One file to create; the time has a default, so tests give one just where order or dates matter.
struct File {
  std::string path;
  std::string content;
  int64_t mod_time = kT0;
};

memfs::MemFsPtr Remote(const std::vector<File>& files, const std::vector<std::string>& dirs = {}) {
  auto f = memfs::New();
  for (const File& file : files) {
    EXPECT_TRUE(f->WriteObject(Context(), file.path, file.content, Time::Unix(file.mod_time)).ok()) << file.path;
  }
  // Mkdir returns an Error, which converts to true on failure, hence EXPECT_FALSE.
  for (const std::string& d : dirs) EXPECT_FALSE(f->Mkdir(Context(), d)) << d;
  return f;
}

std::string Print(const fs::FsPtr& f, Options opts, bool no_report = false) {
  // Stands in for what RunCommand does with a level of 0: Tree expects a settled limit, and -1
  // means none.
  if (opts.level == 0) opts.level = -1;
  io::StringWriter out;
  Error err = Tree(f, out, opts, no_report);
  EXPECT_FALSE(err) << err.Message();
  return out.str();
}

// a.txt (5 bytes), sub/b.txt (1536), sub/deeper/c.jpg (3), .hidden, and the empty directory z.
memfs::MemFsPtr Fixture() {
  // b.txt is 40 days and one hour younger than the others, so 05:06 on March 4 becomes 06:06 on
  // April 13. Its 1536 bytes are exactly 1.5 * 1024, which shows as "1.5K".
  return Remote({{"a.txt", "12345"},
                 {"sub/b.txt", std::string(1536, 'b'), kT0 + 86400 * 40 + 3600},
                 {"sub/deeper/c.jpg", "ccc"},
                 {".hidden", "h"}},
                {"z"});
}

// The directories are sub, deeper and z, without the root; the files are a.txt, b.txt and c.jpg,
// as .hidden is neither shown nor counted.
TEST(Tree, PrintsTheLayoutAndCounts) {
  EXPECT_EQ(Print(Fixture(), {}),
            "/\n"
            "├── a.txt\n"
            "├── sub\n"
            "│   ├── b.txt\n"
            "│   └── deeper\n"
            "│       └── c.jpg\n"
            "└── z\n"
            "\n"
            "3 directories, 3 files\n");
}

TEST(Tree, FlagsChangeTheText) {
  struct Case {
    const char* name;
    Options opts;
    bool no_report;
    const char* want;
  };
  // In the level 1 cases the root shows 5 from a.txt although sub is unread, while sub and z found
  // no bytes and were not opened, so both show question marks. In the case without a level z was
  // read and found empty, so it shows 0. There sub adds up to 1536 + 3 = 1539 and the root to
  // 1544, and both round to 1.5K.
  const Case cases[] = {
      {"all", {.all = true}, true,
       "/\n├── .hidden\n├── a.txt\n├── sub\n│   ├── b.txt\n│   └── deeper\n│       └── c.jpg\n└── z\n"},
      {"dirs only counts its directories", {.dirs_only = true}, false,
       "/\n├── sub\n│   └── deeper\n└── z\n\n3 directories\n"},
      {"level 1 with sizes", {.level = 1, .byte_size = true}, false,
       "[          5]  /\n"
       "├── [          5]  a.txt\n"
       "├── [???????????]  sub\n"
       "└── [???????????]  z\n"
       "\n2 directories, 1 files\n"},
      {"level 1 human", {.level = 1, .unit_size = true}, true,
       "[   5]  /\n├── [   5]  a.txt\n├── [????]  sub\n└── [????]  z\n"},
      {"human sizes sum the files below", {.byte_size = true, .unit_size = true}, true,
       "[1.5K]  /\n"
       "├── [   5]  a.txt\n"
       "├── [1.5K]  sub\n"
       "│   ├── [1.5K]  b.txt\n"
       "│   └── [   3]  deeper\n"
       "│       └── [   3]  c.jpg\n"
       "└── [   0]  z\n"},
      {"protections and dates", {.file_mode = true, .last_mod = true}, true,
       "/\n"
       "├── [-rw-rw-rw- Mar 04 05:06]  a.txt\n"
       "├── sub\n"
       "│   ├── [-rw-rw-rw- Apr 13 06:06]  b.txt\n"
       "│   └── deeper\n"
       "│       └── [-rw-rw-rw- Mar 04 05:06]  c.jpg\n"
       "└── z\n"},
      {"no indent, full path, quotes", {.full_path = true, .quotes = true, .no_indent = true}, true,
       "\"/\"\n\"/a.txt\"\n\"/sub\"\n\"/sub/b.txt\"\n\"/sub/deeper\"\n\"/sub/deeper/c.jpg\"\n\"/z\"\n"},
      {"colour", {.colorize = true}, true,
       "\x1b[1;34m/\x1b[0m\n"
       "├── a.txt\n"
       "├── \x1b[1;34msub\x1b[0m\n"
       "│   ├── b.txt\n"
       "│   └── \x1b[1;34mdeeper\x1b[0m\n"
       "│       └── \x1b[1;35mc.jpg\x1b[0m\n"
       "└── \x1b[1;34mz\x1b[0m\n"},
  };
  auto f = Fixture();
  for (const Case& c : cases) EXPECT_EQ(Print(f, c.opts, c.no_report), c.want) << c.name;
}

TEST(Tree, EmptyRemotesCountNothing) {
  EXPECT_EQ(Print(Remote({}), {}), "/\n\n0 directories, 0 files\n");
  // Directories alone are printed, and the counts stay 0 while no file was counted.
  EXPECT_EQ(Print(Remote({}, {"a", "b/c"}), {}), "/\n├── a\n└── b\n    └── c\n\n0 directories, 0 files\n");
  // With dirs_only the counts are kept although no file was seen: a, b and b/c make 3.
  EXPECT_EQ(Print(Remote({}, {"a", "b/c"}), {.dirs_only = true}), "/\n├── a\n└── b\n    └── c\n\n3 directories\n");
}

// Names, sizes and times are chosen so that name, version, size and time each give a different
// sequence; a wrong choice of order cannot pass by chance.
TEST(Tree, SortOrders) {
  auto f = Remote({{"file10", "a", kT0 + 3}, {"file9", "abc", kT0 + 1}, {"file010", "ab", kT0 + 2},
                   {"Alpha", "abcd", kT0 + 4}});
  struct Case {
    const char* name;
    Options opts;
    const char* want;
  };
  const Case cases[] = {
      {"name", {}, "Alpha file010 file10 file9"},
      {"name reversed", {.reverse_sort = true}, "file9 file10 file010 Alpha"},
      {"version", {.ver_sort = true}, "Alpha file9 file10 file010"},
      {"size", {.size_sort = true}, "file10 file010 file9 Alpha"},
      {"mtime", {.mod_sort = true}, "file9 file010 file10 Alpha"},
      {"ctime is mtime", {.ctime_sort = true}, "file9 file010 file10 Alpha"},
      {"mtime wins over size", {.mod_sort = true, .size_sort = true}, "file9 file010 file10 Alpha"},
      {"unsorted keeps the listing order", {.no_sort = true, .reverse_sort = true}, "Alpha file010 file10 file9"},
  };
  for (const Case& c : cases) {
    Options opts = c.opts;
    // Without connectors each line is just a name, which the loop below joins with spaces.
    opts.no_indent = true;
    std::string got = Print(f, opts, true);
    std::string names;
    for (size_t start = 2; start < got.size();) {  // skip the root's line "/\n"
      // Each printed line ends in a newline, so the search succeeds for every start inside the
      // text.
      size_t nl = got.find('\n', start);
      if (!names.empty()) names += ' ';
      names += got.substr(start, nl - start);
      start = nl + 1;
    }
    EXPECT_EQ(names, c.want) << c.name;
  }

  // Entries of the same kind tie under dir_sort, so they have to stay in the listing's order. The
  // first 6 bytes hold the root and two names.
  auto mixed = Remote({{"a", "x"}, {"c", "x"}}, {"b", "d"});
  EXPECT_EQ(Print(mixed, {.dir_sort = true, .no_indent = true}, true).substr(0, 6), "/\nb\nd\n")
      << Print(mixed, {.dir_sort = true, .no_indent = true}, true);
  // Reversed, files come first, but a still precedes c because ties are not turned around.
  EXPECT_EQ(Print(mixed, {.dir_sort = true, .reverse_sort = true, .no_indent = true}, true).substr(0, 6), "/\na\nc\n");
}

// The error must come back unwrapped, and out must stay empty because nothing is written before
// the listing succeeds.
TEST(Tree, ListingErrorIsReturned) {
  auto missing = memfs::New({.root = "nowhere"});
  io::StringWriter out;
  EXPECT_EQ(Tree(missing, out, {.level = -1}, false), fs::ErrorDirNotFound());
  EXPECT_EQ(out.str(), "");
}

// A view whose answers are given by table, to reach the failures the in-memory view cannot give.
class FakeFs final : public TreeFs {
 public:
  // Lookups use at(), which throws for a path that is not in the table, so a test has to list each
  // path it expects to be visited. Files need no entry in dirs, since Visit does not read them.
  std::map<std::string, Result<FileInfo>> stats;
  std::map<std::string, Result<std::vector<std::string>>> dirs;
  Result<FileInfo> Stat(const std::string& path) override { return stats.at(path); }
  Result<std::vector<std::string>> ReadDir(const std::string& path) override { return dirs.at(path); }
};

TEST(Tree, FailedNodesPrintAsErrorLines) {
  FakeFs view;
  view.stats.emplace("/", FileInfo{.name = "", .is_dir = true});
  view.dirs.emplace("/", std::vector<std::string>{"bad", "gone", "ok", "plain"});
  view.stats.emplace("/bad", FileInfo{.name = "bad", .is_dir = true});
  view.dirs.emplace("/bad", errors::New("listing /bad: permission denied: really"));
  view.stats.emplace("/gone", errors::New("lost"));
  view.stats.emplace("/ok", FileInfo{.name = "ok", .size = 3});
  view.stats.emplace("/plain", FileInfo{.name = "plain", .size = 4});
  Node root;
  root.path = "/";
  // "bad" counts as a directory because its Stat worked and just its listing failed; "gone" counts
  // as nothing; "ok" and "plain" are the 2 files.
  EXPECT_EQ(root.Visit(view, {}), std::make_pair(1, 2));
  io::StringWriter out;
  root.Print(out, {});
  EXPECT_EQ(out.str(),
            "/\n"
            "├── /bad [permission denied: really]\n"
            "├── /gone [lost]\n"
            "├── ok\n"
            "└── plain\n");
}

TEST(TreeView, StatAndReadDirOverTheTree) {
  dirtree::DirTree t;
  auto f = Remote({{"d/x", "12"}});
  // Only the object is added, yet /d has to resolve below, so the test also relies on AddEntry
  // creating the parent directory.
  for (const char* path : {"d/x"}) {
    auto o = f->NewObject(Context(), path);
    ASSERT_TRUE(o.ok());
    t.AddEntry(*o);
  }
  Fs view(t);
  Result<FileInfo> root = view.Stat("/");
  ASSERT_TRUE(root.ok());
  EXPECT_TRUE(root->is_dir);
  EXPECT_EQ(root->size, -1);
  // Two slashes, to check that all leading ones are removed and not just the first.
  Result<FileInfo> x = view.Stat("//d/x");
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(x->name, "x");
  EXPECT_EQ(x->size, 2);
  EXPECT_EQ(x->mode, 0666u);
  EXPECT_EQ(x->String(), "d/x");
  Result<FileInfo> d = view.Stat("/d");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->mode, 0777u);
  EXPECT_EQ(view.Stat("/d/y").error().Message(), "Couldn't find \"d/y\" in directory cache");
  EXPECT_EQ(*view.ReadDir("/d"), std::vector<std::string>{"x"});
  EXPECT_EQ(view.ReadDir("/e").error().Message(), "Couldn't find directory \"e\"");
}

// An object whose modification time counts how often it is asked for.
class CountingEntry final : public fs::DirEntry {
 public:
  CountingEntry(std::string remote, int64_t sec) : remote_(std::move(remote)), sec_(sec) {}
  Time ModTime(const Context&) override {
    calls++;
    return Time::Unix(sec_);
  }
  std::string Remote() const override { return remote_; }
  int64_t Size() const override { return 1; }
  std::string String() const override { return remote_; }
  // Public so that the test can read and reset it.
  int calls = 0;

 private:
  std::string remote_;
  int64_t sec_;
};

// Asking for a time may cost a request on some remotes: only listings that show or sort by time
// ask, and once per entry.
TEST(TreeView, ModificationTimesAreAskedOnlyWhenNeeded) {
  std::vector<std::shared_ptr<CountingEntry>> entries;
  dirtree::DirTree t;
  for (int i = 0; i < 20; i++) {
    // Times fall as the index rises, so sorting by time has to reorder the entries instead of
    // finding them already in place.
    entries.push_back(std::make_shared<CountingEntry>("f" + std::to_string(i), kT0 - i));
    // The tree shares the entry with the vector, so calls made through the view show up in the
    // counters read here.
    t[""].push_back(entries.back());
  }
  auto calls = [&] {
    int n = 0;
    // Reads and resets each counter in one step, so every case starts from 0.
    for (auto& e : entries) n += std::exchange(e->calls, 0);
    return n;
  };
  // 20 entries asked once each give 20. The last case uses the time for sorting and again for
  // printing, and must still give 20, because the first answer is kept in the node's FileInfo.
  for (const auto& [opts, want] : std::vector<std::pair<Options, int>>{
           {{.byte_size = true}, 0}, {{.last_mod = true}, 20}, {{.last_mod = true, .mod_sort = true}, 20}}) {
    // A new view and root for every case, since times cached in an earlier node tree must not
    // answer for this one.
    Fs view(t);
    Node root;
    root.path = "/";
    root.Visit(view, opts);
    io::StringWriter out;
    root.Print(out, opts);
    EXPECT_EQ(calls(), want) << out.str();
  }
}

// The pairs 1024 and 1025, and 1048576 and 1048577, sit on both sides of a unit's limit; 10240 is
// the point where the decimal disappears. Negative sizes exceed no unit and print as they are.
TEST(TreeHelpers, FormatBytes) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},          {1024, "1024"},          {1025, "1.0K"},         {1536, "1.5K"},
      {10240, "10K"},    {1048576, "1024K"},      {1048577, "1.0M"},      {5LL << 30, "5.0G"},
      {-1, "-1"},        {(1LL << 40) * 12, "12T"}, {(1LL << 60) + 1, "1.0E"},
  };
  for (const auto& [size, want] : cases) EXPECT_EQ(formatBytes(size), want) << size;
}

// Expects exactly -1, 0 or 1. "0" against "00" covers runs with no significant digits, where the
// number of zeros decides, and "x007" against "x7" covers equal values with different padding.
TEST(TreeHelpers, VersionCompare) {
  const struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"a", "a", 0},           {"a", "b", -1},         {"file9", "file10", -1},  {"file10", "file010", -1},
      {"file010", "file10", 1}, {"1", "a", -1},         {"a", "1", 1},            {"ab", "abc", -1},
      {"v1.2.10", "v1.2.9", 1}, {"x007", "x7", 1},      {"x7a", "x7b", -1},       {"", "", 0},
      {"", "a", -1},            {"0", "00", -1},         {"12", "13", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(versionCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// Covers upper-case extensions, a double extension, a directory whose extension wins over its
// kind, and names with an unlisted extension or none.
TEST(TreeHelpers, ColorCodes) {
  const struct {
    const char* name;
    bool dir;
    const char* want;
  } cases[] = {
      {"run.EXE", false, "1;32"}, {"pack.tar.gz", false, "1;31"}, {"a.Z", false, "1;31"},
      {"pic.jpeg", false, "1;35"}, {"photos.zip", true, "1;31"},  {"docs", true, "1;34"},
      {"notes.txt", false, ""},    {"Makefile", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(colorCode(FileInfo{.name = c.name, .is_dir = c.dir}), c.want) << c.name;
  }
}

TEST(TreeHelpers, ModTimeKeepsItsZone) {
  EXPECT_EQ(formatModTime(Time::Unix(kT0)), "Mar 04 05:06");
  // Six hours behind UTC turns 05:06 into 23:06 of the day before, so the day has to change as
  // well.
  EXPECT_EQ(formatModTime(Time::Unix(kT0).In(-6 * 3600)), "Mar 03 23:06");
}

}  // namespace
}  // namespace zorvex::cmd::tree

// The commands that change one remote in place, run as a user runs them on real directories:
// mkdir, rmdir, rmdirs, delete, deletefile, purge, touch, cleanup, link, settier, memtest and
// version (with its online check against a local server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "lib/httpserver/test_util.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A scratch directory: files and directories are made by path, and Tree lists what is there.
class Scratch {
 public:
  // The class has no destructor of its own and holds just the path, so a copy names the same
  // directory and the end of a test's scope deletes nothing here.
  Scratch() : root_(TempDir()) {}
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void File(const std::string& rel, const std::string& content = "data") const {
    stdfs::create_directories(stdfs::path(Path(rel)).parent_path());
    // The stream is a temporary, closed at the end of the statement, so the content is written out
    // before a test starts the program. An existing file is overwritten.
    std::ofstream(Path(rel), std::ios::binary) << content;
  }
  void Dir(const std::string& rel) const { stdfs::create_directories(Path(rel)); }
  std::string Read(const std::string& rel) const {
    // A file that can't be opened reads as "", the same as an empty one; use Tree or exists where
    // the difference matters.
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Every entry below the root, directories with a trailing "/", sorted.
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::recursive_directory_iterator(root_)) {
      std::string rel = e.path().lexically_relative(root_).string();
      // is_directory() follows links, so without the is_symlink() test a link to a directory would
      // be listed as "target/link/". The iterator doesn't descend into such links by default, so
      // what lies behind them is not listed under the link.
      out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    return out;
  }
  // The modification time in seconds since the epoch.
  int64_t MTime(const std::string& rel) const {
    // stat follows links, so this is the time of a link's target. Fractions of a second are
    // dropped, and -1 stands for a path that can't be examined.
    struct stat st {};
    if (::stat(Path(rel).c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
  }

 private:
  std::string root_;
};

// Runs the program with one attempt, so that failures come back at once.
Outcome Once(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
  // The flag goes in front of the command name: {"rmdir", dir} becomes {"--retries", "1", "rmdir",
  // dir}.
  args.insert(args.begin(), {"--retries", "1"});
  return Zorvex(args, env);
}

TEST(Mkdir, MakesThePathOrOnlySaysSoUnderDryRun) {
  Scratch s;
  Outcome dry = Once({"mkdir", "--dry-run", s.Path("a/b")});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.err, HasSubstr("Not making directory as dry run is set"));
  EXPECT_THAT(s.Tree(), IsEmpty());

  Outcome o = Once({"mkdir", s.Path("a/b")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Tree(), (std::set<std::string>{"a/", "a/b/"}));
  EXPECT_EQ(Once({"mkdir", s.Path("a/b")}).status, 0) << "an existing directory is fine";
}

TEST(Rmdir, RemovesOnlyAnEmptyPath) {
  Scratch s;
  s.Dir("empty");
  s.File("full/file");
  Outcome o = Once({"rmdir", s.Path("full")});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Failed to rmdir"));
  EXPECT_EQ(Once({"rmdir", "-n", s.Path("empty")}).status, 0);
  EXPECT_EQ(Once({"rmdir", s.Path("empty")}).status, 0);
  EXPECT_EQ(s.Tree(), (std::set<std::string>{"full/", "full/file"}));
}

TEST(Rmdirs, RemovesEmptyDirectoriesBelowThePath) {
  Scratch s;
  // Of a, b and c just c is empty at first; the others become empty as their children go, so the
  // whole chain disappears only if the deepest directory is removed first. top/keep/empty must go
  // although its parent stays, and outside/empty must stay because it is not below the path.
  s.Dir("top/a/b/c");
  s.Dir("top/d");
  s.File("top/keep/file");
  s.Dir("top/keep/empty");
  s.Dir("outside/empty");

  // top/d is empty itself and would go without the flag, as "gone" does at the end of this test.
  Outcome left = Once({"rmdirs", "--leave-root", s.Path("top/d")});
  EXPECT_EQ(left.status, 0) << left.err;
  EXPECT_TRUE(stdfs::exists(s.Path("top/d"))) << "--leave-root keeps the path itself";

  Outcome o = Once({"rmdirs", s.Path("top")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Tree(), (std::set<std::string>{"outside/", "outside/empty/", "top/", "top/keep/", "top/keep/file"}));

  s.Dir("gone/x");
  EXPECT_EQ(Once({"rmdirs", s.Path("gone")}).status, 0);
  EXPECT_FALSE(stdfs::exists(s.Path("gone"))) << "an empty path goes too";
}

// A tree with neighbours whose names begin like the target's, and a link out of it.
Scratch Neighbourhood() {
  Scratch s;
  s.File("target/a.txt");
  s.File("target/sub/b.txt");
  s.File("target/sub/c.keep");
  // target2 and target.txt would be caught by a removal that compared paths as plain string
  // prefixes instead of whole segments.
  s.File("target2/d.txt");
  s.File("target.txt");
  s.File("outside/precious.txt", "precious");
  // A way out of the tree: a removal that followed the link would reach outside/precious.txt.
  stdfs::create_directory_symlink(s.Path("outside"), s.Path("target/link"));
  return s;
}

TEST(Delete, RemovesFilesTheFilterPassesAndNothingElse) {
  Scratch s = Neighbourhood();
  const std::set<std::string> before = s.Tree();
  Outcome dry = Once({"delete", "--dry-run", s.Path("target")});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.err, HasSubstr("Not deleting as --dry-run"));
  EXPECT_EQ(s.Tree(), before);

  // a.txt and sub/b.txt pass the filter and go, c.keep is excluded. Delete takes files only, so
  // target/sub stays, and so does the link.
  Outcome o = Once({"delete", "--exclude", "*.keep", s.Path("target")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Tree(), (std::set<std::string>{"outside/", "outside/precious.txt", "target/", "target/link",
                                             "target/sub/", "target/sub/c.keep", "target.txt", "target2/",
                                             "target2/d.txt"}));
  EXPECT_EQ(s.Read("outside/precious.txt"), "precious");
}

TEST(Delete, SingleFileOnly) {
  Scratch s;
  s.File("dir/one");
  // Shares its beginning with the file to delete, so a match by prefix would show in the tree
  // below.
  s.File("dir/one2");
  s.File("dir/two");
  Outcome o = Once({"delete", s.Path("dir/one")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Tree(), (std::set<std::string>{"dir/", "dir/one2", "dir/two"}));

  // A missing path has a status of its own, 3, where the other failures in these tests give 1.
  Outcome missing = Once({"delete", s.Path("nothing-here")});
  EXPECT_EQ(missing.status, 3) << missing.err;
}

TEST(Purge, RemovesThePathWithEverythingInItAndNothingElse) {
  Scratch s = Neighbourhood();
  const std::set<std::string> before = s.Tree();
  Outcome dry = Once({"purge", "--dry-run", s.Path("target")});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.err, HasSubstr("Not purging as --dry-run set"));
  EXPECT_EQ(s.Tree(), before);

  // The filter excludes every file, yet the whole tree goes: purge doesn't apply filters. The link
  // is removed as an entry of target, while the directory it points to keeps its file.
  Outcome o = Once({"purge", "--exclude", "*", s.Path("target")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Tree(), (std::set<std::string>{"outside/", "outside/precious.txt", "target.txt", "target2/",
                                             "target2/d.txt"}));
  EXPECT_EQ(s.Read("outside/precious.txt"), "precious");
}

TEST(Purge, RefusesAFile) {
  Scratch s;
  s.File("dir/file");
  Outcome o = Once({"purge", s.Path("dir/file")});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("is a file not a directory"));
  EXPECT_EQ(s.Tree(), (std::set<std::string>{"dir/", "dir/file"}));
}

TEST(Deletefile, RemovesOneFileButNeverADirectory) {
  Scratch s;
  s.File("dir/file");
  s.File("dir/other");
  // An include filter that matches everything doesn't turn this into a delete of the directory's
  // files: both must survive, and dir/other is still in the tree at the end.
  Outcome on_dir = Once({"deletefile", "--include", "*", s.Path("dir")});
  EXPECT_EQ(on_dir.status, 1);
  EXPECT_THAT(on_dir.err, HasSubstr(s.Path("dir") + " is a directory or doesn't exist"));
  EXPECT_THAT(Once({"deletefile", s.Path("dir/absent")}).err, HasSubstr("is a directory or doesn't exist"));

  // The exclude pattern names the very file, which is removed all the same: unlike delete,
  // deletefile doesn't apply the filter to its argument.
  Outcome o = Once({"deletefile", "--exclude", "file", s.Path("dir/file")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(s.Tree(), (std::set<std::string>{"dir/", "dir/other"}));
}

TEST(Touch, CreatesOrSetsTheTime) {
  Scratch s;
  s.File("old", "contents");
  // Taken before the run, so the new file's time is a little later; the 5 seconds allowed below
  // must cover the start of the program.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  Outcome o = Once({"touch", s.Path("new")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(stdfs::file_size(s.Path("new")), 0u);
  EXPECT_NEAR(s.MTime("new"), now, 5);

  // With -C a missing file is not created, and that counts as success.
  EXPECT_EQ(Once({"touch", "-C", s.Path("not-made")}).status, 0);
  EXPECT_FALSE(stdfs::exists(s.Path("not-made")));
  Outcome dry = Once({"touch", "--dry-run", s.Path("not-made")});
  EXPECT_EQ(dry.status, 0) << dry.err;
  EXPECT_THAT(dry.err, HasSubstr("Not creating as --dry-run"));
  EXPECT_FALSE(stdfs::exists(s.Path("not-made")));

  // The time is read as UTC: 2019-01-02 begins at 1546387200, and 03:04:05 adds 10800 + 240 + 5 =
  // 11045 seconds, which makes 1546398245.
  EXPECT_EQ(Once({"touch", "-t", "2019-01-02T03:04:05", s.Path("old")}).status, 0);
  EXPECT_EQ(s.MTime("old"), 1546398245);
  EXPECT_EQ(s.Read("old"), "contents");
  // The short form is year, month, day: 171030 is midnight UTC on 2017-10-30.
  EXPECT_EQ(Once({"touch", "--timestamp", "171030", s.Path("old")}).status, 0);
  EXPECT_EQ(s.MTime("old"), 1509321600);

  // The path doesn't exist, so the check below shows that a bad time is refused before the file is
  // created.
  Outcome bad = Once({"touch", "-t", "17.10.30", s.Path("bad")});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("failed to parse date/time argument: parsing time \"17.10.30\""));
  EXPECT_FALSE(stdfs::exists(s.Path("bad")));

  // old is a regular file that was touched without trouble above; the trailing slash alone makes
  // the command take the path for a directory.
  Outcome dir = Once({"touch", s.Path("old") + "/"});
  EXPECT_EQ(dir.status, 1);
  EXPECT_THAT(dir.err, HasSubstr("is a directory"));
}

TEST(Unsupported, LocalDiskHasNoCleanupLinksOrTiers) {
  Scratch s;
  s.File("file");
  // Path("") gives the scratch root with a trailing "/".
  Outcome cleanup = Once({"cleanup", s.Path("")});
  EXPECT_EQ(cleanup.status, 1);
  EXPECT_THAT(cleanup.err, HasSubstr("doesn't support cleanup"));
  Outcome link = Once({"link", s.Path("file")});
  EXPECT_EQ(link.status, 1);
  EXPECT_THAT(link.err, HasSubstr("doesn't support public links"));
  // Nothing on stdout, so a script that reads the link from there doesn't pick up an error text.
  EXPECT_EQ(link.out, "");
  Outcome tier = Once({"settier", "Archive", s.Path("file")});
  EXPECT_EQ(tier.status, 1);
  EXPECT_THAT(tier.err, HasSubstr("Remote local does not support settier"));
  EXPECT_EQ(Once({"settier", s.Path("file")}).status, 1) << "two arguments needed";
  EXPECT_EQ(s.Tree(), (std::set<std::string>{"file"}));
}

TEST(Memtest, CountsTheObjects) {
  Scratch s;
  // Three files, one directory: the count of 3 shows that b itself is not counted as an object.
  for (const char* f : {"a", "b/c", "b/d"}) s.File(f);
  Outcome o = Once({"memtest", s.Path("")});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("3 objects took "));
  EXPECT_THAT(o.err, HasSubstr("System memory changed from "));
  EXPECT_THAT(Zorvex({"help"}).out, Not(HasSubstr("memtest")));
}

TEST(Version, PrintsTheVersionLines) {
  Outcome o = Once({"version"});
  EXPECT_EQ(o.status, 0);
  // MatchesRegex has to match the whole output, so there are exactly three lines. The version and
  // linux/amd64 are fixed here, and the version again in the check test below; both places change
  // with a new release. The third line's label and value are left open.
  EXPECT_THAT(o.out, ::testing::MatchesRegex("zorvex v1\\.49\\.4\n- os/arch: linux/amd64\n- [a-z]+: [^\n]+\n"));
  EXPECT_EQ(Once({"version", "extra"}).status, 1);
}

TEST(Version, CheckAgainstTheSites) {
  auto server = httpserver::testing::StartServer([](httpserver::Request& req, httpserver::ResponseWriter& w) {
    // Just the beta file is served. The release request gets a 404, so the test also covers one
    // site failing: it is reported on stderr and the command still succeeds.
    if (req.path() != "/beta/version.txt") {
      w.WriteHeader(404);
      return;
    }
    // Set before the body is written, since headers go out ahead of it. The date in the expected
    // output, 2019-11-02, comes from here.
    w.header().Set("Last-Modified", "Sat, 02 Nov 2019 10:00:00 GMT");
    w.WriteString("zorvex v1.50.0-3-gabcdef\n").Ignore();
  });
  ASSERT_NE(server, nullptr);
  const std::string base = "http://" + server->addresses().at(0);
  // Both variables lead to the local server, which keeps the test off the network. The program
  // appends the file name itself: base + "/beta/" becomes the /beta/version.txt that the handler
  // knows.
  Outcome o = Once({"version", "--check"},
                  {{"ZORVEX_RELEASE_URL", base + "/release/"}, {"ZORVEX_BETA_URL", base + "/beta/"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "yours:  1.49.4       \n"
                   "beta:   1.50.0.3      (released 2019-11-02)\n"
                   "  upgrade: " + base + "/beta/v1.50.0-3-gabcdef\n");
  EXPECT_THAT(o.err, HasSubstr("Failed to get zorvex latest version: 404 Not Found"));
}

}  // namespace
}  // namespace zorvex::e2e

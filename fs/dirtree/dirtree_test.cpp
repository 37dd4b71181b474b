/*
 * Exercises DirTree on small hand-built trees and compares its keys and listings with exact
 * expected ones. The fakes Obj and OddEntry, with the makers O and D, supply entries, and Names
 * flattens a listing into short strings that ElementsAre can compare in order. Each test builds
 * its own tree, so the tests share no state. Reading a tree with operator[] adds a missing key, so
 * the checks of the key set through Dirs come before the listings are read. LogCapture swaps the
 * process-wide log printer and level for the length of one test.
 */
#include "fs/dirtree/dirtree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/log.h"

namespace zorvex::dirtree {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An in-memory object with just a path and a tag. Opening it fails and the changing calls report
// success without doing anything, because the tree tests need an entry's kind, path and size but
// no content.
class Obj : public fs::Object {
 public:
  explicit Obj(std::string remote, int tag = 0) : remote_(std::move(remote)), tag_(tag) {}
  Time ModTime(const Context&) override { return Time(); }
  std::string Remote() const override { return remote_; }
  // The tag is handed out as the size, which lets a test tell apart two objects with the same
  // path.
  int64_t Size() const override { return tag_; }
  std::string String() const override { return remote_; }
  fs::InfoPtr Fs() const override { return nullptr; }
  Result<std::string> Hash(const Context&, hash::Type) override { return std::string(); }
  bool Storable() const override { return true; }
  Result<fs::ReadCloserPtr> Open(const Context&, const fs::OpenOptions&) override { return errors::New("no"); }
  Error Remove(const Context&) override { return Error(); }
  Error SetModTime(const Context&, Time) override { return Error(); }
  Error Update(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return Error();
  }

 private:
  std::string remote_;
  int tag_;
};

// Derives from DirEntry directly, so it is neither an Object nor a Directory. It drives the
// branches that refuse an entry of unknown kind.
class OddEntry : public fs::DirEntry {
 public:
  Time ModTime(const Context&) override { return Time(); }
  std::string Remote() const override { return "odd"; }
  int64_t Size() const override { return 0; }
  std::string String() const override { return "odd"; }
};

fs::DirEntryPtr O(std::string remote, int tag = 0) { return std::make_shared<Obj>(std::move(remote), tag); }
fs::DirEntryPtr D(std::string remote) { return fs::NewDir(std::move(remote), Time::Unix(1)); }

// "d path" or "o path" for each entry, in listing order.
std::vector<std::string> Names(const fs::DirEntries& entries) {
  std::vector<std::string> out;
  // Whatever is not an "object" is shown as "d ", so an OddEntry would look like a directory here.
  for (const auto& e : entries) out.push_back((fs::DirEntryType(e) == "object" ? "o " : "d ") + e->Remote());
  return out;
}

// One object three levels down must produce the keys "", "a" and "a/b", plus a directory entry for
// "a" and for "a/b" in their parents. The object's own path must not become a key.
TEST(DirTree, AddEntryMakesEveryAncestorKnown) {
  DirTree tree;
  tree.AddEntry(O("a/b/c.txt"));
  EXPECT_THAT(tree.Dirs(), ElementsAre("", "a", "a/b"));
  EXPECT_THAT(Names(tree[""]), ElementsAre("d a"));
  EXPECT_THAT(Names(tree["a"]), ElementsAre("d a/b"));
  EXPECT_THAT(Names(tree["a/b"]), ElementsAre("o a/b/c.txt"));

  // A directory becomes a key of its own; known ancestors are not entered twice.
  tree.AddEntry(D("a/d"));
  EXPECT_THAT(tree.Dirs(), ElementsAre("", "a", "a/b", "a/d"));
  EXPECT_THAT(Names(tree["a"]), ElementsAre("d a/b", "d a/d"));
  EXPECT_THAT(Names(tree[""]), ElementsAre("d a"));
}

TEST(DirTree, AddDirTwiceKeepsTheListing) {
  DirTree tree;
  tree.AddDir(D("x"));
  tree.Add(O("x/f"));
  tree.AddDir(D("x"));
  // The second AddDir appends a duplicate entry to the root listing but leaves the listing of "x"
  // alone, so "x/f" survives. The two keys are "" and "x".
  EXPECT_THAT(Names(tree[""]), ElementsAre("d x", "d x"));
  EXPECT_THAT(Names(tree["x"]), ElementsAre("o x/f"));
  EXPECT_EQ(tree.size(), 2u);
}

TEST(DirTree, AddEntryOfAnUnknownKindAborts) {
  DirTree tree;
  // EXPECT_DEATH runs the statement in a child process and matches the text against its stderr, so
  // the abort does not end the test run.
  EXPECT_DEATH(tree.AddEntry(std::make_shared<OddEntry>()), "unknown entry type");
}

TEST(DirTree, Find) {
  DirTree tree;
  tree.AddEntry(O("a/b"));
  tree.AddEntry(O("top"));

  auto found = tree.Find("a/b");
  EXPECT_EQ(found.parent, "a");
  ASSERT_NE(found.entry, nullptr);
  EXPECT_EQ(found.entry->Remote(), "a/b");

  found = tree.Find("top");
  EXPECT_EQ(found.parent, "");
  ASSERT_NE(found.entry, nullptr);

  // The parent is reported even when nothing is found, both for a known directory without that
  // entry and, below, for a parent that is not a key at all.
  found = tree.Find("a/missing");
  EXPECT_EQ(found.parent, "a");
  EXPECT_EQ(found.entry, nullptr);

  found = tree.Find("nokey/x");
  EXPECT_EQ(found.parent, "nokey");
  EXPECT_EQ(found.entry, nullptr);
}

TEST(DirTree, CheckParentStopsAtTheRoot) {
  DirTree tree;
  // The climb adds "a/b/c" to the listing of "a/b", then "a/b" to the listing of "a", and stops
  // there because "a" is the root given. Hence "a" gets no entry of its own and "" does not become
  // a key.
  tree.CheckParent("a", "a/b/c");
  EXPECT_THAT(tree.Dirs(), ElementsAre("a", "a/b"));
  EXPECT_THAT(Names(tree["a/b"]), ElementsAre("d a/b/c"));
  EXPECT_THAT(Names(tree["a"]), ElementsAre("d a/b"));
  // Uses count because tree[""] would create the very key whose absence is checked.
  EXPECT_EQ(tree.count(""), 0u);

  // Already known: nothing more is added.
  tree.CheckParent("a", "a/b/c");
  EXPECT_THAT(Names(tree["a/b"]), ElementsAre("d a/b/c"));

  // The made entries are directories of unknown size and item count.
  auto dir = std::dynamic_pointer_cast<fs::Directory>(tree["a"][0]);
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->Size(), -1);
  EXPECT_EQ(dir->Items(), -1);
}

TEST(DirTree, CheckParentOutsideTheRootEndsAtTheRemoteRoot) {
  DirTree tree;
  tree.CheckParent("a", "");
  EXPECT_TRUE(tree.empty());
  // "b/c" does not lie below "a", so the climb never meets the root given. It enters "b/c" under
  // "b" and "b" under "", then ends at the empty path.
  tree.CheckParent("a", "b/c");
  EXPECT_THAT(tree.Dirs(), ElementsAre("", "b"));
  EXPECT_THAT(Names(tree[""]), ElementsAre("d b"));
}

TEST(DirTree, CheckParentsFillsEveryKeysAncestors) {
  DirTree tree;
  // Naming a key through operator[] is enough to create it with an empty listing, which gives
  // directories that have no entry in any parent yet.
  tree["x/y/z"];
  tree["p"];
  tree.CheckParents("");
  EXPECT_THAT(tree.Dirs(), ElementsAre("", "p", "x", "x/y", "x/y/z"));
  tree.Sort();
  EXPECT_THAT(Names(tree[""]), ElementsAre("d p", "d x"));
  EXPECT_THAT(Names(tree["x/y"]), ElementsAre("d x/y/z"));
}

TEST(DirTree, SortIsStableAndPutsDirectoriesFirst) {
  DirTree tree;
  // The tags 1 and 2 mark the order in which the two objects named "b" went in. Byte order puts
  // "B" before "a", and a directory goes ahead of objects only where the paths are equal, so "B"
  // and "a" still precede the directory "b".
  tree[""] = fs::DirEntries{O("b", 1), O("a"), O("b", 2), D("b"), O("B")};
  tree.Sort();
  std::vector<std::string> got;
  for (const auto& e : tree[""]) got.push_back(fs::DirEntryType(e)[0] + e->Remote() + std::to_string(e->Size()));
  EXPECT_THAT(got, ElementsAre("oB0", "oa0", "db-1", "ob1", "ob2"));
}

// Collects log lines as "LEVEL text" while it lives, then puts the former printer and level back.
// The installed printer captures this, so the object must stay in place until its destructor has
// removed the printer.
class LogCapture {
 public:
  LogCapture() {
    saved_level_ = fs::GetConfig()->LogLevel;
    // Lowers the threshold to debug so that the INFO line under test is not filtered out.
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    saved_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      // The lock keeps lines_ consistent if log lines arrive from several threads.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(std::string(fs::LogLevel(level).String()) + " " + std::string(text));
    });
  }
  ~LogCapture() {
    fs::SetLogPrint(saved_);
    fs::EditConfig()->LogLevel = saved_level_;
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  fs::LogPrintFunc saved_;
  fs::LogLevel saved_level_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A sorted tree with the keys "", "a", "a/b", "a/b/c" and "ab". The directory "ab" begins with the
// same letter as "a" without lying below it, so a prune that compared bare prefixes would wrongly
// take it too.
DirTree Nested() {
  DirTree tree;
  tree.AddEntry(O("a/b/c/f"));
  tree.AddEntry(O("a/g"));
  tree.AddEntry(O("top"));
  tree.AddEntry(O("ab/h"));
  tree.Sort();
  return tree;
}

TEST(DirTree, PruneRemovesTheDirectoryAndEverythingBelow) {
  DirTree tree = Nested();
  ASSERT_TRUE(tree.count("a/b/c"));
  ASSERT_FALSE(tree.Prune({{"a", true}}));
  EXPECT_THAT(tree.Dirs(), ElementsAre("", "ab"));
  // Prune fills the gap left by "a" with the last root entry, giving "top", "ab". Sorting is
  // needed before the order can be compared.
  tree.Sort();
  EXPECT_THAT(Names(tree[""]), ElementsAre("d ab", "o top"));

  // A nested directory: only its sub-tree goes.
  tree = Nested();
  ASSERT_FALSE(tree.Prune({{"a/b", true}}));
  EXPECT_THAT(tree.Dirs(), ElementsAre("", "a", "ab"));
  EXPECT_THAT(Names(tree["a"]), ElementsAre("o a/g"));

  // The root: everything.
  tree = Nested();
  ASSERT_FALSE(tree.Prune({{"", true}}));
  EXPECT_TRUE(tree.empty());
}

TEST(DirTree, PruneWithAFalseFlagOnlyLogs) {
  LogCapture logs;
  DirTree tree = Nested();
  const std::string before = tree.String();
  ASSERT_FALSE(tree.Prune({{"a", false}}));
  EXPECT_EQ(tree.String(), before);
  // ElementsAre also demands that this is the sole line logged, including while the tree was
  // built.
  EXPECT_THAT(logs.lines(), ElementsAre("INFO a: Directory in the map for prune, but the value is false"));
}

TEST(DirTree, PruneFailsOnAnEntryOfUnknownKind) {
  DirTree tree = Nested();
  // The odd entry sits in the root listing, which Prune looks through to remove the entry of "a".
  // The second half puts it inside the pruned sub-tree instead.
  tree[""].push_back(std::make_shared<OddEntry>());
  Error err = tree.Prune({{"a", true}});
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::StartsWith("unknown object type "));
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("OddEntry"));

  tree = Nested();
  tree["a/b"].push_back(std::make_shared<OddEntry>());
  EXPECT_TRUE(tree.Prune({{"a", true}}));
}

TEST(DirTree, String) {
  EXPECT_EQ(DirTree().String(), "");
  DirTree tree;
  tree.AddEntry(O("a.txt"));
  tree.AddEntry(O("d/b.txt"));
  tree.Sort();
  // Keys come in byte order, so the root's block precedes that of "d". Entries show just the leaf
  // name, so "d/b.txt" is printed as "b.txt".
  EXPECT_EQ(tree.String(), "/\n  a.txt\n  d/\nd/\n  b.txt\n");
}

}  // namespace
}  // namespace zorvex::dirtree

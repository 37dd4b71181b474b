/*
 * Tests the order and iteration of DirEntries, the Dir entry with its chained setters, and the
 * choice of MIME types. The lists mix FakeObject, real Dir entries and OddEntry, which is neither
 * an object nor a directory, so each branch on the kind of an entry is reached. Sorted lists are
 * compared as text through Describe, and by pointer where two entries look the same.
 */
#include "fs/dir.h"

#include <gtest/gtest.h>

#include <thread>

#include "fs/test_fakes.h"

namespace zorvex::fs {
namespace {

using testing::FakeObject;
using testing::OddEntry;

// Turns each entry into its type and path, such as "directory a", so that a failed comparison is
// readable. It calls Remote on every entry, so the list must not hold null.
std::vector<std::string> Describe(const DirEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(DirEntryType(e) + " " + e->Remote());
  return out;
}

// The expected order follows byte values: "A" (0x41) comes before "a" (0x61), and "a/b" before
// "ab" because "/" (0x2f) is below "b". The accented name begins with 0xc3, which is last only
// when bytes are compared as unsigned.
TEST(DirEntriesTest, SortsByBytesThenDirectoryBeforeObject) {
  DirEntries entries{
      std::make_shared<FakeObject>("a"), NewDir("a", Time()), std::make_shared<FakeObject>("A"),
      std::make_shared<FakeObject>("a/b"), NewDir("\xc3\xa9", Time()), std::make_shared<FakeObject>("ab"),
  };
  entries.Sort();
  EXPECT_EQ(Describe(entries), (std::vector<std::string>{"object A", "directory a", "object a", "object a/b",
                                                         "object ab", "directory \xc3\xa9"}));
  // Less and Swap agree with the order, so a standard sort over positions gives the same result.
  EXPECT_TRUE(entries.Less(0, 1));
  EXPECT_FALSE(entries.Less(1, 0));
  // Puts "directory a" in front of "object A", which the next check reads back from position 0.
  entries.Swap(0, 1);
  EXPECT_EQ(DirEntryType(entries[0]) + entries[0]->Remote(), "directorya");
  EXPECT_EQ(entries.Len(), 6);
}

TEST(DirEntriesTest, StableSortKeepsEqualEntriesInTheirOrder) {
  // Two separate objects with the same path and type. Only their pointers differ, so the checks on
  // positions 5 and 6 can tell whether their order was kept.
  auto first = std::make_shared<FakeObject>("same");
  auto second = std::make_shared<FakeObject>("same");
  DirEntries entries{std::make_shared<FakeObject>("a"), NewDir("a", Time()),     std::make_shared<FakeObject>("A"),
                     first,                             std::make_shared<FakeObject>("a/b"), NewDir("\xc3\xa9", Time()),
                     second,                            std::make_shared<FakeObject>("ab")};
  entries.StableSort();
  EXPECT_EQ(Describe(entries), (std::vector<std::string>{"object A", "directory a", "object a", "object a/b",
                                                         "object ab", "object same", "object same",
                                                         "directory \xc3\xa9"}));
  EXPECT_EQ(entries[5], first);
  EXPECT_EQ(entries[6], second);
  // A sorted list stays as it is; one missing entry sorts first, as in CompareDirEntries.
  DirEntries sorted = entries;
  // The list is already in order here, so this takes the early return. The vectors compare by
  // pointer, so even a swap of the two equal objects would show.
  sorted.StableSort();
  EXPECT_EQ(sorted, entries);
  // Null at the end makes StableSort fall back to comparing the entries themselves. It moves to
  // the front and shifts the rest by one, so first goes from 5 to 6.
  sorted.push_back(nullptr);
  sorted.StableSort();
  EXPECT_EQ(sorted[0], nullptr);
  EXPECT_EQ(sorted[6], first);
}

TEST(DirEntriesTest, CompareDirEntries) {
  auto obj = std::make_shared<FakeObject>("x");
  EXPECT_EQ(CompareDirEntries(obj, obj), 0);
  // The paths are equal, so the type decides.
  EXPECT_EQ(CompareDirEntries(NewDir("x", Time()), obj), -1);
  EXPECT_EQ(CompareDirEntries(obj, NewDir("x", Time())), 1);
  // The path decides before the type: "x" is below "y", although an object follows a directory of
  // the same path.
  EXPECT_EQ(CompareDirEntries(obj, NewDir("y", Time())), -1);
}

TEST(DirEntriesTest, PerKindIterationInListOrder) {
  // The OddEntry in the middle must be passed over by both kinds of visit.
  DirEntries entries{std::make_shared<FakeObject>("o1"), NewDir("d1", Time()), std::make_shared<FakeObject>("o2"),
                     std::make_shared<OddEntry>(), NewDir("d2", Time()), std::make_shared<FakeObject>("o3")};
  std::vector<std::string> seen;
  entries.ForObject([&](const ObjectPtr& o) { seen.push_back(o->Remote()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"o1", "o2", "o3"}));
  seen.clear();
  entries.ForDir([&](const DirectoryPtr& d) { seen.push_back(d->Remote()); });
  EXPECT_EQ(seen, (std::vector<std::string>{"d1", "d2"}));

  // The second object fails: the third is not visited.
  const Error boom = errors::New("boom");
  seen.clear();
  Error err = entries.ForObjectError([&](const ObjectPtr& o) {
    seen.push_back(o->Remote());
    return o->Remote() == "o2" ? boom : Error();
  });
  // The caller gets back the very error its function returned.
  EXPECT_EQ(err, boom);
  EXPECT_EQ(seen, (std::vector<std::string>{"o1", "o2"}));

  seen.clear();
  // No call fails here, so every directory is visited and the result is empty.
  err = entries.ForDirError([&](const DirectoryPtr& d) {
    seen.push_back(d->Remote());
    return Error();
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(seen, (std::vector<std::string>{"d1", "d2"}));
}

TEST(DirEntriesTest, DirEntryTypeNamesUnknownKinds) {
  EXPECT_EQ(DirEntryType(std::make_shared<FakeObject>("o")), "object");
  EXPECT_EQ(DirEntryType(NewDir("d", Time())), "directory");
  // The name of the concrete type includes its namespaces.
  EXPECT_EQ(DirEntryType(std::make_shared<OddEntry>()), "unknown type zorvex::fs::testing::OddEntry");
  EXPECT_EQ(DirEntryType(DirEntryPtr()), "unknown type <nil>");
}

TEST(DirTest, NewDirDefaultsAndChainedSetters) {
  // Any time but the zero time will do, since ModTime answers the zero time with the current one.
  const Time t = Time::Unix(1600000000, 5);
  DirPtr d = NewDir("a/b", t);
  EXPECT_EQ(d->Remote(), "a/b");
  EXPECT_EQ(d->String(), "a/b");
  EXPECT_EQ(d->ModTime(Context()), t);
  EXPECT_EQ(d->Size(), -1);
  EXPECT_EQ(d->Items(), -1);
  EXPECT_EQ(d->ID(), "");

  DirPtr same = d->SetID("id1")->SetSize(10)->SetItems(3)->SetRemote("c");
  // Compares pointers: the chain must hand back the same Dir, not a copy.
  EXPECT_EQ(same, d);
  EXPECT_EQ(d->ID(), "id1");
  EXPECT_EQ(d->Size(), 10);
  EXPECT_EQ(d->Items(), 3);
  EXPECT_EQ(d->Remote(), "c");

  DirPtr copy = NewDirCopy(Context(), *d);
  // The copy is a Dir of its own, with the values as they stand after the setters.
  EXPECT_NE(copy, d);
  EXPECT_EQ(copy->Remote(), "c");
  EXPECT_EQ(copy->ModTime(Context()), t);
  EXPECT_EQ(copy->Size(), 10);
  EXPECT_EQ(copy->Items(), 3);
  EXPECT_EQ(copy->ID(), "id1");
}

TEST(DirTest, UnknownModTimeIsNowOnEveryCall) {
  DirPtr d = NewDir("a", Time());
  const Time before = Time::Now();
  const Time first = d->ModTime(Context());
  // Lets the clock move on, so that the second answer is surely later if it is taken afresh.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const Time second = d->ModTime(Context());
  // Written as "not before" because the two readings may be equal when the clock has not ticked in
  // between.
  EXPECT_FALSE(first.Before(before));
  EXPECT_TRUE(second.After(first));
}

TEST(MimeTest, MimeTypeFromName) {
  struct Case {
    const char* path;
    const char* want;
  };
  // Covers upper-case extensions, names without a usable extension and a name that is nothing but
  // an extension: ".pdf" has its dot at 0 and still counts as one.
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"dir/INDEX.HTML", "text/html; charset=utf-8"},  // lower-case fallback
      {"photo.JPG", "image/jpeg"},
      {"a.png", "image/png"},
      {"data.json", "application/json"},
      {"README", "application/octet-stream"},
      {"file.notaknownextension", "application/octet-stream"},
      {"dir.html/README", "application/octet-stream"},  // the only dot is in a directory name
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {".pdf", "application/pdf"},
  };
  for (const Case& c : cases) EXPECT_EQ(MimeTypeFromName(c.path), c.want) << c.path;
}

TEST(MimeTest, MimeTypeAndDirEntry) {
  const Context ctx;
  // The last argument is the type the object reports for itself. It differs from what ".png" would
  // give, so the checks show which source answered.
  auto own = std::make_shared<FakeObject>("a.png", nullptr, "image/own");
  // An empty answer counts as none, and the extension decides.
  auto empty_own = std::make_shared<FakeObject>("a.png", nullptr, "");
  EXPECT_EQ(MimeType(ctx, *own), "image/own");
  EXPECT_EQ(MimeType(ctx, *empty_own), "image/png");
  EXPECT_EQ(MimeTypeDirEntry(ctx, own), "image/own");
  EXPECT_EQ(MimeTypeDirEntry(ctx, empty_own), "image/png");
  // A directory's extension is not looked at, even when it names a known type.
  EXPECT_EQ(MimeTypeDirEntry(ctx, NewDir("d.png", Time())), "inode/directory");
  EXPECT_EQ(MimeTypeDirEntry(ctx, nullptr), "");
  EXPECT_EQ(MimeTypeDirEntry(ctx, std::make_shared<testing::OddEntry>()), "");
}

}  // namespace
}  // namespace zorvex::fs

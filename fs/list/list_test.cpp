/*
 * Tests directory listing at two levels. The FilterAndSortDir tests pass hand-made entries and
 * callbacks straight to the filtering step, which allows odd paths, duplicates and unknown entry
 * types. The DirSorted tests run the whole path over an in-memory remote with a real filter. Log
 * hook, log level and active filter are program-wide, so LogCapture and FilterScope change them on
 * construction and put them back on destruction; the helpers must live as long as the calls they
 * are meant to affect.
 */
#include "fs/list/list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/filter/filter.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"

namespace zorvex::list {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

const Context ctx;

// Log lines as "LEVEL subject: message", while the test runs at DEBUG.
class LogCapture {
 public:
  // The old level and hook are saved before being replaced, so the destructor can restore both
  // even when an ASSERT leaves the test early. The hook captures this, so the object must stay in
  // place while it is installed.
  LogCapture() {
    saved_level_ = fs::GetConfig()->LogLevel;
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    saved_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      // Log calls may come from several threads, so the hook and lines() share this lock.
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(level.String() + " " + std::string(text));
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

// Puts a filter in force for the test and the default one back afterwards.
class FilterScope {
 public:
  // The current filter is saved in the initialiser, before the body replaces it. If opt does not
  // make a valid filter, the test is marked as failed and the old filter stays in force.
  explicit FilterScope(const filter::Opt& opt) : saved_(filter::ActiveFilter()) {
    auto f = filter::NewFilter(opt);
    EXPECT_TRUE(f.ok());
    if (f.ok()) filter::SetActiveFilter(*f);
  }
  ~FilterScope() { filter::SetActiveFilter(saved_); }

 private:
  std::shared_ptr<filter::Filter> saved_;
};

// Derives from DirEntry directly, so it is neither an object nor a directory and fails both casts
// in filterAndSortDir. Its path lies inside "dir", which rules out the path checks as the cause of
// the error.
class OddEntry : public fs::DirEntry {
 public:
  Time ModTime(const Context&) override { return Time(); }
  std::string Remote() const override { return "dir/odd"; }
  int64_t Size() const override { return 0; }
  std::string String() const override { return "dir/odd"; }
};

// An object that is only a path and a tag (reported as its size).
class Obj : public fs::Object {
 public:
  explicit Obj(std::string remote, int tag = 0) : remote_(std::move(remote)), tag_(tag) {}
  Time ModTime(const Context&) override { return Time(); }
  std::string Remote() const override { return remote_; }
  // The tag makes objects with the same path distinguishable after sorting.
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

// "d path" or "o path" for each entry, in listing order.
std::vector<std::string> Names(const fs::DirEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back((fs::DirEntryType(e) == "object" ? "o " : "d ") + e->Remote());
  return out;
}

// Only files are written; their parent directories appear by themselves, so "dir/sub/x" is enough
// for "dir/sub" to be listed under "dir".
memfs::MemFsPtr RemoteWith(std::initializer_list<std::string> paths) {
  auto f = memfs::New();
  for (const std::string& p : paths) {
    EXPECT_TRUE(f->WriteObject(ctx, p, "data", Time::Unix(1000)).ok()) << p;
  }
  return f;
}

TEST(FilterAndSortDir, DropsEntriesOutsideTheDirectory) {
  struct Case {
    std::string dir;
    std::string entry;
    std::string why;  // empty: kept
  };
  // The checks run in order against the prefix, which is dir plus a slash, or empty for the root.
  // "dir" lacks the prefix "dir/" and is "too short"; "dir/" equals it and is "same as directory";
  // "dir/a/b" leaves "a/b", whose slash makes it "contains subdir".
  const Case cases[] = {
      {"dir", "dir/a", ""},
      {"dir", "dir/", "same as directory"},
      {"dir", "dirx/a", "too short"},
      {"dir", "dir", "too short"},
      {"dir", "other", "too short"},
      {"dir", "dir/a/b", "contains subdir"},
      {"", "a", ""},
      {"", "", "same as directory"},
      {"", "a/b", "contains subdir"},
      {"a/b", "a/b/c", ""},
      {"a/b", "a/bc", "too short"},
  };
  for (const Case& c : cases) {
    for (bool as_dir : {false, true}) {
      SCOPED_TRACE("dir \"" + c.dir + "\", entry \"" + c.entry + (as_dir ? "\" (directory)" : "\" (object)"));
      LogCapture logs;
      fs::DirEntries entries;
      if (as_dir) {
        entries.push_back(fs::NewDir(c.entry, Time()));
      } else {
        entries.push_back(std::make_shared<Obj>(c.entry));
      }
      // Whatever the filter says, with or without include-all.
      for (bool include_all : {true, false}) {
        // The call edits its list in place, so each pass needs its own copy.
        fs::DirEntries copy = entries;
        ASSERT_FALSE(filterAndSortDir(ctx, copy, include_all, c.dir, [](fs::Object&) { return true; },
                                      [](std::string_view) -> Result<bool> { return true; }));
        if (c.why.empty()) {
          EXPECT_THAT(Names(copy), ElementsAre((as_dir ? "d " : "o ") + c.entry));
        } else {
          EXPECT_THAT(copy, IsEmpty());
        }
      }
      if (c.why.empty()) {
        EXPECT_THAT(logs.lines(), IsEmpty());
      } else {
        const std::string line = "ERROR " + c.entry + ": Entry doesn't belong in directory " + gofmt::Quote(c.dir) +
                                 " (" + c.why + ") - ignoring";
        // The line is expected twice, once for each include_all value: the path checks do not
        // depend on the flag.
        EXPECT_THAT(logs.lines(), ElementsAre(line, line));
      }
    }
  }
}

TEST(FilterAndSortDir, FiltersAndSortsStably) {
  LogCapture logs;
  // Four entries share the path "d/b": three objects tagged 1, 2 and 3, and a directory listed
  // between the first two.
  fs::DirEntries entries{std::make_shared<Obj>("d/b", 1), std::make_shared<Obj>("d/skip.tmp"),
                         fs::NewDir("d/b", Time()),       std::make_shared<Obj>("d/a"),
                         std::make_shared<Obj>("d/b", 2), fs::NewDir("d/hidden", Time()),
                         std::make_shared<Obj>("d/b", 3)};
  std::vector<std::string> asked_dirs;
  auto keep_object = [](fs::Object& o) { return !o.Remote().ends_with(".tmp"); };
  auto keep_dir = [&](std::string_view dir) -> Result<bool> {
    asked_dirs.emplace_back(dir);
    return dir != "d/hidden";
  };

  fs::DirEntries filtered = entries;
  ASSERT_FALSE(filterAndSortDir(ctx, filtered, false, "d", keep_object, keep_dir));
  std::vector<std::string> got;
  for (const auto& e : filtered) got.push_back(fs::DirEntryType(e)[0] + e->Remote() + std::to_string(e->Size()));
  // Each text is type letter, path and size, so "od/b1" is the object d/b with tag 1, and -1 is
  // the size a directory reports. The directory d/b moves ahead of the objects of the same path,
  // which keep their listing order 1, 2, 3.
  EXPECT_THAT(got, ElementsAre("od/a0", "dd/b-1", "od/b1", "od/b2", "od/b3"));
  // Directories are asked about in listing order, before sorting, and objects never reach this
  // test.
  EXPECT_THAT(asked_dirs, ElementsAre("d/b", "d/hidden"));
  EXPECT_THAT(logs.lines(), ElementsAre("DEBUG d/skip.tmp: Excluded", "DEBUG d/hidden: Excluded"));

  // Include-all asks neither test.
  ASSERT_FALSE(filterAndSortDir(ctx, entries, true, "d", nullptr, nullptr));
  // All seven stay, the .tmp object and d/hidden included. Calling an empty std::function would
  // throw, so this also shows that neither test was used.
  EXPECT_EQ(entries.size(), 7u);
}

TEST(FilterAndSortDir, Errors) {
  // An entry of an unknown kind.
  fs::DirEntries entries{std::make_shared<Obj>("dir/a"), std::make_shared<OddEntry>()};
  Error err = filterAndSortDir(ctx, entries, true, "dir", nullptr, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "unknown object type zorvex::list::(anonymous namespace)::OddEntry");
  // "dir/a" had already been accepted when the odd entry was met, yet it is cleared as well: an
  // error never leaves a partial list.
  EXPECT_THAT(entries, IsEmpty());

  // A failing directory decision.
  const Error boom = errors::New("boom");
  entries = fs::DirEntries{fs::NewDir("dir/a", Time())};
  err = filterAndSortDir(ctx, entries, false, "dir", nullptr, [&](std::string_view) -> Result<bool> { return boom; });
  EXPECT_EQ(err, boom);
  EXPECT_THAT(entries, IsEmpty());
}

TEST(DirSorted, ListsFiltersAndSorts) {
  auto f = RemoteWith({"top.txt", "dir/b.txt", "dir/a.tmp", "dir/sub/x", "dir/keep/y", "dir/c.txt"});
  filter::Opt opt;
  opt.ExcludeRule = {"*.tmp", "sub/"};
  FilterScope scope(opt);

  auto got = DirSorted(ctx, f, false, "dir");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Of the five direct children, the rules remove a.tmp and sub. The files x and y lie one level
  // deeper and appear only through their directories.
  EXPECT_THAT(Names(*got), ElementsAre("o dir/b.txt", "o dir/c.txt", "d dir/keep"));

  got = DirSorted(ctx, f, true, "dir");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(Names(*got), ElementsAre("o dir/a.tmp", "o dir/b.txt", "o dir/c.txt", "d dir/keep", "d dir/sub"));

  got = DirSorted(ctx, f, false, "");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(Names(*got), ElementsAre("d dir", "o top.txt"));
}

TEST(DirSorted, ExcludeFileMarkerEmptiesTheListing) {
  auto f = RemoteWith({"dir/.ignore", "dir/a", "dir/sub/b", "other/c", "other/marked/.ignore"});
  filter::Opt opt;
  opt.ExcludeFile = ".ignore";
  FilterScope scope(opt);
  LogCapture logs;

  auto got = DirSorted(ctx, f, false, "dir");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, IsEmpty());
  // The marker ends the call before single entries are looked at, so one line on the directory is
  // all that is logged.
  EXPECT_THAT(logs.lines(), ElementsAre("DEBUG dir: Excluded"));

  got = DirSorted(ctx, f, true, "dir");
  ASSERT_TRUE(got.ok());
  // With include_all the marker is listed like an ordinary object.
  EXPECT_THAT(Names(*got), ElementsAre("o dir/.ignore", "o dir/a", "d dir/sub"));

  // A sub-directory holding the marker is left out of its parent's listing.
  got = DirSorted(ctx, f, false, "other");
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(Names(*got), ElementsAre("o other/c"));
}

TEST(DirSorted, Errors) {
  auto f = RemoteWith({"dir/a", "dir/sub/b"});
  auto got = DirSorted(ctx, f, false, "missing");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), fs::ErrorDirNotFound());

  const Error boom = errors::New("boom");
  f->InjectError(memfs::Op::kList, boom);
  got = DirSorted(ctx, f, false, "dir");
  ASSERT_FALSE(got.ok());
  // The error must arrive as the same value, not wrapped or reworded.
  EXPECT_EQ(got.error(), boom);

  // Looking for the marker in a sub-directory fails.
  filter::Opt opt;
  // With an exclude file set, deciding about dir/sub involves looking for the marker in it, which
  // is where the injected failure strikes.
  opt.ExcludeFile = ".ignore";
  FilterScope scope(opt);
  f->InjectError(memfs::Op::kNewObject, boom);
  got = DirSorted(ctx, f, false, "dir");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), boom);
}

}  // namespace
}  // namespace zorvex::list

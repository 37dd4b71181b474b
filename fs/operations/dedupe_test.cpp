/*
 * Runs deduplication against in-memory remotes that allow several files of one path, then compares
 * what is left with the expected copies. Most tests store copies with Dup, run Deduplicate in one
 * mode and check three things: the surviving contents, the log lines caught by the sandbox and,
 * where it matters, the returned error. Interactive runs take their answers from a scripted queue
 * put in place of the terminal reader. Faults are injected into the remote to show which failures
 * stop a run and which only skip one object. Two tests call the internal steps directly, with
 * objects or directory groups they build themselves.
 */
#include "fs/operations/dedupe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "fs/config/config.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/object/object.h"
#include "fs/operations/test_helpers.h"

namespace zorvex::operations {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// path → contents of every copy, in the order made.
using Copies = std::map<std::string, std::vector<std::string>>;

// A path gets an entry only when a file is found under it, so comparing the whole map also catches
// files that should have gone and names that should not have appeared.
Copies Contents(const memfs::MemFsPtr& f) {
  Copies out;
  for (const auto& e : f->Files()) out[e.path].push_back(e.content);
  return out;
}

// Stores another copy under remote, whatever is there already.
void Dup(const memfs::MemFsPtr& f, const std::string& remote, const std::string& content, Time t = testing::kT1) {
  // The reader and the declared size both come from content, so the two agree. An ASSERT in this
  // helper leaves only the helper: the calling test carries on after the failure is recorded.
  io::StringReader in(content);
  auto info = object::NewStaticObjectInfo(remote, t, static_cast<int64_t>(content.size()), true, std::nullopt, f);
  auto o = f->PutUnchecked(Context(), in, info, {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
}

// Answers the questions of the interactive mode from a list; an unexpected question fails.
class Answers {
 public:
  // The installed reader holds a pointer to this object, so the object must stay where it is and
  // outlive every question. The reader it replaces is kept, and the destructor puts it back even
  // when an ASSERT ends the test early.
  explicit Answers(std::deque<std::string> answers) : answers_(std::move(answers)) {
    saved_ = config::SetReadLine([this] {
      if (answers_.empty()) {
        // ADD_FAILURE records the failure without leaving the function, so a value must still be
        // returned. At the menu "s" means skip, which ends the dialog instead of asking for ever.
        ADD_FAILURE() << "unexpected question";
        return std::string("s");
      }
      std::string a = answers_.front();
      answers_.pop_front();
      return a;
    });
  }
  ~Answers() { config::SetReadLine(saved_); }
  // Zero after a run proves that every scripted answer was really asked for; the reader itself
  // catches the opposite case, one question too many.
  size_t left() const { return answers_.size(); }

 private:
  std::deque<std::string> answers_;
  config::ReadLineFunc saved_;
};

// GoogleTest builds a new fixture for each test, so no copies or log lines carry over. The sandbox
// is declared first and is therefore built before the remote and destroyed after it.
class DedupeTest : public ::testing::Test {
 protected:
  testing::Sandbox sandbox_;
  memfs::MemFsPtr f_ = memfs::New({.name = "mem", .duplicate_files = true});
};

TEST(DeduplicateModeTest, NamesAndParsing) {
  const std::vector<std::string> names = {"interactive", "skip", "first", "newest", "oldest", "rename", "largest"};
  // The index doubles as the numeric value of the mode, so the list must follow the order of the
  // enum: names[5] is "rename" because Rename is 5.
  for (int i = 0; i < static_cast<int>(names.size()); i++) {
    EXPECT_EQ(DeduplicateMode(i).String(), names[i]);
    DeduplicateMode m;
    std::string upper = names[i];
    // The inner cast is needed because toupper is undefined for a negative char value.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_FALSE(m.Set(upper)) << upper;
    EXPECT_EQ(m.value(), i);
  }
  // The values end at Largest = 6, so 7 is the first number without a name.
  EXPECT_EQ(DeduplicateMode(7).String(), "unknown");
  EXPECT_EQ(DeduplicateMode().String(), "interactive");
  DeduplicateMode m = DeduplicateMode::Rename;
  // The mode starts as Rename rather than the default, so a failed Set that reset it to
  // Interactive would be noticed.
  Error err = m.Set("latest");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), R"(Unknown mode for dedupe "latest".)");
  EXPECT_EQ(m, DeduplicateMode::Rename);
  EXPECT_EQ(m.Type(), "string");
}

TEST_F(DedupeTest, IdenticalCopiesGoWithoutAsking) {
  Dup(f_, "a", "same");
  Dup(f_, "a", "same");
  Dup(f_, "a", "same");
  Dup(f_, "single", "x");
  // An empty list makes any question a failure: once the hash pass has cut "a" from three copies
  // to one, nothing is left to ask about. "single" has one copy from the start and must stay
  // untouched.
  Answers none({});
  ASSERT_FALSE(Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::Interactive));
  EXPECT_EQ(Contents(f_), (Copies{{"a", {"same"}}, {"single", {"x"}}}));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelInfo, "mem:: Looking for duplicates using interactive mode."));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, "a: Found 3 duplicates - deleting identical copies"));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice,
                              R"(a: Deleting 2/3 identical duplicates (MD5 "51037a4a37730f52c8732586d3aaa316"))"))
      << sandbox_.Dump();
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, "a: All duplicates removed"));
  // Three copies less the one kept make two deletions, counted in the sandbox's statistics group.
  EXPECT_EQ(sandbox_.stats()->GetDeletes(), 2);
}

// The copies of one case all differ in content, so the hash pass removes none and the mode alone
// decides. For Newest and Oldest the wanted copy stands second, so a mode that simply kept the
// first would fail. Largest has sizes 10, 30 and 30: the tie goes to the earlier copy, the one of
// "a" characters.
TEST_F(DedupeTest, KeepingModes) {
  struct Case {
    DeduplicateMode mode;
    std::vector<std::pair<std::string, Time>> copies;
    std::vector<std::string> want;
  } cases[] = {
      {DeduplicateMode::Skip, {{"1", testing::kT1}, {"22", testing::kT2}}, {"1", "22"}},
      {DeduplicateMode::First, {{"1", testing::kT2}, {"22", testing::kT1}, {"333", testing::kT1}}, {"1"}},
      {DeduplicateMode::Newest, {{"1", testing::kT1}, {"22", testing::kT2}, {"333", testing::kT1}}, {"22"}},
      {DeduplicateMode::Oldest, {{"1", testing::kT2}, {"22", testing::kT1}, {"333", testing::kT2}}, {"22"}},
      // The first of the largest size stays.
      {DeduplicateMode::Largest, {{"0123456789", testing::kT1}, {std::string(30, 'a'), testing::kT1},
                                  {std::string(30, 'b'), testing::kT1}}, {std::string(30, 'a')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode.String());
    auto f = memfs::New({.name = "mem", .duplicate_files = true});
    for (const auto& [content, t] : c.copies) Dup(f, "dir/f", content, t);
    ASSERT_FALSE(Deduplicate(sandbox_.ctx(), f, c.mode));
    EXPECT_EQ(Contents(f), (Copies{{"dir/f", c.want}}));
    // Skip deletes nothing, so the summary line is expected of the other modes only. With three
    // copies it reads "Deleted 2 extra copies".
    if (c.mode != DeduplicateMode::Skip) {
      EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice,
                                  gofmt::Sprintf("dir/f: Deleted %d extra copies", c.copies.size() - 1)));
    }
  }
}

// With an empty hash set, equal contents cannot be recognised as identical, so both copies reach
// the Newest mode. Their contents match, and only the modification time shows which one survived.
TEST_F(DedupeTest, WithoutHashesEveryCopyGoesToTheMode) {
  auto f = memfs::New({.name = "mem", .hashes = hash::Set(), .duplicate_files = true});
  Dup(f, "a", "same", testing::kT1);
  Dup(f, "a", "same", testing::kT2);
  ASSERT_FALSE(Deduplicate(sandbox_.ctx(), f, DeduplicateMode::Newest));
  EXPECT_FALSE(sandbox_.Logged(fs::LogLevelNotice, "identical duplicates"));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, "a: Deleted 1 extra copies"));
  auto files = f->Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].mod_time, testing::kT2);
}

TEST_F(DedupeTest, DeleteIdenticalKeepsCopiesWithoutUsableHash) {
  Dup(f_, "a", "one");
  Dup(f_, "a", "one");
  Dup(f_, "a", "two");
  auto listed = f_->List(sandbox_.ctx(), "");
  ASSERT_TRUE(listed.ok());
  std::vector<fs::ObjectPtr> objs;
  // The steps below rely on list order matching the order of creation: objs[0] and objs[1] hold
  // "one", objs[2] holds "two".
  listed->ForObject([&](const fs::ObjectPtr& o) { objs.push_back(o); });
  ASSERT_EQ(objs.size(), 3u);
  // The last copy cannot give its hash: it is kept, listed first.
  auto failing = std::make_shared<testing::TestObject>(objs[2]);
  failing->hash = [](hash::Type) -> Result<std::string> { return errors::New("no hash today"); };
  objs[2] = failing;
  // The wrapper has no usable hash and comes back first. The two "one" copies share a hash, so
  // objs[0] is kept as its representative and objs[1] is deleted, which leaves two entries.
  std::vector<fs::ObjectPtr> left = dedupeDeleteIdentical(sandbox_.ctx(), hash::MD5, "a", objs);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0], failing);
  EXPECT_EQ(left[1], objs[0]);
  EXPECT_EQ(Contents(f_), (Copies{{"a", {"one", "two"}}}));
}

// Copy i starts its search at number i+1. For photo.jpg, copy 0 finds 1 taken and gets 2; copy 1
// starts at 2, just used, and gets 3; copy 2 starts at 3 and gets 4. The other paths test the
// split into base and extension: ".profile" counts as all extension, giving "-1.profile", while
// the dot in "dir.d" belongs to the directory and must not split the name.
TEST_F(DedupeTest, RenameGivesEveryCopyAFreeName) {
  Dup(f_, "dir/photo.jpg", "1");
  Dup(f_, "dir/photo.jpg", "22");
  Dup(f_, "dir/photo.jpg", "333");
  Dup(f_, "dir/photo-1.jpg", "taken");
  Dup(f_, "dir/noext", "1");
  Dup(f_, "dir/noext", "22");
  Dup(f_, "dir/.profile", "1");
  Dup(f_, "dir/.profile", "22");
  Dup(f_, "dir.d/file", "1");
  Dup(f_, "dir.d/file", "22");
  ASSERT_FALSE(Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::Rename));
  EXPECT_EQ(Contents(f_), (Copies{{"dir/photo-1.jpg", {"taken"}},
                                  {"dir/photo-2.jpg", {"1"}},
                                  {"dir/photo-3.jpg", {"22"}},
                                  {"dir/photo-4.jpg", {"333"}},
                                  {"dir/noext-1", {"1"}},
                                  {"dir/noext-2", {"22"}},
                                  {"dir/-1.profile", {"1"}},
                                  {"dir/-2.profile", {"22"}},
                                  {"dir.d/file-1", {"1"}},
                                  {"dir.d/file-2", {"22"}}}))
      << sandbox_.Dump();
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelInfo, "dir/photo-2.jpg: renamed from: dir/photo.jpg"));
}

TEST_F(DedupeTest, RenameFailures) {
  // A look-up that fails leaves that copy alone; the others are renamed.
  Dup(f_, "f", "1");
  Dup(f_, "f", "22");
  // Only the look-up of "f-1" fails, which is the first name copy 0 tries. Copy 1 starts at "f-2"
  // and never asks for it, so one copy stays as "f" and the other moves.
  f_->SetHook([](memfs::Op op, const std::string& path) -> Error {
    if (op == memfs::Op::kNewObject && path == "f-1") return errors::New("lookup broke");
    return Error();
  });
  ASSERT_FALSE(Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::Rename));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelError, "f: Failed to check for existing object: lookup broke"));
  EXPECT_EQ(Contents(f_), (Copies{{"f", {"1"}}, {"f-2", {"22"}}}));
  f_->ClearFaults();

  // A failed move is counted and logged.
  Dup(f_, "g", "1");
  Dup(f_, "g", "22");
  f_->InjectError(memfs::Op::kMove, errors::New("no moving"), -1);
  // The counter already holds the look-up failure from above, so the check is made relative to it:
  // at least two more, one for each copy of "g". By now "f" has a single copy and is not renamed
  // again.
  const int before = sandbox_.counted();
  ASSERT_FALSE(Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::Rename));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelError, "g: Failed to rename: no moving"));
  EXPECT_GE(sandbox_.counted(), before + 2);
  f_->ClearFaults();

  // A remote without server-side Move cannot rename at all.
  auto f = memfs::New({.name = "mem", .duplicate_files = true, .move = false});
  Dup(f, "h", "1");
  Dup(f, "h", "22");
  // Unlike the single failures above, this one is returned. The message names the remote, so the
  // test looks for the cause with errors::Is, and both copies must still carry their old name.
  Error err = Deduplicate(sandbox_.ctx(), f, DeduplicateMode::Rename);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Fs mem: doesn't support Move");
  EXPECT_TRUE(errors::Is(err, ErrorDedupeCantMove()));
  EXPECT_EQ(Contents(f), (Copies{{"h", {"1", "22"}}}));
}

TEST_F(DedupeTest, RenameGivesUpAfterAHundredNames) {
  Dup(f_, "f", "1");
  Dup(f_, "f", "22");
  // Each filler is the only copy of its path, so none is a duplicate itself, although all share
  // the same content: grouping is by path, not by content.
  for (int n = 1; n <= 100; n++) Dup(f_, gofmt::Sprintf("f-%d", n), "taken");
  ASSERT_FALSE(Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::Rename));
  // The first copy tries 1 to 100, all taken; the second tries 2 to 101 and gets 101.
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelError, "f: Could not find an available new name"));
  auto c = Contents(f_);
  // The copy that found no name keeps the old one; nothing is deleted for want of a free name.
  EXPECT_EQ(c["f"], (std::vector<std::string>{"1"}));
  EXPECT_EQ(c["f-101"], (std::vector<std::string>{"22"}));
}

TEST_F(DedupeTest, DryRunChangesNothing) {
  fs::EditConfig()->DryRun = true;
  Dup(f_, "a", "same");
  Dup(f_, "a", "same");
  Dup(f_, "b", "1");
  Dup(f_, "b", "22");
  const Copies before = Contents(f_);
  ASSERT_FALSE(Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::First));
  // The first run must have left both copies of "b", or this one would have nothing to rename. The
  // names logged still differ although "b-1" is never created, because the second copy starts its
  // search at 2.
  ASSERT_FALSE(Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::Rename));
  EXPECT_EQ(Contents(f_), before);
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, R"(b: Not renaming to "b-1" as --dry-run)"));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, R"(b: Not renaming to "b-2" as --dry-run)"));
  // The call counts show that no move or removal even reached the remote, which equal contents
  // alone would not prove.
  EXPECT_EQ(f_->Calls(memfs::Op::kMove) + f_->Calls(memfs::Op::kRemove), 0);
}

TEST_F(DedupeTest, InteractiveKeepOne) {
  Dup(f_, "dup", "aaa", testing::kT1);
  Dup(f_, "dup", "bbbb", testing::kT2);
  // "x" is refused, "K" is accepted as "k", 3 is refused because there are two copies, and 2 keeps
  // the second. Numbers shown to the user start at 1, so 2 means index 1.
  Answers answers({"x", "K", "3", "2"});  // a bad letter and a number out of range are asked again
  ::testing::internal::CaptureStdout();
  Error err = Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::Interactive);
  // The output is taken back before the first ASSERT, which could otherwise leave the test with
  // standard output still captured.
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err);
  EXPECT_EQ(answers.left(), 0u);
  EXPECT_EQ(Contents(f_), (Copies{{"dup", {"bbbb"}}}));
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelNotice, "dup: Deleted 1 extra copies"));
  EXPECT_NE(out.find("dup: 2 duplicates remain\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  1:            3 bytes, "), std::string::npos) << out;
  // This hash is the MD5 of "aaa", so the line belongs to the first copy. Of the time, only the
  // nine-digit fraction is matched.
  EXPECT_NE(out.find(".000000000, MD5 47bce5c74f589f4867dbd57e9ca9f808\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  2:            4 bytes, "), std::string::npos) << out;
  EXPECT_NE(out.find("s) Skip and do nothing\n"), std::string::npos) << out;
  EXPECT_NE(out.find("k) Keep just one (choose which in next step)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("r) Rename all to be different (by changing file.jpg to file-1.jpg)\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("s/k/r> "), std::string::npos) << out;
}

TEST_F(DedupeTest, InteractiveSkipAndRename) {
  Dup(f_, "a", "1");
  Dup(f_, "a", "22");
  Dup(f_, "b", "1");
  Dup(f_, "b", "22");
  // The answers are matched to paths purely by order, so this also depends on paths being handled
  // in byte order: "s" goes to "a" and "r" to "b".
  Answers answers({"s", "r"});  // paths come in order: a is skipped, b renamed
  ::testing::internal::CaptureStdout();
  Error err = Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::Interactive);
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(err);
  EXPECT_EQ(Contents(f_), (Copies{{"a", {"1", "22"}}, {"b-1", {"1"}}, {"b-2", {"22"}}}));
}

TEST_F(DedupeTest, MergeDuplicateDirs) {
  std::vector<std::vector<fs::DirectoryPtr>> groups = {
      {fs::NewDir("x", testing::kT1), fs::NewDir("x", testing::kT1)},
      {fs::NewDir("y/z", testing::kT1), fs::NewDir("y/z", testing::kT1), fs::NewDir("y/z", testing::kT1)},
  };
  auto f = memfs::New({.name = "mem"});
  // The remote offers no MergeDirs yet, and that is the error reported first. The features are
  // then added one at a time to reach each later stage.
  Error err = dedupeMergeDuplicateDirs(sandbox_.ctx(), f, groups);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mem:: can't merge directories");

  std::vector<size_t> merged;
  f->Features()->MergeDirs = [&](const Context&, const std::vector<fs::DirectoryPtr>& dirs) -> Error {
    merged.push_back(dirs.size());
    return Error();
  };
  err = dedupeMergeDuplicateDirs(sandbox_.ctx(), f, groups);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mem:: can't flush dir cache");
  // The lack of DirCacheFlush is found before the first merge, so a run that could not flush the
  // cache leaves the directories alone.
  EXPECT_TRUE(merged.empty());

  int flushes = 0;
  f->Features()->DirCacheFlush = [&] { flushes++; };
  ASSERT_FALSE(dedupeMergeDuplicateDirs(sandbox_.ctx(), f, groups));
  // One MergeDirs call per group, in the order given and with all its directories, then a single
  // flush for the whole run.
  EXPECT_THAT(merged, ElementsAre(2u, 3u));
  EXPECT_EQ(flushes, 1);
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelInfo, "x: Merging contents of duplicate directories"));

  fs::EditConfig()->DryRun = true;
  ASSERT_FALSE(dedupeMergeDuplicateDirs(sandbox_.ctx(), f, groups));
  // Still the two merges of the earlier run: under --dry-run the callback is not called.
  EXPECT_EQ(merged.size(), 2u);
  EXPECT_TRUE(sandbox_.Logged(fs::LogLevelInfo, "y/z: NOT Merging contents of duplicate directories as --dry-run"));
  // Dry run has to be off again, or the failing MergeDirs below would never be called and no error
  // would come back.
  fs::EditConfig()->DryRun = false;

  f->Features()->MergeDirs = [](const Context&, const std::vector<fs::DirectoryPtr>&) -> Error {
    return errors::New("merge broke");
  };
  err = dedupeMergeDuplicateDirs(sandbox_.ctx(), f, groups);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "merge duplicate dirs: merge broke");

  // Without duplicate directories the features are never needed.
  auto plain = memfs::New({.name = "mem", .duplicate_files = true});
  Dup(plain, "d/a", "1");
  ASSERT_FALSE(Deduplicate(sandbox_.ctx(), plain, DeduplicateMode::First));
  auto found = dedupeFindDuplicateDirs(sandbox_.ctx(), plain);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
}

TEST_F(DedupeTest, ListingErrorStopsBeforeDeleting) {
  Dup(f_, "a", "1");
  Dup(f_, "a", "22");
  // Both ways of listing are made to fail, so the error appears whichever one the walk uses. It
  // comes from the search for duplicate directories, the first step, and First therefore never
  // gets to cut "a" down to one copy.
  f_->InjectError(memfs::Op::kListR, errors::New("list broke"), -1);
  f_->InjectError(memfs::Op::kList, errors::New("list broke"), -1);
  Error err = Deduplicate(sandbox_.ctx(), f_, DeduplicateMode::First);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "find duplicate dirs: list broke");
  EXPECT_EQ(Contents(f_), (Copies{{"a", {"1", "22"}}}));
}

}  // namespace
}  // namespace zorvex::operations

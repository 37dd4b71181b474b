/*
 * Checks how filter options become a list of file rules and a list of directory rules, and how
 * Include then decides on a path, size and modification time. Many tests fill an Opt, pass it
 * through Build to NewFilter, and compare the rule texts or the answers given for sample paths.
 * Others drive a bare Filter through AddRule, Add, AddFile and Clear, or feed it small files
 * written by TempDir. The log printer, log level, dump flags and active filter are process-wide,
 * so the tests that change them put the old values back for the tests that follow.
 */
#include "fs/filter/filter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fs/config_info.h"
#include "fs/log.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::filter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Renders the rules in list order, each as its sign, a blank and the translated regular
// expression, so a comparison pins the order as well as the content.
std::vector<std::string> Texts(const rules& rs) {
  std::vector<std::string> out;
  for (const rule& r : rs.list()) out.push_back(r.String());
  return out;
}

// A failed build is recorded as a non-fatal failure, and the caller gets an empty Filter, so it
// can go on dereferencing the result. The error is read only when the expectation fails, because
// gtest evaluates the streamed message only then.
std::shared_ptr<Filter> Build(const Opt& opt) {
  auto f = NewFilter(opt);
  EXPECT_TRUE(f.ok()) << f.error().Message();
  return f.ok() ? *f : std::make_shared<Filter>();
}

// A temporary directory for rule files, removed afterwards.
class TempDir : public testutil::TempDir {
 public:
  TempDir() : testutil::TempDir("filter-test") {}
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = *this / name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before its path is returned. Binary mode keeps line endings such as "\r\n"
    // exactly as given.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
};

// A fixed modification time for tests where age plays no part. It is a real time, unlike Time():
// used as a bound, it makes a filter active.
const Time kEpoch = Time::Unix(0);

TEST(Filter, NoOptionsPassesEverything) {
  auto f = Build(DefaultFilterOpt);
  EXPECT_TRUE(f->InActive());
  EXPECT_FALSE(f->HaveFilesFrom());
  EXPECT_EQ(f->Files(), nullptr);
  EXPECT_TRUE(f->Include("any/path.txt", 0, kEpoch));
  // With no limits set, an unknown size (-1) and an unset time pass as well.
  EXPECT_TRUE(f->Include("x", -1, Time()));
  EXPECT_FALSE(f->UsesDirectoryFilters());
  // Both headings are printed even when the lists are empty, and the text has no final line break.
  EXPECT_EQ(f->DumpFilters(), "--- File filter rules ---\n--- Directory filter rules ---");
  auto g = NewFilter();
  ASSERT_TRUE(g.ok());
  EXPECT_TRUE((*g)->InActive());
}

TEST(Filter, IncludeGlobIsExclusive) {
  Opt opt;
  opt.IncludeRule = {"*.jpg"};
  auto f = Build(opt);
  // One include glob closes both lists with an exclude of everything. The glob has no slash, so a
  // match may lie at any depth, and the derived directory rule is "+ ^.*$".
  EXPECT_EQ(f->DumpFilters(),
            "--- File filter rules ---\n"
            "+ (^|/)[^/]*\\.jpg$\n"
            "- ^.*$\n"
            "--- Directory filter rules ---\n"
            "+ ^.*$\n"
            "- ^.*$");
  EXPECT_FALSE(f->InActive());
  EXPECT_TRUE(f->Include("a.jpg", 1, kEpoch));
  EXPECT_TRUE(f->Include("deep/dir/a.jpg", 1, kEpoch));
  EXPECT_FALSE(f->Include("a.png", 1, kEpoch));
  // Every directory may hold a match, so the directory rules cannot exclude anything.
  EXPECT_TRUE(f->dirRules().include("any/dir/"));
  // The directory list is not empty here, yet the answer is false, because its first rule already
  // admits every directory.
  EXPECT_FALSE(f->UsesDirectoryFilters());
  // Names that are not valid UTF-8 still fall to the final exclude.
  EXPECT_FALSE(f->Include("\xFF.png", 1, kEpoch));
  EXPECT_TRUE(f->Include("\xFF.jpg", 1, kEpoch));
}

TEST(Filter, IncludeDirectoryTree) {
  Opt opt;
  opt.IncludeRule = {"/dir/**"};
  auto f = Build(opt);
  EXPECT_THAT(Texts(f->fileRules()), ElementsAre("+ ^dir/.*$", "- ^.*$"));
  // The leading slash anchors the glob at the root. "dir/sub/deeper/" matches the first rule and
  // "dir/" the second, while "other/dir/" matches none of the includes and falls to the final
  // exclude.
  EXPECT_THAT(Texts(f->dirRules()), ElementsAre("+ ^dir/.*/$", "+ ^dir/$", "+ ^dir/.*$", "- ^.*$"));
  EXPECT_TRUE(f->UsesDirectoryFilters());
  EXPECT_TRUE(f->dirRules().include("dir/"));
  EXPECT_TRUE(f->dirRules().include("dir/sub/deeper/"));
  EXPECT_FALSE(f->dirRules().include("other/"));
  EXPECT_FALSE(f->dirRules().include("other/dir/"));
  EXPECT_TRUE(f->Include("dir/a/b.txt", 1, kEpoch));
  EXPECT_FALSE(f->Include("other/dir/b.txt", 1, kEpoch));
}

TEST(Filter, RuleKinds) {
  // One set of include and exclude globs with the exact texts expected in both lists; an empty
  // list means that no rule of that kind may be derived.
  struct Case {
    std::vector<std::string> include, exclude;
    std::vector<std::string> file_rules, dir_rules;
  };
  const Case cases[] = {
      // A directory glob makes only a directory rule: no object passes the final exclude.
      {{"dir/"}, {}, {"- ^.*$"}, {"+ (^|/)dir/$", "- ^.*$"}},
      // Excluding "*" also stops every directory from being entered.
      {{}, {"*"}, {"- (^|/)[^/]*$"}, {"- ^.*$"}},
      // Other exclude globs derive no directory rules.
      {{}, {"*.bak"}, {"- (^|/)[^/]*\\.bak$"}, {}},
      {{}, {"tmp/"}, {}, {"- (^|/)tmp/$"}},
      {{}, {"/a/**"}, {"- ^a/.*$"}, {"- ^a/.*$"}},
      {{"a/b/*.txt"}, {}, {"+ (^|/)a/b/[^/]*\\.txt$", "- ^.*$"}, {"+ (^|/)a/b/$", "+ (^|/)a/$", "- ^.*$"}},
  };
  for (const Case& c : cases) {
    Opt opt;
    opt.IncludeRule = c.include;
    opt.ExcludeRule = c.exclude;
    auto f = Build(opt);
    // The cases share the same expectations, so the globs are added to the failure message to tell
    // which case failed.
    std::string tag = ::testing::PrintToString(c.include) + ::testing::PrintToString(c.exclude);
    EXPECT_EQ(Texts(f->fileRules()), c.file_rules) << tag;
    EXPECT_EQ(Texts(f->dirRules()), c.dir_rules) << tag;
  }

  Opt opt;
  opt.IncludeRule = {"dir/"};
  // The directory rule lets dir/ be entered, but the file list holds nothing except the final
  // exclude, so a file inside is still refused.
  EXPECT_FALSE(Build(opt)->Include("dir/file", 1, kEpoch));
  opt = Opt();
  opt.ExcludeRule = {"*"};
  auto f = Build(opt);
  EXPECT_FALSE(f->Include("file", 1, kEpoch));
  EXPECT_FALSE(f->Include("a/file", 1, kEpoch));
  EXPECT_FALSE(f->dirRules().include("a/"));
  EXPECT_TRUE(f->UsesDirectoryFilters());
}

TEST(Filter, FirstMatchingRuleDecides) {
  Opt opt;
  opt.IncludeRule = {"*.jpg"};
  opt.ExcludeRule = {"secret*"};
  auto f = Build(opt);
  // Include rules come before exclude rules.
  EXPECT_TRUE(f->Include("secret.jpg", 1, kEpoch));
  // This name misses "*.jpg" and reaches the exclude rule; the final exclude would refuse it in
  // any case.
  EXPECT_FALSE(f->Include("secret.txt", 1, kEpoch));

  opt = Opt();
  // The same globs in the opposite order give the opposite answer for "secret.jpg": "- secret*" is
  // now tried before "+ *.jpg".
  opt.FilterRule = {"- secret*", "+ *.jpg", "- *"};
  f = Build(opt);
  EXPECT_FALSE(f->Include("secret.jpg", 1, kEpoch));
  EXPECT_TRUE(f->Include("a/b.jpg", 1, kEpoch));
  EXPECT_FALSE(f->Include("b.txt", 1, kEpoch));
  // With no matching rule an object is included.
  opt.FilterRule = {"- *.bak"};
  EXPECT_TRUE(Build(opt)->Include("b.txt", 1, kEpoch));
}

// Long lists are matched in one pass over all the rules; the first matching rule must still decide,
// exactly as trying them in order does, also for names that are not valid UTF-8 (the last two
// cases) and in copies.
TEST(Filter, LongRuleListsDecideAsTheFirstMatchingRule) {
  Opt opt;
  for (int i = 0; i < 50; i++) opt.FilterRule.push_back("- /unused" + std::to_string(i) + "/**");
  opt.FilterRule.insert(opt.FilterRule.end(), {"- secret*", "+ *.jpg", "- **/tmp/**", "+ **/tmp/keep", "- *"});
  auto f = Build(opt);
  const std::pair<const char*, bool> cases[] = {
      {"secret.jpg", false}, {"a/b.jpg", true},       {"b.txt", false},  {"x/tmp/keep", false},
      {"unused3/a.jpg", false}, {"unused3", false}, {"deep/unused3/a.jpg", true}, {"caf\xC3.jpg", true},
      {"\xFF\xFE.jpg", true},
  };
  // The copy is taken before either filter has matched a path, and is then asked the same
  // questions as the original.
  Filter copy = *f;
  for (const auto& [path, want] : cases) {
    const std::string name = path;
    EXPECT_EQ(f->Include(name, 1, kEpoch), want) << path;
    EXPECT_EQ(copy.Include(name, 1, kEpoch), want) << path << " (copy)";
  }
  // A list changed after use is matched as it now stands.
  copy.Clear();
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the rule was accepted. No
  // final exclude is added here, so a path that matches no rule, such as "secret.jpg", passes.
  for (const char* r : {"- a*", "- b*", "- c*", "+ d*"}) ASSERT_FALSE(copy.AddRule(r));
  EXPECT_FALSE(copy.Include("abc", 1, kEpoch));
  EXPECT_TRUE(copy.Include("dz", 1, kEpoch));
  EXPECT_TRUE(copy.Include("secret.jpg", 1, kEpoch));
  // The list has already been matched against, so this shows that a rule appended later still
  // takes effect: the same path passed one line earlier and is refused now.
  ASSERT_FALSE(copy.AddRule("- *.jpg"));
  EXPECT_FALSE(copy.Include("secret.jpg", 1, kEpoch));
}

TEST(Filter, FilterRules) {
  Filter f;
  ASSERT_FALSE(f.AddRule("- a"));
  ASSERT_FALSE(f.AddRule("- a"));
  // Adding the same rule twice keeps one entry. The same glob with the other sign is a different
  // rule and is kept, although the earlier one decides for each path it matches.
  EXPECT_THAT(Texts(f.fileRules()), ElementsAre("- (^|/)a$"));
  ASSERT_FALSE(f.AddRule("+ a"));
  EXPECT_THAT(Texts(f.fileRules()), ElementsAre("- (^|/)a$", "+ (^|/)a$"));

  // The text after the sign and one blank is the glob, blanks included.
  ASSERT_FALSE(f.AddRule("+  a"));
  EXPECT_EQ(Texts(f.fileRules()).back(), "+ (^|/) a$");

  // A rule needs its sign in the first place and a blank right after it, so "+a" and " + a" both
  // fail; "!" counts only when it stands alone.
  for (std::string bad : {"+a", "-a", "", "!!", "* a", " + a"}) {
    Error err = f.AddRule(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Message(), "malformed rule " + gofmt::Quote(bad));
  }
  // A bad glob inside a rule is the glob's error, and adds nothing.
  size_t before = f.fileRules().len();
  EXPECT_EQ(f.AddRule("- ***").Message(), R"(too many stars in "***")");
  EXPECT_EQ(f.fileRules().len(), before);
  // So does a glob whose derived directory glob does not translate.
  size_t dirs_before = f.dirRules().len();
  // The directory glob is cut after the slash inside the brackets, which leaves "[a/" without its
  // closing bracket. Neither list may grow, or a file rule would stand without the directory rules
  // that lead to it.
  EXPECT_EQ(f.AddRule("+ [a/b]*.txt").Message(), R"(mismatched '[' and ']' in glob "[a/")");
  EXPECT_EQ(f.fileRules().len(), before);
  EXPECT_EQ(f.dirRules().len(), dirs_before);
}

TEST(Filter, ClearKeepsLimitsAndFiles) {
  Opt opt;
  opt.IncludeRule = {"*.jpg"};
  // Include rules are added first, so this rule wipes what "*.jpg" put into both lists, and even
  // "a.jpg" is refused afterwards.
  opt.FilterRule = {"!"};
  auto f = Build(opt);
  // The final exclude is added after the filter rules, so it survives the clear.
  EXPECT_THAT(Texts(f->fileRules()), ElementsAre("- ^.*$"));
  EXPECT_THAT(Texts(f->dirRules()), ElementsAre("- ^.*$"));
  EXPECT_FALSE(f->Include("a.jpg", 1, kEpoch));

  Filter g;
  g.Opt.MinSize = 10;
  g.Opt.ExcludeFile = ".ignore";
  // The first argument is the sign: false adds an exclude rule.
  ASSERT_FALSE(g.Add(false, "*.bak"));
  ASSERT_FALSE(g.AddFile("x"));
  g.Clear();
  EXPECT_EQ(g.fileRules().len(), 0u);
  // Clear empties the rule lists only. The file list, the size limit and the exclude file name
  // stay, so the filter is still active.
  EXPECT_TRUE(g.HaveFilesFrom());
  EXPECT_FALSE(g.InActive());
}

TEST(Filter, InActiveOnlyWithoutAnyLimit) {
  // Runs the setter on a fresh Filter, so each expectation below tests one limit by itself.
  auto with = [](auto set) {
    Filter f;
    set(f);
    return f.InActive();
  };
  EXPECT_TRUE(with([](Filter&) {}));
  // Zero is a real limit; a size limit is switched off by -1.
  EXPECT_FALSE(with([](Filter& f) { f.Opt.MinSize = 0; }));
  EXPECT_FALSE(with([](Filter& f) { f.Opt.MaxSize = 0; }));
  EXPECT_FALSE(with([](Filter& f) { f.ModTimeFrom = kEpoch; }));
  EXPECT_FALSE(with([](Filter& f) { f.ModTimeTo = kEpoch; }));
  EXPECT_FALSE(with([](Filter& f) { f.Opt.ExcludeFile = ".x"; }));
  // A file list that has been started but holds no path already restricts the filter, because
  // nothing is on the list.
  EXPECT_FALSE(with([](Filter& f) { f.initAddFile(); }));
  EXPECT_FALSE(with([](Filter& f) { (void)f.Add(false, "dir/"); }));
  EXPECT_FALSE(with([](Filter& f) { (void)f.Add(false, "x"); }));
}

TEST(Filter, RuleFiles) {
  TempDir tmp;
  // Only the last line is a rule: comments, empty lines and lines of blanks are skipped, and
  // trimming takes the "\r" off the end.
  std::string rules_file = tmp.Write("rules", "  # note\n;note\n\n   \n- *.bak\r\n");
  Opt opt;
  opt.FilterFrom = {rules_file};
  EXPECT_THAT(Texts(Build(opt)->fileRules()), ElementsAre("- (^|/)[^/]*\\.bak$"));

  // In an exclude file the same line is a glob beginning with a dash and a blank.
  opt = Opt();
  opt.ExcludeFrom = {rules_file};
  EXPECT_THAT(Texts(Build(opt)->fileRules()), ElementsAre("- (^|/)- [^/]*\\.bak$"));

  opt = Opt();
  opt.IncludeFrom = {tmp.Write("inc", "*.jpg\n*.png")};
  auto f = Build(opt);
  EXPECT_TRUE(f->Include("a.png", 1, kEpoch));  // the last line needs no line break
  EXPECT_FALSE(f->Include("a.gif", 1, kEpoch));

  // An empty include file still makes the includes exclusive.
  opt = Opt();
  opt.IncludeFrom = {tmp.Write("empty", "")};
  EXPECT_FALSE(Build(opt)->Include("a.gif", 1, kEpoch));
}

TEST(Filter, ForEachLine) {
  TempDir tmp;
  std::vector<std::string> got;
  // Returning an empty Error tells forEachLine to go on with the next line.
  auto collect = [&](const std::string& line) {
    got.push_back(line);
    return Error();
  };
  // Lines are trimmed; "#" and ";" only start a comment at the beginning.
  ASSERT_FALSE(forEachLine(tmp.Write("a", " a b \r\n\tc#d\n#x\n ;y\ne;f\r\n\r\n"), collect));
  EXPECT_THAT(got, ElementsAre("a b", "c#d", "e;f"));

  // Lines up to 64 KiB are fine, wherever the reads split them; longer ones fail.
  got.clear();
  // Exactly 65536 bytes, the longest line accepted. The two bytes "a\n" written before it keep it
  // from starting at the beginning of the file; one more byte, in the next file, must fail.
  std::string max_line(64 * 1024, 'x');
  ASSERT_FALSE(forEachLine(tmp.Write("long", "a\n" + max_line + "\nb"), collect));
  EXPECT_THAT(got, ElementsAre("a", max_line, "b"));
  Error err = forEachLine(tmp.Write("toolong", "a\n" + max_line + "y\nb\n"), collect);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), ::testing::HasSubstr("line longer than 65536 bytes"));
  // The limit also holds for a file without a single line break.
  err = forEachLine(tmp.Write("toolong2", std::string(200 * 1024, 'z')), collect);
  ASSERT_TRUE(err);

  // The first error of the function ends the reading and is returned as it is.
  got.clear();
  static const Error* stop = new Error(errors::New("stop"));
  // The function fails on "2", so "3" must never reach it, and the error must come back with no
  // path or other text added.
  err = forEachLine(tmp.Write("b", "1\n2\n3\n"), [&](const std::string& line) {
    got.push_back(line);
    return line == "2" ? *stop : Error();
  });
  EXPECT_EQ(err, *stop);
  EXPECT_THAT(got, ElementsAre("1", "2"));

  err = forEachLine(tmp.path() + "/missing", collect);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "open " + tmp.path() + "/missing: no such file or directory");
  // A directory can be opened and fails only when it is read, hence "read" in place of "open" in
  // the message.
  err = forEachLine(tmp.path(), collect);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "read " + tmp.path() + ": is a directory");
}

TEST(Filter, BuildErrorsStopAtOnce) {
  TempDir tmp;
  struct Case {
    Opt opt;
    std::string want;
  };
  // Each case fails in a different option. In the third, the valid rule "+ ok" comes first, which
  // shows that one bad rule fails the whole build.
  Case cases[4];
  cases[0].opt.IncludeRule = {"a]"};
  cases[0].want = R"(mismatched ']' in glob "a]")";
  cases[1].opt.ExcludeFrom = {tmp.path() + "/none"};
  cases[1].want = "open " + tmp.path() + "/none: no such file or directory";
  cases[2].opt.FilterRule = {"+ ok", "bad"};
  cases[2].want = R"(malformed rule "bad")";
  cases[3].opt.FilterFrom = {tmp.Write("rules", "+ *.jpg\n*.png\n")};
  cases[3].want = R"(malformed rule "*.png")";
  for (const Case& c : cases) {
    // NewFilter is called directly because Build would report the expected error as a test
    // failure.
    auto f = NewFilter(c.opt);
    ASSERT_FALSE(f.ok()) << c.want;
    EXPECT_EQ(f.error().Message(), c.want);
  }
}

TEST(Filter, FilesFrom) {
  TempDir tmp;
  Opt opt;
  // The comment line is skipped and the leading slash is dropped, so the list holds "a/b/c.txt".
  opt.FilesFrom = {tmp.Write("files", "# listed\n/a/b/c.txt\n")};
  // This rule and the two limits below would each refuse the listed file as it is asked for
  // further down: it ends in .txt, has 1 byte where 100 are required, and has an unset time.
  opt.ExcludeRule = {"*.txt"};
  opt.MinSize = 100;
  opt.MaxAge = fs::Duration(std::chrono::hours(1));
  auto f = Build(opt);
  // Files() is null when there is no list, so the test must stop here before the next line
  // dereferences it.
  ASSERT_TRUE(f->HaveFilesFrom());
  EXPECT_THAT(*f->Files(), ::testing::UnorderedElementsAre("a/b/c.txt"));
  // A listed path passes whatever its size, age or the rules say; nothing else does.
  EXPECT_TRUE(f->Include("a/b/c.txt", 1, Time()));
  EXPECT_FALSE(f->Include("a/b/d.txt", 1000, Time::Now()));
  EXPECT_FALSE(f->InActive());

  // An empty list still means "only these files": none.
  opt = Opt();
  opt.FilesFrom = {tmp.Write("empty", "\n")};
  f = Build(opt);
  EXPECT_TRUE(f->HaveFilesFrom());
  EXPECT_THAT(*f->Files(), IsEmpty());
  EXPECT_FALSE(f->Include("a", 1, kEpoch));

  // Several lists add up.
  opt.FilesFrom = {tmp.Write("one", "x\n"), tmp.Write("two", "y/z\n")};
  f = Build(opt);
  EXPECT_TRUE(f->Include("x", 1, kEpoch));
  EXPECT_TRUE(f->Include("y/z", 1, kEpoch));
}

TEST(Filter, SizeLimitsAreInclusive) {
  // A limit of -1 is off, and both limits admit their own value: with min 100, size 100 passes and
  // 99 does not.
  struct Case {
    int64_t min, max, size;
    bool want;
  };
  const Case cases[] = {
      {100, -1, 100, true}, {100, -1, 99, false}, {-1, 100, 100, true}, {-1, 100, 101, false},
      {0, -1, 0, true},     {10, 20, 15, true},   {10, 20, 21, false},  {10, 20, 9, false},
      {0, -1, -1, false},  // unknown size is below any minimum
  };
  for (const Case& c : cases) {
    Opt opt;
    opt.MinSize = c.min;
    opt.MaxSize = c.max;
    EXPECT_EQ(Build(opt)->Include("f", c.size, kEpoch), c.want) << c.min << " " << c.max << " " << c.size;
  }
}

TEST(Filter, AgeWindow) {
  Opt opt;
  opt.MinAge = fs::Duration(std::chrono::hours(1));
  opt.MaxAge = fs::Duration(std::chrono::hours(1));
  // The clock is read on both sides of the build, so the instant used inside it lies between the
  // two readings, and the bound must lie between them less one hour.
  Time before = Time::Now();
  auto f = Build(opt);
  Time after = Time::Now();
  // Both limits are measured from the same instant: the window holds exactly one.
  ASSERT_FALSE(f->ModTimeFrom.IsZero());
  EXPECT_EQ(f->ModTimeFrom, f->ModTimeTo);
  EXPECT_FALSE(f->ModTimeFrom.Before(before.Add(-std::chrono::hours(1))));
  EXPECT_FALSE(f->ModTimeFrom.After(after.Add(-std::chrono::hours(1))));
  // The maximum age sets ModTimeFrom and the minimum age sets ModTimeTo. One nanosecond later is
  // too new for the minimum age, and one nanosecond earlier is too old for the maximum age.
  Time t = f->ModTimeFrom;
  EXPECT_TRUE(f->Include("f", 1, t));
  EXPECT_FALSE(f->Include("f", 1, t.Add(std::chrono::nanoseconds(1))));
  EXPECT_FALSE(f->Include("f", 1, t.Add(std::chrono::nanoseconds(-1))));

  // Older than two hours and younger than one leaves an empty window, which is an error and not a
  // filter that matches nothing.
  opt.MinAge = fs::Duration(std::chrono::hours(2));
  auto bad = NewFilter(opt);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ErrorMinAgeLargerThanMaxAge());
  EXPECT_EQ(bad.error().Message(), "filter: --min-age can't be larger than --max-age");

  // Only one bound.
  opt = Opt();
  opt.MinAge = fs::Duration(std::chrono::hours(24));
  f = Build(opt);
  // A minimum age alone sets only the upper time bound; the zero ModTimeFrom means that there is
  // no lower one.
  EXPECT_TRUE(f->ModTimeFrom.IsZero());
  EXPECT_TRUE(f->Include("old", 1, Time::Now().Add(-std::chrono::hours(25))));
  EXPECT_FALSE(f->Include("new", 1, Time::Now()));
}

TEST(Filter, DumpShowsAgeBounds) {
  Filter f;
  f.ModTimeFrom = Time::Unix(1500000000, 123000000).UTC();
  // The bound is printed in its own zone: 12:26:40 UTC plus 3600 seconds appears as 13:26:40
  // +0100. The pattern leaves the zone name after the offset open.
  f.ModTimeTo = Time::Unix(1600000000).In(3600);
  ASSERT_FALSE(f.Add(false, "*.tmp"));
  std::string dump = f.DumpFilters();
  EXPECT_THAT(dump, ::testing::MatchesRegex(
                        "Last-modified date must be equal or greater than: 2017-07-14 02:40:00.123 \\+0000 UTC\n"
                        "Last-modified date must be equal or less than: 2020-09-13 13:26:40 \\+0100 [^\n]+\n"
                        "--- File filter rules ---\n"
                        "- \\(\\^\\|/\\)\\[\\^/\\]\\*\\\\.tmp\\$\n"
                        "--- Directory filter rules ---"));
}

TEST(Filter, IgnoreCase) {
  Opt opt;
  opt.IncludeRule = {"*.JPG"};
  opt.IgnoreCase = true;
  auto f = Build(opt);
  EXPECT_TRUE(f->Include("photo.jpg", 1, kEpoch));
  EXPECT_TRUE(f->Include("PHOTO.Jpg", 1, kEpoch));
  EXPECT_FALSE(f->Include("photo.png", 1, kEpoch));
  // The flag is put in front of each expression, the final exclude included, and the glob keeps
  // its own spelling "JPG".
  EXPECT_THAT(Texts(f->fileRules()), ElementsAre("+ (?i)(^|/)[^/]*\\.JPG$", "- (?i)^.*$"));
}

TEST(Filter, AddFileTrimsAndRecordsAncestors) {
  Filter f;
  // Slashes at both ends are trimmed, so this path is stored in the same form as the one without
  // them below.
  ASSERT_FALSE(f.AddFile("/a/b/c.txt/"));
  ASSERT_FALSE(f.AddFile("a/b/d.txt"));
  ASSERT_FALSE(f.AddFile("top.txt"));
  EXPECT_THAT(*f.Files(), ::testing::UnorderedElementsAre("a/b/c.txt", "a/b/d.txt", "top.txt"));
  EXPECT_TRUE(f.Include("a/b/c.txt", 0, kEpoch));
  // The parent of listed files is not itself a listed file.
  EXPECT_FALSE(f.Include("a/b", 0, kEpoch));
}

// Collects log lines as "LEVEL: text" while it exists, with the level lowered to debug so that
// nothing below it is lost. The installed printer holds a pointer to this object, so the object
// must stay where it was made and must not be copied.
class LogCapture {
 public:
  LogCapture() {
    // SetLogPrint hands back the printer it replaces, which the destructor installs again.
    saved_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      // The text is only a view, so it is copied to outlast the call.
      lines_.push_back(std::string(fs::LogLevel(level).String()) + ": " + std::string(text));
    });
    saved_level_ = fs::GetConfig()->LogLevel;
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  }
  ~LogCapture() {
    // Restored in the destructor body, before lines_ is destroyed, so the printer cannot write
    // into a dead vector.
    fs::SetLogPrint(saved_);
    fs::EditConfig()->LogLevel = saved_level_;
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  fs::LogPrintFunc saved_;
  fs::LogLevel saved_level_;
  std::vector<std::string> lines_;
};

TEST(Filter, WarnsAboutIncludeWithExclude) {
  TempDir tmp;
  Opt opt;
  // The file yields no rule at all, so the warning depends on the option being given and not on
  // what was read from it.
  opt.IncludeFrom = {tmp.Write("empty", "")};
  opt.ExcludeRule = {"*.bak"};
  LogCapture log;
  Build(opt);
  EXPECT_THAT(log.lines(), ElementsAre("ERROR: Using --filter is recommended instead of both --include and "
                                       "--exclude as the order they are parsed in is indeterminate"));
}

TEST(Filter, LogsAgeBounds) {
  Opt opt;
  opt.MinAge = fs::Duration(std::chrono::hours(1));
  opt.MaxAge = fs::Duration(std::chrono::hours(2));
  LogCapture log;
  Build(opt);
  // The test stops here on a wrong count, because the lines are indexed next.
  ASSERT_EQ(log.lines().size(), 2u);
  // Only the beginning is compared, since the time that follows depends on the clock.
  EXPECT_THAT(log.lines()[0], ::testing::StartsWith("DEBUG: --min-age 1h0m0s to "));
  EXPECT_THAT(log.lines()[1], ::testing::StartsWith("DEBUG: --max-age 2h0m0s to "));
}

TEST(Filter, DumpFlagPrintsOnStandardOutput) {
  // The flags are saved now and restored before the comparison, so the dump is switched off again
  // even if the comparison fails.
  fs::DumpFlags saved = fs::GetConfig()->Dump;
  fs::EditConfig()->Dump = fs::DumpFlags::DumpFilters;
  Opt opt;
  opt.ExcludeRule = {"*.bak"};
  ::testing::internal::CaptureStdout();
  Build(opt);
  std::string out = ::testing::internal::GetCapturedStdout();
  fs::EditConfig()->Dump = saved;
  EXPECT_EQ(out,
            "--- start filters ---\n"
            "--- File filter rules ---\n"
            "- (^|/)[^/]*\\.bak$\n"
            "--- Directory filter rules ---\n"
            "--- end filters ---\n");
}

TEST(Filter, ActiveFilterIsReplacedWhole) {
  // This pointer keeps the initial filter alive after it is replaced, both for the check on
  // earlier readers and for restoring it at the end.
  std::shared_ptr<Filter> initial = ActiveFilter();
  ASSERT_NE(initial, nullptr);
  EXPECT_TRUE(initial->InActive());
  Opt opt;
  opt.ExcludeRule = {"*.bak"};
  auto next = Build(opt);
  SetActiveFilter(next);
  EXPECT_EQ(ActiveFilter(), next);
  SetActiveFilter(nullptr);  // there is always a filter in force
  EXPECT_EQ(ActiveFilter(), next);
  // Earlier readers keep the filter they read.
  EXPECT_TRUE(initial->InActive());
  // Later tests in the same process expect an inactive filter to be in force.
  SetActiveFilter(initial);
}

}  // namespace
}  // namespace zorvex::filter

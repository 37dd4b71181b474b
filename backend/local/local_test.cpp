// The local remote as a whole: roots, paths and names, listing in each symbolic-link mode, the
// directory operations and the server-side moves.
#include "backend/local/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/local/local_internal.h"
#include "backend/local/test_util.h"
#include "fs/accounting/stats.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"

namespace zorvex::backend::local {
namespace {

using conformance::EntryNames;
using conformance::ReadObject;
using testing::LogCapture;
using testing::ReadFileText;
using testing::TempDir;
using testing::WriteFile;

// Shared by the tests as the plain context. Those that count errors derive their own from it with
// WithStatsGroup, so that their counts stay apart from the rest.
const Context ctx;
// The fraction uses all nine digits, so a time cut to microseconds or to whole seconds on its way
// to disk and back would no longer compare equal.
const Time kT1 = Time::Unix(1600000000, 123456789);

// A root that names a file gives both a usable remote and ErrorIsFile, so that error passes here.
// Other errors are recorded without ending the test. The result is null when no remote was made or
// when it is not an Fs, and callers use it without checking, so roots passed here must be ones
// that give a remote.
FsPtr NewLocal(const std::string& root, Options opt = {}) {
  fs::NewFsResult r = NewFsFromOptions("local", root, opt);
  EXPECT_TRUE(!r.err || r.err == fs::ErrorIsFile()) << r.err.Message();
  return std::dynamic_pointer_cast<Fs>(r.fs);
}

// Writes content under remote through the backend itself, announcing the exact byte count as the
// size. A failure is recorded and gives null, which is why callers that go on to need the file
// assert on the result.
fs::ObjectPtr Put(Fs& f, const std::string& remote, const std::string& content, Time t = kT1) {
  io::StringReader in{content};
  auto src = object::NewStaticObjectInfo(remote, t, static_cast<int64_t>(content.size()), true, std::nullopt, nullptr);
  Result<fs::ObjectPtr> o = f.Put(ctx, in, src, {});
  EXPECT_TRUE(o.ok()) << remote << ": " << o.error().Message();
  return o.ok() ? *o : nullptr;
}

// The names in dir, each led by "d " for a directory or "o " for an object. A failed listing
// becomes one element holding the message in angle brackets, so it cannot be mistaken for an empty
// directory, and the failed comparison prints the reason.
std::vector<std::string> List(Fs& f, const std::string& dir) {
  Result<fs::DirEntries> entries = f.List(ctx, dir);
  if (!entries.ok()) return {"<" + entries.error().Message() + ">"};
  return EntryNames(*entries);
}

// Stores target as it stands, whether or not it exists. A relative target is resolved from the
// directory that holds the link, not from the working directory: "../in" placed in "real" means
// the "in" beside "real".
bool Symlink(const std::string& target, const std::string& path) { return ::symlink(target.c_str(), path.c_str()) == 0; }

// ---- Paths ----

TEST(LocalPathTest, CleanLexical) {
  // An absolute and a relative path differ once ".." runs out of elements. In "/a/../.." the first
  // ".." removes "a" and the second vanishes at the top, giving "/". In "a/../../b" the second has
  // nothing to remove and must stay, giving "../b".
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},           {"/", "/"},           {"//a//b/", "/a/b"},   {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},    {"/a/../..", "/"},     {"a/../../b", "../b"},
      {"./a", "a"},        {"a/.", "a"},         {"..", ".."},          {"/a/b/c/../../d/", "/a/d"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLexical(c.in), c.want) << c.in;
  EXPECT_EQ(ParentDir("/a/b"), "/a");
  EXPECT_EQ(ParentDir("/a"), "/");
  EXPECT_EQ(ParentDir("a"), ".");
}

TEST(LocalPathTest, RelativeRootsAreTakenFromTheWorkingDirectory) {
  TempDir dir;
  // The working directory belongs to the whole process, so the old one is kept here and put back
  // at the end for the tests that run later.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // The temporary directory may be reached through links; compare with what the system says.
  char here[4096];
  ASSERT_NE(::getcwd(here, sizeof here), nullptr);
  // Cleaning is lexical: neither "sub" nor "other" exists, and "sub/.." still cancels out.
  EXPECT_EQ(CleanPath("sub/../other/"), std::string(here) + "/other");
  EXPECT_EQ(CleanPath(""), here);
  // "rel" does not exist either. The remote is made all the same, and its root is already
  // absolute, so a later change of working directory cannot alter what it refers to.
  FsPtr f = NewLocal("rel");
  EXPECT_EQ(f->Root(), std::string(here) + "/rel");
  EXPECT_EQ(f->String(), "Local file system at " + std::string(here) + "/rel");
  ASSERT_EQ(::chdir(old), 0);
}

TEST(LocalPathTest, RemotePathsStayInsideTheRoot) {
  TempDir dir;
  FsPtr f = NewLocal(dir / "root");
  // The remote path is cleaned as if the root were the top of the file system, so a ".." with
  // nothing left to remove vanishes. "a/../../b" loses "a" to the first "..", drops the second and
  // ends as "root/b".
  EXPECT_EQ(f->LocalPath("../../escape.txt"), dir / "root/escape.txt");
  EXPECT_EQ(f->LocalPath("a/../../b"), dir / "root/b");
  ASSERT_NE(Put(*f, "../escape.txt", "x"), nullptr);
  EXPECT_EQ(ReadFileText(dir / "root/escape.txt"), "x");
  // Looks beside the root, where a plain join of root and remote would have put the file.
  EXPECT_EQ(ReadFileText(dir / "escape.txt"), "<missing>");
}

TEST(LocalPathTest, Utf8Validity) {
  // Replacement goes byte by byte, not sequence by sequence: the over-long C0 80 gives two U+FFFD,
  // the surrogate ED A0 80 three, and the cut-off E2 82 two, although its bytes begin a proper
  // three-byte character.
  const struct {
    std::string in;
    bool valid;
    std::string cleaned;
  } cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x89", true, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\x89"},
      {"bad\xFF", false, "bad\xEF\xBF\xBD"},
      {"\xFE\xFF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"over\xC0\x80long", false, "over\xEF\xBF\xBD\xEF\xBF\xBDlong"},
      {"surrogate\xED\xA0\x80", false, "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut\xE2\x82", false, "cut\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.cleaned) << c.in;
  }
  EXPECT_TRUE(HasControlChars("a\nb"));
  // The length is given because a string built from the literal alone would end at the NUL and
  // hold just "a".
  EXPECT_TRUE(HasControlChars(std::string("a\0b", 3)));
  EXPECT_TRUE(HasControlChars("del\x7F"));
  // Bytes from 0x80 up are negative where char is signed, so a bare "less than 0x20" test would
  // wrongly count both bytes of this letter as control characters.
  EXPECT_FALSE(HasControlChars("caf\xC3\xA9"));
}

// ---- Making the remote ----

TEST(LocalNewFsTest, Roots) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "dir/file.txt", "hello"));
  ASSERT_TRUE(Symlink("dir/file.txt", dir / "link-file"));
  ASSERT_TRUE(Symlink("dir", dir / "link-dir"));
  // For a file, want_root is the directory holding it, since a remote's root is a directory. The
  // other roots come back cleaned but otherwise as given: a missing one is accepted, and
  // "dir/./x/.." works although "x" does not exist, because cleaning does not ask the disk.
  const struct {
    std::string root;
    Options opt;
    std::string want_root;
    bool is_file;
  } cases[] = {
      {dir / "dir/file.txt", {}, dir / "dir", true},
      {dir / "dir", {}, dir / "dir", false},
      {dir / "dir/", {}, dir / "dir", false},
      {dir / "dir/./x/..", {}, dir / "dir", false},
      {dir / "missing/deeper", {}, dir / "missing/deeper", false},
      // A link is a file only for -l (which would otherwise copy it as a directory) and, through
      // the link, for -L.
      {dir / "link-file", {}, dir / "link-file", false},
      {dir / "link-file", {.TranslateSymlinks = true}, dir.path(), true},
      {dir / "link-file", {.FollowSymlinks = true}, dir.path(), true},
      {dir / "link-dir", {.TranslateSymlinks = true}, dir.path(), true},
      {dir / "link-dir", {}, dir / "link-dir", false},
      {dir / "link-dir", {.FollowSymlinks = true}, dir / "link-dir", false},
  };
  for (const auto& c : cases) {
    fs::NewFsResult r = NewFsFromOptions("local", c.root, c.opt);
    // Checked before the error, because ErrorIsFile comes along with a remote, not in place of
    // one.
    ASSERT_NE(r.fs, nullptr) << c.root;
    EXPECT_EQ(r.err == fs::ErrorIsFile(), c.is_file) << c.root << " " << r.err.Message();
    if (!c.is_file) {
      EXPECT_FALSE(r.err) << c.root;
    }
    // For a link the root is the link's own path or its parent, not the place the link leads to.
    // "link-dir" with -L stays "link-dir" and does not turn into "dir".
    EXPECT_EQ(r.fs->Root(), c.want_root) << c.root;
    EXPECT_EQ(r.fs->Name(), "local");
  }
  // A remote made for a file lists that file's directory.
  FsPtr f = NewLocal(dir / "dir/file.txt");
  EXPECT_EQ(List(*f, ""), std::vector<std::string>{"o file.txt"});
}

TEST(LocalNewFsTest, OptionsAndFeatures) {
  TempDir dir;
  // The two options give a link opposite meanings, so asking for both is refused before there is a
  // remote at all.
  fs::NewFsResult both = NewFsFromOptions("local", dir.path(), {.FollowSymlinks = true, .TranslateSymlinks = true});
  EXPECT_EQ(both.fs, nullptr);
  EXPECT_EQ(both.err.Message(), "can't use -l/--links with -L/--copy-links");

  {
    LogCapture log;
    NewLocal(dir.path(), {.NoUTFNorm = true});
    EXPECT_EQ(log.Count("ERROR The --local-no-unicode-normalization flag is deprecated and will be removed"), 1)
        << log.All();
  }

  // CaseSensitive wins when both are set. With neither set the remote counts as case sensitive.
  const struct {
    bool sensitive, insensitive, want;
  } cases[] = {{false, false, false}, {false, true, true}, {true, false, false}, {true, true, false}};
  for (const auto& c : cases) {
    FsPtr f = NewLocal(dir.path(), {.CaseSensitive = c.sensitive, .CaseInsensitive = c.insensitive});
    EXPECT_EQ(f->Features()->CaseInsensitive, c.want) << c.sensitive << c.insensitive;
  }
  FsPtr f = NewLocal(dir.path());
  fs::Features* ft = f->Features();
  EXPECT_TRUE(ft->IsLocal);
  EXPECT_TRUE(ft->CanHaveEmptyDirectories);
  // These operations are left unset, which is how callers learn that they must do without them.
  // Setting one of them changes the path that callers take.
  EXPECT_FALSE(ft->Copy || ft->ListR || ft->ChangeNotify || ft->PutUnchecked || ft->CleanUp);
  EXPECT_EQ(f->Hashes(), hash::Supported);
}

TEST(LocalNewFsTest, MissingRootIsMadeByMkdir) {
  TempDir dir;
  // The device number comes from the root directory, which does not exist yet, so even with
  // OneFileSystem it starts as kDevUnset.
  FsPtr f = NewLocal(dir / "not/yet", {.OneFileSystem = true});
  EXPECT_EQ(f->Dev(), kDevUnset);
  EXPECT_EQ(f->List(ctx, "").error(), fs::ErrorDirNotFound());
  // Makes both missing levels, "not" and "not/yet". It must also refresh the device number: the
  // root has one only from this moment, and the check below expects it from the same remote
  // object.
  ASSERT_FALSE(f->Mkdir(ctx, ""));
  struct stat st{};
  ASSERT_EQ(::stat((dir / "not/yet").c_str(), &st), 0);
  EXPECT_EQ(f->Dev(), static_cast<uint64_t>(st.st_dev));
  EXPECT_EQ(List(*f, ""), std::vector<std::string>{});
  // Without -x every directory passes the device test.
  EXPECT_EQ(NewLocal(dir.path())->Dev(), kDevUnset);
}

TEST(LocalNewFsTest, PrecisionProbe) {
  // Powers of ten from one nanosecond to a tenth of a second, then one second. Which of them comes
  // out depends on the file system under the temporary directory, so only membership in the set is
  // checked.
  const std::set<std::chrono::nanoseconds> candidates = {
      std::chrono::nanoseconds(1),   std::chrono::nanoseconds(10),  std::chrono::nanoseconds(100),
      std::chrono::microseconds(1),  std::chrono::microseconds(10), std::chrono::microseconds(100),
      std::chrono::milliseconds(1),  std::chrono::milliseconds(10), std::chrono::milliseconds(100),
      std::chrono::seconds(1)};
  TempDir dir;
  EXPECT_TRUE(candidates.contains(Fs::ReadPrecision(dir.path())));
  // Nothing can be probed in a directory that is not there, and the answer is then the coarsest
  // step, not an error.
  EXPECT_EQ(Fs::ReadPrecision(dir / "no/such/dir"), std::chrono::seconds(1));
  // The probe leaves nothing behind.
  EXPECT_EQ(List(*NewLocal(dir.path()), ""), std::vector<std::string>{});
  FsPtr f = NewLocal(dir.path());
  EXPECT_TRUE(candidates.contains(f->Precision()));
  // Asking again must give the same answer, since comparisons of times across one run rest on it.
  EXPECT_EQ(f->Precision(), f->Precision());
}

// ---- Listing ----

TEST(LocalListTest, InvalidUtf8NamesAreCleanedAndStillReachable) {
  TempDir dir;
  // FF, FE and FD cannot occur in UTF-8, so each path level has one bad byte that becomes one
  // U+FFFD.
  ASSERT_TRUE(WriteFile(dir / "bad\xFF/inner\xFE/f\xFD.txt", "deep"));
  FsPtr f = NewLocal(dir.path());
  LogCapture log;
  EXPECT_EQ(List(*f, ""), std::vector<std::string>{"d bad\xEF\xBF\xBD"});
  // Listed a second time so that the count below shows the notice appearing once per name, not
  // once per listing.
  EXPECT_EQ(List(*f, ""), std::vector<std::string>{"d bad\xEF\xBF\xBD"});
  EXPECT_EQ(log.Count("NOTICE Local file system at " + dir.path() + ": Replacing invalid UTF-8 characters in \"bad\\xff\""), 1)
      << log.All();
  // The listings go down level by level. A cleaned name cannot be turned back into its bytes by
  // itself, since different bad bytes all become U+FFFD; the name on disk has to be remembered
  // from when it was met.
  EXPECT_EQ(List(*f, "bad\xEF\xBF\xBD"), std::vector<std::string>{"d bad\xEF\xBF\xBD/inner\xEF\xBF\xBD"});
  // Below a cleaned directory the names on disk are still found.
  Result<fs::DirEntries> deep = f->List(ctx, "bad\xEF\xBF\xBD/inner\xEF\xBF\xBD");
  ASSERT_TRUE(deep.ok()) << deep.error().Message();
  ASSERT_EQ(EntryNames(*deep), std::vector<std::string>{"o bad\xEF\xBF\xBD/inner\xEF\xBF\xBD/f\xEF\xBF\xBD.txt"});
  // Reading the content proves that the object holds the real path on disk and not the cleaned
  // one, which names no file.
  EXPECT_EQ(ReadObject(ctx, std::dynamic_pointer_cast<fs::Object>((*deep)[0])), "deep");
}

TEST(LocalListTest, ModificationTimesInTheLocalZoneOfEachSecond) {
  // TZ applies to the whole process, and an unset variable differs from an empty one, so whether
  // it was set is remembered too.
  std::optional<std::string> saved_tz;
  if (const char* tz = std::getenv("TZ")) saved_tz = tz;
  // Central European rules: UTC+1 in winter, UTC+2 in summer.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // The C library has to be told to read the changed variable: localtime_r is not required to look
  // at TZ again by itself. The sign in the zone string is reversed by POSIX, so "CET-1" lies one
  // hour ahead of UTC.
  tzset();
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  const Time summer = Time::Unix(1594000000, 5);  // July 2020
  const Time winter = Time::Unix(1610000000, 7);  // January 2021
  // Entries of one second and of others mixed, so that a listing meets them in any order.
  struct File {
    std::string name;
    Time t;
    int32_t offset;
  };
  // "b" is one millisecond after "a" and "e" one nanosecond after "c", so each pair shares a
  // second while its times differ. An offset remembered for one second and wrongly kept for the
  // next would show up as 7200 on a winter file or 3600 on a summer one.
  const std::vector<File> files = {{"a", summer, 7200},
                                   {"b", summer.Add(std::chrono::milliseconds(1)), 7200},
                                   {"c", winter, 3600},
                                   {"d", summer, 7200},
                                   {"e", winter.Add(std::chrono::nanoseconds(1)), 3600},
                                   {"f", Time::Unix(1600000000), 7200}};  // September 2020
  for (const File& file : files) ASSERT_NE(Put(*f, file.name, "x", file.t), nullptr);
  ASSERT_TRUE(WriteFile(dir / "sub/x", "x"));
  Result<fs::DirEntries> entries = f->List(ctx, "");
  std::map<std::string, Time> got;
  if (entries.ok()) {
    // Read while the test's zone is still in force, in case a time is worked out only when asked
    // for.
    for (const auto& e : *entries) got[e->Remote()] = e->ModTime(ctx);
  }
  // The zone is put back before the first fatal assertion on the listing: a failed ASSERT returns
  // at once and would otherwise leave the changed zone to later tests.
  if (saved_tz) {
    setenv("TZ", saved_tz->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  for (const File& file : files) {
    SCOPED_TRACE(file.name);
    ASSERT_TRUE(got.contains(file.name));
    // Equal compares instants only, and one instant can be written with different offsets, so the
    // offset needs its own check.
    EXPECT_TRUE(got[file.name].Equal(file.t));
    EXPECT_EQ(got[file.name].Offset(), file.offset);
  }
  ASSERT_TRUE(got.contains("sub"));
}

TEST(LocalListTest, UnstorableEntriesAreLeftOut) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "new\nline.txt", "x"));
  ASSERT_TRUE(WriteFile(dir / "ok.txt", "x"));
  // Opening a FIFO for reading normally blocks until a writer appears, so a listing that opened
  // its entries to inspect them would hang here.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  FsPtr f = NewLocal(dir.path());
  LogCapture log;
  EXPECT_EQ(List(*f, ""), std::vector<std::string>{"o ok.txt"});
  // The object's name at the start of the line is written raw, with a real line break, while the
  // quoted one in the message is escaped. The search text has to contain both forms.
  EXPECT_EQ(log.Count("NOTICE new\nline.txt: Can't store file with control characters: \"new\\nline.txt\""), 1)
      << log.All();
  EXPECT_EQ(log.Count("NOTICE pipe: Can't transfer non file/directory"), 1) << log.All();
}

TEST(LocalListTest, NamesAreNotNormalised) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  // An "e" followed by the combining accent U+0301. The name below uses the single character
  // U+00E9: both look the same on screen, but they are different bytes and so must stay two files.
  const std::string nfd = "cafe\xCC\x81.txt";
  const std::string nfc = "caf\xC3\xA9.txt";
  ASSERT_NE(Put(*f, nfd, "decomposed"), nullptr);
  ASSERT_NE(Put(*f, nfc, "composed"), nullptr);
  // Byte order decides here: the plain "e" (0x65) sorts before 0xC3.
  EXPECT_EQ(List(*f, ""), (std::vector<std::string>{"o " + nfd, "o " + nfc}));
  EXPECT_EQ(ReadObject(ctx, f->NewObject(ctx, nfd).value_or(nullptr)), "decomposed");
  EXPECT_EQ(ReadObject(ctx, f->NewObject(ctx, nfc).value_or(nullptr)), "composed");
}

// A tree with a file, a directory, and links to each and to nothing.
struct LinkTree {
  // Uses EXPECT because gtest's ASSERT macros return from the function, which a constructor does
  // not allow. The target texts matter to the tests: "f" and "d" are one byte long and "nowhere"
  // seven, the sizes that translated links report.
  LinkTree() {
    EXPECT_TRUE(WriteFile(dir / "f", "hello"));
    EXPECT_TRUE(WriteFile(dir / "d/inner.txt", "inner"));
    EXPECT_TRUE(Symlink("f", dir / "lf"));
    EXPECT_TRUE(Symlink("d", dir / "ld"));
    EXPECT_TRUE(Symlink("nowhere", dir / "dl"));
  }
  TempDir dir;
};

TEST(LocalListTest, SymbolicLinkModes) {
  LinkTree tree;
  const std::string dangling = "ERROR dl: Listing error: symlink: stat " + (tree.dir / "dl") +
                               ": no such file or directory";
  const std::vector<std::string> followed = {"d d", "d ld", "o f", "o lf"};
  const std::vector<std::string> translated = {"d d", "o dl.zorvexlink", "o f", "o ld.zorvexlink", "o lf.zorvexlink"};
  // SkipSymlinks only silences the notices for links that would be left out anyway: with -L or -l
  // it changes nothing. The three notices of "none" are for "lf", "ld" and "dl". The one counted
  // error under -L is "dl", whose target does not exist; the listing goes on without it.
  const struct {
    const char* name;
    Options opt;
    std::vector<std::string> want;
    int skipped_notices;
    int counted;
  } cases[] = {
      {"none", {}, {"d d", "o f"}, 3, 0},
      {"skip", {.SkipSymlinks = true}, {"d d", "o f"}, 0, 0},
      {"follow", {.FollowSymlinks = true}, followed, 0, 1},
      {"follow+skip", {.FollowSymlinks = true, .SkipSymlinks = true}, followed, 0, 1},
      {"links", {.TranslateSymlinks = true}, translated, 0, 0},
      {"links+skip", {.TranslateSymlinks = true, .SkipSymlinks = true}, translated, 0, 0},
  };
  for (const auto& c : cases) {
    FsPtr f = NewLocal(tree.dir.path(), c.opt);
    LogCapture log;
    // Errors are counted in the statistics group of the listing's context.
    const std::string group = std::string("links-") + c.name;
    accounting::StatsInfoPtr stats = accounting::NewStatsGroup(group);
    Result<fs::DirEntries> entries = f->List(accounting::WithStatsGroup(ctx, group), "");
    ASSERT_TRUE(entries.ok()) << c.name << ": " << entries.error().Message();
    EXPECT_EQ(EntryNames(*entries), c.want) << c.name;
    EXPECT_EQ(log.Count("Can't follow symlink without -L/--copy-links"), c.skipped_notices) << c.name << log.All();
    ASSERT_EQ(stats->GetErrors(), c.counted) << c.name;
    if (c.counted > 0) {
      EXPECT_EQ(log.Count(dangling), 1) << c.name << log.All();
      EXPECT_TRUE(fserrors::IsNoRetryError(stats->GetLastError()));
      EXPECT_FALSE(stats->HadRetryError()) << "a listing error that the listing survives must not retry the run";
    }
    for (const auto& e : *entries) {
      // Followed links take their target's size; translated ones the length of their target text.
      if (e->Remote() == "lf") {
        // Five is the length of "hello". The link's own size would be 1, the length of its target
        // text "f".
        EXPECT_EQ(e->Size(), 5) << c.name;
      }
      if (e->Remote() == "dl.zorvexlink") {
        EXPECT_EQ(e->Size(), 7) << c.name;
      }
      if (e->Remote() == "lf.zorvexlink") {
        EXPECT_EQ(e->Size(), 1) << c.name;
      }
    }
  }
  // Listing through a followed directory link.
  EXPECT_EQ(List(*NewLocal(tree.dir.path(), {.FollowSymlinks = true}), "ld"), std::vector<std::string>{"o ld/inner.txt"});
}

TEST(LocalListTest, NewObjectOfLinksByMode) {
  LinkTree tree;
  const std::string not_found = fs::ErrorObjectNotFound().Message();
  // With -l a link answers to its suffixed name only. The bare "lf" is not found, and neither is
  // "f.zorvexlink", because "f" is a plain file and the suffix stands for links. A link that leads
  // nowhere or to a directory is still an object, since its content is its target text.
  const struct {
    const char* name;
    Options opt;
    const char* remote;
    std::string want;  // the content, or the error in angle brackets
    int64_t size;
  } cases[] = {
      {"none", {}, "lf", "hello", 5},  // read as its target, with the target's size
      {"follow", {.FollowSymlinks = true}, "lf", "hello", 5},
      {"follow dangling", {.FollowSymlinks = true}, "dl", "<" + not_found + ">", 0},
      {"follow directory", {.FollowSymlinks = true}, "ld", "<\"ld\": is a not a regular file>", 0},
      {"links bare name", {.TranslateSymlinks = true}, "lf", "<" + not_found + ">", 0},
      {"links", {.TranslateSymlinks = true}, "lf.zorvexlink", "f", 1},
      {"links dangling", {.TranslateSymlinks = true}, "dl.zorvexlink", "nowhere", 7},
      {"links to a directory", {.TranslateSymlinks = true}, "ld.zorvexlink", "d", 1},
      {"links name of a plain file", {.TranslateSymlinks = true}, "f.zorvexlink", "<" + not_found + ">", 0},
  };
  for (const auto& c : cases) {
    FsPtr f = NewLocal(tree.dir.path(), c.opt);
    Result<fs::ObjectPtr> o = f->NewObject(ctx, c.remote);
    if (!o.ok()) {
      EXPECT_EQ("<" + o.error().Message() + ">", c.want) << c.name;
      continue;
    }
    // The size must agree with the number of bytes read below; for a link read as its target that
    // means the target's size.
    EXPECT_EQ((*o)->Size(), c.size) << c.name;
    EXPECT_EQ(ReadObject(ctx, *o), c.want) << c.name;
  }
  // Without -L or -l a link is found but not storable.
  LogCapture log;
  // The pointer to the remote is a temporary that is gone after this statement, while the object
  // is still used below.
  Result<fs::ObjectPtr> o = NewLocal(tree.dir.path())->NewObject(ctx, "lf");
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE((*o)->Storable());
  EXPECT_EQ(log.Count("NOTICE lf: Can't follow symlink without -L/--copy-links"), 1) << log.All();
}

TEST(LocalListTest, NewObjectOfADirectory) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "d/x", "x"));
  Error err = NewLocal(dir.path())->NewObject(ctx, "d").error();
  // The error wraps ErrorNotAFile to add the name, so it has to be searched for in the chain, not
  // compared directly.
  EXPECT_TRUE(errors::Is(err, fs::ErrorNotAFile()));
  EXPECT_EQ(err.Message(), "\"d\": is a not a regular file");
}

TEST(LocalListTest, RealFileNamedLikeALinkFile) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "x.zorvexlink", "real content"));
  // With -l this link also takes the name "x.zorvexlink", the one the real file already has.
  ASSERT_TRUE(Symlink("elsewhere", dir / "x"));
  FsPtr f = NewLocal(dir.path(), {.TranslateSymlinks = true});
  Result<fs::DirEntries> entries = f->List(ctx, "");
  ASSERT_TRUE(entries.ok());
  // Both are listed under the same name; the real file reads as itself.
  ASSERT_EQ(EntryNames(*entries), (std::vector<std::string>{"o x.zorvexlink", "o x.zorvexlink"}));
  std::set<std::string> contents;
  // Since the two entries share a remote, their content is all that tells them apart. A set is
  // used because their order does not matter.
  for (const auto& e : *entries) contents.insert(ReadObject(ctx, std::dynamic_pointer_cast<fs::Object>(e)));
  EXPECT_EQ(contents, (std::set<std::string>{"real content", "elsewhere"}));
}

TEST(LocalListTest, OneFileSystemLeavesOutOtherDevices) {
  TempDir dir;
  struct stat here{}, proc{};
  ASSERT_EQ(::stat(dir.path().c_str(), &here), 0);
  // The comparison needs a directory on another device. Where /proc is missing or on the same
  // device there is nothing to tell apart.
  if (::stat("/proc", &proc) != 0 || proc.st_dev == here.st_dev) GTEST_SKIP() << "no other file system at /proc";
  // Links stand in for a mount point here, which would need privileges to make. With -L an entry
  // is judged by what it leads to, so "proc" carries the device number of /proc.
  ASSERT_TRUE(Symlink("/proc", dir / "proc"));
  ASSERT_TRUE(Symlink("/proc/version", dir / "version"));
  ASSERT_TRUE(WriteFile(dir / "sub/x", "x"));
  EXPECT_EQ(List(*NewLocal(dir.path(), {.FollowSymlinks = true}), ""),
            (std::vector<std::string>{"d proc", "d sub", "o version"}));
  // Files are never tested, only directories.
  EXPECT_EQ(List(*NewLocal(dir.path(), {.FollowSymlinks = true, .OneFileSystem = true}), ""),
            (std::vector<std::string>{"d sub", "o version"}));
}

TEST(LocalListTest, UnreadableDirectoriesAreErrorsNotEmptyListings) {
  // Permission bits do not hold root back, so the checks must run without privileges. Problems are
  // gathered as text and returned, and the empty string means that all went well.
  const std::string problem = testing::RunUnprivileged([]() -> std::string {
    TempDir dir("/tmp");
    if (dir.path().empty()) return "no temporary directory";
    if (!WriteFile(dir / "closed/below/precious.txt", "x") || !WriteFile(dir / "noexec/precious.txt", "x")) {
      return "could not make the tree";
    }
    ::chmod((dir / "closed").c_str(), 0);
    ::chmod((dir / "noexec").c_str(), 0444);
    FsPtr f = NewLocal(dir.path());
    std::string out;
    LogCapture log;
    // Mode 0 makes opening the directory itself fail. Reporting it as empty or missing would be
    // dangerous: a sync that believed it could delete the matching files on the other side.
    Result<fs::DirEntries> closed = f->List(ctx, "closed");
    if (closed.ok()) out += "closed directory listed as " + std::to_string(closed->size()) + " entries; ";
    else if (closed.error() == fs::ErrorDirNotFound()) out += "closed directory reported missing; ";
    else if (!fserrors::IsNoRetryError(closed.error())) out += "closed: error not marked no-retry; ";
    else if (closed.error().Message() != "failed to open directory \"closed\": open " + (dir / "closed") +
                                             ": permission denied") {
      out += "closed: message " + closed.error().Message() + "; ";
    }
    if (log.Count("ERROR closed: failed to open directory") != 1) out += "closed: no ERROR line: " + log.All();
    // With mode 0444 the directory can be opened and its names read, but without search permission
    // no entry can be examined. Such a listing must fail as a whole, not return what is left after
    // dropping the entries.
    Result<fs::DirEntries> noexec = f->List(ctx, "noexec");
    if (noexec.ok()) out += "unsearchable directory listed as " + std::to_string(noexec->size()) + " entries; ";
    else if (!fserrors::IsNoRetryError(noexec.error())) out += "noexec: error not marked no-retry; ";
    // Here the obstacle is a parent. The system answers "permission denied", which says nothing
    // about whether the directory exists, so it must not be turned into ErrorDirNotFound.
    Result<fs::DirEntries> below = f->List(ctx, "closed/below");
    if (below.ok() || below.error() == fs::ErrorDirNotFound()) out += "directory below a closed one reported missing; ";
    // Examining "closed" and "noexec" needs permission on the root only, so both still appear in
    // its listing.
    Result<fs::DirEntries> root = f->List(ctx, "");
    if (!root.ok() || root->size() != 2) out += "root listing changed; ";
    return out;
  });
  EXPECT_EQ(problem, "");
}

// ---- Directories and moves ----

TEST(LocalDirTest, RmdirNeverRemovesAFile) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  ASSERT_NE(Put(*f, "file", "keep me"), nullptr);
  // A general remove call would happily delete the file. The error text is the system's ENOTDIR,
  // from a removal that accepts directories only.
  Error err = f->Rmdir(ctx, "file");
  EXPECT_TRUE(err);
  EXPECT_EQ(err.Message(), "remove " + (dir / "file") + ": not a directory");
  EXPECT_EQ(ReadFileText(dir / "file"), "keep me");
}

TEST(LocalDirTest, PurgeRemovesTheTreeButNotWhatLinksPointAt) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside / "treasure/gold.txt", "gold"));
  // Run with -L as well: following links when reading must not make a purge follow them.
  for (const Options& opt : {Options{}, Options{.FollowSymlinks = true}}) {
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "root/a/b.txt", "b"));
    ASSERT_TRUE(Symlink(outside / "treasure", dir / "root/a/link"));
    FsPtr f = NewLocal(dir / "root", opt);
    ASSERT_FALSE(f->Purge(ctx));
    struct stat st{};
    // Uses lstat so that even a link left in the root's place would count as something remaining.
    EXPECT_NE(::lstat((dir / "root").c_str(), &st), 0);
    EXPECT_EQ(ReadFileText(outside / "treasure/gold.txt"), "gold");
  }
  TempDir dir;
  // The remote is made while "later" is missing, so it is taken for a directory. The file appears
  // afterwards, and Purge has to look at what is there when it is called, not rely on what was
  // found at the start.
  FsPtr f = NewLocal(dir / "later");
  ASSERT_TRUE(WriteFile(dir / "later", "now a file"));
  EXPECT_EQ(f->Purge(ctx).Message(), "can't purge non directory: \"" + (dir / "later") + "\"");
  EXPECT_EQ(ReadFileText(dir / "later"), "now a file");
}

TEST(LocalDirTest, MoveEdgeCases) {
  TempDir dir;
  FsPtr f = NewLocal(dir.path());
  fs::ObjectPtr a = Put(*f, "a.txt", "a");
  ASSERT_NE(a, nullptr);
  // The target directory is not empty, so it could not be replaced without losing something.
  ASSERT_FALSE(f->Mkdir(ctx, "occupied/inside"));
  EXPECT_EQ(f->Move(ctx, a, "occupied").error().Message(), "can't move file onto non-file");
  EXPECT_EQ(ReadFileText(dir / "a.txt"), "a");
  // A source that vanished is an error of its own, not a reason to copy.
  ASSERT_FALSE(a->Remove(ctx));
  Error gone = f->Move(ctx, a, "b.txt").error();
  EXPECT_NE(gone, fs::ErrorCantMove());
  EXPECT_EQ(errors::ErrnoOf(gone), ENOENT) << gone.Message();
}

TEST(LocalDirTest, MovesAcrossFileSystemsFallBackToCopying) {
  TempDir here;
  // On Linux /dev/shm is usually a memory file system of its own, and rename(2) does not work from
  // one file system to another.
  TempDir there("/dev/shm");
  struct stat a{}, b{};
  if (there.path().empty() || ::stat(here.path().c_str(), &a) != 0 || ::stat(there.path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  FsPtr src = NewLocal(here.path());
  FsPtr dst = NewLocal(there.path());
  fs::ObjectPtr o = Put(*src, "dir/file.txt", "data");
  ASSERT_NE(o, nullptr);
  // ErrorCantMove and ErrorCantDirMove tell the caller to copy and delete instead. That fallback
  // needs the source intact, as the last check confirms.
  EXPECT_EQ(dst->Move(ctx, o, "file.txt").error(), fs::ErrorCantMove());
  EXPECT_EQ(dst->DirMove(ctx, src, "dir", "dir"), fs::ErrorCantDirMove());
  EXPECT_EQ(ReadFileText(here / "dir/file.txt"), "data");
}

TEST(LocalDirTest, ChangesNeverLeaveTheRootThroughLinks) {
  for (const Options& opt : {Options{}, Options{.FollowSymlinks = true}}) {
    SCOPED_TRACE(opt.FollowSymlinks ? "-L" : "links not followed");
    TempDir outside;
    ASSERT_TRUE(WriteFile(outside / "secret.txt", "secret"));
    ASSERT_EQ(::mkdir((outside / "empty").c_str(), 0777), 0);
    // Gives the file a known time, so that the SetModTime attempted further down would be noticed.
    ASSERT_FALSE(SetTimes(outside / "secret.txt", kT1, false));
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0777), 0);
    ASSERT_TRUE(Symlink(outside.path(), dir / "out"));
    ASSERT_TRUE(Symlink("real", dir / "in"));
    // Resolved from inside "real", "../in" is the link "in", which leads to "real" again.
    // "real/back/y.txt" is therefore "real/y.txt".
    ASSERT_TRUE(Symlink("../in", dir / "real/back"));  // leaves and comes back: still inside
    FsPtr f = NewLocal(dir.path(), opt);
    fs::ObjectPtr a = Put(*f, "a.txt", "a");
    ASSERT_NE(a, nullptr);
    Result<fs::ObjectPtr> secret = f->NewObject(ctx, "out/secret.txt");
    ASSERT_TRUE(secret.ok()) << secret.error().Message();
    // With -L reading through the link is what the user asked for, so only changes are refused
    // then. Without it, reading and listing are refused too.
    if (!opt.FollowSymlinks) {
      // Found (so that a write can be refused), but neither read nor listed.
      Result<fs::ReadCloserPtr> read = (*secret)->Open(ctx, {});
      ASSERT_FALSE(read.ok());
      EXPECT_TRUE(read.error().Message().starts_with("not following symlink")) << read.error().Message();
      Result<fs::DirEntries> listed = f->List(ctx, "out");
      ASSERT_FALSE(listed.ok());
      EXPECT_TRUE(listed.error().Message().starts_with("not following symlink")) << listed.error().Message();
    }

    // Only the start of the message is compared; the place the link leads to follows it.
    const std::string refused = "not following symlink \"" + (dir / "out") + "\" out of \"" + dir.path() + "\"";
    io::StringReader in{"new"};
    auto src = object::NewStaticObjectInfo("out/new.txt", kT1, 3, true, std::nullopt, nullptr);
    // The attempts run in this order, each reaching through "out" in its own way: by a new name,
    // by an existing directory, by an object found earlier, or as the target of a move. All are
    // made before the first check, so the state examined below is what is left after all of them.
    const Error errs[] = {
        f->Put(ctx, in, src, {}).error(),
        f->Mkdir(ctx, "out/made"),
        f->Rmdir(ctx, "out/empty"),
        (*secret)->Remove(ctx),
        (*secret)->SetModTime(ctx, Time::Unix(1700000000, 0)),
        f->Move(ctx, a, "out/a.txt").error(),
        f->DirMove(ctx, f, "real", "out/real"),
        f->OpenWriterAt(ctx, "out/w.bin", 10).error(),
    };
    for (const Error& err : errs) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Message().starts_with(refused)) << err.Message();
      // A retry would meet the same link and be refused again.
      EXPECT_TRUE(fserrors::IsNoRetryError(err)) << err.Message();
    }
    struct stat st{};
    EXPECT_EQ(ReadFileText(outside / "secret.txt"), "secret");
    ASSERT_EQ(::stat((outside / "secret.txt").c_str(), &st), 0);
    // The attempted time was 1700000000, so finding kT1 shows that the refusal came before the
    // time was touched.
    EXPECT_TRUE(StatModTime(st).Equal(kT1));
    EXPECT_EQ(::stat((outside / "empty").c_str(), &st), 0);
    for (const char* name : {"new.txt", "made", "a.txt", "real", "w.bin"}) {
      EXPECT_NE(::lstat((outside / name).c_str(), &st), 0) << name;
    }
    // A refused move must leave its source in place.
    EXPECT_EQ(ReadFileText(dir / "a.txt"), "a");

    // Links that stay inside the root are followed.
    ASSERT_NE(Put(*f, "in/x.txt", "x"), nullptr);
    ASSERT_NE(Put(*f, "real/back/y.txt", "y"), nullptr);
    ASSERT_FALSE(f->Mkdir(ctx, "in/sub"));
    EXPECT_EQ(ReadFileText(dir / "real/x.txt"), "x");
    EXPECT_EQ(ReadFileText(dir / "real/y.txt"), "y");
    EXPECT_EQ(::stat((dir / "real/sub").c_str(), &st), 0);
    ASSERT_FALSE(f->Rmdir(ctx, "in/sub"));
    Result<fs::ObjectPtr> x = f->NewObject(ctx, "in/x.txt");
    ASSERT_TRUE(x.ok());
    ASSERT_FALSE((*x)->Remove(ctx));
    // Looked up by its real path: removing through "in" has to delete the file in "real", not just
    // make the name under "in" fail.
    EXPECT_NE(::stat((dir / "real/x.txt").c_str(), &st), 0);
  }
}

TEST(LocalListTest, FollowedLinkLoopsAreOneCountedError) {
  TempDir dir;
  ASSERT_TRUE(WriteFile(dir / "d/f.txt", "f"));
  // From inside "d", ".." is the root, which contains the link itself; following it would list
  // "d/up/d/up" and so on without end. The absolute link below closes the same loop by another
  // route.
  ASSERT_TRUE(Symlink("..", dir / "d/up"));
  ASSERT_TRUE(Symlink(dir.path(), dir / "d/abs"));
  ASSERT_TRUE(Symlink("d", dir / "twin"));  // a second way to d is no loop
  TempDir outside;
  // A loop that lies outside the root and is reached through "out".
  ASSERT_TRUE(Symlink(".", outside / "self"));
  ASSERT_TRUE(Symlink(outside.path(), dir / "out"));
  FsPtr f = NewLocal(dir.path(), {.FollowSymlinks = true});
  LogCapture log;
  accounting::StatsInfoPtr stats = accounting::NewStatsGroup("loops");
  const Context c = accounting::WithStatsGroup(ctx, "loops");
  // Adds nothing to the error count: "twin" and "out" lead to directories that do not contain
  // them.
  Result<fs::DirEntries> top = f->List(c, "");
  ASSERT_TRUE(top.ok());
  std::vector<std::string> names = EntryNames(*top);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"d d", "d out", "d twin"}));
  Result<fs::DirEntries> d = f->List(c, "d");
  ASSERT_TRUE(d.ok());
  // The two looping links are dropped and counted, while the listing itself succeeds with what
  // remains.
  EXPECT_EQ(EntryNames(*d), std::vector<std::string>{"o d/f.txt"});
  EXPECT_EQ(log.Count("ERROR d/up: Listing error: symlink loop: \"" + (dir / "d/up") + "\" leads back to \"" +
                      dir.path() + "\", which contains it"),
            1)
      << log.All();
  EXPECT_EQ(log.Count("ERROR d/abs: Listing error: symlink loop: "), 1) << log.All();
  // Reached through "twin", the two links in "d" are met again and count again, since each listing
  // judges its own entries.
  EXPECT_EQ(EntryNames(f->List(c, "twin").value()), std::vector<std::string>{"o twin/f.txt"});
  EXPECT_EQ(EntryNames(f->List(c, "out").value()), std::vector<std::string>{});
  EXPECT_EQ(log.Count("ERROR out/self: Listing error: symlink loop: "), 1) << log.All();
  // Two from "d", two from "twin" and one from "out".
  EXPECT_EQ(stats->GetErrors(), 5) << "d/up, d/abs, twin/up, twin/abs, out/self" << log.All();
  EXPECT_TRUE(fserrors::IsNoRetryError(stats->GetLastError()));
}

TEST(LocalDirTest, About) {
  TempDir dir;
  Result<fs::Usage> u = NewLocal(dir.path())->About(ctx);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // Tests that the values are present, not that they are non-zero: a full disk has zero bytes free
  // and still passes.
  ASSERT_TRUE(u->Total && u->Used && u->Free);
  EXPECT_GT(*u->Total, 0);
  EXPECT_LE(*u->Used, *u->Total);
  EXPECT_FALSE(u->Trashed || u->Other || u->Objects);
  // A remote can be made for a missing root, so the failure shows only when the disk is asked.
  EXPECT_EQ(NewLocal(dir / "missing")->About(ctx).error().Message(),
            "failed to read disk usage: statfs " + (dir / "missing") + ": no such file or directory");
}

}  // namespace
}  // namespace zorvex::backend::local

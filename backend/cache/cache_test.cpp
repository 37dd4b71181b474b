// Tests of the cache remote over the in-memory test remote and the local disk.
#include "backend/cache/cache.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/cache/cache_fs_test_util.h"
#include "backend/cache/cache_test_util.h"
#include "backend/cache/directory.h"
#include "backend/cache/object.h"
#include "backend/local/local.h"
#include "fs/cache/cache.h"
#include "fs/errors.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"
#include "fs/resolve.h"
#include "lib/testutil/readers.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::cache {
namespace {

using testing::TempDir;
using testing::CacheFsTest;
using testing::Src;
using testing::Paths;

TEST(CacheRegistration, TwentyOneOptionsInOrderWithTheirMarks) {
  fs::RegInfo* info = Register();
  EXPECT_EQ(info->Name, "cache");
  EXPECT_EQ(info->Description, "Cache a remote");
  EXPECT_EQ(info->Prefix, "cache");
  std::vector<std::string> names;
  for (const auto& o : info->Options) names.push_back(o.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"remote", "plex_url", "plex_username", "plex_password", "plex_token",
                                             "plex_insecure", "chunk_size", "info_age", "chunk_total_size", "db_path",
                                             "chunk_path", "db_purge", "chunk_clean_interval", "read_retries",
                                             "workers", "chunk_no_memory", "rps", "writes", "tmp_upload_path",
                                             "tmp_wait_time", "db_wait_time"}));
  // The indexes below count from the list just checked: 0 is remote, 3 plex_password, 4
  // plex_token, 6 chunk_size, 8 chunk_total_size and 11 db_purge. An option inserted in the middle
  // shifts them.
  EXPECT_TRUE(info->Options[0].Required);
  EXPECT_TRUE(info->Options[3].IsPassword);
  EXPECT_EQ(info->Options[4].Hide, fs::OptionHideBoth);
  EXPECT_EQ(info->Options[11].Hide, fs::OptionHideConfigurator);
  // The flag name is the prefix and the option name joined by a dash, with underscores turned into
  // dashes.
  EXPECT_EQ(info->Options[6].FlagName(info->Prefix), "cache-chunk-size");
  EXPECT_EQ(info->Options[6].String(), "5M");
  EXPECT_EQ(info->Options[8].String(), "10G");
}

TEST_F(CacheFsTest, NewFsChecksItsSettingsInOrder) {
  // The total must hold one chunk for each worker. 1M * 4 workers is 4194304 bytes, so 4M is just
  // enough, while 4194303b is one byte short and refused, even though the message rounds it to
  // 4.000M.
  struct Case {
    std::map<std::string, std::string> settings;
    // Rows that give only settings wrap this remote. The rows with "t:" and "t:sub" name the
    // remote being defined, which is refused at any path, whereas "other:t" only has a path that
    // looks like its name.
    std::string remote = "mem:base";
    std::string want;  // empty: accepted
  } cases[] = {
      {{{"chunk_size", "1M"}, {"workers", "4"}, {"chunk_total_size", "4M"}}},
      {{{"chunk_size", "1M"}, {"workers", "4"}, {"chunk_total_size", "4194303b"}},
       "mem:base",
       "don't set cache-chunk-total-size(4.000M) less than cache-chunk-size(1M) * cache-workers(4)"},
      {{{"chunk_size", "lots"}}, "mem:base", "couldn't parse config item"},
      {{}, "t:", "can't point cache remote at itself - check the value of the remote setting"},
      {{}, "t:sub", "can't point cache remote at itself - check the value of the remote setting"},
      {{}, "other:t"},
      {{}, "nosuch:x", "failed to parse remote \"nosuch:x\" to wrap"},
      {{{"rps", "0"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.remote + " " + tc.want);
    Define("t", tc.remote, tc.settings);
    fs::NewFsResult r = fs::NewFs(ctx_, "t:");
    // A refused remote leaves r.fs null and the cast passes that on, so only remotes that were
    // really made are kept in made_.
    if (auto f = std::dynamic_pointer_cast<Fs>(r.fs)) made_.push_back(f);
    if (tc.want.empty()) {
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_NE(r.fs, nullptr);
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.Message().find(tc.want), std::string::npos) << r.err.Message();
      EXPECT_EQ(r.fs, nullptr);
    }
    // All cases share the name t, so the settings are blanked after each one; a value such as
    // chunk_size "lots" must not carry over and fail the next case for the wrong reason.
    for (const auto& [k, v] : tc.settings) ASSERT_FALSE(fs::ConfigFileSet("t", k, ""));
  }
}

TEST_F(CacheFsTest, OpeningsPassTheRateLimitOnlyWhenRpsIsPositive) {
  // The opening itself succeeds at once with an empty reader, so a delay or an error can come only
  // from the rate limiter.
  auto open = []() -> Result<fs::ReadCloserPtr> { return fs::ReadCloserPtr(); };
  // 0 and -1 are both off: more openings than the burst pass (a closed limiter would time out).
  for (const char* rps : {"-1", "0"}) {
    SCOPED_TRACE(rps);
    Define("r", "mem:base", {{"rps", rps}, {"workers", "1"}});
    auto f = Make("r:");
    ASSERT_TRUE(f);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(f->openRateLimited(Context(), open).ok());
  }
  // With one opening let through at once and two a second after that, the three openings pass at
  // about 0, 500 and 1000 ms. The bound of 900 ms leaves some slack for timer accuracy.
  Define("r", "mem:base", {{"rps", "2"}, {"workers", "1"}});
  auto f = Make("r:");
  ASSERT_TRUE(f);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(f->openRateLimited(Context(), open).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST_F(CacheFsTest, RootsAreTrimmedAndAFileRootGivesItsDirectory) {
  auto f = Make("c:/a/b/");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Root(), "a/b");
  EXPECT_EQ(f->String(), "Cache remote c:a/b");

  // The file is written to the wrapped remote directly, so the cache has no record of it and must
  // ask the source whether the root is a file.
  ASSERT_TRUE(Below(f)->WriteObject(ctx_, "file.txt", "data", testing::TestNow()).ok());
  fs::NewFsResult r = fs::NewFs(ctx_, "c:a/b/file.txt");
  // ErrorIsFile comes together with a usable remote rooted at the parent: a/b/file.txt gives the
  // root a/b, and the file is then opened as file.txt.
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  auto g = std::dynamic_pointer_cast<Fs>(r.fs);
  ASSERT_TRUE(g);
  made_.push_back(g);
  EXPECT_EQ(g->Root(), "a/b");
  auto o = g->NewObject(ctx_, "file.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(Read(*o), "data");
  // Remotes of one name and database share one store whatever their roots.
  EXPECT_EQ(g->CacheStore(), f->CacheStore());
  EXPECT_EQ(Make("c:other")->CacheStore(), f->CacheStore());
}

TEST_F(CacheFsTest, ADatabasePathWithAnExtensionNamesItsDirectoryWhichTheChunksFollow) {
  Set("x", "type", "cache");
  Set("x", "remote", "mem:base");
  // Only the directory part of this path counts: store.db is dropped and the database is named
  // after the remote, giving meta/x.db. No chunk_path is set here, so the chunks go beside it in
  // meta/x.
  Set("x", "db_path", dir_.path() + "/meta/store.db");
  auto f = Make("x:");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->CacheStore()->DbPath(), dir_.path() + "/meta/x.db");
  EXPECT_EQ(f->CacheStore()->DataPath(), dir_.path() + "/meta/x");
}

TEST_F(CacheFsTest, FeaturesFollowTheWrappedRemoteAndTheTemporaryArea) {
  // Each row pairs the name that switches a feature off in the wrapped remote with the check for
  // the same feature in the cache.
  struct Case {
    std::string disable;
    std::function<bool(const fs::Features&)> present;
  } cases[] = {
      {"copy", [](const fs::Features& f) { return bool(f.Copy); }},
      {"move", [](const fs::Features& f) { return bool(f.Move); }},
      {"dir_move", [](const fs::Features& f) { return bool(f.DirMove); }},
      {"purge", [](const fs::Features& f) { return bool(f.Purge); }},
      {"list_r", [](const fs::Features& f) { return bool(f.ListR); }},
      {"put_stream", [](const fs::Features& f) { return bool(f.PutStream); }},
      {"about", [](const fs::Features& f) { return bool(f.About); }},
  };
  auto full = Make("c:");
  ASSERT_TRUE(full);
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.disable);
    EXPECT_TRUE(tc.present(*full->Features()));
    // Every case gets a pair of names of its own, such as bare0 and cbare0, so the features
    // switched off for one case cannot show up in another.
    const std::string below = "bare" + std::to_string(n);
    const std::string name = "cbare" + std::to_string(n++);
    Set(below, "type", "memory");
    Set(below, "disable", tc.disable);
    Define(name, below + ":");
    auto f = Make(name + ":");
    ASSERT_TRUE(f);
    EXPECT_FALSE(tc.present(*f->Features()));
    EXPECT_TRUE(f->Features()->DirCacheFlush);
    EXPECT_FALSE(f->Features()->PublicLink);
    EXPECT_FALSE(f->Features()->OpenWriterAt);
    // About stays callable as a method when the feature is absent, so it has to answer with an
    // error of its own instead of reaching the wrapped remote.
    if (tc.disable == "about") {
      auto about = f->About(ctx_);
      ASSERT_FALSE(about.ok());
      EXPECT_EQ(about.error().Message(), "About not supported");
    }
  }
  // The memory remote has no ChangeNotify, so neither has the cache; DirCacheFlush is its own.
  EXPECT_FALSE(full->Features()->ChangeNotify);
  EXPECT_FALSE(full->Features()->MergeDirs);
  EXPECT_FALSE(Below(full)->Features()->DirCacheFlush);
  EXPECT_TRUE(full->Features()->DirCacheFlush);

  // A temporary area on the local disk has no Copy.
  Define("ct", "mem:base", {{"tmp_upload_path", TempArea()}});
  auto t = Make("ct:");
  ASSERT_TRUE(t);
  // The wrapped remote is of the kind that offered Copy above, so it is the area alone that takes
  // the feature away. Code that relies on Copy must therefore check it even when the wrapped
  // remote can copy.
  EXPECT_FALSE(t->Features()->Copy);
  EXPECT_TRUE(t->Features()->Move);
  EXPECT_TRUE(t->Features()->DirMove);
}

TEST_F(CacheFsTest, WarmListingsCallNothingBelowUntilTheyExpireOrAWriteExpiresThem) {
  // The clock is replaced before the remote is made, as SetNowForTest asks. From here on time
  // moves only through Advance, so the one hour of info_age cannot run out by itself.
  SetNowForTest(&testing::TestNow);
  Define("c", "mem:base", {{"info_age", "1h"}});
  auto f = Make("c:");
  ASSERT_TRUE(f);
  auto below = Below(f);
  ASSERT_TRUE(below->WriteObject(ctx_, "d/one", "1", testing::TestNow()).ok());
  ASSERT_TRUE(below->WriteObject(ctx_, "d/sub/two", "22", testing::TestNow()).ok());

  // This first listing is cold: it reads the source and stores records for d and its entries,
  // which the warm checks below depend on.
  EXPECT_EQ(Paths(List(f, "d")), (std::vector<std::string>{"d/one", "d/sub"}));
  const int64_t lists = below->Calls(memfs::Op::kList);
  // The source changes, the warm listing does not see it and costs nothing below.
  ASSERT_TRUE(below->WriteObject(ctx_, "d/three", "333", testing::TestNow()).ok());
  EXPECT_EQ(Paths(List(f, "d")), (std::vector<std::string>{"d/one", "d/sub"}));
  EXPECT_EQ(below->Calls(memfs::Op::kList), lists);
  auto warm = f->NewObject(ctx_, "d/one");
  ASSERT_TRUE(warm.ok());
  // The object was built from the record that the listing stored, so looking it up did not cost a
  // single NewObject call on the source.
  EXPECT_EQ(below->Calls(memfs::Op::kNewObject), 0);

  // After info_age the next listing reads the source and drops what vanished, subtrees included.
  ASSERT_FALSE(below->Purge(ctx_));
  ASSERT_TRUE(below->WriteObject(ctx_, "d/three", "333", testing::TestNow()).ok());
  // 61 minutes is just past the info_age of one hour, so the record of d is cold for the next
  // listing.
  testing::Advance(std::chrono::minutes(61));
  EXPECT_EQ(Paths(List(f, "d")), (std::vector<std::string>{"d/three"}));
  EXPECT_GT(below->Calls(memfs::Op::kList), lists);
  EXPECT_FALSE(f->CacheStore()->HasEntry("d/sub"));
  EXPECT_FALSE(f->CacheStore()->HasEntry("d/one"));

  // A write through the cache expires the parent: the next listing reads the source again.
  EXPECT_EQ(Paths(List(f, "d")), (std::vector<std::string>{"d/three"}));
  const int64_t before_put = below->Calls(memfs::Op::kList);
  Put(f, "d/four", "4444");
  // The test clock stands still on its own; this millisecond makes the next listing strictly later
  // than the moment at which the write expired d.
  testing::Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Paths(List(f, "d")), (std::vector<std::string>{"d/four", "d/three"}));
  // Exactly one more listing reached the source: the write expired d but did not list it itself.
  EXPECT_EQ(below->Calls(memfs::Op::kList), before_put + 1);
}

TEST_F(CacheFsTest, AnEmptyDirectoryRecordIsAlwaysListedFromTheSource) {
  auto f = Make("c:");
  ASSERT_TRUE(f);
  ASSERT_FALSE(f->Mkdir(ctx_, "new"));
  EXPECT_TRUE(List(f, "new").empty());
  // The listing above has already stored the empty result. Served from the record, the next one
  // would leave the count at this value, but it goes up by one.
  const int64_t lists = Below(f)->Calls(memfs::Op::kList);
  EXPECT_TRUE(List(f, "new").empty());
  EXPECT_EQ(Below(f)->Calls(memfs::Op::kList), lists + 1);

  // DirCacheFlush forgets every listing: the next one reads the source.
  ASSERT_TRUE(Below(f)->WriteObject(ctx_, "full/file", "x", testing::TestNow()).ok());
  // This call matters only for its side effect: it stores full/file, so that the flush has a
  // record to forget.
  List(f, "full");
  f->Features()->DirCacheFlush();
  EXPECT_FALSE(f->CacheStore()->HasEntry("full/file"));
  const int64_t before = Below(f)->Calls(memfs::Op::kList);
  EXPECT_EQ(Paths(List(f, "full")), (std::vector<std::string>{"full/file"}));
  EXPECT_EQ(Below(f)->Calls(memfs::Op::kList), before + 1);
}

TEST_F(CacheFsTest, ListRGivesTheWrappedEntriesAndStoresThem) {
  auto f = Make("c:");
  ASSERT_TRUE(f);
  ASSERT_TRUE(Below(f)->WriteObject(ctx_, "x/y/z", "z", testing::TestNow()).ok());
  std::vector<std::string> seen;
  // Turns false as soon as an entry of one of the cache's own types arrives; the callback is to
  // get the wrapped remote's entries as they are.
  bool wrapped_entries = true;
  ASSERT_FALSE(f->ListR(ctx_, "", [&](fs::DirEntries entries) {
    for (const auto& e : entries) {
      seen.push_back(e->Remote());
      if (std::dynamic_pointer_cast<Object>(e) || std::dynamic_pointer_cast<Directory>(e)) wrapped_entries = false;
    }
    // An empty Error tells ListR to go on with the next batch.
    return Error();
  }));
  // The order of the entries is not part of what is tested, so they are sorted before the
  // comparison.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"x", "x/y", "x/y/z"}));
  EXPECT_TRUE(wrapped_entries);
  EXPECT_TRUE(f->CacheStore()->HasEntry("x/y/z"));
}

TEST_F(CacheFsTest, ARefusedWriteReturnsTheWrappedErrorAndLeavesTheStoreAlone) {
  auto f = Make("c:");
  ASSERT_TRUE(f);
  Below(f)->InjectError(memfs::Op::kPut, errors::New("quota exceeded"));
  io::StringReader in("data");
  auto o = f->Put(ctx_, in, Src("dir/file", 4), {});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(), "quota exceeded");
  EXPECT_FALSE(f->CacheStore()->HasEntry("dir/file"));
  // The parent is checked as well: a refused upload must not leave a record of a directory that
  // the source never got.
  EXPECT_FALSE(f->CacheStore()->HasEntry("dir"));
}

TEST_F(CacheFsTest, WritesStoreTheDataAsChunksAndReadsComeFromThem) {
  Define("c", "mem:base", {{"writes", "true"}, {"chunk_size", "4b"}, {"chunk_total_size", "1M"}});
  auto f = Make("c:");
  ASSERT_TRUE(f);
  auto o = Put(f, "w/file", "0123456789");
  ASSERT_TRUE(o);
  auto co = std::dynamic_pointer_cast<Object>(o);
  ASSERT_TRUE(co);
  // Ten bytes in chunks of four give the offsets 0, 4 and 8, the last chunk holding only the two
  // bytes "89". Offset 12 lies past the end, so no chunk may exist there.
  for (int64_t off : {0, 4, 8}) EXPECT_TRUE(f->CacheStore()->HasChunk(*co, off)) << off;
  EXPECT_FALSE(f->CacheStore()->HasChunk(*co, 12));
  EXPECT_EQ(Below(f)->Files().at(0).content, "0123456789");
  auto found = f->NewObject(ctx_, "w/file");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(Read(*found), "0123456789");
  // Zero openings below prove that the data just read came from the stored chunks; the right
  // content alone would not show it.
  EXPECT_EQ(Below(f)->Calls(memfs::Op::kOpen), 0);

  // An empty file stores no chunk.
  auto empty = std::dynamic_pointer_cast<Object>(Put(f, "w/empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(f->CacheStore()->HasChunk(*empty, 0));
}

TEST_F(CacheFsTest, AFailedWriteLeavesNoChunksOfItsDataBehind) {
  Define("c", "mem:base", {{"writes", "true"}, {"chunk_size", "4b"}, {"chunk_total_size", "1M"}});
  auto f = Make("c:");
  ASSERT_TRUE(f);
  // Leaves the chunks of a complete earlier version at the offsets 0, 4 and 8, under the same path
  // that the failing write uses.
  ASSERT_TRUE(Put(f, "w/file", "AAAAAAAAAA"));
  // The source promises 10 bytes but breaks off after 8, which is enough to fill the chunks at 0
  // and 4. If those stayed behind, the file would read as BBBBBBBBAA.
  testutil::FailingReader in("BBBBBBBB", errors::New("connection reset"));
  auto o = f->Put(ctx_, in, Src("w/file", 10), {});
  ASSERT_FALSE(o.ok());
  auto found = f->NewObject(ctx_, "w/file");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(Read(*found), "AAAAAAAAAA");
}

TEST_F(CacheFsTest, AChunkThatCannotBeStoredFailsTheWrite) {
  Define("c", "mem:base", {{"writes", "true"}, {"chunk_size", "4b"}, {"chunk_total_size", "1M"}});
  auto f = Make("c:");
  ASSERT_TRUE(f);
  // A file where the chunks' directory would go.
  std::filesystem::create_directories(dir_.path() + "/chunks/c");
  // The chunks of blocked/file belong in a directory named blocked. A plain file of that name
  // makes it impossible to create, so storing the first chunk fails.
  std::ofstream(dir_.path() + "/chunks/c/blocked") << "x";
  io::StringReader in("0123456789");
  auto o = f->Put(ctx_, in, Src("blocked/file", 10), {});
  EXPECT_FALSE(o.ok());
  EXPECT_FALSE(f->CacheStore()->HasEntry("blocked/file"));
}

TEST_F(CacheFsTest, CopyAndMoveRefuseWhatTheyCannotDo) {
  auto f = Make("c:");
  ASSERT_TRUE(f);
  Define("o", "other:base");
  auto g = Make("o:");
  ASSERT_TRUE(g);
  auto plain = Below(f)->WriteObject(ctx_, "plain", "p", testing::TestNow());
  ASSERT_TRUE(plain.ok());
  auto foreign = Put(g, "foreign", "f");
  ASSERT_TRUE(foreign);
  // The two sources fail for different reasons: the first is the wrapped remote's own object, not
  // a cache Object, while the second is a cache Object whose data lies on a remote of another
  // name.
  struct Case {
    std::string name;
    fs::ObjectPtr src;
  } cases[] = {{"not a cache object", *plain}, {"over a remote of another name", foreign}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = f->Copy(ctx_, tc.src, "copied");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), fs::ErrorCantCopy());
    auto m = f->Move(ctx_, tc.src, "moved");
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error(), fs::ErrorCantMove());
  }

  // Within one cache remote both work and the store follows.
  auto mine = Put(f, "a/mine", "m");
  // The copy comes before the move because both use the same source, and the move takes a/mine
  // away.
  auto c = f->Copy(ctx_, mine, "b/copy");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(Read(*c), "m");
  auto m = f->Move(ctx_, mine, "b/moved");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_FALSE(f->CacheStore()->HasEntry("a/mine"));
  EXPECT_TRUE(f->CacheStore()->HasEntry("b/moved"));
  // The listing of b shows both files, so the copy and the move left no older listing of the
  // target directory in force.
  EXPECT_EQ(Paths(List(f, "b")), (std::vector<std::string>{"b/copy", "b/moved"}));
}

// ---- The temporary upload area ----

class CacheTempTest : public CacheFsTest {
 protected:
  // The default wait of an hour is far longer than a test runs, so files stay in the area unless a
  // test asks for a short wait.
  std::shared_ptr<Fs> MakeWithTemp(const std::string& wait = "1h") {
    Define("c", "mem:base", {{"tmp_upload_path", TempArea()}, {"tmp_wait_time", wait}});
    return Make("c:");
  }
  // Looks at the disk directly, so the answer does not depend on what the cache's records or its
  // queue say.
  bool InTemp(const std::string& p) const { return std::filesystem::exists(TempArea() + "/" + p); }
  // Waits (at most a minute) until the wrapped remote holds path.
  static bool Lands(const memfs::MemFsPtr& below, const std::string& path) {
    // Uploads run in the background, so the wrapped remote is polled until the file turns up or
    // the time is over.
    return testutil::WaitFor(
        [&] {
          for (const auto& e : below->Files()) {
            if (e.path == path) return true;
          }
          return false;
        },
        std::chrono::minutes(1));
  }
};

TEST_F(CacheTempTest, AWaitingFileIsListedAndFoundAtOnceAndWinsOverTheWrappedOne) {
  auto f = MakeWithTemp();
  ASSERT_TRUE(f);
  auto below = Below(f);
  ASSERT_TRUE(below->WriteObject(ctx_, "d/a", "old", testing::TestNow()).ok());
  ASSERT_TRUE(below->WriteObject(ctx_, "d/b", "bee", testing::TestNow()).ok());
  auto o = Put(f, "d/a", "new!");
  ASSERT_TRUE(o);
  Put(f, "d/c", "sea");
  EXPECT_TRUE(InTemp("d/a"));
  // Still the two files written directly: d/c has not arrived and d/a has its old content below,
  // so the listing has to merge two places.
  EXPECT_EQ(below->Files().size(), 2u);

  fs::DirEntries l = List(f, "d");
  // Waiting files come first, then those found only in the wrapped remote, which gives a, c, b and
  // not alphabetical order. d/a is in both places but listed once, as the waiting version.
  EXPECT_EQ(Paths(l), (std::vector<std::string>{"d/a", "d/c", "d/b"}));
  auto first = std::dynamic_pointer_cast<Object>(l.at(0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->CacheType, "TempObject");
  EXPECT_EQ(Read(first), "new!");

  auto found = f->NewObject(ctx_, "d/c");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(Read(*found), "sea");

  // Later cold listings keep the waiting files: they are not "vanished".
  f->CacheStore()->ExpireDir(*ShallowDirectory(f, "d")).Ignore();
  EXPECT_EQ(Paths(List(f, "d")), (std::vector<std::string>{"d/a", "d/c", "d/b"}));
  // The second round checks what the first cold listing left in the store: had it dropped the
  // waiting files' entries, they would be missing only now.
  f->CacheStore()->ExpireDir(*ShallowDirectory(f, "d")).Ignore();
  EXPECT_EQ(Paths(List(f, "d")), (std::vector<std::string>{"d/a", "d/c", "d/b"}));
}

TEST_F(CacheTempTest, ADirectoryMadeByWaitingFilesIsListedBeforeTheWrappedRemoteHasIt) {
  auto f = MakeWithTemp();
  ASSERT_TRUE(f);
  // Nothing is written below, so each directory listed next can come only from the path of this
  // one waiting file.
  Put(f, "fresh/deep/file", "data");
  EXPECT_EQ(Paths(List(f, "")), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(Paths(List(f, "fresh")), (std::vector<std::string>{"fresh/deep"}));
  EXPECT_EQ(Paths(List(f, "fresh/deep")), (std::vector<std::string>{"fresh/deep/file"}));
  // A directory that neither the area nor the wrapped remote has is an error, not an empty
  // listing.
  EXPECT_EQ(f->List(ctx_, "missing").error(), fs::ErrorDirNotFound());

  // Moved away, the file leaves no directory behind that would still be listed.
  auto o = f->NewObject(ctx_, "fresh/deep/file");
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(f->Move(ctx_, *o, "fresh/file").ok());
  EXPECT_FALSE(InTemp("fresh/deep"));
  EXPECT_EQ(Paths(List(f, "fresh")), (std::vector<std::string>{"fresh/file"}));
}

TEST_F(CacheTempTest, AWaitingFileIsUploadedAfterItsRestEvenWhenTheRemoteRefusesTwice) {
  auto f = MakeWithTemp("1s");
  ASSERT_TRUE(f);
  auto below = Below(f);
  // The first two uploads are refused and the third gets through, so the file has to stay queued,
  // with its data intact, after each failure.
  below->InjectError(memfs::Op::kPut, errors::New("refused"), 2);
  const auto start = std::chrono::steady_clock::now();
  Put(f, "up/file", "payload");
  ASSERT_TRUE(Lands(below, "up/file"));
  // Only a lower bound is checked: the file must rest for its full second, while the retries may
  // add any amount on top.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(below->Files().at(0).content, "payload");
  // The entry goes after the file has left the area.
  auto queued = [&] {
    // A failed query counts as still queued, so the wait below goes on instead of taking an error
    // for an empty queue.
    auto left = f->CacheStore()->searchPendingUploadFromDir("up");
    return !left.ok() || !left->empty();
  };
  EXPECT_TRUE(testutil::WaitFor([&] { return !InTemp("up/file") && !queued(); }));
}

TEST_F(CacheTempTest, MoveOfAWaitingFileStaysInTheAreaUnlessItsUploadStarted) {
  auto f = MakeWithTemp();
  ASSERT_TRUE(f);
  auto o = Put(f, "m/file", "data");
  ASSERT_TRUE(o);
  auto moved = f->Move(ctx_, o, "m/renamed");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_TRUE(InTemp("m/renamed"));
  EXPECT_FALSE(InTemp("m/file"));
  // The queue entry has to move along with the file: under the old path the uploader would look
  // for a file that is no longer there.
  EXPECT_TRUE(f->CacheStore()->SearchPendingUpload("m/renamed").ok());
  EXPECT_FALSE(f->CacheStore()->SearchPendingUpload("m/file").ok());
  EXPECT_TRUE(Below(f)->Files().empty());

  // Marks the upload as started by hand, because with a wait of an hour the uploader would not get
  // to it during the test.
  ASSERT_FALSE(f->CacheStore()->SetPendingUploadToStarted("m/renamed"));
  auto again = f->Move(ctx_, *moved, "m/third");
  ASSERT_FALSE(again.ok());
  // Once its upload has started the file is pinned to its path, so the move is refused and both
  // file and entry stay under m/renamed.
  EXPECT_EQ(again.error(), fs::ErrorCantMove());
  EXPECT_TRUE(InTemp("m/renamed"));

  // A copy of a waiting file needs a Copy in the area, which the local disk lacks.
  auto c = f->Copy(ctx_, *moved, "m/copy");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), fs::ErrorCantCopy());
}

// A purge takes the waiting files with it, so the uploader cannot bring them back afterwards;
// while one of them is being uploaded it is refused and removes nothing.
TEST_F(CacheTempTest, PurgeTakesTheWaitingFilesUnlessOneIsUploading) {
  auto f = MakeWithTemp();
  ASSERT_TRUE(f);
  Put(f, "p/one", "1");
  Put(f, "p/deep/two", "2");
  // One started upload deep in the tree is enough to block the whole purge, so the mark goes on
  // the nested file and p/one serves to show that nothing was removed.
  ASSERT_FALSE(f->CacheStore()->SetPendingUploadToStarted("p/deep/two"));
  EXPECT_EQ(f->Purge(ctx_).Message(), "p/deep/two is currently uploading, can't purge");
  EXPECT_TRUE(InTemp("p/one"));
  EXPECT_TRUE(f->CacheStore()->SearchPendingUpload("p/one").ok());

  // Puts the entry back to waiting, which lifts the refusal; the same call to Purge now goes
  // through.
  ASSERT_FALSE(f->CacheStore()->rollbackPendingUpload("p/deep/two"));
  Error purged = f->Purge(ctx_);
  ASSERT_FALSE(purged) << purged.Message();
  EXPECT_FALSE(InTemp("p/one"));
  EXPECT_FALSE(InTemp("p/deep"));
  // The empty path stands for the root, so this query covers the whole queue and not just p.
  auto left = f->CacheStore()->searchPendingUploadFromDir("");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty());
  EXPECT_TRUE(Below(f)->Files().empty());
}

TEST_F(CacheTempTest, RmdirAndDirMoveMindTheWaitingFiles) {
  auto f = MakeWithTemp();
  ASSERT_TRUE(f);
  Put(f, "src/inner/file", "data");
  // Not empty while a file waits below it.
  EXPECT_EQ(f->Rmdir(ctx_, "src"), fs::ErrorDirectoryNotEmpty());
  // A directory nowhere is no error.
  EXPECT_FALSE(f->Rmdir(ctx_, "nowhere"));
  // An empty directory of the area goes with the wrapped one.
  std::filesystem::create_directories(TempArea() + "/empty");
  // The directory now exists in both places, and one Rmdir has to remove it from both; left in
  // either, it would still be listed.
  ASSERT_FALSE(Below(f)->Mkdir(ctx_, "empty"));
  EXPECT_FALSE(f->Rmdir(ctx_, "empty"));
  EXPECT_FALSE(InTemp("empty"));
  EXPECT_TRUE(Below(f)->Dirs().empty());

  // Only in the area: moved there, the queue follows.
  ASSERT_FALSE(f->DirMove(ctx_, f, "src", "dst"));
  EXPECT_TRUE(InTemp("dst/inner/file"));
  EXPECT_FALSE(InTemp("src/inner/file"));
  EXPECT_TRUE(f->CacheStore()->SearchPendingUpload("dst/inner/file").ok());
  EXPECT_FALSE(f->CacheStore()->SearchPendingUpload("src/inner/file").ok());
  // Unlike Rmdir above, which accepts a directory that is nowhere, DirMove reports a missing
  // source.
  EXPECT_EQ(f->DirMove(ctx_, f, "absent", "x"), fs::ErrorDirNotFound());
  // Reading through the new path shows that the record, the queue entry and the file on disk agree
  // after the move.
  auto found = f->NewObject(ctx_, "dst/inner/file");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(Read(*found), "data");
}

}  // namespace
}  // namespace zorvex::backend::cache

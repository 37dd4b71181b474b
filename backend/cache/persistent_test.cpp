/*
 * Drives the persistent cache store through its public calls and compares the results with fixed
 * tables, Stats() figures, log text and the chunk files on disk. Most cases run on the StoreTest
 * fixture with a test clock that moves only when told to, so stored times can be compared to the
 * nanosecond. Damaged records are made by closing the store, writing raw bytes into its database
 * file and opening it again. The last part starts this same test binary as a child process, which
 * reports over a pipe while the parent waits for the database, kills the child and opens the
 * database itself.
 */
#include "backend/cache/persistent.h"

#include <fcntl.h>
#include <lmdb.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "backend/cache/cache_test_util.h"
#include "backend/cache/directory.h"
#include "backend/cache/object.h"

extern char** environ;

namespace zorvex::backend::cache {
namespace {

using testing::Advance;
using testing::LogCapture;
using testing::StoreTest;
using testing::TestNow;

// A file that can't be opened reads as "", so comparing with expected content fails for a missing
// file without a separate check.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

ChunkData Bytes(std::string_view s) {
  auto v = std::make_shared<std::vector<std::byte>>(s.size());
  std::memcpy(v->data(), s.data(), s.size());
  return v;
}

// Drops the value type, so one table can hold the errors of calls that return different results. A
// success becomes an empty Error.
template <class T>
Error ErrOf(const Result<T>& r) {
  return r.ok() ? Error() : r.error();
}

// Sets the test clock to t.
void g_now_ns_back(const Time& t) { testing::g_now_ns = t.UnixNanos(); }

std::string Text(const ChunkData& d) { return std::string(reinterpret_cast<const char*>(d->data()), d->size()); }

// Writes a raw key and value into a closed store's database file.
void PutRaw(const std::string& db_path, const std::string& key, const std::string& value) {
  // The store must be closed first: LMDB does not allow one process to have the same environment
  // open twice. The ASSERT macros return from this helper only, so the calling test carries on
  // after a failure here.
  MDB_env* env = nullptr;
  ASSERT_EQ(mdb_env_create(&env), 0);
  // MDB_NOSUBDIR makes db_path the data file itself instead of a directory holding one.
  ASSERT_EQ(mdb_env_open(env, db_path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644), 0);
  MDB_txn* txn = nullptr;
  ASSERT_EQ(mdb_txn_begin(env, nullptr, 0, &txn), 0);
  MDB_dbi dbi;
  // A null name opens the unnamed main database, the one in which the store later finds these
  // records.
  ASSERT_EQ(mdb_dbi_open(txn, nullptr, 0, &dbi), 0);
  MDB_val k{key.size(), const_cast<char*>(key.data())}, v{value.size(), const_cast<char*>(value.data())};
  // With no flags the put replaces an existing value, which lets a test damage a record that the
  // store wrote itself.
  ASSERT_EQ(mdb_put(txn, dbi, &k, &v, 0), 0);
  ASSERT_EQ(mdb_txn_commit(txn), 0);
  mdb_env_close(env);
}

TEST(CleanPath, Table) {
  // A leading or trailing slash, doubled slashes and "." parts disappear, and ".." takes away the
  // part before it. With nothing before it, ".." stays, so "../a" is unchanged and a caller can
  // still see that the path climbs out. The top directory comes out as "".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {".", ""}, {"/", ""}, {"a//b/./c/", "a/b/c"}, {"a/../b", "b"}, {"../a", "../a"}, {"/a/..", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
  // Itob(1) ends in the bytes 00 01 and Itob(256) in 01 00, so comparing from the left puts 1
  // first. The lowest byte first would give 01 00 against 00 01 and turn the order round.
  EXPECT_EQ(Btoi(Itob(-5)), -5);
  EXPECT_LT(Itob(1), Itob(256));  // big-endian keys sort as numbers
}

TEST_F(StoreTest, DirectoryAndFileRecords) {
  remote_->root = "";
  auto top = NewDirectory(remote_, "");
  auto a = NewDirectory(remote_, "a");
  auto b = NewDirectory(remote_, "a/b");
  EXPECT_EQ(top->abs(), "");
  EXPECT_EQ(b->Dir, "a");
  EXPECT_EQ(b->Name, "b");
  ASSERT_FALSE(store().AddBatchDir({}));  // nothing to do
  ASSERT_FALSE(store().AddDir(*top));
  ASSERT_FALSE(store().AddBatchDir({a}));
  // CacheItems is set by hand so that reading 7 back shows the record came from the database and
  // not from a fresh directory object.
  b->CacheItems = 7;
  ASSERT_FALSE(store().AddDir(*b));

  auto got = store().GetDir("a/b");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->CacheItems, 7);
  ASSERT_TRUE((*got)->CacheTs.has_value());
  // The test clock has not moved since AddDir, so the stored time must equal the current one
  // exactly.
  EXPECT_EQ((*got)->CacheTs->UnixNanos(), TestNow().UnixNanos());

  auto o = NewObject(remote_, "a/f.txt");
  o->CacheSize = 42;
  o->CacheHashes = std::map<hash::Type, std::string>{{hash::MD5, "abc"}};
  ASSERT_FALSE(store().AddObject(*o));
  // A new object with the same path starts without the size and hash, so whatever it holds after
  // GetObject was loaded from the record.
  auto back = NewObject(remote_, "a/f.txt");
  ASSERT_FALSE(store().GetObject(*back));
  EXPECT_EQ(back->CacheSize, 42);
  EXPECT_EQ(back->CacheHashes->at(hash::MD5), "abc");

  // An object record made in a directory that had none makes the buckets on the way.
  auto deep = NewObject(remote_, "x/y/z.bin");
  ASSERT_FALSE(store().AddObject(*deep));

  // "x/y" has no record of its own and exists only because x/y/z.bin was stored, yet it counts as
  // an entry.
  struct HasCase {
    std::string path;
    bool want;
  } has[] = {{"a", true}, {"a/b", true}, {"a/f.txt", true}, {"x/y", true}, {"x/y/z.bin", true},
             {"a/nope", false}, {"nope/f", false}};
  for (const auto& c : has) EXPECT_EQ(store().HasEntry(c.path), c.want) << c.path;

  // A missing bucket and a bucket without a record give different errors: "q" was never made,
  // while "x" was made on the way to x/y/z.bin and has no directory record.
  struct ErrCase {
    std::string what;
    Error err;
    std::string want;
  } errs[] = {
      {"GetDir missing", ErrOf(store().GetDir("q")), "couldn't open bucket (q)"},
      {"GetDir no record", ErrOf(store().GetDir("x")), "x not found"},
      {"GetObject no bucket", store().GetObject(*NewObject(remote_, "q/f")), "couldn't open parent bucket for q"},
      {"GetObject missing", store().GetObject(*NewObject(remote_, "a/g")), "couldn't find object (g)"},
      {"RemoveObject no bucket", store().RemoveObject("q/f"), "couldn't open parent bucket for q"},
  };
  for (const auto& c : errs) EXPECT_EQ(c.err.Message(), c.want) << c.what;

  ASSERT_FALSE(store().RemoveObject("a/f.txt"));
  EXPECT_FALSE(store().HasEntry("a/f.txt"));
  ASSERT_FALSE(store().RemoveObject("a/never"));  // a missing record is no error
}

TEST_F(StoreTest, ListingComesInNameOrderAndSkipsDamagedFiles) {
  auto top = NewDirectory(remote_, "");
  ASSERT_FALSE(store().AddDir(*top));
  // Names go in out of order, and files before directories, so the sorted listing below can't come
  // from the order of insertion.
  for (const char* name : {"b.txt", "a b", "c"}) ASSERT_FALSE(store().AddObject(*NewObject(remote_, name)));
  for (const char* name : {"a", "bb"}) ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, name)));
  ASSERT_FALSE(store().AddObject(*NewObject(remote_, "a/inner")));  // not listed at the top
  auto nested = ShallowDirectory(remote_, "zz/only-bucket");
  ASSERT_FALSE(store().AddObject(*NewObject(remote_, "zz/only-bucket/f")));

  store().Close();
  // A file's key ends in NUL, and a directory's own record sits under the name, NUL, "." and NUL.
  // Both values begin with "v" like a real record but hold text that can't be turned into one.
  PutRaw(DbPath(), std::string("r/d.txt") + '\0', "v{not json");
  PutRaw(DbPath(), std::string("r/bb") + '\0' + '.' + '\0', "v[1]");
  remote_->store = Open();

  LogCapture logs;
  auto listed = NewDirectory(remote_, "");
  auto entries = store().GetDirEntries(*listed);
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e->Remote() + (std::dynamic_pointer_cast<Directory>(e) ? "/" : ""));
  // NUL sorts below a space, which puts directory "a" before file "a b"; with "/" as the separator
  // "a b" would come first. The damaged file d.txt is left out, while bb stays with its damaged
  // record and zz stays with none, since both are still directories.
  EXPECT_EQ(names, (std::vector<std::string>{"a/", "a b", "b.txt", "bb/", "c", "zz/"}));
  EXPECT_TRUE(logs.Has("d.txt: error during unmarshalling obj"));
  EXPECT_TRUE(logs.Has("bb: error during unmarshalling obj"));

  auto never = NewDirectory(remote_, "never");
  EXPECT_EQ(ErrOf(store().GetDirEntries(*never)).Message(), "couldn't open bucket (never)");
  // Being listed under the top is not enough to be listed itself: zz has a bucket from the file
  // stored below it but no directory record, and that is a different error from a bucket that is
  // absent.
  auto zz = NewDirectory(remote_, "zz");
  EXPECT_EQ(ErrOf(store().GetDirEntries(*zz)).Message(), "missing cached dir: zz");
}

TEST_F(StoreTest, ExpireDirMarksEveryAncestorUpToTheTop) {
  remote_->age = std::chrono::hours(1);
  for (const char* d : {"", "a", "a/b"}) ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, d)));
  Advance(std::chrono::minutes(5));
  auto missing = NewDirectory(remote_, "a/b/c");  // no record of its own
  ASSERT_FALSE(store().ExpireDir(*missing));
  // The new time is the current time less the configured age. With an age of 1 hour and the clock
  // 5 minutes on, the records end up 55 minutes before the moment they were stored.
  const int64_t want = TestNow().UnixNanos() - std::chrono::nanoseconds(std::chrono::hours(1)).count();
  for (const char* d : {"", "a", "a/b"}) {
    auto got = store().GetDir(d);
    ASSERT_TRUE(got.ok()) << d;
    EXPECT_EQ((*got)->CacheTs->UnixNanos(), want) << d;
  }
}

TEST_F(StoreTest, RemovePurgeAndClose) {
  ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, "")));
  ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, "a")));
  ASSERT_FALSE(store().AddObject(*NewObject(remote_, "a/f")));
  ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, "keep")));
  ASSERT_FALSE(store().AddChunk("a/f", Bytes("0123"), 0));
  ASSERT_FALSE(store().AddChunk("keep/g", Bytes("4567"), 0));
  ASSERT_FALSE(store().addPendingUpload("keep/up", false));

  // A subtree goes with its chunk files; its chunk records stay until a cleaning.
  ASSERT_FALSE(store().RemoveDir("a"));
  EXPECT_FALSE(store().HasEntry("a"));
  EXPECT_FALSE(std::filesystem::exists(DataPath() + "/a"));
  EXPECT_TRUE(store().HasEntry("keep"));
  // Both chunks still count, a/f and keep/g, although the file of a/f is gone: the total comes
  // from the chunk records, not from the files.
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 2);

  // "" forgets everything but the chunk records and the queue.
  ASSERT_FALSE(store().RemoveDir(""));
  EXPECT_FALSE(store().HasEntry("keep"));
  // The chunk directory itself must survive, since later chunks are written below it; only its
  // contents go.
  EXPECT_TRUE(std::filesystem::is_empty(DataPath()));
  EXPECT_EQ(store().Stats()["files"]["total-files"], 0);
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 2);
  EXPECT_TRUE(store().SearchPendingUpload("keep/up").ok());

  ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, "")));
  EXPECT_EQ(store().Stats()["files"]["total-files"], 1);  // the top's own record
  store().Purge();
  // After Purge even the top has no record, so listing it reports a missing directory with an
  // empty name rather than an empty list.
  auto top = NewDirectory(remote_, "");
  EXPECT_EQ(ErrOf(store().GetDirEntries(*top)).Message(), "missing cached dir: ");
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 0);
  EXPECT_TRUE(store().SearchPendingUpload("keep/up").ok());  // the queue stays

  store().Close();
  // Calls on a closed store return an error, while Stats still answers with its "files" and "data"
  // parts and leaves total-dir out.
  EXPECT_EQ(store().AddDir(*top), ErrDatabaseNotOpen());
  EXPECT_EQ(store().GetObject(*NewObject(remote_, "f")), ErrDatabaseNotOpen());
  jsonw::Json stats = store().Stats();
  EXPECT_FALSE(stats["files"].contains("total-dir"));
  EXPECT_EQ(stats["files"]["total-files"], 0);
  // The next GetPersistent of the path connects the same store again.
  auto again = Open();
  // The same pointer comes back, so holders of the closed store can use it again without fetching
  // a new one.
  EXPECT_EQ(again.get(), remote_->store.get());
  EXPECT_TRUE(store().SearchPendingUpload("keep/up").ok());
}

// A subtree larger than a database page goes whole, and nothing beside it.
TEST_F(StoreTest, RemoveDirTakesALargeSubtreeWhole) {
  std::vector<DirectoryPtr> dirs;
  // 3000 subdirectories spread the subtree over many pages, so the removal has to keep its place
  // while the pages under it are changing.
  for (int i = 0; i < 3000; ++i) dirs.push_back(NewDirectory(remote_, "big/d" + std::to_string(i)));
  ASSERT_FALSE(store().AddBatchDir(dirs));
  // The two neighbours sort on either side of "big": "bif" just before it and "big2" just after.
  // "big2" also begins with the same three letters, so a removal by bare prefix would take it too.
  ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, "big2")));
  ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, "bif")));
  // 3000 subdirectories, "big" itself, which was made on the way to them, "big2" and "bif" give
  // 3003.
  EXPECT_EQ(store().Stats()["files"]["total-dir"], 3003);
  ASSERT_FALSE(store().RemoveDir("big"));
  EXPECT_EQ(store().Stats()["files"]["total-dir"], 2);
  EXPECT_EQ(store().Stats()["files"]["total-files"], 2);
  EXPECT_TRUE(store().HasEntry("big2"));
  EXPECT_TRUE(store().HasEntry("bif"));
}

TEST_F(StoreTest, StorePathsNeverLeaveTheChunkDirectory) {
  const std::string outside = dir_.path() + "/outside";
  std::filesystem::create_directories(outside + "/victim");
  std::ofstream(outside + "/victim/file") << "keep me";
  // Relative climbs are refused once the path is cleaned: "a/../../x" becomes "../x". A leading
  // slash is not a climb; it is dropped, so "/abs/f" lands below the chunk directory, where the
  // chunk file is named by its offset, 0.
  struct Case {
    std::string fp;
    bool refused;
    std::string lands;  // below the chunk directory
  } cases[] = {
      {"../../outside/victim", true, ""},
      {"a/../../x", true, ""},
      {"..", true, ""},
      {"/abs/f", false, "/abs/f/0"},
      {"//abs2//f", false, "/abs2/f/0"},
  };
  for (const auto& c : cases) {
    Error add = store().AddChunk(c.fp, Bytes("data"), 0);
    if (c.refused) {
      // The same refusal is expected from the storing call and from both removing calls, as each
      // of them turns the path into a place on disk.
      for (const Error& err : {add, store().RemoveObject(c.fp), store().RemoveDir(c.fp)}) {
        EXPECT_NE(err.Message().find("leads outside the chunk directory"), std::string::npos) << c.fp << ": " << err.Message();
      }
    } else {
      EXPECT_FALSE(add) << c.fp << ": " << add.Message();
      EXPECT_EQ(ReadFile(DataPath() + c.lands), "data") << c.fp;
      // The object is stored first because RemoveObject fails when the parent bucket does not
      // exist, and AddChunk alone is not relied on to make one.
      ASSERT_FALSE(store().AddObject(*NewObject(remote_, c.fp)));
      ASSERT_FALSE(store().RemoveObject(c.fp));
      EXPECT_FALSE(std::filesystem::exists(DataPath() + c.lands)) << c.fp;
    }
  }
  EXPECT_EQ(ReadFile(outside + "/victim/file"), "keep me");
  // A NUL would cut "a/..\0x" to "a/..", the chunk directory itself.
  const std::string nul = std::string("a/..") + '\0' + "x";
  // The chunk "keep/0" is the witness: if the cut path reached the disk, removing it would take
  // the whole chunk directory and this file with it.
  ASSERT_FALSE(store().AddChunk("keep", Bytes("data"), 0));
  EXPECT_TRUE(store().AddChunk(nul, Bytes("data"), 0));
  EXPECT_TRUE(store().RemoveObject(nul));
  EXPECT_EQ(ReadFile(DataPath() + "/keep/0"), "data");
}

TEST_F(StoreTest, Chunks) {
  auto o = NewObject(remote_, "a/b.bin");
  EXPECT_FALSE(store().HasChunk(*o, 0));
  EXPECT_EQ(ErrOf(store().GetChunkTs("a/b.bin", 0)).Message(), "not found a/b.bin-0");

  ASSERT_FALSE(store().AddChunk("a/b.bin", Bytes("first"), 0));
  const Time first = TestNow();
  Advance(std::chrono::seconds(1));
  // Storing the same offset again replaces both the file and its record, so the total stays at 1
  // and the time is that of the second store.
  ASSERT_FALSE(store().AddChunk("a/b.bin", Bytes("second"), 0));
  EXPECT_TRUE(store().HasChunk(*o, 0));
  EXPECT_EQ(ReadFile(DataPath() + "/a/b.bin/0"), "second");
  EXPECT_EQ(Text(*store().GetChunk(*o, 0)), "second");
  EXPECT_EQ(store().GetChunkTs("a/b.bin", 0)->UnixNanos(), TestNow().UnixNanos());  // dated at the second store
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 1);

  // With the clock gone back, the later record stays and none is added.
  g_now_ns_back(first);
  ASSERT_FALSE(store().AddChunk("a/b.bin", Bytes("third"), 0));
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 1);
  EXPECT_GT(store().GetChunkTs("a/b.bin", 0)->UnixNanos(), TestNow().UnixNanos());

  // Two chunks stored in the same nanosecond both keep a record.
  ASSERT_FALSE(store().AddChunk("same", Bytes("x"), 0));
  ASSERT_FALSE(store().AddChunk("same", Bytes("y"), 1));
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 3);

  // Expiring a record with its data removes the chunk files and keeps the chunk records.
  auto same = NewObject(remote_, "same");
  // No object record for "same" was stored before this, only chunks, yet GetObject finds one
  // afterwards, dated one age before the current time.
  ASSERT_FALSE(store().ExpireObject(*same, true));
  EXPECT_FALSE(store().HasChunk(*same, 0));
  ASSERT_FALSE(store().GetObject(*same));
  EXPECT_EQ(same->CacheTs.UnixNanos(), TestNow().UnixNanos() - std::chrono::nanoseconds(remote_->age).count());
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 3);

  // A chunk file deleted by hand: no chunk, but its record still counts.
  std::filesystem::remove(DataPath() + "/a/b.bin/0");
  EXPECT_FALSE(store().HasChunk(*o, 0));
  EXPECT_FALSE(store().GetChunk(*o, 0).ok());
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 3);
}

TEST_F(StoreTest, CleanChunksBySizeRemovesTheOldestFirst) {
  LogCapture logs;
  auto o = NewObject(remote_, "f");
  // Each size also serves as the offset, so a chunk can be named by its size below. The clock step
  // between stores makes 10 the oldest and 30 the newest.
  for (int64_t size : {10, 20, 30}) {
    ASSERT_FALSE(store().AddChunk("f", Bytes(std::string(size, 'x')), size));
    Advance(std::chrono::seconds(1));
  }
  store().CleanChunksBySize(60);  // total equal to the limit: nothing goes
  EXPECT_FALSE(logs.Has("cache-cleanup"));
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 3);

  // The total of 60 is 25 over the limit. Removing 10 leaves 15 to go and removing 20 covers the
  // rest, so 30 survives. The log gives the 25 that had to go, not the 30 bytes actually removed.
  store().CleanChunksBySize(35);
  EXPECT_FALSE(store().HasChunk(*o, 10));
  EXPECT_FALSE(store().HasChunk(*o, 20));
  EXPECT_TRUE(store().HasChunk(*o, 30));
  EXPECT_TRUE(logs.Has("INFO cache-cleanup: chunks 2, est. size: 25")) << "log";
  jsonw::Json data = store().Stats()["data"];
  EXPECT_EQ(data["total-chunks"], 1);
  EXPECT_EQ(data["total-size"], 30);
  EXPECT_EQ(data["oldest-file"], "f");

  // A chunk whose file went by hand loses its record without being counted as removed.
  ASSERT_FALSE(store().AddChunk("g", Bytes(std::string(50, 'y')), 0));
  std::filesystem::remove(DataPath() + "/f/30");
  logs.Clear();
  store().CleanChunksBySize(40);
  EXPECT_EQ(store().Stats()["data"]["total-chunks"], 0);
  EXPECT_TRUE(logs.Has("chunks 1, est. size: 40"));

  store().Close();
  logs.Clear();
  // A cleaning that meets a closed database must end without logging a failure.
  store().CleanChunksBySize(0);
  EXPECT_FALSE(logs.Has("cleanup failed"));
}

// Damaged chunk records are skipped by every walk and never deleted; Stats reads "rootTs" as it is.
TEST_F(StoreTest, DamagedChunkRecordsAreSkipped) {
  ASSERT_FALSE(store().AddChunk("f", Bytes(std::string(10, 'x')), 0));
  store().Close();
  // 1000 nanoseconds before the real chunk makes the damaged record the oldest one, so the
  // cleaning and the statistics both meet it first.
  const int64_t before = TestNow().UnixNanos() - 1000;
  PutRaw(DbPath(), "d/" + Itob(before), "not a record");
  PutRaw(DbPath(), "t/" + Itob(before), "first-name");
  PutRaw(DbPath(), "t/" + Itob(before + 1), "last-name");
  remote_->store = Open();
  jsonw::Json stats = store().Stats();
  // Two keys begin with "d/" by now, but only the record that decodes is counted. The oldest time
  // still comes from the damaged one, because the time is in its key.
  EXPECT_EQ(stats["data"]["total-chunks"], 1);
  EXPECT_EQ(stats["data"]["oldest-file"], "");  // the oldest pair does not decode
  EXPECT_EQ(stats["data"]["newest-file"], "f");
  EXPECT_EQ(stats["files"]["oldest-name"], "first-name");
  EXPECT_EQ(stats["files"]["newest-name"], "last-name");
  EXPECT_EQ(stats["data"]["oldest-ts"], Time::UnixNano(before).Local().RFC3339Nano());

  Advance(std::chrono::seconds(1));
  ASSERT_FALSE(store().AddChunk("f", Bytes(std::string(10, 'y')), 0));  // the walk passes it over
  store().CleanChunksBySize(0);
  stats = store().Stats();
  EXPECT_EQ(stats["data"]["total-chunks"], 0);
  EXPECT_EQ(stats["data"]["oldest-ts"], Time::UnixNano(before).Local().RFC3339Nano());  // still there
}

// A reader never sees part of a chunk while it is being replaced.
TEST_F(StoreTest, ChunkFilesAreReplacedWhole) {
  auto o = NewObject(remote_, "big");
  const size_t n = 1 << 20;
  // A chunk of 1 MiB takes long enough to write that a file overwritten in place would sometimes
  // be read short.
  ASSERT_FALSE(store().AddChunk("big", Bytes(std::string(n, 'a')), 0));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 40; ++i) store().AddChunk("big", Bytes(std::string(n, i % 2 ? 'b' : 'a')), 0).Ignore();
    done = true;
  });
  int reads = 0, short_reads = 0;
  while (!done) {
    auto got = store().GetChunk(*o, 0);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ++reads;
    if ((*got)->size() != n) ++short_reads;
  }
  writer.join();
  EXPECT_EQ(short_reads, 0) << "of " << reads;
  for (const auto& e : std::filesystem::directory_iterator(DataPath() + "/big")) {
    EXPECT_EQ(e.path().filename(), "0");  // no temporary file left behind
  }
}

TEST_F(StoreTest, PendingUploadQueue) {
  const auto wait = std::chrono::seconds(10);
  // The second argument tells whether the upload has already started. None of the paths goes in
  // sorted order, so the order they come out in is that of the keys.
  for (const char* p : {"films/a.mkv", "films2/b.mkv", "films/sub/c.mkv", "films"}) {
    ASSERT_FALSE(store().addPendingUpload(p, false));
  }
  ASSERT_FALSE(store().addPendingUpload("films/started.mkv", true));

  // The rows share one queue and one clock, so their order matters. The first two steps add up to
  // 10 seconds, the wait itself, and a returned entry is marked started, which is why the next row
  // gets a different one.
  struct Case {
    std::string what;
    std::string root;
    std::chrono::nanoseconds advance;
    std::string want;  // "" for no pending upload
  } cases[] = {
      {"not yet due", "films", std::chrono::seconds(9), ""},
      {"due at exactly AddedOn plus the wait", "films", std::chrono::seconds(1), "films"},
      {"next under the root", "films", {}, "films/a.mkv"},
      {"deeper under the root", "films", {}, "films/sub/c.mkv"},
      {"films2 is not below films", "films", {}, ""},
      {"the empty root takes every entry", "", {}, "films2/b.mkv"},
      {"all taken or started", "", {}, ""},
  };
  for (const auto& c : cases) {
    Advance(c.advance);
    auto got = store().getPendingUpload(c.root, wait);
    if (c.want.empty()) {
      EXPECT_EQ(ErrOf(got).Message(), "no pending upload found") << c.what;
    } else {
      EXPECT_EQ(got.ok() ? *got : got.error().Message(), c.want) << c.what;
    }
  }
  // The value found is the started flag. Passing value_or the opposite of what is expected makes a
  // missing entry fail too.
  EXPECT_EQ(store().SearchPendingUpload("films/a.mkv").value_or(false), true);

  // A rollback makes it the next due one.
  ASSERT_FALSE(store().rollbackPendingUpload("films/a.mkv"));
  EXPECT_EQ(store().getPendingUpload("films", wait).value_or(""), "films/a.mkv");

  EXPECT_EQ(ErrOf(store().SearchPendingUpload("nope")).Message(),
            "pending upload (nope) not found unexpected end of JSON input");
  EXPECT_FALSE(store().removePendingUpload("nope"));

  ASSERT_FALSE(store().addPendingUpload("d/x", false));
  ASSERT_FALSE(store().addPendingUpload("d/y", false));
  ASSERT_FALSE(store().addPendingUpload("d/e/z", false));
  // Only entries directly in the directory are returned; d/e/z lies one level deeper and is left
  // out.
  EXPECT_EQ(store().searchPendingUploadFromDir("d").value_or({}), (std::vector<std::string>{"d/x", "d/y"}));

  EXPECT_EQ(store().updatePendingUpload("films/a.mkv", [](tempUploadInfo&) { return Error(); }).Message(),
            "pending upload already started films/a.mkv");
  // The path is also the key, so changing DestPath moves the entry to the new path, and clearing
  // it, as done for d/y, drops the entry from the queue.
  ASSERT_FALSE(store().updatePendingUpload("d/x", [](tempUploadInfo& t) {
    t.DestPath = "d/moved";
    return Error();
  }));
  EXPECT_FALSE(store().SearchPendingUpload("d/x").ok());
  EXPECT_TRUE(store().SearchPendingUpload("d/moved").ok());
  ASSERT_FALSE(store().updatePendingUpload("d/y", [](tempUploadInfo& t) {
    t.DestPath.clear();
    return Error();
  }));
  EXPECT_FALSE(store().SearchPendingUpload("d/y").ok());
  ASSERT_FALSE(store().SetPendingUploadToStarted("d/moved"));
  EXPECT_EQ(store().SearchPendingUpload("d/moved").value_or(false), true);

  // A damaged record is logged and passed over.
  store().Close();
  // "d/bad" sorts before "d/e/z", so the walk has to get past the damaged record to reach a usable
  // one. "d/moved" is already started and can't be the answer.
  PutRaw(DbPath(), "p/d/bad", "{");
  remote_->store = Open();
  LogCapture logs;
  EXPECT_EQ(store().getPendingUpload("d", std::chrono::nanoseconds(0)).value_or(""), "d/e/z");
  EXPECT_TRUE(logs.Has("failed to read pending upload"));

  store().PurgeTempUploads();
  EXPECT_FALSE(store().SearchPendingUpload("d/e/z").ok());
}

TEST_F(StoreTest, ReconcileTempUploadsReplacesTheQueueAllOrNothing) {
  remote_->root = "media";
  remote_->temp = memfs::New({.name = "tmp"});
  // An entry with no file behind it in the temporary remote, marked as started: the reconciling
  // must drop it and add one unstarted entry for each file found, under the remote's root.
  ASSERT_FALSE(store().addPendingUpload("media/old", true));
  remote_->PutFile(remote_->temp, "a.txt", "a");
  remote_->PutFile(remote_->temp, "d/e/b.txt", "b");
  ASSERT_FALSE(store().ReconcileTempUploads(Context(), *remote_));
  EXPECT_FALSE(store().SearchPendingUpload("media/old").ok());
  EXPECT_EQ(store().SearchPendingUpload("media/a.txt").value_or(true), false);
  EXPECT_EQ(store().SearchPendingUpload("media/d/e/b.txt").value_or(true), false);

  // A listing that fails leaves the queue as it was.
  remote_->temp->SetHook([](memfs::Op op, const std::string&) {
    return op == memfs::Op::kList || op == memfs::Op::kListR ? errors::New("listing broke") : Error();
  });
  EXPECT_TRUE(store().ReconcileTempUploads(Context(), *remote_));
  EXPECT_TRUE(store().SearchPendingUpload("media/a.txt").ok());
}

TEST_F(StoreTest, NotADatabaseIsRefused) {
  const std::string bad = dir_.path() + "/db/bad.db";
  std::ofstream(bad) << std::string(8192, 'x');
  auto s = Persistent::GetPersistent(bad, DataPath() + "2", {});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message().rfind("failed to open a cache connection to \"" + bad + "\": ", 0), 0u)
      << s.error().Message();
  EXPECT_EQ(ReadFile(bad), std::string(8192, 'x'));  // left as it was
}

// ---- Other processes ----

// Runs this test binary's child test name with CACHE_CHILD_DB=db; its standard output comes
// through *out.
pid_t SpawnChild(const std::string& name, const std::string& db, int* out) {
  // The child gets the write end as its standard output. The parent closes its own copy after the
  // spawn; if it stayed open, ReadLine would wait forever after the child's death instead of
  // seeing the end of the pipe.
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  // The DISABLED_ prefix keeps the child tests out of a normal run, and the filter with the extra
  // flag makes the child run just the one named.
  std::string filter = "--gtest_filter=CacheChild.DISABLED_" + name;
  std::string env = "CACHE_CHILD_DB=" + db;
  std::vector<char*> argv = {const_cast<char*>("child"), filter.data(),
                             const_cast<char*>("--gtest_also_run_disabled_tests"), nullptr};
  // The child gets the parent's whole environment with one variable added. The strings are only
  // pointed to, so env has to live until posix_spawn returns.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  *out = fds[0];
  return pid;
}

// The next line the child said ("" at its end); other output is skipped.
std::string ReadLine(int fd) {
  // Reads one byte at a time so that nothing after the newline is taken from the pipe and lost
  // between calls. An unfinished last line, as when the child is killed, counts as the end and
  // gives "".
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("@", 0) == 0) return line.substr(1);
    line.clear();
  }
  return "";
}

void Say(const std::string& s) {
  // The "@" marks the line as the child's own among the test framework's output: Say("12") arrives
  // as "12" in ReadLine. A direct write leaves nothing in a buffer that a kill could lose.
  std::string line = "@" + s + "\n";
  ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

// Kills and reaps a child when the test ends, however it ends.
struct ChildGuard {
  // A test that has already reaped its child sets this to -1, as the system may give the number to
  // another process.
  pid_t pid;
  int fd;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (fd >= 0) ::close(fd);
  }
};

TEST(CacheChild, DISABLED_Hold) {
  const char* db = std::getenv("CACHE_CHILD_DB");
  ASSERT_NE(db, nullptr);
  auto s = Persistent::GetPersistent(db, std::string(db) + ".data", {});
  ASSERT_TRUE(s.ok());
  Say("ready");
  // The wait is bounded so that a child whose parent died does not hold the database for good.
  std::this_thread::sleep_for(std::chrono::seconds(120));
}

TEST(CacheChild, DISABLED_Commit) {
  const char* db = std::getenv("CACHE_CHILD_DB");
  ASSERT_NE(db, nullptr);
  auto s = Persistent::GetPersistent(db, std::string(db) + ".data", {});
  ASSERT_TRUE(s.ok());
  for (int i = 0; i < 1000000; ++i) {
    // A number is reported only after its commit has succeeded, so each line the parent reads
    // stands for an entry that must survive the kill.
    ASSERT_FALSE((*s)->addPendingUpload("f" + std::to_string(i), false));
    Say(std::to_string(i));
  }
}

TEST_F(StoreTest, AnotherProcessHoldingTheDatabase) {
  const std::string db = dir_.path() + "/db/held.db";
  int out = -1;
  pid_t child = SpawnChild("Hold", db, &out);
  ChildGuard guard{child, out};
  // Waiting for "ready" makes sure the child has the database before the parent tries to open it.
  ASSERT_EQ(ReadLine(out), "ready");

  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  auto s = Persistent::GetPersistent(db, DataPath() + "-held", {.DbWaitTime = std::chrono::milliseconds(300)});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "failed to open a cache connection to \"" + db + "\": timeout");
  EXPECT_TRUE(logs.Has("Error opening storage cache. Is there another zorvex running on the same remote? "
                       "failed to open a cache connection"));

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is dead and reaped by now, and the system has let go of its locks, so the next open
  // succeeds without a stale lock to clear.
  guard.pid = -1;
  auto after = Persistent::GetPersistent(db, DataPath() + "-held", {});
  ASSERT_TRUE(after.ok()) << after.error().Message();
  (*after)->Close();
}

TEST_F(StoreTest, KilledAmidCommitsKeepsEveryCommit) {
  const std::string db = dir_.path() + "/db/killed.db";
  int out = -1;
  pid_t child = SpawnChild("Commit", db, &out);
  ChildGuard guard{child, out};
  int last = -1;
  for (std::string line = ReadLine(out); !line.empty(); line = ReadLine(out)) {
    // Any 300 or more commits will do. If the child ends early the loop stops on the empty line,
    // and the check on last below fails.
    last = std::stoi(line);
    if (last >= 300) break;
  }
  ::kill(child, SIGKILL);
  // Commits reported after the last line read were made as well; read what is left.
  for (std::string line = ReadLine(out); !line.empty(); line = ReadLine(out)) last = std::stoi(line);
  ::waitpid(child, nullptr, 0);
  guard.pid = -1;
  ASSERT_GE(last, 300);

  auto s = Persistent::GetPersistent(db, db + ".data", {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // If the loop stopped at 300 and the pipe still held lines up to 307, entries f0 to f307 must
  // all be there. A commit made but not yet reported is not checked.
  for (int i = 0; i <= last; ++i) ASSERT_TRUE((*s)->SearchPendingUpload("f" + std::to_string(i)).ok()) << i;
  (*s)->Close();
}

}  // namespace
}  // namespace zorvex::backend::cache

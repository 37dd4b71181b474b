/*
 * Checks file entries against in-memory remotes and a store, and the memory chunk store on its
 * own. Counters on the wrapped remote tell answers from the cache apart from fetched ones. The
 * StoreTest fixture supplies the cache remote, the store and a clock moved by Advance, so entries
 * go stale without waiting. An Error is true when it holds a failure, so ASSERT_FALSE around a
 * call means the call succeeded.
 */
#include "backend/cache/object.h"

#include <gtest/gtest.h>

#include "backend/cache/cache_test_util.h"
#include "backend/cache/directory.h"
#include "backend/cache/memory.h"
#include "backend/cache/persistent.h"
#include "fs/object/object.h"

namespace zorvex::backend::cache {
namespace {

using testing::Advance;
using testing::StoreTest;
using testing::TestNow;

// Failures come back as "error: ..." text, so a mismatch in EXPECT_EQ shows the message instead of
// reading a missing handle.
std::string ReadAllOf(Result<fs::ReadCloserPtr> r) {
  if (!r.ok()) return "error: " + r.error().Message();
  auto data = io::ReadAll(**r);
  (*r)->Close().Ignore();
  return data.ok() ? *data : "error: " + data.error().Message();
}

TEST_F(StoreTest, ConstructorsSplitStorePaths) {
  struct Case {
    std::string root, remote;
    std::string dir, name, back;
  } objects[] = {
      {"a/b", "c/d.txt", "a/b/c", "d.txt", "c/d.txt"},
      {"", "f", "", "f", "f"},
      {"a", "x//y/../z", "a/x", "z", "x/z"},
  };
  for (const auto& c : objects) {
    // The constructors read the root when called, so changing it on the shared remote is enough
    // for each case.
    remote_->root = c.root;
    auto o = NewObject(remote_, c.remote);
    EXPECT_EQ(o->Dir, c.dir) << c.remote;
    EXPECT_EQ(o->Name, c.name) << c.remote;
    EXPECT_EQ(o->Remote(), c.back) << c.remote;
    EXPECT_EQ(o->ParentFs, remote_->wrapped);
    EXPECT_FALSE(o->Source());
  }
  // The root itself is split as well: root "a/b" with an empty remote gives "a" and "b", yet
  // Remote() is "" again.
  Case dirs[] = {
      {"", "", "", "", ""},
      {"a/b", "", "a", "b", ""},
      {"a/b", "c/d", "a/b/c", "d", "c/d"},
  };
  for (const auto& c : dirs) {
    remote_->root = c.root;
    auto d = NewDirectory(remote_, c.remote);
    EXPECT_EQ(d->Dir, c.dir) << c.root << "|" << c.remote;
    EXPECT_EQ(d->Name, c.name) << c.root << "|" << c.remote;
    EXPECT_EQ(d->Remote(), c.back) << c.root << "|" << c.remote;
    EXPECT_TRUE(d->CacheTs.has_value());
    // A shallow directory carries no time stamp, unlike one from NewDirectory.
    EXPECT_FALSE(ShallowDirectory(remote_, c.remote)->CacheTs.has_value());
  }

  // A queued file reads from the temporary upload area.
  remote_->root = "";
  // Must be set before NewObject, which searches the queue only when there is a temporary area.
  remote_->temp = memfs::New({.name = "tmp"});
  ASSERT_FALSE(store().addPendingUpload("q.txt", false));
  auto q = NewObject(remote_, "q.txt");
  EXPECT_EQ(q->CacheType, "TempObject");
  EXPECT_EQ(q->ParentFs, remote_->temp);
}

TEST_F(StoreTest, ObjectFetchesItsSourceOnceAndRefreshesWhenNamedOrStale) {
  remote_->PutFile(remote_->wrapped, "d/f.txt", "hello");
  auto o = NewObject(remote_, "d/f.txt");
  EXPECT_EQ(o->Size(), 0);  // fresh: the constructor's values, no source asked
  EXPECT_EQ(remote_->wrapped->Calls(memfs::Op::kNewObject), 0);

  auto md5 = o->Hash(Context(), hash::MD5);  // the first Hash fetches the source
  ASSERT_TRUE(md5.ok()) << md5.error().Message();
  EXPECT_EQ(*md5, "5d41402abc4b2a76b9719d911017c592");
  // The entry was warm, so refresh did nothing; the single fetch came from the unforced
  // refreshFromSource, as no source was held.
  EXPECT_EQ(remote_->wrapped->Calls(memfs::Op::kNewObject), 1);
  EXPECT_EQ(o->Size(), 5);
  // Taken after the first Hash, as the baseline for telling table hits from calls to the source.
  const int64_t hashes = remote_->wrapped->Calls(memfs::Op::kHash);
  EXPECT_EQ(*o->Hash(Context(), hash::MD5), *md5);  // from the table
  EXPECT_EQ(remote_->wrapped->Calls(memfs::Op::kHash), hashes);

  // The record was written: another entry for the path reads it from the store.
  auto stored = NewObject(remote_, "d/f.txt");
  // Fills the entry from its record, with no call to the remote.
  ASSERT_FALSE(store().GetObject(*stored));
  EXPECT_EQ(stored->CacheSize, 5);
  EXPECT_EQ(stored->CacheHashes->at(hash::MD5), *md5);

  // A change notification makes the next refresh go to the source, once.
  remote_->notified.insert("d/f.txt");
  o->ModTime(Context());
  o->ModTime(Context());
  // The first ModTime uses up the notice and fetches; the second finds warm metadata. That takes
  // the count from 1 to 2.
  EXPECT_EQ(remote_->wrapped->Calls(memfs::Op::kNewObject), 2);

  // Stale: refreshed, and the hash table starts again.
  Advance(remote_->age + std::chrono::seconds(1));
  EXPECT_EQ(o->Size(), 5);
  EXPECT_EQ(remote_->wrapped->Calls(memfs::Op::kNewObject), 3);
  EXPECT_EQ(*o->Hash(Context(), hash::MD5), *md5);
  // The refresh emptied the table, so the same hash had to be asked of the source again.
  EXPECT_GT(remote_->wrapped->Calls(memfs::Op::kHash), hashes);

  auto missing = NewObject(remote_, "nope");
  // The new entry is warm, so the failure comes from the fetch Hash needs for a source. rfind with
  // position 0 tests for a prefix.
  EXPECT_EQ(missing->Hash(Context(), hash::MD5).error().Message().rfind("in cache fs wrapped", 0), 0u);
}

TEST_F(StoreTest, OpenPositionsAndLimitsByTheOptions) {
  std::string content;
  // The repeating alphabet makes a wrong offset visible: offset 10 starts with K, offset 70 with
  // S, and offset 95 leaves "RSTUV".
  for (int i = 0; i < 100; ++i) content += static_cast<char>('A' + i % 26);
  remote_->PutFile(remote_->wrapped, "f", content);
  auto o = NewObject(remote_, "f");
  struct Case {
    std::string what;
    fs::OpenOptions options;
    std::string want;
  } cases[] = {
      {"whole", {}, content},
      {"bytes 10 to 19", {std::make_shared<fs::RangeOption>(10, 19)}, content.substr(10, 10)},
      {"the last 30", {std::make_shared<fs::RangeOption>(-1, 30)}, content.substr(70)},
      {"from 10 on", {std::make_shared<fs::RangeOption>(10, -1)}, content.substr(10)},
      {"seek", {std::make_shared<fs::SeekOption>(95)}, content.substr(95)},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadAllOf(o->Open(Context(), c.options)), c.want) << c.what;
  // The later opens find the source held and warm, so neither their refresh nor the extra one for
  // ranges fetches again.
  EXPECT_EQ(remote_->wrapped->Calls(memfs::Op::kNewObject), 1);  // fetched once, by the first Open
}

TEST_F(StoreTest, UpdateAndRemoveKeepTheStoreInStep) {
  remote_->PutFile(remote_->wrapped, "d/f", "old");
  auto o = NewObject(remote_, "d/f");
  // The parent needs a record of its own, so that Remove has something to expire.
  ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, "d")));
  // This chunk belongs to the old content and must be gone after Update.
  ASSERT_FALSE(store().AddChunk("d/f", std::make_shared<std::vector<std::byte>>(3), 0));

  io::StringReader in("newer");
  auto info = object::NewStaticObjectInfo("d/f", TestNow(), 5, true, std::nullopt, nullptr);
  ASSERT_FALSE(o->Update(Context(), in, info, {}));
  // The size comes from info, which says 5, the length of "newer".
  EXPECT_EQ(o->Size(), 5);
  EXPECT_FALSE(store().HasChunk(*o, 0));  // old chunks go with the old record
  EXPECT_EQ(ReadAllOf(o->Open(Context(), {})), "newer");
  ASSERT_EQ(remote_->Upstream().size(), 1u);
  EXPECT_EQ(remote_->Upstream()[0], (std::pair<std::string, fs::EntryType>{"d/f", fs::EntryObject}));

  Advance(std::chrono::seconds(1));
  // Queued but not begun, so Remove is not refused and has a queue entry to clear.
  ASSERT_FALSE(store().addPendingUpload("d/f", false));
  ASSERT_FALSE(o->Remove(Context()));
  EXPECT_FALSE(store().HasEntry("d/f"));
  EXPECT_FALSE(store().SearchPendingUpload("d/f").ok());
  EXPECT_FALSE(remote_->wrapped->NewObject(Context(), "d/f").ok());
  auto d = store().GetDir("d");
  ASSERT_TRUE(d.ok());
  // Expired means that CacheTs plus the info age is not after now; the exact moment is accepted
  // too.
  EXPECT_TRUE(TestNow().After((*d)->CacheTs->Add(remote_->age)) || TestNow() == (*d)->CacheTs->Add(remote_->age));
  // Remove reports the parent directory, where Update reported the file.
  EXPECT_EQ(remote_->Upstream().back(), (std::pair<std::string, fs::EntryType>{"d", fs::EntryDirectory}));
}

TEST_F(StoreTest, AFileBeingUploadedIsNeitherUpdatedNorRemoved) {
  remote_->temp = memfs::New({.name = "tmp"});
  // The file must exist in the temporary area, because Update and Remove fetch the source before
  // they look at the upload state.
  remote_->PutFile(remote_->temp, "up.bin", "data");
  // true marks the upload as begun, the state in which both calls are refused.
  ASSERT_FALSE(store().addPendingUpload("up.bin", true));
  auto o = NewObject(remote_, "up.bin");
  io::StringReader in("x");
  auto info = object::NewStaticObjectInfo("up.bin", TestNow(), 1, true, std::nullopt, nullptr);
  EXPECT_EQ(o->Update(Context(), in, info, {}).Message(), "up.bin is currently uploading, can't update");
  EXPECT_EQ(o->Remove(Context()).Message(), "up.bin is currently uploading, can't delete");
  // One pause each from Update and Remove, taken before the refusal.
  EXPECT_EQ(remote_->pause_calls, 2);
  EXPECT_EQ(remote_->paused, 0);  // resumed whatever the outcome
  EXPECT_TRUE(remote_->temp->NewObject(Context(), "up.bin").ok());

  // Once it waits again, Remove goes through to the area.
  ASSERT_FALSE(store().rollbackPendingUpload("up.bin"));
  // The source held since the first fetch lies in the temporary area, so the removal happens
  // there.
  EXPECT_FALSE(o->Remove(Context()));
  EXPECT_FALSE(remote_->temp->NewObject(Context(), "up.bin").ok());
}

ChunkData Chunk(std::string_view s) {
  auto v = std::make_shared<std::vector<std::byte>>(s.size());
  std::memcpy(v->data(), s.data(), s.size());
  return v;
}

TEST(Memory, ChunksAndCleaningByNeed) {
  testing::LogCapture logs;
  // With no expiry, chunks can vanish only through the cleaning or Connect.
  auto m = NewMemory(std::chrono::nanoseconds(-1));
  // No remote is needed: the store uses just the store path, here "a/b.bin".
  auto o = std::make_shared<Object>();
  o->Dir = "a";
  o->Name = "b.bin";
  EXPECT_EQ(m->GetChunk(*o, 5).error().Message(), "couldn't get cached object data at offset 5");
  ChunkData c = Chunk("abc");
  for (int64_t off : {0, 10, 20, 30}) ASSERT_FALSE(m->AddChunk("a/b.bin", c, off));
  ASSERT_FALSE(m->AddChunkAhead("other", c, 5, std::chrono::seconds(1)));
  ASSERT_FALSE(m->AddChunk("no-number-x", c, 0));
  // Set on the map directly, since AddChunk appends a number to each key.
  m->Map()->Set("weird-tail", c);  // a key whose tail is not a number
  EXPECT_EQ(m->GetChunk(*o, 10)->get(), c.get());  // the same block, not a copy

  // The bound is exclusive: 0 and 10 go, 20 and 30 stay, and so does the key without a number.
  m->CleanChunksByNeed(20);
  struct Want {
    int64_t off;
    bool has;
  } wants[] = {{0, false}, {10, false}, {20, true}, {30, true}};
  for (const auto& w : wants) EXPECT_EQ(m->HasChunk(*o, w.off), w.has) << w.off;
  auto items = m->Map()->Items();
  EXPECT_FALSE(items.contains("other-5"));  // every key counts, whatever its path
  EXPECT_TRUE(items.contains("weird-tail"));
  EXPECT_TRUE(logs.Has("cache: couldn't parse offset entry weird-tail"));

  ASSERT_FALSE(m->Connect(std::chrono::nanoseconds(-1)));
  // Connect put an empty map in place, so even the chunk the cleaning kept is gone.
  EXPECT_FALSE(m->HasChunk(*o, 20));
}

TEST(Memory, ChunksOfANeverExpiringStoreOutliveTheirSecond) {
  auto m = NewMemory(std::chrono::nanoseconds(-1));
  auto o = std::make_shared<Object>();
  o->Name = "f";
  ASSERT_FALSE(m->AddChunk("f", Chunk("x"), 0));
  // Sleeps longer than the one second AddChunk passes along. If that became the chunk's expiry,
  // the cleaning below would drop it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  m->CleanChunksByAge(std::chrono::seconds(1));
  EXPECT_TRUE(m->HasChunk(*o, 0));
}

}  // namespace
}  // namespace zorvex::backend::cache

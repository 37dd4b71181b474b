// Tests of the cache remote's change notification, SIGHUP wipe and remote-control calls.
#include <gtest/gtest.h>

#include <thread>

#include "backend/cache/cache_fs_test_util.h"
#include "backend/cache/object.h"
#include "fs/rc/registry.h"
#include "fs/registry.h"
#include "fs/wrapper.h"
#include "lib/sighup/sighup.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::cache {
namespace {

using testing::CacheFsTest;
using testing::LogCapture;

// A remote over the in-memory remote that offers change notification; the test drives it.
std::mutex g_notify_mu;
// Callbacks collected from every NotifyingFs in the process, in the order they subscribed. It is
// read and changed only under g_notify_mu, and NotifyTest::SetUp empties it.
std::vector<fs::ChangeNotifyFunc> g_notify;

class NotifyingFs final : public fs::ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
  // Only stores the callback and ignores the poll interval. Nothing is reported until a test calls
  // Drive, so the tests decide exactly when a change arrives.
  void ChangeNotify(const Context&, fs::ChangeNotifyFunc notify, fs::PollIntervalChan) override {
    std::lock_guard lock(g_notify_mu);
    g_notify.push_back(std::move(notify));
  }
};

// Reports one change to each stored callback, on the calling thread. A test can therefore check
// the effects as soon as Drive returns.
void Drive(const std::string& path, fs::EntryType type) {
  std::vector<fs::ChangeNotifyFunc> fns;
  {
    std::lock_guard lock(g_notify_mu);
    // The list is copied so that the callbacks run without g_notify_mu held. A callback that led
    // to another ChangeNotify call would otherwise deadlock on the mutex.
    fns = g_notify;
  }
  for (auto& fn : fns) fn(path, type);
}

fs::NewFsResult NewNotifying(const Context& ctx, const std::string& name, const std::string& root,
                             const configmap::MapperPtr&) {
  // The wrapped in-memory remote gets the same root, so "nm:base" stores its files in "mem:base".
  fs::NewFsResult below = fs::NewFs(ctx, "mem:" + root);
  if (below.err) return below;
  auto f = std::make_shared<NotifyingFs>(name, root, below.fs);
  f->InitFeatures(f);
  NotifyingFs* raw = f.get();
  // Set after InitFeatures so that this entry is the one that stands. The lambda holds a raw
  // pointer because a shared_ptr kept among the object's own features would keep the object alive
  // for good.
  f->Features()->ChangeNotify = [raw](const Context& c, fs::ChangeNotifyFunc n, fs::PollIntervalChan i) {
    raw->ChangeNotify(c, std::move(n), std::move(i));
  };
  return {f, Error()};
}

using testutil::WaitFor;

class NotifyTest : public CacheFsTest {
 protected:
  void SetUp() override {
    CacheFsTest::SetUp();
    // A function-local static runs its initialiser once per process, so the backend is registered
    // once although SetUp runs before each test.
    static bool registered = [] {
      fs::Register({.Name = "notifymem", .Description = "test", .NewFs = NewNotifying});
      return true;
    }();
    (void)registered;
    Set("nm", "type", "notifymem");
    std::lock_guard lock(g_notify_mu);
    // The list outlives a test. Without this, Drive would also call the callbacks of remotes made
    // by earlier tests.
    g_notify.clear();
  }
  memfs::MemFsPtr Mem(const std::shared_ptr<Fs>& f) {
    // Unwraps two layers, cache to NotifyingFs to MemFs, so it fits only cache remotes defined
    // over "nm:".
    return std::dynamic_pointer_cast<memfs::MemFs>(std::dynamic_pointer_cast<NotifyingFs>(f->Wrapped())->Wrapped());
  }
  // Subscribes to f and collects what it reports.
  std::shared_ptr<std::vector<std::pair<std::string, fs::EntryType>>> Subscribe(const std::shared_ptr<Fs>& f) {
    auto seen = std::make_shared<std::vector<std::pair<std::string, fs::EntryType>>>();
    auto mu = std::make_shared<std::mutex>();
    EXPECT_TRUE(f->Features()->ChangeNotify);
    // EXPECT_TRUE does not stop the test, and calling an empty function would throw, so the helper
    // returns an empty list instead.
    if (!f->Features()->ChangeNotify) return seen;
    f->Features()->ChangeNotify(
        ctx_, [seen, mu](const std::string& p, fs::EntryType t) {
          std::lock_guard lock(*mu);
          seen->emplace_back(p, t);
        },
        std::make_shared<Channel<std::chrono::nanoseconds>>(1));
    return seen;
  }
};

TEST_F(NotifyTest, AChangeBelowReachesSubscribersFirstThenExpiresRecordsAndChunks) {
  Define("n", "nm:base", {{"chunk_size", "1k"}, {"chunk_total_size", "1M"}});
  auto f = Make("n:");
  ASSERT_TRUE(f);
  auto seen = Subscribe(f);
  // With 1 KiB chunks, 3000 bytes take three chunks, at offsets 0, 1024 and 2048. The test follows
  // the one at offset 0.
  Put(f, "a/b.txt", std::string(3000, 'x'));
  ASSERT_EQ(Read(*f->NewObject(ctx_, "a/b.txt")), std::string(3000, 'x'));
  List(f, "a");
  List(f, "");
  auto o = std::dynamic_pointer_cast<Object>(*f->NewObject(ctx_, "a/b.txt"));
  ASSERT_TRUE(f->CacheStore()->HasChunk(*o, 0));
  auto mem = Mem(f);
  mem->ResetCalls();
  // Proves the listing was answered from the store before the change. Without this check, the
  // source listings counted after Drive could not be put down to the change.
  List(f, "a");
  ASSERT_EQ(mem->Calls(memfs::Op::kList), 0);  // warm

  Drive("a/b.txt", fs::EntryObject);
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0], (std::pair<std::string, fs::EntryType>{"a/b.txt", fs::EntryObject}));
  EXPECT_FALSE(f->CacheStore()->HasChunk(*o, 0));
  List(f, "a");
  List(f, "");
  // One source listing for "a" and one for the root: a change to a file expires the parent
  // directories above it, not just the nearest one.
  EXPECT_EQ(mem->Calls(memfs::Op::kList), 2);
  // The object's next refresh reads the source once.
  EXPECT_TRUE(f->isNotifiedRemote("a/b.txt"));
  // The first query used up the mark, so the same question now gives false.
  EXPECT_FALSE(f->isNotifiedRemote("a/b.txt"));

  // A path never seen still reaches the subscribers and leaves an expired record.
  Drive("new/c.bin", fs::EntryObject);
  ASSERT_EQ(seen->size(), 2u);
  EXPECT_TRUE(f->CacheStore()->HasEntry("base/new/c.bin") || f->CacheStore()->HasEntry("new/c.bin"));
}

TEST_F(NotifyTest, OwnChangesReachSubscribersOnlyWhereTheWrappedReportsWillNot) {
  struct Case {
    const char* name;
    bool temp_area;
    size_t want;
  };
  for (const Case& c : {Case{"wrapped reports", false, 0}, Case{"temporary area", true, 1}}) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> extra;
    if (c.temp_area) extra["tmp_upload_path"] = TempArea();
    // The first letter of the case name picks the remote: "wrapped reports" gives "nw" and
    // "temporary area" gives "nt". Each case so has its own configuration.
    Define(c.name[0] == 'w' ? "nw" : "nt", "nm:base", extra);
    auto f = Make(c.name[0] == 'w' ? "nw:" : "nt:");
    ASSERT_TRUE(f);
    auto seen = Subscribe(f);
    ASSERT_FALSE(f->Mkdir(ctx_, "dir"));
    // NotifyingFs does not report the Mkdir by itself, so a count of 0 shows that the cache left
    // the report to the wrapped remote, and a count of 1 shows that the cache sent its own.
    EXPECT_EQ(seen->size(), c.want);
  }
  // Over a remote without change notification the cache offers none.
  EXPECT_FALSE(Make("c:")->Features()->ChangeNotify);
}

TEST_F(NotifyTest, SighupWipesTheStoreSoListingsAndReadsGoBelowAgain) {
  Define("n", "nm:base", {{"chunk_size", "1k"}, {"chunk_total_size", "1M"}});
  auto f = Make("n:");
  Put(f, "d/f.bin", std::string(1500, 'y'));
  Read(*f->NewObject(ctx_, "d/f.bin"));
  List(f, "d");
  auto o = std::dynamic_pointer_cast<Object>(*f->NewObject(ctx_, "d/f.bin"));
  // 1500 bytes make chunks at 0 and 1024, the second holding the last 476 bytes.
  ASSERT_TRUE(f->CacheStore()->HasChunk(*o, 1024));
  LogCapture log;
  sighup::Deliver();
  ASSERT_TRUE(WaitFor([&] { return log.Has("Clearing cache from signal"); }));
  // The log line alone does not prove that the wipe is done, so the test also waits for the chunk
  // to disappear before it counts listings.
  ASSERT_TRUE(WaitFor([&] { return !f->CacheStore()->HasChunk(*o, 1024); }));
  auto mem = Mem(f);
  mem->ResetCalls();
  List(f, "d");
  EXPECT_EQ(mem->Calls(memfs::Op::kList), 1);
}

// ---- Remote-control calls ----

Result<rc::Params> Call(const std::string& path, rc::Params in) {
  // Runs a remote-control call straight from the registry, without a server. An unknown path
  // becomes an ordinary error result.
  auto call = rc::CallRegistry().Get(path);
  if (!call) return errors::New("no call " + path);
  return call->Fn(Context(), std::move(in));
}

class RcTest : public CacheFsTest {
 protected:
  void SetUp() override {
    CacheFsTest::SetUp();
    Define("r", "mem:base", {{"chunk_size", "1k"}, {"chunk_total_size", "1M"}});
    f_ = Make("r:");
    ASSERT_TRUE(f_);
  }
  std::shared_ptr<Fs> f_;
};

TEST_F(RcTest, StatsOfAFreshStore) {
  auto out = Call("cache/stats", {});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ((*out)["status"], "ok");
  EXPECT_EQ((*out)["stats"]["data"]["total-chunks"], 0);
  EXPECT_EQ((*out)["stats"]["data"]["newest-file"], "");
  EXPECT_TRUE((*out)["stats"].contains("files"));
}

TEST_F(RcTest, FetchWalksTheChunkRangesOverTheFile) {
  // 10235 bytes: nine full chunks take 9216, and the tenth holds the remaining 1019.
  Put(f_, "ten.bin", std::string(10 * 1024 - 5, 'z'));  // 10 chunks
  Put(f_, "empty.bin", "");
  struct Case {
    const char* chunks;
    int want;
  };
  // Negative numbers count from the end: "0,-2" takes chunks 0 and 8. In ":5,-5:" the two ranges
  // take 0 to 4 and 5 to 9. An end of 0 means the end of the file, a chunk past the end counts as
  // none, and "0,0" counts the same chunk twice.
  const Case cases[] = {{":5,-5:", 10}, {"0,-2", 2}, {"0:10", 10}, {":0", 10}, {"-1", 1},
                        {"12", 0},      {"-20:-15", 1}, {"0,0", 2}, {"+3", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks);
    // Clears the store before each case, so chunks from the previous case are not there to be
    // found.
    f_->CacheStore()->RemoveDir("").Ignore();
    auto out = Call("cache/fetch", {{"chunks", c.chunks}, {"file", "ten.bin"}, {"file2", "empty.bin"}});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    EXPECT_EQ((*out)["status"]["ten.bin"]["FetchedChunks"], c.want);
    EXPECT_EQ((*out)["status"]["ten.bin"]["Error"], "");
    EXPECT_EQ((*out)["status"]["empty.bin"]["FetchedChunks"], 0);
  }
  // The fetched chunks are on disk.
  auto o = std::dynamic_pointer_cast<Object>(*f_->NewObject(ctx_, "ten.bin"));
  // The store was cleared before the last case, "+3", so chunk 3 can only come from that case.
  EXPECT_TRUE(f_->CacheStore()->HasChunk(*o, 3 * 1024));
}

TEST_F(RcTest, FetchReportsAMissingFileAndRefusesBadInputBeforeFetching) {
  Put(f_, "a", "hello");
  // Any parameter whose name starts with "file" names a file. The missing "b" gets its own error
  // in the status, while the call succeeds and "a" is still fetched.
  auto out = Call("cache/fetch", {{"chunks", "0"}, {"file", "a"}, {"file2", "b"}});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ((*out)["status"]["a"]["FetchedChunks"], 1);
  EXPECT_EQ((*out)["status"]["a"]["Error"], "");
  EXPECT_EQ((*out)["status"]["b"]["FetchedChunks"], 0);
  EXPECT_EQ((*out)["status"]["b"]["Error"], fs::ErrorObjectNotFound().Message());

  struct Case {
    rc::Params in;
    const char* error;
  };
  const Case cases[] = {
      {{{"file", "a"}}, "missing chunks parameter"},
      {{{"chunks", 3}, {"file", "a"}}, "invalid chunks parameter"},
      {{{"chunks", "1:2:3"}, {"file", "a"}}, "invalid chunks parameter: invalid range: \"1:2:3\""},
      {{{"chunks", "1,"}, {"file", "a"}}, "invalid chunks parameter: invalid range: \"\""},
      {{{"chunks", "x:2"}, {"file", "a"}}, "invalid chunks parameter: invalid range: \"x:2\""},
      {{{"chunks", "0"}, {"path", "a"}}, "invalid parameter path=a"},
      {{{"chunks", "0"}, {"file", 7}}, "invalid parameter file=7"},
  };
  // The object is looked up before the store is cleared, so it can serve as the key for the chunk
  // check after the loop.
  auto o = std::dynamic_pointer_cast<Object>(*f_->NewObject(ctx_, "a"));
  f_->CacheStore()->RemoveDir("").Ignore();
  for (const Case& c : cases) {
    auto r = Call("cache/fetch", c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
  // Chunk 0 was cleared before the loop, so its absence shows that none of the refused calls
  // fetched it, even where the file name was valid.
  EXPECT_FALSE(f_->CacheStore()->HasChunk(*o, 0));
}

TEST_F(RcTest, ExpireMarksFilesAndDirectoriesStale) {
  Put(f_, "dir/file.bin", std::string(2000, 'q'));
  Read(*f_->NewObject(ctx_, "dir/file.bin"));
  List(f_, "dir");
  auto o = std::dynamic_pointer_cast<Object>(*f_->NewObject(ctx_, "dir/file.bin"));
  ASSERT_TRUE(f_->CacheStore()->HasChunk(*o, 0));

  EXPECT_EQ(Call("cache/expire", {}).error().Message(), "remote is needed");
  EXPECT_EQ(Call("cache/expire", {{"remote", "nope"}}).error().Message(), "nope doesn't exist in cache");

  // withData set to false counts as set: the chunks go too.
  auto out = Call("cache/expire", {{"remote", "dir//file.bin"}, {"withData", false}});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  // The doubled slash in "dir//file.bin" is cleaned away before the lookup, as the message shows.
  EXPECT_EQ((*out)["message"], "cached file cleared: dir/file.bin");
  EXPECT_FALSE(f_->CacheStore()->HasChunk(*o, 0));

  auto below = Below(f_);
  below->ResetCalls();
  out = Call("cache/expire", {{"remote", "dir/"}});
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ((*out)["message"], "cached directory cleared: dir");
  List(f_, "dir");
  // The directory was listed earlier in the test, so one call to the source shows that its stored
  // listing is no longer used.
  EXPECT_EQ(below->Calls(memfs::Op::kList), 1);
}

}  // namespace
}  // namespace zorvex::backend::cache

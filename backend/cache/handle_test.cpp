// Tests of the chunked read handle and its download workers, over the in-memory test remote.
#include "backend/cache/handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include "backend/cache/cache_fs_test_util.h"
#include "backend/cache/object.h"
#include "backend/cache/plex.h"
#include "lib/executor/executor.h"

namespace zorvex::backend::cache {
namespace {

using testing::CacheFsTest;
using testing::LogCapture;

constexpr int64_t kChunk = 1024;

// A file of n bytes whose every chunk differs.
std::string Content(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>('a' + (i / 7 + i / kChunk) % 26);
  return s;
}

class FakePlex : public plexConnector {
 public:
  bool configured = true;
  std::atomic<bool> connected{false};
  bool authOK = false;
  std::atomic<bool> playing{false};
  std::atomic<int> auths{0};

  bool isConfigured() const override { return configured; }
  bool isConnected() override { return connected; }
  Error authenticate() override {
    ++auths;
    if (!authOK) return errors::New("connection refused");
    connected = true;
    return Error();
  }
  bool isPlaying(const Object&) override { return playing; }
  void closeWebsocket() override { connected = false; }
};

class HandleTest : public CacheFsTest {
 protected:
  // A cache over mem:base with small chunks and one try per download unless asked otherwise.
  std::shared_ptr<Fs> MakeCache(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> opts{{"chunk_size", "1k"}, {"chunk_total_size", "1M"}, {"read_retries", "2"}};
    for (auto& [k, v] : extra) opts[k] = v;
    Define("h", "mem:base", opts);
    return Make("h:");
  }
  std::shared_ptr<Object> Obj(const std::shared_ptr<Fs>& f, const std::string& remote) {
    auto o = f->NewObject(ctx_, remote);
    EXPECT_TRUE(o.ok()) << o.error().Message();
    return o.ok() ? std::dynamic_pointer_cast<Object>(*o) : nullptr;
  }
  std::unique_ptr<io::ReadSeekCloser> Open(const std::shared_ptr<Fs>& f, const std::shared_ptr<Object>& o) {
    EXPECT_FALSE(o->refreshFromSource(ctx_, false));
    auto h = f->NewObjectHandle(ctx_, o);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? std::move(*h) : nullptr;
  }
  static Handle& AsHandle(const std::unique_ptr<io::ReadSeekCloser>& r) { return dynamic_cast<Handle&>(*r); }
  // Reads to the end in 300-byte steps (so reads meet chunk ends), returning data and last error.
  static std::pair<std::string, Error> Drain(io::Reader& r) {
    std::string out;
    std::byte buf[300];
    for (;;) {
      io::IoResult got = r.Read(buf);
      out.append(reinterpret_cast<const char*>(buf), got.n);
      EXPECT_LE(got.n, sizeof(buf));
      if (got.err) return {out, got.err};
      if (got.n == 0) return {out, errors::New("read returned nothing without an error")};
    }
  }
};

TEST_F(HandleTest, AReadGivesTheWholeFileAndASecondReadOpensNothingBelow) {
  for (const char* no_memory : {"false", "true"}) {
    SCOPED_TRACE(no_memory);
    membackend::Reset();
    auto f = MakeCache({{"chunk_no_memory", no_memory}});
    ASSERT_TRUE(f);
    const std::string data = Content(10 * kChunk + 123);
    Put(f, "movie.bin", data);
    auto o = Obj(f, "movie.bin");
    ASSERT_TRUE(o);
    {
      auto h = Open(f, o);
      auto [got, err] = Drain(*h);
      EXPECT_EQ(err, io::ErrEOF());
      EXPECT_EQ(got, data);
      EXPECT_FALSE(h->Close());
      EXPECT_EQ(h->Close().Message(), "file already closed");
    }
    // Every chunk is in the storage at its full length (the last one short, ending at the size).
    for (int64_t off = 0; off < static_cast<int64_t>(data.size()); off += kChunk) {
      auto c = f->CacheStore()->GetChunk(*o, off);
      ASSERT_TRUE(c.ok()) << off;
      EXPECT_EQ(static_cast<int64_t>((*c)->size()), std::min<int64_t>(kChunk, data.size() - off)) << off;
    }
    // With the source gone, the same object and a new lookup still read the whole file.
    auto below = Below(f);
    below->ResetCalls();
    below->InjectError(memfs::Op::kOpen, errors::New("source gone"), -1);
    EXPECT_EQ(Read(o), data);
    EXPECT_EQ(Read(*f->NewObject(ctx_, "movie.bin")), data);
    EXPECT_EQ(below->Calls(memfs::Op::kOpen), 0);
    below->ClearFaults();
  }
}

TEST_F(HandleTest, SeeksMoveThePositionAndRefuseBadInput) {
  auto f = MakeCache();
  const std::string data = Content(5 * kChunk);
  Put(f, "s.bin", data);
  auto o = Obj(f, "s.bin");
  auto h = Open(f, o);
  struct Case {
    int64_t offset;
    int whence;
    int64_t want;       // position after the call
    const char* error;  // "" for none
  };
  const Case cases[] = {
      {2 * kChunk + 5, io::kSeekStart, 2 * kChunk + 5, ""},
      {-5, io::kSeekCurrent, 2 * kChunk, ""},
      {-10, io::kSeekEnd, 5 * kChunk - 10, ""},
      {0, io::kSeekEnd, 5 * kChunk, ""},
      {-1, io::kSeekStart, 5 * kChunk, "invalid seek position"},
      {-6 * kChunk, io::kSeekEnd, 5 * kChunk, "invalid seek position"},
      {7, 3, 5 * kChunk, "cache: unimplemented seek whence 3"},
      {kChunk - 1, io::kSeekStart, kChunk - 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " whence " << c.whence);
    auto pos = h->Seek(c.offset, c.whence);
    if (*c.error) {
      ASSERT_FALSE(pos.ok());
      EXPECT_EQ(pos.error().Message(), c.error);
    } else {
      ASSERT_TRUE(pos.ok()) << pos.error().Message();
      EXPECT_EQ(*pos, c.want);
    }
    auto cur = h->Seek(0, io::kSeekCurrent);
    ASSERT_TRUE(cur.ok());
    EXPECT_EQ(*cur, c.want);
  }
  // A read never spans two chunks: one byte is left in chunk 0.
  std::byte buf[100];
  io::IoResult got = h->Read(buf);
  ASSERT_FALSE(got.err) << got.err.Message();
  EXPECT_EQ(got.n, 1u);
  EXPECT_EQ(static_cast<char>(buf[0]), data[kChunk - 1]);
  got = h->Read(buf);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), got.n), data.substr(kChunk, 100));
  // At the end: EOF; after Close: every call refused.
  ASSERT_TRUE(h->Seek(0, io::kSeekEnd).ok());
  EXPECT_EQ(h->Read(buf).err, io::ErrEOF());
  ASSERT_FALSE(h->Close());
  EXPECT_EQ(h->Read(buf).err.Message(), "file already closed");
  EXPECT_EQ(h->Seek(0, io::kSeekStart).error().Message(), "file already closed");
}

// A source stream that ends early mid-file must not leave a short chunk behind: the chunk is
// fetched again and the reader gets the right bytes.
TEST_F(HandleTest, ASourceCutMidwayIsFetchedAgainAndNeverStoredShort) {
  auto f = MakeCache({{"workers", "1"}});
  const std::string data = Content(4 * kChunk);
  Put(f, "cut.bin", data);
  auto o = Obj(f, "cut.bin");
  Below(f)->InjectReadError(kChunk / 2, io::ErrUnexpectedEOF(), 1);
  auto h = Open(f, o);
  auto [got, err] = Drain(*h);
  EXPECT_EQ(err, io::ErrEOF());
  EXPECT_EQ(got, data);
  h->Close().Ignore();
  for (int64_t off = 0; off < 4 * kChunk; off += kChunk) {
    auto c = f->CacheStore()->GetChunk(*o, off);
    ASSERT_TRUE(c.ok()) << off;
    EXPECT_EQ(static_cast<int64_t>((*c)->size()), kChunk) << off;
  }
}

// A chunk that cannot be had is a read error, never the end of the file.
TEST_F(HandleTest, ASourceGoneForGoodFailsTheReadInsteadOfEndingIt) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut short every time" : "open refused");
    membackend::Reset();
    auto f = MakeCache({{"workers", "1"}, {"read_retries", "1"}});
    const std::string data = Content(3 * kChunk);
    Put(f, "gone.bin", data);
    auto o = Obj(f, "gone.bin");
    ASSERT_TRUE(o);
    // One worker fetches only the reader's chunk: the first one is read whole, then every read
    // (or open) of the source fails.
    auto h = Open(f, o);
    std::byte buf[512];
    std::string got;
    while (got.size() < static_cast<size_t>(kChunk)) {
      io::IoResult r = h->Read(buf);
      ASSERT_FALSE(r.err) << r.err.Message();
      got.append(reinterpret_cast<const char*>(buf), r.n);
    }
    if (cut) {
      Below(f)->InjectReadError(10, io::ErrUnexpectedEOF(), -1);
    } else {
      Below(f)->InjectError(memfs::Op::kOpen, errors::New("gone"), -1);
    }
    LogCapture log;
    Error err;
    for (;;) {
      io::IoResult r = h->Read(buf);
      got.append(reinterpret_cast<const char*>(buf), r.n);
      if (r.err) {
        err = r.err;
        break;
      }
    }
    EXPECT_NE(err, io::ErrEOF());
    EXPECT_TRUE(err.Message().starts_with("chunk not found ")) << err.Message();
    EXPECT_LT(got.size(), data.size());
    EXPECT_EQ(got, data.substr(0, got.size()));
    EXPECT_TRUE(log.Has("error (chunk not found"));
    h->Close().Ignore();
    EXPECT_FALSE(f->CacheStore()->HasChunk(*o, 2 * kChunk));
    Below(f)->ClearFaults();
  }
}

TEST_F(HandleTest, WithoutWorkersAReadFailsWithUnexpectedEOF) {
  auto f = MakeCache();
  Put(f, "w.bin", Content(2 * kChunk));
  auto o = Obj(f, "w.bin");
  auto h = Open(f, o);
  AsHandle(h).scaleWorkers(0);
  LogCapture log;
  std::byte buf[10];
  EXPECT_EQ(h->Read(buf).err, io::ErrUnexpectedEOF());
  EXPECT_TRUE(log.Has("out of workers"));
}

TEST_F(HandleTest, AFollowedMediaServerDecidesTheWorkerCount) {
  struct Case {
    const char* name;
    bool configured, connected, auth_ok;
    int want_workers;
    bool want_auth_log;
  };
  const Case cases[] = {
      {"not configured", false, false, false, 3, false},
      {"connected", true, true, false, 1, false},
      {"signs in", true, false, true, 1, false},
      {"sign-in fails", true, false, false, 3, true},
  };
  auto f = MakeCache({{"workers", "3"}});
  const std::string data = Content(6 * kChunk);
  Put(f, "p.bin", data);
  auto o = Obj(f, "p.bin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plex = std::make_shared<FakePlex>();
    plex->configured = c.configured;
    plex->connected = c.connected;
    plex->authOK = c.auth_ok;
    f->setPlexConnector(plex);
    LogCapture log;
    auto h = Open(f, o);
    EXPECT_EQ(AsHandle(h).Workers(), c.want_workers);
    EXPECT_EQ(plex->auths.load(), c.configured && !c.connected ? 1 : 0);
    EXPECT_EQ(log.Has("failed to authenticate to Plex: connection refused"), c.want_auth_log);
    if (c.want_workers == 1) {
      // Reading alone keeps one worker; once the server reports playing, the next chunk scales up.
      std::byte buf[kChunk];
      ASSERT_FALSE(io::ReadFull(*h, buf).err);
      EXPECT_EQ(AsHandle(h).Workers(), 1);
      plex->playing = true;
      ASSERT_FALSE(io::ReadFull(*h, buf).err);
      EXPECT_EQ(AsHandle(h).Workers(), 3);
      EXPECT_TRUE(log.Has("confirmed reading by external reader"));
    }
    auto [rest, err] = Drain(*h);
    EXPECT_EQ(err, io::ErrEOF());
    EXPECT_FALSE(h->Close());
  }
  f->setPlexConnector(nullptr);
}


// With the executor at its cap, an open file gets one download worker above it (the reader waits
// for that one), not one per configured worker; the others wait for a free thread, and a close
// gives up those still waiting instead of waiting for the executor's queue.
TEST_F(HandleTest, AnOpenFileTakesAtMostOneThreadBeyondTheCap) {
  Executor& ex = Executor::Default();
  const int cap = ex.MaxThreads();
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  auto blocker = [&] {
    std::unique_lock<std::mutex> l(mu);
    cv.wait(l, [&] { return open; });
  };
  auto release = [&] {
    {
      std::lock_guard<std::mutex> l(mu);
      open = true;
    }
    cv.notify_all();
    ex.SetMaxThreads(cap);
  };
  struct AtEnd {
    std::function<void()> fn;
    ~AtEnd() { fn(); }
  } at_end{release};
  ex.SetMaxThreads(1);
  // Every thread busy and a task waiting: nothing more runs without a new thread.
  for (int i = 0; i < 64 && ex.Queued() == 0; ++i) ASSERT_FALSE(ex.Submit(blocker));
  ASSERT_GT(ex.Queued(), 0);
  const int base = ex.Threads();

  auto f = MakeCache({{"workers", "4"}});
  const std::string data = Content(6 * kChunk);
  Put(f, "capped.bin", data);
  auto h = Open(f, Obj(f, "capped.bin"));
  ASSERT_TRUE(h);
  auto [got, err] = Drain(*h);
  EXPECT_EQ(err, io::ErrEOF());
  EXPECT_EQ(got, data);
  EXPECT_LE(ex.Threads(), base + 1);
  auto closed = std::async(std::launch::async, [&] { return h->Close(); });
  const bool done = closed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  release();  // (again at the end: harmless)
  ASSERT_TRUE(done) << "Close waited for workers that never got a thread";
  EXPECT_FALSE(closed.get());
}

}  // namespace
}  // namespace zorvex::backend::cache

/*
 * Tests the multi-thread copy on three levels: the chunk and stream arithmetic, the decision
 * whether to use it, and whole copies run through Copy or multiThreadCopy. Fixture pairs an
 * in-memory source with a destination that has a positional writer, and lowers the cutoff so that
 * about 300 KiB is enough for the multi-thread path. The failure tests spoil the source, with a
 * false size or an injected open error, and then check what is left at the destination. Settings
 * are changed through fs::EditConfig while a Sandbox is alive.
 */
#include "fs/operations/multithread.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "backend/local/local.h"
#include "fs/errors.h"
#include "fs/operations/copy.h"
#include "fs/operations/decision.h"
#include "fs/operations/test_helpers.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::operations {
namespace {

using testing::Content;
using testing::Data;
using testing::kT1;
using testing::Put;
using testing::TestFs;
using testing::TestObject;

constexpr int64_t kMiB = 1024 * 1024;

// In the last case 262145 / 4 leaves a remainder, so a part is 65537 bytes, which rounds up to
// 131072. Two such parts cover 262144 bytes and the one byte left over needs a third, so 3 streams
// run instead of 4.
TEST(MultiThreadTest, CalculateChunks) {
  struct Case {
    int64_t size;
    int streams;
    int64_t want_part;
    int want_streams;
  } cases[] = {
      {250 * kMiB, 2, 125 * kMiB, 2},
      {1024 * kMiB, 4, 256 * kMiB, 4},
      {70000, 4, 65536, 2},  // parts are rounded up to 64 KiB, so fewer streams
      {1, 4, 65536, 1},
      {4 * 65536 + 1, 4, 2 * 65536, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " in " << c.streams);
    // calculateChunks uses only size, streams and partSize, so the writer, source and accounting
    // can stay unset.
    multiThreadCopyState s;
    s.size = c.size;
    s.streams = c.streams;
    s.calculateChunks();
    EXPECT_EQ(s.partSize, c.want_part);
    // streams is both input and output: the number asked for goes in, the number of parts that
    // cover size comes out.
    EXPECT_EQ(s.streams, c.want_streams);
  }
}

// The quotient is a whole-number division: 1024 MiB / 250 MiB gives 4. With a cutoff of -1, 10 /
// -1 gives -10, which the lower bound lifts to 2.
TEST(MultiThreadTest, StreamCount) {
  testing::Sandbox sandbox;
  struct Case {
    int64_t cutoff;
    int streams;
    int64_t size;
    int want;
  } cases[] = {
      {250 * kMiB, 4, 250 * kMiB, 2},   // 1, raised to 2
      {250 * kMiB, 4, 1024 * kMiB, 4},  // 4
      {250 * kMiB, 4, 4096 * kMiB, 4},  // 16, lowered to 4
      {-1, 4, 10, 2},                   // cutoff off
      {0, 8, 10, 8},                    // no division by zero
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size << " cutoff " << c.cutoff);
    fs::EditConfig()->MultiThreadCutoff = c.cutoff;
    fs::EditConfig()->MultiThreadStreams = c.streams;
    EXPECT_EQ(multiThreadStreams(c.size), c.want);
  }
}

// A size equal to the cutoff qualifies, one byte less does not. The "one stream" case has the
// streams marked as given, which shows that this lifts only the local-to-local rule and not the
// need for more than one stream.
TEST(MultiThreadTest, DoMultiThreadCopy) {
  struct Case {
    std::string name;
    int streams;
    bool set;
    int64_t cutoff;
    int64_t size;
    bool writer_at;
    bool both_local;
    bool want;
  };
  const std::vector<Case> cases = {
      {"large", 4, false, 100, 100, true, false, true},
      {"below cutoff", 4, false, 100, 99, true, false, false},
      {"one stream", 1, true, 100, 1000, true, false, false},
      {"no writer", 4, false, 100, 1000, false, false, false},
      {"local to local", 4, false, 100, 1000, true, true, false},
      {"local to local, streams given", 4, true, 100, 1000, true, true, true},
      {"cutoff off", 4, false, -1, 1, true, false, true},
      {"cutoff off, empty", 4, false, -1, 0, true, false, false},
      {"cutoff off, unknown size", 4, false, -1, -1, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::Sandbox sandbox;
    fs::EditConfig()->MultiThreadStreams = c.streams;
    fs::EditConfig()->MultiThreadSet = c.set;
    fs::EditConfig()->MultiThreadCutoff = c.cutoff;
    auto src_fs = TestFs::Make(memfs::New({.name = "src"}), {.is_local = c.both_local});
    // The destination is local in every case, so the source's flag alone decides whether the pair
    // counts as local to local.
    auto dst = TestFs::Make(memfs::New({.name = "dst"}), {.writer_at = c.writer_at, .is_local = true});
    TestObject src(Put(src_fs->inner(), "f", "x"), src_fs);
    // The stored object holds one byte; only the reported size matters, because the decision reads
    // no data.
    src.size = c.size;
    EXPECT_EQ(doMultiThreadCopy(*dst, src), c.want);
  }
}

// The content is 307201 bytes, one more than a multiple of the 64 KiB alignment would need to
// divide evenly, so the last part is shorter than the others. The sandbox is declared first and
// thus outlives the remotes and objects declared after it.
struct Fixture {
  testing::Sandbox sandbox;
  memfs::MemFsPtr fsrc = memfs::New({.name = "src"});
  memfs::MemFsPtr inner = memfs::New({.name = "dst"});
  // Wraps inner: copies go through fdst, while the tests read the result straight from inner.
  std::shared_ptr<TestFs> fdst = TestFs::Make(inner, {.writer_at = true});
  std::string content = Data(300 * 1024 + 1);
  std::shared_ptr<TestObject> src = std::make_shared<TestObject>(Put(fsrc, "big.bin", content));
  Fixture() { fs::EditConfig()->MultiThreadCutoff = 64 * 1024; }
  const Context& ctx() const { return sandbox.ctx(); }
};

TEST(MultiThreadTest, CopiesRangesInParallel) {
  Fixture x;
  // Less than the 32 KiB buffer, so a stream must advance its offset by what was read, not by the
  // buffer size.
  x.src->read_chunk = 4000;  // short reads inside every stream
  auto r = Copy(x.ctx(), x.fdst, nullptr, "big.bin", x.src);
  ASSERT_TRUE(r.ok()) << r.error().Message() << x.sandbox.Dump();
  EXPECT_EQ(Content(x.inner, "big.bin"), x.content);
  EXPECT_EQ((*r)->ModTime(x.ctx()), kT1);
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "Starting multi-thread copy with 3 parts of size 128k"));
  // The log line gives the end as exclusive: 307201 - 262144 is 45057 bytes, or 44.001k. The range
  // request below is inclusive and so ends at 307200.
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "multi-thread copy: stream 3/3 (262144-307201) size 44.001k finished")) << x.sandbox.Dump();
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "big.bin: Multi-thread Copied (new)"));
  // The streams share one accounting object; the total must count each byte once.
  EXPECT_EQ(x.sandbox.stats()->GetBytes(), static_cast<int64_t>(x.content.size()));
  // Each stream asked for its own range and no hash.
  auto opens = x.src->opens();
  // Streams open the source in no fixed order, so the list is sorted before it is compared.
  std::sort(opens.begin(), opens.end());
  EXPECT_EQ(opens, (std::vector<std::string>{"RangeOption(0,131071)", "RangeOption(131072,262143)",
                                              "RangeOption(262144,307200)"}));

  Put(x.fsrc, "big.bin", x.content + "more", testing::kT2);
  // Passing the first copy's object as the existing destination is what changes the log text from
  // "new" to "replaced existing".
  auto again = Copy(x.ctx(), x.fdst, *r, "big.bin", x.src);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "Multi-thread Copied (replaced existing)"));
}

TEST(MultiThreadTest, FailedCopyLeavesNoHoledFile) {
  Fixture x;
  // The source claims more bytes than it has: the streams past its real end come up short.
  x.src->size = static_cast<int64_t>(x.content.size()) + 100000;
  auto r = Copy(x.ctx(), x.fdst, nullptr, "big.bin", x.src);
  ASSERT_FALSE(r.ok());
  // Which short stream reports first is not fixed, so only the constant parts of the message are
  // compared, not its byte counts.
  EXPECT_EQ(r.error().Message().rfind("multpart copy: wrote ", 0), 0u) << r.error().Message();
  EXPECT_NE(r.error().Message().find(" bytes but expected to write "), std::string::npos);
  // A writer without Abort has to be closed even after a failed stream, before the partial object
  // is removed.
  EXPECT_GE(x.fdst->writer_closes, 1);
  // The destination had its full size from the start; it must not survive with holes, or a later
  // --size-only run would keep it as identical.
  EXPECT_EQ(Content(x.inner, "big.bin"), "<missing>");
  fs::EditConfig()->SizeOnly = true;
  auto found = x.fdst->NewObject(x.ctx(), "big.bin");
  EXPECT_EQ(found.error(), fs::ErrorObjectNotFound());
}

TEST(MultiThreadTest, OneFailingStreamFailsTheCopy) {
  Fixture x;
  const Error denied = errors::New("range denied");
  x.fsrc->InjectError(memfs::Op::kOpen, denied, 1);
  x.src->read_chunk = 512;
  auto r = Copy(x.ctx(), x.fdst, nullptr, "big.bin", x.src);
  ASSERT_FALSE(r.ok());
  // The open error must come back itself, not the cancellation that it causes in the other
  // streams.
  EXPECT_EQ(r.error().Message(), "multpart copy: failed to open source: range denied");
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "failed: multpart copy: failed to open source: range denied")) << x.sandbox.Dump();
  EXPECT_EQ(Content(x.inner, "big.bin"), "<missing>");
}

// A destination whose writer keeps the old file until the new one is complete (the local disk's):
// a failed copy must leave that file, not remove it as a half-written one.
TEST(MultiThreadTest, FailedCopyKeepsTheLocalFileItWasToReplace) {
  testutil::TempDir tmp("multithread");
  const std::filesystem::path dir = tmp.path();
  const std::string old_content = Data(200 * 1024);
  std::ofstream(dir / "big.bin", std::ios::binary) << old_content;
  // Lists the whole directory, so that a temporary file left beside the target would show up.
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  };
  auto content = [&] {
    std::ifstream in(dir / "big.bin", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto [f, err] = backend::local::NewFsFromOptions("local", dir.string(), backend::local::Options{});
  ASSERT_FALSE(err) << err.Message();

  const struct {
    std::string name;
    std::function<void(Fixture&)> spoil;
  } cases[] = {
      // Streams past the source's real end come up short.
      {"source shorter than it claims",
       [](Fixture& x) { x.src->size = static_cast<int64_t>(x.content.size()) + 100000; }},
      {"one stream cannot open its range",
       [](Fixture& x) { x.fsrc->InjectError(memfs::Op::kOpen, errors::New("range denied"), 1); }},
  };
  // Both failures run against the same directory, so the second case also depends on the first
  // having left the old file in place.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    c.spoil(x);
    auto dst = f->NewObject(x.ctx(), "big.bin");
    ASSERT_TRUE(dst.ok());
    auto r = Copy(x.ctx(), f, *dst, "big.bin", x.src);
    ASSERT_FALSE(r.ok());
    // Without this check the old file might have survived merely because another copy path was
    // taken.
    EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "Starting multi-thread copy")) << x.sandbox.Dump();
    EXPECT_TRUE(content() == old_content);
    EXPECT_EQ(listing(), std::vector<std::string>{"big.bin"});
  }

  // The same directory and writer must still replace the file when nothing fails, which shows that
  // the old content above was kept because of the failure.
  Fixture x;
  auto dst = f->NewObject(x.ctx(), "big.bin");
  ASSERT_TRUE(dst.ok());
  auto r = Copy(x.ctx(), f, *dst, "big.bin", x.src);
  ASSERT_TRUE(r.ok()) << r.error().Message() << x.sandbox.Dump();
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "Multi-thread Copied (replaced existing)"));
  EXPECT_TRUE(content() == x.content);
  EXPECT_EQ((*r)->ModTime(x.ctx()), kT1);
  EXPECT_EQ(listing(), std::vector<std::string>{"big.bin"});
}

TEST(MultiThreadTest, EmptySourceTakesTheOrdinaryPath) {
  Fixture x;
  // A negative cutoff lets any non-empty source qualify, so only the size check keeps this one off
  // the multi-thread path.
  fs::EditConfig()->MultiThreadCutoff = -1;
  auto r = Copy(x.ctx(), x.fdst, nullptr, "empty", Put(x.fsrc, "empty", ""));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Content(x.inner, "empty"), "");
  // No writer was closed, and the log line below lacks the "Multi-thread" prefix: both show the
  // ordinary upload ran.
  EXPECT_EQ(x.fdst->writer_closes, 0);
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelInfo, "empty: Copied (new)"));
}

TEST(MultiThreadTest, ModificationTimeAfterTheCopy) {
  struct Case {
    Error set_err;
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {fs::ErrorCantSetModTime(), ""},
      {fs::ErrorCantSetModTimeWithoutDelete(), ""},
      {errors::New("clock broken"), "multi-thread copy: failed to set modification time: clock broken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set_err.Message());
    Fixture x;
    auto fdst = TestFs::Make(x.inner, {.writer_at = true, .set_mod_time_err = c.set_err});
    // Calls multiThreadCopy directly to fix the stream count: 307201 / 2 rounds up to parts of
    // 196608 bytes, so two streams run.
    auto r = multiThreadCopy(x.ctx(), fdst, "big.bin", x.src, 2,
                             x.sandbox.stats()->NewTransfer(*x.src));
    EXPECT_EQ(r.error().Message(), c.want_err);
    // The time is set after the data is complete, so even the case that returns an error keeps the
    // copied object.
    EXPECT_EQ(Content(x.inner, "big.bin"), x.content);
  }
}

TEST(MultiThreadTest, RefusedSources) {
  Fixture x;
  struct Case {
    fs::FsPtr f;
    int64_t size;
    std::string want;
  };
  // The first case has a valid size, so only the missing OpenWriterAt can refuse it.
  const std::vector<Case> cases = {
      {x.inner, 1000, "multi-thread copy: OpenWriterAt not supported"},
      {x.fdst, -1, "multi-thread copy: can't copy unknown sized file"},
      {x.fdst, 0, "multi-thread copy: can't copy zero sized file"},
  };
  // One transfer serves all the cases, because each refusal comes before multiThreadCopy asks it
  // for an account. The test ends it by hand.
  auto tr = x.sandbox.stats()->NewTransfer(*x.src);
  for (const Case& c : cases) {
    x.src->size = c.size;
    EXPECT_EQ(multiThreadCopy(x.ctx(), c.f, "big.bin", x.src, 4, tr).error().Message(), c.want);
  }
  tr->Done(Error());
}

}  // namespace
}  // namespace zorvex::operations

// The read handle, over the in-memory remote with fault injection and the local backend.
#include "vfs/read.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/config_info.h"
#include "vfs/test_helpers.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {
namespace {

using testing::LogCapture;

const Time kT1 = Time::Unix(1'600'000'000);

struct Fixture {
  explicit Fixture(Options opt = DefaultOpt) {
    opt.ChunkSize = 4;  // small ranges, so reads cross several
    v = New(mem, &opt);
  }
  void Write(const std::string& path, std::string_view content) {
    ASSERT_TRUE(mem->WriteObject(ctx, path, content, kT1).ok());
  }
  Result<HandlePtr> Open(const std::string& path) { return v->OpenFile(ctx, path, O_RDONLY, 0); }
  Context ctx;
  memfs::MemFsPtr mem = memfs::New();
  VFSPtr v;
};

std::string ReadAll(Handle& h, size_t chunk = 3) {
  std::string out;
  for (;;) {
    std::string buf(chunk, '\0');
    io::IoResult r = h.Read(std::as_writable_bytes(std::span<char>(buf.data(), buf.size())));
    out.append(buf.data(), r.n);
    if (r.err) {
      EXPECT_EQ(r.err, io::ErrEOF()) << r.err.Message();
      return out;
    }
  }
}

TEST(ReadHandle, SequentialReadChecksTheHash) {
  Fixture fx;
  fx.Write("f", "hello world, a longer text");
  auto h = fx.Open("f");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ((*h)->String(), "f (r)");
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kOpen), 0);  // nothing opened before the first read
  EXPECT_EQ(ReadAll(**h), "hello world, a longer text");
  EXPECT_FALSE((*h)->Flush());
  EXPECT_FALSE((*h)->Close());
  EXPECT_EQ((*h)->Close(), ECLOSED_());
  std::byte b[1];
  EXPECT_EQ((*h)->Read(b).err, ECLOSED_());
  EXPECT_EQ((*h)->Write({}).err, ENOSYS_());
}

TEST(ReadHandle, DataThatDiffersFromTheRemoteHashIsReported) {
  Fixture fx;
  fx.Write("f", "original data");
  // The stored file changes under the reader before the remote gives its digest: that digest no
  // longer describes what was read.
  std::atomic<bool> changed{false};
  fx.mem->SetHook([&](memfs::Op op, const std::string&) {
    if (op == memfs::Op::kHash && !changed.exchange(true)) fx.Write("f", "other content");
    return Error();
  });
  auto h = fx.Open("f");
  ASSERT_TRUE(h.ok());
  LogCapture log;
  // The read that reaches the size fails instead of giving its bytes: a reader that stops at the
  // size (a server sending the announced length) learns it without asking Close.
  std::string buf(8, '\0');
  auto bytes = [&] { return std::as_writable_bytes(std::span<char>(buf.data(), buf.size())); };
  io::IoResult first = (*h)->Read(bytes());
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.n, 8u);
  io::IoResult last = (*h)->Read(bytes());
  EXPECT_EQ(last.n, 0u);
  EXPECT_THAT(last.err.Message(), ::testing::StartsWith("corrupted on transfer: MD5 hash differ "));
  // Nor are the bytes given by reading them again another way.
  EXPECT_EQ((*h)->ReadAt(bytes(), 8).err.Message(), last.err.Message());
  EXPECT_EQ((*h)->ReadAt(bytes(), 0).err.Message(), last.err.Message());
  Error err = (*h)->Flush();
  EXPECT_EQ(err.Message(), last.err.Message());
  EXPECT_EQ(log.Count("ReadFileHandle.Read error: corrupted on transfer"), 1);
  EXPECT_EQ(log.Count("ReadFileHandle.Flush error: corrupted on transfer"), 1);
  EXPECT_EQ((*h)->Release().Message(), err.Message());
  EXPECT_EQ((*h)->Close(), ECLOSED_());
}

// One kind is checked, the first the remote has (MD5 of MD5 and SHA-1), and the remote is asked
// for that one only; a remote without hashes is read without a check; a read that seeks is not
// checked and asks the remote for nothing; nor is a read from a remote that makes its hashes by
// reading the file (the local disk), which says so once per handle.
TEST(ReadHandle, OneHashKindIsChecked) {
  struct Case {
    const char* name;
    hash::Set hashes;
    bool seek;
    bool reads_content;
    int64_t hash_calls;
  };
  const hash::Set both(hash::MD5.value() | hash::SHA1.value());
  const Case cases[] = {
      {"md5 and sha1", both, false, false, 1},
      {"sha1 only", hash::SHA1, false, false, 1},
      {"no hashes", hash::Set(), false, false, 0},
      {"seek", both, true, false, 0},
      {"hashes made by reading the file", both, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options opt = DefaultOpt;
    opt.ChunkSize = 4;
    LogCapture log;
    auto mem = memfs::New({.hashes = c.hashes, .hash_reads_content = c.reads_content});
    auto v = New(mem, &opt);
    Context ctx;
    ASSERT_TRUE(mem->WriteObject(ctx, "f", "0123456789abcdef", kT1).ok());
    std::vector<memfs::Op> asked;
    std::mutex mu;
    mem->SetHook([&](memfs::Op op, const std::string&) {
      if (op == memfs::Op::kHash) {
        std::lock_guard l(mu);
        asked.push_back(op);
      }
      return Error();
    });
    auto h = v->OpenFile(ctx, "f", O_RDONLY, 0);
    ASSERT_TRUE(h.ok());
    if (c.seek) {
      std::string buf(4, '\0');
      ASSERT_FALSE((*h)->ReadAt(std::as_writable_bytes(std::span<char>(buf.data(), buf.size())), 8).err);
      ASSERT_TRUE((*h)->Seek(0, io::kSeekStart).ok());
    }
    EXPECT_EQ(ReadAll(**h), "0123456789abcdef");
    EXPECT_FALSE((*h)->Flush());
    EXPECT_FALSE((*h)->Close());
    EXPECT_EQ(log.Count("no hash check: memfs: makes its hashes by reading the file"), c.reads_content ? 1 : 0);
    std::lock_guard l(mu);
    EXPECT_EQ(static_cast<int64_t>(asked.size()), c.hash_calls);
  }
}

// A stream that ends before the size is a failed read, never the file's end: checked or not.
TEST(ReadHandle, AStreamEndingEarlyFailsTheRead) {
  const int saved = fs::GetConfig()->LowLevelRetries;
  fs::EditConfig()->LowLevelRetries = 2;
  for (bool reads_content : {false, true}) {
    SCOPED_TRACE(reads_content ? "not checked" : "checked");
    Options opt = DefaultOpt;
    auto mem = memfs::New({.hash_reads_content = reads_content});
    auto v = New(mem, &opt);
    Context ctx;
    ASSERT_TRUE(mem->WriteObject(ctx, "f", "0123456789", kT1).ok());
    mem->InjectReadError(6, io::ErrEOF(), -1);
    auto h = v->OpenFile(ctx, "f", O_RDONLY, 0);
    ASSERT_TRUE(h.ok());
    std::string buf(16, '\0');
    io::IoResult r = (*h)->Read(std::as_writable_bytes(std::span<char>(buf.data(), buf.size())));
    EXPECT_EQ(r.err, io::ErrUnexpectedEOF());
    EXPECT_LE(r.n, 6u);
    (*h)->Close().Ignore();
  }
  fs::EditConfig()->LowLevelRetries = saved;
}

TEST(ReadHandle, ReadsAtOtherOffsets) {
  Fixture fx;
  fx.Write("f", "0123456789abcdef");
  auto h = fx.Open("f");
  ASSERT_TRUE(h.ok());
  char buf[4];
  auto span = std::as_writable_bytes(std::span<char>(buf, 4));
  io::IoResult r = (*h)->ReadAt(span, 10);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(std::string(buf, r.n), "abcd");
  r = (*h)->ReadAt(span, 2);
  EXPECT_EQ(std::string(buf, r.n), "2345");
  r = (*h)->ReadAt(span, 14);
  EXPECT_EQ(std::string(buf, r.n), "ef");
  EXPECT_EQ(r.err, io::ErrEOF());
  LogCapture log;
  r = (*h)->ReadAt(span, 40);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, io::ErrEOF());
  EXPECT_EQ(log.Count("ReadFileHandle.Read attempt to read beyond end of file: 40 > 16"), 1);
  auto pos = (*h)->Seek(-3, io::kSeekEnd);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 13);
  EXPECT_EQ(ReadAll(**h), "def");
  EXPECT_FALSE((*h)->Close());  // read out of order: no hash check
}

TEST(ReadHandle, ReadAtTheEndTouchesNothing) {
  Fixture fx;
  fx.Write("f", "abc");
  auto h = fx.Open("f");
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE((*h)->Seek(3, io::kSeekStart).ok());
  std::byte b[4];
  EXPECT_EQ((*h)->Read(b).err, io::ErrEOF());
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kOpen), 0);
  EXPECT_FALSE((*h)->Release());  // never opened: nothing to do
}

TEST(ReadHandle, NoSeek) {
  Options opt = DefaultOpt;
  opt.NoSeek = true;
  Fixture fx(opt);
  fx.Write("f", "abcdef");
  auto h = fx.Open("f");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ((*h)->Seek(1, io::kSeekStart).error(), ESPIPE_());
  std::byte b[2];
  EXPECT_EQ((*h)->ReadAt(b, 3).err, ESPIPE_());
  EXPECT_EQ(ReadAll(**h), "abcdef");
  EXPECT_FALSE((*h)->Close());
}

TEST(ReadHandle, FailingReadsAreRetriedOnAFreshStream) {
  Fixture fx;
  fx.Write("f", "0123456789");
  const int saved = fs::GetConfig()->LowLevelRetries;
  fs::EditConfig()->LowLevelRetries = 10;
  fx.mem->InjectReadError(2, Errorf("connection reset"), -1);
  auto h = fx.Open("f");
  ASSERT_TRUE(h.ok());
  LogCapture log;
  std::byte b[8];
  io::IoResult r = (*h)->Read(b);
  EXPECT_EQ(r.err.Message(), "connection reset");
  EXPECT_EQ(log.Count("low level retry 1/10: connection reset"), 1);
  EXPECT_EQ(log.Count("low level retry 10/10: connection reset"), 1);
  EXPECT_EQ(log.Count("ReadFileHandle.Read error: low level retry"), 10);
  EXPECT_EQ(fx.mem->Calls(memfs::Op::kOpen), 11);
  // One failure only: the retry gets the data.
  fx.mem->ClearFaults();
  fx.mem->InjectReadError(2, Errorf("connection reset"), 1);
  auto g = fx.Open("f");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(ReadAll(**g, 10), "0123456789");
  EXPECT_FALSE((*g)->Close());
  fs::EditConfig()->LowLevelRetries = saved;
}

TEST(ReadHandle, AFileWhoseUploadFailedCannotBeRead) {
  Fixture fx;
  fx.mem->InjectError(memfs::Op::kPut, Errorf("disk full"), -1);
  fx.mem->InjectError(memfs::Op::kPutStream, Errorf("disk full"), -1);
  auto w = fx.v->OpenFile(fx.ctx, "f", O_WRONLY | O_CREATE, 0644);
  ASSERT_TRUE(w.ok());
  (*w)->WriteString("x").err.Ignore();
  EXPECT_TRUE((*w)->Close());
  EXPECT_EQ(fx.Open("f").error().Message(), "can't open file - writer failed");
}

TEST(ReadHandle, WrittenThenReadBack) {
  Fixture fx;
  auto w = fx.v->OpenFile(fx.ctx, "f", O_WRONLY | O_CREATE, 0644);
  ASSERT_TRUE(w.ok());
  ASSERT_FALSE((*w)->WriteString("round trip").err);
  ASSERT_FALSE((*w)->Close());
  auto h = fx.Open("f");
  ASSERT_TRUE(h.ok()) << h.error().Message();
  EXPECT_EQ(ReadAll(**h), "round trip");
  EXPECT_FALSE((*h)->Close());
}

}  // namespace
}  // namespace zorvex::vfs

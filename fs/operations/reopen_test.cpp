#include "fs/operations/reopen.h"

#include <gtest/gtest.h>

#include "fs/fserrors/fserrors.h"
#include "fs/operations/test_helpers.h"

namespace zorvex::operations {
namespace {

using testing::Data;
using testing::TestObject;

struct Fixture {
  testing::Sandbox sandbox;
  memfs::MemFsPtr f = memfs::New();
  std::string content = Data(1000);
  std::shared_ptr<TestObject> obj = std::make_shared<TestObject>(testing::Put(f, "file.bin", content));
  std::shared_ptr<fs::HashesOption> md5 = std::make_shared<fs::HashesOption>(hash::MD5);
  Error flaky = fserrors::RetryErrorText("connection reset");
};

// Reads everything, returning the bytes and the first error other than the end of the stream.
std::pair<std::string, Error> Drain(io::Reader& r, size_t buf = 64) {
  std::string out;
  std::vector<std::byte> b(buf);
  for (;;) {
    io::IoResult res = r.Read(b);
    out.append(reinterpret_cast<const char*>(b.data()), res.n);
    if (res.err == io::ErrEOF()) return {out, Error()};
    if (res.err) return {out, res.err};
  }
}

TEST(ReOpenTest, ReadFailuresReopenWhereTheCallerStopped) {
  struct Case {
    std::string name;
    std::optional<fs::RangeOption> range;
    int64_t fail_after;
    std::vector<std::string> opens;
  };
  const std::vector<Case> cases = {
      {"middle", std::nullopt, 300, {"HashesOption([MD5])", "SeekOption(300)"}},
      {"range", fs::RangeOption(100, 199), 30,
       {"RangeOption(100,199) HashesOption([MD5])", "RangeOption(130,199)"}},
      // Nothing was delivered yet: the reopen is a fresh first open, hash option included.
      {"first byte", std::nullopt, 0, {"HashesOption([MD5])", "HashesOption([MD5])"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture x;
    const std::string want = c.range ? x.content.substr(100, 100) : x.content;
    x.f->InjectReadError(c.fail_after, x.flaky, 1);
    auto r = newReOpen(x.sandbox.ctx(), x.obj, x.md5, c.range, 10);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    auto [got, err] = Drain(**r);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(got, want);
    EXPECT_EQ(x.obj->opens(), c.opens);
    EXPECT_EQ((*r)->tries(), 2);
    EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "Reopening on read failure after " +
                                                       std::to_string(c.fail_after) + " bytes: retry 1/10"));
    EXPECT_FALSE((*r)->Close());
  }
}

// Reads with a 64-byte buffer until a read fails; the bytes and that read's result.
std::pair<std::string, io::IoResult> ReadUntilError(io::Reader& r) {
  std::string got;
  std::vector<std::byte> b(64);
  for (;;) {
    io::IoResult res = r.Read(b);
    got.append(reinterpret_cast<const char*>(b.data()), res.n);
    if (res.err) return {got, res};
  }
}

TEST(ReOpenTest, OpensStopAtTheLimit) {
  Fixture x;
  // Every reader fails after 10 bytes: three opens deliver 30 bytes, then the limit is reached.
  x.f->InjectReadError(10, x.flaky, -1);
  auto r = newReOpen(x.sandbox.ctx(), x.obj, nullptr, std::nullopt, 3);
  ASSERT_TRUE(r.ok());
  // The third failure cannot be repaired: the caller sees it once, then the limit.
  auto [got, res] = ReadUntilError(**r);
  EXPECT_EQ(res.err, x.flaky);
  EXPECT_EQ(got, x.content.substr(0, 30));
  std::vector<std::byte> b(64);
  res = (*r)->Read(b);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(res.err, errorTooManyTries());
  EXPECT_EQ(res.err.Message(), "failed to reopen: too many retries");
  EXPECT_EQ(x.obj->opens(), (std::vector<std::string>{"", "SeekOption(10)", "SeekOption(20)"}));
  EXPECT_EQ((*r)->Close(), errorFileClosed());
}

TEST(ReOpenTest, OneTryReturnsTheReadErrorThenTooManyRetries) {
  Fixture x;
  x.f->InjectReadError(5, x.flaky, 1);
  auto r = newReOpen(x.sandbox.ctx(), x.obj, nullptr, std::nullopt, 1);
  ASSERT_TRUE(r.ok());
  auto [got, res] = ReadUntilError(**r);
  EXPECT_EQ(got, x.content.substr(0, 5));
  EXPECT_EQ(res.err, x.flaky);
  std::vector<std::byte> b(64);
  EXPECT_EQ((*r)->Read(b).err, errorTooManyTries());
  EXPECT_EQ(x.obj->opens().size(), 1u);
}

TEST(ReOpenTest, NoTriesFailsTheFirstOpen) {
  Fixture x;
  for (int tries : {0, -1}) {
    auto r = newReOpen(x.sandbox.ctx(), x.obj, nullptr, std::nullopt, tries);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), errorTooManyTries());
  }
  EXPECT_TRUE(x.obj->opens().empty());
}

TEST(ReOpenTest, FailedReopenReturnsTheReadErrorThenTheOpenError) {
  Fixture x;
  const Error gone = errors::New("object vanished");
  x.f->InjectReadError(7, x.flaky, 1);
  auto r = newReOpen(x.sandbox.ctx(), x.obj, nullptr, std::nullopt, 10);
  ASSERT_TRUE(r.ok());
  x.f->InjectError(memfs::Op::kOpen, gone, 1);
  auto [got, res] = ReadUntilError(**r);
  EXPECT_EQ(got, x.content.substr(0, 7));
  EXPECT_EQ(res.err, x.flaky);
  std::vector<std::byte> b(64);
  EXPECT_EQ((*r)->Read(b).err, gone);
  EXPECT_TRUE(x.sandbox.Logged(fs::LogLevelDebug, "Reopen failed after 7 bytes read: object vanished"));
  EXPECT_EQ((*r)->Close(), errorFileClosed());
}

TEST(ReOpenTest, CloseTwiceAndReadAfterClose) {
  Fixture x;
  auto r = newReOpen(x.sandbox.ctx(), x.obj, nullptr, std::nullopt, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE((*r)->Close());
  EXPECT_EQ((*r)->Close(), errorFileClosed());
  EXPECT_EQ((*r)->Close().Message(), "file already closed");
  std::vector<std::byte> b(8);
  EXPECT_EQ((*r)->Read(b).err, errorFileClosed());
}

TEST(ReOpenTest, EndOfStreamStaysAndIsNotRetried) {
  Fixture x;
  auto r = newReOpen(x.sandbox.ctx(), x.obj, nullptr, std::nullopt, 10);
  ASSERT_TRUE(r.ok());
  auto [got, err] = Drain(**r, 4096);
  EXPECT_FALSE(err);
  EXPECT_EQ(got, x.content);
  std::vector<std::byte> b(8);
  EXPECT_EQ((*r)->Read(b).err, io::ErrEOF());
  EXPECT_EQ(x.obj->opens().size(), 1u);
}

// A stream that ends in error at its close (a server's "426", a failed checksum) did not deliver
// the whole: its end is that error, and Close repeats it.
TEST(ReOpenTest, ACloseErrorAtTheEndIsTheReadsError) {
  Fixture x;
  x.obj->close_error = errors::New("426 transfer aborted");
  auto r = newReOpen(x.sandbox.ctx(), x.obj, nullptr, std::nullopt, 10);
  ASSERT_TRUE(r.ok());
  auto [got, err] = Drain(**r, 4096);
  EXPECT_EQ(err, x.obj->close_error);
  EXPECT_EQ(got, x.content);
  EXPECT_EQ((*r)->Close(), x.obj->close_error);
  EXPECT_EQ(x.obj->opens().size(), 1u);  // not reopened: the data already given may be bad
}

// A whole object that ends before its size shrank while it was read: the end is an error a retry
// may cure, not the end of the file. A range, or --ignore-size, takes the end as it comes.
TEST(ReOpenTest, AnEndBeforeTheSizeIsAnError) {
  Fixture x;
  x.obj->size = 1500;
  auto r = newReOpen(x.sandbox.ctx(), x.obj, nullptr, std::nullopt, 10);
  ASSERT_TRUE(r.ok());
  auto [got, err] = Drain(**r, 4096);
  EXPECT_EQ(got, x.content);
  EXPECT_EQ(err.Message(), "source ended after 1000 of its 1500 bytes: unexpected EOF");
  EXPECT_TRUE(errors::Is(err, io::ErrUnexpectedEOF()));
  EXPECT_TRUE(fserrors::ShouldRetry(err));
  EXPECT_EQ((*r)->Close(), err);
  EXPECT_EQ(x.obj->opens().size(), 1u);

  auto ranged = newReOpen(x.sandbox.ctx(), x.obj, nullptr, fs::RangeOption(900, 1499), 10);
  ASSERT_TRUE(ranged.ok());
  EXPECT_EQ(Drain(**ranged, 4096), std::make_pair(x.content.substr(900), Error()));
  fs::EditConfig()->IgnoreSize = true;
  auto ignoring = newReOpen(x.sandbox.ctx(), x.obj, nullptr, std::nullopt, 10);
  ASSERT_TRUE(ignoring.ok());
  EXPECT_EQ(Drain(**ignoring, 4096), std::make_pair(x.content, Error()));
}

}  // namespace
}  // namespace zorvex::operations

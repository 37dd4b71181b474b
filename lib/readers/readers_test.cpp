/*
 * Drives the stream adapters and RepeatableReader with small scripted sources. ScriptReader hands
 * out fixed steps, so a test decides where a read falls short and which error comes with which
 * bytes, and can see afterwards how far the source was used. ClosingReader counts the closes that
 * reach it. ReadString makes exactly one Read call, so the expected texts also settle how much a
 * single call may return.
 */
#include "lib/readers/readers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "lib/readers/repeatable.h"

namespace zorvex::readers {
namespace {

// Delivers a script of reads: each step gives its bytes (at most what fits) and its error.
class ScriptReader : public io::Reader {
 public:
  // err comes with the last bytes of data; a step with empty data delivers the error alone.
  struct Step {
    std::string data;
    Error err;
  };
  explicit ScriptReader(std::deque<Step> steps) : steps_(std::move(steps)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // Calls after the end of the script count too, so 0 proves that the source was not touched.
    ++calls;
    if (steps_.empty()) return {0, io::ErrEOF()};
    Step& s = steps_.front();
    size_t n = std::min(p.size(), s.data.size());
    std::memcpy(p.data(), s.data.data(), n);
    s.data.erase(0, n);
    // What did not fit stays in the front step and its error waits. Read with room for 3, "abcd"
    // gives "abc", then "d" with the step's error.
    if (!s.data.empty()) return {n, Error()};
    // Copied first, because pop_front destroys the step that s refers to.
    Error err = s.err;
    steps_.pop_front();
    return {n, err};
  }
  size_t StepsLeft() const { return steps_.size(); }
  int calls = 0;

 private:
  std::deque<Step> steps_;
};

// A closable text stream that records whether it was closed.
class ClosingReader : public io::ReadCloser {
 public:
  explicit ClosingReader(std::string s) : r_(std::move(s)) {}
  io::IoResult Read(std::span<std::byte> p) override { return r_.Read(p); }
  Error Close() override {
    ++closes;
    return Error();
  }
  // A count, unlike a flag, tells one close from two.
  int closes = 0;

 private:
  io::StringReader r_;
};

// err is written on success as well, so a variable used for several calls holds the outcome of the
// last.
std::string ReadString(io::Reader& r, size_t n, Error* err = nullptr) {
  std::string s(n, '\0');
  io::IoResult res = r.Read(io::AsWritableBytes(s));
  s.resize(res.n);
  if (err != nullptr) *err = res.err;
  return s;
}

TEST(ReadFill, FillsTheBufferOrStopsAtTheFirstError) {
  Error boom = errors::New("boom");
  struct Case {
    const char* name;
    std::deque<ScriptReader::Step> steps;
    size_t want_n;
    Error want_err;
    size_t want_steps_left;
  };
  // The buffer holds 8 bytes. The first case fills it with 3 + 3 + 2 and must leave "more" in the
  // script, hence one step left. In the last case boom stops the loop at 5 bytes, with "fgh"
  // unread.
  Case cases[] = {
      {"three reads without condition", {{"abc", {}}, {"def", {}}, {"gh", {}}, {"more", {}}}, 8, Error(), 1},
      {"last bytes with end of stream", {{"abc", {}}, {"def", {}}, {"gh", io::ErrEOF()}}, 8, io::ErrEOF(), 0},
      {"stream ends short", {{"abc", {}}, {"", io::ErrEOF()}}, 3, io::ErrEOF(), 0},
      {"read error", {{"abcde", boom}, {"fgh", {}}}, 5, boom, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptReader r(c.steps);
    std::byte buf[8];
    io::IoResult res = ReadFill(r, buf);
    EXPECT_EQ(res.n, c.want_n);
    EXPECT_EQ(res.err, c.want_err);
    EXPECT_EQ(r.StepsLeft(), c.want_steps_left) << "read past the point where it should stop";
  }

  // An empty buffer counts as full from the start, so no read may happen.
  ScriptReader untouched(std::deque<ScriptReader::Step>{{"abc", Error()}});
  EXPECT_EQ(ReadFill(untouched, {}).n, 0u);
  EXPECT_EQ(untouched.calls, 0);
}

TEST(CountingReader, CountsEveryByteIncludingThoseWithAnError) {
  ScriptReader src({{"abcd", {}}, {"ef", errors::New("cut")}});
  auto r = NewCountingReader(src);
  // Room for 3 splits "abcd" into 3 and 1. The 2 bytes of "ef" arrive with the error and still
  // count, which makes 6.
  std::byte buf[3];
  EXPECT_EQ(r->Read(buf).n, 3u);
  EXPECT_EQ(r->Read(buf).n, 1u);
  io::IoResult last = r->Read(buf);
  EXPECT_EQ(last.n, 2u);
  EXPECT_EQ(last.err.Message(), "cut");
  EXPECT_EQ(r->BytesRead(), 6u);
}

TEST(NoCloser, HidesTheCloseOfClosableStreamsOnly) {
  EXPECT_EQ(NoCloser(nullptr), nullptr);

  auto closable = std::make_shared<ClosingReader>("data");
  std::shared_ptr<io::Reader> hidden = NoCloser(closable);
  ASSERT_NE(hidden, nullptr);
  EXPECT_NE(hidden.get(), static_cast<io::Reader*>(closable.get()));
  EXPECT_EQ(dynamic_cast<io::Closer*>(hidden.get()), nullptr) << "the consumer must find no Close";
  EXPECT_EQ(ReadString(*hidden, 10), "data");
  EXPECT_EQ(closable->closes, 0);

  auto plain = std::make_shared<ScriptReader>(std::deque<ScriptReader::Step>{});
  // The same pointer must come back, which shows that no wrapper was put around it.
  EXPECT_EQ(NoCloser(plain), plain);
}

TEST(LimitedReadCloser, StopsAtTheLimitAndClosesTheSource) {
  auto src = std::make_unique<ClosingReader>("abcdef");
  // raw stays valid after the move because r owns the object until the end of the test.
  ClosingReader* raw = src.get();
  auto r = NewLimitedReadCloser(std::move(src), 4);
  EXPECT_EQ(ReadString(*r, 3), "abc");
  // 3 of the 4 allowed bytes are used, so only 1 of the 3 asked for comes.
  EXPECT_EQ(ReadString(*r, 3), "d");
  Error err;
  EXPECT_EQ(ReadString(*r, 3, &err), "");
  EXPECT_EQ(err, io::ErrEOF());
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(raw->closes, 1);

  auto src0 = std::make_unique<ClosingReader>("abc");
  ClosingReader* raw0 = src0.get();
  // A limit of 0 ends the stream at once, yet Close must still reach the source.
  auto zero = NewLimitedReadCloser(std::move(src0), 0);
  EXPECT_EQ(ReadString(*zero, 3, &err), "");
  EXPECT_EQ(err, io::ErrEOF());
  EXPECT_FALSE(zero->Close());
  EXPECT_EQ(raw0->closes, 1);
}

TEST(RepeatableReader, ReplaysKeptBytesAndRefusesSeeksOutsideThem) {
  io::StringReader src("abcdef");
  auto r = NewRepeatableReader(src);
  EXPECT_EQ(ReadString(*r, 4), "abcd");
  // Now all 6 bytes are kept, which sets the bounds for the seeks below.
  EXPECT_EQ(ReadString(*r, 4), "ef");

  auto pos = r->Seek(0, io::kSeekStart);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 0);
  EXPECT_EQ(ReadString(*r, 4), "abcd");

  struct Case {
    int64_t offset;
    int whence;
    const char* message;
    int64_t position;
  };
  // 6 bytes are kept and the position is 4. Seeking 2 past the end targets 8, which is 2 too far,
  // so the reported position is 2 - 2 = 0. Offset 10 from the start is 4 too far and reports 10 -
  // 4 = 6. Going back 5 from 4 targets -1.
  const Case bad[] = {
      {2, io::kSeekEnd, "fs.RepeatableReader.Seek: offset is unavailable", 0},
      {10, io::kSeekStart, "fs.RepeatableReader.Seek: offset is unavailable", 6},
      {-1, io::kSeekStart, "fs.RepeatableReader.Seek: negative position", 0},
      {-5, io::kSeekCurrent, "fs.RepeatableReader.Seek: negative position", 0},
      {0, 3, "fs.RepeatableReader.Seek: invalid whence", 0},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.message);
    auto res = r->SeekWithPosition(c.offset, c.whence);
    EXPECT_EQ(res.err.Message(), c.message);
    EXPECT_EQ(res.position, c.position);
    EXPECT_EQ(r->Seek(c.offset, c.whence).error().Message(), c.message);
  }
  // The failed seeks left the position after "abcd".
  EXPECT_EQ(ReadString(*r, 4), "ef");

  // The end means the 6 kept bytes, so -3 leads to 3, and one step further to 4, where "ef" is
  // left.
  pos = r->Seek(-3, io::kSeekEnd);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 3);
  pos = r->Seek(1, io::kSeekCurrent);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 4);
  EXPECT_EQ(ReadString(*r, 4), "ef");
}

TEST(RepeatableReader, ReadsThroughToTheSourceAfterTheKeptBytes) {
  ScriptReader src({{"abc", {}}, {"def", io::ErrEOF()}});
  std::vector<std::byte> storage;
  storage.reserve(64);
  storage.resize(5, std::byte{'x'});  // old contents are dropped
  // The 6 bytes of the source fit in the 64 reserved, so the vector has no reason to move and this
  // address must come back.
  const std::byte* mem = storage.data();
  auto r = NewRepeatableReaderBuffer(src, std::move(storage));

  EXPECT_EQ(ReadString(*r, 2), "ab");
  ASSERT_TRUE(r->Seek(1, io::kSeekStart).ok());
  // Only kept bytes in one call; the source is read again only at their end.
  EXPECT_EQ(ReadString(*r, 10), "b");
  // The source still holds the "c" that did not fit into the first read of 2 bytes.
  EXPECT_EQ(ReadString(*r, 10), "c");
  Error err;
  EXPECT_EQ(ReadString(*r, 10, &err), "def");
  EXPECT_EQ(err, io::ErrEOF()) << "the source's condition passes through unchanged";

  ASSERT_TRUE(r->Seek(0, io::kSeekStart).ok());
  // The replay comes without the ErrEOF that arrived with "def", since kept bytes carry no error.
  EXPECT_EQ(ReadString(*r, 10, &err), "abcdef");
  EXPECT_FALSE(err);

  std::vector<std::byte> back = r->TakeBuffer();
  EXPECT_EQ(back.data(), mem) << "the given storage is reused while it has room";
  EXPECT_EQ(io::AsString(back), "abcdef");
}

TEST(RepeatableReader, LimitStopsAtTheChunkEnd) {
  io::StringReader src("0123456789");
  auto r = NewRepeatableLimitReaderBuffer(src, {}, 4);
  auto all = io::ReadAll(*r);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "0123");
  // Only bytes taken from the source use up the limit. The second pass gets "0123" from the kept
  // bytes, then finds nothing more allowed, so 6 of the 10 bytes stay in src.
  ASSERT_TRUE(r->Seek(0, io::kSeekStart).ok());
  all = io::ReadAll(*r);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, "0123");
  EXPECT_EQ(src.Len(), 6) << "the source is left at the next chunk";
}

}  // namespace
}  // namespace zorvex::readers

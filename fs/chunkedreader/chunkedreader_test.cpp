/*
 * Checks ChunkedReader against an in-memory object that writes down which ranges are opened, which
 * stream seeks are asked for and how many streams are closed. A typical test builds a FakeObject,
 * sets the knobs it needs, reads or seeks through a reader made by New, then compares both the
 * bytes and those records. The records matter as much as the bytes: the right data fetched through
 * the wrong requests still fails. Streams share state with their object through a plain pointer,
 * so the object has to outlive them; the tests and the reader both hold it by shared pointer.
 */
#include "fs/chunkedreader/chunkedreader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/open_options.h"

namespace zorvex::chunkedreader {
namespace {

// Text whose letters show where they came from. Within 26 bytes each letter occurs once, because 7
// and 26 have no common factor, and each further block of 26 is shifted by one letter: index 0
// gives 'a', index 26 gives (182 + 1) % 26 = 1, so 'b'. Bytes taken 100 places off therefore
// differ from the expected ones. The text repeats after 676 bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

// An object over a text that records every open ("0-99", "50-" for an open end, "all" without
// options) and, when its streams can reposition, every RangeSeek on them ("offset+length").
class FakeObject : public fs::Object {
 public:
  explicit FakeObject(std::string data) : data_(std::move(data)) {}

  // Knobs.
  bool seekable = false;           // streams implement fs::RangeSeeker
  // Left empty it is no error, and the seek goes through. The request is recorded in seeks in both
  // cases.
  Error seek_error;                // their RangeSeek fails with this
  // Any value but 0 makes the stream report a position other than the one asked for, which the
  // reader has to notice by comparing the result.
  int64_t seek_skew = 0;           // their RangeSeek lands this far from where it was asked
  int fail_open_number = 0;        // this open (counted from 1) fails
  // Works once: Open sets it back to -1 when it uses it, so the range opened afterwards at the cut
  // is served whole.
  int64_t cut_at = -1;             // the next stream whose range covers this offset stops there
  Error close_error;               // every stream close fails with this

  // Records.
  std::vector<std::string> opens;
  std::vector<std::string> seeks;
  // Counts calls of Close only. A stream that is merely destroyed doesn't show up here.
  int closes = 0;

  // Records the request as it was made, before any clipping, so a range reaching past the end
  // stays visible: on 1000 bytes "800-1049" is recorded while the stream stops at 1000.
  Result<fs::ReadCloserPtr> Open(const Context&, const fs::OpenOptions& options) override {
    std::string what = "all";
    int64_t start = 0;
    int64_t end = Size();
    for (const auto& opt : options) {
      auto* r = dynamic_cast<fs::RangeOption*>(opt.get());
      if (r == nullptr) continue;
      what = std::to_string(r->Start) + "-" + (r->End >= 0 ? std::to_string(r->End) : "");
      fs::OffsetLimit ol = r->Decode(Size());
      start = ol.offset;
      if (ol.limit >= 0) end = std::min(end, ol.offset + ol.limit);
    }
    opens.push_back(what);
    // The failing open has already been recorded, so it counts towards the number and appears in
    // opens. The default 0 never matches, as the count is at least 1 here.
    if (static_cast<int>(opens.size()) == fail_open_number) return errors::New("open failed");
    // Both comparisons are strict, so only a range with bytes on both sides of the cut is
    // shortened. With cut_at 150 the range 0-99 passes untouched and 100-299 ends after 50 bytes.
    if (cut_at > start && cut_at < end) {
      end = cut_at;
      cut_at = -1;
    }
    if (seekable) return fs::ReadCloserPtr(new SeekableStream(this, start, end));
    return fs::ReadCloserPtr(new Stream(this, start, end));
  }

  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  std::string Remote() const override { return "file.bin"; }
  std::string String() const override { return "file.bin"; }
  Time ModTime(const Context&) override { return Time(); }
  fs::InfoPtr Fs() const override { return nullptr; }
  Result<std::string> Hash(const Context&, hash::Type) override { return hash::ErrUnsupported(); }
  bool Storable() const override { return true; }
  Error Remove(const Context&) override { return errors::New("read only"); }
  Error SetModTime(const Context&, Time) override { return errors::New("read only"); }
  Error Update(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return errors::New("read only");
  }

 private:
  class Stream : public io::ReadCloser {
   public:
    Stream(FakeObject* o, int64_t pos, int64_t end) : o_(o), pos_(pos), end_(end) {}
    io::IoResult Read(std::span<std::byte> p) override {
      // The end comes as a separate read without bytes, never together with the last data. The
      // reader thus has to ask once more before it learns that a range is finished.
      if (pos_ >= end_) return {0, io::ErrEOF()};
      size_t n = std::min(p.size(), static_cast<size_t>(end_ - pos_));
      std::memcpy(p.data(), o_->data_.data() + pos_, n);
      pos_ += static_cast<int64_t>(n);
      return {n, Error()};
    }
    Error Close() override {
      ++o_->closes;
      return o_->close_error;
    }

   protected:
    FakeObject* o_;
    int64_t pos_, end_;
  };

  class SeekableStream : public Stream, public fs::RangeSeeker {
   public:
    using Stream::Stream;
    // Takes only absolute offsets, which the expectation on whence enforces. The end is computed
    // from the offset asked for, not from the skewed one, and clipped to the object: "700+800" on
    // 1000 bytes ends at 1000.
    Result<int64_t> RangeSeek(const Context&, int64_t offset, int whence, int64_t length) override {
      EXPECT_EQ(whence, io::kSeekStart);
      o_->seeks.push_back(std::to_string(offset) + "+" + std::to_string(length));
      if (o_->seek_error) return o_->seek_error;
      pos_ = offset + o_->seek_skew;
      end_ = length > 0 ? std::min(o_->Size(), offset + length) : o_->Size();
      return pos_;
    }
  };

  std::string data_;
};

struct ReadOut {
  std::string data;
  Error err;
};

// One Read call with a buffer of n bytes, never a loop, so a short result shows that the reader
// itself stopped early. The string is cut to the bytes reported.
ReadOut ReadN(ChunkedReader& r, size_t n) {
  std::string s(n, '\0');
  io::IoResult got = r.Read(io::AsWritableBytes(s));
  s.resize(got.n);
  return {s, got.err};
}

using Strings = std::vector<std::string>;

// In the first case the sizes go 100, 200, then 250 because 400 would exceed the limit, and stay
// at 250. Their sum passes 1000 within the fifth range, which is requested unclipped as
// "800-1049".
TEST(ChunkedReader, RangesDoubleUpToTheLimit) {
  struct Case {
    int64_t initial, max;
    size_t size, buf;
    Strings opens;
    Error err;
  };
  const Case cases[] = {
      {100, 250, 1000, 2000, {"0-99", "100-299", "300-549", "550-799", "800-1049"}, io::ErrEOF()},
      {100, -1, 1000, 2000, {"0-99", "100-299", "300-699", "700-1499"}, io::ErrEOF()},
      // A limit below the initial size becomes the initial size.
      {100, 50, 350, 2000, {"0-99", "100-199", "200-299", "300-399"}, io::ErrEOF()},
      // No chunking: one open of everything.
      {0, 250, 1000, 2000, {"all"}, io::ErrEOF()},
      {-5, -1, 1000, 1000, {"all"}, Error()},
      // A range ending exactly at the object's end is not followed by one past it.
      {100, -1, 700, 2000, {"0-99", "100-299", "300-699"}, io::ErrEOF()},
      {100, -1, 300, 300, {"0-99", "100-299"}, Error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "initial " << c.initial << " max " << c.max << " size " << c.size);
    auto o = std::make_shared<FakeObject>(Pattern(c.size));
    auto r = New(Context(), o, c.initial, c.max);
    ReadOut got = ReadN(*r, c.buf);
    EXPECT_EQ(got.data, Pattern(c.size));
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(o->opens, c.opens);
    // A buffer filled exactly to the object's end gives no error at first, as in the cases with
    // size equal to buf. The end must then appear on the following read, and must be repeated if
    // it was already reported.
    EXPECT_EQ(ReadN(*r, 10).err, io::ErrEOF());
    EXPECT_FALSE(r->Close());
  }
}

TEST(ChunkedReader, OneReadCrossesARangeBoundary) {
  auto o = std::make_shared<FakeObject>(Pattern(1000));
  auto r = New(Context(), o, 100, -1);
  // Leaves 5 bytes of the first range unread, so the next read of 10 takes 5 from it and 5 from
  // the second range.
  ASSERT_EQ(ReadN(*r, 95).data.size(), 95u);
  ReadOut got = ReadN(*r, 10);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data, Pattern(1000).substr(95, 10));
  EXPECT_EQ(o->opens, (Strings{"0-99", "100-299"}));
}

TEST(ChunkedReader, SeeksChooseTheNextRange) {
  const std::string data = Pattern(1000);
  auto o = std::make_shared<FakeObject>(data);
  auto r = New(Context(), o, 100, -1);

  // A length makes one range of that length, then the sequence restarts at the initial size.
  auto pos = r->RangeSeek(Context(), 50, io::kSeekStart, 10);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 50);
  // The 150 bytes are 10 from the range of the given length, 100 from the restarted sequence and
  // 40 from its doubled successor, which is why three opens are expected.
  EXPECT_EQ(ReadN(*r, 150).data, data.substr(50, 150));
  EXPECT_EQ(o->opens, (Strings{"50-59", "60-159", "160-359"}));

  // Without a length the sequence restarts at the new position.
  o->opens.clear();
  ASSERT_TRUE(r->Seek(500, io::kSeekStart).ok());
  EXPECT_EQ(ReadN(*r, 10).data, data.substr(500, 10));
  EXPECT_EQ(o->opens, (Strings{"500-599"}));

  // Relative seeks count from the current position, also from one not yet read.
  pos = r->Seek(5, io::kSeekCurrent);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 515);
  pos = r->Seek(-15, io::kSeekCurrent);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 500);
  pos = r->Seek(-10, io::kSeekEnd);
  ASSERT_TRUE(pos.ok());
  EXPECT_EQ(*pos, 990);
  // Only 10 bytes are left after 990, so they come back together with the end in one result.
  ReadOut tail = ReadN(*r, 100);
  EXPECT_EQ(tail.data, data.substr(990));
  EXPECT_EQ(tail.err, io::ErrEOF());

  // Without chunking a seek opens to the end from there.
  auto whole = std::make_shared<FakeObject>(data);
  auto u = New(Context(), whole, 0, -1);
  ASSERT_TRUE(u->Seek(300, io::kSeekStart).ok());
  EXPECT_EQ(ReadN(*u, 2000).data, data.substr(300));
  // The open end appears as "300-". A reader without chunking that starts at 0 sends no range
  // option at all, which the earlier test records as "all".
  EXPECT_EQ(whole->opens, (Strings{"300-"}));
}

// Position equal to the size is refused as well, so an empty object has no valid position, not
// even 0.
TEST(ChunkedReader, SeeksOutsideTheObjectAreRefused) {
  struct Case {
    size_t size;
    int64_t offset;
    int whence;
  };
  const Case cases[] = {
      {1000, 1000, io::kSeekStart},
      {1000, 0, io::kSeekEnd},
      {1000, -1, io::kSeekStart},
      {1000, -6, io::kSeekCurrent},
      {1000, std::numeric_limits<int64_t>::max(), io::kSeekCurrent},
      {0, 0, io::kSeekStart},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size << " offset " << c.offset << " whence " << c.whence);
    auto o = std::make_shared<FakeObject>(Pattern(c.size));
    auto r = New(Context(), o, 100, -1);
    // Moves the reader to 5 first, so that the relative cases have something to count from: -6
    // leads to -1, and the largest int64_t would overflow when added. An empty object refuses this
    // seek already.
    ASSERT_TRUE(r->Seek(5, io::kSeekStart).ok() || c.size == 0);
    auto pos = r->Seek(c.offset, c.whence);
    ASSERT_FALSE(pos.ok());
    EXPECT_EQ(pos.error(), ErrorInvalidSeek());
    // The next range starts at the beginning again.
    if (c.size > 0) {
      EXPECT_EQ(ReadN(*r, 10).data, Pattern(c.size).substr(0, 10));
      EXPECT_EQ(o->opens, (Strings{"0-99"}));
    }
  }
}

TEST(ChunkedReader, RepositionableStreamIsSeekedInsteadOfReopened) {
  const std::string data = Pattern(1000);
  struct Case {
    const char* name;
    Error seek_error;
    int64_t seek_skew;
    Strings opens;
    int closes;
  };
  const Case cases[] = {
      {"seeks succeed", Error(), 0, {"0-99"}, 0},
      {"seeks fail", errors::New("seek refused"), 0, {"0-99", "100-299", "300-699", "700-1499"}, 3},
      {"seeks land elsewhere", Error(), 1, {"0-99", "100-299", "300-699", "700-1499"}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = std::make_shared<FakeObject>(data);
    o->seekable = true;
    o->seek_error = c.seek_error;
    o->seek_skew = c.seek_skew;
    auto r = New(Context(), o, 100, -1);
    ReadOut got = ReadN(*r, 2000);
    EXPECT_EQ(got.data, data);
    EXPECT_EQ(got.err, io::ErrEOF());
    // The reader asks for a seek at each of the three boundaries even after an earlier one failed
    // or landed elsewhere. What differs between the cases is whether an open follows.
    EXPECT_EQ(o->seeks, (Strings{"100+200", "300+400", "700+800"}));
    EXPECT_EQ(o->opens, c.opens);
    // Four opens with three closes: the last stream is still in use here, as the reader hasn't
    // been closed. When seeks succeed the first stream serves everything and nothing is closed.
    EXPECT_EQ(o->closes, c.closes) << "a replaced stream is closed";
  }
}

TEST(ChunkedReader, OpenOpensOnlyWhenNoUsableStreamExists) {
  auto o = std::make_shared<FakeObject>(Pattern(1000));
  auto r = New(Context(), o, 100, -1);
  EXPECT_FALSE(r->Open());
  EXPECT_FALSE(r->Open());
  EXPECT_EQ(o->opens, (Strings{"0-99"}));
  ASSERT_TRUE(r->Seek(10, io::kSeekStart).ok());
  EXPECT_FALSE(r->Open());
  EXPECT_EQ(o->opens, (Strings{"0-99", "10-109"}));
  // The one close belongs to the stream of 0-99, given up when the range at 10 was opened in its
  // place.
  EXPECT_EQ(o->closes, 1);
  EXPECT_EQ(ReadN(*r, 5).data, Pattern(1000).substr(10, 5));
}

TEST(ChunkedReader, CloseEndsEveryOperation) {
  auto o = std::make_shared<FakeObject>(Pattern(1000));
  auto r = New(Context(), o, 100, -1);
  ASSERT_EQ(ReadN(*r, 10).data.size(), 10u);
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(o->closes, 1);

  EXPECT_EQ(r->Close(), ErrorFileClosed());
  EXPECT_EQ(ReadN(*r, 10).err, ErrorFileClosed());
  EXPECT_EQ(r->Seek(0, io::kSeekStart).error(), ErrorFileClosed());
  EXPECT_EQ(r->RangeSeek(Context(), 0, io::kSeekStart, 10).error(), ErrorFileClosed());
  EXPECT_EQ(r->Open(), ErrorFileClosed());
  // None of the refused calls may reach the object, so the open and close counts stay as they were
  // after the first Close.
  EXPECT_EQ(o->opens.size(), 1u);
  EXPECT_EQ(o->closes, 1);

  // The stream's close error is the reader's.
  auto failing = std::make_shared<FakeObject>(Pattern(10));
  failing->close_error = errors::New("close failed");
  auto f = New(Context(), failing, 100, -1);
  // Opens a stream first, since the close error can only come from a stream that exists.
  ASSERT_FALSE(f->Open());
  EXPECT_EQ(f->Close().Message(), "close failed");
}

TEST(ChunkedReader, FailedOpenIsTriedAgainAtTheSamePlace) {
  const std::string data = Pattern(1000);
  auto o = std::make_shared<FakeObject>(data);
  o->fail_open_number = 2;
  auto r = New(Context(), o, 100, -1);
  ReadOut got = ReadN(*r, 500);
  EXPECT_EQ(got.data, data.substr(0, 100));
  EXPECT_EQ(got.err.Message(), "open failed");

  got = ReadN(*r, 400);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data, data.substr(100, 400)) << "nothing skipped, nothing reported as the end";
  // The failed range is requested again with the same start and the same 200 bytes. The sequence
  // neither restarts at 100 nor doubles because of the failure, and goes on with 400.
  EXPECT_EQ(o->opens, (Strings{"0-99", "100-299", "100-299", "300-699"}));
}

TEST(ChunkedReader, RangeCutShortBeforeTheEndIsNotTheEnd) {
  const std::string data = Pattern(1000);
  auto o = std::make_shared<FakeObject>(data);
  o->cut_at = 150;
  auto r = New(Context(), o, 100, -1);
  ReadOut got = ReadN(*r, 500);
  EXPECT_EQ(got.data, data.substr(0, 150));
  EXPECT_EQ(got.err, io::ErrUnexpectedEOF());

  got = ReadN(*r, 350);
  EXPECT_FALSE(got.err);
  EXPECT_EQ(got.data, data.substr(150, 350));
  // After the cut the reader opens at 150, the position reached, and keeps the 200 bytes of the
  // range that was cut. The next range doubles to 400 from there.
  EXPECT_EQ(o->opens, (Strings{"0-99", "100-299", "150-349", "350-749"}));
}

// Level and printer are process-wide settings, so the old values are kept and put back before the
// lines are compared.
TEST(ChunkedReader, LogsItsStepsAtDebug) {
  std::vector<std::string> lines;
  auto old_level = fs::GetConfig()->LogLevel;
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  auto old_print = fs::SetLogPrint([&](fs::LogLevel, std::string_view text) { lines.emplace_back(text); });

  auto o = std::make_shared<FakeObject>(Pattern(1000));
  o->seekable = true;
  // A refused seek brings out the last expected line, which is logged between the request at 60
  // and the open that replaces it.
  o->seek_error = errors::New("seek refused");
  auto r = New(Context(), o, 100, -1);
  ASSERT_TRUE(r->RangeSeek(Context(), 50, io::kSeekStart, 10).ok());
  ASSERT_EQ(ReadN(*r, 15).data.size(), 15u);

  fs::SetLogPrint(old_print);
  fs::EditConfig()->LogLevel = old_level;
  // The position -1 means that no stream is usable yet. The 15 bytes take two steps: 10 from the
  // range at 50, then 5 more, for which a range of the initial size is opened at 60.
  EXPECT_EQ(lines, (Strings{
                       "file.bin: ChunkedReader.RangeSeek from -1 to 50 length 10",
                       "file.bin: ChunkedReader.Read at -1 length 15 chunkOffset 50 chunkSize 10",
                       "file.bin: ChunkedReader.openRange at 50 length 10",
                       "file.bin: ChunkedReader.Read at 60 length 5 chunkOffset 50 chunkSize 10",
                       "file.bin: ChunkedReader.openRange at 60 length 100",
                       "file.bin: ChunkedReader.openRange seek failed (seek refused). Trying Open",
                   }));
}

}  // namespace
}  // namespace zorvex::chunkedreader

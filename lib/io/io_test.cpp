#include "lib/io/io.h"

#include <gtest/gtest.h>
#include <unistd.h>


#include <cstring>
#include <thread>

namespace zorvex::io {
namespace {

// A source that writes itself out in pieces of its own, and counts how it was used.
class SelfWriting : public Reader, public WriterTo {
 public:
  explicit SelfWriting(std::string s, bool can = true) : s_(std::move(s)), can_(can) {}
  IoResult Read(std::span<std::byte> p) override {
    ++reads;
    if (pos_ >= s_.size()) return {0, ErrEOF()};
    size_t n = std::min(p.size(), s_.size() - pos_);
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  bool CanWriteTo() override { return can_; }
  WriteToResult WriteTo(Writer& w) override {
    ++write_tos;
    int64_t total = 0;
    for (; pos_ < s_.size(); pos_ += 3) {
      IoResult r = w.Write(AsBytes(std::string_view(s_).substr(pos_, 3)));
      total += static_cast<int64_t>(r.n);
      if (r.err) return {total, r.err};
    }
    return {total, ErrEOF()};
  }
  int reads = 0;
  int write_tos = 0;

 private:
  std::string s_;
  size_t pos_ = 0;
  bool can_;
};

TEST(Io, CopyLetsTheSourceWriteItselfOut) {
  {
    SelfWriting src("0123456789");
    StringWriter out;
    Result<int64_t> n = Copy(out, src);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 10);
    EXPECT_EQ(out.str(), "0123456789");
    EXPECT_EQ(src.write_tos, 1);
    EXPECT_EQ(src.reads, 0);
  }
  {
    // One that cannot at the moment is read as any other.
    SelfWriting src("0123456789", false);
    StringWriter out;
    EXPECT_EQ(*Copy(out, src), 10);
    EXPECT_EQ(src.write_tos, 0);
    EXPECT_GT(src.reads, 0);
  }
  {
    // A tee over such a source writes itself out too: its writer sees every piece first, and a
    // failing writer ends the copy with its error.
    SelfWriting src("0123456789");
    StringWriter seen;
    TeeReader tee(src, seen);
    EXPECT_NE(AsWriterTo(tee), nullptr);
    StringWriter out;
    EXPECT_EQ(*Copy(out, tee), 10);
    EXPECT_EQ(seen.str(), "0123456789");
    EXPECT_EQ(out.str(), "0123456789");
    EXPECT_EQ(src.reads, 0);

    SelfWriting src2("0123456789");
    FdWriter broken(-1);
    TeeReader failing(src2, broken);
    StringWriter out2;
    Result<int64_t> n = Copy(out2, failing);
    EXPECT_FALSE(n.ok());
    EXPECT_EQ(out2.str(), "");
  }
  {
    SelfWriting plain("x", false);
    StringWriter seen;
    TeeReader tee(plain, seen);
    EXPECT_EQ(AsWriterTo(tee), nullptr);
  }
}

TEST(Io, ReadFullAndReadAll) {
  StringReader r("hello world");
  std::string buf(5, '\0');
  EXPECT_EQ(ReadFull(r, AsWritableBytes(buf)).n, 5u);
  EXPECT_EQ(buf, "hello");
  auto rest = ReadAll(r);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, " world");
  std::string big(20, '\0');
  StringReader r2("short");
  auto res = ReadFull(r2, AsWritableBytes(big));
  EXPECT_EQ(res.n, 5u);
  EXPECT_EQ(res.err, ErrUnexpectedEOF());
  EXPECT_EQ(ReadFull(r2, AsWritableBytes(big)).err, ErrEOF());
}

TEST(Io, LimitedCopyAndSeek) {
  StringReader r("0123456789");
  StringWriter w;
  ASSERT_EQ(*CopyN(w, r, 4), 4);
  EXPECT_EQ(w.str(), "0123");
  ASSERT_EQ(*r.Seek(-2, kSeekEnd), 8);
  EXPECT_EQ(*ReadAll(r), "89");
  StringReader r3("ab");
  StringWriter w3;
  EXPECT_EQ(CopyN(w3, r3, 4).error(), ErrEOF());
}

TEST(Io, PipeAcrossThreads) {
  auto [pr, pw] = Pipe();
  std::string big(1 << 20, 'x');
  std::jthread writer([&, w = pw.get()] {
    EXPECT_FALSE(WriteString(*w, big));
    EXPECT_FALSE(w->CloseWithError(Error()));
  });
  auto got = ReadAll(*pr);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->size(), big.size());
}

TEST(Io, PipeErrorsReachTheOtherEnd) {
  auto [pr, pw] = Pipe();
  Error boom = errors::New("boom");
  std::jthread writer([&, w = pw.get()] { w->CloseWithError(boom).Ignore(); });
  writer.join();
  std::string buf(4, '\0');
  EXPECT_EQ(pr->Read(AsWritableBytes(buf)).err, boom);
  pr->Close().Ignore();
  auto [pr2, pw2] = Pipe();
  pr2->Close().Ignore();
  EXPECT_EQ(pw2->Write(AsBytes("x")).err, ErrClosedPipe());
}

// Everything reaches the descriptor, also through a pipe that takes it in pieces; a failing
// descriptor gives its errno error.
TEST(Io, FdWriterWritesEverythingOrTheError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string big(1 << 20, 'y');  // more than a pipe holds at once
  std::string got;
  std::jthread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  FdWriter w(fds[1]);
  IoResult r = w.Write(AsBytes(big));
  EXPECT_EQ(r.n, big.size());
  EXPECT_FALSE(r.err);
  ::close(fds[1]);
  reader.join();
  EXPECT_EQ(got, big);
  ::close(fds[0]);

  FdWriter closed(fds[1]);  // closed above
  r = closed.Write(AsBytes("x"));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.Message(), "bad file descriptor");
}

}  // namespace
}  // namespace zorvex::io

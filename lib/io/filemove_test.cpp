/*
 * Tests MoveFileBytes by moving ranges of temporary files into memory and comparing what arrives
 * with the file's content. Source stands on the sending side, where it counts and checks the
 * BeginMove and Moved calls. Peer stands on the receiving side and collects the bytes from both
 * callbacks of its sink into one string. Both work on the descriptor the fixture opens, so a test
 * opens the file before it runs the move.
 */
#include "lib/io/filemove.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib/testutil/files.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::io {
namespace {

// The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 0, but byte 256 is
// (1792 + 1) & 0xFF = 1. A piece sent from an offset wrong by 256 thus fails the comparison.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return s;
}

// A file source over an open file, with a hook on each BeginMove (its change check).
class Source : public FileSource {
 public:
  explicit Source(int fd) : fd_(fd) {}
  int SourceFd() override { return fd_; }
  Result<int64_t> BeginMove(int64_t want) override {
    ++begins;
    if (check) ZX_RETURN_IF_ERROR(check(begins));
    return want;
  }
  // Neither this class nor Peer, which uses pread, moves the file's offset, so the check holds
  // only if the mover has advanced it before this call.
  void Moved(int64_t n) override {
    moved += n;
    EXPECT_EQ(::lseek(fd_, 0, SEEK_CUR), start + moved) << "the offset is past the bytes moved";
  }
  std::function<Error(int)> check;
  int begins = 0;
  int64_t moved = 0;
  // Must be set to the offset the file was opened at when that is not zero, or the check in Moved
  // fails.
  int64_t start = 0;

 private:
  int fd_;
};

// What reaches the peer: the kernel's sends are played by preads of the same range.
struct Peer {
  std::string got;
  int64_t largest_send = 0;
  FileSink Sink() {
    return FileSink{
        .send_file =
            [this](int fd, int64_t off, int64_t n) {
              largest_send = std::max(largest_send, n);
              std::string b(static_cast<size_t>(n), '\0');
              const ssize_t r = ::pread(fd, b.data(), b.size(), off);
              if (r <= 0) return IoResult{0, ErrUnexpectedEOF()};
              got.append(b.data(), static_cast<size_t>(r));
              // A range that runs past the end of the file gives the bytes there were together
              // with an error.
              return IoResult{static_cast<size_t>(r), r < n ? ErrUnexpectedEOF() : Error()};
            },
        .write =
            [this](std::span<const std::byte> p) {
              got.append(reinterpret_cast<const char*>(p.data()), p.size());
              return Error();
            },
    };
  }
};

class MoveFileBytesTest : public ::testing::Test {
 protected:
  int Open(const std::string& content, int64_t at = 0) {
    testutil::WriteFile(path_, content);
    fd_ = ::open(path_.c_str(), O_RDWR);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(::lseek(fd_, at, SEEK_SET), at);
    return fd_;
  }
  void TearDown() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Declared before path_, whose initializer uses it.
  testutil::TempDir dir_{"filemove"};
  std::string path_ = dir_.path() + "/f";
  int fd_ = -1;
};

TEST_F(MoveFileBytesTest, SendsTheBytesFromTheOffset) {
  struct Case {
    size_t size;
    int64_t at, length;
  };
  // Longer than two full pieces, so the limit on largest_send is put to the test.
  const int64_t big = kMovePiece * 2 + kHeldBack + 5;
  for (const Case& c : {Case{10, 0, 0}, Case{10, 3, 1}, Case{size_t(kHeldBack), 0, kHeldBack},
                        Case{size_t(kHeldBack) + 9, 4, kHeldBack + 1}, Case{size_t(big) + 100, 50, big}}) {
    SCOPED_TRACE(std::to_string(c.size) + " at " + std::to_string(c.at) + " for " + std::to_string(c.length));
    const std::string content = Pattern(c.size);
    const int fd = Open(content, c.at);
    Source src(fd);
    src.start = c.at;
    Peer peer;
    IoResult r = MoveFileBytes(src, fd, c.length, peer.Sink());
    EXPECT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.n, static_cast<size_t>(c.length));
    EXPECT_TRUE(peer.got == content.substr(static_cast<size_t>(c.at), static_cast<size_t>(c.length)));
    EXPECT_EQ(src.moved, c.length);
    EXPECT_LE(peer.largest_send, kMovePiece);
    ::close(fd_);
    // TearDown closes any fd_ that is not negative, so without this the last descriptor would be
    // closed twice.
    fd_ = -1;
  }
}

TEST_F(MoveFileBytesTest, AFileEndingEarlyIsAShortMove) {
  for (size_t size : {size_t(100), size_t(kHeldBack) * 3}) {
    const int fd = Open(Pattern(size));
    Source src(fd);
    Peer peer;
    IoResult r = MoveFileBytes(src, fd, static_cast<int64_t>(size) + 1000, peer.Sink());
    EXPECT_EQ(r.err, ErrUnexpectedEOF()) << r.err.Message();
    EXPECT_LT(peer.got.size(), size + 1000);
    EXPECT_EQ(peer.got.size(), r.n);
    ::close(fd_);
    fd_ = -1;
  }
}

// The end goes out only after a check made once it was read: a change found then sends none of
// it, and a change after that check cannot reach the peer.
TEST_F(MoveFileBytesTest, TheLastCheckComesAfterTheEndIsRead) {
  const std::string content = Pattern(size_t(kHeldBack) * 4);
  const int64_t length = static_cast<int64_t>(content.size());
  for (bool fail : {true, false}) {
    SCOPED_TRACE(fail ? "change found" : "change after the check");
    const int fd = Open(content);
    Source src(fd);
    int last = 0;
    src.check = [&](int begin) -> Error {
      // The first begin is the kernel's piece, the second the end's.
      if (begin < 2) return Error();
      last = begin;
      const std::string other(static_cast<size_t>(kHeldBack), 'Z');
      // Overwrites the last kHeldBack bytes in place: the size stays the same, and only the
      // content tells whether the end was read before or after the check.
      EXPECT_EQ(::pwrite(fd, other.data(), other.size(), length - kHeldBack), kHeldBack);
      return fail ? errors::New("source file is being updated") : Error();
    };
    Peer peer;
    IoResult r = MoveFileBytes(src, fd, length, peer.Sink());
    EXPECT_EQ(last, 2);
    if (fail) {
      EXPECT_EQ(r.err.Message(), "source file is being updated");
      // The file is four times kHeldBack long, so three quarters of it went out before the second
      // check failed.
      EXPECT_EQ(r.n, static_cast<size_t>(length - kHeldBack));
      EXPECT_TRUE(peer.got == content.substr(0, static_cast<size_t>(length - kHeldBack)));
    } else {
      EXPECT_FALSE(r.err);
      EXPECT_TRUE(peer.got == content) << "bytes read after the last check went out";
    }
    ::close(fd_);
    fd_ = -1;
  }
}

TEST_F(MoveFileBytesTest, AGivenUpTransferStopsBeforeThePiece) {
  const int fd = Open(Pattern(size_t(kHeldBack) * 2));
  Source src(fd);
  Peer peer;
  FileSink sink = peer.Sink();
  sink.before_piece = [] { return errors::New("aborted"); };
  IoResult r = MoveFileBytes(src, fd, kHeldBack * 2, sink);
  EXPECT_EQ(r.err.Message(), "aborted");
  EXPECT_EQ(r.n, 0u);
  // before_piece is asked ahead of BeginMove, so an abort there leaves the source untouched.
  EXPECT_EQ(src.begins, 0);
}

}  // namespace
}  // namespace zorvex::io

/*
 * Checks the gzip decoder against streams that zlib compresses within the test. The first test
 * gives GzipReader joined, cut, damaged and empty streams. The second takes one GzipBytes through
 * a row of seeks, each starting from the state the one before left behind.
 */
#include "lib/readers/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace zorvex::readers {
namespace {

// One gzip member holding s.
std::string Gzip(std::string_view s) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Room for the worst case, so that a single deflate call with Z_FINISH can reach the end of the
  // stream.
  std::string out(deflateBound(&z, s.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The span points into s, so the string must outlive the decoder that reads it.
std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// The numbers 0 to 4999, each with a comma: 18890 digits and 5000 commas make 23890 bytes, far
// more than GzipBytes skips in one step.
std::string Plain() {
  std::string s;
  for (int i = 0; i < 5000; ++i) s += std::to_string(i) + ",";
  return s;
}

TEST(GzipReader, DecodesMembersInARowAndTellsDamageFromTruncation) {
  const std::string two = Gzip("first ") + Gzip("second");
  GzipReader r(std::make_unique<io::StringReader>(two));
  EXPECT_EQ(*io::ReadAll(r), "first second");

  const std::string whole = Gzip(Plain());
  GzipReader cut(std::make_unique<io::StringReader>(whole.substr(0, whole.size() / 2)));
  EXPECT_EQ(io::ReadAll(cut).error(), io::ErrUnexpectedEOF());

  std::string damaged = whole;
  // zlib writes a 10-byte header here, so bytes 12 and 13 lie in the compressed data behind it.
  damaged[12] = static_cast<char>(damaged[12] ^ 0x55);
  damaged[13] = static_cast<char>(damaged[13] ^ 0x55);
  GzipReader bad(std::make_unique<io::StringReader>(damaged));
  auto got = io::ReadAll(bad);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Message().starts_with("gzip: ")) << got.error().Message();

  GzipReader empty(std::make_unique<io::StringReader>(""));
  EXPECT_EQ(*io::ReadAll(empty), "");
}

TEST(GzipBytes, SeeksAnywhereAndReadsFromThere) {
  const std::string plain = Plain();
  const std::string gz = Gzip(plain);
  GzipBytes g(Bytes(gz));
  EXPECT_EQ(g.Size(), static_cast<int64_t>(plain.size()));
  EXPECT_EQ(*io::ReadAll(g), plain);

  struct Case {
    int64_t offset;
    int whence;
    int64_t want_pos;
  };
  // Each case starts at the end, 23890: reading everything leads there before the first, the seek
  // that closes the loop before the others. So -10 relative gives 23880.
  const Case cases[] = {
      {5, io::kSeekStart, 5},                                           // back, after reading all
      {3000, io::kSeekStart, 3000},                                     // forward
      {-4, io::kSeekEnd, static_cast<int64_t>(plain.size()) - 4},       // from the end
      {-10, io::kSeekCurrent, static_cast<int64_t>(plain.size()) - 10}, // relative (after the last read)
  };
  for (const auto& c : cases) {
    ASSERT_EQ(*g.Seek(c.offset, c.whence), c.want_pos) << c.offset;
    std::string buf(4, '\0');
    auto r = g.Read(std::as_writable_bytes(std::span(buf)));
    ASSERT_FALSE(r.err) << c.offset;
    EXPECT_EQ(buf.substr(0, r.n), plain.substr(static_cast<size_t>(c.want_pos), 4)) << c.offset;
    // Leave the position at the end for the relative case.
    ASSERT_TRUE(g.Seek(0, io::kSeekEnd).ok());
  }

  std::byte b[8];
  // The seek itself succeeds; the end is only met when the read tries to skip that far.
  ASSERT_TRUE(g.Seek(static_cast<int64_t>(plain.size()) + 100, io::kSeekStart).ok());
  EXPECT_EQ(g.Read(b).err, io::ErrEOF());
  ASSERT_TRUE(g.Seek(-1, io::kSeekStart).ok());
  EXPECT_EQ(g.Read(b).err.Message(), "read at negative position -1");
  EXPECT_EQ(g.Seek(0, 7).error().Message(), "invalid whence value: 7");
}

}  // namespace
}  // namespace zorvex::readers

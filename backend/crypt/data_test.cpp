// The stored file format and the encrypting and decrypting readers.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backend/crypt/cipher_internal.h"
#include "fs/hash/hash.h"
#include "lib/random/random.h"

namespace zorvex::backend::crypt {
namespace {

// Pins down the stored format and checks both readers against it. The tests share one cipher;
// fixed nonces and the repeatable bytes of Pattern let stored output be compared byte for byte,
// and many tests end by asking that cipher for a count of 0 buffers in use. Range tests pass an
// OpenRangeSeek that serves a string or computed blocks and keeps count of its use, so they check
// how the stored file was accessed as well as the plaintext. Drain and DecryptAll turn a failure
// into bracketed text, so one string describes both the data delivered and the error after it.
constexpr int64_t kB = static_cast<int64_t>(kBlockDataSize);  // 65536
constexpr int64_t kS = static_cast<int64_t>(kBlockSize);      // 65552
constexpr int64_t kH = static_cast<int64_t>(kFileHeaderSize); // 32

std::string Hex(std::string_view b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

// Shared across tests and not destroyed, so a reader left holding buffers in one test would show
// up in a later test's buffersInUseForTest check.
std::shared_ptr<cipher> TestCipher() {
  static auto* c = new std::shared_ptr<cipher>(cipher::newCipher(NameEncryptionStandard, "fixed vector password", "", true).value());
  return *c;
}

// Bytes 00 to 17 in hex. Each one differs, so a misplaced or reversed nonce would change the
// result.
Nonce CountingNonce() {
  Nonce n;
  for (size_t i = 0; i < n.bytes.size(); i++) n.bytes[i] = static_cast<uint8_t>(i);
  return n;
}

// Bytes from a 32-bit xorshift, the same for the same seed on every run. The state depends on the
// seed alone, so a longer pattern starts with the shorter one. A state of 0 would stay 0; the
// small seeds used here keep it nonzero.
std::string Pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + seed;
  for (char& ch : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

std::string Encrypt(std::string_view plain, const Nonce& nonce = CountingNonce()) {
  auto enc = TestCipher()->newEncrypter(std::make_shared<io::StringReader>(std::string(plain)), nonce).value();
  return io::ReadAll(*enc).value();
}

// Reads r to its end in reads of `chunk` bytes; the error's message is appended in angle
// brackets when the stream fails.
std::string Drain(io::Reader& r, size_t chunk = 32 * 1024) {
  std::string out;
  std::vector<std::byte> buf(chunk);
  while (true) {
    io::IoResult res = r.Read(buf);
    // The bytes go in before the error is looked at, because the decrypter can return its last
    // bytes together with ErrEOF when a limit runs out.
    out.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err == io::ErrEOF()) return out;
    if (res.err) return out + "<" + res.err.Message() + ">";
  }
}

std::string DecryptAll(std::string stored, size_t chunk = 32 * 1024) {
  auto d = TestCipher()->DecryptData(std::make_unique<io::StringReader>(std::move(stored)));
  if (!d.ok()) return "<" + d.error().Message() + ">";
  std::string out = Drain(**d, chunk);
  // An Error tests true when it holds a failure, so this asks for a close without one, even after
  // a failed read.
  EXPECT_FALSE((*d)->Close());
  return out;
}

// A stored file served through OpenRangeSeek, counting the opens and the bytes handed out.
struct StoredFile {
  std::string data;
  std::vector<std::pair<int64_t, int64_t>> opens;
  std::shared_ptr<std::atomic<int64_t>> fetched = std::make_shared<std::atomic<int64_t>>(0);
  Error fail_open;  // for every open after the first

  class Reader final : public io::ReadCloser {
   public:
    Reader(std::string data, std::shared_ptr<std::atomic<int64_t>> fetched)
        : r_(std::move(data)), fetched_(std::move(fetched)) {}
    io::IoResult Read(std::span<std::byte> p) override {
      io::IoResult res = r_.Read(p);
      *fetched_ += static_cast<int64_t>(res.n);
      return res;
    }
    Error Close() override { return Error(); }

   private:
    io::StringReader r_;
    std::shared_ptr<std::atomic<int64_t>> fetched_;
  };

  OpenRangeSeek Open() {
    // The function holds this and the decrypter keeps the function for later seeks, so the
    // StoredFile must outlive the decrypter.
    return [this](const Context&, int64_t offset, int64_t limit) -> Result<fs::ReadCloserPtr> {
      // The first open serves the header; the failure is aimed at the reopen that a seek does.
      if (fail_open && !opens.empty()) return fail_open;
      opens.emplace_back(offset, limit);
      // substr throws for a start beyond the end, so such an offset is pulled back to data.size()
      // and yields an empty stream. A limit past the end just stops at the end.
      const auto off = static_cast<size_t>(std::min<int64_t>(offset, static_cast<int64_t>(data.size())));
      std::string part = limit < 0 ? data.substr(off) : data.substr(off, static_cast<size_t>(limit));
      return fs::ReadCloserPtr(std::make_unique<Reader>(std::move(part), fetched));
    };
  }
};

// ---- Sizes, nonces, ranges ----

TEST(Sizes, BothWays) {
  // The rows step over a block boundary: at 65536 the file is one full block, 32 + 65552 = 65584,
  // and one more byte costs 17, for the byte and a second authenticator.
  const struct {
    int64_t plain;
    int64_t stored;
  } cases[] = {
      {0, 32}, {1, 49}, {65535, 65583}, {65536, 65584}, {65537, 65601}, {2 * kB, 32 + 2 * kS}, {(int64_t{1} << 30), 32 + 16384 * kS},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(EncryptedSize(tc.plain), tc.stored) << tc.plain;
    EXPECT_EQ(DecryptedSize(tc.stored).value_or(-1), tc.plain) << tc.stored;
  }
  for (int64_t stored : {0, 31}) {
    EXPECT_EQ(DecryptedSize(stored).error().Message(), "file is too short to be encrypted") << stored;
  }
  // After the header and any whole blocks these leave 1 to 16 bytes, too few for an authenticator
  // and one byte of data: 65585 - 32 - 65552 = 1, and 65600 leaves 16.
  for (int64_t stored : {33, 40, 48, 65585, 65600}) {
    EXPECT_EQ(DecryptedSize(stored).error().Message(), "file has truncated block header") << stored;
  }
  for (int64_t n = 0; n < 3 * kB + 40; n += 997) EXPECT_EQ(DecryptedSize(EncryptedSize(n)).value(), n);
}

TEST(NonceTest, CarriesLittleEndian) {
  auto make = [](std::initializer_list<uint8_t> low) {
    Nonce n;
    std::copy(low.begin(), low.end(), n.bytes.begin());
    return n;
  };
  Nonce n = make({0xff});
  n.Increment();
  EXPECT_EQ(n, make({0x00, 0x01}));
  n = make({0xff, 0xff, 0x05});
  n.Increment();
  EXPECT_EQ(n, make({0x00, 0x00, 0x06}));
  Nonce all;
  all.bytes.fill(0xff);
  all.Increment();
  EXPECT_EQ(all, Nonce{});  // wraps at 2^192

  n = make({0xff});
  n.Add(300);  // 0xff + 0x12c = 0x22b
  EXPECT_EQ(n, make({0x2b, 0x02}));
  // A carry out of the eight added bytes goes on into the rest.
  n = make({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x07});
  n.Add(1);
  EXPECT_EQ(n, make({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x08}));
  // The sum is 2^64 + 1: byte 0 ends at 1 and the overflow of the eight low bytes lands in byte 8.
  n = Nonce{};
  n.Add(UINT64_MAX);
  n.Add(2);
  EXPECT_EQ(n, make({1, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(StoredRangeTest, WholeBlocksCoveringTheRange) {
  // Each want is blocks, discard, stored offset and stored limit. For offset 3 * kB + 5 and limit
  // 2 * kB the first block gives 65531 bytes and the other 65541 need two more blocks, so three
  // are read. Offset 500000000 is 7629 * 65536 + 25856.
  const struct {
    int64_t offset, limit;
    StoredRange want;
  } cases[] = {
      {0, -1, {0, 0, 32, -1}},
      {0, 10, {0, 0, 32, kS}},
      {0, kB, {0, 0, 32, kS}},
      {0, kB + 1, {0, 0, 32, 2 * kS}},
      {100, 100, {0, 100, 32, kS}},
      {kB - 1, 2, {0, kB - 1, 32, 2 * kS}},
      {kB, 0, {1, 0, 32 + kS, kS}},
      {3 * kB + 5, 2 * kB, {3, 5, 32 + 3 * kS, 3 * kS}},
      {500000000, 100, {7629, 25856, 32 + 7629 * kS, kS}},
  };
  for (const auto& tc : cases) EXPECT_EQ(calculateUnderlying(tc.offset, tc.limit), tc.want) << tc.offset << "+" << tc.limit;
}

// ---- The stored form ----

TEST(Format, FixedVectors) {
  // Written down once: what this program stores must read back everywhere, for ever.
  const std::string stored = Encrypt("hello, world\n");
  EXPECT_EQ(Hex(stored),
            "5a4f525645580000"                                  // magic
            "000102030405060708090a0b0c0d0e0f1011121314151617"  // nonce
            "4dd2d5e76ab138857e18309dc9664cdd"                  // authenticator
            "dbafd54e2b6bd223972d221c63");
  EXPECT_EQ(stored.substr(0, 8), std::string("ZORVEX\0\0", 8));
  const std::string big = Encrypt(Pattern(2 * kBlockDataSize + 100));
  ASSERT_EQ(static_cast<int64_t>(big.size()), 32 + 2 * kS + 116);
  io::StringReader r(big);
  EXPECT_EQ(hash::StreamTypes(r, hash::SHA1).value()[hash::SHA1], "536da3327b9c8fba0afbfda0f21584e968b6a32d");
  // Each block is the secretbox of its plain bytes under the nonce plus its number.
  Nonce n = CountingNonce();
  // Blocks count from 0, so the third one uses the starting nonce plus 2. Opening it with
  // libsodium directly checks the format without relying on the decrypter.
  n.Add(2);
  std::string last(100, '\0');
  ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(last.data()),
                                       reinterpret_cast<const unsigned char*>(big.data()) + 32 + 2 * kS, 116,
                                       n.bytes.data(), TestCipher()->dataKey().data()),
            0);
  EXPECT_EQ(last, Pattern(2 * kBlockDataSize + 100).substr(2 * kBlockDataSize));
}

TEST(Format, RoundTrips) {
  for (size_t n : {size_t{0}, size_t{1}, kBlockDataSize - 1, kBlockDataSize, kBlockDataSize + 1, 3 * kBlockDataSize + 5}) {
    const std::string plain = Pattern(n, static_cast<unsigned>(n));
    const std::string stored = Encrypt(plain);
    EXPECT_EQ(static_cast<int64_t>(stored.size()), EncryptedSize(static_cast<int64_t>(n)));
    // Reads of 1 and 7 bytes go through the internal buffers, while kBlockSize and 200000 leave
    // room for a whole block and take the in-place branch of both readers, so each path must give
    // the same bytes.
    for (size_t chunk : {size_t{1}, size_t{7}, kBlockSize, size_t{200000}}) {
      if (chunk == 1 && n > kBlockDataSize) continue;  // byte by byte is slow and shows nothing more
      EXPECT_EQ(DecryptAll(stored, chunk), plain) << n << " bytes in reads of " << chunk;
      auto enc = TestCipher()->newEncrypter(std::make_shared<io::StringReader>(plain), CountingNonce()).value();
      EXPECT_EQ(Drain(*enc, chunk), stored) << n << " bytes encrypted in reads of " << chunk;
    }
  }
  EXPECT_EQ(Encrypt("").size(), 32u);
  EXPECT_EQ(TestCipher()->buffersInUseForTest(), 0);
}

TEST(Format, FreshNonceEachTime) {
  std::shared_ptr<cipher> c = TestCipher();
  auto encrypt = [&] {
    auto in = std::make_shared<io::StringReader>("same");
    return io::ReadAll(*c->EncryptData(in).value()).value();
  };
  const std::string a = encrypt();
  const std::string b = encrypt();
  EXPECT_NE(a.substr(8, 24), b.substr(8, 24));
  EXPECT_NE(a, b);
  EXPECT_EQ(DecryptAll(a), "same");
  EXPECT_EQ(DecryptAll(b), "same");

  struct Failing : io::Reader {
    io::IoResult Read(std::span<std::byte>) override { return {0, errors::New("no entropy")}; }
  } failing;
  // The cipher is shared and failing is a local, so the real source must be put back before
  // anything else encrypts or this test returns.
  c->setRandomSourceForTest(&failing);
  Result<std::shared_ptr<io::Reader>> r = c->EncryptData(std::make_shared<io::StringReader>("x"));
  c->setRandomSourceForTest(&random::SecureReader());
  EXPECT_EQ(r.error().Message(), "short read of nonce: no entropy");
}

TEST(Format, NonceCarriesAcrossBlocks) {
  // The low byte at 255: block 1 uses the nonce with the carry in byte 1; a seek to block 300
  // adds 300 with the same carries.
  Nonce n0;
  // Bytes 0 to 22 are 0xff and byte 23 is 0, so going from block 0 to block 1 wraps 23 bytes and
  // leaves 1 in the last. Adding 300 in one step crosses the same carries.
  n0.bytes.fill(0xff);
  n0.bytes[23] = 0x00;
  const std::string plain = Pattern(301 * kBlockDataSize + 10, 5);
  const std::string stored = Encrypt(plain, n0);
  EXPECT_EQ(DecryptAll(stored), plain);
  StoredFile file{stored};
  auto d = TestCipher()->newDecrypterSeek(Context::Background(), file.Open(), 300 * kB + 3, 5).value();
  EXPECT_EQ(Drain(*d), plain.substr(300 * kBlockDataSize + 3, 5));
  // nonce() already stands one past the block that was opened, and reaching the limit does not
  // change it.
  Nonce want = n0;
  want.Add(301);  // the block after the one read
  EXPECT_EQ(d->nonce(), want);
}

TEST(Format, EncrypterKeepsSourceErrors) {
  // A source that fails after 100 bytes: those bytes are sealed, then the failure is reported,
  // even if the source would later claim a normal end.
  struct Flaky : io::Reader {
    int calls = 0;
    io::IoResult Read(std::span<std::byte> p) override {
      if (calls++ == 0) {
        std::memset(p.data(), 'x', 100);
        return {100, errors::New("connection reset")};
      }
      return {0, io::ErrEOF()};
    }
  };
  auto enc = TestCipher()->newEncrypter(std::make_shared<Flaky>(), CountingNonce()).value();
  const std::string out = Drain(*enc);
  EXPECT_EQ(out.size(), 32u + 116u + std::string("<connection reset>").size());
  EXPECT_TRUE(out.ends_with("<connection reset>"));
  std::byte b[1];
  EXPECT_EQ(enc->Read(b).err.Message(), "connection reset");
  // The destructor runs after finish has returned the buffers, and the empty spans keep it from
  // returning them twice.
  enc.reset();
  EXPECT_EQ(TestCipher()->buffersInUseForTest(), 0);
}

// ---- Damage is an error, never data ----

TEST(Format, DamagedFilesFail) {
  const std::string plain = Pattern(2 * kBlockDataSize + 100, 9);
  const std::string stored = Encrypt(plain);
  auto flip = [&](size_t at) {
    std::string s = stored;
    s[at] = static_cast<char>(s[at] ^ 0x01);
    return s;
  };
  const std::string first_two = plain.substr(0, 2 * kBlockDataSize);
  // Where the error is expected follows from the block hit: the blocks before it are still
  // delivered. A bit flipped at byte 8 changes the nonce, so block 0 already fails. In a short
  // last block ReadFull has also reported an unexpected end, and openBlock prefers that over the
  // authentication message, hence "unexpected EOF" even for a flipped bit. Swapped blocks are
  // intact in themselves but sit under the wrong nonces.
  const struct {
    const char* name;
    std::string stored;
    std::string want;
  } cases[] = {
      {"magic", flip(3), "<not an encrypted file - bad magic string>"},
      {"shorter than the header", stored.substr(0, 31), "<file is too short to be encrypted>"},
      {"empty", "", "<file is too short to be encrypted>"},
      {"nonce", flip(8), "<failed to authenticate decrypted block - bad password?>"},
      {"authenticator of block 0", flip(32), "<failed to authenticate decrypted block - bad password?>"},
      {"data of block 1", flip(32 + kS + 500), plain.substr(0, kBlockDataSize) + "<failed to authenticate decrypted block - bad password?>"},
      {"data of the short last block", flip(stored.size() - 1), first_two + "<unexpected EOF>"},
      {"cut inside the last block", stored.substr(0, stored.size() - 10), first_two + "<unexpected EOF>"},
      {"cut inside a full block", stored.substr(0, 32 + kS + 100), plain.substr(0, kBlockDataSize) + "<unexpected EOF>"},
      {"cut inside a block's authenticator", stored.substr(0, 32 + kS + 10), plain.substr(0, kBlockDataSize) + "<unexpected EOF>"},
      {"two blocks swapped",
       stored.substr(0, 32) + stored.substr(32 + kS, kS) + stored.substr(32, kS) + stored.substr(32 + 2 * kS),
       "<failed to authenticate decrypted block - bad password?>"},
  };
  for (const auto& tc : cases) EXPECT_EQ(DecryptAll(tc.stored), tc.want) << tc.name;

  // The error sticks.
  auto d = TestCipher()->DecryptData(std::make_unique<io::StringReader>(flip(40))).value();
  std::byte buf[10];
  // Byte 40 lies in block 0's authenticator, bytes 32 to 47, so the header is accepted and the
  // first Read fails. The second gets the stored error without touching the source.
  EXPECT_EQ(d->Read(buf).err.Message(), "failed to authenticate decrypted block - bad password?");
  EXPECT_EQ(d->Read(buf).err.Message(), "failed to authenticate decrypted block - bad password?");
  EXPECT_FALSE(d->Close());
  // Other keys: every block fails.
  auto other = cipher::newCipher(NameEncryptionStandard, "wrong password", "", true).value();
  // The header check involves nothing that depends on the password, so construction succeeds and
  // the first block is what fails.
  auto wrong = other->DecryptData(std::make_unique<io::StringReader>(stored)).value();
  EXPECT_EQ(Drain(*wrong), "<failed to authenticate decrypted block - bad password?>");
  EXPECT_EQ(TestCipher()->buffersInUseForTest(), 0);
}

// ---- Reading ranges ----

TEST(Seek, RangesFetchOnlyTheirBlocks) {
  const std::string plain = Pattern(3 * kBlockDataSize + 1000, 3);
  const std::string stored = Encrypt(plain);
  const int64_t size = static_cast<int64_t>(plain.size());
  // Offset 0 needs one open, for header and blocks together; the other offsets first fetch the
  // 32-byte header and then reopen at a block. The range {kB - 5, 10} touches two blocks. For {5,
  // 5 * kB} the first block gives 65531 bytes and the remaining 262149 round up to five more, so
  // six are asked for although the file has four.
  const struct {
    int64_t offset, limit;
    std::vector<std::pair<int64_t, int64_t>> opens;  // what was asked of the stored file
  } cases[] = {
      {0, -1, {{0, -1}}},
      {0, 10, {{0, 32 + kS}}},
      {0, kB + 1, {{0, 32 + 2 * kS}}},
      {100, 100, {{0, 32}, {32, kS}}},
      {kB - 5, 10, {{0, 32}, {32, 2 * kS}}},
      {kB, -1, {{0, 32}, {32 + kS, -1}}},
      {2 * kB + 7, kB, {{0, 32}, {32 + 2 * kS, 2 * kS}}},
      {size - 1, 1, {{0, 32}, {32 + 3 * kS, kS}}},
      {size, -1, {{0, 32}, {32 + 3 * kS, -1}}},  // at the end of a short last block: nothing to read
      {10, 0, {{0, 32}, {32, kS}}},
      {5, 5 * kB, {{0, 32}, {32, 6 * kS}}},  // a limit past the end stops at the end
  };
  for (const auto& tc : cases) {
    StoredFile file{stored};
    auto d = TestCipher()->DecryptDataSeek(Context::Background(), file.Open(), tc.offset, tc.limit);
    ASSERT_TRUE(d.ok()) << tc.offset << "+" << tc.limit << ": " << d.error().Message();
    const size_t off = static_cast<size_t>(tc.offset);
    const std::string want = tc.limit < 0 ? plain.substr(off) : plain.substr(off, static_cast<size_t>(tc.limit));
    EXPECT_EQ(Drain(**d), want) << tc.offset << "+" << tc.limit;
    EXPECT_EQ(file.opens, tc.opens) << tc.offset << "+" << tc.limit;
    int64_t wanted = 0;
    // An open delivers its limit or what the file still has after the offset, whichever is less.
    // Equality shows that the whole of each range was fetched and nothing beyond it.
    for (auto [o, l] : tc.opens) wanted += std::min<int64_t>(l < 0 ? INT64_MAX : l, static_cast<int64_t>(stored.size()) - o);
    EXPECT_EQ(*file.fetched, wanted) << tc.offset << "+" << tc.limit;
    EXPECT_FALSE((*d)->Close());
  }
  EXPECT_EQ(TestCipher()->buffersInUseForTest(), 0);
}

TEST(Seek, MovingAnOpenReader) {
  const std::string plain = Pattern(3 * kBlockDataSize + 1000, 4);
  StoredFile file{Encrypt(plain)};
  auto d = TestCipher()->DecryptDataSeek(Context::Background(), file.Open(), 0, -1).value();
  std::vector<std::byte> buf(10);
  ASSERT_FALSE(d->Read(buf).err);
  EXPECT_EQ(d->RangeSeek(Context::Background(), 2 * kB + 1, io::kSeekStart, 20).value_or(-1), 2 * kB + 1);
  // Drain stops at the limit of 20, which finishes the reader and returns its buffers, so the next
  // Seek has to take new ones.
  EXPECT_EQ(Drain(*d), plain.substr(2 * kBlockDataSize + 1, 20));
  // The end reached (limit or file) is cleared by the next seek.
  EXPECT_EQ(d->Seek(kB, io::kSeekStart).value_or(-1), kB);
  EXPECT_EQ(Drain(*d), plain.substr(kBlockDataSize));
  EXPECT_EQ(d->Seek(0, io::kSeekStart).value_or(-1), 0);
  EXPECT_EQ(Drain(*d), plain);
  // StoredFile's Reader cannot seek by itself, so each of the three moves reopened the file after
  // the first open.
  EXPECT_EQ(file.opens.size(), 4u);
  EXPECT_FALSE(d->Close());
}

TEST(Seek, StreamThatSeeksItselfIsMoved) {
  const std::string plain = Pattern(2 * kBlockDataSize, 6);
  const std::string stored = Encrypt(plain);
  // A struct inherits publicly by default, which the decrypter's dynamic_cast from the read stream
  // to fs::RangeSeeker depends on.
  struct Seekable final : io::ReadCloser, fs::RangeSeeker {
    explicit Seekable(std::string s) : r(std::move(s)) {}
    io::IoResult Read(std::span<std::byte> p) override { return r.Read(p); }
    Error Close() override { return Error(); }
    // Ignores the limit and serves on to the end of the file; the decrypter's own limit_ is what
    // stops the read at 10 bytes.
    Result<int64_t> RangeSeek(const Context&, int64_t offset, int whence, int64_t) override {
      seeks++;
      return r.Seek(offset, whence);
    }
    io::StringReader r;
    int seeks = 0;
  };
  int opens = 0;
  Seekable* s = nullptr;
  OpenRangeSeek open = [&](const Context&, int64_t, int64_t) -> Result<fs::ReadCloserPtr> {
    opens++;
    auto r = std::make_unique<Seekable>(stored);
    // Borrowed: the decrypter owns the stream and holds it until d is destroyed, which is after
    // the last use of s.
    s = r.get();
    return fs::ReadCloserPtr(std::move(r));
  };
  auto d = TestCipher()->DecryptDataSeek(Context::Background(), open, kB + 10, 10).value();
  EXPECT_EQ(Drain(*d), plain.substr(kBlockDataSize + 10, 10));
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(s->seeks, 1);
  EXPECT_FALSE(d->Close());
}

TEST(Seek, Errors) {
  const std::string plain = Pattern(2 * kBlockDataSize + 10, 7);
  const std::string stored = Encrypt(plain);
  const Context ctx = Context::Background();
  auto seek_error = [&](const std::string& stored_data, int64_t offset, int64_t limit = -1) {
    StoredFile file{stored_data};
    Result<std::unique_ptr<ReadSeekCloser>> d = TestCipher()->DecryptDataSeek(ctx, file.Open(), offset, limit);
    return d.ok() ? std::string("<no error>") : d.error().Message();
  };
  // The last block holds 10 bytes: a discard of 11 is past them, one of 10 lands on the end and is
  // accepted.
  EXPECT_EQ(seek_error(stored, 2 * kB + 11), "Seek beyond end of file");
  EXPECT_EQ(seek_error(stored, 2 * kB + 10), "<no error>");
  // At the very end of a file of whole blocks, the stored file has nothing left to give.
  EXPECT_EQ(seek_error(Encrypt(Pattern(kBlockDataSize)), kB), "EOF");
  EXPECT_EQ(seek_error(Encrypt(""), 1), "EOF");
  EXPECT_EQ(seek_error(stored, -1), "can't seek to negative offset -1");
  // The text is 37 bytes long, enough for a header, so it fails on the magic and not on the
  // length.
  EXPECT_EQ(seek_error("not encrypted at all, but long enough", 0), "not an encrypted file - bad magic string");

  StoredFile file{stored};
  file.fail_open = errors::New("gone away");
  EXPECT_EQ(TestCipher()->DecryptDataSeek(ctx, file.Open(), 5, -1).error().Message(),
            "couldn't reopen file with offset and limit: gone away");

  StoredFile good{stored};
  auto d = TestCipher()->DecryptDataSeek(ctx, good.Open(), 0, -1);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ((*d)->Seek(10, io::kSeekCurrent).error().Message(), "can only seek from the start");
  EXPECT_EQ((*d)->Seek(0, io::kSeekStart).error().Message(), "can only seek from the start");  // errors stick
  EXPECT_FALSE((*d)->Close());

  auto plain_reader = TestCipher()->newDecrypter(std::make_unique<io::StringReader>(stored)).value();
  EXPECT_EQ(plain_reader->Seek(10, io::kSeekStart).error().Message(),
            "can't seek - not initialised with newDecrypterSeek");
  EXPECT_FALSE(plain_reader->Close());
  EXPECT_EQ(TestCipher()->buffersInUseForTest(), 0);
}

TEST(Seek, CloseIsFinal) {
  StoredFile file{Encrypt(Pattern(1000))};
  auto d = TestCipher()->DecryptDataSeek(Context::Background(), file.Open(), 0, -1).value();
  std::byte b[10];
  ASSERT_FALSE(d->Read(b).err);
  EXPECT_FALSE(d->Close());
  EXPECT_EQ(d->Close(), ErrFileClosed());
  EXPECT_EQ(d->Read(b).err, ErrFileClosed());
  // Unlike an end of file, ErrFileClosed is not cleared by a seek.
  EXPECT_EQ(d->Seek(0, io::kSeekStart).error(), ErrFileClosed());
  EXPECT_EQ(TestCipher()->buffersInUseForTest(), 0);
}

// A 1 GiB stored file that exists only as a function: each block is made when it is read.
class VirtualStoredFile {
 public:
  // Exactly 16384 full blocks, so StoredByte never has to make a short one.
  static constexpr int64_t kPlainSize = int64_t{1} << 30;
  explicit VirtualStoredFile(std::shared_ptr<cipher> c) : c_(std::move(c)) {}

  // Depends on the position alone. At 500000000 (0x1dcd6500) the low bytes of x, x >> 8 and x >>
  // 19 are 00, 65 and b9, which gives dc.
  static uint8_t PlainByte(int64_t x) { return static_cast<uint8_t>(x ^ (x >> 8) ^ (x >> 19)); }
  int64_t StoredSize() const { return EncryptedSize(kPlainSize); }
  int64_t fetched() const { return fetched_; }

  OpenRangeSeek Open() {
    // Both the function and the Readers point back at this object, so it must stay in place while
    // a decrypter uses it.
    return [this](const Context&, int64_t offset, int64_t limit) -> Result<fs::ReadCloserPtr> {
      const int64_t end = limit < 0 ? StoredSize() : std::min(StoredSize(), offset + limit);
      return fs::ReadCloserPtr(std::make_unique<Reader>(this, offset, end));
    };
  }

 private:
  class Reader final : public io::ReadCloser {
   public:
    Reader(VirtualStoredFile* f, int64_t pos, int64_t end) : f_(f), pos_(pos), end_(end) {}
    io::IoResult Read(std::span<std::byte> p) override {
      if (pos_ >= end_) return {0, io::ErrEOF()};
      const int64_t n = std::min<int64_t>(static_cast<int64_t>(p.size()), end_ - pos_);
      for (int64_t i = 0; i < n; i++) p[static_cast<size_t>(i)] = std::byte{f_->StoredByte(pos_ + i)};
      pos_ += n;
      f_->fetched_ += n;
      return {static_cast<size_t>(n), Error()};
    }
    Error Close() override { return Error(); }

   private:
    VirtualStoredFile* f_;
    int64_t pos_;
    int64_t end_;
  };

  uint8_t StoredByte(int64_t pos) {
    if (pos < kH) return pos < 8 ? static_cast<uint8_t>(kFileMagic[static_cast<size_t>(pos)]) : CountingNonce().bytes[static_cast<size_t>(pos - 8)];
    const int64_t block = (pos - kH) / kS;
    // Readers ask byte by byte; keeping the last sealed block means 65552 requests in a row cost
    // one sealing instead of one each.
    if (block != cached_) {
      std::vector<uint8_t> plain(kBlockDataSize);
      for (int64_t i = 0; i < kB; i++) plain[static_cast<size_t>(i)] = PlainByte(block * kB + i);
      Nonce n = CountingNonce();
      n.Add(static_cast<uint64_t>(block));
      sealed_.resize(kBlockSize);
      crypto_secretbox_easy(sealed_.data(), plain.data(), plain.size(), n.bytes.data(), c_->dataKey().data());
      cached_ = block;
    }
    return sealed_[static_cast<size_t>((pos - kH) % kS)];
  }

  std::shared_ptr<cipher> c_;
  int64_t fetched_ = 0;
  int64_t cached_ = -1;
  std::vector<uint8_t> sealed_;
};

TEST(Seek, SmallReadFarIntoAGigabyte) {
  VirtualStoredFile file(TestCipher());
  constexpr int64_t kOffset = 500000000;
  auto d = TestCipher()->DecryptDataSeek(Context::Background(), file.Open(), kOffset, 100).value();
  const std::string got = Drain(*d);
  std::string want(100, '\0');
  for (int64_t i = 0; i < 100; i++) want[static_cast<size_t>(i)] = static_cast<char>(VirtualStoredFile::PlainByte(kOffset + i));
  EXPECT_EQ(got, want);
  // The range lies inside block 7629, from 25856 to 25956, so the header and one block are enough;
  // the bound leaves room for one block more.
  EXPECT_LE(file.fetched(), kH + 2 * kS);
  EXPECT_FALSE(d->Close());
  // The same across a block boundary.
  VirtualStoredFile file2(TestCipher());
  const int64_t across = 7630 * kB - 50;
  auto d2 = TestCipher()->DecryptDataSeek(Context::Background(), file2.Open(), across, 100).value();
  const std::string got2 = Drain(*d2);
  ASSERT_EQ(got2.size(), 100u);
  for (int64_t i = 0; i < 100; i++) EXPECT_EQ(static_cast<uint8_t>(got2[static_cast<size_t>(i)]), VirtualStoredFile::PlainByte(across + i));
  // 50 bytes on each side of the boundary between blocks 7629 and 7630: the header and exactly two
  // blocks.
  EXPECT_EQ(file2.fetched(), kH + 2 * kS);
  EXPECT_FALSE(d2->Close());
}

TEST(Format, ConcurrentStreamsShareTheCipher) {
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      const std::string plain = Pattern(2 * kBlockDataSize + static_cast<size_t>(t), static_cast<unsigned>(t));
      auto in = std::make_shared<io::StringReader>(plain);
      const std::string stored = io::ReadAll(*TestCipher()->EncryptData(in).value()).value();
      if (DecryptAll(stored) == plain) good++;
    });
  }
  // Joined first, so good and the buffer count are final when checked.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good, 4);
  EXPECT_EQ(TestCipher()->buffersInUseForTest(), 0);
}

}  // namespace
}  // namespace zorvex::backend::crypt

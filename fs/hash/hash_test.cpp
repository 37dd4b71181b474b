/*
 * Pins down how hash kinds, sets of kinds and the hasher that computes several digests in one pass
 * behave. The first tests treat a kind as one bit and a set as the integer that joins such bits,
 * covering names, order and membership. The later ones push bytes in through Write, read hex
 * digests back with Sums and compare them with two constant tables. StreamTypes is held to the
 * same table, since reading a stream has to give what separate writes give.
 */
#include "fs/hash/hash.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/testutil/readers.h"

namespace zorvex::hash {
namespace {

TEST(HashType, NamesParseAndPrint) {
  const std::pair<Type, std::string> names[] = {
      {None, "None"},           {MD5, "MD5"},         {SHA1, "SHA-1"},  {Dropbox, "DropboxHash"},
      {QuickXorHash, "QuickXorHash"}, {Whirlpool, "Whirlpool"}, {CRC32, "CRC-32"},
  };
  for (const auto& [t, name] : names) {
    EXPECT_EQ(t.String(), name);
    // Parsing starts from a kind that differs from the first six rows, so a Set that reported
    // success without storing anything would show up there.
    Type parsed = CRC32;
    EXPECT_FALSE(parsed.Set(name)) << name;
    EXPECT_EQ(parsed, t) << name;
  }
  EXPECT_EQ(gofmt::Sprintf("%v differ", SHA1), "SHA-1 differ");
  EXPECT_EQ(MD5.Type(), "string");

  // Near misses of real names: wrong case, a missing hyphen, nothing at all, a trailing space.
  // Names must match exactly, and a refused one must leave the old value, so t starts as Whirlpool
  // and has to end as Whirlpool.
  for (const char* bad : {"md5", "SHA1", "", "MD5 "}) {
    Type t = Whirlpool;
    Error err = t.Set(bad);
    EXPECT_EQ(err.Message(), gofmt::Sprintf("Unknown hash type %q", bad));
    EXPECT_EQ(t, Whirlpool) << "value changed by a failed Set";
  }
}

TEST(HashTypeDeathTest, UnknownTypeStopsTheProgram) {
  // 64 is the first bit above the six kinds and prints as 0x40. The statement runs in a child
  // process, so stopping the program there does not stop the test run.
  EXPECT_DEATH(Type(64).String(), "internal error: unknown hash type: 0x40");
}

TEST(HashSet, Operations) {
  Set empty = NewHashSet();
  EXPECT_EQ(empty.value(), 0);
  EXPECT_EQ(empty.String(), "[]");
  EXPECT_EQ(empty.GetOne(), None);
  EXPECT_TRUE(empty.Array().empty());
  EXPECT_EQ(empty.Count(), 0);
  EXPECT_TRUE(empty.SubsetOf(empty));
  EXPECT_TRUE(empty.SubsetOf(Set(MD5)));
  // None is what GetOne answers for an empty set, yet it does not count as a member.
  EXPECT_FALSE(empty.Contains(None));

  // Six kinds with one bit each: 1 + 2 + 4 + 8 + 16 + 32 = 63.
  EXPECT_EQ(Supported.value(), 63);
  EXPECT_EQ(Supported.String(), "[MD5, SHA-1, DropboxHash, QuickXorHash, Whirlpool, CRC-32]");
  EXPECT_EQ(Supported.Count(), 6);

  // The kinds go in as Whirlpool, SHA1 and come out as SHA1, Whirlpool: String, GetOne and Array
  // follow the fixed order of the kinds, not the order of insertion.
  Set s = NewHashSet({Whirlpool, SHA1});
  EXPECT_EQ(s.String(), "[SHA-1, Whirlpool]");
  EXPECT_EQ(s.GetOne(), SHA1);
  EXPECT_EQ(s.Array(), (std::vector<Type>{SHA1, Whirlpool}));
  EXPECT_TRUE(s.Contains(Whirlpool));
  EXPECT_FALSE(s.Contains(MD5));
  EXPECT_TRUE(s.SubsetOf(Supported));
  EXPECT_FALSE(Supported.SubsetOf(s));
  EXPECT_EQ(s.Overlap(NewHashSet({MD5, SHA1, CRC32})), Set(SHA1));
  EXPECT_EQ(s.Overlap(Set(MD5)).GetOne(), None);

  // Add works in place and returns the new value.
  EXPECT_EQ(s.Add({MD5, MD5}), NewHashSet({MD5, SHA1, Whirlpool}));
  // MD5 was passed twice but counts once, so two members become three. It precedes SHA1 in the
  // fixed order and therefore takes over as the answer of GetOne.
  EXPECT_EQ(s.GetOne(), MD5);
  EXPECT_EQ(s.Count(), 3);

  // Bits beyond the six kinds are still members as far as the set is concerned.
  EXPECT_FALSE(Set(64 | 1).SubsetOf(Supported));
  // -1 has every bit of a 32-bit value set, and Count counts them all instead of stopping at the
  // known kinds.
  EXPECT_EQ(Set(-1).Count(), 32);
}

TEST(HashWidths, MatchTheDigests) {
  auto mh = NewMultiHasher();
  std::map<Type, std::string> sums = mh->Sums();
  ASSERT_EQ(sums.size(), 6u);
  ASSERT_EQ(HashWidths().size(), 6u);
  for (const auto& [t, width] : HashWidths()) {
    // Widths are in hex digits, not bytes: 32 for MD5, 8 for CRC32.
    EXPECT_EQ(sums[t].size(), static_cast<size_t>(width)) << t.String();
  }
}

TEST(ErrUnsupported, IsOneValue) {
  EXPECT_EQ(ErrUnsupported(), ErrUnsupported());
  EXPECT_EQ(ErrUnsupported().Message(), "hash type not supported");
  // Equality goes by the error value, not by its text: a new error with the same message is a
  // different one.
  EXPECT_FALSE(ErrUnsupported() == errors::New("hash type not supported"));
}

// Published test vectors (and, for the two home-grown kinds, values worked out from their
// definitions).
const std::map<Type, std::string> kEmpty = {
    {MD5, "d41d8cd98f00b204e9800998ecf8427e"},
    {SHA1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {Dropbox, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {QuickXorHash, "0000000000000000000000000000000000000000"},
    {Whirlpool,
     "19fa61d75522a4669b44e39c1d2e1726c530232130d407f89afee0964997f7a73e83be698b288febcf88e3e03c4f0757ea8964e59b63d93"
     "708b138cc42a66eb3"},
    {CRC32, "00000000"},
};
const std::map<Type, std::string> kAbc = {
    {MD5, "900150983cd24fb0d6963f7d28e17f72"},
    {SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {Dropbox, "4f8b42c22dd3729b519ba6f68d2da7cc5b2d606d05daed5ad5128cc03e6c6358"},
    {QuickXorHash, "6110c31800000000000000000300000000000000"},
    {Whirlpool,
     "4e2448a4c6f486bb16b6562c73b4020bf3043e3a731bce721ae1b303d97e6d4c7181eebdb6c57e277d0e34957114cbd6c797fc9d95d8b58"
     "2d225292076d4eef5"},
    {CRC32, "352441c2"},
};

TEST(MultiHasher, KnownDigests) {
  auto mh = NewMultiHasher();
  EXPECT_EQ(mh->Sums(), kEmpty);
  EXPECT_EQ(mh->Size(), 0);

  // Sums in the middle of a stream do not end it or change the final digests.
  io::IoResult r = mh->Write(io::AsBytes("a"));
  EXPECT_EQ(r.n, 1u);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(mh->Sums().size(), 6u);
  EXPECT_EQ(mh->Sums(), mh->Sums());
  r = mh->Write(io::AsBytes("bc"));
  EXPECT_EQ(r.n, 2u);
  // "a" followed by "bc" must give the digests of "abc", so where the input is cut into writes
  // makes no difference.
  EXPECT_EQ(mh->Sums(), kAbc);
  EXPECT_EQ(mh->Size(), 3);

  io::StringReader crc_check("123456789");
  auto crc = StreamTypes(crc_check, CRC32);
  ASSERT_TRUE(crc.ok());
  EXPECT_EQ(*crc, (std::map<Type, std::string>{{CRC32, "cbf43926"}}));
}

TEST(MultiHasher, OnlyTheRequestedKinds) {
  auto mh = NewMultiHasherTypes(NewHashSet({SHA1, Dropbox}));
  ASSERT_TRUE(mh.ok());
  (*mh)->Write(io::AsBytes("abc"));
  EXPECT_EQ((*mh)->Sums(), (std::map<Type, std::string>{{SHA1, kAbc.at(SHA1)}, {Dropbox, kAbc.at(Dropbox)}}));

  // An empty set is a valid request: the hasher still accepts and counts the three bytes but has
  // no digests to report.
  auto none = NewMultiHasherTypes(Set());
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->Write(io::AsBytes("abc")).n, 3u);
  EXPECT_TRUE((*none)->Sums().empty());
  EXPECT_EQ((*none)->Size(), 3);
}

TEST(MultiHasher, UnknownKindsAreRefused) {
  // 64 | 1 mixes a known bit with an unknown one; the whole set is refused, not trimmed to its
  // known part. The message shows it as eight hex digits, 00000041.
  for (int bits : {64, 64 | 1, 1 << 20}) {
    auto mh = NewMultiHasherTypes(Set(bits));
    EXPECT_FALSE(mh.ok());
    EXPECT_EQ(mh.error().Message(), gofmt::Sprintf("requested set %08x contains unknown hash types", bits));
    io::StringReader r("abc");
    auto sums = StreamTypes(r, Set(bits));
    EXPECT_EQ(sums.error().Message(), mh.error().Message());
  }
}

// Accepts at most two bytes per write, then reports an error.
class ShortHasher : public Hasher {
 public:
  io::IoResult Write(std::span<const std::byte> p) override {
    if (p.size() <= 2) {
      return {p.size(), Error()};
    }
    return {2, errors::New("disk full")};
  }
  std::vector<std::byte> Sum(std::vector<std::byte> prefix) const override { return prefix; }
  void Reset() override {}
  int Size() const override { return 0; }
  int BlockSize() const override { return 1; }
};

TEST(MultiHasher, CountsOnlyWhatWasAcceptedAndReturnsTheError) {
  std::map<Type, std::unique_ptr<Hasher>> h;
  h[MD5] = std::make_unique<ShortHasher>();
  MultiHasher mh(std::move(h));
  EXPECT_FALSE(mh.Write(io::AsBytes("ab")).err);
  io::IoResult r = mh.Write(io::AsBytes("abcdef"));
  // Six bytes are offered but the hasher takes two before failing. Size therefore goes from 2 to
  // 4, not to 8.
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.err.Message(), "disk full");
  EXPECT_EQ(mh.Size(), 4);
}

TEST(StreamTypes, ReadsToTheEndOrFails) {
  io::StringReader r("abc");
  auto sums = StreamTypes(r, Supported);
  ASSERT_TRUE(sums.ok());
  EXPECT_EQ(*sums, kAbc);

  Error boom = errors::New("boom");
  testutil::FailingReader fr("x", boom);
  auto failed = StreamTypes(fr, Supported);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), boom);
}

TEST(Equals, EmptyMeansNoDigest) {
  struct {
    const char* a;
    const char* b;
    bool want;
  } cases[] = {
      {"", "", true},        {"", "abc", true},     {"abc", "", true},
      {"abc", "abc", true},  {"abc", "abd", false}, {"ABC", "abc", false},
  };
  // An empty digest on either side matches whatever is on the other. Two non-empty ones must be
  // identical, letter case included.
  for (const auto& c : cases) {
    EXPECT_EQ(Equals(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace zorvex::hash

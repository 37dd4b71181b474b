// Keys, the name encodings and the wide-block mode.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

#include "backend/crypt/cipher_internal.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"

namespace zorvex::backend::crypt {
namespace {

// Writes two lower-case digits per byte, high nibble first, so expected values in these tests have
// to be written in lower case.
std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t x : b) {
    out.push_back(digits[x >> 4]);
    out.push_back(digits[x & 15]);
  }
  return out;
}

// Reads two digits per byte. A leftover odd digit is dropped by the loop bound, and std::stoi
// throws if a pair does not start with a hex digit.
std::vector<uint8_t> FromHex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Ciphers are costly to make (scrypt): one per mode and directory setting for the whole program.
const cipher& Fixed(NameEncryptionMode mode, bool dirs = true) {
  // The map is never deleted, so the references handed out stay valid until the program ends. The
  // key holds the mode's integer value and the directory flag, which std::pair can order for
  // std::map.
  static auto* made = new std::map<std::pair<int, bool>, std::shared_ptr<cipher>>();
  // Indexing inserts an empty pointer for settings not seen before. Because c is a reference into
  // the map, the assignment below fills that entry for later calls.
  auto& c = (*made)[{mode.value(), dirs}];
  if (!c) c = cipher::newCipher(mode, "fixed vector password", "", dirs).value();
  return *c;
}

// ---- Keys ----

TEST(Key, DerivesWithScryptAtTheFormatsParameters) {
  // The published scrypt vector for N=16384, r=8, p=1: its 64 bytes are the first 64 of ours.
  auto c = cipher::newCipher(NameEncryptionStandard, "pleaseletmein", "SodiumChloride", true).value();
  // The 64 published bytes are split in order: the first 32 are the data key and the next 32 the
  // name key. A longer scrypt output begins with the shorter one, because its final PBKDF2 step
  // makes each output block independently of the requested length.
  EXPECT_EQ(Hex(c->dataKey()), "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2");
  EXPECT_EQ(Hex(c->nameKey()), "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
}

TEST(Key, BuiltInSaltIsFixed) {
  // Written down once: the keys every installation derives from this password without password2.
  const cipher& c = Fixed(NameEncryptionStandard);
  // Fixed passes an empty second password, so these values depend on the built-in salt as well as
  // on the order in which the derived bytes are cut up. The name tweak is pinned here too, as the
  // published vector is too short to reach it.
  EXPECT_EQ(Hex(c.dataKey()), "53fa6fb9abef984c68990e2b0a2dcd8f57a75cd796f7e205509747849cf00cc1");
  EXPECT_EQ(Hex(c.nameKey()), "4ccb760a855cc208c4cd4b45680043afe1ef098749036de013fab661fcbd752d");
  EXPECT_EQ(Hex(c.nameTweak()), "b519ec561ed6071fa0aac176f95cbb43");
  EXPECT_EQ(Hex(kDefaultSalt), "5c71e9b2d04f6a83c2e7195bd60a4f38");
}

TEST(NameEncryptionModeTest, ParseAndPrint) {
  const struct {
    std::string text;
    std::string want;  // the mode's String, or the error
  } cases[] = {
      {"off", "off"},
      {"standard", "standard"},
      {"Standard", "standard"},
      {"OBFUSCATE", "obfuscate"},
      {"none", "Unknown file name encryption mode \"none\""},
      {"", "Unknown file name encryption mode \"\""},
  };
  for (const auto& tc : cases) {
    Result<NameEncryptionMode> m = NewNameEncryptionMode(tc.text);
    // One column serves both outcomes: the printed mode if parsing worked, the error message if
    // not.
    EXPECT_EQ(m.ok() ? m->String() : m.error().Message(), tc.want) << tc.text;
  }
  EXPECT_EQ(NameEncryptionMode(7).String(), "Unknown mode #7");
}

TEST(NewCipher, ConfigErrors) {
  const std::string good = obscure::MustObscure("secret");
  // Each case has one fault. In "not obscured!" the space at index 3 is the first character
  // outside the base64 alphabet, hence byte 3. "AAAA" is valid base64 but holds just three bytes,
  // so it passes decoding and fails the length check.
  const struct {
    std::map<std::string, std::string> config;
    std::string want;
  } cases[] = {
      {{{"filename_encryption", "none"}, {"password", good}}, "Unknown file name encryption mode \"none\""},
      {{}, "password not set in config file"},
      {{{"password", "not obscured!"}},
       "failed to decrypt password: base64 decode failed when revealing password - is it obscured?: illegal "
       "base64 data at input byte 3"},
      {{{"password", good}, {"password2", "AAAA"}},
       "failed to decrypt password2: input too short when revealing password - is it obscured?"},
      {{{"password", good}, {"directory_name_encryption", "maybe"}},
       "couldn't parse config item \"directory_name_encryption\" = \"maybe\" as bool: parsing \"maybe\" as bool "
       "failed: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
  };
  for (const auto& tc : cases) {
    configmap::Simple m{tc.config};
    Result<CipherPtr> c = NewCipher(m);
    EXPECT_EQ(c.error().Message(), tc.want);
  }
}

TEST(NewCipher, SameSettingsSameKeys) {
  auto make = [](std::map<std::string, std::string> config) {
    configmap::Simple m{std::move(config)};
    return NewCipher(m).value();
  };
  // Obscuring differs every time; the keys do not.
  CipherPtr a = make({{"password", obscure::MustObscure("pw")}});
  CipherPtr b = make({{"password", obscure::MustObscure("pw")}});
  CipherPtr salted = make({{"password", obscure::MustObscure("pw")}, {"password2", obscure::MustObscure("salt")}});
  // Name encryption is deterministic, so equal names show that both ciphers derived the same name
  // key and tweak.
  EXPECT_EQ(a->EncryptFileName("name").value(), b->EncryptFileName("name").value());
  EXPECT_NE(a->EncryptFileName("name").value(), salted->EncryptFileName("name").value());
  // Defaults: standard names, directories encrypted.
  EXPECT_EQ(a->NameEncryptionMode(), NameEncryptionStandard);
  EXPECT_NE(a->EncryptDirName("dir").value(), "dir");
}

// ---- AES and EME ----

TEST(Aes, PublishedBlock) {
  // FIPS-197 appendix C.3.
  std::vector<uint8_t> key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  std::vector<uint8_t> block = FromHex("00112233445566778899aabbccddeeff");
  AesBlock aes;
  // An Error tests true when it holds a failure, so ASSERT_FALSE means the call succeeded. The
  // same reading applies to the other calls here that return an Error.
  ASSERT_FALSE(aes.Init(std::span<const uint8_t, 32>(key.data(), 32)));
  // Input and output are the same buffer, which is also how emeTransform calls the block cipher.
  ASSERT_FALSE(aes.Encrypt(block.data(), block.data(), 16));
  EXPECT_EQ(Hex(block), "8ea2b7ca516745bfeafc49904b496089");
  ASSERT_FALSE(aes.Decrypt(block.data(), block.data(), 16));
  EXPECT_EQ(Hex(block), "00112233445566778899aabbccddeeff");
}

// EME written out a second time, straight from its definition, one AES block at a time and with
// the doubling done on a 128-bit integer (byte 0 least significant).
std::vector<uint8_t> ReferenceEme(std::span<const uint8_t> key, std::span<const uint8_t> tweak,
                                  std::span<const uint8_t> in, bool encrypt) {
  using U128 = unsigned __int128;
  // Starting at byte 15 and shifting left leaves p[0] in the lowest eight bits, the byte order
  // multByTwo works in.
  auto load = [](const uint8_t* p) {
    U128 v = 0;
    for (int i = 15; i >= 0; i--) v = (v << 8) | p[i];
    return v;
  };
  auto store = [](U128 v, uint8_t* p) {
    for (int i = 0; i < 16; i++, v >>= 8) p[i] = static_cast<uint8_t>(v);
  };
  // The top bit is read before the shift loses it, then folded back in as 0x87. For example, a
  // value with just bit 127 set doubles to 0x87.
  auto twice = [](U128 v) {
    const bool top = (v >> 127) != 0;
    v <<= 1;
    return top ? v ^ 0x87 : v;
  };
  auto aes = [&](U128 v, bool enc) {
    uint8_t b[16];
    store(v, b);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int outl = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0);
    // With padding on, OpenSSL's decryption holds back the last full block until the final call,
    // so the single update below would produce nothing.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, b, &outl, b, 16);
    EVP_CIPHER_CTX_free(ctx);
    return load(b);
  };
  const size_t m = in.size() / 16;
  const U128 t = load(tweak.data());
  // L comes from encryption even when the data is being decrypted. Both directions need the same
  // masks, or decryption could not undo encryption.
  const U128 l = twice(aes(0, true));
  std::vector<U128> ppp(m);
  U128 lj = l;
  for (size_t j = 0; j < m; j++) {
    ppp[j] = aes(load(in.data() + 16 * j) ^ lj, encrypt);
    // Doubling after use gives block 0 the mask l and block j the mask 2^j * l, which matches
    // l_table in emeTransform, where E(0) is doubled once before the first entry is stored.
    lj = twice(lj);
  }
  // The sum leaves out block 0, which enters mp separately. With a single block it stays zero and
  // mp is just ppp[0] ^ t.
  U128 sp = 0;
  for (size_t j = 1; j < m; j++) sp ^= ppp[j];
  const U128 mp = ppp[0] ^ sp ^ t;
  const U128 mc = aes(mp, encrypt);
  const U128 mm = mp ^ mc;
  std::vector<U128> ccc(m);
  U128 mj = mm;
  U128 sc = 0;
  for (size_t j = 1; j < m; j++) {
    // Here the doubling comes before use, so block 1 is masked with 2 * mm, block 2 with 4 * mm
    // and block j with 2^j * mm. Block 0 gets no such mask.
    mj = twice(mj);
    ccc[j] = ppp[j] ^ mj;
    sc ^= ccc[j];
  }
  // This choice makes the xor of all ccc blocks and the tweak equal mc. Running the inverse
  // therefore finds mc first and mp second, and as mm = mp ^ mc is symmetric, it rebuilds the same
  // masks.
  ccc[0] = mc ^ sc ^ t;
  std::vector<uint8_t> out(in.size());
  // The first pass has advanced lj by m doublings, so it must start again from l for the output
  // masks.
  lj = l;
  for (size_t j = 0; j < m; j++) {
    store(aes(ccc[j], encrypt) ^ lj, out.data() + 16 * j);
    lj = twice(lj);
  }
  return out;
}

TEST(Eme, MatchesTheDefinition) {
  // The fixed seed makes a failure repeatable. Key, tweak and text are drawn from one sequence, so
  // changing a size or the order of the draws changes the inputs that follow.
  std::mt19937 rng(1234);
  auto bytes = [&](size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = static_cast<uint8_t>(rng());
    return v;
  };
  // One block skips the loops that start at block 1, and 128 is the largest count accepted; 129 is
  // refused in a later test.
  for (size_t blocks : {1, 2, 3, 7, 16, 17, 64, 127, 128}) {
    std::vector<uint8_t> key = bytes(32);
    std::vector<uint8_t> tweak = bytes(16);
    std::vector<uint8_t> plain = bytes(16 * blocks);
    AesBlock aes;
    ASSERT_FALSE(aes.Init(std::span<const uint8_t, 32>(key.data(), 32)));
    // The transform overwrites its buffer, so plain is kept apart for the reference and the final
    // comparison.
    std::vector<uint8_t> data = plain;
    ASSERT_FALSE(emeTransform(aes, std::span<const uint8_t, 16>(tweak.data(), 16), data, EmeDirection::kEncrypt));
    EXPECT_EQ(data, ReferenceEme(key, tweak, plain, true)) << blocks << " blocks";
    EXPECT_NE(data, plain);
    // Decryption is the same construction with the inverse cipher, and undoes encryption.
    EXPECT_EQ(ReferenceEme(key, tweak, data, false), plain) << blocks << " blocks";
    ASSERT_FALSE(emeTransform(aes, std::span<const uint8_t, 16>(tweak.data(), 16), data, EmeDirection::kDecrypt));
    EXPECT_EQ(data, plain) << blocks << " blocks";
  }
}

TEST(Eme, EveryBlockDependsOnEveryByte) {
  std::vector<uint8_t> key(32, 7);
  std::vector<uint8_t> tweak(16, 9);
  AesBlock aes;
  ASSERT_FALSE(aes.Init(std::span<const uint8_t, 32>(key.data(), 32)));
  // Both vectors are taken by value, so the in-place transform works on copies and plain can be
  // reused for each variant.
  auto enc = [&](std::vector<uint8_t> data, std::vector<uint8_t> t) {
    EXPECT_FALSE(emeTransform(aes, std::span<const uint8_t, 16>(t.data(), 16), data, EmeDirection::kEncrypt));
    return data;
  };
  const std::vector<uint8_t> plain(64, 0);
  const std::vector<uint8_t> base = enc(plain, tweak);
  std::vector<uint8_t> changed_last = plain;
  // The flipped bit sits in the last of four blocks, so a change in blocks 0 to 2 shows that
  // influence also runs backwards, which a chained mode would not give.
  changed_last[63] ^= 1;
  std::vector<uint8_t> other_tweak = tweak;
  other_tweak[0] ^= 1;
  for (const std::vector<uint8_t>& other : {enc(changed_last, tweak), enc(plain, other_tweak)}) {
    for (size_t j = 0; j < 4; j++) {
      // Compares the same 16-byte block in both results; one differing byte is enough to pass.
      EXPECT_FALSE(std::equal(base.begin() + 16 * j, base.begin() + 16 * (j + 1), other.begin() + 16 * j))
          << "block " << j;
    }
  }
}

TEST(Eme, RefusesSizesOutsideItsRange) {
  std::vector<uint8_t> key(32, 1);
  std::vector<uint8_t> tweak(16, 0);
  AesBlock aes;
  ASSERT_FALSE(aes.Init(std::span<const uint8_t, 32>(key.data(), 32)));
  // 0 has no block, 15 and 17 are not whole blocks, and 129 * 16 = 2064 bytes is one block over
  // the limit. Here EXPECT_TRUE means an error came back.
  for (size_t n : {0, 15, 17, 129 * 16}) {
    std::vector<uint8_t> data(n);
    EXPECT_TRUE(emeTransform(aes, std::span<const uint8_t, 16>(tweak.data(), 16), data, EmeDirection::kEncrypt)) << n;
  }
}

// ---- Base32 ----

TEST(Base32, PublishedVectors) {
  // RFC 4648 section 10, extended hex alphabet, written without padding in lower case.
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""},         {"f", "co"},           {"fo", "cpng"},           {"foo", "cpnmu"},
      {"foob", "cpnmuog"}, {"fooba", "cpnmuoj1"}, {"foobar", "cpnmuoj1e8"},
  };
  for (const auto& tc : cases) {
    // Worked for "f": 0x66 is 01100110, whose first five bits 01100 are 12, "c". The remaining 110
    // is filled with zeros to 11000, 24, "o".
    EXPECT_EQ(encodeFileName(io::AsBytes(tc.plain)), tc.encoded);
    for (std::string in : {tc.encoded, std::string(tc.encoded)}) {
      Result<std::vector<std::byte>> back = decodeFileName(in);
      ASSERT_TRUE(back.ok()) << in << ": " << back.error().Message();
      EXPECT_EQ(std::string(io::AsString(*back)), tc.plain);
    }
    std::string upper = tc.encoded;
    // The cast matters because std::toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::string(io::AsString(decodeFileName(upper).value())), tc.plain);
  }
}

TEST(Base32, DecodeErrors) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"co=", "bad base32 filename encoding"},
      {"cpng====", "bad base32 filename encoding"},
      {"cw", "illegal base32 data at input byte 1"},  // "W" is outside the alphabet
      {"c.", "illegal base32 data at input byte 1"},
      {"c", "illegal base32 data at input byte 1"},      // one character can hold no byte
      {"cpn", "illegal base32 data at input byte 3"},    // nor can three
      {"cpnmuo", "illegal base32 data at input byte 6"}, // nor six
      {"co=o", "illegal base32 data at input byte 3"},
  };
  // The byte positions count in the input after it is filled up with "=" to eight characters. "c"
  // fails at 1 because padding may not begin before two characters, while "cpn" and "cpnmuo" are
  // read as padded and then refused for their length. In "co=o" the fault is the letter after the
  // padding has begun, at 3.
  for (const auto& tc : cases) EXPECT_EQ(decodeFileName(tc.in).error().Message(), tc.want) << tc.in;
}

// ---- Standard names ----

TEST(StandardNames, FixedVectors) {
  // Written down once: stored names are permanent.
  const cipher& c = Fixed(NameEncryptionStandard);
  const struct {
    std::string plain;
    std::string encrypted;
  } cases[] = {
      {"1", "tc470c06gsrobkmd2pab2m39k0"},
      {"hello.txt", "odttb63qevl60qgmt0be9hti4g"},
      {"123456789012345", "pq4hiltas006nlb1iqlo2nnt1s"},  // 15 bytes: 26 characters
      {"1234567890123456", "tb23n7c8eomuf3394cm26b4cnd9b9mmk5pvqnpims42m740dp7rg"},  // 16 bytes: 52
      {"12345678901234567890123456789012",  // 32 bytes: 77 characters
       "plelpj8r7rhovod4m16olkr90v2c869tmlugceqo4b0ic2sb5r4udba109enfj95k3ltp82alf036"},
      {"dir/sub/file.txt", "ih95frgeuneq82acf9cbfp3g5c/sq21lpllc7vosr5lkfun53k5qs/ct0if2pbirmokv5ibkjtdcnt3o"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt", "3aehim33e3lo9g5g9vg5totqjk"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.EncryptFileName(tc.plain).value(), tc.encrypted) << tc.plain;
    // A failed decryption yields the text "<error>", so the comparison fails with a readable
    // value.
    EXPECT_EQ(c.DecryptFileName(tc.encrypted).value_or("<error>"), tc.plain) << tc.encrypted;
  }
}

TEST(StandardNames, SegmentsAndLengths) {
  const cipher& c = Fixed(NameEncryptionStandard);
  const cipher& plain_dirs = Fixed(NameEncryptionStandard, false);
  const std::string a = c.encryptSegment("a").value();
  const std::string b = c.encryptSegment("b").value();
  EXPECT_EQ(c.encryptSegment("a").value(), a);  // deterministic
  // Segments are encrypted independently of their place in the path, so a whole path is the joined
  // results.
  EXPECT_EQ(c.EncryptFileName("a/b").value(), a + "/" + b);
  EXPECT_EQ(c.EncryptDirName("a/b").value(), a + "/" + b);
  // With directory encryption off, the last segment alone is encrypted; EncryptDirName then leaves
  // its last segment clear too.
  EXPECT_EQ(plain_dirs.EncryptFileName("a/b").value(), "a/" + b);
  EXPECT_EQ(plain_dirs.EncryptDirName("a/b").value(), "a/b");
  EXPECT_EQ(plain_dirs.DecryptDirName("a/b").value(), "a/b");
  EXPECT_EQ(plain_dirs.DecryptFileName("a/" + b).value(), "a/b");
  // Empty segments stay empty.
  EXPECT_EQ(c.EncryptFileName("").value(), "");
  EXPECT_EQ(c.EncryptFileName("/a//b/").value(), "/" + a + "//" + b + "/");
  EXPECT_EQ(c.DecryptFileName("/" + a + "//" + b + "/").value(), "/a//b/");
  // Lengths by plain length.
  for (auto [n, want] : std::vector<std::pair<size_t, size_t>>{{1, 26}, {15, 26}, {16, 52}, {31, 52}, {32, 77}, {47, 77}}) {
    // Padding always adds 1 to 16 bytes, then base32 takes five bits per character. 15 bytes
    // become 16, or 128 bits and 26 characters; 16 bytes become 32 and need 52; 32 become 48 and
    // need 77.
    EXPECT_EQ(c.encryptSegment(std::string(n, 'x')).value().size(), want) << n;
  }
  // The longest segment the wide-block mode takes is 2047 bytes.
  const std::string longest(2047, 'y');
  // 2047 bytes plus one of padding make 2048, exactly 128 blocks. One more byte would pad to 2064,
  // or 129 blocks.
  const std::string enc = c.encryptSegment(longest).value();
  EXPECT_EQ(c.decryptSegment(enc).value_or("<error>"), longest);
  EXPECT_EQ(c.EncryptFileName("dir/" + std::string(2048, 'y')).error().Message(),
            "file name segment too long to encrypt: 2048 bytes, at most 2047");
}

TEST(StandardNames, RoundTripsAndCase) {
  const cipher& c = Fixed(NameEncryptionStandard);
  const std::vector<std::string> names = {"x", "file with blanks.txt", "trailing.", ".hidden", "\xc3\xa9t\xc3\xa9",
                                         "\xf0\x9f\x98\x80", "quote\"s and 'apostrophes'", std::string(100, 'z')};
  for (const std::string& name : names) {
    const std::string enc = c.EncryptFileName(name).value();
    EXPECT_EQ(c.DecryptFileName(enc).value_or("<error>"), name);
    for (char ch : enc) EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'v')) << enc;
    std::string upper = enc;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Decoding folds case, so a stored name whose letters were changed to upper case still
    // decrypts.
    EXPECT_EQ(c.DecryptFileName(upper).value_or("<error>"), name);
  }
}

TEST(StandardNames, DecryptErrors) {
  const cipher& c = Fixed(NameEncryptionStandard);
  std::shared_ptr<cipher> other = cipher::newCipher(NameEncryptionStandard, "another password", "", true).value();
  // Gives well-formed base32 around arbitrary bytes, so that decoding passes and the later length
  // checks are reached.
  auto enc = [&](std::span<const std::byte> raw) { return encodeFileName(raw); };
  // Encryption accepts such names; the control character and UTF-8 checks act on the decrypted
  // text.
  const std::string ctrl = c.EncryptFileName(std::string("a\x01z")).value();
  const std::string del = c.EncryptFileName(std::string("a\x7fz")).value();
  const std::string bad_utf8 = c.EncryptFileName(std::string("a\xffz")).value();
  // 24 bytes is not a multiple of 16. 2064 bytes is, but it makes 129 blocks, one too many.
  const std::vector<std::byte> b24(24), b2064(2064);
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {c.EncryptFileName("x").value() + "=", "bad base32 filename encoding"},
      {enc(b24), "not a multiple of blocksize"},
      {enc(b2064), "too long after base32 decode"},
      {"!!", "illegal base32 data at input byte 0"},
      {ctrl, "bad decryption - contains control chars"},
      {del, "bad decryption - contains control chars"},
      {bad_utf8, "bad decryption - utf-8 invalid"},
  };
  for (const auto& tc : cases) EXPECT_EQ(c.DecryptFileName(tc.in).error().Message(), tc.want) << tc.in;
  // Under other keys the padding check fails (with overwhelming probability).
  EXPECT_TRUE(c.DecryptFileName(other->EncryptFileName("some name").value()).error().Message().starts_with(
      "Bad PKCS#7 padding - "));
  // The first segment that fails ends a path.
  EXPECT_EQ(c.DecryptDirName("!!/" + enc(b24)).error().Message(), "illegal base32 data at input byte 0");
}

// ---- Obfuscated names ----

TEST(ObfuscatedNames, WorkedExample) {
  // "a" + "1" = 97 + 49 = 146; with key bytes adding up to 100, d = 246: letters move 22, digits 4.
  EXPECT_EQ(obfuscateSegment("a1", 100), "146.w5");
  // Going back, 146 + 100 is 246 again. "w" is at ring position 48, and 48 - 22 = 26 is "a"; 5 - 4
  // is 1.
  EXPECT_EQ(deobfuscateSegment("146.w5", 100).value(), "a1");
}

TEST(ObfuscatedNames, FixedVectors) {
  const cipher& c = Fixed(NameEncryptionObfuscate);
  // The number is the sum of the code points modulo 256, taken per segment: "hello.txt" adds up to
  // 930, giving 162. Its letters move 6, so "x" at 49 reaches 55 and wraps to 3, "D". From U+0100
  // up, just the low byte rotates: U+4E2D becomes U+4E95.
  const struct {
    std::string plain;
    std::string encrypted;
  } cases[] = {
      {"hello.txt", "162.nkrru.zDz"},
      {"Zz09!", "94.mM10!!"},
      {"dir/sub/file.txt", "63.kpy/74.KMt/46.uxAt.IMI"},
      {"\xc3\xa9t\xc3\xa9 \xe4\xb8\xad", "147.\xc2\xbcJ\xc2\xbc \xe4\xba\x95"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(c.EncryptFileName(tc.plain).value(), tc.encrypted) << tc.plain;
    EXPECT_EQ(c.DecryptFileName(tc.encrypted).value_or("<error>"), tc.plain) << tc.encrypted;
  }
}

TEST(ObfuscatedNames, RoundTripsAndEdges) {
  const cipher& c = Fixed(NameEncryptionObfuscate);
  // Covers the edges of the character ranges: U+00A0 and U+00FF, U+0100, and U+10FFFF, which stays
  // in range because rotation keeps to its group of 256. Tab, 0x7F and U+0080 pass through
  // unchanged.
  for (std::string name : {"a", "!", "!!x!", "a.b.c", "...", "file 1 (copy).txt", "\xc2\xa0\xc3\xbf\xc4\x80",
                           "\xf4\x8f\xbf\xbf", "\xf0\x9f\x98\x80 smile", "tab\there", "\x7f\xc2\x80"}) {
    const std::string enc = c.encryptSegment(name).value();
    EXPECT_EQ(c.decryptSegment(enc).value_or("<error>"), name) << enc;
    // Names with a tab or 0x7F do fail this check for control characters, so just the UTF-8
    // complaint is ruled out.
    EXPECT_FALSE(checkValidString(enc.substr(enc.find('.') + 1)).Message().find("utf-8") != std::string::npos) << enc;
  }
  // "!" is doubled; only the first "." separates the number.
  const std::string bang = c.encryptSegment("!.!").value();
  EXPECT_NE(bang.find("!!.!!"), std::string::npos) << bang;
  // Not valid UTF-8: kept as it is behind "!.".
  EXPECT_EQ(c.encryptSegment("a\xff").value(), "!.a\xff");
  // A "!" in place of the number returns the rest as it stands, with no parsing or shifting.
  EXPECT_EQ(c.decryptSegment("!.a\xff").value(), "a\xff");
  EXPECT_EQ(c.encryptSegment("").value(), "");
  // In turn: no dot, no number, an empty number, and a number with trailing text, where the parser
  // stops before the end.
  for (std::string bad : {"nodot", "x.abc", ".abc", "1x.abc"}) {
    EXPECT_EQ(c.decryptSegment(bad).error().Message(), "not an encrypted file - no \".bin\" suffix") << bad;
  }
}

TEST(ObfuscatedNames, HandMadeNamesDecodeWithoutHarm) {
  // Negative and huge numbers, a lone "!" and bytes that are not UTF-8: some text, never a fault.
  for (std::string in : {"-1.aZ09\xc2\xa0\xc3\xbf\xe4\xb8\xad", "-300.zA9", "-9223372036854775808.Zz9\xc3\xbf\xf0\x9f\x98\x80",
                         "9223372036854775807.Zz", "5.abc!", "5.\xff\xfe", "+5.a"}) {
    // The smallest 64-bit number leaves d negative and the largest wraps to negative, so the
    // remainders are negative or zero and Wrap must bring positions back into range. "+5" works
    // because the sign is removed first, as std::from_chars does not accept a plus.
    EXPECT_TRUE(deobfuscateSegment(in, 8160).ok()) << in;
  }
  // Twenty nines do not fit in 64 bits, so std::from_chars reports a range error and the name is
  // refused.
  EXPECT_FALSE(deobfuscateSegment("99999999999999999999.a", 0).ok());
  EXPECT_EQ(deobfuscateSegment("5.ab!", 0).value().size(), 2u);  // the lone "!" is dropped
}

// ---- Names left in the clear ----

TEST(OffNames, BinSuffix) {
  const cipher& c = Fixed(NameEncryptionOff);
  EXPECT_EQ(c.EncryptFileName("dir/file.txt").value(), "dir/file.txt.bin");
  EXPECT_EQ(c.DecryptFileName("dir/file.txt.bin").value(), "dir/file.txt");
  EXPECT_EQ(c.DecryptFileName("x.bin").value(), "x");
  // A bare ".bin" is refused as well, since removing the suffix would leave an empty name.
  for (std::string bad : {".bin", "file.txt", ""}) {
    EXPECT_EQ(c.DecryptFileName(bad).error().Message(), "not an encrypted file - no \".bin\" suffix") << bad;
  }
  // Directory names get no suffix in this mode.
  EXPECT_EQ(c.EncryptDirName("a/b").value(), "a/b");
  EXPECT_EQ(c.DecryptDirName("a/b").value(), "a/b");
}

}  // namespace
}  // namespace zorvex::backend::crypt

#include "backend/mega/api/crypto.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

namespace zorvex::backend::mega::api::crypto {
namespace {

// The expected values below were computed once with Python's hashlib and the "cryptography"
// package, following the service's derivations step by step, not with this code.

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}
std::string Sha256Hex(std::string_view data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return Hex(std::string_view(reinterpret_cast<char*>(md), n));
}
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7) % 251);
  return s;
}

TEST(MegaCrypto, Base64AcceptsBothAlphabetsAndPadding) {
  EXPECT_EQ(B64Encode("\xfb\xff\xfe"), "-__-");
  EXPECT_EQ(B64Encode("ab"), "YWI");
  struct Case {
    const char* in;
    std::optional<std::string> want;
  } cases[] = {
      {"-__-", "\xfb\xff\xfe"}, {"+//+", "\xfb\xff\xfe"}, {"YWI", "ab"}, {"YWI=", "ab"},
      {"", ""},                 {"Y", std::nullopt},      {"YW!=", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(B64Decode(c.in), c.want) << c.in;
  EXPECT_EQ(ToA32("\x01\x02\x03\x04\x05"), (std::vector<uint32_t>{0x01020304, 0x05000000}));
  EXPECT_EQ(FromA32({0x01020304}), "\x01\x02\x03\x04");
}

TEST(MegaCrypto, SignInDerivations) {
  const std::string pw = "pass word \xc3\xbc";
  Result<std::string> pkey = PasswordKeyV1(pw);
  ASSERT_TRUE(pkey.ok());
  EXPECT_EQ(Hex(*pkey), "7ffba3e0d0b7444a36345685d43576f7");
  EXPECT_EQ(UserHashV1("user@example.com", *pkey).value(), "7fZ9ckwIIGI");
  std::string salt;
  for (int i = 0; i < 32; ++i) salt += static_cast<char>(i);
  EXPECT_EQ(Hex(Pbkdf2Sha512(pw, salt, 100000, 32).value()),
            "fb79b02c8ed0a68476bf70d2712373c81c78828246b503158aa07919100a9406");
}

TEST(MegaCrypto, SessionIdFromTheAccountKey) {
  const std::string privk = Unhex(
      "0200d9e4ffb181292bb16d515c5d5393ccffdc18e7cb959663291c696c40203d23d23c0640bfad902677be3e88e5d83be6556f6854cf37"
      "f67380ba7eea84e4e5f4ed0200c8defc4c3203cb45fc0fea324c9d9f859db780bb29b0e7d87ac028582edf216d644a37f94abb98bdde85"
      "6ca63f5c6c2f7b74cf0a72e8a928cdb514263f2142f504008ee1524125c79ffebfbca4e4f4e4961000725b2a9184e893ec9630a6709b3d"
      "a7bfc60824ad8dc2ef9070c291dd6fa3836915cb251fe8ef1c9d538fe8bd6a657c1bd5e516c06784ecbd887a2a89176f55c52303c01bf6"
      "40a1f534c4a86a2c4aaa2b4b09a43e397ee5cf9e17c4c3b6ddc3d885ae86493ab858d5c5841825e159f101fe2827a96461846fd7c50ae7"
      "b6a9421ba07ab9711334eff2ad627f6168076290eae957c33e41751adbb228d49c9d20e06c9632acf39e151e6b0207c87ec14f906f0000"
      "000000000000");
  const std::string csid = Unhex(
      "03fe37ae2dc74399c3232f3e7c742441c2ed82b76c9e6f9d510abaa7b101c992bb9dddf5186e9d29fcd2c6c09e458516952caa70dd0f60"
      "4c65a2eb753a5544e1569098f6f2136a97ecc8e9a4bd2ecc37400af44145ea5cc5685edd9575c199f18fc7fafb91bc8d374fc48be10089"
      "fd45404de71044685ebe5690b669917344118e9d");
  Result<RsaKey> key = RsaKey::Parse(privk);
  ASSERT_TRUE(key.ok()) << key.error().Message();
  EXPECT_EQ(key->DecryptSessionId(csid).value(), "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKw");
  // A key record decrypted with the wrong key is garbage: it must fail, not yield a session.
  EXPECT_FALSE(RsaKey::Parse(std::string(64, '\xff')).ok());
  EXPECT_FALSE(RsaKey::Parse("").ok());
  EXPECT_FALSE(key->DecryptSessionId("\x00").ok());
}

TEST(MegaCrypto, Attributes) {
  const std::string key = Unhex("000102030405060708090a0b0c0d0e0f");
  const std::string json = "{\"n\":\"\xc3\xa9 x\"}";
  EXPECT_EQ(EncryptAttributes(json, key).value(), "rnY_JHXExrw7FR-MSaKwLA");
  EXPECT_EQ(DecryptAttributes("rnY_JHXExrw7FR-MSaKwLA", key), json);
  // Under another key, or cut short, or not base64: nothing, never a wrong name.
  EXPECT_EQ(DecryptAttributes("rnY_JHXExrw7FR-MSaKwLA", std::string(16, 'k')), std::nullopt);
  EXPECT_EQ(DecryptAttributes("rnY_JHXExrw7FR-M", key), std::nullopt);
  EXPECT_EQ(DecryptAttributes("***", key), std::nullopt);
}

TEST(MegaCrypto, FileKeyParts) {
  const std::string aes(16, '\x11'), nonce("\x01\x02\x03\x04\x05\x06\x07\x08", 8), mac("abcdefgh");
  const std::string k = JoinFileKey(aes, nonce, mac);
  ASSERT_EQ(k.size(), 32u);
  FileKey parts = SplitFileKey(k);
  EXPECT_EQ(parts.aes, aes);
  EXPECT_EQ(parts.nonce, nonce);
  EXPECT_EQ(parts.meta_mac, mac);
  EXPECT_EQ(AttrKey(k), aes);
  EXPECT_EQ(AttrKey(aes), aes);
}

TEST(MegaCrypto, ChunkCipherAndMacs) {
  const std::string aes = Unhex("2b7e151628aed2a6abf7158809cf4f3c");
  const std::string nonce = Unhex("f0f1f2f3f4f5f6f7");
  const std::string data = Pattern(300000);
  const std::vector<int64_t> sizes = ChunkSizes(static_cast<int64_t>(data.size()));
  ASSERT_EQ(sizes, (std::vector<int64_t>{131072, 300000 - 131072}));

  // Each chunk on its own from its offset gives the stream of the whole file.
  std::string enc;
  std::vector<std::string> macs;
  int64_t off = 0;
  for (int64_t n : sizes) {
    std::string chunk = data.substr(off, n);
    ChunkMac mac(aes, nonce);
    // Fed in odd pieces, the MAC must not depend on how the chunk was cut.
    ASSERT_FALSE(mac.Update(chunk.data(), 7));
    ASSERT_FALSE(mac.Update(chunk.data() + 7, chunk.size() - 7));
    macs.push_back(mac.Final().value());
    ChunkCipher c(aes, nonce, off);
    ASSERT_FALSE(c.Apply(chunk.data(), 5));
    ASSERT_FALSE(c.Apply(chunk.data() + 5, chunk.size() - 5));
    enc += chunk;
    off += n;
  }
  EXPECT_EQ(Sha256Hex(enc), "95dc83c4d113a94b3279f536ad38cf521a382b59fe33feeee5d258e6529cf009");
  EXPECT_EQ(Hex(macs[0]), "dd8935097aabd52fbcbcfbe885634a2d");
  EXPECT_EQ(Hex(macs[1]), "f6774923bd53f73cbee01e5d562cf71c");
  EXPECT_EQ(Hex(FileMetaMac(aes, macs).value()), "50b835eb71ec1013");
  // Decryption is the same operation.
  ChunkCipher d(aes, nonce, 0);
  std::string plain = enc;
  ASSERT_FALSE(d.Apply(plain.data(), plain.size()));
  EXPECT_EQ(plain, data);

  // ChunkCrypto gives the same bytes and MACs both ways, fed in whole blocks of any count and a
  // last piece of the rest.
  for (size_t piece : {size_t{16}, size_t{4096}, size_t{65536 + 48}, size_t{1 << 20}}) {
    SCOPED_TRACE(piece);
    std::string sealed, opened;
    std::vector<std::string> seal_macs, open_macs;
    off = 0;
    for (int64_t n : sizes) {
      std::string chunk = data.substr(off, n);
      ChunkCrypto seal(aes, nonce, off);
      for (size_t at = 0; at < chunk.size(); at += piece) {
        ASSERT_FALSE(seal.Seal(chunk.data() + at, std::min(piece, chunk.size() - at)));
      }
      seal_macs.push_back(seal.Final().value());
      sealed += chunk;
      ChunkCrypto open(aes, nonce, off);
      for (size_t at = 0; at < chunk.size(); at += piece) {
        ASSERT_FALSE(open.Open(chunk.data() + at, std::min(piece, chunk.size() - at)));
      }
      open_macs.push_back(open.Final().value());
      opened += chunk;
      off += n;
    }
    EXPECT_TRUE(sealed == enc);
    EXPECT_TRUE(opened == data);
    EXPECT_EQ(seal_macs, macs);
    EXPECT_EQ(open_macs, macs);
  }
  // Only the last piece may end inside a block.
  std::string odd = data.substr(0, 64);
  ChunkCrypto c(aes, nonce, 0);
  ASSERT_FALSE(c.Seal(odd.data(), 20));
  EXPECT_TRUE(c.Seal(odd.data() + 20, 16));
}

TEST(MegaCrypto, ChunkLayout) {
  constexpr int64_t K = 128 * 1024, M = 1024 * 1024;
  EXPECT_TRUE(ChunkSizes(0).empty());
  EXPECT_EQ(ChunkSizes(1), (std::vector<int64_t>{1}));
  EXPECT_EQ(ChunkSizes(K), (std::vector<int64_t>{K}));
  EXPECT_EQ(ChunkSizes(K + 1), (std::vector<int64_t>{K, 1}));
  // 128K … 1M add up to 36 × 128K; then whole MiBs.
  std::vector<int64_t> want = {K, 2 * K, 3 * K, 4 * K, 5 * K, 6 * K, 7 * K, 8 * K, M, M, 10};
  EXPECT_EQ(ChunkSizes(36 * K + 2 * M + 10), want);
}

TEST(MegaCrypto, ProofOfWork) {
  const std::string token = "BRIfLDlGU2BteoeUoa67yNXi7_wJFiMwPUpXZHF-i5ilsr_M2ebzAA0aJzRBTlto";
  // The first good prefix at easiness 200 is the counter 8.
  EXPECT_EQ(SolveHashcash("1:200:1700000000:" + token).value(), "1:" + token + ":AAAACA");
  EXPECT_FALSE(HashcashGood(B64Decode(token).value(), 200, FromA32({7})));
  for (const char* bad : {"2:200:1:x", "1:256:1:" , "1:abc:1:x", "1:200:1:c2hvcnQ", "nonsense"}) {
    EXPECT_FALSE(SolveHashcash(bad).ok()) << bad;
  }
  // One that cannot be solved within the tries allowed is an error, not a hang.
  EXPECT_FALSE(SolveHashcash("1:0:1:" + token, 2).ok());
}

}  // namespace
}  // namespace zorvex::backend::mega::api::crypto

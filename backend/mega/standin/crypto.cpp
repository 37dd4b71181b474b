#include "backend/mega/standin/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <memory>
#include <stdexcept>

namespace zorvex::megastandin::crypto {

namespace {

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

const unsigned char* U(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// One pass of an AES-128 mode without padding. The stand-in's inputs are its own or checked
// before, so a failure of OpenSSL is a fault of the stand-in.
std::string Crypt(const EVP_CIPHER* cipher, bool enc, std::string_view key, std::string_view iv,
                  std::string_view data) {
  // OpenSSL gets only a pointer and takes the length from the cipher, so a short key would be read
  // past its end. For the same reason a given iv must hold 16 bytes.
  if (key.size() != 16) throw std::logic_error("megastandin: AES key is not 16 bytes");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, U(key), iv.empty() ? nullptr : U(iv), enc ? 1 : 0) != 1)
    throw std::runtime_error("megastandin: cipher init failed");
  // Without padding, output is as long as input. ECB and CBC data must then be a multiple of 16
  // bytes, or the final call fails and this throws; CTR takes any length.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 16, '\0');
  int n = 0, m = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, U(data),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &m) != 1)
    throw std::runtime_error("megastandin: cipher failed");
  out.resize(n + m);
  return out;
}

// Both arguments need at least 16 bytes; a is a copy and becomes the result.
std::string Xor16(std::string a, std::string_view b) {
  for (size_t i = 0; i < 16; i++) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Gives the shortest big-endian form: no leading zeros, and an empty string for zero.
std::string BnBytes(const BIGNUM* b) {
  std::string s(BN_num_bytes(b), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(s.data()));
  return s;
}

Bn BnOf(std::string_view bytes) { return Bn(BN_bin2bn(U(bytes), static_cast<int>(bytes.size()), nullptr)); }

}  // namespace

// Uses the URL alphabet and writes no '=' padding.
std::string B64(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the neighbouring
    // bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  // One leftover byte becomes two characters, the low four bits being zero: 0xFF gives "_w".
  if (bytes.size() - i == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
  }
  return out;
}

// Accepts both the URL and the standard alphabet, padded or not. Any other character, whitespace
// included, rejects the whole text.
std::optional<std::string> UnB64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '-' || c == '+') v = 62;
    else if (c == '_' || c == '/') v = 63;
    else return std::nullopt;
    // Old bits may shift out of the top of acc, since only its lowest 12 bits at most are still
    // needed.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  if (bits >= 6) return std::nullopt;  // one stray character
  // Two or four leftover bits are dropped without a check, so "_w" and "_x" both decode to 0xFF.
  return out;
}

std::string Random(size_t n) {
  std::string s(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(n)) != 1)
    throw std::runtime_error("megastandin: RAND_bytes failed");
  return s;
}

std::string EcbEncrypt(std::string_view key, std::string_view data) { return Crypt(EVP_aes_128_ecb(), true, key, {}, data); }
std::string EcbDecrypt(std::string_view key, std::string_view data) { return Crypt(EVP_aes_128_ecb(), false, key, {}, data); }
std::string CbcEncrypt(std::string_view key, std::string_view data) {
  // The start vector is fixed, so equal key and data give equal output, and CbcDecrypt needs no
  // stored vector.
  return Crypt(EVP_aes_128_cbc(), true, key, std::string(16, '\0'), data);
}
std::string CbcDecrypt(std::string_view key, std::string_view data) {
  return Crypt(EVP_aes_128_cbc(), false, key, std::string(16, '\0'), data);
}
// CTR XORs a key stream onto the data, so this same call both encrypts and decrypts. The iv is the
// whole 16-byte starting counter block.
std::string Ctr(std::string_view key, std::string_view iv, std::string_view data) {
  return Crypt(EVP_aes_128_ctr(), true, key, iv, data);
}

std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string Pbkdf2Sha512(std::string_view password, std::string_view salt, int iterations, size_t n) {
  std::string out(n, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), U(salt), static_cast<int>(salt.size()),
                        iterations, EVP_sha512(), static_cast<int>(n), reinterpret_cast<unsigned char*>(out.data())) != 1)
    throw std::runtime_error("megastandin: PBKDF2 failed");
  return out;
}

std::string PasswordKeyV1(std::string_view password) {
  // The password's bytes cut into 16-byte AES keys (the last zero padded); the fixed start value
  // is encrypted with each key in turn, 65536 times over.
  std::vector<std::string> keys;
  // A 20-byte password gives two keys, the second holding 4 bytes and 12 zeros. An empty one gives
  // no keys, and the start value is returned unchanged.
  for (size_t j = 0; j < password.size(); j += 16) {
    std::string k(16, '\0');
    for (size_t i = 0; i < 16 && j + i < password.size(); i++) k[i] = password[j + i];
    keys.push_back(std::move(k));
  }
  const unsigned char start[16] = {0x93, 0xC4, 0x67, 0xE3, 0x7D, 0xB0, 0xC7, 0xA4,
                                   0xD1, 0xBE, 0x3F, 0x81, 0x01, 0x52, 0xCB, 0x56};
  std::string pkey(reinterpret_cast<const char*>(start), 16);
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  // The rounds must stay outside the key loop: two keys are applied as first, second, first,
  // second, and swapping the loops would give another result.
  for (int r = 0; r < 65536; r++) {
    for (const auto& k : keys) {
      int n = 0;
      unsigned char out[32];
      if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, U(k), nullptr) != 1) throw std::runtime_error("aes");
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
      if (EVP_EncryptUpdate(ctx.get(), out, &n, U(pkey), 16) != 1 || n != 16) throw std::runtime_error("aes");
      pkey.assign(reinterpret_cast<char*>(out), 16);
    }
  }
  return pkey;
}

// Folds the address into 16 bytes, then encrypts them repeatedly under the 16-byte password key.
// The address is used byte for byte, so letter case changes the hash.
std::string UserHashV1(std::string_view password_key, std::string_view email) {
  uint32_t h[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < email.size(); i += 4) {
    uint32_t w = 0;
    // Words are big-endian and a short last one is zero filled: "ab" gives 0x61620000.
    for (size_t j = 0; j < 4; j++) w = (w << 8) | (i + j < email.size() ? uint8_t(email[i + j]) : 0);
    // The fifth word wraps round to h[0], so an address of any length fits the four words.
    h[(i / 4) & 3] ^= w;
  }
  std::string hash(16, '\0');
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) hash[i * 4 + j] = static_cast<char>(h[i] >> (24 - 8 * j));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ecb(), nullptr, U(password_key), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  unsigned char buf[32];
  for (int r = 0; r < 16384; r++) {
    int n = 0;
    EVP_EncryptUpdate(ctx.get(), buf, &n, U(hash), 16);
    hash.assign(reinterpret_cast<char*>(buf), 16);
  }
  // Keeps bytes 0 to 3 and 8 to 11, an 8-byte result.
  return hash.substr(0, 4) + hash.substr(8, 4);
}

std::string DeriveV2(std::string_view password, std::string_view salt) {
  // Changing the count or the length would change the bytes derived from an existing password and
  // salt.
  return Pbkdf2Sha512(password, salt, 100000, 32);
}

// Writes a two-byte big-endian bit count, then the number without leading zeros. For 65537, bytes
// 01 00 01, the count is 24 - 7 = 17, giving 00 11 01 00 01. Zero gives just 00 00.
std::string Mpi(std::string_view m) {
  while (!m.empty() && m.front() == '\0') m.remove_prefix(1);
  int bits = static_cast<int>(m.size()) * 8;
  if (!m.empty())
    for (uint8_t top = uint8_t(m.front()); !(top & 0x80); top <<= 1) bits--;
  std::string out;
  out += static_cast<char>(bits >> 8);
  out += static_cast<char>(bits & 0xff);
  out.append(m);
  return out;
}

// The numbers carry no names, so a reader depends on this order and on each length prefix.
std::string RsaKey::PrivK() const { return Mpi(p) + Mpi(q) + Mpi(d) + Mpi(u); }
std::string RsaKey::PubK() const { return Mpi(n) + Mpi(e); }

std::optional<RsaKey> NewRsaKey(int bits) {
  EVP_PKEY* pk = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (pk == nullptr) return std::nullopt;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> owner(pk, EVP_PKEY_free);
  auto get = [&](const char* name) -> std::optional<std::string> {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(pk, name, &b) != 1) return std::nullopt;
    // The getter allocates the number, so it is owned here and freed once its bytes are copied.
    Bn own(b);
    return BnBytes(b);
  };
  auto n = get(OSSL_PKEY_PARAM_RSA_N), e = get(OSSL_PKEY_PARAM_RSA_E), d = get(OSSL_PKEY_PARAM_RSA_D),
       p1 = get(OSSL_PKEY_PARAM_RSA_FACTOR1), p2 = get(OSSL_PKEY_PARAM_RSA_FACTOR2),
       c = get(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  if (!n || !e || !d || !p1 || !p2 || !c) return std::nullopt;
  // OpenSSL's coefficient is factor2⁻¹ mod factor1; with p = factor2 and q = factor1 it is the
  // u = p⁻¹ mod q the records carry.
  RsaKey k;
  k.n = *n;
  k.e = *e;
  k.d = *d;
  // The swap must stay in step with u. With factor1 = 11 and factor2 = 3 the coefficient is 4, as
  // 3 * 4 = 12 = 1 mod 11, so p is 3 and q is 11.
  k.p = *p2;
  k.q = *p1;
  k.u = *c;
  return k;
}

// Computes m^e mod n with no padding scheme, so m as a number must be below n to be recoverable.
// The result can be shorter than the modulus, as leading zeros are dropped.
std::string RsaEncryptRaw(const RsaKey& key, std::string_view m) {
  Bn bm = BnOf(m), be = BnOf(key.e), bn = BnOf(key.n), out(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!bm || !be || !bn || !out || !ctx || BN_mod_exp(out.get(), bm.get(), be.get(), bn.get(), ctx.get()) != 1)
    throw std::runtime_error("megastandin: RSA failed");
  return BnBytes(out.get());
}

std::string FileAesKey(std::string_view k) { return Xor16(std::string(k.substr(0, 16)), k.substr(16, 16)); }

std::string EncryptAttributes(std::string_view aes_key, std::string_view json) {
  std::string plain = "MEGA" + std::string(json);
  // Rounds up to whole blocks: 6 bytes become 16, while 16 stay 16 and get no terminating zero.
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  return CbcEncrypt(aes_key, plain);
}

std::optional<std::string> DecryptAttributes(std::string_view aes_key, std::string_view data) {
  // Checked first because CbcDecrypt would throw on a partial block.
  if (data.empty() || data.size() % 16 != 0) return std::nullopt;
  std::string plain = CbcDecrypt(aes_key, data);
  // The marker with its brace is the test for a wrong key or damaged first block.
  if (plain.compare(0, 5, "MEGA{") != 0) return std::nullopt;
  size_t end = plain.find('\0');
  // Skips the four marker letters but keeps the brace. A text that filled its last block has no
  // zero, so it runs to the end.
  return plain.substr(4, end == std::string::npos ? std::string::npos : end - 4);
}

// Chunks grow by 128 KiB up to 1 MiB and then stay there, the last taking what remains. A size of
// 300 KiB gives (0, 128 KiB) and (128 KiB, 172 KiB); zero gives no chunks.
std::vector<std::pair<int64_t, int64_t>> ChunkLayout(int64_t size) {
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t off = 0, step = 128 << 10;
  while (off < size) {
    int64_t n = std::min(step, size - off);
    out.emplace_back(off, n);
    off += n;
    if (step < (1 << 20)) step += 128 << 10;
  }
  return out;
}

std::string CryptFile(std::string_view file_key, std::string_view data) {
  std::string iv(file_key.substr(16, 8));
  // The nonce fills the upper half and the block counter starts at zero, so data must begin at the
  // start of the file.
  iv.resize(16, '\0');
  return Ctr(FileAesKey(file_key), iv, data);
}

// Runs over the plaintext, not the encrypted bytes. An empty file has no chunks and yields eight
// zero bytes.
std::string MetaMac(std::string_view file_key, std::string_view plain) {
  const std::string key = FileAesKey(file_key);
  const std::string nonce(file_key.substr(16, 8));
  std::string file_mac(16, '\0');
  for (auto [off, size] : ChunkLayout(static_cast<int64_t>(plain.size()))) {
    // The chunk's CBC-MAC from nonce‖nonce, its last block zero padded.
    std::string chunk(plain.substr(off, size));
    chunk.resize((chunk.size() + 15) / 16 * 16, '\0');
    std::string iv = nonce + nonce;
    std::string enc = Crypt(EVP_aes_128_cbc(), true, key, iv, chunk);
    // In CBC the last block depends on all before it, so it serves as the chunk's MAC.
    std::string mac = enc.substr(enc.size() - 16);
    // Chains the chunk MACs, so their order counts as well as their content.
    file_mac = EcbEncrypt(key, Xor16(file_mac, mac));
  }
  std::string out(8, '\0');
  for (int i = 0; i < 4; i++) {
    // Folds 16 bytes to 8 by XORing the first word with the second and the third with the fourth.
    out[i] = static_cast<char>(file_mac[i] ^ file_mac[4 + i]);
    out[4 + i] = static_cast<char>(file_mac[8 + i] ^ file_mac[12 + i]);
  }
  return out;
}

}  // namespace zorvex::megastandin::crypto

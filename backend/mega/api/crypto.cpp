/*
 * Provides the cryptography for the MEGA API: base64 and word conversion, AES-128, password and
 * RSA keys, file content and proof of work. One-shot ciphers run through runCipher, which checks
 * the length, builds a context with newCipher and feeds it with update, while AesContexts keeps
 * its contexts between calls. Content goes through ChunkCrypto, which joins a ChunkCipher and a
 * ChunkMac over the same bytes; pieces of a chunk must come in order, and FileMetaMac then
 * condenses the chunk MACs into one value for the file.
 */
#include "backend/mega/api/crypto.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>


#include <algorithm>
#include <cstring>

#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::mega::api::crypto {

namespace {

// The URL-safe alphabet: the last two characters are - and _ where standard base64 has + and /.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Accepts both the URL-safe and the standard characters for 62 and 63, so either form decodes.
// Returns -1 for anything else, padding included; B64Decode strips trailing = first.
int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

// Lets unique_ptr own a context, so each early return on an error path releases it.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error sslError(std::string_view what) { return errors::Errorf("mega crypto: %s failed", what); }

// The ciphers fetched from the provider once: EVP_aes_128_*() would look the implementation up
// again at every context set-up.
const EVP_CIPHER* fetched(const char* name, const EVP_CIPHER* fallback) {
  // The result is kept in a static by the callers below and not freed, so the fetch happens once
  // per cipher in the process.
  const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, name, nullptr);
  return c != nullptr ? c : fallback;
}
const EVP_CIPHER* aesEcb() {
  static const EVP_CIPHER* c = fetched("AES-128-ECB", EVP_aes_128_ecb());
  return c;
}
const EVP_CIPHER* aesCbc() {
  static const EVP_CIPHER* c = fetched("AES-128-CBC", EVP_aes_128_cbc());
  return c;
}
const EVP_CIPHER* aesCtr() {
  static const EVP_CIPHER* c = fetched("AES-128-CTR", EVP_aes_128_ctr());
  return c;
}

// Makes a fresh context for one key and direction. An empty iv is passed as null, which suits ECB;
// the CBC and CTR callers give 16 bytes, and that length is not checked here. The key length is,
// because OpenSSL gets only a pointer and would read 16 bytes regardless.
Result<CipherCtx> newCipher(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, bool encrypt) {
  if (key.size() != 16) return errors::Errorf("mega crypto: key of %d bytes, want 16", key.size());
  CipherCtx c(EVP_CIPHER_CTX_new());
  if (!c) return sslError("cipher set-up");
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = iv.empty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(c.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1) return sslError("cipher set-up");
  // With padding on, decryption would hold back the last block and update would see fewer bytes
  // than it fed. Callers pad with zeros themselves where needed.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  return c;
}

// Needed for ECB and CBC, where an incomplete block would stay inside the context and never reach
// the output. Zero bytes count as whole blocks.
Error wholeBlocks(std::string_view data) {
  if (data.size() % 16 != 0) return errors::Errorf("mega crypto: data of %d bytes is not whole blocks", data.size());
  return Error();
}

// Expects output exactly as long as the input and treats any other count as failure. That holds
// for whole blocks with padding off. Empty data skips OpenSSL and gives an empty string.
Result<std::string> update(EVP_CIPHER_CTX* c, std::string_view data) {
  std::string out(data.size(), '\0');
  int n = 0;
  if (!data.empty() &&
      (EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1 ||
       n != static_cast<int>(data.size()))) {
    return sslError("cipher");
  }
  return out;
}

Result<std::string> runCipher(const EVP_CIPHER* cipher, std::string_view key, std::string_view iv, bool encrypt,
                              std::string_view data) {
  ZX_RETURN_IF_ERROR(wholeBlocks(data));
  ZX_ASSIGN_OR_RETURN(CipherCtx c, newCipher(cipher, key, iv, encrypt));
  return update(c.get(), data);
}

constexpr unsigned char kZeroIv[16] = {};

void xorInto(char* dst, const char* src, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = static_cast<char>(dst[i] ^ src[i]);
}

// One MPI from the front of in: its magnitude, and in moved past it.
std::optional<std::string> takeMpi(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const size_t bits = (static_cast<uint8_t>(in[0]) << 8) | static_cast<uint8_t>(in[1]);
  const size_t bytes = (bits + 7) / 8;
  if (in.size() < 2 + bytes) return std::nullopt;
  std::string v(in.substr(2, bytes));
  in.remove_prefix(2 + bytes);
  return v;
}

// BN_clear_free wipes the number before releasing it, which matters as these hold private key
// parts and decrypted values.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
Bn toBn(std::string_view mag) {
  return Bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(mag.data()), static_cast<int>(mag.size()), nullptr));
}

}  // namespace

// Writes no = padding. One leftover byte gives two characters and two give three, so 8 bytes
// become 8 + 3 = 11 characters; the reserve formula (8 * 4 + 2) / 3 agrees.
std::string B64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
  } else if (rest == 2) {
    const uint32_t v = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Takes text with or without = at the end. Any character outside the alphabets, line breaks
// included, fails the whole decode. Empty text decodes to an empty string.
std::optional<std::string> B64Decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // A single leftover character carries 6 bits, too few for a byte, so no encoder produces this
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64Value(c);
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top of acc: at most 12 unread bits are pending at any time, and
    // the mask below picks only the byte wanted.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits, 4 after two characters or 2 after three, are dropped without checking that they
  // are zero.
  return out;
}

// Big-endian words, with the last one filled up with zero bytes: "abcde" gives 0x61626364 and
// 0x65000000. FromA32 would return 8 bytes for these, so the original length is lost unless it was
// a multiple of 4.
std::vector<uint32_t> ToA32(std::string_view bytes) {
  std::vector<uint32_t> w((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // The inner cast to uint8_t stops a negative char from spreading sign bits over the rest of
    // the word.
    w[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << (24 - 8 * (i % 4));
  }
  return w;
}

std::string FromA32(const std::vector<uint32_t>& words) {
  std::string out(words.size() * 4, '\0');
  for (size_t i = 0; i < words.size(); ++i) {
    out[4 * i] = static_cast<char>(words[i] >> 24);
    out[4 * i + 1] = static_cast<char>(words[i] >> 16);
    out[4 * i + 2] = static_cast<char>(words[i] >> 8);
    out[4 * i + 3] = static_cast<char>(words[i]);
  }
  return out;
}

Result<std::string> EcbEncrypt(std::string_view key, std::string_view data) {
  return runCipher(aesEcb(), key, {}, true, data);
}
Result<std::string> EcbDecrypt(std::string_view key, std::string_view data) {
  return runCipher(aesEcb(), key, {}, false, data);
}
// CBC here uses an IV of zeros. The temporary string lives until the full expression ends, so the
// view runCipher holds stays valid throughout. Equal data under one key gives equal output.
Result<std::string> CbcEncrypt(std::string_view key, std::string_view data) {
  return runCipher(aesCbc(), key, std::string(16, '\0'), true, data);
}
Result<std::string> CbcDecrypt(std::string_view key, std::string_view data) {
  return runCipher(aesCbc(), key, std::string(16, '\0'), false, data);
}

// Keeps one decryption context for each mode, so that repeated calls with the same key skip the
// key set-up. The contexts change on every call, so one object must not be used from several
// threads at once.
struct AesContexts::State {
  // One kept context: the key it was last set up with (empty before the first use).
  struct Kept {
    CipherCtx ctx;
    std::string key;
  };
  Kept ecb, cbc;

  ~State() {
    // A plain clearing loop could be removed by the optimiser, as the strings die right after;
    // OPENSSL_cleanse is not.
    OPENSSL_cleanse(ecb.key.data(), ecb.key.size());
    OPENSSL_cleanse(cbc.key.data(), cbc.key.size());
  }

  // k's context ready to decrypt from a zero IV (CBC) under key.
  Result<EVP_CIPHER_CTX*> ready(Kept& k, const EVP_CIPHER* cipher, std::string_view key, bool iv) {
    if (key.size() != 16) return errors::Errorf("mega crypto: key of %d bytes, want 16", key.size());
    if (!k.ctx) {
      ZX_ASSIGN_OR_RETURN(k.ctx, newCipher(cipher, key, iv ? std::string_view(reinterpret_cast<const char*>(kZeroIv), 16) : std::string_view(), false));
      k.key.assign(key);
      return k.ctx.get();
    }
    // A cleared or never used key is empty and so cannot equal one of 16 bytes, which forces a
    // full set-up.
    const bool same = k.key == key;
    const auto* kb = same ? nullptr : reinterpret_cast<const unsigned char*>(key.data());
    // Set up again with the new key, or (CBC) only the IV again.
    if ((!same || iv) && EVP_CipherInit_ex(k.ctx.get(), nullptr, nullptr, kb, iv ? kZeroIv : nullptr, 0) != 1) {
      // After a failure the context's key is uncertain, so forgetting it makes the next call load
      // the key again.
      k.key.clear();
      return sslError("cipher set-up");
    }
    EVP_CIPHER_CTX_set_padding(k.ctx.get(), 0);
    if (!same) k.key.assign(key);
    return k.ctx.get();
  }
};

AesContexts::AesContexts() : s_(std::make_unique<State>()) {}
AesContexts::~AesContexts() = default;

Result<std::string> AesContexts::EcbDecrypt(std::string_view key, std::string_view data) {
  ZX_RETURN_IF_ERROR(wholeBlocks(data));
  ZX_ASSIGN_OR_RETURN(EVP_CIPHER_CTX * c, s_->ready(s_->ecb, aesEcb(), key, false));
  return update(c, data);
}

Result<std::string> AesContexts::CbcDecrypt(std::string_view key, std::string_view data) {
  ZX_RETURN_IF_ERROR(wholeBlocks(data));
  ZX_ASSIGN_OR_RETURN(EVP_CIPHER_CTX * c, s_->ready(s_->cbc, aesCbc(), key, true));
  return update(c, data);
}

// Cuts the password into 16-byte AES keys, padded with zeros, then encrypts a fixed start block
// under each key in turn for 65536 rounds. A password of 20 bytes is padded to 32 and gives two
// keys; an empty one gives a single key of zeros. The key order is part of the result.
Result<std::string> PasswordKeyV1(std::string_view password) {
  std::string padded(password);
  padded.resize(std::max<size_t>(16, (padded.size() + 15) / 16 * 16), '\0');
  // The contexts are built once, outside the rounds, as key set-up repeated 65536 times would
  // dominate the cost.
  std::vector<CipherCtx> keys;
  for (size_t at = 0; at < padded.size(); at += 16) {
    ZX_ASSIGN_OR_RETURN(CipherCtx c, newCipher(aesEcb(), std::string_view(padded).substr(at, 16), {}, true));
    keys.push_back(std::move(c));
  }
  unsigned char block[16];
  const std::string start = FromA32({0x93C467E3, 0x7DB0C7A4, 0xD1BE3F81, 0x0152CB56});
  std::memcpy(block, start.data(), 16);
  for (int round = 0; round < 65536; ++round) {
    for (CipherCtx& c : keys) {
      int n = 0;
      // Encrypts in place, so each step's output is the next step's input.
      if (EVP_EncryptUpdate(c.get(), block, &n, block, 16) != 1) return sslError("password key");
    }
  }
  return std::string(reinterpret_cast<char*>(block), 16);
}

// Folds the email's words into four by XOR, then encrypts that block 16384 times under the
// password key. The bytes are used as given, so a change of letter case changes the hash.
Result<std::string> UserHashV1(std::string_view email, std::string_view password_key) {
  const std::vector<uint32_t> words = ToA32(email);
  std::vector<uint32_t> h(4, 0);
  // Word i lands in slot i % 4, so a long email wraps round: word 4 is mixed into slot 0 again.
  for (size_t i = 0; i < words.size(); ++i) h[i % 4] ^= words[i];
  ZX_ASSIGN_OR_RETURN(CipherCtx c, newCipher(aesEcb(), password_key, {}, true));
  std::string block = FromA32(h);
  auto* b = reinterpret_cast<unsigned char*>(block.data());
  for (int round = 0; round < 16384; ++round) {
    int n = 0;
    if (EVP_EncryptUpdate(c.get(), b, &n, b, 16) != 1) return sslError("user hash");
  }
  const std::vector<uint32_t> out = ToA32(block);
  // Only words 0 and 2 are kept, 8 bytes, which encode to 11 characters.
  return B64Encode(FromA32({out[0], out[2]}));
}

// The derived key has exactly length bytes. Sizes are narrowed to int because OpenSSL takes them
// so.
Result<std::string> Pbkdf2Sha512(std::string_view password, std::string_view salt, int iterations, size_t length) {
  std::string out(length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                        EVP_sha512(), static_cast<int>(length), reinterpret_cast<unsigned char*>(out.data())) != 1) {
    return sslError("PBKDF2");
  }
  return out;
}

Result<RsaKey> RsaKey::Parse(std::string_view privk) {
  RsaKey k;
  // Each initialiser finishes before the next starts, so the four numbers are read in their stored
  // order. The fourth must be present but is not kept, as Decrypt works from p, q and d alone.
  // Bytes after it are ignored.
  std::optional<std::string> p = takeMpi(privk), q = takeMpi(privk), d = takeMpi(privk), u = takeMpi(privk);
  // Only the layout is checked, not the arithmetic: a wrong password yields noise whose lengths
  // seldom fit, hence the hint in the message.
  if (!p || !q || !d || !u || p->empty() || q->empty() || d->empty()) {
    return errors::New("the account's private key does not decode (wrong password?)");
  }
  k.p_ = std::move(*p);
  k.q_ = std::move(*q);
  k.d_ = std::move(*d);
  return k;
}

// Computes c^d mod p*q and returns the bare number with no padding scheme removed. The output has
// the fewest bytes that hold the value, so it carries no leading zero bytes, and a value of 0
// gives an empty string.
Result<std::string> RsaKey::Decrypt(std::string_view mpi) const {
  std::optional<std::string> c = takeMpi(mpi);
  if (!c) return errors::New("encrypted value does not decode");
  Bn p = toBn(p_), q = toBn(q_), d = toBn(d_), cv = toBn(*c);
  Bn n(BN_new()), m(BN_new());
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> bctx(BN_CTX_new(), BN_CTX_free);
  if (!p || !q || !d || !cv || !n || !m || !bctx) return sslError("RSA set-up");
  if (BN_mul(n.get(), p.get(), q.get(), bctx.get()) != 1) return sslError("RSA");
  // A value at or above the modulus cannot be a result of encryption with this key, and reducing
  // it silently would hide the mismatch.
  if (BN_cmp(cv.get(), n.get()) >= 0) return errors::New("encrypted value out of range of the account's key");
  // Asks OpenSSL for its constant-time exponentiation, so timing does not depend on the bits of
  // the private exponent.
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  if (BN_mod_exp(m.get(), cv.get(), d.get(), n.get(), bctx.get()) != 1) return sslError("RSA");
  std::string out(BN_num_bytes(m.get()), '\0');
  BN_bn2bin(m.get(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

Result<std::string> RsaKey::DecryptSessionId(std::string_view csid) const {
  ZX_ASSIGN_OR_RETURN(std::string m, Decrypt(csid));
  if (m.size() < 43) return errors::New("the session ID decrypts too short (wrong key?)");
  // Only the first 43 bytes form the session ID; what follows is discarded. They encode to 58
  // characters.
  return B64Encode(std::string_view(m).substr(0, 43));
}

// The 32 bytes hold the AES key masked by XOR with the second half, then 8 bytes of nonce and 8 of
// MAC. The caller must pass all 32, since the second half is read without a length check; AttrKey
// tests the size first.
FileKey SplitFileKey(std::string_view key32) {
  FileKey k;
  k.aes = std::string(key32.substr(0, 16));
  xorInto(k.aes.data(), key32.data() + 16, 16);
  k.nonce = std::string(key32.substr(16, 8));
  k.meta_mac = std::string(key32.substr(24, 8));
  return k;
}

// Undoes SplitFileKey: XOR with the same second half restores the masked form. aes must have 16
// bytes, and nonce and meta_mac 8 each, because 16 bytes are read and written.
std::string JoinFileKey(std::string_view aes, std::string_view nonce, std::string_view meta_mac) {
  std::string second = std::string(nonce) + std::string(meta_mac);
  std::string first(aes);
  xorInto(first.data(), second.data(), 16);
  return first + second;
}

// A key of 32 bytes must be unmasked before use; any other length is taken as a plain key and cut
// to 16 bytes. A shorter one comes back short and is refused later by the key length checks.
std::string AttrKey(std::string_view node_key) {
  if (node_key.size() == 32) return SplitFileKey(node_key).aes;
  return std::string(node_key.substr(0, 16));
}

// The MEGA marker lets DecryptAttributes recognise a right key. Zero bytes fill the last block: 4
// + 20 bytes of JSON become 32.
Result<std::string> EncryptAttributes(std::string_view json, std::string_view key) {
  std::string plain = "MEGA" + std::string(json);
  plain.resize((plain.size() + 15) / 16 * 16, '\0');
  ZX_ASSIGN_OR_RETURN(std::string enc, CbcEncrypt(key, plain));
  return B64Encode(enc);
}

// Returns nothing for undecodable text, a wrong length or a wrong key. aes may be null, which
// costs a new context for the call; a caller with many nodes can pass one to reuse it.
std::optional<std::string> DecryptAttributes(std::string_view b64, std::string_view key, AesContexts* aes) {
  std::optional<std::string> enc = B64Decode(b64);
  if (!enc || enc->empty() || enc->size() % 16 != 0 || key.size() != 16) return std::nullopt;
  Result<std::string> plain = aes ? aes->CbcDecrypt(key, *enc) : CbcDecrypt(key, *enc);
  // A wrong key decrypts without an error from the cipher, so the marker and opening brace are
  // what tell a good result from noise.
  if (!plain.ok() || !plain->starts_with("MEGA{")) return std::nullopt;
  // Skips the four marker letters but keeps the brace, which belongs to the JSON.
  std::string json = plain->substr(4);
  while (!json.empty() && json.back() == '\0') json.pop_back();
  return json;
}

struct ChunkCipher::State {
  CipherCtx ctx;
  Error err;
};

// The counter block is 8 bytes of nonce followed by the block number, big-endian: offset 1048576
// is block 65536, so the last bytes are 00 01 00 00. The division drops a remainder, so offset
// must be a multiple of 16. A constructor cannot return an Error, so a failed set-up is stored and
// reported by Apply.
ChunkCipher::ChunkCipher(std::string_view aes_key, std::string_view nonce, int64_t offset)
    : s_(std::make_unique<State>()) {
  std::string iv(nonce.substr(0, 8));
  const uint64_t block = static_cast<uint64_t>(offset) / 16;
  for (int i = 7; i >= 0; --i) iv += static_cast<char>(block >> (8 * i));
  // Counter mode XORs data with an encrypted counter, so the encrypt direction serves for
  // decryption as well.
  Result<CipherCtx> c = newCipher(aesCtr(), aes_key, iv, true);
  if (c.ok()) {
    s_->ctx = std::move(*c);
  } else {
    s_->err = c.error();
  }
}

ChunkCipher::~ChunkCipher() = default;

// Works in place and carries on where the previous call stopped, even inside a block.
Error ChunkCipher::Apply(char* data, size_t n) {
  if (s_->err) return s_->err;
  auto* p = reinterpret_cast<unsigned char*>(data);
  while (n > 0) {
    // OpenSSL takes the length as an int, so larger buffers go through in steps of 1 GiB.
    const int step = static_cast<int>(std::min<size_t>(n, 1 << 30));
    int out = 0;
    if (EVP_EncryptUpdate(s_->ctx.get(), p, &out, p, step) != 1) return sslError("CTR");
    p += step;
    n -= static_cast<size_t>(step);
  }
  return Error();
}

// last holds the newest ciphertext block, which is the MAC so far, and fed counts bytes to find
// the padding needed. scratch has 16 spare bytes because an update can also release a block begun
// by the previous call.
struct ChunkMac::State {
  CipherCtx ctx;
  Error err;
  uint64_t fed = 0;
  unsigned char last[16] = {};
  unsigned char scratch[64 * 1024 + 16];
};

ChunkMac::ChunkMac(std::string_view aes_key, std::string_view nonce) : s_(std::make_unique<State>()) {
  const std::string iv = std::string(nonce.substr(0, 8)) + std::string(nonce.substr(0, 8));
  // Starting from the IV means that a chunk with no data has the IV as its MAC.
  std::memcpy(s_->last, iv.data(), 16);
  Result<CipherCtx> c = newCipher(aesCbc(), aes_key, iv, true);
  if (c.ok()) {
    s_->ctx = std::move(*c);
  } else {
    s_->err = c.error();
  }
}

ChunkMac::~ChunkMac() = default;

Error ChunkMac::Update(const char* data, size_t n) {
  if (s_->err) return s_->err;
  while (n > 0) {
    const size_t step = std::min<size_t>(n, 64 * 1024);
    int out = 0;
    if (EVP_EncryptUpdate(s_->ctx.get(), s_->scratch, &out, reinterpret_cast<const unsigned char*>(data),
                          static_cast<int>(step)) != 1) {
      return s_->err = sslError("CBC-MAC");
    }
    // A short step may complete no block, leaving out at 0; the previous value must then stay.
    // After 20 bytes, 16 have come out and 4 wait in the context.
    if (out >= 16) std::memcpy(s_->last, s_->scratch + out - 16, 16);
    s_->fed += step;
    data += step;
    n -= step;
  }
  return Error();
}

// Fills an incomplete last block with zeros: after 20 bytes it feeds 12 more. That brings fed to a
// multiple of 16, so a second call adds nothing and returns the same MAC.
Result<std::string> ChunkMac::Final() {
  if (const size_t rest = s_->fed % 16; rest != 0) {
    const char zeros[16] = {};
    ZX_RETURN_IF_ERROR(Update(zeros, 16 - rest));
  }
  if (s_->err) return s_->err;
  return std::string(reinterpret_cast<char*>(s_->last), 16);
}

// Both passes over a piece through OpenSSL's contexts: the MAC of the plain bytes and counter
// mode in place.
struct ChunkCrypto::State {
  bool ended = false;  // a piece of partial blocks came: it was the last
  Error err;
  std::optional<ChunkCipher> cipher;
  std::optional<ChunkMac> mac;

  // The MAC covers plain bytes and the cipher overwrites the buffer, so the order depends on
  // direction: sealing must MAC first, opening must decrypt first.
  Error Run(char* data, size_t n, bool seal) {
    if (err) return err;
    if (n == 0) return Error();
    if (ended) return err = errors::New("mega crypto: chunk piece after the last");
    // Pieces before the last must be multiples of 16 bytes. An empty piece returned earlier, so it
    // neither ends the chunk nor fails after the end.
    if (n % 16 != 0) ended = true;
    if (seal) {
      ZX_RETURN_IF_ERROR(mac->Update(data, n));
      return cipher->Apply(data, n);
    }
    ZX_RETURN_IF_ERROR(cipher->Apply(data, n));
    return mac->Update(data, n);
  }
};

ChunkCrypto::ChunkCrypto(std::string_view aes_key, std::string_view nonce, int64_t offset)
    : s_(std::make_unique<State>()) {
  // On failure cipher and mac stay empty; Run and Final test err before they touch either.
  if (aes_key.size() != 16 || nonce.size() < 8) {
    s_->err = errors::Errorf("mega crypto: key of %d bytes, want 16", aes_key.size());
    return;
  }
  s_->cipher.emplace(aes_key, nonce, offset);
  s_->mac.emplace(aes_key, nonce);
}

ChunkCrypto::~ChunkCrypto() = default;

Error ChunkCrypto::Seal(char* data, size_t n) { return s_->Run(data, n, true); }
Error ChunkCrypto::Open(char* data, size_t n) { return s_->Run(data, n, false); }

Result<std::string> ChunkCrypto::Final() {
  if (s_->err) return s_->err;
  return s_->mac->Final();
}

// Runs a CBC-MAC over the chunk MACs in file order and folds its last block to 8 bytes by XORing
// neighbouring words. With no chunks the result is 8 zero bytes and the key goes unused.
Result<std::string> FileMetaMac(std::string_view aes_key, const std::vector<std::string>& chunk_macs) {
  std::string all;
  all.reserve(chunk_macs.size() * 16);
  for (const std::string& m : chunk_macs) {
    if (m.size() != 16) return errors::New("mega crypto: chunk MAC is not 16 bytes");
    all += m;
  }
  std::vector<uint32_t> m = {0, 0, 0, 0};
  if (!all.empty()) {
    ZX_ASSIGN_OR_RETURN(std::string enc, CbcEncrypt(aes_key, all));
    m = ToA32(std::string_view(enc).substr(enc.size() - 16));
  }
  return FromA32({m[0] ^ m[1], m[2] ^ m[3]});
}

// Chunks grow by 128 KiB up to 1 MiB and then stay there; the last takes what remains. A size of
// 500 KiB gives 128, 256 and 116 KiB. Zero or less gives no chunks.
std::vector<int64_t> ChunkSizes(int64_t size) {
  std::vector<int64_t> out;
  constexpr int64_t kStep = 128 * 1024;
  int64_t next = kStep;
  while (size > 0) {
    const int64_t n = std::min(size, next);
    out.push_back(n);
    size -= n;
    if (next < 8 * kStep) next += kStep;
  }
  return out;
}

bool HashcashGood(std::string_view token, uint8_t easiness, std::string_view prefix) {
  if (token.size() != 48 || prefix.size() != 4) return false;
  // The low six bits give an odd factor and the top two a shift, so a larger easiness allows more
  // hashes. For 180: 52 * 2 + 1 = 105, shifted by 2 * 7 + 3 = 17, is 13762560. The largest, 127 <<
  // 24, still fits 32 bits.
  const uint64_t threshold = ((static_cast<uint64_t>(easiness & 63) << 1) + 1) << ((easiness >> 6) * 7 + 3);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> c(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!c || EVP_DigestInit_ex(c.get(), EVP_sha256(), nullptr) != 1) return false;
  EVP_DigestUpdate(c.get(), prefix.data(), 4);
  // The token repeated 262144 times, fed in pieces of 4096 copies.
  std::string piece;
  piece.reserve(48 * 4096);
  for (int i = 0; i < 4096; ++i) piece += token;
  for (int i = 0; i < 262144 / 4096; ++i) EVP_DigestUpdate(c.get(), piece.data(), piece.size());
  unsigned char digest[32];
  unsigned int dn = 0;
  if (EVP_DigestFinal_ex(c.get(), digest, &dn) != 1) return false;
  // Only the first four digest bytes count, read as a big-endian number.
  const uint32_t head = (static_cast<uint32_t>(digest[0]) << 24) | (static_cast<uint32_t>(digest[1]) << 16) |
                        (static_cast<uint32_t>(digest[2]) << 8) | digest[3];
  return head <= threshold;
}

// Tries prefixes 0, 1, 2 and so on until one passes. Each try hashes about 12 MiB, so max_tries
// bounds the running time; 0 fails at once.
Result<std::string> SolveHashcash(std::string_view challenge, uint32_t max_tries) {
  // 1:<easiness>:<time>:<token>
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t at = challenge.find(':', start);
    parts.push_back(challenge.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  const Error bad = errors::Errorf("proof-of-work challenge %q is not of a known form", challenge);
  // The third part, the time, is split off but not examined.
  if (parts.size() != 4 || parts[0] != "1") return bad;
  int easiness = 0;
  for (char c : parts[1]) {
    if (c < '0' || c > '9') return bad;
    easiness = easiness * 10 + (c - '0');
    // Checked at every digit, so a long run of digits cannot overflow the int and the later cast
    // to uint8_t loses nothing.
    if (easiness > 255) return bad;
  }
  // The digit loop accepts an empty part as 0, so it has to be refused separately.
  if (parts[1].empty()) return bad;
  std::optional<std::string> token = B64Decode(parts[3]);
  if (!token || token->size() != 48) return bad;
  for (uint32_t n = 0; n < max_tries; ++n) {
    const std::string prefix = FromA32({n});
    if (HashcashGood(*token, static_cast<uint8_t>(easiness), prefix)) {
      // The token goes back in the text form it came in, not encoded again. A prefix of 1 is the
      // bytes 00 00 00 01, written AAAAAQ.
      return "1:" + std::string(parts[3]) + ":" + B64Encode(prefix);
    }
  }
  return errors::Errorf("proof-of-work challenge of easiness %d not solved in %d tries", easiness, max_tries);
}

// A failing generator gives an error, so callers cannot mistake the zero-filled buffer for random
// bytes.
Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) return sslError("random");
  return out;
}

}  // namespace zorvex::backend::mega::api::crypto

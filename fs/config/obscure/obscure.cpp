/*
 * Turns a secret into URL-safe text and back. Obscure fills a 16-byte IV from a random source,
 * encrypts with AES-256-CTR and encodes IV and ciphertext together; Reveal decodes, splits off the
 * IV and runs the same Crypt step, since applying the key stream twice restores the input. The
 * keyed cipher context is shared and read-only, and each call copies it. The Must variants hand
 * failures to Fatalf instead of returning them.
 */
#include "fs/config/obscure/obscure.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/random/random.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::obscure {
namespace {

// The AES block size, which is also the length of the IV stored in front of the ciphertext.
constexpr size_t kBlockSize = 16;

// The key every installation shares; changing it would make every stored secret unreadable.
constexpr std::array<unsigned char, 32> kKey = {
    0x5e, 0x17, 0xa0, 0xc9, 0x3b, 0x2d, 0x48, 0xf6, 0xe1, 0x07, 0x9a, 0xc4, 0xd2, 0x5b, 0x3f, 0x80,
    0x69, 0xe2, 0xc7, 0x15, 0x4a, 0xb0, 0xd9, 0x3e, 0x8f, 0x61, 0x72, 0xc5, 0xa0, 0x4d, 0xb9, 0xe3,
};

// A character's position is its 6-bit value. Encoder and decoder both use this string, so its
// order is part of the stored format.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

Error OpenSSLError(std::string_view what) {
  // Reports the oldest queued OpenSSL error, then empties this thread's queue so that leftovers do
  // not surface in a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return errors::New(std::string(what));
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return errors::New(std::string(what) + ": " + buf);
}

// The key schedule is made once; each call works on its own copy, since a cipher context carries
// the counter state and cannot be shared between threads.
struct Cipher {
  // Null whenever err is set, so callers check err before copying from it.
  CtxPtr tmpl;
  Error err;
};

const Cipher& SharedCipher() {
  static Cipher* c = [] {
    auto* c = new Cipher();
    c->tmpl.reset(EVP_CIPHER_CTX_new());
    if (!c->tmpl) {
      c->err = OpenSSLError("failed to allocate cipher");
    } else if (EVP_EncryptInit_ex(c->tmpl.get(), EVP_aes_256_ctr(), nullptr, kKey.data(), nullptr) != 1) {
      c->err = OpenSSLError("failed to set up AES-256-CTR");
      c->tmpl.reset();
    }
    return c;
  }();
  return *c;
}

// XORs `in` with the key stream that starts at counter block `iv` into `out` (same length).
Error Crypt(const unsigned char* iv, const unsigned char* in, unsigned char* out, size_t n) {
  const Cipher& cipher = SharedCipher();
  if (cipher.err) return cipher.err;
  // Initialising with null cipher and key keeps the copied key schedule and sets only the IV,
  // which restarts the counter for this message.
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return OpenSSLError("failed to allocate cipher");
  if (EVP_CIPHER_CTX_copy(ctx.get(), cipher.tmpl.get()) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, nullptr, iv) != 1) {
    return OpenSSLError("failed to set up AES-256-CTR");
  }
  size_t done = 0;
  while (done < n) {
    // OpenSSL takes the length as an int, so longer input is fed in pieces. The context carries
    // the counter from one piece to the next, and the result equals a single pass.
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX / 2));
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), out + done, &outl, in + done, chunk) != 1 || outl != chunk) {
      return OpenSSLError("AES-256-CTR failed");
    }
    done += static_cast<size_t>(chunk);
  }
  return Error();
}

std::string EncodeRawURLBase64(const unsigned char* in, size_t n) {
  std::string out;
  // The exact length without padding, rounded up: 17 bytes give (68 + 2) / 3 = 23 characters, 20
  // for five full groups and 3 for the last two bytes.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte becomes two characters and two become three. The unused low bits are zero.
  if (size_t rest = n - i; rest > 0) {
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Decodes unpadded URL-safe base64. Like the decoders of other installations it skips "\r" and
// "\n" and ignores stray low bits in the last character, so whatever they read, we read.
Result<std::string> DecodeRawURLBase64(std::string_view s) {
  // Maps a byte to its 6-bit value, with -1 for bytes outside the alphabet. The "=" sign is among
  // those, so padded input is rejected.
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (size_t i = 0; i < kAlphabet.size(); i++) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string out;
  out.reserve(s.size() * 3 / 4);
  uint32_t acc = 0;
  int count = 0;
  size_t last = 0;  // position of the latest data character
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r') continue;
    int v = kValue[c];
    if (v < 0) return Errorf("illegal base64 data at input byte %d", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    last = i;
    // Four characters make 24 bits, written as three bytes. The casts to char keep just the low 8
    // bits of each shift.
    if (++count == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      count = 0;
    }
  }
  switch (count) {
    case 1:
      // A single leftover character holds 6 bits, too few for a byte. The position reported is
      // that of the character, not of any line break after it.
      return Errorf("illegal base64 data at input byte %d", last);
    case 2:
      // Twelve bits hold one byte and 4 spare bits. "QQ" gives 16 * 64 + 16 = 1040, and 1040 >> 4
      // is 65, the letter A.
      out += static_cast<char>(acc >> 4);
      break;
    // Eighteen bits hold two bytes and 2 spare bits, hence the shifts by 10 and 2.
    case 3:
      out += static_cast<char>(acc >> 10);
      out += static_cast<char>(acc >> 2);
      break;
  }
  return out;
}

}  // namespace

Result<std::string> Obscure(std::string_view x) { return Obscure(x, random::SecureReader()); }

// The caller supplies the IV source, so a fixed source gives repeatable output. CTR keeps the
// length: 5 bytes become 16 + 5 = 21, or 28 characters.
Result<std::string> Obscure(std::string_view x, io::Reader& iv_source) {
  std::string buf(kBlockSize + x.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(buf.data());
  io::IoResult r = io::ReadFull(iv_source, std::as_writable_bytes(std::span(buf.data(), kBlockSize)));
  if (r.err) return errors::Wrap(r.err, "failed to read iv");
  if (Error err = Crypt(bytes, reinterpret_cast<const unsigned char*>(x.data()), bytes + kBlockSize, x.size())) {
    return errors::Wrap(err, "encrypt failed");
  }
  return EncodeRawURLBase64(bytes, buf.size());
}

std::string MustObscure(std::string_view x) {
  Result<std::string> out = Obscure(x);
  if (!out.ok()) stdlog::Fatalf("Obscure failed: %v", out.error());
  return std::move(out).value();
}

Result<std::string> Reveal(std::string_view x) {
  Result<std::string> decoded = DecodeRawURLBase64(x);
  if (!decoded.ok()) {
    return errors::Wrap(decoded.error(), "base64 decode failed when revealing password - is it obscured?");
  }
  const std::string& ciphertext = *decoded;
  // Exactly 16 bytes is valid and reveals an empty string, which is what obscuring an empty string
  // produces.
  if (ciphertext.size() < kBlockSize) {
    return errors::New("input too short when revealing password - is it obscured?");
  }
  std::string out(ciphertext.size() - kBlockSize, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(ciphertext.data());
  if (Error err = Crypt(in, in + kBlockSize, reinterpret_cast<unsigned char*>(out.data()), out.size())) {
    return errors::Wrap(err, "decrypt failed when revealing password - is it obscured?");
  }
  return out;
}

std::string MustReveal(std::string_view x) {
  Result<std::string> out = Reveal(x);
  if (!out.ok()) stdlog::Fatalf("Reveal failed: %v", out.error());
  return std::move(out).value();
}

// An empty setting means no secret and stays empty. MustReveal would fail on it, because it is
// shorter than an IV.
std::string MustRevealIfSet(std::string_view x) { return x.empty() ? std::string() : MustReveal(x); }

}  // namespace zorvex::obscure

// AES blocks and the EME wide-block mode (Halevi and Rogaway, "A Parallelizable Enciphering
// Mode"), with the byte order of the doubling used by the P1619.2 EME-32 draft.
#include <openssl/evp.h>

#include <cstring>

#include "backend/crypt/cipher_internal.h"

namespace zorvex::backend::crypt {
namespace {

constexpr size_t kAesBlock = 16;
using Block = std::array<uint8_t, kAesBlock>;

// out = 2 * in in GF(2^128): byte 0 is the least significant, the polynomial x^128 + x^7 + x^2 +
// x + 1 (0x87).
void multByTwo(Block& out, const Block& in) {
  Block tmp;
  tmp[0] = static_cast<uint8_t>(in[0] << 1);
  if (in[15] >= 0x80) tmp[0] ^= 0x87;
  for (size_t j = 1; j < kAesBlock; j++) {
    tmp[j] = static_cast<uint8_t>(in[j] << 1);
    if (in[j - 1] >= 0x80) tmp[j] |= 1;
  }
  out = tmp;
}

void xorInto(uint8_t* out, const uint8_t* a, const uint8_t* b) {
  for (size_t i = 0; i < kAesBlock; i++) out[i] = a[i] ^ b[i];
}

Error AesError() {
  static const Error* e = new Error(errors::New("failed to set up AES"));
  return *e;
}

}  // namespace

AesBlock::~AesBlock() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

Error AesBlock::Init(std::span<const uint8_t, 32> key) {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (enc_ == nullptr || dec_ == nullptr) return AesError();
  if (EVP_EncryptInit_ex(enc_, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(enc_, 0) != 1 || EVP_CIPHER_CTX_set_padding(dec_, 0) != 1) {
    return AesError();
  }
  return Error();
}

// A context is copied per call: the keyed contexts are never used directly, so concurrent callers
// share the key schedule without a lock.
Error AesBlock::Apply(EVP_CIPHER_CTX* keyed, uint8_t* out, const uint8_t* in, size_t n) const {
  if (keyed == nullptr || n % kAesBlock != 0) return AesError();
  if (n == 0) return Error();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return AesError();
  int outl = 0;
  bool ok = EVP_CIPHER_CTX_copy(ctx, keyed) == 1 &&
            EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(n)) == 1 && static_cast<size_t>(outl) == n;
  EVP_CIPHER_CTX_free(ctx);
  return ok ? Error() : AesError();
}

Error AesBlock::Encrypt(uint8_t* out, const uint8_t* in, size_t n) const { return Apply(enc_, out, in, n); }
Error AesBlock::Decrypt(uint8_t* out, const uint8_t* in, size_t n) const { return Apply(dec_, out, in, n); }

Error emeTransform(const AesBlock& block, std::span<const uint8_t, 16> tweak, std::span<uint8_t> data,
                   EmeDirection direction) {
  const size_t m = data.size() / kAesBlock;
  if (data.size() % kAesBlock != 0 || m == 0 || m > kEmeMaxBlocks) {
    return errors::Errorf("EME operates on 1 to %d blocks, not %d bytes", kEmeMaxBlocks, data.size());
  }
  auto aes = [&](uint8_t* out, const uint8_t* in, size_t n) {
    return direction == EmeDirection::kEncrypt ? block.Encrypt(out, in, n) : block.Decrypt(out, in, n);
  };

  // L = 2 * E(0); L_j = 2^j * L. L is always made with encryption.
  std::array<Block, kEmeMaxBlocks> l_table;
  Block li{};
  ZX_RETURN_IF_ERROR(block.Encrypt(li.data(), li.data(), kAesBlock));
  for (size_t j = 0; j < m; j++) {
    multByTwo(li, li);
    l_table[j] = li;
  }

  uint8_t* c = data.data();
  // PPP_j = AES(P_j xor L_j), for all blocks in one call.
  for (size_t j = 0; j < m; j++) xorInto(c + j * kAesBlock, c + j * kAesBlock, l_table[j].data());
  ZX_RETURN_IF_ERROR(aes(c, c, m * kAesBlock));

  // MP = xor of all PPP_j, xor T; MC = AES(MP); M = MP xor MC.
  Block mp;
  xorInto(mp.data(), c, tweak.data());
  for (size_t j = 1; j < m; j++) xorInto(mp.data(), mp.data(), c + j * kAesBlock);
  Block mc;
  ZX_RETURN_IF_ERROR(aes(mc.data(), mp.data(), kAesBlock));
  Block mm;
  xorInto(mm.data(), mp.data(), mc.data());

  // CCC_j = PPP_j xor 2^(j-1) * M for j >= 1 (counting from 0).
  for (size_t j = 1; j < m; j++) {
    multByTwo(mm, mm);
    xorInto(c + j * kAesBlock, c + j * kAesBlock, mm.data());
  }
  // CCC_0 = MC xor T xor the other CCC_j.
  Block ccc1;
  xorInto(ccc1.data(), mc.data(), tweak.data());
  for (size_t j = 1; j < m; j++) xorInto(ccc1.data(), ccc1.data(), c + j * kAesBlock);
  std::memcpy(c, ccc1.data(), kAesBlock);

  // C_j = AES(CCC_j) xor L_j.
  ZX_RETURN_IF_ERROR(aes(c, c, m * kAesBlock));
  for (size_t j = 0; j < m; j++) xorInto(c + j * kAesBlock, c + j * kAesBlock, l_table[j].data());
  return Error();
}

}  // namespace zorvex::backend::crypt

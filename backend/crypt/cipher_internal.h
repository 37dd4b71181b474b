#pragma once
// The building blocks of the cipher, exposed for the tests and the benchmarks. Nothing outside
// backend/crypt (and its tests and benchmarks) uses this header.
//
// Every constant and encoding here is part of the stored format: see cipher.h.
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/crypt/cipher.h"
#include "lib/io/io.h"
#include "lib/pool/pool.h"

namespace zorvex::backend::crypt {

// ---- The file layout ----

inline constexpr size_t kFileMagicSize = 8;
inline constexpr size_t kFileNonceSize = 24;
inline constexpr size_t kFileHeaderSize = kFileMagicSize + kFileNonceSize;  // 32
inline constexpr size_t kBlockHeaderSize = 16;                               // the authenticator
inline constexpr size_t kBlockDataSize = 64 * 1024;                          // plain bytes of a full block
inline constexpr size_t kBlockSize = kBlockHeaderSize + kBlockDataSize;      // 65552 stored bytes
inline constexpr std::string_view kFileMagic{"ZORVEX\0\0", kFileMagicSize};

// The salt used when the remote has no second password. Part of the stored format: every
// installation derives the same keys from the same password with it, so it must never change.
inline constexpr std::array<uint8_t, 16> kDefaultSalt = {0x5c, 0x71, 0xe9, 0xb2, 0xd0, 0x4f, 0x6a, 0x83,
                                                         0xc2, 0xe7, 0x19, 0x5b, 0xd6, 0x0a, 0x4f, 0x38};

// The scrypt parameters of the key derivation.
inline constexpr uint64_t kScryptN = 16384;
inline constexpr uint64_t kScryptR = 8;
inline constexpr uint64_t kScryptP = 1;

// A 24-byte nonce taken as one unsigned number, least significant byte first, wrapping at 2^192.
struct Nonce {
  std::array<uint8_t, kFileNonceSize> bytes{};

  // Adds 1.
  void Increment() { carry(0); }
  // Adds 1 at byte i and carries upwards (stops after the last byte).
  void carry(size_t i);
  // Adds x.
  void Add(uint64_t x);
  friend bool operator==(const Nonce&, const Nonce&) = default;
};

// ---- Sizes ----

// 32 + floor(size / 65536) * 65552, plus (size mod 65536) + 16 when that is not 0.
int64_t EncryptedSize(int64_t size);
// The inverse. Errors: "file is too short to be encrypted" (below 32), "file has truncated block
// header" (a last block of 16 bytes or fewer).
Result<int64_t> DecryptedSize(int64_t size);

// Where a plain range lies in the stored file: the stored offset of the block holding plain
// offset, the plain bytes to skip in it, and the stored bytes covering limit plain bytes from
// there (whole blocks; -1 for a negative limit).
struct StoredRange {
  int64_t blocks = 0;   // the first block's number
  int64_t discard = 0;  // plain bytes to skip in it
  int64_t offset = 0;   // its stored offset
  int64_t limit = -1;   // stored bytes to fetch, -1 to the end
  friend bool operator==(const StoredRange&, const StoredRange&) = default;
};
StoredRange calculateUnderlying(int64_t offset, int64_t limit);

// ---- Name encodings ----

// Base32 with the extended hex alphabet, "=" dropped, in lower case.
std::string encodeFileName(std::span<const std::byte> in);
// The inverse, case-insensitive. Errors: "bad base32 filename encoding" (ends in "="), "illegal
// base32 data at input byte %d".
Result<std::vector<std::byte>> decodeFileName(std::string_view in);

// AES-256 keyed once, for whole 16-byte blocks (ECB). Copyable contexts are made per call, so one
// key schedule serves concurrent callers.
class AesBlock {
 public:
  AesBlock() = default;
  AesBlock(const AesBlock&) = delete;
  AesBlock& operator=(const AesBlock&) = delete;
  ~AesBlock();

  // Keys the cipher. Error "failed to set up AES" when the library refuses.
  Error Init(std::span<const uint8_t, 32> key);
  // out = E(in) (or D(in)) for n bytes, n a multiple of 16. out may equal in.
  Error Encrypt(uint8_t* out, const uint8_t* in, size_t n) const;
  Error Decrypt(uint8_t* out, const uint8_t* in, size_t n) const;

 private:
  Error Apply(EVP_CIPHER_CTX* keyed, uint8_t* out, const uint8_t* in, size_t n) const;
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};

// The EME (ECB-Mix-ECB) wide-block mode over 16-byte blocks: data (1 to 128 blocks) is
// transformed in place under tweak (16 bytes). The doubling is in GF(2^128) with byte 0 least
// significant. Errors: a size that is not 1 to 128 whole blocks, an AES failure.
inline constexpr size_t kEmeMaxBlocks = 128;
enum class EmeDirection { kEncrypt, kDecrypt };
Error emeTransform(const AesBlock& block, std::span<const uint8_t, 16> tweak, std::span<uint8_t> data,
                   EmeDirection direction);

// The obfuscate mode of one segment, with the sum of the name key's bytes.
std::string obfuscateSegment(std::string_view plaintext, uint32_t key_sum);
// The inverse. Error: "not an encrypted file - no \".bin\" suffix" for a segment without a number
// and ".".
Result<std::string> deobfuscateSegment(std::string_view ciphertext, uint32_t key_sum);

// "bad decryption - contains control chars" for any byte below 0x20 or 0x7F, then "bad decryption
// - utf-8 invalid".
Error checkValidString(std::string_view s);

// ---- The cipher ----

class encrypter;
class decrypter;

class cipher final : public Cipher, public std::enable_shared_from_this<cipher> {
  struct Tag {};

 public:
  cipher(Tag, crypt::NameEncryptionMode mode, bool dir_name_encrypt);
  ~cipher() override;

  // A cipher with keys from password and salt (the built-in salt when salt is empty). Errors of
  // Key.
  static Result<std::shared_ptr<cipher>> newCipher(crypt::NameEncryptionMode mode, std::string_view password,
                                                   std::string_view salt, bool dir_name_encrypt);

  // Cipher.
  Result<fs::ReadCloserPtr> DecryptData(fs::ReadCloserPtr rc) const override;
  Result<std::unique_ptr<ReadSeekCloser>> DecryptDataSeek(const Context& ctx, OpenRangeSeek open, int64_t offset,
                                                          int64_t limit) const override;
  Result<std::string> DecryptDirName(std::string_view in) const override;
  Result<std::string> DecryptFileName(std::string_view in) const override;
  Result<int64_t> DecryptedSize(int64_t size) const override { return crypt::DecryptedSize(size); }
  Result<std::shared_ptr<io::Reader>> EncryptData(std::shared_ptr<io::Reader> in) const override;
  Result<std::string> EncryptDirName(std::string_view in) const override;
  Result<std::string> EncryptFileName(std::string_view in) const override;
  int64_t EncryptedSize(int64_t size) const override { return crypt::EncryptedSize(size); }
  crypt::NameEncryptionMode NameEncryptionMode() const override { return mode_; }

  // An encrypter over in with the given nonce, or a random one.
  Result<std::unique_ptr<encrypter>> newEncrypter(std::shared_ptr<io::Reader> in,
                                                  const std::optional<Nonce>& nonce) const;
  // A decrypter over rc; reads and checks the header (closing rc on failure).
  Result<std::unique_ptr<decrypter>> newDecrypter(fs::ReadCloserPtr rc) const;
  // A decrypter positioned at offset with limit, made through open.
  Result<std::unique_ptr<decrypter>> newDecrypterSeek(const Context& ctx, OpenRangeSeek open, int64_t offset,
                                                      int64_t limit) const;

  // One segment in the current mode.
  Result<std::string> encryptSegment(std::string_view plaintext) const;
  Result<std::string> decryptSegment(std::string_view ciphertext) const;

  // Where random nonces come from (the system's secure source unless replaced, for tests).
  void setRandomSourceForTest(io::Reader* source) { crypto_rand_ = source; }

  // Buffers of the pool handed out and not yet returned.
  int buffersInUseForTest() const { return buffers_->InUse(); }

  std::span<const uint8_t, 32> dataKey() const { return data_key_; }
  std::span<const uint8_t, 32> nameKey() const { return name_key_; }
  std::span<const uint8_t, 16> nameTweak() const { return name_tweak_; }

 private:
  friend class encrypter;
  friend class decrypter;

  // Derives the keys from password and salt and keys the name block cipher.
  Error Key(std::string_view password, std::string_view salt);
  Result<std::string> encryptPath(std::string_view in, bool all_segments) const;
  Result<std::string> decryptPath(std::string_view in, bool all_segments) const;

  std::span<std::byte> getBuffer() const { return buffers_->Get(); }
  void putBuffer(std::span<std::byte> b) const { buffers_->Put(b); }

  std::array<uint8_t, 32> data_key_{};
  std::array<uint8_t, 32> name_key_{};
  std::array<uint8_t, 16> name_tweak_{};
  uint32_t name_key_sum_ = 0;
  AesBlock block_;
  const crypt::NameEncryptionMode mode_;
  const bool dir_name_encrypt_;
  std::unique_ptr<pool::Pool> buffers_;
  io::Reader* crypto_rand_;
};

// Reads the stored form of a plain stream: the header, then one sealed block at a time.
// Thread-safety: Read takes the reader's lock.
class encrypter final : public io::Reader {
 public:
  encrypter(std::shared_ptr<const cipher> c, std::shared_ptr<io::Reader> in, const Nonce& nonce);
  ~encrypter() override;
  io::IoResult Read(std::span<std::byte> p) override;
  // The nonce of the next block.
  Nonce nonce() const;

 private:
  Error finish(Error err);

  mutable std::mutex mu_;
  std::shared_ptr<const cipher> c_;
  std::shared_ptr<io::Reader> in_;
  Nonce nonce_;
  std::span<std::byte> buf_;
  std::span<std::byte> read_buf_;
  size_t buf_index_ = 0;
  size_t buf_size_ = 0;
  Error err_;
  Error pending_;  // a source error met after some bytes, reported at the next refill
};

// Reads the plain form of a stored stream, checking every block.
// Thread-safety: Read, RangeSeek, Seek and Close take the reader's lock.
class decrypter final : public ReadSeekCloser {
 public:
  decrypter(std::shared_ptr<const cipher> c, fs::ReadCloserPtr rc);
  ~decrypter() override;

  Error Close() override;
  Result<int64_t> RangeSeek(const Context& ctx, int64_t offset, int whence, int64_t limit) override;
  io::IoResult Read(std::span<std::byte> p) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;

  // The nonce from the header.
  Nonce initialNonce() const;
  // The nonce of the next block to open.
  Nonce nonce() const;

 private:
  friend class cipher;

  // Reads and checks the header; on failure releases everything, closes rc and returns the error.
  Error readHeader();
  // Reads the next stored block and opens it into buf_.
  Error fillBuffer();
  // Reads the next stored block and opens it into out (room for a whole block); n: its plain size.
  Error openBlock(std::span<std::byte> out, size_t* n);
  Error finish(Error err);
  Error finishAndClose(Error err);
  void unFinish();
  Result<int64_t> rangeSeekLocked(const Context& ctx, int64_t offset, int whence, int64_t limit);
  void releaseBuffers();

  mutable std::mutex mu_;
  std::shared_ptr<const cipher> c_;
  Context ctx_;  // the opening's, for Seek (which has none of its own)
  fs::ReadCloserPtr rc_;
  Nonce nonce_;
  Nonce initial_nonce_;
  std::span<std::byte> buf_;
  std::span<std::byte> read_buf_;
  size_t buf_index_ = 0;
  size_t buf_size_ = 0;
  Error err_;
  int64_t limit_ = -1;
  OpenRangeSeek open_;
};

// "file already closed": what a closed decrypter answers.
Error ErrFileClosed();

// The cipher for a filled options record: the steps of NewCipher after reading the map.
Result<std::shared_ptr<cipher>> newCipherForConfig(const Options& opt);

}  // namespace zorvex::backend::crypt

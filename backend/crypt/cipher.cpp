/*
 * Derives the name and data keys from the passwords and uses them to convert names and streams to
 * their stored form and back. newCipherForConfig() checks the settings and reveals the passwords,
 * and newCipher() runs Key() before it hands the object out; the name and data methods are const
 * and only read the keys. Names are split into segments, converted one by one and joined again,
 * with the mode and the directory flag deciding which segments change. Data methods just wrap the
 * stream in an encrypter or decrypter.
 */
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "backend/crypt/cipher_internal.h"
#include "backend/crypt/pkcs7/pkcs7.h"
#include "fs/accounting/accounting.h"
#include "fs/config/obscure/obscure.h"
#include "lib/random/random.h"

namespace zorvex::backend::crypt {
namespace {

constexpr size_t kNameCipherBlockSize = 16;
// The largest decoded standard-mode name: the wide-block mode's limit of 128 AES blocks.
constexpr size_t kMaxNameBytes = kEmeMaxBlocks * kNameCipherBlockSize;
// Buffers kept in a cipher's pool between uses (each reader holds two while it is open), and how
// long unused ones stay.
constexpr int kPoolSize = 64;
constexpr auto kPoolFlushTime = std::chrono::seconds(60);
// Enough for scrypt at N=16384, r=8 (16 MiB) with room to spare.
constexpr uint64_t kScryptMaxMem = 64ull * 1024 * 1024;

std::span<const std::byte> AsBytes(std::string_view s) { return io::AsBytes(s); }

// The result has at least one element, and joining it with "/" gives back the input exactly:
// "a//b" splits into "a", "" and "b", and an empty path into one empty segment. The views point
// into the caller's string, which must outlive them.
std::vector<std::string_view> SplitSegments(std::string_view in) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (true) {
    const size_t slash = in.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(in.substr(start));
      return segments;
    }
    segments.push_back(in.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

std::string NameEncryptionMode::String() const {
  switch (value_) {
    case 0: return "off";
    case 1: return "standard";
    case 2: return "obfuscate";
    default: return gofmt::Sprintf("Unknown mode #%d", value_);
  }
}

Result<NameEncryptionMode> NewNameEncryptionMode(std::string_view text) {
  std::string lower(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text would be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (lower == "off") return NameEncryptionOff;
  if (lower == "standard") return NameEncryptionStandard;
  if (lower == "obfuscate") return NameEncryptionObfuscate;
  return errors::Errorf("Unknown file name encryption mode %q", text);
}

// ---- Making a cipher ----

cipher::cipher(Tag, crypt::NameEncryptionMode mode, bool dir_name_encrypt)
    : mode_(mode),
      dir_name_encrypt_(dir_name_encrypt),
      buffers_(pool::New(kPoolFlushTime, kBlockSize, kPoolSize, false)),
      crypto_rand_(&random::SecureReader()) {}

// Uses sodium_memzero because a compiler may drop a plain memset on memory that is about to be
// released.
cipher::~cipher() {
  sodium_memzero(data_key_.data(), data_key_.size());
  sodium_memzero(name_key_.data(), name_key_.size());
  sodium_memzero(name_tweak_.data(), name_tweak_.size());
}

Result<std::shared_ptr<cipher>> cipher::newCipher(crypt::NameEncryptionMode mode, std::string_view password,
                                                  std::string_view salt, bool dir_name_encrypt) {
  auto c = std::make_shared<cipher>(Tag{}, mode, dir_name_encrypt);
  // A failure here drops the object, so callers never receive a cipher without its keys.
  ZX_RETURN_IF_ERROR(c->Key(password, salt));
  return c;
}

Error cipher::Key(std::string_view password, std::string_view salt) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (sodium_init() < 0) return errors::New("failed to initialise the secretbox library");
  std::array<uint8_t, 80> key;
  const auto* salt_bytes = reinterpret_cast<const unsigned char*>(salt.data());
  size_t salt_len = salt.size();
  if (salt.empty()) {
    salt_bytes = kDefaultSalt.data();
    salt_len = kDefaultSalt.size();
  }
  if (EVP_PBE_scrypt(password.data(), password.size(), salt_bytes, salt_len, kScryptN, kScryptR, kScryptP,
                     kScryptMaxMem, key.data(), key.size()) != 1) {
    sodium_memzero(key.data(), key.size());
    return errors::New("scrypt key derivation failed");
  }
  // The 80 derived bytes are cut by position: 0 to 31 are the data key, 32 to 63 the name key and
  // 64 to 79 the name tweak. Moving a boundary would make existing files and names unreadable.
  std::copy_n(key.begin(), 32, data_key_.begin());
  std::copy_n(key.begin() + 32, 32, name_key_.begin());
  std::copy_n(key.begin() + 64, 16, name_tweak_.begin());
  sodium_memzero(key.data(), key.size());
  name_key_sum_ = 0;
  for (uint8_t b : name_key_) name_key_sum_ += b;
  return block_.Init(name_key_);
}

Result<std::shared_ptr<cipher>> newCipherForConfig(const Options& opt) {
  ZX_ASSIGN_OR_RETURN(crypt::NameEncryptionMode mode, NewNameEncryptionMode(opt.FilenameEncryption));
  // Tested before Reveal so that a missing password gets its own message instead of a decryption
  // failure.
  if (opt.Password.empty()) return errors::New("password not set in config file");
  Result<std::string> password = obscure::Reveal(opt.Password);
  if (!password.ok()) return errors::Wrap(password.error(), "failed to decrypt password");
  std::string salt;
  // Without a second password the salt stays empty, and Key() then takes the built-in one. A
  // second password that reveals to an empty string ends up the same way.
  if (!opt.Password2.empty()) {
    Result<std::string> revealed = obscure::Reveal(opt.Password2);
    if (!revealed.ok()) return errors::Wrap(revealed.error(), "failed to decrypt password2");
    salt = std::move(*revealed);
  }
  // Kept in a variable instead of being returned at once, so that the two wipes below run whether
  // or not the cipher could be made.
  Result<std::shared_ptr<cipher>> c = cipher::newCipher(mode, *password, salt, opt.DirectoryNameEncryption);
  sodium_memzero(password->data(), password->size());
  sodium_memzero(salt.data(), salt.size());
  if (!c.ok()) return errors::Wrap(c.error(), "failed to make cipher");
  return c;
}

Result<CipherPtr> NewCipher(const configmap::Mapper& m) {
  Options opt;
  ZX_RETURN_IF_ERROR(configstruct::Set(m, &opt));
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<cipher> c, newCipherForConfig(opt));
  return CipherPtr(std::move(c));
}

// ---- Names ----

Result<std::string> cipher::encryptSegment(std::string_view plaintext) const {
  // Empty segments stay empty in both modes, so the root path maps to itself and doubled slashes
  // keep their place.
  if (plaintext.empty()) return std::string();
  if (mode_ == NameEncryptionObfuscate) return obfuscateSegment(plaintext, name_key_sum_);
  // Padding adds 1 to 16 bytes, so a 3-byte name becomes 16 bytes and a 16-byte name becomes 32.
  std::vector<std::byte> padded = pkcs7::Pad(kNameCipherBlockSize, AsBytes(plaintext));
  // A 2047-byte name pads to exactly 2048 and passes; one of 2048 bytes pads to 2064 and is
  // refused.
  if (padded.size() > kMaxNameBytes) {
    return errors::Errorf("file name segment too long to encrypt: %d bytes, at most %d", plaintext.size(),
                          kMaxNameBytes - 1);
  }
  // This is a view of padded, not a copy: the transform works in place, and encodeFileName() then
  // reads the encrypted bytes from padded.
  auto data = std::span<uint8_t>(reinterpret_cast<uint8_t*>(padded.data()), padded.size());
  ZX_RETURN_IF_ERROR(emeTransform(block_, name_tweak_, data, EmeDirection::kEncrypt));
  return encodeFileName(padded);
}

Result<std::string> cipher::decryptSegment(std::string_view ciphertext) const {
  if (ciphertext.empty()) return std::string();
  if (mode_ == NameEncryptionObfuscate) return deobfuscateSegment(ciphertext, name_key_sum_);
  ZX_ASSIGN_OR_RETURN(std::vector<std::byte> raw, decodeFileName(ciphertext));
  if (raw.size() % kNameCipherBlockSize != 0) return errors::New("not a multiple of blocksize");
  // Zero bytes pass the multiple-of-16 test above, so they need this check of their own.
  if (raw.empty()) return errors::New("too short after base32 decode");
  if (raw.size() > kMaxNameBytes) return errors::New("too long after base32 decode");
  auto data = std::span<uint8_t>(reinterpret_cast<uint8_t*>(raw.data()), raw.size());
  ZX_RETURN_IF_ERROR(emeTransform(block_, name_tweak_, data, EmeDirection::kDecrypt));
  ZX_ASSIGN_OR_RETURN(std::span<const std::byte> unpadded, pkcs7::Unpad(kNameCipherBlockSize, raw));
  // Copied out because unpadded only points into raw, which ends with this call.
  std::string plain(reinterpret_cast<const char*>(unpadded.data()), unpadded.size());
  // A wrong key can leave valid padding by chance, as a last byte of 1 is enough, so the text
  // itself is checked as well.
  ZX_RETURN_IF_ERROR(checkValidString(plain));
  return plain;
}

Result<std::string> cipher::encryptPath(std::string_view in, bool all_segments) const {
  std::vector<std::string_view> segments = SplitSegments(in);
  std::string out;
  out.reserve(in.size() * 2);
  for (size_t i = 0; i < segments.size(); i++) {
    if (i > 0) out.push_back('/');
    // With all_segments false only the last segment is encrypted: "a/b/c" keeps "a/b/" and changes
    // "c".
    if (all_segments || i + 1 == segments.size()) {
      ZX_ASSIGN_OR_RETURN(std::string seg, encryptSegment(segments[i]));
      out += seg;
    } else {
      out += segments[i];
    }
  }
  return out;
}

// Mirrors encryptPath(). all_segments must have the value used when the path was encrypted, or
// plain directory names would be decoded as encrypted ones.
Result<std::string> cipher::decryptPath(std::string_view in, bool all_segments) const {
  std::vector<std::string_view> segments = SplitSegments(in);
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < segments.size(); i++) {
    if (i > 0) out.push_back('/');
    if (all_segments || i + 1 == segments.size()) {
      ZX_ASSIGN_OR_RETURN(std::string seg, decryptSegment(segments[i]));
      out += seg;
    } else {
      out += segments[i];
    }
  }
  return out;
}

Result<std::string> cipher::EncryptFileName(std::string_view in) const {
  if (mode_ == NameEncryptionOff) return std::string(in) + ".bin";
  return encryptPath(in, dir_name_encrypt_);
}

Result<std::string> cipher::EncryptDirName(std::string_view in) const {
  // Must agree with the flag EncryptFileName() passes on: when directory names are kept, both
  // leave them plain, so a file's path still starts with its directory's stored path.
  if (mode_ == NameEncryptionOff || !dir_name_encrypt_) return std::string(in);
  return encryptPath(in, true);
}

Result<std::string> cipher::DecryptFileName(std::string_view in) const {
  if (mode_ == NameEncryptionOff) {
    constexpr std::string_view kSuffix = ".bin";
    // The strict comparison refuses a bare ".bin", which would give an empty name; "a.bin" gives
    // "a". The 4 is the length of the suffix.
    if (in.size() > kSuffix.size() && in.ends_with(kSuffix)) return std::string(in.substr(0, in.size() - 4));
    return errors::New("not an encrypted file - no \".bin\" suffix");
  }
  return decryptPath(in, dir_name_encrypt_);
}

Result<std::string> cipher::DecryptDirName(std::string_view in) const {
  if (mode_ == NameEncryptionOff || !dir_name_encrypt_) return std::string(in);
  return decryptPath(in, true);
}

// ---- Data ----

Result<std::shared_ptr<io::Reader>> cipher::EncryptData(std::shared_ptr<io::Reader> in) const {
  // Takes any accounting layer off first, so that wrap can put it back around the encrypter and
  // not beneath it.
  auto [bare, wrap] = accounting::UnWrap(std::move(in));
  // No nonce is passed, so a random one is drawn for each stream. Two streams sealed with the same
  // key and nonce would reveal how their contents differ.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<encrypter> enc, newEncrypter(std::move(bare), std::nullopt));
  return wrap(std::shared_ptr<io::Reader>(std::move(enc)));
}

Result<fs::ReadCloserPtr> cipher::DecryptData(fs::ReadCloserPtr rc) const {
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<decrypter> d, newDecrypter(std::move(rc)));
  return fs::ReadCloserPtr(std::move(d));
}

Result<std::unique_ptr<ReadSeekCloser>> cipher::DecryptDataSeek(const Context& ctx, OpenRangeSeek open,
                                                                int64_t offset, int64_t limit) const {
  // Offset and limit count plain bytes. Offset 70000, for example, lies 4464 bytes into the second
  // block, whose stored form begins at 32 + 65552 = 65584.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<decrypter> d, newDecrypterSeek(ctx, std::move(open), offset, limit));
  return std::unique_ptr<ReadSeekCloser>(std::move(d));
}

}  // namespace zorvex::backend::crypt

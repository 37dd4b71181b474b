#pragma once
// The cipher of an encrypting remote: it holds the keys derived from the remote's passwords and
// does everything that needs them.
//
//   - File and directory names: each "/"-separated segment is encrypted on its own, always the same
//     way under the same keys, so a plain path maps to its stored path without any listing.
//     Modes: "standard" (AES-256 in the EME wide-block mode, written in lower-case base32 with the
//     extended hex alphabet), "obfuscate" (a keyed rotation of letters and digits, readable length,
//     no secrecy to speak of) and "off" (names kept, ".bin" appended to file names).
//   - File contents, stored as: the 8 bytes "ZORVEX\0\0", a random 24-byte nonce, then the data
//     in blocks of 65536 plain bytes, each sealed with XSalsa20-Poly1305 (NaCl secretbox) under
//     the data key and the nonce plus the block's number; a sealed block is the 16-byte
//     authenticator followed by as many bytes as it holds. The last block holds 1 to 65536 bytes;
//     an empty file is the 32-byte header alone.
//   - Sizes, converted exactly both ways.
//
// THE STORED FORM IS PERMANENT: other installations must read what this one wrote, for years. The
// key derivation (scrypt N=16384 r=8 p=1 giving 80 bytes: data key, name key, name tweak), the
// built-in salt used when no second password is set, the name encodings and the file layout must
// never change.
//
// Errors: name decryption and data errors are returned to the caller, never logged here. A block
// or header that fails its check is an error ("failed to authenticate decrypted block - bad
// password?", "not an encrypted file - bad magic string"), never data; a stored file cut short
// inside a block is "file has truncated block header" or io::ErrUnexpectedEOF(). Passwords and
// keys are never logged.
//
// Thread-safety: a Cipher is immutable once made; any number of tasks may use it at once. Each
// stream it makes serialises its own calls with its own lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::backend::crypt {

// The settings of an encrypting remote (keys as in its configuration section).
struct Options {
  std::string Remote;                        // remote: where the encrypted files are stored
  std::string FilenameEncryption = "standard";  // filename_encryption: off, standard or obfuscate
  bool DirectoryNameEncryption = true;       // directory_name_encryption
  std::string Password;                      // password, obscured
  std::string Password2;                     // password2 (the salt), obscured; optional
  bool ShowMapping = false;                  // show_mapping: log how listed names encrypt
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Remote, "remote"),
                   ZX_FIELD(FilenameEncryption, "filename_encryption"),
                   ZX_FIELD(DirectoryNameEncryption, "directory_name_encryption"),
                   ZX_FIELD(Password, "password"),
                   ZX_FIELD(Password2, "password2"),
                   ZX_FIELD(ShowMapping, "show_mapping"));
  // clang-format on
};

// How names are encrypted: 0 off, 1 standard, 2 obfuscate.
class NameEncryptionMode {
 public:
  constexpr NameEncryptionMode() = default;
  constexpr explicit NameEncryptionMode(int value) : value_(value) {}
  constexpr int value() const { return value_; }
  // "off", "standard", "obfuscate", or "Unknown mode #%d".
  std::string String() const;
  friend constexpr bool operator==(NameEncryptionMode, NameEncryptionMode) = default;

 private:
  int value_ = 0;
};
inline constexpr NameEncryptionMode NameEncryptionOff{0};
inline constexpr NameEncryptionMode NameEncryptionStandard{1};
inline constexpr NameEncryptionMode NameEncryptionObfuscate{2};

// The mode named by text, compared in lower case: "off", "standard" or "obfuscate". Anything else
// is the error "Unknown file name encryption mode %q" naming the text.
Result<NameEncryptionMode> NewNameEncryptionMode(std::string_view text);

// Opens the stored (encrypted) form of a file from byte offset for limit bytes (-1: to the end).
using OpenRangeSeek =
    std::function<Result<fs::ReadCloserPtr>(const Context& ctx, int64_t offset, int64_t limit)>;

// The decrypting reader DecryptDataSeek returns. It can be moved to any plain offset; it then
// fetches the stored blocks from there (with the OpenRangeSeek it was made with, or by moving the
// stored stream when that stream is itself an fs::RangeSeeker). Errors stick: after the first one
// every call returns it, except that RangeSeek clears a reached end of stream.
class ReadSeekCloser : public io::ReadSeekCloser, public fs::RangeSeeker {
 public:
  // Releases the buffers and closes the stored stream; later calls (and reads) give "file
  // already closed".
  Error Close() override = 0;
  // Moves to plain offset (whence must be io::kSeekStart: else "can only seek from the start")
  // and stops after limit plain bytes (-1: no limit). Returns offset. Errors: "Seek beyond end of
  // file" for an offset inside the last block but past its data; io::ErrEOF() when the stored
  // file has nothing at that offset (an offset at the very end of a file whose size is a multiple
  // of 65536 included); "couldn't reopen file with offset and limit: ..."; a negative offset.
  Result<int64_t> RangeSeek(const Context& ctx, int64_t offset, int whence, int64_t limit) override = 0;
  io::IoResult Read(std::span<std::byte> p) override = 0;
  // RangeSeek with a background context and no limit.
  Result<int64_t> Seek(int64_t offset, int whence) override = 0;
};

// What every user of an encrypting remote's keys works through.
class Cipher {
 public:
  virtual ~Cipher() = default;

  // A plain reader over the stored stream rc, which it owns and closes. The header is read and
  // checked before this returns: "file is too short to be encrypted", "not an encrypted file - bad
  // magic string" or the read's error (rc is closed then). Reading gives the plain bytes of each
  // block once it has passed its check.
  virtual Result<fs::ReadCloserPtr> DecryptData(fs::ReadCloserPtr rc) const = 0;
  // A seekable plain reader starting at plain offset and stopping after limit plain bytes (-1: no
  // limit). It fetches only what it needs: for offset 0 the stored file from its start (only the
  // blocks covering limit when a limit is given); otherwise the 32-byte header first and then the
  // whole stored blocks covering the range. Errors of open are returned unchanged; see
  // ReadSeekCloser::RangeSeek for the others.
  virtual Result<std::unique_ptr<ReadSeekCloser>> DecryptDataSeek(const Context& ctx, OpenRangeSeek open,
                                                                  int64_t offset, int64_t limit) const = 0;
  // The plain form of an encrypted directory path (unchanged in mode off or when directory names
  // are not encrypted). The first segment that fails ends it with that segment's error.
  virtual Result<std::string> DecryptDirName(std::string_view in) const = 0;
  // The plain form of an encrypted file path. Mode off: the path without its ".bin" suffix, else
  // "not an encrypted file - no \".bin\" suffix".
  virtual Result<std::string> DecryptFileName(std::string_view in) const = 0;
  // The plain size of a stored file of size bytes. Errors: "file is too short to be encrypted",
  // "file has truncated block header".
  virtual Result<int64_t> DecryptedSize(int64_t size) const = 0;
  // The stored form of the plain stream in, with a fresh random nonce. When in is an accounting
  // reader the accounting is moved onto the result, so counts and limits apply to the encrypted
  // bytes that leave. in must stay readable while the result is read. Error: "short read of nonce:
  // ..." when the random source fails.
  virtual Result<std::shared_ptr<io::Reader>> EncryptData(std::shared_ptr<io::Reader> in) const = 0;
  // The stored form of a directory path: unchanged in mode off or when directory names are not
  // encrypted, else every segment encrypted. A standard-mode segment longer than 2047 bytes
  // cannot be encrypted: "file name segment too long to encrypt".
  virtual Result<std::string> EncryptDirName(std::string_view in) const = 0;
  // The stored form of a file path: in mode off the path and ".bin"; otherwise the last segment
  // encrypted, and the others too when directory names are encrypted. Errors as EncryptDirName.
  virtual Result<std::string> EncryptFileName(std::string_view in) const = 0;
  // The stored size of a plain file of size bytes (size >= 0).
  virtual int64_t EncryptedSize(int64_t size) const = 0;
  // The name encryption mode.
  virtual crypt::NameEncryptionMode NameEncryptionMode() const = 0;
};

using CipherPtr = std::shared_ptr<const Cipher>;

// The cipher of a remote from its settings map: Options filled from m (configstruct's error
// returned unchanged), then newCipherForConfig (cipher_internal.h). Errors: "Unknown file name
// encryption mode %q", "password not set in config file", "failed to decrypt password: ...",
// "failed to decrypt password2: ...", "failed to make cipher: ...".
Result<CipherPtr> NewCipher(const configmap::Mapper& m);

}  // namespace zorvex::backend::crypt

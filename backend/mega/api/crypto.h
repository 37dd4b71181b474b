#pragma once
// The cryptography of the Mega service, apart from any transport: the text and word encodings the
// service uses, AES-128 in the modes it uses, the sign-in derivations, the account's RSA key, node
// keys and attributes, the chunk and file integrity codes and the proof of work.
//
//   std::string pkey = crypto::PasswordKeyV1(password);
//   std::string uh = crypto::UserHashV1(email, pkey);
//   crypto::FileKey fk = crypto::SplitFileKey(key32);
//   crypto::ChunkCipher c(fk.aes, fk.nonce, offset); c.Apply(buf);
//
// Bytes are held in std::string. "a32" is the service's array of big-endian 32-bit words. Keys are
// 16 bytes (folders, the master key) or 32 bytes (files: see SplitFileKey).
//
// Errors: decoding and decryption functions return an error (or nothing) on malformed input; the
// AES and RSA primitives fail only when OpenSSL does, which is reported as an error too.
//
// Thread-safety: every function is pure; a ChunkCipher or ChunkMac object is used by one thread at
// a time.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::backend::mega::api::crypto {

// ---- Encodings ----
// URL-safe base64 without padding ("-", "_").
std::string B64Encode(std::string_view bytes);
// Accepts the URL-safe and the standard alphabets, with or without "=" padding; nothing for any
// other character or an impossible length.
std::optional<std::string> B64Decode(std::string_view text);

// Big-endian words of bytes (zero padded to a multiple of 4), and back.
std::vector<uint32_t> ToA32(std::string_view bytes);
std::string FromA32(const std::vector<uint32_t>& words);

// ---- AES-128 (key: 16 bytes; data: a multiple of 16 bytes, no padding added) ----
Result<std::string> EcbEncrypt(std::string_view key, std::string_view data);
Result<std::string> EcbDecrypt(std::string_view key, std::string_view data);
// CBC with an all-zero IV.
Result<std::string> CbcEncrypt(std::string_view key, std::string_view data);
Result<std::string> CbcDecrypt(std::string_view key, std::string_view data);

// The decryptions above for many small records in a row (a tree's node keys and attributes): one
// OpenSSL context per mode, kept and keyed again only when the key changes, instead of one set up
// for every record. Used by one thread at a time; it holds the last keys until destroyed.
class AesContexts {
 public:
  AesContexts();
  ~AesContexts();
  AesContexts(const AesContexts&) = delete;
  AesContexts& operator=(const AesContexts&) = delete;
  Result<std::string> EcbDecrypt(std::string_view key, std::string_view data);
  Result<std::string> CbcDecrypt(std::string_view key, std::string_view data);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// ---- Sign-in ----
// The password key of accounts of the first version: the fixed start block encrypted 65536 times
// with every 16-byte piece of the password in turn.
Result<std::string> PasswordKeyV1(std::string_view password);
// The user hash of the first version (email lowercased by the caller): 8 bytes, base64.
Result<std::string> UserHashV1(std::string_view email, std::string_view password_key);
// PBKDF2-HMAC-SHA512 (the second version uses 100000 iterations and 32 bytes: the password key is
// the first 16 bytes, the user hash the base64 of the last 16).
Result<std::string> Pbkdf2Sha512(std::string_view password, std::string_view salt, int iterations, size_t length);

// The account's RSA private key: the decrypted "privk" record, four MPIs p, q, d, u (each a
// two-byte big-endian bit count, then the bytes) and padding.
class RsaKey {
 public:
  static Result<RsaKey> Parse(std::string_view privk);
  // The session ID from the "csid" record (one MPI): the first 43 bytes of its RSA decryption,
  // base64. Errors when the record does not decode or is out of range.
  Result<std::string> DecryptSessionId(std::string_view csid) const;
  // Raw c^d mod n of an MPI-encoded value, as the big-endian bytes of its natural length.
  Result<std::string> Decrypt(std::string_view mpi) const;

 private:
  std::string p_, q_, d_;  // big-endian magnitudes
};

// ---- Nodes ----
// A file's 32-byte key as its parts: the AES key (the first and second halves XORed), the CTR
// nonce (words 4 and 5) and the meta-MAC (words 6 and 7).
struct FileKey {
  std::string aes;    // 16 bytes
  std::string nonce;  // 8 bytes
  std::string meta_mac;  // 8 bytes
};
FileKey SplitFileKey(std::string_view key32);
// The 32-byte key of a file from its AES key, nonce and meta-MAC.
std::string JoinFileKey(std::string_view aes, std::string_view nonce, std::string_view meta_mac);
// The AES key a node's attributes are encrypted with: the key itself for 16 bytes, the XORed
// halves for a file's 32.
std::string AttrKey(std::string_view node_key);

// "MEGA" and the JSON text, zero padded, AES-CBC under key, base64.
Result<std::string> EncryptAttributes(std::string_view json, std::string_view key);
// The JSON text of an attribute record; nothing when it does not decrypt to "MEGA{…}". With aes,
// its contexts are used.
std::optional<std::string> DecryptAttributes(std::string_view b64, std::string_view key, AesContexts* aes = nullptr);

// ---- Transfers ----
// AES-128-CTR over a file's bytes from a byte offset (a multiple of 16): the counter block is the
// nonce then the big-endian block number offset/16. Apply encrypts or decrypts in place, going on
// where the last call ended.
class ChunkCipher {
 public:
  ChunkCipher(std::string_view aes_key, std::string_view nonce, int64_t offset);
  ~ChunkCipher();
  ChunkCipher(const ChunkCipher&) = delete;
  ChunkCipher& operator=(const ChunkCipher&) = delete;
  Error Apply(char* data, size_t n);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The MAC of one chunk's plain bytes: CBC-MAC under the file's AES key starting from the block
// [nonce, nonce], the last block zero padded. Feed the chunk in pieces, then Final once.
class ChunkMac {
 public:
  ChunkMac(std::string_view aes_key, std::string_view nonce);
  ~ChunkMac();
  ChunkMac(const ChunkMac&) = delete;
  ChunkMac& operator=(const ChunkMac&) = delete;
  Error Update(const char* data, size_t n);
  Result<std::string> Final();  // 16 bytes

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// A chunk's MAC and cipher in one pass over its bytes, as a transfer needs them: Seal MACs the
// plain bytes and encrypts them in place, Open decrypts them in place and MACs the plain bytes
// (the same values ChunkMac and ChunkCipher give, through their OpenSSL contexts). Pieces are
// whole 16-byte blocks but for the chunk's last one; then Final once.
class ChunkCrypto {
 public:
  ChunkCrypto(std::string_view aes_key, std::string_view nonce, int64_t offset);
  ~ChunkCrypto();
  ChunkCrypto(const ChunkCrypto&) = delete;
  ChunkCrypto& operator=(const ChunkCrypto&) = delete;
  Error Seal(char* data, size_t n);
  Error Open(char* data, size_t n);
  Result<std::string> Final();  // 16 bytes

 private:
  struct State;
  std::unique_ptr<State> s_;
};

// The file's meta-MAC (8 bytes) from its chunk MACs in order: CBC-MAC of their concatenation from a
// zero block, then words 0^1 and 2^3.
Result<std::string> FileMetaMac(std::string_view aes_key, const std::vector<std::string>& chunk_macs);

// The chunk layout of a file of size bytes: 128 KiB, 256 KiB, … 1 MiB, then 1 MiB each, the last
// taking the rest. An empty file has no chunks.
std::vector<int64_t> ChunkSizes(int64_t size);

// ---- Proof of work ----
// The answer to a challenge "1:<easiness>:<time>:<token>": "1:<token>:<prefix>", or an error for a
// challenge of another form or one not solved within max_tries prefixes.
Result<std::string> SolveHashcash(std::string_view challenge, uint32_t max_tries = 1u << 24);
// Whether prefix (4 bytes) answers token (48 bytes) at easiness.
bool HashcashGood(std::string_view token, uint8_t easiness, std::string_view prefix);

// ---- Randomness ----
Result<std::string> RandomBytes(size_t n);

}  // namespace zorvex::backend::mega::api::crypto

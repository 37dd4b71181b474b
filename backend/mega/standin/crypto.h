#pragma once
// The stand-in service's own cryptography over OpenSSL EVP and BIGNUM: what the service and its
// test helpers need to make accounts (password keys, user hashes, RSA keys), to encrypt a node's
// key and attributes as a client does, and to check a stored file's integrity code. Kept apart
// from any client so that the two are checked against each other, not against shared code.
//
// Byte strings are std::string. "a32" values are big-endian 32-bit words. Base64 is the URL-safe
// alphabet without padding; decoding also takes '+' '/' and padding.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::megastandin::crypto {

std::string B64(std::string_view bytes);
std::optional<std::string> UnB64(std::string_view text);

std::string Random(size_t n);

// AES-128 (key of 16 bytes). ECB and CBC take whole blocks (data.size() % 16 == 0); CBC's IV is
// zero. CTR starts at the IV given (16 bytes).
std::string EcbEncrypt(std::string_view key, std::string_view data);
std::string EcbDecrypt(std::string_view key, std::string_view data);
std::string CbcEncrypt(std::string_view key, std::string_view data);
std::string CbcDecrypt(std::string_view key, std::string_view data);
std::string Ctr(std::string_view key, std::string_view iv, std::string_view data);

std::string Sha256(std::string_view data);
std::string Pbkdf2Sha512(std::string_view password, std::string_view salt, int iterations, size_t n);

// The password key of an account of the first version (the repeated AES derivation), and its
// user hash of the lower-cased e-mail address (8 bytes).
std::string PasswordKeyV1(std::string_view password);
std::string UserHashV1(std::string_view password_key, std::string_view email);
// The second version: PBKDF2-HMAC-SHA512 over the password and the account's salt; the first 16
// bytes are the password key, the last 16 the user hash.
std::string DeriveV2(std::string_view password, std::string_view salt);

// A multi-precision integer: 2-byte big-endian bit length, then the magnitude's bytes.
std::string Mpi(std::string_view magnitude);

// An RSA key in the service's records: privk is p, q, d, u as MPIs (u = p⁻¹ mod q, so that the
// client's CRT step x = xp + p·((xq − xp)·u mod q) holds), pubk is n, e as MPIs.
struct RsaKey {
  std::string n, e, d, p, q, u;  // big-endian magnitudes
  std::string PrivK() const;     // the four MPIs, not yet padded or encrypted
  std::string PubK() const;
};
std::optional<RsaKey> NewRsaKey(int bits);
// m^e mod n for a message given as big-endian bytes (m < n).
std::string RsaEncryptRaw(const RsaKey& key, std::string_view m);

// Node keys. A file key is 32 bytes: k[0..15] XOR k[16..31] is the AES key, k[16..23] the CTR
// nonce, k[24..31] the meta-MAC. A folder key is its 16-byte AES key.
std::string FileAesKey(std::string_view file_key);
// Attributes: "MEGA" + JSON, zero padded to 16, AES-CBC under the node's AES key.
std::string EncryptAttributes(std::string_view aes_key, std::string_view json);
// The JSON text, or nothing when the block does not start with "MEGA{".
std::optional<std::string> DecryptAttributes(std::string_view aes_key, std::string_view data);

// The standard chunk layout of a file: 128 KiB, 256 KiB, … 1 MiB, then 1 MiB each; the last chunk
// takes the rest. Entries are {offset, size}. An empty file has no chunks.
std::vector<std::pair<int64_t, int64_t>> ChunkLayout(int64_t size);

// Encrypts (or decrypts: CTR is its own inverse) a whole file's bytes with a file key.
std::string CryptFile(std::string_view file_key, std::string_view data);
// The meta-MAC (8 bytes) of a file's plain bytes under its file key, over the standard layout.
std::string MetaMac(std::string_view file_key, std::string_view plain);

}  // namespace zorvex::megastandin::crypto

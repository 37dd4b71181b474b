/*
 * Draws random values from two sources: OpenSSL's generator, wrapped as a reader, and one
 * mutex-guarded Mersenne Twister that is seeded from that reader on first use. Intn and Float64
 * lock the shared engine for each draw, and String builds its text from Intn calls. Password stays
 * off the engine: it fills a byte buffer from a reader, encodes it as URL-safe base64 and wipes
 * the buffer.
 */
#include "lib/random/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <mutex>
#include <random>
#include <string_view>

namespace zorvex::random {
namespace {

class OpenSSLReader : public io::Reader {
 public:
  io::IoResult Read(std::span<std::byte> p) override {
    size_t done = 0;
    while (done < p.size()) {
      // RAND_bytes takes its length as an int, so a larger span is filled in pieces of at most
      // INT_MAX bytes. An empty span skips the loop and succeeds with 0 bytes.
      int chunk = static_cast<int>(std::min<size_t>(p.size() - done, INT_MAX));
      if (RAND_bytes(reinterpret_cast<unsigned char*>(p.data() + done), chunk) != 1) {
        unsigned long code = ERR_get_error();
        char buf[256];
        ERR_error_string_n(code, buf, sizeof(buf));
        // Never hand out part of a buffer that might be predictable.
        std::fill(p.begin(), p.end(), std::byte{0});
        return {0, errors::New(code ? std::string(buf) : std::string("random generator failed"))};
      }
      done += static_cast<size_t>(chunk);
    }
    return {p.size(), Error()};
  }
};

struct Prng {
  std::mutex mu;
  std::mt19937_64 engine;
  Prng() {
    std::array<uint32_t, 8> seed{};
    auto bytes = std::as_writable_bytes(std::span(seed));
    // A failed Read leaves the seed all zero, so each of the eight words is then drawn from
    // random_device instead.
    if (SecureReader().Read(bytes).err) {
      std::random_device rd;
      for (auto& s : seed) s = rd();
    }
    std::seed_seq seq(seed.begin(), seed.end());
    engine.seed(seq);
  }
};

Prng& ThePrng() {
  // Initialised once even when threads race here, and never deleted, so it can still be used while
  // other statics are destroyed at exit.
  static Prng* p = new Prng();
  return *p;
}

uint64_t NextU64() {
  Prng& p = ThePrng();
  std::lock_guard<std::mutex> l(p.mu);
  return p.engine();
}

std::string EncodeRawURLBase64(std::span<const std::byte> in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact unpadded length: 2 bytes give (8 + 2) / 3 = 3 characters, 4 bytes give 18 / 3 = 6.
  out.reserve((in.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (std::to_integer<uint32_t>(in[i]) << 16) | (std::to_integer<uint32_t>(in[i + 1]) << 8) |
                 std::to_integer<uint32_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    // The one or two bytes left over sit at the top of the 24-bit group with zeros below, giving
    // two or three characters.
    uint32_t v = std::to_integer<uint32_t>(in[i]) << 16;
    if (rest == 2) v |= std::to_integer<uint32_t>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

}  // namespace

io::Reader& SecureReader() {
  static OpenSSLReader* r = new OpenSSLReader();
  return *r;
}

int64_t Intn(int64_t n) {
  if (n <= 0) return 0;
  Prng& p = ThePrng();
  std::lock_guard<std::mutex> l(p.mu);
  // The distribution includes both of its bounds, hence n - 1.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(p.engine);
}

double Float64() {
  // 53 random bits scaled into [0, 1): never 1.0, unlike some distribution implementations.
  return static_cast<double>(NextU64() >> 11) * 0x1.0p-53;
}

std::string String(int n) {
  static constexpr std::string_view kConsonants = "bcdfghjklmnpqrstvwxyz";
  static constexpr std::string_view kVowels = "aeiou";
  static constexpr std::string_view kDigits = "0123456789";
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    int pos = i % 8;
    std::string_view alphabet = pos == 7 ? kDigits : (pos % 2 == 0 ? kConsonants : kVowels);
    out += alphabet[static_cast<size_t>(Intn(static_cast<int64_t>(alphabet.size())))];
  }
  return out;
}

Result<std::string> Password(int bits) { return Password(bits, SecureReader()); }

Result<std::string> Password(int bits, io::Reader& source) {
  if (bits <= 0) return std::string();
  // Rounds up without computing bits + 7, which could overflow an int: 9 bits give 1 + 1 = 2
  // bytes.
  size_t count = static_cast<size_t>(bits) / 8 + (bits % 8 != 0 ? 1 : 0);
  std::vector<std::byte> buf(count);
  io::IoResult r = io::ReadFull(source, buf);
  // An early end of the stream passes through here, so that the count check below can report how
  // many bytes came.
  if (r.err && !(r.err == io::ErrEOF() || r.err == io::ErrUnexpectedEOF())) {
    return errors::Wrap(r.err, "password read failed");
  }
  if (r.n != count) return Errorf("password short read: %d", r.n);
  std::string out = EncodeRawURLBase64(buf);
  // A plain memset just before the buffer is freed could be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(buf.data(), buf.size());
  return out;
}

}  // namespace zorvex::random

// One stream's chunk crypto of the Mega client against OpenSSL's own AES-128-CBC speed on one core:
//   - SIZE_MB (default 1024) MiB cut into the client's chunk layout, each chunk MACed (the serial
//     CBC-MAC of the plain bytes) and encrypted (AES-128-CTR) piece by piece in 64 KiB pieces, as an
//     upload's task does (crypto::ChunkCrypto); beside it the MAC and the cipher apart through
//     OpenSSL (ChunkMac, ChunkCipher); the best of ROUNDS (default 3) counts;
//   - `openssl speed -evp aes-128-cbc` on 1 MiB blocks, the bound of the serial MAC.
// Prints the rates in MiB/s and their ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/mega/api/crypto.h"

using namespace zorvex::backend::mega::api;

namespace {

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

// `openssl speed`'s figure for 1 MiB blocks, in MiB/s; 0 when it could not be read.
double opensslSpeed() {
  FILE* p = popen("openssl speed -evp aes-128-cbc -bytes 1048576 -seconds 3 2>/dev/null", "r");
  if (!p) return 0;
  char line[512];
  double kbps = 0;
  while (fgets(line, sizeof line, p)) {
    std::string l = line;
    if (l.rfind("AES-128-CBC", 0) != 0 && l.rfind("aes-128-cbc", 0) != 0) continue;
    const size_t k = l.rfind('k');
    const size_t sp = l.rfind(' ', k);
    if (k != std::string::npos && sp != std::string::npos) kbps = std::atof(l.substr(sp + 1, k - sp - 1).c_str());
  }
  pclose(p);
  return kbps * 1000 / (1024.0 * 1024.0);
}

}  // namespace

int main() {
  const int64_t size = int64_t(envInt("SIZE_MB", 1024)) << 20;
  const int rounds = envInt("ROUNDS", 3);
  const std::string aes = crypto::RandomBytes(16).value(), nonce = crypto::RandomBytes(8).value();
  std::string chunk(1 << 20, '\x5a');
  // MiB/s of a pass over the file's chunks, the best of the rounds.
  auto rate = [&](auto&& one_chunk) {
    double best = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto start = std::chrono::steady_clock::now();
      int64_t off = 0;
      for (int64_t n : crypto::ChunkSizes(size)) {
        if (!one_chunk(off, n)) return -1.0;
        off += n;
      }
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      best = std::max(best, (size / (1024.0 * 1024.0)) / s);
    }
    return best;
  };
  // What a transfer does: MAC and counter mode over each piece, in the pieces it uses.
  const double best = rate([&](int64_t off, int64_t n) {
    crypto::ChunkCrypto c(aes, nonce, off);
    for (int64_t at = 0; at < n; at += 64 * 1024) {
      if (c.Seal(chunk.data() + at, static_cast<size_t>(std::min<int64_t>(64 * 1024, n - at)))) return false;
    }
    return c.Final().ok();
  });
  // The MAC and the cipher apart, through OpenSSL.
  const double apart = rate([&](int64_t off, int64_t n) {
    crypto::ChunkMac mac(aes, nonce);
    if (mac.Update(chunk.data(), n) || !mac.Final().ok()) return false;
    crypto::ChunkCipher c(aes, nonce, off);
    return !c.Apply(chunk.data(), n);
  });
  if (best < 0 || apart < 0) return 1;
  const double ref = opensslSpeed();
  std::printf("chunk crypto (ChunkCrypto, as a transfer runs it), one stream: %.0f MiB/s\n", best);
  std::printf("chunk crypto, MAC and CTR apart (OpenSSL): %.0f MiB/s\n", apart);
  std::printf("openssl speed -evp aes-128-cbc (1 MiB blocks): %.0f MiB/s\n", ref);
  if (ref > 0) std::printf("ratio: %.2f (apart: %.2f)\n", best / ref, apart / ref);
  return 0;
}

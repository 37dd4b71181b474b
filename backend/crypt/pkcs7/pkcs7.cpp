/*
 * Pads data to a multiple of n and strips that padding again; both directions first run
 * CheckMultiple, whose upper bound of 255 lets the pad length k, at most n, fit in the single byte
 * that stores it.
 */
#include "backend/crypt/pkcs7/pkcs7.h"

#include "lib/stdlog/stdlog.h"

namespace zorvex::backend::crypt::pkcs7 {
namespace {

void CheckMultiple(int n) {
  if (n < 2 || n > 255) stdlog::FatalLine("bad multiple");
}

Error PaddingError(const char* what) {
  return errors::New(std::string("Bad PKCS#7 padding - ") + what);
}

}  // namespace

std::vector<std::byte> Pad(int n, std::span<const std::byte> data) {
  CheckMultiple(n);
  // The result is 1 to n and never 0: with n = 8, 5 bytes give k = 3 and 16 bytes give k = 8.
  const size_t k = static_cast<size_t>(n) - data.size() % static_cast<size_t>(n);
  std::vector<std::byte> out;
  out.reserve(data.size() + k);
  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), k, static_cast<std::byte>(k));
  return out;
}

Result<std::span<const std::byte>> Unpad(int n, std::span<const std::byte> data) {
  CheckMultiple(n);
  if (data.empty()) return PaddingError("not padded");
  if (data.size() % static_cast<size_t>(n) != 0) return PaddingError("not a multiple of blocksize");
  const size_t k = static_cast<size_t>(data.back());
  if (k > static_cast<size_t>(n)) return PaddingError("too long");
  if (k == 0) return PaddingError("too short");
  // Here k is at most n and the size is a nonzero multiple of n, so the subtraction cannot wrap.
  for (size_t i = data.size() - k; i < data.size(); i++) {
    if (static_cast<size_t>(data[i]) != k) return PaddingError("not all the same");
  }
  return data.first(data.size() - k);
}

}  // namespace zorvex::backend::crypt::pkcs7

#include "lib/dbhash/dbhash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace zorvex::dbhash {
namespace {

// SHA-256 cannot fail short of memory exhaustion or a broken library; there is no sensible way
// to go on with a wrong digest, so stop.
[[noreturn]] void HashFault() {
  std::fputs("hash function returned error\n", stderr);
  std::abort();
}

const EVP_MD* Sha256() {
  static const EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (m == nullptr) {
      HashFault();
    }
    return m;
  }();
  return md;
}

EVP_MD_CTX* NewSha256() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, Sha256(), nullptr) != 1) {
    HashFault();
  }
  return ctx;
}

EVP_MD_CTX* CopyOf(const EVP_MD_CTX* in) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_MD_CTX_copy_ex(ctx, in) != 1) {
    HashFault();
  }
  return ctx;
}

void Update(EVP_MD_CTX* ctx, const void* p, size_t n) {
  if (EVP_DigestUpdate(ctx, p, n) != 1) {
    HashFault();
  }
}

// Ends ctx's stream into out (kSize bytes).
void Final(EVP_MD_CTX* ctx, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx, out, &len) != 1 || len != kSize) {
    HashFault();
  }
}

// Appends the digest of the block in block (which ends) to total and restarts block.
void FinishBlock(EVP_MD_CTX* block, EVP_MD_CTX* total) {
  unsigned char sum[kSize];
  Final(block, sum);
  Update(total, sum, sizeof sum);
  if (EVP_DigestInit_ex(block, Sha256(), nullptr) != 1) {
    HashFault();
  }
}

}  // namespace

digest::digest() : blockHash_(NewSha256()), totalHash_(NewSha256()) {}

digest::~digest() {
  EVP_MD_CTX_free(blockHash_);
  EVP_MD_CTX_free(totalHash_);
}

digest::digest(const digest& other)
    : n_(other.n_), blockHash_(CopyOf(other.blockHash_)), totalHash_(CopyOf(other.totalHash_)) {}

digest& digest::operator=(const digest& other) {
  if (this != &other) {
    digest copy(other);
    *this = std::move(copy);
  }
  return *this;
}

digest::digest(digest&& other) noexcept
    : n_(std::exchange(other.n_, 0)),
      blockHash_(std::exchange(other.blockHash_, nullptr)),
      totalHash_(std::exchange(other.totalHash_, nullptr)) {}

digest& digest::operator=(digest&& other) noexcept {
  std::swap(n_, other.n_);
  std::swap(blockHash_, other.blockHash_);
  std::swap(totalHash_, other.totalHash_);
  return *this;
}

io::IoResult digest::Write(std::span<const std::byte> p) {
  const size_t total = p.size();
  while (!p.empty()) {
    const size_t take = static_cast<size_t>(std::min<int64_t>(kChunkSize - n_, static_cast<int64_t>(p.size())));
    Update(blockHash_, p.data(), take);
    n_ += static_cast<int64_t>(take);
    p = p.subspan(take);
    if (n_ == kChunkSize) {
      FinishBlock(blockHash_, totalHash_);
      n_ = 0;
    }
  }
  return {total, Error()};
}

std::vector<std::byte> digest::Sum(std::vector<std::byte> prefix) const {
  // Finishing the partial block and the total ends both SHA-256 streams, so do it on copies and
  // leave this hasher able to take more data.
  EVP_MD_CTX* total = CopyOf(totalHash_);
  if (n_ > 0) {
    EVP_MD_CTX* block = CopyOf(blockHash_);
    FinishBlock(block, total);
    EVP_MD_CTX_free(block);
  }
  unsigned char sum[kSize];
  Final(total, sum);
  EVP_MD_CTX_free(total);
  for (unsigned char b : sum) {
    prefix.push_back(static_cast<std::byte>(b));
  }
  return prefix;
}

void digest::Reset() {
  n_ = 0;
  if (blockHash_ == nullptr) {
    blockHash_ = NewSha256();
  } else if (EVP_DigestInit_ex(blockHash_, Sha256(), nullptr) != 1) {
    HashFault();
  }
  if (totalHash_ == nullptr) {
    totalHash_ = NewSha256();
  } else if (EVP_DigestInit_ex(totalHash_, Sha256(), nullptr) != 1) {
    HashFault();
  }
}

digest New() { return digest(); }

}  // namespace zorvex::dbhash

#pragma once
// What the cloud backends' benches share: a clock, the curl write callbacks of the peer runs, and
// a reader of a fixed byte pattern made on the fly (no memory for the whole size).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::bench {

// Seconds on the steady clock.
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// curl write callbacks: drop the body, or append it to the std::string given as user data.
inline size_t discard(char*, size_t n, size_t m, void*) { return n * m; }
inline size_t collect(char* b, size_t n, size_t m, void* u) {
  static_cast<std::string*>(u)->append(b, n * m);
  return n * m;
}

// n bytes of a fixed pattern.
class Pattern final : public io::Reader {
 public:
  explicit Pattern(int64_t n) : left_(n) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (left_ == 0) return {0, io::ErrEOF()};
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(p.size())));
    for (size_t i = 0; i < k; i++) p[i] = std::byte(static_cast<unsigned char>((pos_ + i) * 131));
    pos_ += k;
    left_ -= static_cast<int64_t>(k);
    return {k, Error()};
  }

 private:
  int64_t left_;
  uint64_t pos_ = 0;
};

}  // namespace zorvex::bench

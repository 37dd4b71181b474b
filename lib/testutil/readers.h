#pragma once
// A source for tests that breaks mid-stream: some good bytes, then an error instead of an end.
#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::testutil {

// Gives `good`, then fails with `err` on this and every later read (never an end of stream). An
// empty `good` fails at once. The count form gives that many bytes of 'x'.
class FailingReader final : public io::Reader {
 public:
  explicit FailingReader(std::string good, Error err = errors::New("injected read failure"))
      : good_(std::move(good)), err_(std::move(err)) {}
  explicit FailingReader(size_t good, Error err = errors::New("injected read failure"))
      : FailingReader(std::string(good, 'x'), std::move(err)) {}

  io::IoResult Read(std::span<std::byte> p) override {
    if (pos_ >= good_.size()) return {0, err_};
    const size_t n = std::min(p.size(), good_.size() - pos_);
    std::copy_n(reinterpret_cast<const std::byte*>(good_.data()) + pos_, n, p.data());
    pos_ += n;
    return {n, Error()};
  }

 private:
  std::string good_;
  Error err_;
  size_t pos_ = 0;
};

}  // namespace zorvex::testutil

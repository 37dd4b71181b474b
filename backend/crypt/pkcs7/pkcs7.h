#pragma once
// PKCS#7 padding of data to a whole number of blocks, as used for encrypted file names.
//
// Thread-safety: pure functions.
#include <cstddef>
#include <span>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::backend::crypt::pkcs7 {

// data followed by k = n - (data.size() mod n) bytes of value k: 1 to n bytes, so data that is
// already aligned gains a whole block. n must lie in 2..255; any other n is a programming error
// that ends the program with "bad multiple".
std::vector<std::byte> Pad(int n, std::span<const std::byte> data);

// data without its padding. Errors, tested in this order: "Bad PKCS#7 padding - not padded" (no
// data), "Bad PKCS#7 padding - not a multiple of blocksize", "Bad PKCS#7 padding - too long" (the
// last byte is above n), "Bad PKCS#7 padding - too short" (the last byte is 0), "Bad PKCS#7 padding -
// not all the same". n as for Pad. The result is a view into data.
Result<std::span<const std::byte>> Unpad(int n, std::span<const std::byte> data);

}  // namespace zorvex::backend::crypt::pkcs7

#pragma once
// Random names, random passwords, and the two random sources the program shares.
//
// The secure source is the system's cryptographically secure generator (OpenSSL's DRBG, seeded from
// the kernel): use it for anything an attacker must not guess (initialisation vectors, passwords,
// OAuth state). The pseudo-random generator is process-wide, seeded once from the secure source on
// first use, and is meant for jitter and throw-away names only.
//
// Thread-safety: every function may be called from any thread at once.
#include <cstdint>
#include <span>
#include <string>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::random {

// The system's cryptographically secure random source as a reader that never ends. A Read fills the
// whole span or fails (with the generator's error text) without filling any of it. The object lives
// for the whole process and may be shared between threads.
io::Reader& SecureReader();

// A uniformly drawn integer in [0, n) from the process-wide pseudo-random generator; 0 when n <= 0.
int64_t Intn(int64_t n);
// A uniformly drawn number in [0, 1) from the process-wide pseudo-random generator.
double Float64();

// A pronounceable random text of n characters (none for n <= 0): position i takes a consonant of
// "bcdfghjklmnpqrstvwxyz" when i mod 8 is 0, 2, 4 or 6, a vowel of "aeiou" when it is 1, 3 or 5,
// and a digit when it is 7. Not secret: it comes from the pseudo-random generator.
std::string String(int n);

// A random password of at least `bits` bits of strength: ceil(bits / 8) bytes from the secure
// source, as unpadded URL-safe base64 (RFC 4648 "-" and "_"). 0 or fewer bits give the empty text.
// Errors: "password read failed: <cause>" when the source fails, "password short read: N" when it
// ends after N bytes.
Result<std::string> Password(int bits);
// The same, reading from `source` instead of the secure source.
Result<std::string> Password(int bits, io::Reader& source);

}  // namespace zorvex::random

#pragma once
// Pieces of the b2 backend apart from the remote, so that tests reach them directly.
//
// Thread-safety: urlEncode is pure; a HashAppendingReader is read by one task; the test setters
// may be called at any time.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <openssl/evp.h>

#include "fs/types.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/readers/async_writer.h"

namespace zorvex::backend::b2::internal {

// Percent-encodes every byte outside the URL-safe set (letters, digits and ._-/~!$'()*;=:@) as
// "%XX" with upper-case hex digits: "a b/ü" → "a%20b/%C3%BC".
std::string urlEncode(std::string_view in);

// Decimal milliseconds since the epoch, truncated toward zero.
std::string timeString(Time t);

// SHA-1 of what is written to it.
class Sha1Writer final : public io::Writer {
 public:
  Sha1Writer();
  ~Sha1Writer() override;
  Sha1Writer(const Sha1Writer&) = delete;
  Sha1Writer& operator=(const Sha1Writer&) = delete;
  io::IoResult Write(std::span<const std::byte> p) override;
  // The 40 lower-case hex digits of the digest of everything written. The first call ends the
  // digest: later calls give the same, and later writes fail.
  const std::string& HexSum();

 private:
  EVP_MD_CTX* md_;
  std::string hex_;
};

// Passes the input through while hashing it with SHA-1; when the input ends, the end is held back
// and the 40 lower-case hex digits of the digest follow, then the end. The input is not owned.
// The digest is computed beside the reads, on an executor task (readers::AsyncWriter), so the
// request body is not held up by it; the end waits for it to catch up.
class HashAppendingReader final : public io::Reader {
 public:
  explicit HashAppendingReader(io::Reader& in);
  ~HashAppendingReader() override;
  HashAppendingReader(const HashAppendingReader&) = delete;
  HashAppendingReader& operator=(const HashAppendingReader&) = delete;
  io::IoResult Read(std::span<std::byte> p) override;
  // The bytes added after the input: twice the digest's size.
  static constexpr int64_t AdditionalLength() { return 40; }
  // The hex digest once the input has ended, else empty.
  const std::string& HexSum() const { return hex_; }

 private:
  io::Reader& in_;
  Sha1Writer sha1_;
  readers::AsyncWriter hashing_;  // after sha1_: closed before it goes
  std::string hex_;
  size_t sent_ = 0;
};

// The clock CleanUp judges unfinished uploads by (nullptr: the real one).
void SetNowForTest(std::function<Time()> now);
Time Now();

// The most parts a large file may have (the service's 10000); tests lower it, 0 restores it.
void SetMaxPartsForTest(int64_t n);

// The upload blocks of a b2 remote now free in its pool (its --transfers when none is in use).
size_t FreeUploadBlocks(fs::Fs& f);

}  // namespace zorvex::backend::b2::internal

#pragma once
// DigestingReader: a stream that digests the bytes read through it on their way to its reader.
//
// A writer asked to digest what it stores (the local disk with a HashesOption) may take the
// stream's digests instead of hashing every byte a second time, when the stream digests the kinds
// it needs and its digests cover exactly the bytes the writer read (every byte from the start).
//
// Thread-safety: read by one task; StreamDigests comes from that task after its last read.
#include <cstdint>
#include <map>
#include <string>

#include "fs/hash/hash.h"
#include "lib/errors/errors.h"

namespace zorvex::hash {

class DigestingReader {
 public:
  struct Digests {
    std::map<Type, std::string> sums;  // lower-case hex, by kind
    int64_t size = 0;                  // bytes digested
    Error err;                         // the digesting failed: no sums
  };
  virtual ~DigestingReader() = default;
  // The kinds digested.
  virtual Set DigestTypes() const = 0;
  // Waits until every byte read so far is digested; the digests and the count of bytes they cover.
  // Later calls give the same.
  virtual Digests StreamDigests() = 0;
};

}  // namespace zorvex::hash

#pragma once
// FileNameDecrypter: the optional interface of a remote that stores its files under encrypted
// names (crypt).
//
// A remote below such a remote sees only the encrypted names; one that must match them against
// the plain names users see (the cache remote, against what a media server reports as playing)
// finds its wrapper's decryption through dynamic_cast. It has no Features field.
//
// Thread-safety: DecryptFileName may be called from many tasks at once.
#include <string>

#include "lib/errors/errors.h"

namespace zorvex::fs {

class FileNameDecrypter {
 public:
  virtual ~FileNameDecrypter() = default;
  // The plain path of remote, an encrypted path relative to this remote's root; the cipher's
  // error when it does not decrypt.
  virtual Result<std::string> DecryptFileName(const std::string& remote) const = 0;
};

}  // namespace zorvex::fs

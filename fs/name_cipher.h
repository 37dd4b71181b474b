#pragma once
// FileNameCipher: the optional interface of a remote that stores its files under encrypted names
// (crypt).
//
// A remote below such a remote sees only the encrypted names; one that must match them against
// the plain names users see (the cache remote: its remote-control calls take either form, its
// change log and its media-server connector name the plain one) finds its wrapper's cipher
// through dynamic_cast. It has no Features field.
//
// Thread-safety: both calls may be made from many tasks at once.
#include <string>

#include "lib/errors/errors.h"

namespace zorvex::fs {

class FileNameCipher {
 public:
  virtual ~FileNameCipher() = default;
  // The stored (encrypted) path of remote, a plain path relative to this remote's root.
  virtual Result<std::string> EncryptFileName(const std::string& remote) const = 0;
  // The plain path of remote, an encrypted path relative to this remote's root; the cipher's
  // error when it does not decrypt.
  virtual Result<std::string> DecryptFileName(const std::string& remote) const = 0;
};

}  // namespace zorvex::fs

#pragma once
// Underlying: the optional interface of a remote that keeps its files in other remotes.
//
// A union keeps its files in its members, a crypt remote in the remote it wraps. Such a remote
// names those remotes, so that the checks for overlapping remotes (operations::Overlapping) see
// through it: a sync from a directory into a union over that directory must be refused like a
// sync into the directory itself. Found with dynamic_cast; it has no Features field.
//
// Thread-safety: UnderlyingRemotes may be called from many tasks at once.
#include <vector>

#include "fs/types.h"

namespace zorvex::fs {

class Underlying {
 public:
  virtual ~Underlying() = default;
  // The remotes this one reads and writes its files in, rooted where it does (a union's members
  // at the union's root, a crypt remote's wrapped remote at the encrypted root). They may be
  // wrappers themselves.
  virtual std::vector<FsPtr> UnderlyingRemotes() = 0;
};

}  // namespace zorvex::fs

#pragma once
// Fsyncer: the optional interface of an object whose written content the storage may hold back
// (a local disk), so that it can be made durable at the moments that need it.

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::fs {

// Makes the object's content durable: after success the content survives a crash. Called before
// the only other copy of the data is deleted, as a move does once it has copied.
class Fsyncer {
 public:
  virtual ~Fsyncer() = default;
  virtual Error Fsync(const Context& ctx) = 0;
};

}  // namespace zorvex::fs

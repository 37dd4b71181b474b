/*
 * Maps and unmaps anonymous memory through the system calls, turning a failure into a wrapped
 * errno; the span carries the length munmap needs, so no other record of a mapping is kept.
 */
#include "lib/mmap/mmap.h"

#include <sys/mman.h>

#include <cerrno>

namespace zorvex::mmap {

Result<std::span<std::byte>> Alloc(size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) {
    return errors::Wrap(errors::Errno(errno), "mmap: failed to allocate memory for buffer");
  }
  return std::span<std::byte>(static_cast<std::byte*>(p), size);
}

Error Free(std::span<std::byte> buf) {
  if (::munmap(buf.data(), buf.size()) != 0) {
    return errors::Wrap(errors::Errno(errno), "mmap: failed to unmap memory");
  }
  return Error();
}

}  // namespace zorvex::mmap

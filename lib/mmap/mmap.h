#pragma once
// Buffers taken straight from the operating system as private anonymous memory mappings. They
// live outside the heap, start zeroed, and go back to the system as soon as they are freed, so a
// process that stops using them does not keep the memory.
//
// Thread-safety: both functions may be called from any thread.
#include <cstddef>
#include <span>

#include "lib/errors/errors.h"

namespace zorvex::mmap {

// A readable and writable mapping of size bytes (rounded up to whole pages by the system; the
// span covers exactly size bytes). Failure: "mmap: failed to allocate memory for buffer: " and the
// system error (a size of 0 fails too).
Result<std::span<std::byte>> Alloc(size_t size);

// Removes a mapping made by Alloc. The buffer must be the whole span Alloc returned, freed
// exactly once and not used afterwards. Failure: "mmap: failed to unmap memory: " and the system
// error.
Error Free(std::span<std::byte> buf);

}  // namespace zorvex::mmap

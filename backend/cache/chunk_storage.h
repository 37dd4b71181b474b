#pragma once
// ChunkStorage: where a cached file's chunks are kept, on disk (Persistent) or in memory
// (Memory). A chunk is the data of a file at one offset; its key is the file's store path and the
// offset.
//
// Thread-safety: implementations may be called from several tasks at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::backend::cache {

class Object;

// The bytes of one chunk, shared without copying.
using ChunkData = std::shared_ptr<const std::vector<std::byte>>;

// An empty buffer with room for capacity bytes, for the bytes of one chunk. Buffers of chunks
// nobody holds any more go back to a small process-wide pool (at most 16 buffers and 128 MiB) and
// are handed out again, so reading a file chunk by chunk does not map and unmap fresh memory for
// every chunk. Safe to call from several tasks at once.
std::shared_ptr<std::vector<std::byte>> NewChunkBuffer(size_t capacity);

class ChunkStorage {
 public:
  virtual ~ChunkStorage() = default;
  virtual bool HasChunk(const Object& obj, int64_t offset) = 0;
  virtual Result<ChunkData> GetChunk(const Object& obj, int64_t offset) = 0;
  // fp: the store path of the chunk's file (its Object's Dir joined with Name).
  virtual Error AddChunk(const std::string& fp, ChunkData data, int64_t offset) = 0;
  virtual void CleanChunksByAge(std::chrono::nanoseconds age) = 0;
  virtual void CleanChunksByNeed(int64_t offset) = 0;
  virtual void CleanChunksBySize(int64_t max_size) = 0;
};

}  // namespace zorvex::backend::cache

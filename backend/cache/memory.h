#pragma once
// Memory: recently read chunks of one open file, kept in memory for its read handle.
//
// Keys are the file's store path, "-" and the decimal offset (a/b.bin-10485760). Chunks are kept
// as the shared byte blocks they were read into; nothing is copied on the way in or out.
//
// Thread-safety: every operation may be called from several tasks at once; a cleaning runs over a
// copy of the entries, so chunks added meanwhile stay.
#include <chrono>
#include <memory>
#include <string>

#include "backend/cache/chunk_storage.h"
#include "lib/ttlmap/ttlmap.h"

namespace zorvex::backend::cache {

class Memory : public ChunkStorage {
 public:
  // default_expiry: how long a chunk stays; zero or below: for ever.
  explicit Memory(std::chrono::nanoseconds default_expiry);

  // Replaces the map with a new, empty one of that default expiry. Always succeeds.
  Error Connect(std::chrono::nanoseconds default_expiry);

  bool HasChunk(const Object& obj, int64_t offset) override;
  // "couldn't get cached object data at offset %v" when there is none.
  Result<ChunkData> GetChunk(const Object& obj, int64_t offset) override;
  Error AddChunk(const std::string& fp, ChunkData data, int64_t offset) override;
  // As AddChunk; the duration is not used.
  Error AddChunkAhead(const std::string& fp, ChunkData data, int64_t offset, std::chrono::nanoseconds);
  // Drops the expired chunks; the age is not used.
  void CleanChunksByAge(std::chrono::nanoseconds) override;
  // Drops every chunk below offset, whatever file it belongs to.
  void CleanChunksByNeed(int64_t offset) override;
  void CleanChunksBySize(int64_t) override {}

  // The map in use (tests look into it).
  std::shared_ptr<ttlmap::Map<ChunkData>> Map() const;

 private:

  mutable std::mutex mu_;  // guards db_ (the map itself has its own lock)
  std::shared_ptr<ttlmap::Map<ChunkData>> db_;
};

// NewMemory: a store whose chunks expire after default_expiry (-1: never).
std::shared_ptr<Memory> NewMemory(std::chrono::nanoseconds default_expiry);

}  // namespace zorvex::backend::cache

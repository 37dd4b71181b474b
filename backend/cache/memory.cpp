/*
 * Stores chunks in an expiring map keyed by path and offset, and recycles the byte buffers that
 * chunks are read into. A buffer from NewChunkBuffer goes back to a process-wide pool when its
 * last shared owner lets go, on whatever thread that happens. The chunk operations first take the
 * map pointer through Map() and then work without mu_, so Connect can swap in an empty map while
 * calls under way finish on the old one.
 */
#include "backend/cache/memory.h"

#include <charconv>
#include <mutex>
#include <vector>

#include "backend/cache/object.h"
#include "fs/log.h"

namespace zorvex::backend::cache {

namespace {

// CleanChunksByNeed splits at the last dash, so the path may hold dashes itself: "no-number-x" at
// 0 becomes "no-number-x-0".
std::string ChunkKey(const std::string& fp, int64_t offset) { return fp + "-" + std::to_string(offset); }

std::shared_ptr<ttlmap::Map<ChunkData>> MakeMap(std::chrono::nanoseconds default_expiry) {
  return std::make_shared<ttlmap::Map<ChunkData>>(ttlmap::Options{.default_expiry = default_expiry});
}

// bytes is the sum of the capacities in free; mu guards both, and they must change together.
struct BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<std::vector<std::byte>>> free;
  size_t bytes = 0;
};

BufferPool& Pool() {
  static BufferPool* p = new BufferPool;  // never destroyed: chunks may outlive main
  return *p;
}

constexpr size_t kPoolBuffers = 16;
// Both limits cover idle buffers, not those in use. Above 8 MiB a buffer the byte limit bites
// first: at 10 MiB each, 12 fit (120 MiB) and a 13th is freed.
constexpr size_t kPoolBytes = size_t{128} << 20;

}  // namespace

// Returns an empty vector with room for at least capacity bytes; callers must size it themselves.
std::shared_ptr<std::vector<std::byte>> NewChunkBuffer(size_t capacity) {
  std::unique_ptr<std::vector<std::byte>> v;
  {
    BufferPool& p = Pool();
    std::lock_guard lock(p.mu);
    // Takes the first fit from the newest end. Testing before decrementing keeps the unsigned
    // index valid when the pool is empty.
    for (size_t i = p.free.size(); i-- > 0;) {
      if (p.free[i]->capacity() >= capacity) {
        v = std::move(p.free[i]);
        p.free.erase(p.free.begin() + static_cast<ptrdiff_t>(i));
        // Read through v, because the slot in free is already moved from and erased.
        p.bytes -= v->capacity();
        break;
      }
    }
  }
  if (!v) {
    v = std::make_unique<std::vector<std::byte>>();
    v->reserve(capacity);
  }
  v->clear();
  return std::shared_ptr<std::vector<std::byte>>(v.release(), [](std::vector<std::byte>* raw) {
    std::unique_ptr<std::vector<std::byte>> u(raw);
    BufferPool& p = Pool();
    std::lock_guard lock(p.mu);
    // When the pool is full, u frees the buffer on return. u is declared before lock, so the
    // memory is released after the mutex.
    if (p.free.size() < kPoolBuffers && p.bytes + u->capacity() <= kPoolBytes) {
      p.bytes += u->capacity();
      p.free.push_back(std::move(u));
    }
  });
}

Memory::Memory(std::chrono::nanoseconds default_expiry) : db_(MakeMap(default_expiry)) {}

std::shared_ptr<Memory> NewMemory(std::chrono::nanoseconds default_expiry) {
  return std::make_shared<Memory>(default_expiry);
}

std::shared_ptr<ttlmap::Map<ChunkData>> Memory::Map() const {
  std::lock_guard lock(mu_);
  return db_;
}

Error Memory::Connect(std::chrono::nanoseconds default_expiry) {
  auto fresh = MakeMap(default_expiry);
  std::lock_guard lock(mu_);
  db_ = std::move(fresh);
  return Error();
}

bool Memory::HasChunk(const Object& obj, int64_t offset) {
  return Map()->Get(ChunkKey(obj.StorePath(), offset)).has_value();
}

Result<ChunkData> Memory::GetChunk(const Object& obj, int64_t offset) {
  auto v = Map()->Get(ChunkKey(obj.StorePath(), offset));
  if (!v) return errors::Errorf("couldn't get cached object data at offset %v", offset);
  return *v;
}

Error Memory::AddChunk(const std::string& fp, ChunkData data, int64_t offset) {
  return AddChunkAhead(fp, std::move(data), offset, std::chrono::seconds(1));
}

Error Memory::AddChunkAhead(const std::string& fp, ChunkData data, int64_t offset, std::chrono::nanoseconds) {
  Map()->Set(ChunkKey(fp, offset), std::move(data));
  return Error();
}

void Memory::CleanChunksByAge(std::chrono::nanoseconds) { Map()->DeleteExpired(); }

void Memory::CleanChunksByNeed(int64_t offset) {
  // One map is held throughout, so deletions hit the map the entries were copied from even if
  // Connect runs meanwhile.
  auto db = Map();
  for (const auto& [key, value] : db->Items()) {
    size_t dash = key.rfind('-');
    std::string_view tail = dash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(dash + 1);
    int64_t off = 0;
    auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), off);
    // The whole tail must be a number: "12x" stops early and a value beyond int64 sets ec. Such
    // keys are logged and kept.
    if (ec != std::errc() || end != tail.data() + tail.size() || tail.empty()) {
      fs::Errorf("cache", "couldn't parse offset entry %v", key);
      continue;
    }
    if (off < offset) db->Delete(key);
  }
}

}  // namespace zorvex::backend::cache

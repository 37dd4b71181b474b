#include "backend/cache/memory.h"

#include <charconv>

#include "backend/cache/object.h"
#include "fs/log.h"

namespace zorvex::backend::cache {

namespace {

std::string ChunkKey(const std::string& fp, int64_t offset) { return fp + "-" + std::to_string(offset); }

std::shared_ptr<ttlmap::Map<ChunkData>> MakeMap(std::chrono::nanoseconds default_expiry) {
  return std::make_shared<ttlmap::Map<ChunkData>>(ttlmap::Options{.default_expiry = default_expiry});
}

}  // namespace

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
  auto db = Map();
  for (const auto& [key, value] : db->Items()) {
    size_t dash = key.rfind('-');
    std::string_view tail = dash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(dash + 1);
    int64_t off = 0;
    auto [end, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), off);
    if (ec != std::errc() || end != tail.data() + tail.size() || tail.empty()) {
      fs::Errorf("cache", "couldn't parse offset entry %v", key);
      continue;
    }
    if (off < offset) db->Delete(key);
  }
}

}  // namespace zorvex::backend::cache

#include "fs/rc/registry.h"

#include <mutex>

#include "fs/log.h"

namespace zorvex::rc {

const FieldTable<Call>& JSONFields<Call>::Table() {
  static const auto* table = new FieldTable<Call>("Call", {
      MakeField("Path", &Call::Path),
      MakeField("Title", &Call::Title),
      MakeField("AuthRequired", &Call::AuthRequired),
      MakeField("Help", &Call::Help),
  });
  return *table;
}

namespace {

// Decodes the UTF-8 sequence starting at s[i]; returns {code point, length}, {-1, 1} when invalid.
std::pair<int32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {-1, 1};
  int32_t r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  return {r, n};
}

bool IsUnicodeSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeAt(s, start);
    if (!IsUnicodeSpace(r)) break;
    start += n;
  }
  s.remove_prefix(start);
  // From the end: step back over continuation bytes to the start of the last character.
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    auto [r, n] = DecodeAt(s, i);
    if (i + n != s.size() || !IsUnicodeSpace(r)) break;
    s.remove_suffix(n);
  }
  return std::string(s);
}

void Registry::Add(Call call) {
  call.Path = TrimSlashes(call.Path);
  call.Help = TrimSpace(call.Help);
  fs::Debugf(nullptr, "Adding path %q to remote control registry", call.Path);
  auto stored = std::make_shared<const Call>(std::move(call));
  std::unique_lock lock(mu_);
  calls_[stored->Path] = std::move(stored);
}

std::shared_ptr<const Call> Registry::Get(std::string_view path) const {
  std::shared_lock lock(mu_);
  auto it = calls_.find(path);
  return it == calls_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const Call>> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<const Call>> out;
  out.reserve(calls_.size());
  // The map's order is std::string's, which compares bytes as unsigned values.
  for (const auto& [path, call] : calls_) out.push_back(call);
  return out;
}

std::unique_ptr<Registry> NewRegistry() { return std::make_unique<Registry>(); }

Registry& CallRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

void Add(Call call) { CallRegistry().Add(std::move(call)); }

}  // namespace zorvex::rc

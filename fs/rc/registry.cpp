/*
 * Stores remote-control calls by path for lookup and listing, one registry being shared by the
 * whole process. Add normalises and stores a call under the exclusive lock; Get and List share the
 * lock and hand out shared pointers.
 */
#include "fs/rc/registry.h"

#include <mutex>

#include "fs/log.h"
#include "lib/strings/strings.h"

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

// Inner slashes stay: "/a/b//" becomes "a/b", and "///" becomes empty.
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void Registry::Add(Call call) {
  call.Path = TrimSlashes(call.Path);
  call.Help = std::string(strings::TrimUnicodeSpace(call.Help));
  fs::Debugf(nullptr, "Adding path %q to remote control registry", call.Path);
  // Stored as const, so callers can read a call after the lock is released. Adding the same path
  // again replaces the entry, while holders of the old pointer keep the old call alive.
  auto stored = std::make_shared<const Call>(std::move(call));
  std::unique_lock lock(mu_);
  calls_[stored->Path] = std::move(stored);
}

// The path is looked up as given: a call added as "/a/b" is found by "a/b", not "/a/b". Null means
// no such call.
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

/*
 * Looks up settings through a stack of shared layers and passes writes on to a separate list of
 * setters, so a value written is readable again only if its setter is also among the getters.
 * Simple is the self-contained layer, guarding its map with a mutex.
 */
#include "fs/config/configmap/configmap.h"

namespace zorvex::configmap {

Map& Map::AddGetter(GetterPtr getter) {
  getters_.push_back(std::move(getter));
  return *this;
}

Map& Map::AddGetters(std::initializer_list<GetterPtr> getters) {
  for (const GetterPtr& g : getters) getters_.push_back(g);
  return *this;
}

Map& Map::AddGetters(const std::vector<GetterPtr>& getters) {
  getters_.insert(getters_.end(), getters.begin(), getters.end());
  return *this;
}

Map& Map::AddSetter(SetterPtr setter) {
  setters_.push_back(std::move(setter));
  return *this;
}

std::optional<std::string> Map::Get(const std::string& key) const {
  for (const GetterPtr& g : getters_) {
    // Null layers are tolerated in both lists and simply passed over.
    if (!g) continue;
    if (std::optional<std::string> v = g->Get(key)) return v;
  }
  return std::nullopt;
}

void Map::Set(const std::string& key, const std::string& value) {
  for (const SetterPtr& s : setters_) {
    if (s) s->Set(key, value);
  }
}

std::shared_ptr<Map> New() { return std::make_shared<Map>(); }

Simple& Simple::operator=(const Simple& other) {
  if (this == &other) return *this;
  // Copies under other's lock, which is released before this object's is taken. Holding both could
  // deadlock two threads assigning a to b and b to a.
  std::map<std::string, std::string> values = other.Values();
  std::lock_guard lock(mu_);
  values_ = std::move(values);
  return *this;
}

std::optional<std::string> Simple::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void Simple::Set(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  values_[key] = value;
}

std::map<std::string, std::string> Simple::Values() const {
  std::lock_guard lock(mu_);
  return values_;
}

}  // namespace zorvex::configmap

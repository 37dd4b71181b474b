#pragma once
// Settings as keys and text values, read through layers.
//
// A `Getter` answers a key with a value or with nothing; a `Setter` stores a value under a key; a
// `Mapper` does both. A `Map` stacks getters (the first that has a key answers) and fans writes out
// to every setter; it is what a backend's constructor and configuration step receive (the layers of
// one remote: command-line flag, environment variables, configuration file, option default).
// `Simple` is a plain map, a `Mapper` on its own, for settings that come from elsewhere.
//
//   auto m = configmap::New();
//   m->AddGetter(flags).AddGetter(file).AddSetter(file);
//   if (auto v = m->Get("chunk_size")) { ... *v ... }
//
// Ownership: a Map shares its layers (shared_ptr); a layer may sit in several maps.
// Thread-safety: a Map's lists are filled before it is handed out and only read afterwards, so Get
// and Set may be called from any thread as far as the layers allow. Simple locks its own map.
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zorvex::configmap {

class Getter {
 public:
  virtual ~Getter() = default;
  // The value under key, or nothing when this getter does not have the key. A present value may
  // be empty.
  virtual std::optional<std::string> Get(const std::string& key) const = 0;
};

class Setter {
 public:
  virtual ~Setter() = default;
  // Stores value under key. Failures are the setter's own business (logged, not returned).
  virtual void Set(const std::string& key, const std::string& value) = 0;
};

class Mapper : public Getter, public Setter {};

using GetterPtr = std::shared_ptr<const Getter>;
using SetterPtr = std::shared_ptr<Setter>;
using MapperPtr = std::shared_ptr<Mapper>;

// Getters asked in the order added; setters all called in the order added.
class Map final : public Mapper {
 public:
  // Appends a getter after the existing ones. Returns this map.
  Map& AddGetter(GetterPtr getter);
  // Appends the getters in order.
  Map& AddGetters(std::initializer_list<GetterPtr> getters);
  Map& AddGetters(const std::vector<GetterPtr>& getters);
  // Appends a setter.
  Map& AddSetter(SetterPtr setter);

  // The answer of the first getter that has the key; nothing when none has it.
  std::optional<std::string> Get(const std::string& key) const override;
  // Calls Set of every setter in order.
  void Set(const std::string& key, const std::string& value) override;

 private:
  std::vector<SetterPtr> setters_;
  std::vector<GetterPtr> getters_;
};

// A new Map with no getters and no setters.
std::shared_ptr<Map> New();

// A plain map from key to value.
class Simple final : public Mapper {
 public:
  Simple() = default;
  Simple(std::initializer_list<std::pair<const std::string, std::string>> values) : values_(values) {}
  explicit Simple(std::map<std::string, std::string> values) : values_(std::move(values)) {}
  Simple(const Simple& other) : values_(other.Values()) {}
  Simple& operator=(const Simple& other);

  std::optional<std::string> Get(const std::string& key) const override;
  void Set(const std::string& key, const std::string& value) override;
  // A copy of every key and value.
  std::map<std::string, std::string> Values() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string> values_;
};

}  // namespace zorvex::configmap

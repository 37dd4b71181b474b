#pragma once
// HTTP header sets: keys in canonical form ("Content-Type": first letter and every letter after
// "-" upper case, the rest lower case), each with one or more values in order.
// Thread-safety: a plain value.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zorvex::http {

// "content-type" → "Content-Type". Keys with characters outside the token set are returned as given.
std::string CanonicalHeaderKey(std::string_view key);

class Header {
 public:
  // Replaces every value of key by value.
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  // The first value, or empty.
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  void Del(std::string_view key);
  bool empty() const { return m_.empty(); }
  size_t size() const { return m_.size(); }
  // In key order.
  const std::map<std::string, std::vector<std::string>>& all() const { return m_; }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }
  friend bool operator==(const Header&, const Header&) = default;

 private:
  std::map<std::string, std::vector<std::string>> m_;
};

}  // namespace zorvex::http

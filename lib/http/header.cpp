/*
 * Stores and looks up HTTP headers without regard to letter case by turning each key into its
 * canonical form before it reaches the map. Set, Add, Values and Del do this themselves, and Get
 * goes through Values.
 */
#include "lib/http/header.h"

namespace zorvex::http {
namespace {

bool IsTokenChar(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
  }
  return false;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
  // One character outside the set leaves the whole key untouched, so such keys stay
  // case-sensitive.
  for (char c : key)
    if (!IsTokenChar(c)) return std::string(key);
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The letter after a dash starts a new word: in "x-amz" both "x" and "a" are raised.
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view key, std::string value) { m_[CanonicalHeaderKey(key)] = {std::move(value)}; }

void Header::Add(std::string_view key, std::string value) { m_[CanonicalHeaderKey(key)].push_back(std::move(value)); }

std::string Header::Get(std::string_view key) const {
  auto v = Values(key);
  return v && !v->empty() ? (*v)[0] : std::string();
}

// The pointer leads into the map: a later Set or Add changes what it shows, and Del of the key
// leaves it dangling.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = m_.find(CanonicalHeaderKey(key));
  return it == m_.end() ? nullptr : &it->second;
}

void Header::Del(std::string_view key) { m_.erase(CanonicalHeaderKey(key)); }

}  // namespace zorvex::http

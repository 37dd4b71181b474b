/*
 * Finds JSON members and reads fixed-width digit runs, reporting absence as a null pointer, a
 * wrong kind as an exception and bad digits as false.
 */
#include "fs/rest/jsonrec.h"

#include <stdexcept>

namespace zorvex::rest::json {

const jsonw::Json* Field(const jsonw::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

void RequireObject(const jsonw::Json& j, const char* what) {
  if (!j.is_object()) throw std::runtime_error(std::string("cannot unmarshal ") + j.type_name() + " into " + what);
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Checking pos first keeps the unsigned subtraction from wrapping around.
  if (pos > s.size() || n > s.size() - pos) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace zorvex::rest::json

/*
 * Turns a Usage into JSON with one template for both value types, so their keys cannot drift
 * apart.
 */
#include "fs/usage_json.h"

namespace zorvex::fs {
namespace {

template <class J>
void Fill(J& j, const Usage& u) {
  // Without this a Usage with no counts would give null, not {}.
  j = J::object();
  auto put = [&j](const char* key, const std::optional<int64_t>& v) {
    if (v) j[key] = *v;
  };
  put("total", u.Total);
  put("used", u.Used);
  put("trashed", u.Trashed);
  put("other", u.Other);
  put("free", u.Free);
  put("objects", u.Objects);
}

}  // namespace

void to_json(nlohmann::json& j, const Usage& u) { Fill(j, u); }
void to_json(nlohmann::ordered_json& j, const Usage& u) { Fill(j, u); }

}  // namespace zorvex::fs

#include "fs/usage_json.h"

namespace zorvex::fs {

void to_json(nlohmann::json& j, const Usage& u) {
  j = nlohmann::json::object();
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

}  // namespace zorvex::fs

#pragma once
// The JSON form of Usage: an object with the keys "total", "used", "trashed", "other", "free" and
// "objects", each a number; absent counts are left out (so a Usage with only Free present is
// {"free": n}). Converted to an ordered value (jsonw::OrderedJson) the keys keep that order, as a
// record's fields are written; to a plain one they are sorted.
#include <nlohmann/json.hpp>

#include "fs/types.h"

namespace zorvex::fs {

void to_json(nlohmann::json& j, const Usage& u);
void to_json(nlohmann::ordered_json& j, const Usage& u);

}  // namespace zorvex::fs

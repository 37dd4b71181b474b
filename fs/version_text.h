#pragma once
// The program's version text, the one place it is written down.
#include <string_view>

namespace zorvex::fs {

inline constexpr std::string_view kVersion = "v1.49.4";

}  // namespace zorvex::fs

#pragma once
// HTTP status texts.
#include <string>

namespace zorvex::http {

// The reason phrase of a status code ("Not Found" for 404); empty for an unknown code.
std::string StatusText(int code);

}  // namespace zorvex::http

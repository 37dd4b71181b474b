#pragma once
// The paragraph that ends the long help of every listing command (ls, lsl, lsd, lsf, lsjson):
// what each lists, for whom, how deep, and what a missing directory does.
#include <string>

namespace zorvex::cmd::ls::lshelp {

// The paragraph, starting and ending with a line feed.
const std::string& Help();

}  // namespace zorvex::cmd::ls::lshelp

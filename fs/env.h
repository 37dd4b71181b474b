#pragma once
// Names of the environment variables that give settings their values, and their expansion in text.
// Thread-safety: pure functions.
#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace zorvex::fs {

// "ZORVEX_" and the name upper-cased (Unicode upper case of each letter) with "-" written "_":
// "max-backlog" gives ZORVEX_MAX_BACKLOG, "s3-chunk_size" ZORVEX_S3_CHUNK_SIZE.
std::string OptionToEnv(std::string_view name);
// "ZORVEX_CONFIG_", section, "_" and name, upper-cased with "-" written "_":
// ("my-remote", "chunk_size") gives ZORVEX_CONFIG_MY_REMOTE_CHUNK_SIZE.
std::string ConfigToEnv(std::string_view section, std::string_view name);
// "$NAME" and "${NAME}" replaced by the value of that environment variable (empty when unset); a
// dollar sign not followed by a name is left as it is. (ShellExpand of config_info.h also expands
// a leading "~".)
std::string ExpandEnv(std::string_view s);

// value with the members that vars names set from their environment variables, each one that is
// set and not empty (the addresses of a stand-in service in tests):
//   Guarded<Hosts> g_hosts{fs::WithEnv(Hosts{}, {{"ZORVEX_TEST_X_API", &Hosts::api}})};
template <class T, std::size_t N>
T WithEnv(T value, const std::pair<const char*, std::string T::*> (&vars)[N]) {
  for (const auto& [name, member] : vars) {
    if (const char* v = std::getenv(name); v != nullptr && *v) value.*member = v;
  }
  return value;
}

}  // namespace zorvex::fs

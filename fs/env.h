#pragma once
// Names of the environment variables that give settings their values, and their expansion in text.
// Thread-safety: pure functions.
#include <string>
#include <string_view>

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

}  // namespace zorvex::fs

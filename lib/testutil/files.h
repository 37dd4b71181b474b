#pragma once
// Whole files for tests: written with their parent directories made, read back as one string.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zorvex::testutil {

// Writes content to path (replacing it), making its parent directories.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// The whole file, or empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace zorvex::testutil

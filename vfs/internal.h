#pragma once
// Path helpers of the VFS (paths relative to the VFS root, "/" as separator).
// Thread-safety: pure functions.
#include <string>
#include <string_view>

namespace zorvex::vfs::internal {

// path without every "/" at either end.
inline std::string_view TrimSlashes(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The part after the last "/" (the whole path when there is none).
inline std::string Leaf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The part before the last "/"; "" when there is none.
inline std::string Parent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// dir and name joined with "/"; either alone when the other is empty.
inline std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir).append("/").append(name);
  return out;
}

// Whether name may be made as a leaf: not empty, not "." nor "..", no "/".
inline bool ValidLeaf(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// Whether name holds a control character (below 0x20, or 0x7F): a name a remote may store but
// cannot list again (or not as the same name), so the VFS makes none.
inline bool HasControlChar(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

}  // namespace zorvex::vfs::internal

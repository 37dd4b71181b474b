#pragma once
// Scratch directories for the black-box tests: files and directories made by path, and what is
// there listed or compared afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>

#include "test/run.h"

namespace zorvex::e2e {

// A scratch directory (a fresh TempDir, or a given directory): paths are relative to its root.
class Scratch {
 public:
  Scratch() : root_(TempDir()) {}
  explicit Scratch(std::string root) : root_(std::move(root)) {}
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void File(const std::string& rel, const std::string& content = "data") const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    std::ofstream(Path(rel), std::ios::binary | std::ios::trunc) << content;
  }
  void Dir(const std::string& rel) const { std::filesystem::create_directories(Path(rel)); }
  std::string Read(const std::string& rel) const {
    std::ifstream in(Path(rel), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(Path(rel).c_str(), &st) == 0;
  }
  // Every entry below the root, directories with a trailing "/", sorted.
  std::set<std::string> Tree() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      std::string rel = e.path().lexically_relative(root_).string();
      out.insert(e.is_directory() && !e.is_symlink() ? rel + "/" : rel);
    }
    return out;
  }
  // Every regular file below the root with its content.
  std::map<std::string, std::string> Contents() const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      if (!e.is_regular_file()) continue;
      std::string rel = e.path().lexically_relative(root_).string();
      out[rel] = Read(rel);
    }
    return out;
  }
  // The modification time in seconds since the epoch.
  int64_t MTime(const std::string& rel) const {
    struct stat st {};
    if (::stat(Path(rel).c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
  }
  // Sets the modification time (seconds since the epoch). Files written one after the other may
  // get the same time (the file system's clock ticks coarsely): a test that needs two of them
  // told apart by time sets it.
  void SetMTime(const std::string& rel, int64_t sec) const {
    struct timespec times[2] = {{sec, 0}, {sec, 0}};
    (void)::utimensat(AT_FDCWD, Path(rel).c_str(), times, 0);
  }
  // Gives the root and everything below it to the user and group uid.
  void Chown(int uid) const {
    (void)::lchown(root_.c_str(), uid, uid);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_)) {
      (void)::lchown(e.path().c_str(), uid, uid);
    }
  }

 private:
  std::string root_;
};

}  // namespace zorvex::e2e

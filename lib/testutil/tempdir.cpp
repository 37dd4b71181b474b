#include "lib/testutil/tempdir.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <utility>

namespace zorvex::testutil {

namespace {

// Directories a test made unreadable or unwritable are opened up again (links are not followed).
void OpenUp(const std::string& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & 0700) != 0700) ::chmod(p.c_str(), st.st_mode | 0700);
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") OpenUp(p + "/" + name);
  }
  ::closedir(d);
}

// The directories alive in this process, with the process that made each. A process that ends by
// exit() without unwinding (a death test's child re-runs its test from the start and ends inside
// it) removes at exit the ones it made; a forked child leaves its parent's alone.
struct Alive {
  std::mutex mu;
  std::map<std::string, pid_t> dirs;
};
Alive& Live() {
  static Alive* a = new Alive();  // never destroyed: used by the exit handler
  return *a;
}
void RemoveLeftAtExit() {
  Alive& a = Live();
  std::lock_guard lock(a.mu);
  for (const auto& [path, pid] : a.dirs) {
    if (pid == ::getpid()) RemoveTree(path);
  }
  a.dirs.clear();
}
void Track(const std::string& path) {
  static const bool registered = (std::atexit(RemoveLeftAtExit), true);
  (void)registered;
  Alive& a = Live();
  std::lock_guard lock(a.mu);
  a.dirs[path] = ::getpid();
}
void Untrack(const std::string& path) {
  Alive& a = Live();
  std::lock_guard lock(a.mu);
  a.dirs.erase(path);
}

}  // namespace

TempDir::TempDir(std::string_view name, mode_t mode, std::string_view base) {
  std::string dir(base);
  if (dir.empty()) {
    const char* t = std::getenv("TMPDIR");
    dir = t != nullptr && *t != '\0' ? t : "/tmp";
  }
  std::string tmpl = dir + "/zorvex-" + std::string(name) + "-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::fprintf(stderr, "testutil::TempDir: cannot make %s: %s\n", tmpl.c_str(), std::strerror(errno));
    std::abort();
  }
  path_ = std::move(tmpl);
  ::chmod(path_.c_str(), mode);
  Track(path_);
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  Untrack(path_);
  RemoveTree(path_);
}

TempDir::TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, std::string())) {}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) {
      Untrack(path_);
      RemoveTree(path_);
    }
    path_ = std::exchange(o.path_, std::string());
  }
  return *this;
}

void RemoveTree(const std::string& path) {
  if (path.empty() || path == "/") return;
  OpenUp(path);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace zorvex::testutil

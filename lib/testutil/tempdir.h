#pragma once
// TempDir: a directory of a test's own, made under $TMPDIR (else /tmp) with a fresh name and
// removed with everything in it when the object goes, so also when an assertion ends the test
// early. Permissions a test took away inside it are given back first, so everything can go.
// A process that ends by exit() with some still there (a death test's child, which runs its test
// again from the start and ends inside it) removes those it made itself at exit.
//
//   testutil::TempDir dir("cache");
//   WriteFile(dir / "a.txt", "x");
//
// A directory that cannot be made ends the process with a message: a test must never go on with
// an empty path (it would write below "/").
//
// Thread-safety: one TempDir belongs to one test; its path may be read from any thread.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace zorvex::testutil {

class TempDir {
 public:
  // "zorvex-NAME-XXXXXX" under base (empty: $TMPDIR, else /tmp), with the given mode (0755 or
  // 0777 for servers that drop root's privileges and must read or write in it).
  explicit TempDir(std::string_view name = "test", mode_t mode = 0700, std::string_view base = {});
  ~TempDir();
  TempDir(TempDir&& o) noexcept;
  TempDir& operator=(TempDir&& o) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel.
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Removes path and everything below it, giving back permissions first; errors are ignored.
void RemoveTree(const std::string& path);

}  // namespace zorvex::testutil

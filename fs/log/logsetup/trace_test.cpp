/*
 * Runs the entry and exit tracing on a small traced class with a capturing print hook installed.
 * The hook stores each line as level, colon and text, so a test sets the level, makes the traced
 * call and compares lines_ with the exact text. Level and hook outlive a single test, which is why
 * the fixture puts both back. The reduction of compiler-spelled function names is checked
 * separately, without the fixture.
 */
#include "fs/log/logsetup/trace.h"

#include <gtest/gtest.h>

#include <mutex>

namespace zorvex::logsetup {
namespace {

class Node {
 public:
  std::string String() const { return "dir/file.txt"; }

  // Traced like an operation of the file system layer: the exit is logged with its results.
  Error Open(int flags, Error* out_err, int* out_fd, int** missing) const {
    auto exit = Trace(this, "flags=%d", flags);
    *out_err = Error();
    *out_fd = 42;
    // The pointers are read at this point, so fd prints 42 although it was 0 at entry. A null
    // missing is passed on as a null int*, which prints as <nil>; "kept" decays to const char* and
    // so prints as text, not as the character it points to.
    exit("err=%v, fd=%d, missing=%v, text=%s", out_err, out_fd, missing ? *missing : nullptr, "kept");
    return *out_err;
  }
};

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_level_ = fs::GetConfig()->LogLevel;
    // The hook captures this, so TearDown has to take it out before the fixture is destroyed.
    prev_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      lines_.push_back(level.String() + ": " + std::string(text));
    });
  }
  void TearDown() override {
    fs::SetLogPrint(prev_);
    fs::EditConfig()->LogLevel = saved_level_;
  }
  std::vector<std::string> lines_;

 private:
  fs::LogLevel saved_level_;
  fs::LogPrintFunc prev_;
};

TEST_F(TraceTest, EntryAndExitAtDebug) {
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  Node n;
  // Open overwrites both results between entry and exit, so neither "stale" nor 0 may appear in
  // the exit line.
  Error err = errors::New("stale");
  int fd = 0;
  EXPECT_FALSE(n.Open(3, &err, &fd, nullptr));
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "DEBUG: dir/file.txt: Open: flags=3",
                        "DEBUG: dir/file.txt: >Open: err=<nil>, fd=42, missing=<nil>, text=kept",
                    }));
}

TEST_F(TraceTest, NothingBelowDebug) {
  fs::EditConfig()->LogLevel = fs::LogLevelInfo;
  Node n;
  Error err;
  int fd = 0;
  EXPECT_FALSE(n.Open(3, &err, &fd, nullptr));
  // Raising the level between entry and exit does not make the exit log either.
  auto exit = Trace(nullptr, "x");
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  // The exit function was built while the level was INFO, so its on_ is false and it returns
  // whatever the level is now.
  exit("y");
  EXPECT_TRUE(lines_.empty());
}

// In the Make case the parenthesis of void(int) lies at template depth one and is passed over. In
// the Each case the [with ...] part is cut off before the search. Get<T> first loses its own
// argument list, then everything up to the last space and the last "::".
TEST(TraceNameTest, BareFunctionName) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"zorvex::Error zorvex::vfs::File::Open(int) const", "Open"},
      {"void zorvex::vfs::Dir::ReadDirAll()", "ReadDirAll"},
      {"std::function<void(int)> ns::Make(std::map<int, int>)", "Make"},
      {"void ns::Each(F) [with F = ns::Run()::<lambda(int)>]", "Each"},
      {"ns::C::Flush(int)::<lambda()>", "Flush"},
      {"T* ns::Get<T>(int) [with T = int]", "Get"},
      {"int main()", "main"},
      {"", "*Unknown*"},
  };
  for (const Case& c : cases) EXPECT_EQ(BareFunctionName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace zorvex::logsetup

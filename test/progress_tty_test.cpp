// --progress in a real terminal: a copy run inside tmux, its screen read back with capture-pane.
// The statistics block must stay at the foot of the screen, redrawn in place (one copy of it on
// the screen, not a new one per redraw), with log lines printed above it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;

// Runs a shell command line, returning its standard output (empty when it failed).
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Single quotes for the shell.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

class ProgressInTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Shell("command -v tmux").empty()) GTEST_SKIP() << "tmux is not installed";
    // The server's socket in the test's own directory, not in tmux's default one under /tmp.
    socket_ = TempDir() + "/tmux.sock";
  }
  void TearDown() override {
    if (!socket_.empty()) Shell(Tmux("kill-server") + " 2>/dev/null");
  }
  std::string Tmux(const std::string& args) const { return "tmux -S " + Quote(socket_) + " -f /dev/null " + args; }
  std::string Screen() const { return Shell(Tmux("capture-pane -p -t t")); }

  // Polls the screen until it holds want, up to a generous deadline; returns the last screen.
  std::string WaitFor(const std::string& want) const {
    std::string screen;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      screen = Screen();
      if (screen.find(want) != std::string::npos) return screen;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return screen;
  }

  std::string socket_;
};

TEST_F(ProgressInTerminal, StatisticsStayAtTheFootWithLogLinesAbove) {
  const std::string dir = TempDir();
  const std::string src = dir + "/src";
  ASSERT_EQ(std::system(("mkdir -p " + Quote(src)).c_str()), 0);
  {
    std::ofstream f(src + "/big.bin", std::ios::binary);
    std::mt19937 gen(7);
    std::string block(1 << 20, '\0');
    for (char& c : block) c = static_cast<char>(gen());
    for (int i = 0; i < 6; i++) f << block;
  }
  // 6 MiB at 2 MiB/s: three seconds of redraws. The shell stays after the copy so that the
  // screen can still be read.
  const std::string command = "env XDG_CONFIG_HOME=" + Quote(dir + "/config") + " XDG_CACHE_HOME=" +
                              Quote(dir + "/cache") + " " + Quote(ZORVEX_BINARY) + " copy " + Quote(src) + " " +
                              Quote(dir + "/dst") + " -P -v --bwlimit 2M --stats 250ms; echo COPY-ENDED $?; sleep 600";
  ASSERT_EQ(std::system((Tmux("new-session -d -s t -x 120 -y 40 ") + Quote(command)).c_str()), 0);

  // While it runs: the block with the file in progress, once.
  std::string running = WaitFor("big.bin:");
  ASSERT_THAT(running, HasSubstr("Transferring:")) << running;
  EXPECT_EQ(Count(running, "Elapsed time:"), 1) << running;

  std::string done = WaitFor("COPY-ENDED");
  ASSERT_THAT(done, HasSubstr("COPY-ENDED 0")) << done;
  const size_t copied = done.find("big.bin: Copied (new)");
  ASSERT_NE(copied, std::string::npos) << done;
  // The log line was printed above the statistics block, which was not repeated per redraw.
  const size_t block = done.find("Transferred:", copied);
  EXPECT_NE(block, std::string::npos) << done;
  EXPECT_LE(Count(done, "Elapsed time:"), 2) << "the block is redrawn in place, then printed once at the end\n"
                                             << done;
  EXPECT_EQ(Count(done, "Copied (new)"), 1) << done;
}

}  // namespace
}  // namespace zorvex::e2e

// The ncdu browser in a real terminal: tmux runs it on a temporary tree, the test types keys and
// reads the screen back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/run.h"

namespace zorvex::e2e {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

constexpr auto kDeadline = 60s;

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

// Runs a shell command; its standard output, and its exit status in *status.
std::string Shell(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status != nullptr) *status = rc;
  return out;
}

void WriteFile(const stdfs::path& p, size_t size) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << std::string(size, 'z');
}

class NcduTerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Shell("command -v tmux").empty()) << "tmux is not installed (scripts/deps.sh --test)";
    base_ = TempDir();
    root_ = stdfs::path(base_) / "tree";
    WriteFile(root_ / "big.bin", 300000);
    WriteFile(root_ / "dir1" / "a", 1000);
    WriteFile(root_ / "dir1" / "b", 2000);
    WriteFile(root_ / "dir1" / "sub" / "c", 5000);
    WriteFile(root_ / "dir2" / "d", 100);
    WriteFile(root_ / "a_small.txt", 10);
    socket_ = "zorvex-ncdu-test-" + std::to_string(getpid());
  }

  void TearDown() override {
    if (socket_.empty()) return;
    std::string path = Tmux("display-message -p '#{socket_path}' 2>/dev/null");
    Tmux("kill-server 2>/dev/null");
    while (!path.empty() && path.back() == '\n') path.pop_back();
    if (!path.empty()) stdfs::remove(path);
  }

  std::string Tmux(const std::string& args, int* status = nullptr) {
    return Shell("tmux -L " + Quote(socket_) + " -f /dev/null " + args, status);
  }

  void Start() {
    // The shell records the exit status: the test does not depend on when tmux reaps the pane.
    status_file_ = base_ + "/status";
    std::string command = "env XDG_CONFIG_HOME=" + Quote(base_ + "/config") + " XDG_CACHE_HOME=" +
                          Quote(base_ + "/cache") + " LANG=C.UTF-8 LC_ALL=C.UTF-8 " + Quote(ZORVEX_BINARY) +
                          " ncdu " + Quote(root_.string()) + "; echo $? >" + Quote(status_file_ + ".tmp") +
                          " && mv " + Quote(status_file_ + ".tmp") + " " + Quote(status_file_);
    command = "sh -c " + Quote(command);
    int status = 0;
    Tmux("new-session -d -s ncdu -x 100 -y 30 " + Quote(command) + " \\; set-option -t ncdu remain-on-exit on",
         &status);
    ASSERT_EQ(status, 0) << "tmux did not start";
  }

  std::string Screen() { return Tmux("capture-pane -p -t ncdu"); }

  void Keys(const std::string& keys) { Tmux("send-keys -t ncdu " + keys); }

  // Polls the screen until pred holds; fails with the last screen at the deadline.
  void WaitFor(const std::function<bool(const std::string&)>& pred, const std::string& what) {
    auto end = std::chrono::steady_clock::now() + kDeadline;
    std::string screen;
    while (std::chrono::steady_clock::now() < end) {
      screen = Screen();
      if (pred(screen)) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "timed out waiting for " << what << "; screen:\n" << screen;
  }
  void WaitForText(const std::string& text) {
    WaitFor([&](const std::string& s) { return s.find(text) != std::string::npos; }, "\"" + text + "\"");
  }
  void WaitForNoText(const std::string& text) {
    WaitFor([&](const std::string& s) { return s.find(text) == std::string::npos; }, "no \"" + text + "\"");
  }

  // Waits for the program to end; its exit status.
  std::string WaitForExit() {
    std::string status;
    WaitFor(
        [&](const std::string&) {
          std::ifstream in(status_file_);
          return static_cast<bool>(std::getline(in, status));
        },
        "the program to end");
    return status;
  }

  // The entry rows (from the third line) up to the last line, as shown.
  static std::vector<std::string> Rows(const std::string& screen) {
    std::vector<std::string> lines;
    std::istringstream in(screen);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    std::vector<std::string> rows;
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
      if (lines[i].find_first_not_of(' ') == std::string::npos) break;
      rows.push_back(lines[i]);
    }
    return rows;
  }
  // The names of the entry rows, in screen order.
  std::string Order(const std::string& screen) {
    std::string out;
    for (const std::string& row : Rows(screen)) {
      size_t last = row.find_last_not_of(' ');
      size_t start = row.rfind(' ', last);
      out += row.substr(start + 1, last - start) + ",";
    }
    return out;
  }
  void WaitForOrder(const std::string& order) {
    WaitFor([&](const std::string& s) { return Order(s) == order; }, "order " + order);
  }

  std::string base_;
  stdfs::path root_;
  std::string socket_;
  std::string status_file_;
};

TEST_F(NcduTerminalTest, BrowseSortHelpDeleteAndQuit) {
  Start();
  WaitForText("Total usage: 300.889k, Objects: 6");
  std::string screen = Screen();
  EXPECT_THAT(screen, ::testing::HasSubstr("zorvex ncdu v1.49.4 - use the arrow keys to navigate, press ? for help"));
  EXPECT_THAT(screen, ::testing::HasSubstr("-- local:" + root_.string() + " ---"));
  EXPECT_EQ(Order(screen), "big.bin,/dir1,/dir2,a_small.txt,");
  EXPECT_THAT(Rows(screen)[0], ::testing::StartsWith("292.969k [##########]  big.bin"));
  EXPECT_THAT(Rows(screen)[1], ::testing::StartsWith("  7.812k [          ] /dir1"));

  // Sort keys.
  Keys("n");
  WaitForOrder("a_small.txt,big.bin,/dir1,/dir2,");
  Keys("n");
  WaitForOrder("/dir2,/dir1,big.bin,a_small.txt,");
  Keys("C");
  WaitForOrder("/dir1,/dir2,a_small.txt,big.bin,");
  Keys("s");
  WaitForOrder("big.bin,/dir1,/dir2,a_small.txt,");

  // Counts column.
  Keys("c");
  WaitForText("       3 [          ] /dir1");
  Keys("c");
  WaitForNoText("       3 [");

  // Into dir1 with the arrow keys, and back.
  Keys("Down Right");
  WaitForText("-- local:" + root_.string() + "/dir1 ---");
  WaitForOrder("/sub,b,a,");
  Keys("Enter");
  WaitForText("/dir1/sub ---");
  Keys("h h");
  WaitForText("-- local:" + root_.string() + " ---");
  // The cursor of the root was remembered on dir1: the row is still selected there.
  Keys("l");
  WaitForText("/dir1 ---");
  Keys("Left");
  WaitForText("-- local:" + root_.string() + " ---");

  // The help box, on and off.
  Keys("?");
  WaitForText("q/ESC/c-C to quit");
  EXPECT_THAT(Screen(), ::testing::HasSubstr("n,s,C sort by name,size,count"));
  Keys("?");
  WaitForNoText("q/ESC/c-C to quit");

  // A file: cancel keeps it.
  Keys("j j");  // a_small.txt, the last row
  Keys("d");
  WaitForText("Delete this file?");
  EXPECT_THAT(Screen(), ::testing::HasSubstr(" <cancel>  <confirm> "));
  Keys("Enter");
  WaitForText("Aborted!");
  EXPECT_TRUE(stdfs::exists(root_ / "a_small.txt"));
  Keys("Escape");
  WaitForNoText("Aborted!");

  // A directory: purge after confirmation.
  Keys("k");  // dir2
  Keys("d");
  WaitForText("Purge this directory?");
  EXPECT_THAT(Screen(), ::testing::HasSubstr("ALL files in it will be deleted"));
  Keys("Right Enter");
  WaitForText("Successfully purged folder!");
  EXPECT_FALSE(stdfs::exists(root_ / "dir2"));
  Keys("q");
  WaitForNoText("Successfully purged folder!");
  WaitForOrder("big.bin,/dir1,a_small.txt,");
  WaitForText("Total usage: 300.791k, Objects: 5");

  // Quit: the program ends with status 0 and leaves the tree alone otherwise.
  Keys("q");
  EXPECT_EQ(WaitForExit(), "0");
  EXPECT_TRUE(stdfs::exists(root_ / "dir1" / "sub" / "c"));
  EXPECT_TRUE(stdfs::exists(root_ / "big.bin"));
}

TEST_F(NcduTerminalTest, AMissingDirectoryEndsWithAnError) {
  root_ = stdfs::path(base_) / "missing";
  Start();
  EXPECT_EQ(WaitForExit(), "3");  // directory not found
  // The frame's message, after the terminal was given back (wrapped at the pane's width).
  std::string screen = Screen();
  screen.erase(std::remove(screen.begin(), screen.end(), '\n'), screen.end());
  EXPECT_THAT(screen, ::testing::HasSubstr("Failed to ncdu"));
  EXPECT_THAT(screen, ::testing::HasSubstr("ncdu directory listing: ncdu listing failed: directory not found"));
}

}  // namespace
}  // namespace zorvex::e2e

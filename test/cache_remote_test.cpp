// The cache remote with a temporary upload area, as a user drives it: files written through it
// reach the wrapped directory even when the process that wrote them is killed mid-upload.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "test/run.h"
#include "test/util.h"

namespace zorvex::e2e {
namespace {

namespace stdfs = std::filesystem;

// Regular files below dir, the hidden partial files of interrupted writes included.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> out;
  if (!stdfs::exists(dir)) return out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(stdfs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool HasPartial(const std::string& dir) {
  for (const auto& f : FilesBelow(dir)) {
    if (f.find(".partial") != std::string::npos) return true;
  }
  return false;
}

// Starts rcd on a free port and waits until it answers; *url is its URL (empty when it never did).
Started StartRcd(std::string* url, const std::string& conf, const std::vector<std::string>& extra) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  std::vector<std::string> args = {"--config", conf, "rcd", "--rc-addr", addr, "--rc-no-auth", "-v"};
  args.insert(args.end(), extra.begin(), extra.end());
  Started rcd = Start(args, {});
  *url = "http://" + addr + "/";
  for (int i = 0; i < 300; ++i) {
    if (Zorvex({"rc", "--url", *url, "rc/noop"}).status == 0) return rcd;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  url->clear();
  return rcd;
}

TEST(CacheRemote, FilesOfAProcessKilledMidUploadReachTheWrappedDirectory) {
  const std::string dir = TempDir();
  const std::string src = dir + "/src", dst = dir + "/dst", tmp = dir + "/tmp";
  stdfs::create_directories(dst);
  for (int i = 0; i < 5; ++i) {
    WriteFile(src + "/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    WriteFile(src + "/sub/deeper/s" + std::to_string(i), std::string(1000 + i, 'a' + i));
  }
  {
    std::mt19937_64 rng(33);
    std::string big(64 << 20, '\0');
    for (size_t i = 0; i + 8 <= big.size(); i += 8) {
      uint64_t v = rng();
      std::memcpy(&big[i], &v, 8);
    }
    WriteFile(src + "/big.bin", big);
  }
  const std::string conf = dir + "/zorvex.conf";
  WriteFile(conf, "[cx]\ntype = cache\nremote = " + dst + "\ndb_path = " + dir + "/db\nchunk_path = " + dir +
                      "/chunks\ntmp_upload_path = " + tmp + "\ntmp_wait_time = 0s\n");

  {
    // Uploads go through copies (no server-side move) held by the bandwidth limit, so the big
    // file is still on its way when the process is killed.
    std::string url;
    Started rcd = StartRcd(&url, conf, {"--disable", "Move", "--bwlimit", "16M"});
    ASSERT_FALSE(url.empty());
    Outcome copy = Zorvex({"rc", "--url", url, "sync/copy", "srcFs=" + src, "dstFs=cx:"});
    ASSERT_EQ(copy.status, 0) << copy.out << copy.err;
    bool partial = false;
    for (int i = 0; i < 600 && !(partial = HasPartial(dst)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(partial) << "the big file's upload never started";
    rcd.Signal(SIGKILL);
    EXPECT_EQ(rcd.Wait().status, 128 + SIGKILL);
  }
  EXPECT_THAT(FilesBelow(tmp), ::testing::Contains("big.bin"));

  // A new process that makes the remote finishes the work.
  std::string url;
  Started rcd = StartRcd(&url, conf, {});
  ASSERT_FALSE(url.empty());
  Outcome list = Zorvex({"rc", "--url", url, "operations/list", "fs=cx:", "remote="});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  for (int i = 0; i < 1200 && !(FilesBelow(tmp).empty() && FilesBelow(dst) == FilesBelow(src)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(FilesBelow(tmp).empty()) << ::testing::PrintToString(FilesBelow(tmp));
  Outcome diff = Program({"diff", "-r", src, dst});
  EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  // The queue is empty: a listing through the remote shows every file from the wrapped directory
  // and nothing is waiting.
  Outcome after = Zorvex({"rc", "--url", url, "operations/list", "fs=cx:", "remote=sub/deeper"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, ::testing::HasSubstr("\"s4\""));
  rcd.Signal(SIGTERM);
  rcd.Wait();
}

}  // namespace
}  // namespace zorvex::e2e

// Reading through the cache remote as a user does: a cache over the http remote reading what
// `serve http` serves, a VFS over the cache that goes on serving a file once its source is gone,
// the cache remote-control calls through `zorvex rc`, SIGHUP to rcd, and cachestats through an
// encrypting remote.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "fs/fstest/peer/peer.h"
#include "test/run.h"
#include "test/util.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;

Outcome Curl(const std::string& url) { return Program({"curl", "-sS", "--fail", "--max-time", "120", url}); }

TEST(CacheRead, OverTheHttpRemoteAndAVfsThatOutlivesItsSource) {
  const std::string dir = TempDir();
  std::filesystem::create_directories(dir + "/src/sub");
  const std::string data = RandomBytes(5 * 1024 * 1024 + 12345);
  std::ofstream(dir + "/src/sub/big.bin", std::ios::binary) << data;

  Serving origin({"serve", "http", dir + "/src"}, "--addr", {"--log-file", dir + "/origin.log"});
  ASSERT_TRUE(origin.up());
  const std::string config = dir + "/z.conf";
  std::ofstream(config) << "[web]\ntype = http\nurl = " << origin.URL() << "/\n\n"
                        << "[c]\ntype = cache\nremote = web:\nchunk_size = 1M\nworkers = 3\n"
                        << "db_path = " << dir << "/db\nchunk_path = " << dir << "/chunks\n";

  Outcome first = Zorvex({"--config", config, "cat", "c:sub/big.bin"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(first.out == data) << "first read differs";
  // Every chunk is on disk at its full length.
  int chunks = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/chunks")) {
    if (!e.is_regular_file()) continue;
    ++chunks;
    EXPECT_TRUE(e.file_size() == 1024 * 1024 || e.file_size() == 12345) << e.path() << " " << e.file_size();
  }
  EXPECT_EQ(chunks, 6);

  // A VFS over the cache reads the file once, then goes on serving it from the chunks with the
  // origin stopped.
  Serving front({"--config", config, "serve", "http", "c:"}, "--addr", {"--log-file", dir + "/front.log"});
  ASSERT_TRUE(front.up());
  Outcome via = Curl(front.URL() + "/sub/big.bin");
  ASSERT_EQ(via.status, 0) << via.err;
  EXPECT_TRUE(via.out == data);
  origin.Stop();
  Outcome again = Curl(front.URL() + "/sub/big.bin");
  ASSERT_EQ(again.status, 0) << again.err << ReadFile(dir + "/front.log");
  EXPECT_TRUE(again.out == data) << "read from the chunks differs";
}

TEST(CacheRead, RcCallsThroughAnEncryptingRemoteAndSighupToRcd) {
  const std::string dir = TempDir();
  std::filesystem::create_directories(dir + "/src");
  const std::string config = dir + "/z.conf";
  Outcome pw = Zorvex({"obscure", "secret"});
  ASSERT_EQ(pw.status, 0);
  std::string obscured = pw.out.substr(0, pw.out.find('\n'));
  std::ofstream(config) << "[c]\ntype = cache\nremote = " << dir << "/src\nchunk_size = 1M\n"
                        << "db_path = " << dir << "/db\nchunk_path = " << dir << "/chunks\n\n"
                        << "[cr]\ntype = crypt\nremote = c:\npassword = " << obscured << "\n";
  std::ofstream(dir + "/plain.bin", std::ios::binary) << RandomBytes(3 * 1024 * 1024);
  Outcome put = Zorvex({"--config", config, "copyto", dir + "/plain.bin", "cr:movie.bin"});
  ASSERT_EQ(put.status, 0) << put.err;

  // cachestats finds the cache below the encrypting remote.
  Outcome stats = Zorvex({"--config", config, "cachestats", "cr:"});
  ASSERT_EQ(stats.status, 0) << stats.err;
  EXPECT_THAT(stats.out, HasSubstr("\"total-chunks\": "));
  Outcome not_cache = Zorvex({"--config", config, "cachestats", dir});
  EXPECT_NE(not_cache.status, 0);
  EXPECT_THAT(not_cache.err, HasSubstr(": is not a cache remote"));

  const std::string log = dir + "/rcd.log";
  Serving rcd({"--config", config, "rcd", "-v", "--rc-no-auth"}, "--rc-addr", {"--log-file", log});
  ASSERT_TRUE(rcd.up());
  auto rc = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", config, "rc", "--url", rcd.URL() + "/"});
    return Zorvex(args);
  };
  ASSERT_EQ(rc({"operations/list", "fs=cr:", "remote="}).status, 0);  // makes both remotes

  Outcome fetch = rc({"cache/fetch", "chunks=0:2", "file=movie.bin", "file2=nothere"});
  ASSERT_EQ(fetch.status, 0) << fetch.err;
  EXPECT_THAT(fetch.out, HasSubstr("\"FetchedChunks\": 2"));
  EXPECT_THAT(fetch.out, HasSubstr("\"FetchedChunks\": 0"));

  // The plain name and the stored (encrypted) one name the same record.
  Outcome plain = rc({"cache/expire", "remote=movie.bin"});
  ASSERT_EQ(plain.status, 0) << plain.err << plain.out;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(plain.out, m, std::regex("cached file cleared: ([a-z0-9]+)"))) << plain.out;
  const std::string stored = m[1];
  EXPECT_NE(stored, "movie.bin");
  Outcome enc = rc({"cache/expire", "remote=" + stored, "withData=true"});
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_THAT(enc.out, HasSubstr("cached file cleared: " + stored));
  Outcome missing = rc({"cache/expire", "remote=nope/x"});
  EXPECT_NE(missing.status, 0);

  // SIGHUP wipes the store and leaves rcd serving.
  ASSERT_EQ(rc({"operations/list", "fs=cr:", "remote="}).status, 0);
  rcd.Signal(SIGHUP);
  bool cleared = false;
  for (int i = 0; i < 600 && !cleared; i++) {
    cleared = ReadFile(log).find("Clearing cache from signal") != std::string::npos;
    if (!cleared) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(cleared) << ReadFile(log);
  Outcome after = rc({"cache/stats"});
  ASSERT_EQ(after.status, 0) << after.err;
  EXPECT_THAT(after.out, HasSubstr("\"total-files\": 0"));
}

}  // namespace
}  // namespace zorvex::e2e

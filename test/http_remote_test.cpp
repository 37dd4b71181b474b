// sync and copy from an http remote as a user runs them: a file whose HEAD failed for a moment must
// not be deleted from the destination; a tree of odd names comes over whole from real servers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "backend/http/test_servers.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
namespace ht = ::zorvex::backend::http::testing;

TEST(HttpRemote, SyncDeletesNothingAfterAFailedHead) {
  const std::string dir = TempDir();
  const std::string dst = dir + "/dst";
  const std::string flag = dir + "/fail-head";
  std::filesystem::create_directories(dst);
  for (const char* name : {"a.txt", "b.txt", "extra.txt"}) std::ofstream(dst + "/" + name) << "old";
  std::ofstream(flag) << "";

  ht::Server server;
  const int port = ht::FreePort();
  ASSERT_TRUE(server.Start({"/usr/bin/python3", ZORVEX_HTTP_STANDIN, std::to_string(port), dir + "/methods.log", flag},
                           port));
  const std::string config = dir + "/zorvex.conf";
  std::ofstream(config) << "[web]\ntype = http\nurl = " << server.URL() << "\n";

  // HEAD of b.txt answers 500: the listing fails and nothing is deleted.
  Outcome failed = Zorvex({"--config", config, "sync", "web:e2e", dst});
  EXPECT_NE(failed.status, 0);
  EXPECT_THAT(failed.err, HasSubstr("error listing \"\": failed to stat: HTTP Error 500"));
  for (const char* name : {"a.txt", "b.txt", "extra.txt"}) {
    EXPECT_TRUE(std::filesystem::exists(dst + "/" + name)) << name << "\n" << failed.err;
  }

  // Once the server answers again the sync completes, and only then goes the extra file.
  std::filesystem::remove(flag);
  Outcome ok = Zorvex({"--config", config, "sync", "web:e2e", dst});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(std::filesystem::exists(dst + "/b.txt"));
  EXPECT_EQ(std::filesystem::file_size(dst + "/b.txt"), 100u);
  EXPECT_FALSE(std::filesystem::exists(dst + "/extra.txt"));
}

// A tree of names that need escaping, copied from each server's listings: every file arrives, byte
// for byte. A first path segment holding ":" is where a reference needs "./" and the listing of
// such a directory once lost all its entries.
TEST(HttpRemote, OddNamesCopiedWhole) {
  const std::string dir = TempDir();
  const std::string src = dir + "/src";
  const std::vector<std::string> names = {
      "plain.txt",           ":colon first/a.txt",           "dir 24 comma,colon:/x:y.txt",
      "dir 24 comma,colon:/hash#1.txt", "dir 24 comma,colon:/what?.txt", "dir 24 comma,colon:/100%.txt",
      "dir 24 comma,colon:/sub:dir/deep file.txt",           "hash#top.txt", "q?x=1.txt",
      "50% off/grüße.txt",   "two  blanks.txt",              "日本語/ファイル.txt",
  };
  for (size_t i = 0; i < names.size(); ++i) {
    std::filesystem::create_directories(std::filesystem::path(src + "/" + names[i]).parent_path());
    std::ofstream(src + "/" + names[i]) << std::string(100 + i * 37, static_cast<char>('a' + i)) << names[i];
  }
  const std::string work = dir + "/work";
  std::filesystem::create_directories(work);
  struct Peer {
    const char* name;
    const char* binary;
    std::function<bool(ht::Server&)> start;
  } peers[] = {
      {"nginx", "/usr/sbin/nginx", [&](ht::Server& s) { return ht::StartNginx(s, src, work); }},
      {"python", "/usr/bin/python3", [&](ht::Server& s) { return ht::StartPython(s, src); }},
      {"lighttpd", "/usr/sbin/lighttpd", [&](ht::Server& s) { return ht::StartLighttpd(s, src, work); }},
  };
  for (const Peer& p : peers) {
    SCOPED_TRACE(p.name);
    if (::access(p.binary, X_OK) != 0) {
      ADD_FAILURE() << p.binary << " is not installed";
      continue;
    }
    ht::Server server;
    ASSERT_TRUE(p.start(server)) << p.name << " did not start";
    const std::string config = dir + "/" + p.name + ".conf";
    std::ofstream(config) << "[web]\ntype = http\nurl = " << server.URL() << "\n";
    const std::string back = dir + "/back-" + p.name;
    Outcome copy = Zorvex({"--config", config, "copy", "web:", back});
    EXPECT_EQ(copy.status, 0) << copy.err;
    Outcome diff = Program({"/usr/bin/diff", "-r", src, back});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
  }
}

}  // namespace
}  // namespace zorvex::e2e

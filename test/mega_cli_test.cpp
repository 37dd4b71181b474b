// The mega remote from the command line over the build's own Mega client, on the wire-level
// stand-in of the service: copy, check, sync and a mount, one after the other on one account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "backend/mega/standin/service.h"
#include "fs/fstest/standin/standin.h"
#include "test/run.h"
#include "test/util.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;

// Makes missing parent directories first, so a path such as sub/x needs no setup. The unnamed
// stream closes at the end of its statement, so the data is written out before the return.
void Write(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}
// A file that can't be opened reads as "", so callers see it as a content mismatch.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// The spaces around mp make the match a whole field: /t/mnt does not match /t/mnt2. mp itself must
// hold no space, since the kernel writes one there as \040.
bool Mounted(const std::string& mp) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(" " + mp + " ") != std::string::npos) return true;
  }
  return false;
}

TEST(MegaCLI, CopyCheckSyncAndMount) {
  auto svc = megastandin::Service::Start({.rsa_bits = 1024});
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  ASSERT_FALSE((*svc)->AddAccount("cli@example.com", "cli pass"));
  auto certs = standin::TestCerts();
  ASSERT_TRUE(certs.ok());
  const std::string dir = TempDir(), src = dir + "/src", mp = dir + "/mnt";
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern repeats every 251 bytes (0, 37, 74, ...), a prime, so power-of-two blocks that are
  // swapped or repeated change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 37 % 251);
  Write(src + "/big.bin", big);
  Write(src + "/sub/\xc3\xbcml\xc3\xa4ut \xe6\x97\xa5.txt", "utf-8 name\n");
  Write(src + "/gone.txt", "to be removed\n");
  Outcome pw = Zorvex({"obscure", "cli pass"});
  ASSERT_EQ(pw.status, 0) << pw.err;
  // The config takes the obscured password without its newline, which would otherwise end the
  // value with a blank line.
  std::ofstream(dir + "/z.conf") << "[m]\ntype = mega\nuser = cli@example.com\npass = "
                                 << pw.out.substr(0, pw.out.find('\n')) << "\n";
  // The leak check at exit can deadlock the sanitizer's thread registry against executor threads
  // still ending; leaks are the unit tests' job.
  const std::map<std::string, std::string> env = {{"ZORVEX_TEST_MEGA_HOST", (*svc)->APIURL()},
                                                  {"ASAN_OPTIONS", "detect_leaks=0"}};
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> all = {"--config", dir + "/z.conf", "--ca-cert", certs->ca_file};
    all.insert(all.end(), args.begin(), args.end());
    return Zorvex(all, env);
  };

  Outcome o = run({"copy", src, "m:dst"});
  ASSERT_EQ(o.status, 0) << o.err;
  // Asks the service directly, so the upload is judged without the client's own download path.
  EXPECT_EQ((*svc)->FileContent("cli@example.com", (*svc)->FindNode("cli@example.com", "big.bin")->handle).value(),
            big);
  o = run({"check", src, "m:dst"});
  EXPECT_EQ(o.status, 0) << o.err;

  // One removal and one addition: unlike copy, sync must also delete gone.txt from the
  // destination.
  std::filesystem::remove(src + "/gone.txt");
  Write(src + "/new.txt", "new\n");
  o = run({"sync", src, "m:dst"});
  ASSERT_EQ(o.status, 0) << o.err;
  o = run({"lsf", "-R", "m:dst"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "big.bin\nnew.txt\nsub/\nsub/\xc3\xbcml\xc3\xa4ut \xe6\x97\xa5.txt\n");
  o = run({"check", src, "m:dst"});
  EXPECT_EQ(o.status, 0) << o.err;

  // Through the kernel: read what was copied, write a file back.
  std::filesystem::create_directories(mp);
  RunOptions opts;
  opts.env = env;
  Started m = Start({"--config", dir + "/z.conf", "--ca-cert", certs->ca_file, "mount", "m:dst", mp,
                     "--vfs-cache-mode", "writes"},
                    opts);
  // Until the mount is up, mp is a plain empty directory: reads would find nothing and the write
  // would land on the local disk.
  ASSERT_TRUE(WaitFor([&] { return Mounted(mp); }));
  // Compared inside EXPECT_TRUE so that a failure does not print 3 MiB.
  EXPECT_TRUE(Read(mp + "/big.bin") == big);
  EXPECT_EQ(Read(mp + "/sub/\xc3\xbcml\xc3\xa4ut \xe6\x97\xa5.txt"), "utf-8 name\n");
  Write(mp + "/from mount.txt", "written through the mount\n");
  // With the writes cache the upload may end after the file's close, so a separate process polls
  // the remote until the name appears.
  EXPECT_TRUE(WaitFor([&] { return run({"lsf", "m:dst"}).out.find("from mount.txt") != std::string::npos; }));
  m.Signal(SIGTERM);
  Outcome mo = m.Wait();
  EXPECT_EQ(mo.status, 0) << mo.err;
  if (Mounted(mp)) Program({"fusermount3", "-u", "-z", mp});
  // Read after the mount has ended, so the bytes come from the service and not from the mount's
  // cache.
  o = run({"cat", "m:dst/from mount.txt"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "written through the mount\n");
}

}  // namespace
}  // namespace zorvex::e2e

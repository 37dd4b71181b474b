// sync and check of a local tree with an azureblob remote on the storage emulator, as a user runs
// them. The emulator (npm azurite, installed by scripts/deps.sh --test) runs on 127.0.0.1 and a free
// port for this test and is stopped by its pid (fs/fstest/peer's Server).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fs/fstest/peer/peer.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using fstest::peer::FreePort;
using fstest::peer::Server;

std::string EmulatorProgram() {
  const char* home = std::getenv("HOME");
  const char* npm = std::getenv("ZORVEX_NPM_DIR");
  return (npm ? std::string(npm) : std::string(home ? home : "/root") + "/.cache/zorvex-npm") +
         "/node_modules/.bin/azurite-blob";
}

// The emulator on 127.0.0.1 and a free port, its data in dir/emulator.
void StartEmulator(Server& emulator, const std::string& prog, const std::string& dir) {
  std::filesystem::create_directories(dir + "/emulator");
  const int port = FreePort();
  ASSERT_TRUE(emulator.Start({prog, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port), "--location",
                              dir + "/emulator", "--disableTelemetry", "--silent"},
                             port))
      << "the storage emulator did not start";
}

TEST(AzureblobSync, ATreeGoesUpComesBackAndChecks) {
  const std::string prog = EmulatorProgram();
  if (!std::filesystem::exists(prog)) GTEST_SKIP() << "the storage emulator is not installed: bash scripts/deps.sh --test";
  const std::string dir = TempDir();
  Server emulator;
  StartEmulator(emulator, prog, dir);
  if (HasFatalFailure()) return;
  const int port = emulator.port();

  const std::string src = dir + "/src";
  for (int i = 0; i < 300; i++) {
    std::filesystem::create_directories(src + "/d" + std::to_string(i % 7));
    std::ofstream(src + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt")
        << std::string(static_cast<size_t>(i * 37 % 5000), static_cast<char>('a' + i % 26));
  }
  const std::string conf = dir + "/zorvex.conf";
  std::ofstream(conf) << "[az]\ntype = azureblob\nuse_emulator = true\n";
  const std::map<std::string, std::string> env = {
      {"ZORVEX_AZURE_EMULATOR_URL", "http://127.0.0.1:" + std::to_string(port) + "/devstoreaccount1"}};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"--config", conf});
    return Zorvex(args, env);
  };
  Outcome up = with({"sync", src, "az:tree/top"});
  ASSERT_EQ(up.status, 0) << up.err;
  Outcome check = with({"check", src, "az:tree/top"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_THAT(check.err, ::testing::HasSubstr("0 differences found"));
  std::ofstream(src + "/d0/f0.txt") << "changed";
  std::filesystem::remove(src + "/d1/f1.txt");
  check = with({"check", src, "az:tree/top"});
  EXPECT_EQ(check.status, 1);
  EXPECT_THAT(check.err, ::testing::HasSubstr("2 differences found"));
  ASSERT_EQ(with({"sync", src, "az:tree/top"}).status, 0);
  EXPECT_EQ(with({"check", src, "az:tree/top"}).status, 0);
  Outcome down = with({"copy", "az:tree/top", dir + "/back"});
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(Program({"diff", "-r", src, dir + "/back"}).status, 0);
  // The root lists the container; purging it removes it.
  EXPECT_THAT(with({"lsd", "az:"}).out, ::testing::HasSubstr("tree"));
  EXPECT_EQ(with({"purge", "az:tree"}).status, 0);
  EXPECT_THAT(with({"lsd", "az:"}).out, ::testing::Not(::testing::HasSubstr("tree")));

  // A remote made from a shared access signature URL: the dumped requests show its "sig" masked
  // (the emulator refuses this signature, which changes nothing about the dump).
  const std::string sas_conf = dir + "/sas.conf";
  std::ofstream(sas_conf) << "[sas]\ntype = azureblob\nsas_url = http://127.0.0.1:" << port
                          << "/devstoreaccount1/box?sv=2019-12-12&sr=c&sp=rl&se=2099-01-01T00:00:00Z"
                             "&sig=NOTAREALSIGNATURE%2Bxyz%3D\n";
  Outcome dumped = Zorvex({"lsf", "sas:box", "-vv", "--dump", "headers", "--retries", "1", "--config", sas_conf});
  EXPECT_THAT(dumped.err, ::testing::HasSubstr("HTTP REQUEST"));
  EXPECT_THAT(dumped.err, ::testing::HasSubstr("&sig=XXXX"));
  EXPECT_THAT(dumped.err, ::testing::Not(::testing::HasSubstr("NOTAREALSIGNATURE"))) << dumped.err;
}

// Once the emulator is gone in the middle of an upload, the command gives up within what
// --low-level-retries and --contimeout allow, and not after a queue of ever longer pacer sleeps
// (it took minutes); the bound is generous, the tries are counted.
TEST(AzureblobSync, GivesUpPromptlyOnceTheServiceIsGone) {
  const std::string prog = EmulatorProgram();
  if (!std::filesystem::exists(prog)) GTEST_SKIP() << "the storage emulator is not installed: bash scripts/deps.sh --test";
  const std::string dir = TempDir();
  Server emulator;
  StartEmulator(emulator, prog, dir);
  if (HasFatalFailure()) return;
  const int port = emulator.port();
  const std::string conf = dir + "/zorvex.conf";
  std::ofstream(conf) << "[az]\ntype = azureblob\nuse_emulator = true\nchunk_size = 1M\n";
  const std::map<std::string, std::string> env = {
      {"ZORVEX_AZURE_EMULATOR_URL", "http://127.0.0.1:" + std::to_string(port) + "/devstoreaccount1"}};
  std::filesystem::create_directories(dir + "/src");
  {
    std::ofstream big(dir + "/src/big.bin", std::ios::binary);
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 400; i++) big << block;
  }
  // The upload goes on in the background; the emulator is killed once blocks have arrived.
  RunOptions opts;
  opts.env = env;
  Started copy = Start({"--config", conf, "-vv", "--low-level-retries", "2", "--contimeout", "5s", "copy", dir + "/src",
                        "az:gone"},
                       opts);
  bool blocks = false;
  for (int i = 0; i < 600 && !blocks; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::error_code ec;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir + "/emulator", ec)) {
      if (e.is_regular_file(ec) && e.file_size(ec) > (4u << 20)) blocks = true;
    }
  }
  EXPECT_TRUE(blocks) << "no block reached the emulator";
  emulator.Kill();
  const auto killed = std::chrono::steady_clock::now();
  Outcome o = copy.Wait();
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_NE(o.status, 0);
  EXPECT_EQ(o.err.find("low level retry 3/"), std::string::npos) << "more tries than --low-level-retries allows";
  EXPECT_NE(o.err.find("connection refused"), std::string::npos) << o.err.substr(0, 4000);
  // Three rounds (--retries) of calls of two tries, each try at most --contimeout: well under a minute.
  EXPECT_LT(took, std::chrono::seconds(60)) << "gave up after "
                                            << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
}

}  // namespace
}  // namespace zorvex::e2e

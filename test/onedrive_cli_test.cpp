// The onedrive remote from the command line, on its stand-in service: an interrupted upload
// cancels its session on the service once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "backend/onedrive/standin/standin.h"
#include "fs/fstest/standin/standin.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

TEST(OnedriveCLI, InterruptedUploadCancelsItsSessionOnce) {
  ASSERT_FALSE(standin::TrustTestCA());
  auto od = onedrivestandin::FakeOneDrive::Start();
  ASSERT_TRUE(od.ok()) << od.error().Message();
  const std::string dir = TempDir();
  std::ofstream(dir + "/big.bin") << std::string(1 << 20, 'b');
  std::ofstream(dir + "/zorvex.conf") << "[s]\ntype = onedrive\nclient_id = standin-client\nclient_secret = "
                                         "standin-secret\ntoken_url = "
                                      << (*od)->URL() << "/oauth/token\ntoken = " << (*od)->TokenJSON()
                                      << "\ndrive_id = " << onedrivestandin::kPersonal
                                      << "\ndrive_type = personal\nchunk_size = 320k\n";
  // The second fragment hangs, so the signal comes while the upload is on its way.
  (*od)->kit().AddFault("upload.fragment", 2, standin::Fault::Delay(std::chrono::seconds(30)));
  auto certs = standin::TestCerts();
  ASSERT_TRUE(certs.ok());
  Started run = Start({"--config", dir + "/zorvex.conf", "--ca-cert", certs->ca_file, "-vv", "copyto",
                       dir + "/big.bin", "s:big.bin"},
                      {.env = {{"ZORVEX_TEST_ONEDRIVE_HOST", (*od)->URL()}}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((*od)->kit().Count("upload.fragment") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ((*od)->kit().Count("upload.fragment"), 2);
  run.Signal(SIGINT);
  Outcome o = run.Wait();
  EXPECT_EQ(o.status, 130) << o.err;
  EXPECT_THAT(o.err, ::testing::HasSubstr("Cancelling multipart upload"));
  EXPECT_EQ((*od)->kit().Count("upload.cancel"), 1) << o.err;
  EXPECT_EQ((*od)->OpenSessions(), 0);
  EXPECT_FALSE((*od)->Resolve(onedrivestandin::kPersonal, "big.bin").ok());
}

}  // namespace
}  // namespace zorvex::e2e

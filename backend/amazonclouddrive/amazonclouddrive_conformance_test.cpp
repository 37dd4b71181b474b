#include <gtest/gtest.h>

#include "backend/amazonclouddrive/amazonclouddrive.h"
#include "backend/amazonclouddrive/amazonclouddrive_internal.h"
#include "backend/amazonclouddrive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::amazonclouddrive {
namespace {

// The suite on a remote rooted at a folder of the stand-in's drive.
class AcdConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, clouddrivestandin::FakeCloudDrive::Start());
    fake_->EnableOAuth();
    // The suite asks for the kit's own server; the fake owns it, so a bare one stands in.
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    // The unnamed server argument is ignored: every host points at the fake. This has to come
    // before NewFs, since the hosts are a setting outside the remote's own config.
    internal::SetHosts({.metadata_url = fake_->MetadataURL(),
                        .content_url = fake_->ContentURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "amazon cloud drive"},
        {"client_id", "standin-client"},
        {"client_secret", "standin-secret"},
        {"token", fake_->TokenJSON()}});
    fs::NewFsResult r = NewFs(Context(), "acdconf", "top", m);
    // Any error fails the setup, even fs::ErrorIsFile() with a usable Fs, so "top" must not name a
    // file.
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .move = true,
            .dir_move = true,
            .case_insensitive = true,
            .set_mod_time = false,
            .rmdir_not_empty_message = "directory not empty",
            .server_side_no_overwrite = true};
  }
  void TearDown() override {
    // The base class tears down first, while the fake is still there to answer.
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  // Null until StartStandin succeeds; resetting it while null does nothing.
  std::unique_ptr<clouddrivestandin::FakeCloudDrive> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(AcdConformance);

}  // namespace
}  // namespace zorvex::backend::amazonclouddrive

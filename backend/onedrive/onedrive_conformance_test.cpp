#include <gtest/gtest.h>

#include "backend/onedrive/onedrive.h"
#include "backend/onedrive/onedrive_internal.h"
#include "backend/onedrive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::onedrive {
namespace {

// The suite on a remote rooted at a folder of the stand-in's personal drive, with small chunks so
// that uploads take several fragments.
class OneDriveConformance : public standin::StandinConformanceTest {
 protected:
  Result<fs::FsPtr> NewRemoteOn(standin::Standin& s) override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, onedrivestandin::FakeOneDrive::On(s));
    // Must precede NewFs, since the hosts are shared by the whole backend rather than passed in
    // the configuration.
    internal::SetHosts({.graph = s.URL(), .auth_url = s.URL() + "/oauth/authorize", .token_url = s.URL() + "/oauth/token"});
    // The chunk size is 320 * 1024 = 327680 bytes, the smallest checkUploadChunkSize accepts.
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "onedrive"},
        {"client_id", "standin-client"},
        {"client_secret", "standin-secret"},
        {"token", fake_->TokenJSON()},
        {"drive_id", onedrivestandin::kPersonal},
        {"drive_type", "personal"},
        {"chunk_size", "320k"}});
    fs::NewFsResult r = NewFs(Context(), "odconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .about = true,
            .case_insensitive = true,
            .server_side_no_overwrite = true};
  }
  void TearDown() override {
    StandinConformanceTest::TearDown();  // the kit stops first
    fake_.reset();
  }

 private:
  // Held by the fixture because the remote still needs it after NewRemoteOn returns.
  std::unique_ptr<onedrivestandin::FakeOneDrive> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(OneDriveConformance);

}  // namespace
}  // namespace zorvex::backend::onedrive

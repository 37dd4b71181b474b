#include <gtest/gtest.h>

#include "backend/pcloud/pcloud.h"
#include "backend/pcloud/pcloud_internal.h"
#include "backend/pcloud/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::pcloud {
namespace {

// The suite on a remote rooted at a folder of the stand-in's account.
class PcloudConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, pcloudstandin::FakePcloud::Start());
    // The suite asks for the kit's own server; the fake owns it, so a bare one stands in.
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    internal::SetHosts({.api = fake_->APIURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "pcloud"},
        {"client_id", "standin-client"},
        {"client_secret", "standin-secret"},
        {"token", fake_->TokenJSON()}});
    fs::NewFsResult r = NewFs(Context(), "pcloudconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .about = true,
            .set_mod_time = false,
            .rmdir_not_empty_message = "Folder is not empty."};
  }
  void TearDown() override {
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<pcloudstandin::FakePcloud> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(PcloudConformance);

}  // namespace
}  // namespace zorvex::backend::pcloud

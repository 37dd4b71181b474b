#include <gtest/gtest.h>

#include "backend/jottacloud/jottacloud.h"
#include "backend/jottacloud/jottacloud_internal.h"
#include "backend/jottacloud/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::jottacloud {
namespace {

// The suite on a remote rooted at a folder of the stand-in's mountpoint "Archive".
class JottacloudConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, jottastandin::FakeJotta::Start());
    // The suite asks for the kit's own server; the fake owns it, so a bare one stands in.
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    internal::SetHosts({.web = fake_->WebURL(), .api = fake_->APIURL()});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "jottacloud"},
        {"client_id", "standin-client"},
        {"client_secret", obscure::MustObscure("standin-secret")},
        {"token", fake_->TokenJSON()}});
    fs::NewFsResult r = NewFs(Context(), "jcconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .list_r = true,
            .about = true,
            .case_insensitive = true,
            .set_mod_time = false};
  }
  void TearDown() override {
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<jottastandin::FakeJotta> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(JottacloudConformance);

}  // namespace
}  // namespace zorvex::backend::jottacloud

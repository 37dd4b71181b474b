#include <gtest/gtest.h>

#include "backend/premiumizeme/premiumizeme.h"
#include "backend/premiumizeme/premiumizeme_internal.h"
#include "backend/premiumizeme/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::premiumizeme {
namespace {

// The suite on a remote rooted at a folder of the stand-in's account, signed in with OAuth.
class PremiumizemeConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, premiumizemestandin::FakePremiumize::Start());
    // The suite asks for the kit's own server; the fake owns it, so a bare one stands in.
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    internal::SetHosts({.api = fake_->APIURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "premiumizeme"},
        {"client_id", "standin-client"},
        {"client_secret", "standin-secret"},
        {"token", fake_->TokenJSON()}});
    fs::NewFsResult r = NewFs(Context(), "pmconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .move = true,
            .dir_move = true,
            .about = true,
            .case_insensitive = true,
            .set_mod_time = false,
            .server_side_no_overwrite = true};
  }
  void TearDown() override {
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<premiumizemestandin::FakePremiumize> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(PremiumizemeConformance);

}  // namespace
}  // namespace zorvex::backend::premiumizeme

#include <gtest/gtest.h>

#include "backend/opendrive/opendrive.h"
#include "backend/opendrive/opendrive_internal.h"
#include "backend/opendrive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::opendrive {
namespace {

// The suite on a remote rooted at a folder of the stand-in's account.
class OpenDriveConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, opendrivestandin::FakeOpenDrive::Start());
    // The suite asks for the kit's own server; the fake owns it, so a bare one stands in.
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    internal::SetHosts({.api = fake_->APIURL()});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "opendrive"},
        {"username", "standin-user"},
        {"password", obscure::MustObscure("standin-password")}});
    fs::NewFsResult r = NewFs(Context(), "odconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .case_insensitive = true,
            .rmdir_not_empty_message = "folder not empty"};
  }
  void TearDown() override {
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<opendrivestandin::FakeOpenDrive> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(OpenDriveConformance);

}  // namespace
}  // namespace zorvex::backend::opendrive
